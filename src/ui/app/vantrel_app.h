#pragma once
// The main window and application controller. It owns everything that lives
// for the whole run (store, project manager, both playback engines, both
// screens) and every user action is one of its operations. The operations
// are split over app_*.cpp files by action family.
#include <QImage>
#include <QMainWindow>
#include <QPointer>
#include <QRect>
#include <QString>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/audio/peaks.h"
#include "core/model/models.h"
#include "core/update/update_manager.h"
#include "ui/theme.h"
#include "ui/workflow_dialogs/file_chooser.h"

class QKeyEvent;
class QMenu;
class QStackedWidget;
class QTimer;

namespace vantrel {

class StorageManager;
class ProjectManager;
class RoutedAudioManager;
class ShowController;
class RemoteServer;
class MidiControllers;
struct MidiSettings;
struct MidiLearnCallbacks;
namespace detail {
class PulseEvents;
}
struct RemoteControlChoice;
class ProjectManagerScreen;
class ProjectEditorScreen;

// Window geometry in the "WIDTHxHEIGHT+X+Y" text form (position optional).
struct WindowGeometry {
  int width = 0;
  int height = 0;
  std::optional<std::pair<int, int>> position;
};
// No value for text that is not a usable geometry (zero or absurd sizes too).
std::optional<WindowGeometry> parse_window_geometry(const std::string& text);
std::string format_window_geometry(int width, int height, int x, int y);

// Integer subsampling factor that brings an image within a box: the larger of
// ceil(width / max_width), ceil(height / max_height) and 1.
int image_reduction_factor(int width, int height, int max_width, int max_height);

// The screen the window is on, as the size rules read it.
struct ScreenMetrics {
  int width = 0;  // whole screen, pixels
  int height = 0;
  double pixels_per_inch = 96.0;
  QRect available;  // work area (no panels), global coordinates
};

// What the compact strip is sized from: the tile count, the editor's
// requested heights, the window decorations and the window's position
// relative to the screen's work area.
struct CompactStripRequest {
  int tile_count = 1;
  int content_height = 0;
  int cue_panel_height = 0;
  int tiles_frame_height = 0;
  int exit_hint_height = 0;
  int client_top_offset = 0;   // client area top (below the menu bar) − frame top
  int client_left_offset = 0;  // client area left − frame left
  int window_x = 0;
  int window_y = 0;
};

// Side of one square compact tile.
int compact_tile_size(int tile_count, int screen_width, double pixels_per_inch);
// The strip's width before the window's side borders are added.
int compact_strip_inner_width(int tile_count, int screen_width, double pixels_per_inch);
// Client size and frame position of the compact strip, relative to the work area.
QRect compact_strip_geometry(const CompactStripRequest& request, const ScreenMetrics& screen);
// The window grown to make room for the project list (relative to the work
// area), or no value when it is large enough already.
std::optional<QRect> manager_window_geometry(QSize requested, QRect window,
                                             const ScreenMetrics& screen);
// A client geometry (frame position, client size) brought inside `available`
// with its decorations: shrunk when larger, moved as little as possible.
QRect fit_window_to_screen(QRect geometry, QSize decorations, const QRect& available);

class VantrelApp : public QMainWindow {
  Q_OBJECT

 public:
  static constexpr const char* DEFAULT_GEOMETRY = "1360x860";
  static constexpr int WALKTHROUGH_DELAY_MS = 350;

  VantrelApp();
  ~VantrelApp() override;

  // ------------------------------------------------ owned for the whole run
  std::unique_ptr<StorageManager> storage;
  std::unique_ptr<ProjectManager> project_manager;
  std::unique_ptr<RoutedAudioManager> audio_manager;
  std::unique_ptr<RoutedAudioManager> preview_manager;
  std::optional<Project> current_project;
  // The live show's rules; the window posts into it and renders its events.
  std::unique_ptr<ShowController> show_controller;
  // Remote control over OSC; running only while the operator has it on.
  std::unique_ptr<RemoteServer> remote_server;
  // Why the server is not running although it is on, or empty.
  std::string remote_error;
  // MIDI pad controllers: watched from start; what the settings reader left
  // out of the stored mappings, as sentences for the MIDI dialog.
  std::unique_ptr<MidiControllers> midi_controllers;
  std::vector<std::string> midi_setting_notes;
  // Each tile's file as the pads last saw it, looked at again every few
  // seconds rather than on every change of the pads.
  struct CueFileLook {
    bool present = false;
    std::filesystem::file_time_type modified{};
    std::uintmax_t size = 0;
    std::optional<double> seconds;  // its length, when it opened as audio
  };
  std::map<std::string, CueFileLook> midi_files;
  std::chrono::steady_clock::time_point midi_files_checked;
  // The project the pads were last lit for ("" for none).
  std::string midi_lit_project;
  QPointer<QTimer> compact_snap_job;
  bool update_check_in_progress = false;
  bool editor_active = false;
  std::optional<AudioTile> tile_clipboard;
  int playback_poll_interval_ms = 60;
  bool is_fullscreen = false;
  bool operator_mode = false;
  bool compact_mode = false;
  BrandingImages branding_images;
  QStackedWidget* screen_container = nullptr;
  ProjectManagerScreen* manager_screen = nullptr;
  ProjectEditorScreen* editor_screen = nullptr;

  // Results handed back by the update worker; only the poll takes them out.
  void push_update_result(UpdateCheckResult result);
  std::optional<UpdateCheckResult> take_update_result();

  // Where errors escaping an event handler are reported; replaceable (the
  // self-test collects them). Defaults to standard error.
  std::function<void(const std::string& message)> report_callback_exception;
  // Runs one event handler; an escaping error goes to the hook above and the
  // event loop goes on.
  void run_guarded(const char* what, const std::function<void()>& handler);

  // --------------------------------------------------- window and shutdown
  void show_manager_screen();
  void show_editor_screen();
  void on_close();
  void return_to_default_view();
  void _set_busy_cursor(bool enabled);
  void _show_walkthrough_if_needed();
  void _load_branding_images();
  static std::optional<QImage> _load_photo_image(const QString& path, int max_width,
                                                 int max_height);
  void _apply_window_icon();
  // True once on_close has gone through and the window is gone.
  bool window_closed() const { return window_closed_; }
  QMenu* menu(const QString& title) const;

  // ------------------------------------------------------- project actions
  void create_project();
  void duplicate_project(const std::string& project_id);
  void rename_project(const std::string& project_id);
  void delete_project(const std::string& project_id, const std::string& project_name);
  void open_project(const std::string& project_id);
  void open_last_project();
  void open_project_settings();
  std::pair<bool, std::string> _save_project_edit(const Project& candidate,
                                                  bool update_modified = true);
  bool save_notes(const std::string& notes);
  bool _flush_pending_notes();

  // ---------------------------------------------------------- tile actions
  void edit_tile(int index);
  std::pair<bool, std::string> assign_file_to_tile(int index, const std::string& file_path);
  void copy_tile(int index);
  void paste_tile(int index);
  void clear_tile(int index);
  void move_tile(int from_index, int to_index);
  std::optional<std::string> resolve_audio_path(const std::string& file_path) const;
  // Even loudness: a tile's clip loudness as the peak cache holds it (never
  // a decode on the caller's thread), and the worker that measures every
  // tile of the open project that has none yet, one decode per file.
  std::optional<LoudnessMeasurement> tile_loudness(const AudioTile& tile, const std::string& path) const;
  void measure_project_loudness();
  bool measuring_loudness() const { return loudness_worker_ && loudness_worker_->running(); }

  // ------------------------------------------------------------- playback
  void play_tile(int index);
  // A click on a tile (the grid's gesture). A tile that is not playing plays
  // at once; a click on the playing tile restarts it only once the system's
  // double-click interval has passed without a further click, so the clicks
  // of a triple click (which stops) never restart the cue for the room.
  void click_tile(int index);
  // A triple click: that tile stops, the other cues play on.
  void stop_tile(int index);
  // True while a click's restart waits out the double-click interval.
  bool tile_restart_pending() const;
  void _play_tile_shortcut(int index);
  void stop_audio();
  // Every live cue fades out over the fade_all_seconds setting; a second
  // Fade All during the fade stops at once. The preview is left alone.
  void fade_all();
  void change_volume(double volume);
  // How long the volume rests before it is written to the settings file.
  static constexpr int VOLUME_SAVE_DELAY_MS = 500;
  bool volume_save_pending() const;
  void _poll_audio_state();
  void _reset_auto_follow();
  std::optional<int> _tile_index_from_id(const std::string& tile_id) const;
  // True when a live cue of the project was playing and is now stopped.
  // Stops the cues of the tiles a change touches (the others play on).
  bool _stop_project_playback_for_tile_update(const std::vector<int>& touched);
  void _refresh_live_playback_clock();
  // Besides the poll, wake the controller as soon as the live engine reports
  // that a stream ended, so a follow-up starts without waiting for the next
  // poll. On from start.
  void set_early_playback_wake(bool enabled);
  // Runs the show's queued commands and shows what they changed.
  void _drain_show();

  // ------------------------------------------------- outputs and preview
  void show_audio_outputs();
  void show_remote_control();
  std::pair<bool, std::string> save_remote_control(const RemoteControlChoice& choice);
  // Starts or stops the server as the settings say; the failure, or empty.
  std::string apply_remote_settings();
  // MIDI controllers (app_midi.cpp).
  void show_midi_controllers();
  void start_midi_controllers();
  std::pair<bool, std::string> save_midi_settings(const MidiSettings& settings);
  // "Ignore a second GO of the same tile within … ms" (0: off), every surface.
  std::pair<bool, std::string> save_double_go_guard(int ms);
  // The tile editor's "MIDI Learn" for tile `index`.
  MidiLearnCallbacks midi_learn_for_tile(int index);
  // Pads shown as the show stands and ports' news on the status line.
  void _update_midi_pads();
  std::pair<bool, std::string> save_audio_outputs(const std::string& live_id,
                                                  const std::string& preview_id,
                                                  double preview_volume);
  // Stores the Fade All time (limited to 0.1..10 s) and uses it from the next
  // Fade All; (false, message) when the settings file cannot be written.
  std::pair<bool, std::string> save_fade_all_seconds(double seconds);
  std::pair<bool, std::string> preview_tile_audio(const std::string& file_path, double clip_start,
                                                  std::optional<double> clip_end, double fade_in,
                                                  double fade_out, bool loop_playback,
                                                  double gain_db = 0.0);
  void stop_preview_audio();
  std::pair<bool, std::string> pause_preview_audio();
  std::pair<bool, std::string> resume_preview_audio();
  std::optional<double> get_preview_playback_position() const;
  // "stopped", "playing", "paused" or "error".
  std::string get_preview_playback_mode() const;
  std::pair<std::optional<double>, std::string> get_audio_media_length(
      const std::string& file_path) const;
  // Refuses whenever the preview could sound on the live output.
  // `on_go`: from the kept device list and the preview's sink as the server
  // last told it, so a GO waits on no server; otherwise both asked afresh.
  std::pair<bool, std::string> _preview_route_allowed(bool on_go = false) const;
  // The sound server moved its routing: a preview that the rule above now
  // refuses is stopped at once, with the reason kept for the tile editor.
  void _recheck_preview_route();
  // Why the preview was stopped behind the editor's back; empty otherwise.
  const std::string& preview_stop_reason() const { return preview_stop_reason_; }
  // The live and preview routes in three lines, for the pre-show check.
  std::string _audio_route_description() const;
  // Sets one engine's output (live first, then preview) during a save;
  // replaceable so tests can make an engine refuse.
  std::function<std::pair<bool, std::string>(RoutedAudioManager& engine, const std::string& id)>
      set_engine_output;

  // ---------------------------------------------------------- window modes
  void toggle_fullscreen();
  void toggle_operator_mode();
  void toggle_compact_mode();
  void _bind_shortcuts();
  void _update_window_constraints();
  void _ensure_manager_window_size();
  void _schedule_compact_window_snap();
  void _snap_window_to_compact_strip();
  // Escape: leaves every view mode; false (key not consumed) when none is on.
  bool _exit_views();
  static constexpr int COMPACT_SNAP_DELAY_MS = 30;
  // Stop Playback from the keyboard, in every view and every dialog (Escape
  // changes the view, Shift+Escape is Fade All).
  static constexpr Qt::Key STOP_KEY = Qt::Key_F12;
  static constexpr const char* STOP_KEY_TEXT = "F12";
  // Screen size, work area and pixels per inch; tests replace it.
  std::function<ScreenMetrics()> screen_metrics;

  // ------------------------------------------------------- help and links
  void show_walkthrough();
  void show_about();
  void check_for_updates();
  void open_website();
  void contact_support();
  void open_donate();
  void _finish_update_check(const UpdateCheckResult& result);
  // Hands one waiting update result to _finish_update_check while no dialog
  // holds the input; called by the playback poll.
  void _deliver_update_result();
  // True while a worker's result waits for the poll.
  bool update_result_waiting();
  // Where the update check looks; tests point it at a loopback server.
  std::string update_manifest_url = APP_UPDATE_MANIFEST_URL;
  UpdateFetchOptions update_fetch_options;

 private:
  // Shared with update workers, which outlive neither the process nor, for
  // their hand-over, the window.
  struct UpdateWorkerLink;
  std::shared_ptr<UpdateWorkerLink> update_worker_link_;
  void _detach_update_worker();

 public:

  // ------------------------------------------------------- safety commands
  void undo_project_change();
  void redo_project_change();
  void show_recovery_history();
  void export_project(const std::string& project_id);
  void export_current_project();
  void import_project();
  void show_pre_show_check();
  // The editor shows the project's tiles as its files now are on disk.
  void _show_project_files();
  // All replacements stored together or none; (ok, message).
  std::pair<bool, std::string> relink_project_files(
      const std::map<int, std::string>& replacements);
  // Ctrl+Z / Ctrl+Y typed into `target`, a control of the main window; true
  // when the key was used (false leaves it to the control).
  bool _history_shortcut(QObject* target, bool redo);
  void _apply_project_history(bool redo);
  void _bind_history_shortcuts();
  // "{name}.vantrel.zip" with everything but letters, digits, '-' and '_'
  // made an underscore.
  static std::string _suggested_backup_name(const std::string& project_name);
  // The open, save and folder choosers of these commands: Qt's file dialog,
  // which tests may answer in its place.
  FileChooser choose_path = run_file_chooser;

 signals:
  // on_close went through: the program's event loop ends here.
  void window_destroyed();

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _build_menu();
  void _build_screens();
  void _apply_geometry_setting();
  // The size the operator left the window at last time, restored: the
  // project list does not widen it at start.
  bool geometry_restored_ = false;
  std::string _current_geometry_text() const;
  // A message box over the main window; returns true for "Yes".
  void _show_error(const std::string& title, const std::string& message);
  void _show_info(const std::string& title, const std::string& message);
  bool _ask_yes_no(const std::string& title, const std::string& message);
  bool _background_task_running() const;
  // The live engine keeps its gain in single precision; the settings file
  // gets it rounded to six places so 0.6 stays 0.6.
  double _live_volume_for_settings() const;

  // Playback.
  void _render_show_events();

  // Window modes and keys.
  ScreenMetrics _screen_metrics() const;
  QSize _decoration_size() const;
  void _set_client_geometry(const QRect& geometry);
  void _save_mode_settings();
  // Back to the size and place the window had before the compact strip
  // first snapped, once neither compact mode nor fullscreen holds it.
  void _restore_pre_compact_geometry();
  static std::optional<int> _tile_shortcut_index(const QKeyEvent& key);
  // Frame position and client size, as _set_client_geometry takes them.
  std::optional<QRect> pre_compact_geometry_;

  // A dialog holds the operator's input (a modal one, or one open over this
  // window, which then leaves only its show controls usable).
  bool _dialog_open() const;
  // The tile editor while it is open.
  QPointer<QWidget> open_tile_editor_;
  static bool _is_show_control(const QWidget* widget);
  // Input for the window's controls while a dialog is open over it: true
  // when it is kept from them.
  bool _held_by_dialog(QWidget* widget, QEvent* event);
  void _cancel_tile_restart();
  QTimer* restart_timer_ = nullptr;
  int restart_index_ = -1;
  QTimer* poll_timer_ = nullptr;
  QTimer* volume_save_timer_ = nullptr;
  void _save_volume_setting();
  void _show_remote_volume(double volume);
  bool closing_ = false;
  bool window_closed_ = false;
  std::mutex update_results_mutex_;
  std::deque<UpdateCheckResult> update_results_;
  std::string preview_stop_reason_;
  // Where the server last said the preview plays (kept current by the
  // routing watch's re-checks).
  mutable std::optional<std::string> preview_server_sink_;
  std::unique_ptr<PeaksWorker> loudness_worker_ = std::make_unique<PeaksWorker>();
  // Last, so it goes first: no server event reaches a window being taken down.
  std::unique_ptr<detail::PulseEvents> routing_watch_;
};

}  // namespace vantrel
