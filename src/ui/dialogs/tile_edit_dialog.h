#pragma once
// Where the operator sets up one cue tile: label, colour, file, the segment to
// play (typed or dragged), fades, loop and the follow-up tile, with a
// headphone preview of exactly what is entered. It never changes the tile it
// is given; Save hands back a record of the new settings.
#include <QTimer>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/audio/peaks.h"
#include "core/model/models.h"
#include "ui/dialogs/integer_spin_box.h"
#include "ui/dialogs/midi_learn_row.h"
#include "ui/dialogs/modal_dialog.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;

namespace vantrel {

class ClipRangeSelector;

// ------------------------------------------------------------ time fields

inline constexpr const char* TIME_FORMAT_MESSAGE = "Use time formats like 23, 00:23, or 1:02:03.";
inline constexpr const char* TIME_FINITE_MESSAGE = "Time values must be finite, non-negative numbers.";
inline constexpr const char* FADE_NUMBER_MESSAGE = "Fade values must be numbers between 0 and 4 seconds.";
inline constexpr const char* FADE_RANGE_MESSAGE = "Fade values must stay between 0 and 4 seconds.";

// A parsed value, or the sentence explaining why the text cannot be read.
using TimeParse = std::variant<double, std::string>;
using OptionalTimeParse = std::variant<std::optional<double>, std::string>;

// "23", "00:23", "1:02:03" (the parts are not limited against each other);
// empty text is 0. Rounded to whole milliseconds.
TimeParse parse_time_value(const std::string& text);
// As above, but empty text means "to the end of the file".
OptionalTimeParse parse_optional_time_value(const std::string& text);
// One real number from 0 to 4; empty text is 0.
TimeParse parse_fade_value(const std::string& text);
// 00:23, 01:23.5, 1:02:03, 00:00.001 (negative counts as 0).
std::string format_time_input(double seconds);
// "0", "0.5", "2.25": general notation, six significant digits.
std::string format_seconds(double seconds);

// The fade field: typed text stays as typed (it is checked on Save or
// preview); the arrows step tenths from 0 to 4 and write one decimal.
class FadeSpinBox : public IntegerSpinBox {
  Q_OBJECT
 public:
  FadeSpinBox(const QString& text, QWidget* parent);
  void step(int delta) override;
};

// --------------------------------------------------------------- records

// What a preview or a save plays: the timing validation's outcome.
struct AudioSettings {
  std::string file_path;
  double clip_start = 0.0;
  std::optional<double> clip_end;
  double fade_in = 0.0;
  double fade_out = 0.0;
  bool loop_playback = false;
  double gain_db = 0.0;
  bool operator==(const AudioSettings&) const = default;
};

struct TileEditResult {
  std::string label;
  std::string file_path;
  std::string color_key;
  double clip_start = 0.0;
  std::optional<double> clip_end;
  double fade_in = 0.0;
  double fade_out = 0.0;
  bool loop_enabled = false;
  std::optional<int> next_tile_index;
  double gain_db = 0.0;
  bool layer = false;
  bool operator==(const TileEditResult&) const = default;
};

using OkMessage = std::pair<bool, std::string>;
using MediaLength = std::pair<std::optional<double>, std::string>;

// The controller's preview operations; an unset one behaves as "unavailable".
struct TilePreviewCallbacks {
  std::function<OkMessage(const AudioSettings&)> preview;
  std::function<void()> stop_preview;
  std::function<OkMessage()> pause_preview;
  std::function<OkMessage()> resume_preview;
  std::function<std::optional<double>()> preview_position;
  // "playing", "paused", "stopped", or "error" when the output failed.
  std::function<std::string()> preview_mode;
  // Why a preview was stopped from outside the editor; empty when it was not.
  std::function<std::string()> preview_stop_reason;
};

struct TileEditOptions {
  int tile_number = 1;
  int current_tile_index = 0;
  AudioTile tile;
  std::string suggested_label;
  // (tile index, "Tile {n} - {label}") for every tile, in tile order.
  std::vector<std::pair<int, std::string>> tile_options;
  TilePreviewCallbacks preview;
  // Length of a stored file reference, or no length and why.
  std::function<MediaLength(const std::string&)> duration_callback;
  // The waveform of a stored file reference. Runs on a worker thread and
  // must return soon after `cancelled` turns true; unset: no waveform.
  std::function<PeaksResult(const std::string& reference, const std::function<bool()>& cancelled)>
      peaks_callback;
  // The tile's MIDI pad (learnt here, kept in the settings); unset: no row.
  MidiLearnCallbacks midi_learn;
  // Even loudness: a clip's loudness (cached, else measured on a worker; must
  // return soon after `cancelled`), and the project's target (none: off).
  // Unset callback: no loudness line.
  std::function<LoudnessResult(const std::string& reference, const ClipSpan& clip,
                               const std::function<bool()>& cancelled)>
      loudness_callback;
  std::optional<double> loudness_target_lufs;
  // The name imported audio had where its backup was made (the file box
  // shows it instead of the digest reference); unset or no value: none.
  std::function<std::optional<std::string>(const std::string& reference)> imported_name_callback;
};

class TileEditDialog : public ModalDialog {
  Q_OBJECT
 public:
  static constexpr int WIDTH = 700;
  static constexpr int PREVIEW_POLL_MS = 80;
  static constexpr int PEAKS_POLL_MS = 30;
  static constexpr const char* NO_FOLLOW_UP = "Do nothing after this cue";
  static constexpr const char* NO_FILE_TEXT = "No cue file assigned.";
  static constexpr const char* NO_DURATION_TEXT = "Duration: Choose a file to preview timing options.";
  static constexpr const char* PREVIEW_OPENING_TEXT =
      "Preview the selected cue segment before saving. Pause it when you want to fine-tune the "
      "handles.";
  static constexpr const char* PREVIEW_UNAVAILABLE = "Preview is unavailable right now.";
  static constexpr const char* FAILURE_COLOR = "#F0B6B6";
  static constexpr const char* BADGE_ERROR_BACKGROUND = "#4A2424";

  TileEditDialog(QWidget* parent, TileEditOptions options);
  ~TileEditDialog() override;

  std::optional<TileEditResult> value() const;

  // Stops the preview first, then closes with no result.
  void cancel() override;
  void submit();
  void choose_file();
  void clear_file();
  void _set_audio_file(const std::string& path);
  // A desktop drop onto the file box: the path, or no path and why.
  void drop_audio(const std::pair<std::optional<std::string>, std::string>& dropped);
  // Timing validation shared by Save and the preview: settings, or why not.
  std::variant<AudioSettings, std::string> _build_audio_settings() const;

  // Preview row.
  void preview_selection();
  void toggle_preview_pause();
  void stop_preview();
  void _stop_preview_silently();
  void _poll_preview_progress();

  // Answers the file chooser; tests put a path (or nothing) in its place.
  std::function<std::optional<std::string>(QWidget* parent)> file_chooser;

  // State read by tests and the controller.
  const std::string& file_path() const { return file_path_; }
  std::optional<double> media_duration_seconds() const { return media_duration_; }
  const std::vector<std::pair<std::string, std::optional<int>>>& follow_up_name_map() const {
    return follow_up_name_map_;
  }
  bool preview_active() const { return preview_active_; }
  bool preview_paused() const { return preview_paused_; }
  const std::string& preview_mode() const { return preview_mode_; }
  bool preview_poll_pending() const { return preview_poll_job_.isActive(); }
  bool preview_status_is_failure() const { return preview_status_failure_; }
  bool peaks_running() const { return peaks_worker_.running(); }
  bool loudness_pending() const { return loudness_worker_.running() || loudness_delay_.isActive(); }
  QLabel* loudness_label() const { return loudness_label_; }

  QLineEdit* label_entry() const { return label_entry_; }
  QComboBox* color_combo() const { return color_combo_; }
  QLabel* file_box() const { return file_box_; }
  QWidget* file_frame() const { return file_frame_; }
  QLabel* drop_hint() const { return drop_hint_; }
  QLineEdit* start_entry() const { return start_entry_; }
  QLineEdit* end_entry() const { return end_entry_; }
  FadeSpinBox* fade_in_spin() const { return fade_in_spin_; }
  FadeSpinBox* fade_out_spin() const { return fade_out_spin_; }
  QDoubleSpinBox* level_spin() const { return level_spin_; }
  QCheckBox* loop_check() const { return loop_check_; }
  QCheckBox* layer_check() const { return layer_check_; }
  QComboBox* follow_up_combo() const { return follow_up_combo_; }
  QLabel* duration_badge() const { return duration_badge_; }
  ClipRangeSelector* selector() const { return selector_; }
  QPushButton* choose_button() const { return choose_button_; }
  QPushButton* clear_button() const { return clear_button_; }
  QPushButton* preview_button() const { return preview_button_; }
  QPushButton* pause_button() const { return pause_button_; }
  QPushButton* stop_button() const { return stop_button_; }
  QLabel* preview_status() const { return preview_status_; }
  QPushButton* save_button() const { return save_button_; }
  QPushButton* cancel_button() const { return cancel_button_; }
  QScrollArea* form_scroll() const { return form_scroll_; }
  MidiLearnRow* midi_learn_row() const { return midi_learn_row_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  // Escape is Cancel here: nothing is stored, so it cannot cost work.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void _build_follow_up_choices();
  QWidget* _build_form();
  QWidget* _build_preview_row();
  void _refresh_media_details();
  void _sync_selector_from_fields();
  void _sync_fields_from_selector(double start, std::optional<double> end);
  void _update_follow_up_state();
  void _update_file_box();
  void _set_badge(const QString& text, bool error);
  void _show_duration();
  void _set_preview_status(const QString& text, bool failure);
  void _update_preview_buttons();
  void _start_preview_poll();
  void _cancel_preview_poll();
  void _show_error(const QString& title, const QString& message);
  void _start_peaks();
  void _stop_peaks();
  void _poll_peaks();
  void _start_loudness();
  void _poll_loudness();

  TileEditOptions options_;
  std::string file_path_;
  std::optional<double> media_duration_;
  std::vector<std::pair<std::string, std::optional<int>>> follow_up_name_map_;
  bool suppress_clip_sync_ = false;
  bool preview_active_ = false;
  bool preview_paused_ = false;
  std::string preview_mode_ = "stopped";
  bool preview_status_failure_ = false;
  QTimer preview_poll_job_;
  PeaksWorker peaks_worker_;
  QTimer peaks_poll_job_;
  PeaksWorker loudness_worker_;
  QTimer loudness_poll_job_;
  QTimer loudness_delay_;  // a clip being dragged is measured once it rests
  QLabel* loudness_label_ = nullptr;

  QScrollArea* form_scroll_ = nullptr;
  QLineEdit* label_entry_ = nullptr;
  QComboBox* color_combo_ = nullptr;
  QWidget* file_frame_ = nullptr;
  QLabel* file_box_ = nullptr;
  QLabel* drop_hint_ = nullptr;
  QLineEdit* start_entry_ = nullptr;
  QLineEdit* end_entry_ = nullptr;
  FadeSpinBox* fade_in_spin_ = nullptr;
  FadeSpinBox* fade_out_spin_ = nullptr;
  QDoubleSpinBox* level_spin_ = nullptr;
  QCheckBox* loop_check_ = nullptr;
  QCheckBox* layer_check_ = nullptr;
  QComboBox* follow_up_combo_ = nullptr;
  QLabel* duration_badge_ = nullptr;
  ClipRangeSelector* selector_ = nullptr;
  QPushButton* choose_button_ = nullptr;
  QPushButton* clear_button_ = nullptr;
  QPushButton* preview_button_ = nullptr;
  QPushButton* pause_button_ = nullptr;
  QPushButton* stop_button_ = nullptr;
  QLabel* preview_status_ = nullptr;
  QPushButton* save_button_ = nullptr;
  QPushButton* cancel_button_ = nullptr;
  MidiLearnRow* midi_learn_row_ = nullptr;
};

}  // namespace vantrel
