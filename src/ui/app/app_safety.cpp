// Undo, recovery, backup and pre-show commands: the operator's safety net.
// Long file work runs behind a dialog on a worker thread, so the event loop,
// and with it the live cue, its clock and its follow-ups, keeps running.
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>

#include <filesystem>
#include <stdexcept>

#include "core/model/errors.h"
#include "core/storage/project_manager.h"
#include "core/audio/routed_audio.h"
#include "core/storage/storage.h"
#include "core/model/text.h"
#include "core/storage/peak_cache.h"
#include "ui/app/vantrel_app.h"
#include "ui/audio_names.h"
#include "ui/qt_text.h"
#include "ui/screens/project_editor_screen.h"
#include "ui/workflow_dialogs/background_task_dialog.h"
#include "ui/workflow_dialogs/pre_show_dialog.h"
#include "ui/workflow_dialogs/recovery_dialog.h"

namespace vantrel {

namespace {

// Controls with an undo of their own keep Ctrl+Z and Ctrl+Y.
bool is_text_editing_control(QObject* target) {
  // Climbs from the target to its window, because the object that gets the key is often an inner
  // part, such as the line edit inside a spin box. Null gives false.
  for (QObject* object = target; object; object = object->parent()) {
    if (qobject_cast<QLineEdit*>(object) || qobject_cast<QTextEdit*>(object) ||
        qobject_cast<QPlainTextEdit*>(object) || qobject_cast<QAbstractSpinBox*>(object) ||
        qobject_cast<QComboBox*>(object)) {
      return true;
    }
    // The window itself is still checked, but nothing above it: a dialog's parent is another
    // window and says nothing about this control.
    if (object->isWidgetType() && static_cast<QWidget*>(object)->isWindow()) break;
  }
  return false;
}

// Sees Ctrl+Z and Ctrl+Y before any control of the main window does.
class HistoryKeyFilter : public QObject {
 public:
  // The window is also the Qt parent, so the filter is deleted with it and window_ stays valid as
  // long as the filter exists.
  explicit HistoryKeyFilter(VantrelApp* window) : QObject(window), window_(window) {}

  // True swallows the key press; false lets it travel on as usual.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    // Ctrl must be the only modifier, apart from the keypad flag. Ctrl+Shift+Z therefore passes
    // through untouched.
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::ControlModifier) return false;
    if (key->key() != Qt::Key_Z && key->key() != Qt::Key_Y) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    // An application-wide filter also sees objects that are not widgets, such as the QWindow that
    // gets the key first. Acting on widgets only keeps one key press from being handled there too.
    if (!widget || widget->window() != window_) return false;
    // Starts as false, so if the guarded call ends early the key is passed on.
    bool used = false;
    window_->run_guarded("undo shortcut", [&] {
      used = window_->_history_shortcut(watched, key->key() == Qt::Key_Y);
    });
    return used;
  }

 private:
  VantrelApp* window_;
};

// Points into the given vector, which must outlive the result; null if the id is not there.
const Project* find_project(const std::vector<Project>& projects, const std::string& id) {
  for (const Project& project : projects) {
    if (project.project_id == id) return &project;
  }
  return nullptr;
}

// The last extension, lower-cased: "Show.Vantrel.ZIP" → ".zip".
std::string last_extension(const std::filesystem::path& path) {
  return ascii_lower(path.extension().string());
}

}  // namespace

// ---------------------------------------------------------------- undo, redo

void VantrelApp::_bind_history_shortcuts() {
  // The filter watches the application, but acts only for this window's own
  // controls: dialogs are windows of their own.
  qApp->installEventFilter(new HistoryKeyFilter(this));
}

// Tells the filter whether the key was used. It counts as used even if there is nothing to undo,
// since the operator then gets a status line about it.
bool VantrelApp::_history_shortcut(QObject* target, bool redo) {
  if (!editor_active || _dialog_open()) return false;
  // A key a text control ignores travels on to its parents: the focus
  // decides too.
  if (is_text_editing_control(target) || is_text_editing_control(QApplication::focusWidget())) {
    return false;
  }
  _apply_project_history(redo);
  return true;
}

// These two skip the dialog and focus checks of the shortcut, so they act on the project even
// while a text control has the focus.
void VantrelApp::undo_project_change() { _apply_project_history(false); }
void VantrelApp::redo_project_change() { _apply_project_history(true); }

// Takes one step through the saved history. The manager answers in three ways: a project to show,
// an empty result when there is no further step, or an exception when restoring failed.
void VantrelApp::_apply_project_history(bool redo) {
  if (!current_project || !editor_active) return;
  // The restored project replaces the open one, notes included, so text still unsaved is saved
  // first, or the step is given up.
  if (!_flush_pending_notes()) return;
  std::optional<Project> restored;
  try {
    restored = redo ? project_manager->redo_project(current_project->project_id)
                    : project_manager->undo_project(current_project->project_id);
  } catch (const std::runtime_error& exc) {
    _show_error("Project Change Not Restored", exc.what());
    return;
  }
  if (!restored) {
    editor_screen->update_playback_status(
        redo ? "Nothing to redo." : "Nothing to undo. Older saved versions are in Recovery History.");
    return;
  }
  // Stopped only now that there is a project to show: an empty history or a failed restore leaves
  // the cue playing. It also comes before the swap, so the stop is rendered against the project it
  // belongs to.
  stop_audio();
  current_project = std::move(restored);
  show_editor_screen();
  editor_screen->set_notes_saved_state(redo ? "Project change redone" : "Project change undone");
}

// ------------------------------------------------------------------ recovery

void VantrelApp::show_recovery_history() {
  // Notes are saved before anything else, as a restored project may take the place of the open
  // one.
  if (!_flush_pending_notes()) return;
  std::vector<RecoveryRow> snapshots;
  try {
    snapshots = project_manager->list_recovery_snapshots();
  } catch (const std::runtime_error& exc) {
    _show_error("Recovery Unavailable", exc.what());
    return;
  }
  // Restoring happens inside the dialog through this function; the window takes over only after
  // the dialog has closed.
  RecoveryDialog dialog(this, std::move(snapshots), [this](const std::string& snapshot_id) {
    return project_manager->restore_snapshot_as_copy(snapshot_id);
  });
  dialog.wait_window();
  // Closed without a restore, the dialog leaves the open project and its cue alone.
  if (const std::optional<Project> restored = dialog.value()) open_project(restored->project_id);
}

// ---------------------------------------------------------- export, import

std::string VantrelApp::_suggested_backup_name(const std::string& project_name) {
  // Works on code points, so a character of several bytes is kept or replaced as a whole. "Act 1:
  // Finale" becomes "Act 1_ Finale" here and "Act_1__Finale.vantrel.zip" at the end.
  std::u32string kept;
  for (const char32_t cp : utf8_decode(project_name)) {
    const bool allowed = is_letter_or_digit(cp) || cp == U'-' || cp == U'_' || cp == U' ';
    kept.push_back(allowed ? cp : U'_');
  }
  std::string name = trim_unicode(utf8_encode(kept));
  if (name.empty()) name = "Vantrel";
  // Going byte by byte is fine in UTF-8, where no part of a multi-byte character equals a space.
  for (char& c : name) {
    if (c == ' ') c = '_';
  }
  return name + ".vantrel.zip";
}

void VantrelApp::export_current_project() {
  if (!current_project) {
    _show_info("No Project Open", "Open a project before exporting a backup.");
    return;
  }
  export_project(current_project->project_id);
}

void VantrelApp::export_project(const std::string& project_id) {
  // The export reads the stored project, so notes still unsaved would be missing from it. This
  // matters only if the exported project is the open one.
  if (current_project && current_project->project_id == project_id && !_flush_pending_notes()) {
    return;
  }
  const std::vector<Project> projects = project_manager->list_projects();
  // Points into projects, which therefore has to stay in scope until the worker's copy is made.
  const Project* listed = find_project(projects, project_id);
  if (!listed) {
    _show_error("Project Missing", "Vantrel could not find that project.");
    return;
  }
  FileChooserRequest request;
  request.mode = FileChooserRequest::Mode::save_file;
  request.title = QStringLiteral("Export Project Backup");
  request.filters = {QStringLiteral("Portable Vantrel Backup (includes audio) (*.vantrel.zip)"),
                     QStringLiteral("Project settings only (no audio) (*.json)")};
  request.suggested_name = to_qstring(_suggested_backup_name(listed->name));
  request.default_suffix = QStringLiteral("zip");
  const QString chosen = choose_path(this, request);
  if (chosen.isEmpty()) return;
  const std::filesystem::path target(to_std_string(chosen));

  // The worker gets its own copy: later edits never reach a running export.
  StorageManager* store = storage.get();
  // The first function runs on the worker and uses only the store, its project copy and the target
  // path. The second lets the operator stop the audio from the dialog, which covers the window's
  // own controls.
  BackgroundTaskDialog dialog(
      this, QStringLiteral("Exporting Project Backup"),
      QStringLiteral("Saving the project and, for a portable backup, copying its audio…"),
      [store, copy = *listed, target]() -> std::any {
        // There is nothing to hand back: an empty error text alone means that the export
        // succeeded.
        store->export_project(copy, target);
        return {};
      },
      [this] { stop_audio(); });
  dialog.wait_window();
  if (!dialog.error().empty()) {
    _show_error("Export Failed", dialog.error());
    return;
  }
  // The wording goes by the extension finally chosen, whatever its case: "Show.ZIP" counts as a
  // backup with audio.
  const std::string content = last_extension(target) == ".zip"
                                  ? "Project and audio"
                                  : "Project settings (audio not included)";
  _show_info("Export Complete", content + " exported successfully.");
}

// Restores a backup as a further project and opens it. Until the import has succeeded, the open
// project and its cue are left as they are.
void VantrelApp::import_project() {
  if (!_flush_pending_notes()) return;
  FileChooserRequest request;
  request.mode = FileChooserRequest::Mode::open_file;
  request.title = QStringLiteral("Import Vantrel Backup");
  request.filters = {
      QStringLiteral("Vantrel Backups (*.vantrel.zip *.zip *.vantrel *.vantrel.json *.json)"),
      QStringLiteral("All Files (*)")};
  const QString chosen = choose_path(this, request);
  if (chosen.isEmpty()) return;
  const std::filesystem::path source(to_std_string(chosen));

  ProjectManager* manager = project_manager.get();
  BackgroundTaskDialog dialog(
      this, QStringLiteral("Importing Project Backup"),
      QStringLiteral("Checking the backup and restoring its audio into Vantrel…"),
      [manager, source]() -> std::any { return manager->import_project(source); },
      [this] { stop_audio(); });
  dialog.wait_window();
  if (!dialog.error().empty()) {
    _show_error("Import Failed", dialog.error());
    return;
  }
  // Neither an error nor a result means that nothing was imported, so it ends without a message.
  if (!dialog.has_result()) return;
  // The type must match exactly what import_project returns in the worker function; any_cast
  // throws on any other type.
  const auto imported = std::any_cast<Project>(dialog.result());
  // The import keeps the backup's name, so an operator restoring over an
  // earlier copy would otherwise find two alike entries without a word.
  const std::string folded = casefold(trim_unicode(imported.name));
  // The imported project is already in the list, so its own id is left out. Case and outer spaces
  // do not count: "Gala " and "gala" are the same name to an operator.
  bool same_name = false;
  for (const Project& other : project_manager->list_projects())
    same_name = same_name || (other.project_id != imported.project_id && casefold(trim_unicode(other.name)) == folded);
  open_project(imported.project_id);
  std::string message = "Imported '" + imported.name + "'.";
  if (same_name)
    message += " A project named '" + imported.name +
               "' already exists; both are kept under that name, so rename one to tell them apart.";
  _show_info("Import Complete", message);
}

// ---------------------------------------------------------------- pre-show

void VantrelApp::show_pre_show_check() {
  if (!current_project || !editor_active) {
    _show_info("Open a Project", "Open a project to check its audio and relink missing files.");
    return;
  }
  // Saved first because a relink from the dialog writes the whole project, notes included.
  if (!_flush_pending_notes()) return;
  const StorageManager* store = storage.get();
  {
    // The dialog lives in a block of its own, so it is gone before the grid is filled again below.
    // Its resolving and checking functions hold the store or nothing, never the window.
    PreShowDialog dialog(
        this, *current_project,
        [store](std::string_view reference) { return store->resolve_audio_path(reference); },
        [](const std::string& path, const CancelCheck& cancelled) {
          return RoutedAudioManager::validate_media(path, cancelled);
        },
        [this](const std::map<int, std::string>& replacements) {
          return relink_project_files(replacements);
        },
        _audio_route_description());
    // An unset chooser would replace the dialog's own working one.
    if (choose_path) dialog.choose_path = choose_path;
    // The grid behind the dialog reads the files again with every finding
    // (a moved folder, a relink), so the two never disagree.
    // A file that is there but will not decode is carried over too; the grid
    // itself only ever looks whether files exist.
    dialog.on_findings = [this, &dialog] {
      // Collects the rows whose file is at fault and can still be resolved to a path; a missing
      // file is left to the grid. A row also drops out when file_fault_now returns nothing for it.
      run_guarded("pre-show check", [this, &dialog] {
        std::vector<FileFault> faults;
        for (const CueCheck& row : dialog.results()) {
          if (!cue_check_file_fault(row)) continue;
          const std::optional<std::string> path = resolve_audio_path(row.file_path);
          if (!path) continue;
          if (std::optional<FileFault> fault = file_fault_now(*path, row.detail)) faults.push_back(std::move(*fault));
        }
        // The whole list is handed over each time, so a fault that was cured disappears. It goes
        // in before the grid is set again, which then already has it.
        editor_screen->set_file_faults(std::move(faults));
        _show_project_files();
      });
    };
    // Runs on the dialog's worker, which may outlive the dialog: a copy of the cache only.
    dialog.loudness = [cache = PeakCache(PeakCache::folder_in(storage->runtime_root))](const std::string& path,
                                                                                      const AudioTile& tile) {
      // Asks for the clip between the tile's start and end, not the whole file, so two tiles with
      // different clips of one file are looked up separately.
      return cache.load_loudness(path, ClipSpan{tile.clip_start, tile.clip_end});
    };
    dialog.wait_window();
  }
  // Once more after closing, as the files may have changed since the last findings.
  _show_project_files();
}

// Sets the open project on the editor again with the current volume and modes. The notes are not
// reset, so text being typed survives. An empty tile id means that nothing plays and is passed on
// as no value.
void VantrelApp::_show_project_files() {
  if (!current_project || !editor_active) return;
  const std::string& playing = audio_manager->current_tile_id();
  editor_screen->set_project(*current_project,
                             playing.empty() ? std::nullopt : std::optional<std::string>(playing),
                             audio_manager->volume(), /*reset_notes=*/false, operator_mode,
                             compact_mode);
}

// All or nothing: the replacements go into a copy, and the first unusable one returns before
// anything is saved or stopped. The text returned is shown to the operator.
std::pair<bool, std::string> VantrelApp::relink_project_files(
    const std::map<int, std::string>& replacements) {
  if (!current_project) return {false, "Open a project first."};
  Project copy = *current_project;
  for (const auto& [index, path_text] : replacements) {
    const std::filesystem::path path(path_text);
    std::error_code error;
    // The index is checked before it is used on the tiles below. The error_code overload turns an
    // unreadable path into a plain "no" instead of an exception.
    if (index < 0 || index >= static_cast<int>(copy.tiles.size()) ||
        !std::filesystem::is_regular_file(path, error)) {
      return {false, "A selected file or tile is no longer available."};
    }
    const std::string extension = last_extension(path);
    if (extension != ".mp3" && extension != ".ogg" && extension != ".wav") {
      return {false, "Choose an MP3, WAV, or OGG audio file."};
    }
    // Makes the path absolute and resolves links and "..", so the stored path does not depend on
    // the working directory. It is this longer or shorter form that must fit the length limit.
    const std::filesystem::path resolved = std::filesystem::canonical(path, error);
    if (error) return {false, "A selected file or tile is no longer available."};
    // A longer path would be cut when stored and point nowhere.
    if (utf8_length(resolved.string()) > TILE_FILE_PATH_MAX_LENGTH) {
      return {false, "That file's path is too long for Vantrel to store. Move the file to a "
                     "shorter folder path and relink it."};
    }
    AudioTile& tile = copy.tiles[static_cast<std::size_t>(index)];
    // A tile named after its old file keeps that name.
    if (tile.label.empty()) {
      // The name has to be worked out before file_path is overwritten, as it comes from the old
      // file. Cutting it to the limit keeps it storable.
      const std::optional<std::string> old_path = resolve_audio_path(tile.file_path);
      tile.label = utf8_truncate(
          operator_tile_label(tile, index, old_path ? std::optional<std::filesystem::path>(*old_path) : std::nullopt),
          TILE_LABEL_MAX_LENGTH);
    }
    tile.file_path = resolved.string();
  }
  try {
    // A refused save returns with current_project unchanged and the cue still playing; only a
    // successful one goes on to stop it.
    project_manager->save_project(copy, /*update_modified=*/true);
  } catch (const std::runtime_error& exc) {
    return {false, exc.what()};
  }
  stop_audio();
  // In place: the pre-show dialog holds this very object and checks it again.
  current_project->tiles = copy.tiles;
  // Taken from the copy, whose time stamp was renewed by the save. Tiles and time stamp are all
  // that differ, so no other field needs copying.
  current_project->last_modified = copy.last_modified;
  return {true, ""};
}

}  // namespace vantrel
