// Construction, menu, screens, start-up timers and the orderly close.
#include "ui/app/vantrel_app.h"
#include "ui/dialogs/modal_dialog.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QIcon>
#include <QImageReader>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPixmap>
#include <QStackedWidget>
#include <QTimer>

#include <charconv>
#include <cmath>
#include <exception>
#include <iostream>
#include <regex>

#include "core/model/errors.h"
#include "core/storage/project_manager.h"
#include "core/audio/pulse_host.h"
#include "core/audio/routed_audio.h"
#include "core/midi/midi_controllers.h"
#include "core/remote/remote_server.h"
#include "core/show/show_controller.h"
#include "core/storage/storage.h"
#include "ui/qt_text.h"
#include "ui/screens/project_editor_screen.h"
#include "ui/screens/project_manager_screen.h"
#include "ui/theme.h"

namespace vantrel {

namespace {

// Largest window side we accept from the settings file; anything beyond is a
// damaged value rather than a real screen.
constexpr int MAX_WINDOW_SIDE = 32768;

// Reads a whole decimal integer or gives no value. Empty text, trailing characters such as "12a"
// and numbers outside int all fail, because from_chars reports them through ec or stops before the
// end. A leading plus sign fails too, so callers have to cut it off first.
std::optional<int> read_int(const std::string& text) {
  int value = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return value;
}

// One logo to load at start-up: the key it is looked up by in branding_images, its file name under
// assets/logos, and the pixel box it is reduced to fit.
struct BrandingSpec {
  const char* key;
  const char* file;
  int max_width;
  int max_height;
};

// One file may serve several keys. Each entry is read and reduced separately, so the same picture
// can be held at two sizes.
constexpr BrandingSpec BRANDING_SPECS[] = {
    {"startup_logo", "Vantrel Landscape Clear.png", 330, 74},
    {"about_logo", "Vantrel App.png", 180, 180},
    {"creator_logo", "Halberwick Tag.png", 190, 42},
    {"creator_logo_large", "Halberwick Tag.png", 220, 52},
    {"window_icon", "Vantrel App.png", 64, 64},
};

}  // namespace

// ------------------------------------------------------------ free helpers

std::optional<WindowGeometry> parse_window_geometry(const std::string& text) {
  // WIDTHxHEIGHT, optionally followed by two signed offsets; a negative offset
  // may be written "+-5" as the window system reports it.
  static const std::regex pattern(R"(^(\d{1,6})x(\d{1,6})(?:([+-]-?\d{1,6})([+-]-?\d{1,6}))?$)");
  // The match refers into text, so text has to stay alive while the groups are read.
  std::smatch match;
  if (!std::regex_match(text, match, pattern)) return std::nullopt;
  WindowGeometry geometry;
  geometry.width = read_int(match[1].str()).value_or(0);
  geometry.height = read_int(match[2].str()).value_or(0);
  // The pattern admits six digits, so the range is checked here: "0x600" and "40000x600" both
  // match the pattern and are refused at this point.
  if (geometry.width < 1 || geometry.height < 1 || geometry.width > MAX_WINDOW_SIDE ||
      geometry.height > MAX_WINDOW_SIDE) {
    return std::nullopt;
  }
  // Both offsets sit in one optional group, so a match on the third group means the fourth is
  // there as well. Without them position stays empty and the caller decides the placement.
  if (match[3].matched) {
    auto offset = [](const std::string& part) -> std::optional<int> {
      // "+12" → 12, "+-5" → -5, "-7" → -7.
      std::string body = part.substr(1);
      // The first character is the separator as well as the sign, and read_int takes a minus but
      // no plus. It is therefore cut off and applied by hand, while a second minus stays in the
      // body.
      const bool negative = part[0] == '-';
      auto value = read_int(body);
      if (!value) return std::nullopt;
      return negative ? -*value : *value;
    };
    auto x = offset(match[3].str());
    auto y = offset(match[4].str());
    if (!x || !y) return std::nullopt;
    geometry.position = std::make_pair(*x, *y);
  }
  return geometry;
}

// Writes the form parse_window_geometry reads back. The plus signs are fixed and a negative offset
// brings its own minus: 800, 600, -5, 10 becomes "800x600+-5+10".
std::string format_window_geometry(int width, int height, int x, int y) {
  return std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" +
         std::to_string(y);
}

// Rounds both ratios up, so the reduced image fits the box in both directions. For 1000x200 in a
// 330x74 box the width gives (1000 + 329) / 330 = 4 and the height (200 + 73) / 74 = 3, so the
// factor is 4 and the result 250x50. Sides below 1 are raised to 1, which also keeps the divisions
// from dividing by zero.
int image_reduction_factor(int width, int height, int max_width, int max_height) {
  width = std::max(width, 1);
  height = std::max(height, 1);
  max_width = std::max(max_width, 1);
  max_height = std::max(max_height, 1);
  const int by_width = (width + max_width - 1) / max_width;
  const int by_height = (height + max_height - 1) / max_height;
  return std::max({by_width, by_height, 1});
}

// --------------------------------------------------------------- construction

VantrelApp::VantrelApp() : QMainWindow(nullptr) {
  // Set before any handler can run, because run_guarded drops an error silently while this hook is
  // empty.
  report_callback_exception = [](const std::string& message) {
    std::cerr << "Vantrel: an action failed: " << message << std::endl;
  };

  // The store and the manager first: a data folder that cannot be set up
  // ends start-up with the fatal box.
  storage = std::make_unique<StorageManager>();
  storage->start_leftover_sweep();
  project_manager = std::make_unique<ProjectManager>(*storage);
  Settings& settings = project_manager->settings;

  // The two engines differ in more than volume and output: the live one may use the default
  // output, while the preview is built without that permission.
  audio_manager = std::make_unique<RoutedAudioManager>(settings.volume, settings.live_output_id,
                                                       /*allow_default_output=*/true);
  preview_manager = std::make_unique<RoutedAudioManager>(
      settings.preview_volume, settings.preview_output_id, /*allow_default_output=*/false);
  preview_manager->set_pin_to_sink(true);
  // The event handler only posts. The queued call moves the route check onto the window's own
  // event loop, and Qt discards it if the window is destroyed before it runs.
  routing_watch_ = std::make_unique<detail::PulseEvents>([this] {
    QMetaObject::invokeMethod(this, [this] { _recheck_preview_route(); }, Qt::QueuedConnection);
  });
  ShowEnvironment show_environment;
  // The controller reaches the window through these callbacks, so it reads the state of the moment
  // instead of a copy. The project pointer aims into current_project and is good only until that
  // is replaced or emptied, so it must be asked for again rather than kept.
  show_environment.project = [this]() -> const Project* {
    return current_project ? &*current_project : nullptr;
  };
  show_environment.resolve_audio_path = [this](const std::string& file) { return resolve_audio_path(file); };
  // The on_go form answers from what is already known, so starting a cue does not wait for the
  // sound server. The reason text in the second half of the result is dropped here.
  show_environment.preview_route_allowed = [this] { return _preview_route_allowed(/*on_go=*/true).first; };
  show_environment.show_open = [this] { return editor_active; };
  show_environment.tile_loudness = [this](const AudioTile& tile, const std::string& path) {
    return tile_loudness(tile, path);
  };
  show_controller = std::make_unique<ShowController>(*audio_manager, *preview_manager,
                                                     std::move(show_environment));
  show_controller->set_fade_all_seconds(settings.fade_all_seconds);

  // View modes of an earlier run are never restored (in memory only; the
  // first settings write records them as off).
  settings.fullscreen = false;
  settings.operator_mode = false;
  settings.compact_mode = false;

  // Has to come before _build_screens, which hands branding_images to both screens, and before
  // _apply_window_icon, which looks its picture up there.
  _load_branding_images();

  setWindowTitle(to_qstring(APP_NAME + " " + APP_VERSION + " - " + APP_SUBTITLE));
  setObjectName("VantrelMainWindow");
  // Dialogs over the window leave its Stop Playback and Fade All usable
  // (_held_by_dialog keeps everything else from the operator).
  setProperty(ModalDialog::LETS_SHOW_CONTROLS_THROUGH, true);
  setStyleSheet(QString("QMainWindow#VantrelMainWindow { background: %1; }").arg(theme_qcolor_text("bg")));
  _apply_geometry_setting();
  // Clears just the fullscreen bit and leaves the other window states as they are.
  setWindowState(windowState() & ~Qt::WindowFullScreen);
  _apply_window_icon();
  configure_themed_controls(*qApp);

  // Single-shot, and starting it again while it runs begins the wait anew, so a run of volume
  // changes can end in one write to the settings file.
  volume_save_timer_ = new QTimer(this);
  volume_save_timer_->setSingleShot(true);
  volume_save_timer_->setInterval(VOLUME_SAVE_DELAY_MS);
  connect(volume_save_timer_, &QTimer::timeout, this,
          [this] { run_guarded("save volume", [this] { _save_volume_setting(); }); });

  _build_menu();
  // The screens must exist before show_manager_screen below, which renders into manager_screen and
  // makes it the current page.
  _build_screens();
  _bind_shortcuts();
  _bind_history_shortcuts();
  show_manager_screen();

  QTimer::singleShot(WALKTHROUGH_DELAY_MS, this,
                     [this] { run_guarded("walkthrough", [this] { _show_walkthrough_if_needed(); }); });
  // Single-shot, so it fires once for each start and does not repeat by itself. A poll that takes
  // long therefore cannot have further timeouts piling up behind it.
  poll_timer_ = new QTimer(this);
  poll_timer_->setSingleShot(true);
  connect(poll_timer_, &QTimer::timeout, this,
          [this] { run_guarded("playback poll", [this] { _poll_audio_state(); }); });
  poll_timer_->start(playback_poll_interval_ms);
  // Commands posted from other threads (and the engine's end-of-playback
  // notice) run on this loop as soon as it is free.
  show_controller->set_wake([this] {
    // Queued, so the thread that calls the wake does not run show code itself. A call posted
    // before the close may still arrive after it, which is why the handler looks at window_closed_
    // first.
    QMetaObject::invokeMethod(
        this,
        [this] {
          if (window_closed_) return;
          run_guarded("show command", [this] { _drain_show(); });
        },
        Qt::QueuedConnection);
  });
  set_early_playback_wake(true);
  apply_remote_settings();
  start_midi_controllers();
}

// Takes the parts down by hand while all members still exist: first what can call into the window,
// then the controller, then the engines. Changing this order would let a source of commands
// outlive the object it posts into.
VantrelApp::~VantrelApp() {
  routing_watch_.reset();
  if (poll_timer_) poll_timer_->stop();
  // A volume change still waiting to be written is not lost.
  if (volume_save_timer_ && volume_save_timer_->isActive()) {
    // The timer is stopped and its work done directly, since the event loop may not run again to
    // deliver the timeout.
    volume_save_timer_->stop();
    _save_volume_setting();
  }
  // No wake-up may reach a half-destroyed window; the remote goes before the
  // controller it posts into, the controller before the engines it drives.
  remote_server.reset();
  // Pads dark before the controller they post into goes.
  midi_controllers.reset();
  show_controller.reset();
  _detach_update_worker();
  // Engines stop their streams before the window's widgets go away.
  if (audio_manager) audio_manager->shutdown();
  if (preview_manager) preview_manager->shutdown();
}

// The running delay timer is itself the record of an unwritten change; no separate flag exists. It
// needs the timer made in the constructor.
bool VantrelApp::volume_save_pending() const { return volume_save_timer_->isActive(); }

// Qt does not support exceptions passing through its event delivery, so both standard exceptions
// and other thrown values end here. The handler runs before this returns, which lets callers
// capture locals by reference. The label is put in front of the message, as in "save volume: "
// followed by the error text.
void VantrelApp::run_guarded(const char* what, const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& exc) {
    if (report_callback_exception) report_callback_exception(std::string(what) + ": " + exc.what());
  } catch (...) {
    if (report_callback_exception) report_callback_exception(std::string(what) + ": unknown error");
  }
}

// May be called from a worker thread. The mutex guards just the queue, and nothing of the window
// is touched here.
void VantrelApp::push_update_result(UpdateCheckResult result) {
  std::lock_guard lock(update_results_mutex_);
  update_results_.push_back(std::move(result));
}

// Hands out the oldest waiting result and removes it, or gives no value at once when none waits.
// The result is moved out under the lock, so the caller can act on it without holding the mutex.
std::optional<UpdateCheckResult> VantrelApp::take_update_result() {
  std::lock_guard lock(update_results_mutex_);
  if (update_results_.empty()) return std::nullopt;
  UpdateCheckResult result = std::move(update_results_.front());
  update_results_.pop_front();
  return result;
}

// Uses the stored geometry when it parses and DEFAULT_GEOMETRY otherwise, so empty and damaged
// text are treated alike.
void VantrelApp::_apply_geometry_setting() {
  const std::string stored = project_manager->settings.window_geometry;
  auto geometry = stored.empty() ? std::nullopt : parse_window_geometry(stored);
  // Noted before the default is filled in, so a default size does not count as one the operator
  // left behind.
  geometry_restored_ = geometry.has_value();
  if (!geometry) geometry = parse_window_geometry(DEFAULT_GEOMETRY);
  // A geometry saved on a larger screen (or a damaged one) is brought onto
  // this screen's work area, never demanding more than it can show.
  if (geometry->position) {
    // With a stored position, the frame's place and the client size are applied together. The
    // default has no position and takes the path below, which leaves the placement to the window
    // system.
    _set_client_geometry(QRect(geometry->position->first, geometry->position->second,
                               geometry->width, geometry->height));
    return;
  }
  const QRect available = _screen_metrics().available;
  QSize size(geometry->width, geometry->height);
  // Each side is limited separately: 1360x860 on a work area of 1280x800 becomes 1280x800, and on
  // 1920x800 it becomes 1360x800. When no valid work area is known the size is used as it is.
  if (available.isValid()) size = size.boundedTo(available.size());
  resize(size);
}

// The position comes from the frame and the size from the client area, the pair
// _set_client_geometry expects. Taking both from the same rectangle would make the window drift or
// grow by its decorations at each restart.
std::string VantrelApp::_current_geometry_text() const {
  const QRect frame = frameGeometry();
  const QSize inner = size();
  return format_window_geometry(inner.width(), inner.height(), frame.x(), frame.y());
}

void VantrelApp::_build_menu() {
  QMenuBar* bar = menuBar();
  // Each item runs guarded: a failing action reports and the loop goes on.
  auto add = [this](QMenu* menu, const char* text, std::function<void()> command,
                    const char* accelerator = nullptr) {
    // The text pointer is also captured for error reports, so it must outlive the menu; the string
    // literals passed below do. A doubled ampersand in a text shows as a single one, because Qt
    // reads a lone one as a mnemonic mark.
    QString label = QString::fromUtf8(text);
    // Accelerator texts are display only; the keys are bound elsewhere.
    if (accelerator) label += '\t' + QString::fromUtf8(accelerator);
    QAction* action = menu->addAction(label);
    connect(action, &QAction::triggered, this,
            [this, text, command] { run_guarded(text, command); });
    return action;
  };

  QMenu* file = bar->addMenu("File");
  add(file, "Project Manager", [this] { show_manager_screen(); });
  add(file, "New Project", [this] { create_project(); });
  add(file, "Import Backup", [this] { import_project(); });
  add(file, "Export Current Project", [this] { export_current_project(); });
  add(file, "Recovery History", [this] { show_recovery_history(); });
  file->addSeparator();
  // Goes straight to on_close, so Exit stops a playing cue without the question that closeEvent
  // asks for the title bar's button.
  add(file, "Exit", [this] { on_close(); });

  QMenu* project = bar->addMenu("Project && Audio");
  add(project, "Undo Project Change", [this] { undo_project_change(); }, "Ctrl+Z");
  add(project, "Redo Project Change", [this] { redo_project_change(); }, "Ctrl+Y");
  project->addSeparator();
  add(project, "Pre-show Audio Check / Relink", [this] { show_pre_show_check(); });
  add(project, "Audio Outputs && Headphone Preview", [this] { show_audio_outputs(); });
  add(project, "Remote Control", [this] { show_remote_control(); });
  add(project, "MIDI Controllers", [this] { show_midi_controllers(); });

  QMenu* view = bar->addMenu("View");
  add(view, "Toggle Fullscreen", [this] { toggle_fullscreen(); });
  add(view, "Toggle Operator Mode", [this] { toggle_operator_mode(); });
  add(view, "Toggle Compact View", [this] { toggle_compact_mode(); });

  QMenu* help = bar->addMenu("Help");
  add(help, "Getting Started", [this] { show_walkthrough(); });
  add(help, "Check for Updates", [this] { check_for_updates(); });
  add(help, "About Vantrel", [this] { show_about(); });
  add(help, "Donate to Halberwick", [this] { open_donate(); });

  for (QMenu* menu : {file, project, view, help}) menu->setTearOffEnabled(false);
}

// Compares with the raw action text, so the title must be given as it was added, for example
// "Project && Audio" with both ampersands. An unknown title gives null.
QMenu* VantrelApp::menu(const QString& title) const {
  for (QAction* action : menuBar()->actions()) {
    if (action->menu() && action->text() == title) return action->menu();
  }
  return nullptr;
}

// Builds both pages and the callback tables through which they reach the window. The screens call
// back through run_guarded, so an error in an action does not travel into the screen's event
// handling.
void VantrelApp::_build_screens() {
  screen_container = new QStackedWidget(this);
  screen_container->setObjectName("ScreenContainer");
  screen_container->setStyleSheet(
      QString("QStackedWidget#ScreenContainer { background: %1; }").arg(theme_qcolor_text("bg")));
  setCentralWidget(screen_container);

  auto guard = [this](const char* what, std::function<void()> fn) {
    return [this, what, fn] { run_guarded(what, fn); };
  };
  // Turns a member function taking a project id into a guarded callback. The inner lambda may
  // capture the id by reference because run_guarded finishes before the callback returns.
  auto guard_id = [this](const char* what, void (VantrelApp::*op)(const std::string&)) {
    return [this, what, op](const std::string& id) { run_guarded(what, [&] { (this->*op)(id); }); };
  };

  ProjectManagerCallbacks manager;
  manager.new_project = guard("new project", [this] { create_project(); });
  manager.import_project = guard("import backup", [this] { import_project(); });
  manager.open_last_project = guard("reopen last", [this] { open_last_project(); });
  manager.open_project = guard_id("open project", &VantrelApp::open_project);
  manager.duplicate_project = guard_id("duplicate project", &VantrelApp::duplicate_project);
  manager.rename_project = guard_id("rename project", &VantrelApp::rename_project);
  // Written out because it takes two arguments, which guard_id does not cover.
  manager.delete_project = [this](const std::string& id, const std::string& name) {
    run_guarded("delete project", [&] { delete_project(id, name); });
  };
  manager.export_project = guard_id("export project", &VantrelApp::export_project);
  manager.show_walkthrough = guard("getting started", [this] { show_walkthrough(); });
  manager.check_updates = guard("check updates", [this] { check_for_updates(); });
  manager.show_about = guard("about", [this] { show_about(); });
  manager.open_website = guard("website", [this] { open_website(); });
  manager.contact_support = guard("support", [this] { contact_support(); });
  manager.open_donate = guard("donate", [this] { open_donate(); });
  // The container is the parent and owns both screens, so the raw pointers kept in the window are
  // not deleted by hand.
  manager_screen = new ProjectManagerScreen(screen_container, manager, branding_images);

  EditorCallbacks editor;
  editor.back_to_manager = guard("project manager", [this] { show_manager_screen(); });
  editor.project_settings = guard("project settings", [this] { open_project_settings(); });
  editor.pre_show_check = guard("pre-show check", [this] { show_pre_show_check(); });
  editor.audio_outputs = guard("audio outputs", [this] { show_audio_outputs(); });
  editor.undo = guard("undo", [this] { undo_project_change(); });
  editor.redo = guard("redo", [this] { redo_project_change(); });
  editor.recovery = guard("recovery history", [this] { show_recovery_history(); });
  editor.export_current = guard("portable backup", [this] { export_current_project(); });
  editor.toggle_fullscreen = guard("fullscreen", [this] { toggle_fullscreen(); });
  editor.toggle_operator_mode = guard("operator mode", [this] { toggle_operator_mode(); });
  editor.toggle_compact_mode = guard("compact view", [this] { toggle_compact_mode(); });
  editor.stop_audio = guard("stop", [this] { stop_audio(); });
  editor.fade_all = guard("fade all", [this] { fade_all(); });
  editor.volume_changed = [this](double volume) {
    run_guarded("volume", [&] { change_volume(volume); });
  };
  auto guard_index = [this](const char* what, void (VantrelApp::*op)(int)) {
    return [this, what, op](int index) { run_guarded(what, [&] { (this->*op)(index); }); };
  };
  editor.play_tile = guard_index("play tile", &VantrelApp::click_tile);
  editor.stop_tile = guard_index("stop tile", &VantrelApp::stop_tile);
  editor.edit_tile = guard_index("edit tile", &VantrelApp::edit_tile);
  editor.copy_tile = guard_index("copy tile", &VantrelApp::copy_tile);
  editor.paste_tile = guard_index("paste tile", &VantrelApp::paste_tile);
  editor.clear_tile = guard_index("clear tile", &VantrelApp::clear_tile);
  editor.save_notes = [this](const std::string& notes) {
    run_guarded("save notes", [&] { save_notes(notes); });
  };
  editor.assign_file_to_tile = [this](int index, const std::string& path) {
    // This is the result the screen gets if the assignment throws: a failure with an empty
    // message, while the error text goes to the reporting hook.
    std::pair<bool, std::string> outcome{false, ""};
    run_guarded("assign file", [&] { outcome = assign_file_to_tile(index, path); });
    return outcome;
  };
  editor.move_tile = [this](int from, int to) {
    run_guarded("move tile", [&] { move_tile(from, to); });
  };
  // Shares the manager screen's callbacks, so these three report errors under the same labels from
  // either screen.
  editor.open_website = manager.open_website;
  editor.contact_support = manager.contact_support;
  editor.open_donate = manager.open_donate;
  editor_screen = new ProjectEditorScreen(
      screen_container, editor,
      [this](const std::string& path) { return resolve_audio_path(path); }, branding_images);

  screen_container->addWidget(manager_screen);
  screen_container->addWidget(editor_screen);
}

// ---------------------------------------------------------------- screens

void VantrelApp::show_manager_screen() {
  // Pending notes come first: when they cannot be flushed the editor stays open with its show
  // untouched.
  if (!_flush_pending_notes()) return;
  // Cleared before the controller is told to stop, because its show_open callback reads this flag
  // and must already answer that no show is open.
  editor_active = false;
  show_controller->silence();
  show_controller->release_project();
  preview_manager->stop();
  _update_window_constraints();
  std::vector<Project> projects = project_manager->list_projects();
  std::vector<Project> recent = recent_projects_of(projects, 4);  // the files are read once
  const bool has_last = !project_manager->get_last_opened_project_id().empty();
  manager_screen->render(projects, recent, has_last, storage->load_errors);
  screen_container->setCurrentWidget(manager_screen);
  // A zero delay puts this behind the current event, so the size is checked after the page has
  // been switched and not in the middle of the change.
  QTimer::singleShot(0, this, [this] {
    run_guarded("window size", [this] { _ensure_manager_window_size(); });
  });
}

// Fills the editor from current_project before bringing it to the front, so the page of an earlier
// project does not flash up. Without a project nothing changes. It also serves to show the editor
// while cues are still sounding, so the playing tile and the clock are taken over from the live
// engine.
void VantrelApp::show_editor_screen() {
  if (!current_project) return;
  editor_active = true;
  _update_window_constraints();
  const std::string& playing = audio_manager->current_tile_id();
  editor_screen->set_project(*current_project,
                             playing.empty() ? std::nullopt : std::optional<std::string>(playing),
                             audio_manager->volume(), /*reset_notes=*/true, operator_mode,
                             compact_mode);
  // An engine that failed to start is reported ahead of the playing state. The layers are checked
  // besides is_playing, so sound still held in a layer counts as a playing cue.
  if (!audio_manager->initialization_error().empty()) {
    editor_screen->update_playback_status("Playback system is unavailable on this computer.", true);
    editor_screen->clear_playback_clock();
  } else if (audio_manager->is_playing() || !audio_manager->layers().empty()) {
    editor_screen->update_playback_status("Cue playing");
    _refresh_live_playback_clock();
  } else {
    editor_screen->update_playback_status("No cue playing");
    editor_screen->clear_playback_clock();
  }
  screen_container->setCurrentWidget(editor_screen);
  _schedule_compact_window_snap();
  show_controller->prepare_project();
  measure_project_loudness();
}

// ---------------------------------------------------------- start-up bits

void VantrelApp::_show_walkthrough_if_needed() {
  // Compares version numbers, so raising APP_WALKTHROUGH_VERSION above the stored value brings the
  // walkthrough up again for existing users.
  if (project_manager->settings.walkthrough_version_seen >= APP_WALKTHROUGH_VERSION) return;
  show_walkthrough();
}

// Qt stacks override cursors, and switching off pops the whole stack. Calls therefore do not nest:
// one call with false ends the busy cursor however often it was switched on. Other events are
// processed here, so callers must expect timers and queued calls to run in between.
void VantrelApp::_set_busy_cursor(bool enabled) {
  if (enabled) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
  } else {
    while (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
  }
  // Let the pointer change show before the next long step.
  QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

// Gives the image reduced to fit the box, the original when it fits already, or no value when the
// file is missing or cannot be decoded.
std::optional<QImage> VantrelApp::_load_photo_image(const QString& path, int max_width,
                                                    int max_height) {
  if (!QFile::exists(path)) return std::nullopt;
  QImageReader reader(path);
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  const int factor = image_reduction_factor(image.width(), image.height(), max_width, max_height);
  if (factor == 1) return image;
  // Keep every factor-th pixel in both directions (never enlarge, never blur).
  const int out_width = (image.width() + factor - 1) / factor;
  // Rounding up keeps the last partial step and still stays inside the source: a side of 10 with
  // factor 4 gives 3 pixels, read from 0, 4 and 8.
  const int out_height = (image.height() + factor - 1) / factor;
  // The copy loop treats a row as an array of 32-bit QRgb values, which holds only in a format
  // such as this one, so palette or 24-bit images are converted first.
  QImage source = image.convertToFormat(QImage::Format_ARGB32);
  QImage reduced(out_width, out_height, QImage::Format_ARGB32);
  for (int y = 0; y < out_height; ++y) {
    const auto* in = reinterpret_cast<const QRgb*>(source.constScanLine(y * factor));
    auto* out = reinterpret_cast<QRgb*>(reduced.scanLine(y));
    for (int x = 0; x < out_width; ++x) out[x] = in[x * factor];
  }
  return reduced;
}

void VantrelApp::_load_branding_images() {
  const std::filesystem::path logos = storage->bundle_root / "assets" / "logos";
  branding_images.clear();
  for (const BrandingSpec& spec : BRANDING_SPECS) {
    const QString path = to_qstring((logos / spec.file).string());
    const auto image = _load_photo_image(path, spec.max_width, spec.max_height);
    // A logo that cannot be loaded still gets its key, with a null pixmap, so a missing picture
    // does not stop start-up.
    branding_images[spec.key] = image ? QPixmap::fromImage(*image) : QPixmap();
  }
}

void VantrelApp::_apply_window_icon() {
  const QPixmap* image = branding_image(branding_images, "window_icon");
  if (!image) return;
  const QIcon icon(*image);
  setWindowIcon(icon);
  // Every later top-level window (dialogs, message boxes) takes it too.
  QApplication::setWindowIcon(icon);
}

// ---------------------------------------------------------------- close

bool VantrelApp::_background_task_running() const {
  QWidget* modal = QApplication::activeModalWidget();
  if (modal && modal->inherits("vantrel::BackgroundTaskDialog")) return true;
  for (const ModalDialog* dialog : ModalDialog::open_over(this)) {
    if (dialog->inherits("vantrel::BackgroundTaskDialog")) return true;
  }
  return false;
}

// Single precision holds 0.6 as about 0.60000002; times 1e6 and rounded that is 600000, and
// dividing gives 0.6 again.
double VantrelApp::_live_volume_for_settings() const {
  // The operator's volume, not the engine's gain of a running Fade All.
  return std::round(show_controller->live_volume() * 1e6) / 1e6;
}

void VantrelApp::closeEvent(QCloseEvent* event) {
  // on_close sets this flag and then calls close(), which leads back here. That second event is
  // the one accepted; the earlier paths ignore theirs.
  if (closing_) {
    event->accept();
    return;
  }
  // The window manager's close request goes through the same checks as
  if (const std::vector<ModalDialog*> open = ModalDialog::open_over(this); !open.empty()) {
    // Dialogs over the window are not modal; the window waits for them.
    event->ignore();
    // The last dialog in the list is brought forward, so the operator sees what keeps the window
    // open.
    open.back()->raise();
    open.back()->activateWindow();
    return;
  }
  // File → Exit; on_close closes the window itself when it may. A click on
  // the title bar's close button during a show is easily a slip, so it asks
  // first while the audience hears a cue.
  event->ignore();
  run_guarded("close", [this] {
    // (With a background task running the close is refused anyway.)
    const bool sounding = audio_manager->is_playing() || !audio_manager->layers().empty();
    // The conditions run in this order so that nobody is asked about stopping a cue when a
    // background task will refuse the close anyway.
    if (sounding && !_background_task_running() &&
        !_ask_yes_no("Cue Playing", "A cue is playing on the live output. Stop it and close Vantrel?")) {
      return;
    }
    on_close();
  });
}

// Runs the whole close and may stop halfway: a background task, notes that cannot be flushed or a
// failed settings write each leave the window open and usable, with playback stopped. The engines
// are shut down only after the settings are stored, so a retry still has them.
void VantrelApp::on_close() {
  if (window_closed_) return;
  // Audio stops even when the close is then refused.
  show_controller->silence();
  preview_manager->stop();

  if (_background_task_running()) {
    QApplication::beep();
    return;
  }
  if (!_flush_pending_notes()) return;

  try {
    // Must come before the geometry is read, otherwise the size of the compact strip or of the
    // full screen would be stored as the operator's window.
    return_to_default_view();
    // What the operator left, not what the project list would widen it to:
    // the next start brings back exactly this window.
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    Settings& settings = project_manager->settings;
    settings.window_geometry = _current_geometry_text();
    settings.fullscreen = false;
    settings.volume = _live_volume_for_settings();
    settings.operator_mode = false;
    settings.compact_mode = false;
    // The volume is already in the settings written next, so the delayed write has nothing left to
    // do.
    volume_save_timer_->stop();
    project_manager->save_settings();
  } catch (const std::runtime_error& exc) {
    // IoError from the write, or ValueError for a number refused before disk
    // was touched: either way nothing was saved and the window stays.
    _show_error("Settings Not Saved",
                std::string("Audio is stopped. Vantrel could not save settings; the window will "
                            "stay open so you can retry.\n\n") +
                    exc.what());
    return;
  }

  audio_manager->shutdown();
  preview_manager->shutdown();
  if (poll_timer_) poll_timer_->stop();
  // Both flags are set before close(): closing_ lets closeEvent accept, and window_closed_ makes
  // late wake-ups and a repeated on_close return at once.
  closing_ = true;
  window_closed_ = true;
  close();
  emit window_destroyed();
}

// Leaves all view modes together and puts back the window from before the compact strip. With no
// mode on it returns early and writes nothing. A failed settings write throws out of here, which
// on_close catches.
void VantrelApp::return_to_default_view() {
  if (!compact_mode && !operator_mode && !is_fullscreen) return;
  // The mode flags are cleared first, because the geometry is given back only once neither compact
  // mode nor fullscreen holds the window.
  compact_mode = false;
  operator_mode = false;
  is_fullscreen = false;
  setWindowState(windowState() & ~Qt::WindowFullScreen);
  Settings& settings = project_manager->settings;
  settings.fullscreen = false;
  settings.operator_mode = false;
  settings.compact_mode = false;
  project_manager->save_settings();
  _update_window_constraints();
  _restore_pre_compact_geometry();
  if (current_project) {
    const std::string& playing = audio_manager->current_tile_id();
    // The notes are not reset here, unlike in show_editor_screen, because this redraws the same
    // project in another view.
    editor_screen->set_project(*current_project,
                               playing.empty() ? std::nullopt : std::optional<std::string>(playing),
                               audio_manager->volume(), /*reset_notes=*/false, false, false);
  }
}

// ----------------------------------------------------------- message boxes

void VantrelApp::_show_error(const std::string& title, const std::string& message) {
  // The box runs its own event loop until it is answered, so timers and queued show commands go on
  // while the caller waits.
  QMessageBox::critical(this, to_qstring(title), to_qstring(message));
}

void VantrelApp::_show_info(const std::string& title, const std::string& message) {
  QMessageBox::information(this, to_qstring(title), to_qstring(message));
}

// No is the default button, so pressing Enter by reflex does not confirm, and any answer other
// than Yes counts as a refusal.
bool VantrelApp::_ask_yes_no(const std::string& title, const std::string& message) {
  return QMessageBox::question(this, to_qstring(title), to_qstring(message),
                               QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::No) == QMessageBox::Yes;
}

}  // namespace vantrel
