#pragma once
// The screen where the operator runs a show: the project title line, the
// playback row with its status card, the cue panel, the project notes with
// their own undo and automatic saving, and the footer. It owns no project
// data: the controller hands it the project and receives every action
// through the callbacks.
#include <QFrame>
#include <QTimer>
#include <QLabel>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/model/models.h"
#include "ui/components/audio_tile_widget.h"
#include "ui/screens/tile_grid.h"
#include "ui/theme.h"

class QBoxLayout;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QSlider;
class QSpinBox;
class QSpacerItem;
class QVBoxLayout;
class QTimer;
class QWidget;
class QGridLayout;
class QHBoxLayout;

namespace vantrel {

// The controller's operations the screen calls. All but the three footer
// links must be set.
struct EditorCallbacks {
  std::function<void()> back_to_manager;
  std::function<void()> project_settings;
  std::function<void()> toggle_operator_mode;
  std::function<void()> toggle_compact_mode;
  std::function<void()> toggle_fullscreen;
  std::function<void()> pre_show_check;
  std::function<void()> audio_outputs;
  std::function<void()> export_current;
  std::function<void()> undo;
  std::function<void()> redo;
  std::function<void()> recovery;
  std::function<void()> stop_audio;
  std::function<void()> fade_all;
  std::function<void(double)> volume_changed;
  std::function<void(int)> play_tile;
  // A triple click: that tile stops, the other cues play on (unset: stop_audio).
  std::function<void(int)> stop_tile;
  std::function<void(int)> edit_tile;
  std::function<void(const std::string&)> save_notes;
  std::function<std::pair<bool, std::string>(int, const std::string&)> assign_file_to_tile;
  std::function<void(int)> copy_tile;
  std::function<void(int)> paste_tile;
  std::function<void(int)> clear_tile;
  std::function<void(int, int)> move_tile;
  std::function<void()> open_website;
  std::function<void()> contact_support;
  std::function<void()> open_donate;
};

using AudioPathResolver = std::function<std::optional<std::string>(const std::string&)>;

// Whole seconds of "M:SS" / "H:MM:SS" text; no value for "--:--", empty or
// unreadable text.
std::optional<long long> read_timecode_seconds(const std::string& text);

// "{project_id}:{index}", the id the live cue is known by.
std::string live_tile_id(const std::string& project_id, int index);
// Three blanks and Alt+1 ... Alt+9, Alt+0 for the tenth tile, none beyond.
std::string tile_shortcut_text(int index);
// Fade seconds in the shortest form (2, 0.5, 1.25).
std::string format_fade_seconds(double seconds);
// The tile's file name for its summary, at most 24 characters.
std::string tile_short_file_name(const AudioTile& tile, const AudioPathResolver& resolve);
// The second footer line of a tile.
std::string tile_summary(const AudioTile& tile, int index, int tile_count, bool missing,
                         const AudioPathResolver& resolve);

// A file the Pre-show Check found will not play although it is there (it
// does not decode, cannot be read): held until the file changes on disk.
struct FileFault {
  std::string path;  // resolved
  std::filesystem::file_time_type written{};
  std::uintmax_t size = 0;
  std::string detail;  // the check's own text
};

// The file at `path` as it is now, with the check's `detail`; none when the
// file cannot be read at all (the grid shows it missing then anyway).
std::optional<FileFault> file_fault_now(const std::string& path, const std::string& detail);

// Heights the editor asks for in the compact strip (the window snaps to them).
struct EditorRequestedHeights {
  int content_frame = 0;
  int cue_panel = 0;
  int tiles_frame = 0;
  int exit_hint_banner = 0;
};

class ProjectEditorScreen : public QFrame {
  Q_OBJECT

 public:
  static constexpr int NOTES_AUTOSAVE_MS = 500;
  // How long a report stays in the notes chip before its standing text
  // comes back (errors stay).
  static constexpr int NOTES_CHIP_CLEAR_MS = 4000;
  static constexpr int NOTES_UNDO_LIMIT = 100;

  ProjectEditorScreen(QWidget* parent, EditorCallbacks callbacks,
                      AudioPathResolver resolve_audio_path = {}, BrandingImages branding = {});

  void set_project(const Project& project, const std::optional<std::string>& playing_tile_id,
                   double volume, bool reset_notes = true, bool operator_mode = false,
                   bool compact_mode = false);
  // `playing_tile_id` is the tile the clock follows; `also_playing` the other
  // live tiles playing (layers), each shown playing with its own progress.
  void render_tiles(const std::optional<std::string>& playing_tile_id,
                    const std::vector<std::string>& also_playing = {});
  // Each playing tile's own progress (0..1), by live tile id.
  void set_tiles_progress(const std::vector<std::pair<std::string, double>>& progress);
  void set_operator_mode(bool enabled);
  void set_compact_mode(bool enabled);
  void update_playback_status(const std::string& message, bool is_error = false);
  void update_playback_clock(const std::string& position_text = "--:--",
                             const std::string& elapsed_text = "--:--",
                             const std::string& remaining_text = "--:--",
                             const std::string& total_text = "--:--", bool paused = false);
  void clear_playback_clock();
  // The Pre-show Check's findings about files that are there but will not
  // play; the grid shows those tiles as not ready until their file changes.
  void set_file_faults(std::vector<FileFault> faults);
  void set_notes_saved_state(const std::string& message, bool error = false);

  // What the controller reaches into directly.
  std::string notes_text() const;
  QPlainTextEdit* notes_editor() const { return notes_text_; }
  QPointer<QTimer> notes_change_job;
  // Cancels and clears the pending notes save, if any.
  void cancel_notes_change_job();

  const std::optional<Project>& project() const { return project_; }
  const std::optional<std::string>& playing_tile_id() const { return playing_tile_id_; }
  bool operator_mode() const { return operator_mode_; }
  bool compact_mode() const { return compact_mode_; }

  // Read by tests and by the window sizing.
  QLabel* title_label() const { return title_label_; }
  QLabel* notes_status_label() const { return notes_status_; }
  QLabel* details_label() const { return details_label_; }
  QLabel* status_label() const { return status_text_; }
  QLabel* clock_label() const { return clock_label_; }
  QLabel* volume_label() const { return volume_value_; }
  QSlider* volume_slider() const { return volume_slider_; }
  QSpinBox* volume_entry() const { return volume_entry_; }
  double progress_fraction() const { return progress_fraction_; }
  QString progress_color() const { return progress_color_; }
  bool notes_status_is_error() const { return notes_status_error_; }
  QString status_icon_color() const { return status_icon_color_; }
  TileGrid* tile_grid() const { return tile_grid_; }
  QWidget* tile_frame() const { return tile_grid_; }
  const std::vector<AudioTileWidget*>& tile_widgets() const { return tile_grid_->tile_widgets(); }
  const std::optional<TileLayoutKey>& tile_layout_key() const { return tile_grid_->tile_layout_key(); }
  EditorRequestedHeights requested_heights() const;
  // The compact tile's side as last applied (0 outside compact mode).
  int compact_tile_size() const { return tile_grid_->compact_tile_size(); }
  QMenu* tile_context_menu() const { return tile_context_menu_; }
  QWidget* top_bar() const { return top_bar_; }
  QWidget* playback_row() const { return playback_row_; }
  QWidget* footer() const { return footer_; }
  QWidget* notes_panel() const { return notes_panel_; }
  QWidget* content_area() const { return content_; }
  QWidget* cue_panel() const { return cue_panel_; }
  QLabel* exit_hint_banner() const { return exit_hint_; }
  // The hint with the compact strip's Fade All beside it.
  QWidget* hint_row() const { return hint_row_; }
  // The compact strip's elapsed / remaining time of the live cue.
  QLabel* compact_clock() const { return compact_clock_; }
  QPushButton* button(const QString& text) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _show_tile_menu(int index, QPoint screen_pos);
  void _handle_tile_drop(int index, const std::optional<std::string>& path, const std::string& message);
  // Rearranges rows that do not fit the width side by side.
  void _apply_width_rules();
  void _set_tile_progress(double fraction);
  QWidget* _build_top_bar();
  QWidget* _build_playback_row();
  QWidget* _build_content_row();
  QWidget* _build_footer();
  void _apply_view_modes();
  // The optional parts each view shows, as the mode has them.
  void _show_mode_parts();
  // On a window too low for the tiles the view keeps whole (every row in
  // operator mode, else one), the optional parts give way in a fixed order
  // (notes first) until the page fits without scrolling.
  void _give_way_for_tiles();
  int _page_width() const;
  // Runs the give-way again when the grid's row count is not the one it ran for.
  void _give_way_for_new_rows();
  // Operator mode's larger status text and padding, or the normal ones.
  void _set_status_emphasis(bool large);
  bool _page_fits();
  void _set_progress(double fraction, const QString& color);
  void _set_status_icon_color(const QString& color);
  void _on_notes_key_release();
  void _on_notes_timer();
  void _on_volume_moved(int value);
  void _call(const std::function<void()>& callback);

  EditorCallbacks callbacks_;
  AudioPathResolver resolve_audio_path_;
  std::vector<FileFault> file_faults_;
  // The check's text when the file at `path` is one it found will not play.
  std::optional<std::string> _file_fault(const std::string& path) const;
  BrandingImages branding_;
  std::optional<Project> project_;
  std::optional<std::string> playing_tile_id_;
  std::vector<std::string> also_playing_;
  bool operator_mode_ = false;
  bool compact_mode_ = false;
  bool status_is_error_ = false;
  double progress_fraction_ = 0.0;
  QString progress_color_;
  QString status_icon_color_;

  QScrollArea* page_ = nullptr;
  QVBoxLayout* column_ = nullptr;
  QSpacerItem* top_gap_ = nullptr;
  QSpacerItem* playback_gap_ = nullptr;
  QSpacerItem* footer_gap_ = nullptr;
  QSpacerItem* guide_gap_ = nullptr;
  QSpacerItem* banner_gap_ = nullptr;
  QSpacerItem* operator_gap_ = nullptr;
  QSpacerItem* hint_gap_ = nullptr;
  // Give way in a low window too (every command of the tools row is also in
  // the menu bar; the stripe is decoration).
  QWidget* tools_holder_ = nullptr;
  QSpacerItem* tools_gap_ = nullptr;
  QWidget* stripe_ = nullptr;
  QSpacerItem* stripe_gap_ = nullptr;
  QWidget* top_bar_ = nullptr;
  QWidget* playback_row_ = nullptr;
  QWidget* content_ = nullptr;
  QGridLayout* content_layout_ = nullptr;
  QWidget* footer_ = nullptr;
  QLabel* title_label_ = nullptr;
  QPushButton* operator_button_ = nullptr;
  QPushButton* compact_button_ = nullptr;
  QSlider* volume_slider_ = nullptr;
  QLabel* volume_value_ = nullptr;
  QSpinBox* volume_entry_ = nullptr;
  QTimer notes_chip_clear_;
  QLabel* status_icon_ = nullptr;
  QLabel* status_text_ = nullptr;
  QWidget* progress_track_ = nullptr;
  QWidget* progress_fill_ = nullptr;
  QLabel* clock_label_ = nullptr;
  QFrame* cue_panel_ = nullptr;
  QLabel* cue_heading_ = nullptr;
  QLabel* guide_label_ = nullptr;
  QLabel* operator_banner_ = nullptr;
  QLabel* exit_hint_ = nullptr;
  QWidget* hint_row_ = nullptr;
  QPushButton* compact_fade_button_ = nullptr;
  QPushButton* compact_stop_button_ = nullptr;
  QLabel* compact_clock_ = nullptr;
  TileGrid* tile_grid_ = nullptr;
  QMenu* tile_context_menu_ = nullptr;
  QBoxLayout* top_row_ = nullptr;
  QWidget* brand_block_ = nullptr;
  QWidget* top_buttons_ = nullptr;
  // Operator Mode, Compact View and Fullscreen: they give way in a low window.
  std::vector<QWidget*> view_buttons_;
  QHBoxLayout* status_cell_ = nullptr;
  QLabel* tip_label_ = nullptr;
  QGridLayout* playback_grid_ = nullptr;
  QWidget* playback_controls_ = nullptr;
  QWidget* status_card_ = nullptr;
  QWidget* divider_ = nullptr;
  QGridLayout* notes_heading_ = nullptr;
  QLabel* notes_title_ = nullptr;
  QPushButton* edit_notes_button_ = nullptr;
  QFrame* notes_panel_ = nullptr;
  QPlainTextEdit* notes_text_ = nullptr;
  QLabel* notes_status_ = nullptr;
  QLabel* details_label_ = nullptr;
  bool setting_volume_ = false;
  bool giving_way_ = false;
  int given_way_rows_ = -1;
  // The product's name lines above the project line (they give way last).
  std::vector<QWidget*> brand_lines_;
  bool notes_status_error_ = false;
  double clock_fraction_ = 0.0;
  std::map<QObject*, std::function<void()>*> links_;
};

}  // namespace vantrel
