// Tile actions: edit, assign a dropped file, copy, paste, clear and move, each
// committed by the one edit rule (a changed copy is stored, and only then
// becomes current), and the resolution of stored file references.
#include <QStackedWidget>

#include <filesystem>

#include "core/audio/routed_audio.h"
#include "core/backup/portable_backup.h"
#include "core/show/show_controller.h"
#include "ui/workflow_dialogs/background_task_dialog.h"
#include "core/storage/peak_cache.h"
#include "core/storage/storage.h"
#include "core/model/text.h"
#include "ui/app/vantrel_app.h"
#include "ui/dialogs/tile_edit_dialog.h"
#include "ui/screens/project_editor_screen.h"

namespace vantrel {

namespace {

// False when no project is open, so one call guards both the optional and the subscript that
// follows it. With 12 tiles, 11 passes while 12 and -1 do not.
bool valid_index(const std::optional<Project>& project, int index) {
  return project && index >= 0 && index < static_cast<int>(project->tiles.size());
}

// Tiles are counted from 0 in code and from 1 on screen, so index 2 gives "Tile 3".
// assign_file_to_tile compares labels with this exact text; with other wording, labels already
// stored in the old form would count as the user's own.
std::string default_tile_name(int index) { return "Tile " + std::to_string(index + 1); }

// The file name with its extension, as the status line names it.
std::string file_name_of(const std::string& path) {
  std::string text = path;
  // A stored reference may start with the bundle prefix. It is cut before the separator search, so
  // it cannot end up in the name when no separator follows it.
  if (text.starts_with(StorageManager::BUNDLE_PATH_PREFIX)) {
    text.erase(0, StorageManager::BUNDLE_PATH_PREFIX.size());
  }
  // Both kinds of slash count, whatever the platform, because a project may hold paths written on
  // another one: "a/b\c.wav" gives "c.wav". Text with no separator is returned whole.
  const std::size_t separator = text.find_last_of("/\\");
  return separator == std::string::npos ? text : text.substr(separator + 1);
}

// The project shown again after a change, with no tile marked as playing.
void show_changed_project(VantrelApp& app) {
  // Dereferences current_project unchecked, so call it only with a project open; the tile actions
  // here do so after a successful save.
  app.editor_screen->set_project(*app.current_project, std::nullopt, app.audio_manager->volume(),
                                 /*reset_notes=*/false, app.operator_mode, app.compact_mode);
}

// A change's own status; when it stopped the live cue, that comes first so
// the operator learns both.
std::string after_stop(bool stopped, const std::string& status) {
  return stopped ? "Playback stopped. " + status : status;
}

}  // namespace

// Empty when storage finds no file for the reference. Callers have to handle that case, since a
// tile can outlive the file it names.
std::optional<std::string> VantrelApp::resolve_audio_path(const std::string& file_path) const {
  const auto path = storage->resolve_audio_path(file_path);
  if (!path) return std::nullopt;
  return path->string();
}

// Runs from opening the dialog to saving its result in one call. The project is not changed until
// the dialog has closed with a value; a cancelled dialog leaves everything as it was.
void VantrelApp::edit_tile(int index) {
  if (!valid_index(current_project, index)) return;
  TileEditOptions options;
  options.tile_number = index + 1;
  options.current_tile_index = index;
  options.tile = current_project->tiles[static_cast<std::size_t>(index)];
  options.suggested_label = default_tile_name(index);
  // Offers every tile, this one included, as a pair of index and text. The index is what
  // next_tile_index stores; the number in the text is one higher.
  for (int i = 0; i < static_cast<int>(current_project->tiles.size()); ++i) {
    options.tile_options.emplace_back(
        i, "Tile " + std::to_string(i + 1) + " - " +
               current_project->tiles[static_cast<std::size_t>(i)].display_label(i));
  }
  options.preview.preview = [this](const AudioSettings& s) {
    // The preview plays what the live output would, Even loudness included.
    AudioTile clip;
    // Only the clip bounds are filled in, as the Even loudness gain is asked for this span of the
    // file; the tile's own gain is added separately below.
    clip.clip_start = s.clip_start;
    clip.clip_end = s.clip_end;
    const std::optional<std::string> path = resolve_audio_path(s.file_path);
    // An unresolved file adds 0 dB and the preview call is still made with the reference as given.
    // With a gain of -3 dB and an even gain of 2 dB, the preview plays at -1 dB.
    const double even = path ? show_controller->even_loudness_gain_db(clip, *path) : 0.0;
    return preview_tile_audio(s.file_path, s.clip_start, s.clip_end, s.fade_in, s.fade_out,
                              s.loop_playback, s.gain_db + even);
  };
  options.preview.stop_preview = [this] { stop_preview_audio(); };
  options.preview.pause_preview = [this] { return pause_preview_audio(); };
  options.preview.resume_preview = [this] { return resume_preview_audio(); };
  options.preview.preview_position = [this] { return get_preview_playback_position(); };
  options.preview.preview_mode = [this] { return get_preview_playback_mode(); };
  options.preview.preview_stop_reason = [this] { return preview_stop_reason(); };
  options.duration_callback = [this](const std::string& path) { return get_audio_media_length(path); };
  options.imported_name_callback = [this](const std::string& reference) -> std::optional<std::string> {
    const std::optional<std::string> path = resolve_audio_path(reference);
    return path ? imported_audio_name(*path) : std::nullopt;
  };
  // The callback owns its cache object and its resolver, so it does not refer to locals of
  // edit_tile. A missing file is reported through the result's message, not by an exception.
  options.peaks_callback = [cache = PeakCache(PeakCache::folder_in(storage->runtime_root)),
                            resolved = [this](const std::string& reference) { return resolve_audio_path(reference); }](
                               const std::string& reference, const std::function<bool()>& cancelled) {
    PeaksResult result;
    const std::optional<std::string> path = resolved(reference);
    if (!path) {
      result.message = "The selected audio file could not be found.";
      return result;
    }
    // Peaks alone: measuring loudness costs some 30 times a WAV's decode, and
    // the waveform should not wait for it. The clip is measured next.
    return cache.load_or_compute(*path, cancelled);
  };
  options.loudness_callback = [cache = PeakCache(PeakCache::folder_in(storage->runtime_root)),
                               resolved = [this](const std::string& reference) { return resolve_audio_path(reference); }](
                                  const std::string& reference, const ClipSpan& clip,
                                  const std::function<bool()>& cancelled) {
    lower_worker_priority();  // on the editor's worker: slow, and never before a live cue
    LoudnessResult result;
    const std::optional<std::string> path = resolved(reference);
    if (!path) {
      result.message = "The selected audio file could not be found.";
      return result;
    }
    // Passing the clip is what asks for loudness here; the peaks callback above leaves it out.
    // Only the loudness, message and cancelled flag are handed on, and the peaks are dropped.
    const PeaksResult measured = cache.load_or_compute(*path, cancelled, clip);
    result.loudness = measured.loudness;
    result.message = measured.message;
    result.cancelled = measured.cancelled;
    return result;
  };
  options.loudness_target_lufs = current_project->loudness_target_lufs;

  options.midi_learn = midi_learn_for_tile(index);  // app_midi.cpp
  // The options are moved into the dialog and must not be read after this line.
  TileEditDialog dialog(this, std::move(options));
  // Not modal: the show's Stop Playback and Fade All stay within reach while
  // a tile is edited; the window keeps everything else from the operator.
  dialog.setWindowModality(Qt::NonModal);
  // Points at a local object, so it is valid only while the wait below runs. It must be null again
  // before this function returns, or it would dangle.
  open_tile_editor_ = &dialog;
  dialog.wait_window();
  open_tile_editor_ = nullptr;
  const std::optional<TileEditResult> result = dialog.value();
  // The project may have been closed while the dialog was open.
  if (!result || !valid_index(current_project, index)) return;

  // Copied after the dialog closes, not before it opens, so other changes made to the project
  // meanwhile are kept. Tile fields not listed below keep their current values.
  Project candidate = *current_project;
  AudioTile& tile = candidate.tiles[static_cast<std::size_t>(index)];
  tile.label = result->label;
  tile.file_path = result->file_path;
  tile.color_key = result->color_key;
  tile.clip_start = result->clip_start;
  tile.clip_end = result->clip_end;
  tile.fade_in = result->fade_in;
  tile.fade_out = result->fade_out;
  tile.loop_enabled = result->loop_enabled;
  tile.next_tile_index = result->next_tile_index;
  tile.gain_db = result->gain_db;
  tile.layer = result->layer;
  const auto [ok, message] = _save_project_edit(candidate);
  if (!ok) {
    _show_error("Cue Not Saved", message);
    return;
  }
  // A cue that is playing keeps the settings it started with.
  const std::string& playing = audio_manager->current_tile_id();
  // An empty tile id means nothing is playing and becomes nullopt. Unlike the other tile actions,
  // an edit does not stop playback, so the playing mark has to be passed on here.
  editor_screen->set_project(*current_project,
                             playing.empty() ? std::nullopt : std::optional<std::string>(playing),
                             audio_manager->volume(), /*reset_notes=*/false, operator_mode,
                             compact_mode);
  screen_container->setCurrentWidget(editor_screen);
  // The compact strip is sized from the editor's content, which the edit may have changed. Outside
  // compact mode this only cancels a pending snap.
  _schedule_compact_window_snap();
}

// Failure is returned to the caller with its message instead of being shown here, unlike in the
// other tile actions. On success the message is empty, because the status line has already been
// written.
std::pair<bool, std::string> VantrelApp::assign_file_to_tile(int index,
                                                             const std::string& file_path) {
  if (!valid_index(current_project, index)) {
    return {false, "Open a project before assigning audio."};
  }
  Project candidate = *current_project;
  AudioTile& tile = candidate.tiles[static_cast<std::size_t>(index)];
  // Must be worked out before file_path is overwritten: the old suggestion is how a label that
  // merely followed the old file is recognised further down.
  const std::string old_suggested = suggested_tile_label_from_path(tile.file_path);
  const std::string new_suggested = suggested_tile_label_from_path(file_path);
  const std::string old_label = trim_unicode(tile.label);
  const std::string old_file = trim_unicode(tile.file_path).empty() ? "" : file_name_of(tile.file_path);
  tile.file_path = file_path;
  // Clip bounds and fades were set for the old file, so they start afresh. Loop, gain, layer,
  // colour and next tile stay as they were.
  tile.clip_start = 0.0;
  tile.clip_end.reset();
  tile.fade_in = 0.0;
  tile.fade_out = 0.0;
  // Only a label nobody chose is replaced: an empty one, the default, or the one suggested from
  // the old file. On index 2, "Tile 3" gives way to the new suggestion, while "Curtain call"
  // stays.
  if (old_label.empty() || old_label == default_tile_name(index) || old_label == old_suggested) {
    tile.label = new_suggested;
  }
  const auto [ok, message] = _save_project_edit(candidate);
  if (!ok) return {false, message};
  // Stopped only after the save succeeded, so a failed save never interrupts a live cue.
  const bool stopped = _stop_project_playback_for_tile_update({index});
  show_changed_project(*this);
  const AudioTile& now = current_project->tiles[static_cast<std::size_t>(index)];
  std::string said = "Assigned " + file_name_of(file_path) + " to " + now.display_label(index);
  // A drop on a tile already set up replaces what was there: say what, and
  // how to get it back.
  if (!old_file.empty()) {
    // The label is mentioned only if there was one and it changed. Dropping b.wav on a tile with
    // a.wav and the label "Tile 3" reports both as replaced and says "them"; with a kept label it
    // says "it".
    const bool relabelled = !old_label.empty() && old_label != trim_unicode(now.label);
    said += ", replacing " + old_file + (relabelled ? " and the label \"" + old_label + "\"" : "") +
            ". Undo (Ctrl+Z) brings " + (relabelled ? "them" : "it") + " back.";
  }
  editor_screen->update_playback_status(after_stop(stopped, said));
  return {true, ""};
}

void VantrelApp::copy_tile(int index) {
  if (!valid_index(current_project, index)) return;
  const AudioTile& tile = current_project->tiles[static_cast<std::size_t>(index)];
  // The clipboard holds its own clone, so later edits to the source tile do not change what is
  // pasted.
  tile_clipboard = tile.clone();
  editor_screen->update_playback_status("Copied " + tile.display_label(index));
}

void VantrelApp::paste_tile(int index) {
  if (!valid_index(current_project, index)) return;
  if (!tile_clipboard) {
    _show_info("Nothing to Paste", "Copy a tile first, then choose Paste on another tile.");
    return;
  }
  Project candidate = *current_project;
  // Cloned again, so the fix-ups below leave the clipboard as copied and it can be pasted onto
  // further tiles.
  AudioTile pasted = tile_clipboard->clone();
  // A looping cue is pasted without a next tile.
  if (pasted.loop_enabled) {
    pasted.next_tile_index.reset();
  } else if (pasted.next_tile_index &&
             (*pasted.next_tile_index == index ||
              *pasted.next_tile_index >= static_cast<int>(candidate.tiles.size()))) {
    // The copied index may not suit its new place. In a project of 12 tiles, a next tile of 4
    // pasted onto index 4 would lead to itself, and 12 would lie past the end; both are dropped,
    // while 11 is kept.
    pasted.next_tile_index.reset();
  }
  candidate.tiles[static_cast<std::size_t>(index)] = pasted;
  const auto [ok, message] = _save_project_edit(candidate);
  if (!ok) {
    _show_error("Cue Not Pasted", message);
    return;
  }
  const bool stopped = _stop_project_playback_for_tile_update({index});
  show_changed_project(*this);
  editor_screen->update_playback_status(after_stop(
      stopped, "Pasted tile settings onto " +
                   current_project->tiles[static_cast<std::size_t>(index)].display_label(index)));
}

void VantrelApp::clear_tile(int index) {
  if (!valid_index(current_project, index)) return;
  Project candidate = *current_project;
  AudioTile& tile = candidate.tiles[static_cast<std::size_t>(index)];
  const std::string label = trim_unicode(tile.label);
  // Compared while file_path is still set, since the suggestion comes from it. A label the user
  // chose survives the clearing, and so do the tile's colour and gain.
  if (label.empty() || label == suggested_tile_label_from_path(tile.file_path)) tile.label.clear();
  tile.file_path.clear();
  tile.clip_start = 0.0;
  tile.clip_end.reset();
  tile.fade_in = 0.0;
  tile.fade_out = 0.0;
  tile.loop_enabled = false;
  tile.layer = false;
  tile.next_tile_index.reset();
  const auto [ok, message] = _save_project_edit(candidate);
  if (!ok) {
    _show_error("Cue Not Cleared", message);
    return;
  }
  const bool stopped = _stop_project_playback_for_tile_update({index});
  show_changed_project(*this);
  // Names the tile by its number, as its label may just have been cleared.
  editor_screen->update_playback_status(after_stop(stopped, "Cleared " + default_tile_name(index)));
}

void VantrelApp::move_tile(int from_index, int to_index) {
  if (!valid_index(current_project, from_index) || !valid_index(current_project, to_index) ||
      from_index == to_index) {
    return;
  }
  Project candidate = *current_project;
  // A move the project refuses ends here, with nothing saved and no playback stopped.
  if (!candidate.move_tile(from_index, to_index)) return;
  const auto [ok, message] = _save_project_edit(candidate, /*update_modified=*/false);
  if (!ok) {
    _show_error("Cue Not Moved", message);
    return;
  }
  // Every tile between the two places changes its place.
  std::vector<int> touched;
  // Works in either direction: moving 5 to 2 or 2 to 5 gives 2, 3, 4, 5. Tiles outside that range
  // keep their index.
  for (int i = std::min(from_index, to_index); i <= std::max(from_index, to_index); ++i) touched.push_back(i);
  const bool stopped = _stop_project_playback_for_tile_update(touched);
  show_changed_project(*this);
  editor_screen->update_playback_status(after_stop(
      stopped, "Moved Tile " + std::to_string(from_index + 1) + " to position " +
                   std::to_string(to_index + 1)));
}

}  // namespace vantrel
