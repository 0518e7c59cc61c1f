// MIDI pad controllers: the watcher started with the window, the settings it
// reads, the dialog, the tile editor's learn, and the pads kept lit.
#include <filesystem>
#include <set>

#include "core/midi/midi_controllers.h"
#include "core/show/show_controller.h"
#include "core/storage/project_manager.h"
#include "core/storage/storage.h"
#include "ui/app/vantrel_app.h"
#include "ui/dialogs/midi_learn_row.h"
#include "ui/screens/project_editor_screen.h"
#include "ui/workflow_dialogs/midi_controllers_dialog.h"

namespace vantrel {

namespace {
// Ties the MIDI controllers to the show. Stored settings are parsed and handed over at start,
// while edits from the dialog and from a tile's learn callbacks go through save_midi_settings,
// which writes them to disk before the running controllers see them. In the other direction,
// _update_midi_pads turns the project, the playback state and a cache of file checks into pad
// lights. start_midi_controllers has to run first, because the dialog, learn and pad methods have
// no effect until it has created the controllers.
constexpr auto FILE_RECHECK = std::chrono::seconds(2);
}

void VantrelApp::start_midi_controllers() {
  if (!midi_controllers) midi_controllers = std::make_unique<MidiControllers>(*show_controller);
  // Parsing appends its doubts to this list, so it is emptied first and a second start does not
  // show old notes.
  midi_setting_notes.clear();
  midi_controllers->set_settings(MidiSettings::from_json(project_manager->settings.midi, &midi_setting_notes));
  midi_controllers->start();
  show_controller->set_double_go_guard_ms(static_cast<int>(project_manager->settings.double_go_guard_ms));
}

std::pair<bool, std::string> VantrelApp::save_double_go_guard(int ms) {
  Settings& settings = project_manager->settings;
  const std::int64_t before = settings.double_go_guard_ms;
  // The value is set on the show controller first and read back, so the settings store what the
  // controller really keeps. A failed save puts the old value back in both places.
  show_controller->set_double_go_guard_ms(ms);
  settings.double_go_guard_ms = show_controller->double_go_guard_ms();
  try {
    project_manager->save_settings();
  } catch (const std::exception& exc) {
    settings.double_go_guard_ms = before;
    show_controller->set_double_go_guard_ms(static_cast<int>(before));
    return {false, std::string("The setting could not be saved. ") + exc.what()};
  }
  return {true, ""};
}

// Saves first and applies afterwards: when the save fails, the old settings return to memory and
// the running controllers are not touched.
std::pair<bool, std::string> VantrelApp::save_midi_settings(const MidiSettings& midi) {
  Settings& settings = project_manager->settings;
  const Json before = settings.midi;
  settings.midi = midi.to_json();
  try {
    project_manager->save_settings();
  } catch (const std::exception& exc) {
    settings.midi = before;
    return {false, std::string("The MIDI settings could not be saved. ") + exc.what()};
  }
  // What was doubtful in the file is gone from it now.
  midi_setting_notes.clear();
  if (midi_controllers) midi_controllers->set_settings(midi);
  _update_midi_pads();
  return {true, ""};
}

void VantrelApp::show_midi_controllers() {
  if (!midi_controllers) return;
  MidiControllersOptions options;
  options.ports = [this] { return midi_controllers->ports(); };
  // Built afresh on each call: the notes from loading come first, then the controllers' own
  // history.
  options.messages = [this] {
    std::vector<std::string> lines = midi_setting_notes;
    for (const std::string& line : midi_controllers->history()) lines.push_back(line);
    return lines;
  };
  options.settings = [this] { return midi_controllers->settings(); };
  options.save = [this](const MidiSettings& s) { return save_midi_settings(s); };
  options.begin_learn = [this] { midi_controllers->begin_learn(); };
  options.cancel_learn = [this] { midi_controllers->cancel_learn(); };
  options.take_learnt = [this] { return midi_controllers->take_learnt(); };
  options.double_go_ms = static_cast<int>(project_manager->settings.double_go_guard_ms);
  options.save_double_go = [this](int ms) { return save_double_go_guard(ms); };
  MidiControllersDialog dialog(this, std::move(options));
  dialog.wait_window();
}

MidiLearnCallbacks VantrelApp::midi_learn_for_tile(int index) {
  MidiLearnCallbacks c;
  // The index counts from 0 and the action from 1, so index 0 becomes GO for tile 1 and the last
  // index accepted gives tile MIDI_MAX_TILE. Outside that range the callbacks stay empty.
  if (!midi_controllers || index < 0 || index >= MIDI_MAX_TILE) return c;
  const MidiAction action{MidiAction::Kind::go, index + 1};
  c.mapping = [this, action]() -> std::string {
    const auto b = midi_controllers->settings().binding_for(action);
    return b ? trigger_text(b->trigger) + " on " + b->port : std::string();
  };
  c.begin = [this] { midi_controllers->begin_learn(); };
  c.cancel = [this] { midi_controllers->cancel_learn(); };
  // An empty result means nothing has been learnt yet, so the caller can ask again. A false pair
  // carries the reason why learn_into refused the trigger or the save failed; a true pair means
  // the mapping is stored and in use.
  c.take = [this, action]() -> std::optional<std::pair<bool, std::string>> {
    const auto learnt = midi_controllers->take_learnt();
    if (!learnt) return std::nullopt;
    const auto next = learn_into(midi_controllers->settings(), *learnt, action);
    if (const auto* why = std::get_if<std::string>(&next)) return std::make_pair(false, *why);
    const auto [ok, message] = save_midi_settings(std::get<MidiSettings>(next));
    return std::make_pair(ok, message);
  };
  c.clear = [this, action] {
    MidiSettings s = midi_controllers->settings();
    s.clear_action(action);
    save_midi_settings(s);
  };
  return c;
}

void VantrelApp::_update_midi_pads() {
  if (!midi_controllers) return;
  const Project* project = current_project ? &*current_project : nullptr;
  const auto now = std::chrono::steady_clock::now();
  const bool recheck = now - midi_files_checked > FILE_RECHECK;
  if (recheck) midi_files_checked = now;
  std::set<std::string> looked_at;
  // A missing file, or one that is not audio or too short for the clip,
  // cannot play: its pad says so. Only a changed file is probed again.
  const auto playable = [&](const AudioTile& tile) {
    auto [it, fresh] = midi_files.try_emplace(tile.file_path);
    CueFileLook& look = it->second;
    // A path new to the cache is examined at once, a known one only on a recheck pass. When two
    // tiles share a known file, the insert succeeds for the first and fails for the second, so the
    // disk is asked once.
    if (fresh || (recheck && looked_at.insert(tile.file_path).second)) {
      const auto path = resolve_audio_path(tile.file_path);
      std::error_code ec;
      CueFileLook now_seen;
      now_seen.present = path && std::filesystem::is_regular_file(*path, ec);
      if (now_seen.present) {
        now_seen.modified = std::filesystem::last_write_time(*path, ec);
        now_seen.size = std::filesystem::file_size(*path, ec);
      }
      if (!now_seen.present) {
        // Clearing the entry also clears its present mark, so a file that comes back is probed
        // again even with the same date and size.
        look = {};
      } else if (fresh || !look.present || look.modified != now_seen.modified || look.size != now_seen.size) {
        now_seen.seconds = RoutedAudioManager::get_media_length(*path).seconds;
        look = now_seen;
      }
    }
    // The length is cached by file but judged by tile: two tiles on one file can differ when only
    // one clip fits.
    return clip_can_play(tile, look.seconds);
  };
  const std::string playing = audio_manager ? audio_manager->current_tile_id() : std::string();
  // A project opened or closed: every light again, whatever the pads show now.
  const std::string project_id = project ? project->project_id : std::string();
  const bool all = project_id != midi_lit_project;
  midi_lit_project = project_id;
  midi_controllers->show_pads(show_pad_states(project, *show_controller, playing, playable),
                              !playing.empty() || !show_controller->playing_tile_ids().empty() ||
                                  show_controller->is_fading(),
                              all);
  for (const std::string& notice : midi_controllers->take_notices()) {
    if (current_project && editor_screen) editor_screen->update_playback_status(notice, true);
  }
}

}  // namespace vantrel
