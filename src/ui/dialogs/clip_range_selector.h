#pragma once
// The drawn slider on which the operator trims a cue: a track standing for the
// whole file, a start and an end handle, and the preview playhead. It knows
// nothing of files or playback; the tile editor pushes values in and hears
// back only about handle movements made by the user.
#include <QFrame>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLabel;

namespace vantrel {

struct WaveformPeaks;

// Time above a handle: whole seconds as MM:SS (cut, not rounded) when t lies
// within 0.05 of a whole number, otherwise with one decimal (01:23.5,
// 1:02:03.2).
std::string format_selector_time(double seconds);

class ClipRangeSelector : public QFrame {
  Q_OBJECT
 public:
  static constexpr int CANVAS_HEIGHT = 86;
  static constexpr int MIN_DRAWING_WIDTH = 320;
  static constexpr int TRACK_LEFT = 18;
  static constexpr int TRACK_TOP = 24;
  static constexpr int TRACK_BOTTOM = 54;
  static constexpr double MIN_SEGMENT_SECONDS = 0.1;
  static constexpr const char* DEFAULT_CLEAR_MESSAGE =
      "Choose an audio file to enable the visual cue selector.";
  static constexpr const char* IDLE_HINT =
      "Drag the handles to trim the cue; the mouse wheel over the waveform zooms.";
  // Quiet files are drawn no more than this much louder (about +30 dB).
  static constexpr double MAX_WAVE_GAIN = 32.0;
  static constexpr const char* PAUSED_HINT =
      "Preview paused. Drag the handles to fine-tune the cue segment.";
  static constexpr const char* PLAYING_HINT =
      "The playhead shows the live preview position while the cue is playing.";
  static constexpr const char* NO_FILE_TEXT = "Choose an audio file to use the visual cue selector.";
  static constexpr const char* READING_TEXT = "Reading waveform…";
  static constexpr const char* UNREADABLE_TEXT = "Vantrel could not load the visual cue selector for this file.";
  // The closest zoom: this many seconds per pixel of the track.
  static constexpr double MIN_SECONDS_PER_PIXEL = 0.01;
  // While zoomed, a press this close to a handle takes it; elsewhere it scrolls.
  static constexpr int HANDLE_GRAB_PIXELS = 8;

  // What stands behind the segment: the drawn bars (no waveform asked for),
  // the bars with "Reading waveform…", the file's waveform, or the bars with
  // the message of a file that cannot be decoded.
  enum class Waveform { none, reading, ready, failed };

  using ChangeCallback = std::function<void(double start, std::optional<double> end)>;

  ClipRangeSelector(QWidget* parent, ChangeCallback on_change);

  void clear(const QString& message = QString::fromUtf8(DEFAULT_CLEAR_MESSAGE));
  void set_duration(std::optional<double> seconds);
  void set_range(double start, std::optional<double> end);
  void set_playhead(std::optional<double> seconds, bool paused = false);
  // The waveform; clear() and set_waveform_state return to the bars.
  void set_peaks(std::shared_ptr<const WaveformPeaks> peaks);
  void set_waveform_state(Waveform state);
  Waveform waveform_state() const { return waveform_; }
  const std::shared_ptr<const WaveformPeaks>& peaks() const { return peaks_; }
  // The waveform is drawn scaled to the file's own peak (full height = the
  // loudest sample), so quiet material shows; 1 when nothing is drawn.
  double wave_gain() const { return wave_gain_; }
  // The file's peak in dBFS, when the waveform is ready and not silent.
  std::optional<double> peak_dbfs() const { return peak_dbfs_; }
  // The bottom line's middle: the visible range when zoomed, and the scale.
  QString caption() const;

  // The part of the file the track shows: all of it unless zoomed.
  double view_start() const { return view_start_; }
  double view_span() const;
  bool zoomed() const;
  // Wheel steps (positive zooms in) around canvas pixel x.
  void zoom_at(int x, double steps);
  void reset_zoom();

  std::optional<double> duration_seconds() const { return duration_; }
  double start_seconds() const { return start_; }
  std::optional<double> end_seconds() const { return end_; }
  std::optional<double> playhead_seconds() const { return playhead_; }
  bool playhead_paused() const { return playhead_paused_; }
  // "start", "end" or empty while no drag is under way.
  const std::string& active_handle() const { return active_handle_; }
  // The end, else the file's length, else 0.
  double resolved_end() const;

  QWidget* canvas() const { return canvas_; }
  QLabel* hint_label() const { return hint_; }

  // Geometry of the drawing, in canvas pixels.
  int drawing_width() const;
  int track_right() const;
  int seconds_to_x(double seconds) const;
  double x_to_seconds(int x) const;

 private:
  friend class ClipRangeCanvas;
  void _clamp_range();
  void _clamp_playhead();
  void _update_hint();
  void _press(int x);
  void _drag(int x);
  void _release();
  void _move_handle(int x);
  void _clamp_view();
  double _x_to_exact_seconds(double x) const;

  ChangeCallback on_change_;
  QWidget* canvas_ = nullptr;
  QLabel* hint_ = nullptr;
  std::optional<double> duration_;
  double start_ = 0.0;
  std::optional<double> end_;
  std::optional<double> playhead_;
  bool playhead_paused_ = false;
  std::string active_handle_;
  Waveform waveform_ = Waveform::none;
  std::shared_ptr<const WaveformPeaks> peaks_;
  double wave_gain_ = 1.0;
  std::optional<double> peak_dbfs_;
  double view_start_ = 0.0;
  std::optional<double> view_span_;  // empty: the whole file
  std::optional<int> scroll_anchor_x_;
  double scroll_anchor_start_ = 0.0;
};

}  // namespace vantrel
