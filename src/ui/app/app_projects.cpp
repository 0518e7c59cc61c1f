// Project actions: create, duplicate, rename, delete, open, project settings,
// notes, and the one rule every edit of the open project is committed by.
#include <QPlainTextEdit>
#include <QTimer>

#include "core/model/errors.h"
#include "core/storage/project_manager.h"
#include "core/audio/routed_audio.h"
#include "core/show/show_controller.h"
#include "core/storage/storage.h"
#include "core/model/text.h"
#include "ui/app/vantrel_app.h"
#include "ui/dialogs/project_dialog.h"
#include "ui/dialogs/rename_dialog.h"
#include "ui/screens/project_editor_screen.h"

namespace vantrel {

namespace {

// The result points into the caller's vector, so it holds only while that vector is alive and
// unchanged. Null means that no project has the id.
const Project* find_project(const std::vector<Project>& projects, const std::string& id) {
  for (const Project& project : projects) {
    if (project.project_id == id) return &project;
  }
  return nullptr;
}

// 20000 → "20,000".
std::string with_thousands_comma(int value) {
  std::string digits = std::to_string(value);
  // Commas go in from the right, so an insertion never shifts a position still to come. "1234567"
  // has 7 digits: position 4 gives "1234,567", then position 1 gives "1,234,567". The loop ends
  // before position 0, so "500" gets no leading comma.
  for (int pos = static_cast<int>(digits.size()) - 3; pos > 0; pos -= 3) {
    digits.insert(static_cast<std::size_t>(pos), ",");
  }
  return digits;
}

// Runs the dialog to its end and hands back its value. Callers take an empty value as a cancelled
// dialog. The show goes on while it is open, so whatever was read before it must be checked again
// afterwards.
std::optional<ProjectDialogResult> ask_project_dialog(QWidget* parent,
                                                     ProjectDialogOptions options) {
  ProjectDialog dialog(parent, std::move(options));
  dialog.wait_window();
  return dialog.value();
}

}  // namespace

// Commits an edit by saving first and adopting second: current_project changes only once the store
// has accepted the candidate, so a failed write leaves the open project as it was. The returned
// text is empty on success and otherwise ready to show to the operator.
std::pair<bool, std::string> VantrelApp::_save_project_edit(const Project& candidate,
                                                            bool update_modified) {
  // The store gets a copy of its own because saving can change the object it is given:
  // relink_project_files reads last_modified back from one. The copy, not the candidate, then
  // becomes the open project.
  Project stored = candidate;
  try {
    project_manager->save_project(stored, update_modified);
  } catch (const std::runtime_error& exc) {
    // IoError or ValueError of the store.
    return {false, std::string("Vantrel could not save this change. The previous project is still "
                               "active. ") +
                       exc.what()};
  }
  current_project = std::move(stored);
  // A changed tile's head is decoded again; the others keep theirs.
  if (editor_active) show_controller->prepare_project();
  // Runs after each committed edit, also when the editor is not active.
  measure_project_loudness();
  return {true, ""};
}

// The dialog can also end in "duplicate" mode, in which case the chosen project is looked up in
// the list read before the dialog opened. If the id is not in it, the source stays empty and the
// project is created without one.
void VantrelApp::create_project() {
  const std::vector<Project> projects = project_manager->list_projects();
  ProjectDialogOptions options;
  options.title = "Create Project";
  options.mode = "blank";
  options.available_projects = projects;
  options.initial_name = "New Project";
  options.initial_tile_count = DEFAULT_TILE_COUNT;
  const std::optional<ProjectDialogResult> result = ask_project_dialog(this, std::move(options));
  if (!result) return;
  std::optional<Project> source;
  if (result->mode == "duplicate") {
    if (const Project* found = find_project(projects, result->duplicate_project_id)) {
      source = *found;
    }
  }
  const Project created =
      project_manager->create_project(result->name, result->tile_count, result->notes, source);
  // The project is already stored here. If the notes of the project open until now cannot be
  // saved, open_project returns early and the new one simply waits in the list.
  open_project(created.project_id);
}

// Fills the dialog from the given project, but the operator may pick another source there: the id
// in the result decides what is copied, not project_id.
void VantrelApp::duplicate_project(const std::string& project_id) {
  const std::vector<Project> projects = project_manager->list_projects();
  const Project* source = find_project(projects, project_id);
  if (!source) {
    _show_error("Project Not Found", "Vantrel could not find that project.");
    show_manager_screen();
    return;
  }
  ProjectDialogOptions options;
  options.title = "Duplicate Project";
  options.mode = "duplicate";
  options.available_projects = projects;
  options.initial_name = source->name + " Copy";
  options.initial_tile_count = source->tile_count;
  options.initial_notes = source->notes;
  options.initial_duplicate_id = source->project_id;
  const std::optional<ProjectDialogResult> result = ask_project_dialog(this, std::move(options));
  if (!result) return;
  // The source may have gone while the dialog was open.
  const std::vector<Project> fresh = project_manager->list_projects();
  // Looked up in the fresh list, so the copy is made from the project as it is stored now and not
  // as it was when the dialog opened.
  const Project* chosen = find_project(fresh, result->duplicate_project_id);
  if (!chosen) {
    _show_error("Duplicate Source Missing", "Choose a project to duplicate.");
    return;
  }
  const Project created =
      project_manager->create_project(result->name, result->tile_count, result->notes, *chosen);
  open_project(created.project_id);
}

void VantrelApp::rename_project(const std::string& project_id) {
  const std::vector<Project> projects = project_manager->list_projects();
  const Project* project = find_project(projects, project_id);
  if (!project) {
    _show_error("Project Not Found", "Vantrel could not find that project.");
    return;
  }
  RenameDialog dialog(this, project->name);
  dialog.wait_window();
  const std::optional<std::string> new_name = dialog.value();
  if (!new_name) return;
  const std::optional<Project> renamed = project_manager->rename_project(project_id, *new_name);
  // The open project has its own copy of the name. Without this step the next save of notes or
  // tiles, which writes the whole project, would bring the old name back.
  if (renamed && current_project && current_project->project_id == project_id) {
    current_project->name = renamed->name;
  }
  show_manager_screen();
}

void VantrelApp::delete_project(const std::string& project_id, const std::string& project_name) {
  if (!_ask_yes_no("Delete Project", "Delete '" + project_name +
                                         "'?\n\nThis removes the saved project from Vantrel.")) {
    return;
  }
  // Deleting comes before anything is stopped or closed: if it fails, the project stays open and
  // its cue plays on.
  if (!project_manager->delete_project(project_id)) {
    _show_error("Delete Failed", "Vantrel could not delete that project.");
    return;
  }
  if (current_project && current_project->project_id == project_id) {
    // Stopped while current_project is still set, because _render_show_events drops a project's
    // events once there is no open project.
    stop_audio();
    // A deleted project must not stay open: a later notes save would write it to the store again.
    // Once it is cleared, _flush_pending_notes has nothing to save and returns true.
    current_project.reset();
  }
  show_manager_screen();
}

// Replaces the open project. Unsaved notes come first: if they cannot be saved, nothing else
// happens and the cue plays on. After that, live audio and preview are stopped before loading, so
// they stay stopped even when the project turns out to be missing.
void VantrelApp::open_project(const std::string& project_id) {
  if (!_flush_pending_notes()) return;
  _reset_auto_follow();
  audio_manager->stop();
  preview_manager->stop();
  std::optional<Project> project = project_manager->open_project(project_id);
  if (!project) {
    _show_error("Project Missing",
                "Vantrel could not open that project. It may have been removed or damaged.");
    show_manager_screen();
    return;
  }
  current_project = std::move(project);
  show_editor_screen();
}

void VantrelApp::open_last_project() {
  // Only the empty id is dealt with here. An id that no longer opens gets its message from
  // open_project.
  const std::string last_id = project_manager->get_last_opened_project_id();
  if (last_id.empty()) {
    _show_info("No Recent Project", "There is no recently opened project to reopen.");
    return;
  }
  open_project(last_id);
}

void VantrelApp::open_project_settings() {
  if (!current_project) return;
  if (!_flush_pending_notes()) return;
  // This reference is for filling in the dialog only. After the dialog the code goes back to
  // current_project, which may have been closed in the meantime.
  const Project& project = *current_project;
  ProjectDialogOptions options;
  options.title = "Project Settings";
  options.mode = "blank";
  options.initial_name = project.name;
  options.initial_tile_count = project.tile_count;
  // The flush above has just saved this text, trimmed in the same way, so the dialog starts from
  // the stored notes.
  options.initial_notes = trim_unicode(editor_screen->notes_text());
  options.allow_duplicate_choice = false;
  options.show_loudness = true;
  options.initial_loudness_target = project.loudness_target_lufs;
  const std::optional<ProjectDialogResult> result = ask_project_dialog(this, std::move(options));
  if (!result || !current_project) return;

  // Only a lower count can lose anything, so the question is asked only then, and only if
  // configured tiles or follow-up links are affected. Cutting empty tiles off the end needs no
  // confirmation.
  if (result->tile_count < current_project->tile_count) {
    const int hidden = current_project->configured_tiles_beyond(result->tile_count);
    const int linked = current_project->follow_up_links_beyond(result->tile_count);
    if (hidden > 0 || linked > 0) {
      std::vector<std::string> lines;
      if (hidden > 0) {
        lines.push_back(std::to_string(hidden) +
                        " configured tile(s) are beyond the new tile count and will be removed.");
      }
      if (linked > 0) {
        lines.push_back(std::to_string(linked) +
                        " tile(s) point to follow-up cues beyond the new limit and those links "
                        "will be cleared.");
      }
      // There is at least one line here, since one of the two counts is above zero.
      std::string message = lines.front();
      if (lines.size() > 1) message += "\n" + lines[1];
      message += "\n\nDo you want to continue?";
      if (!_ask_yes_no("Reduce Tile Count", message)) return;
    }
  }

  // The tiles removed stop; every cue of the tiles kept plays on.
  const int old_count = current_project->tile_count;
  // All changes go into a copy, so a refused save leaves the name, notes and tiles of the open
  // project untouched.
  Project candidate = *current_project;
  candidate.name = result->name;
  candidate.notes = result->notes;
  candidate.set_tile_count(result->tile_count);
  candidate.loudness_target_lufs = result->loudness_target_lufs;
  const auto [ok, message] = _save_project_edit(candidate);
  if (!ok) {
    _show_error("Project Settings Not Saved", message);
    return;
  }
  // Playback is stopped only after the save, so a failed one silences nothing. current_project now
  // has the new count: going from 20 tiles to 16 stops indexes 16, 17, 18 and 19.
  if (current_project->tile_count < old_count) {
    std::vector<int> removed;
    for (int i = current_project->tile_count; i < old_count; ++i) removed.push_back(i);
    show_controller->stop_project_playback_for_tile_update(removed);
    // The controller was called directly, so the events it made have to be rendered here.
    _render_show_events();
  }
  show_editor_screen();
  editor_screen->set_notes_saved_state("Project settings saved");
}

// Saves the notes in place and reports the outcome in the Notes status. True also covers the case
// of no open project; false means the text exists only in the editor, so the caller must not leave
// it.
bool VantrelApp::save_notes(const std::string& notes) {
  if (!current_project) return true;
  // Exactly MAX_NOTES_LENGTH still passes. Longer text is refused whole, never cut.
  if (utf8_length(notes) > static_cast<std::size_t>(MAX_NOTES_LENGTH)) {
    editor_screen->set_notes_saved_state("Not saved: notes exceed " +
                                             with_thousands_comma(MAX_NOTES_LENGTH) +
                                             " characters. Shorten or copy them before leaving.",
                                         true);
    return false;
  }
  // Kept for the way back. If the new text stayed in current_project after a failed write,
  // _flush_pending_notes would find it equal to the editor's text and let the operator leave with
  // the notes unsaved.
  const std::string previous = current_project->notes;
  current_project->notes = notes;
  try {
    project_manager->save_project(*current_project, /*update_modified=*/true);
  } catch (const std::runtime_error&) {
    // IoError of the write, or ValueError refused before disk was touched.
    current_project->notes = previous;
    editor_screen->set_notes_saved_state("Could not save notes", true);
    return false;
  }
  editor_screen->set_notes_saved_state("Notes saved");
  return true;
}

// The gate before any step that replaces or leaves the open project: on false the caller has to
// stop, as the editor holds the only copy of the notes.
bool VantrelApp::_flush_pending_notes() {
  if (!current_project) return true;
  // The delayed save is called off first, as the text is saved right here if it differs.
  editor_screen->cancel_notes_change_job();
  const std::string notes = trim_unicode(editor_screen->notes_text());
  // Both sides are compared trimmed, so a space typed at the end is not a change and causes no
  // write.
  if (notes == current_project->notes) return true;
  if (save_notes(notes)) return true;
  _show_error("Notes Not Saved",
              "Vantrel could not save your notes. Review the Notes status for details. Check the "
              "note length, free disk space, and folder access, then try again. Your notes are "
              "still open.");
  return false;
}

}  // namespace vantrel
