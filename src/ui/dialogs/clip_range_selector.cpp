/*
 * Draws the cue trimmer and turns mouse input into a start and an end time. The selector holds the
 * state (length, range, playhead, zoom window, waveform), and the canvas inside it asks for the
 * values at each repaint. Times become pixels in seconds_to_x() and pixels become times in
 * x_to_seconds(), both measured against the visible window, so zooming affects painting and
 * dragging alike. The setters for length, range and playhead clamp their values without calling
 * back; a handle move also runs the change callback. While no length is known, painting stops at a
 * message and the mouse changes nothing.
 */
#include "ui/dialogs/clip_range_selector.h"

#include <QLabel>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/audio/peaks.h"
#include "core/model/models.h"
#include "ui/qt_text.h"
#include "ui/theme.h"

namespace vantrel {

namespace {

constexpr int WAVE_BAR_WIDTH = 8;
constexpr int WAVE_STEP = 18;
constexpr int MIN_WAVE_BARS = 12;

// The upper bound is applied last, so if low exceeds high the result is high, whereas std::clamp
// needs its bounds in order.
double limit(double value, double low, double high) { return std::min(std::max(value, low), high); }

// Seconds with one decimal, zero-padded to four characters ("03.2").
std::string padded_tenths(double seconds) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04.1f", seconds);
  return buffer;
}

// The width is a minimum: 5 gives "05", while 120 stays "120".
std::string two_digit(long long value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%02lld", value);
  return buffer;
}

}  // namespace

std::string format_selector_time(double t) {
  if (!std::isfinite(t)) t = 0.0;
  // Close to a whole second the decimal would round to .0, so it is dropped. This branch also
  // catches 59.97, which would otherwise come out as "00:60.0".
  if (std::fabs(t - std::round(t)) < 0.05) return format_timecode(t);
  const double whole = std::trunc(t);
  long long minutes = static_cast<long long>(std::floor(whole / 60.0));
  // 83.5 has 1 full minute and 23.5 s left, which gives "01:23.5".
  if (minutes < 60) return two_digit(minutes) + ":" + padded_tenths(t - 60.0 * minutes);
  const long long hours = minutes / 60;
  minutes %= 60;
  // 3723.2 holds 62 minutes, split into 1 hour and 2 minutes; 3.2 s remain, so the text is
  // "1:02:03.2". The remainder is taken from t, not from whole, to keep the fraction.
  return std::to_string(hours) + ":" + two_digit(minutes) + ":" +
         padded_tenths(t - 3600.0 * hours - 60.0 * minutes);
}

// The drawing surface: paints the whole selector and turns the first mouse
// button into handle movements.
class ClipRangeCanvas : public QWidget {
 public:
  explicit ClipRangeCanvas(ClipRangeSelector* owner) : QWidget(owner), owner_(owner) {
    setFixedHeight(ClipRangeSelector::CANVAS_HEIGHT);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override {
    event->accept();
    if (event->button() == Qt::LeftButton) owner_->_press(event->position().toPoint().x());
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    event->accept();
    // A move event reports no single button, so the held buttons are tested here, unlike in press
    // and release.
    if (event->buttons() & Qt::LeftButton) owner_->_drag(event->position().toPoint().x());
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    event->accept();
    if (event->button() == Qt::LeftButton) owner_->_release();
  }
  void wheelEvent(QWheelEvent* event) override {
    event->accept();
    // One notch of an ordinary wheel is 120 units. Finer devices send less, which becomes a
    // fractional step, and purely sideways scrolling has a y of 0 and is ignored.
    const int delta = event->angleDelta().y();
    if (delta != 0) owner_->zoom_at(static_cast<int>(event->position().x()), delta / 120.0);
  }

 private:
  void draw_handle(QPainter& painter, int x, bool active) const;
  void draw_bars(QPainter& painter) const;
  void draw_waveform(QPainter& painter, int start_x, int end_x) const;
  // Also the parent widget, so it outlives the canvas. The canvas is its friend and can call
  // _press(), _drag() and _release().
  ClipRangeSelector* owner_;
};

// The grip is a 3 px line centred on x that overshoots the track by 4 px at both ends, with a 10
// px disc hanging below it.
void ClipRangeCanvas::draw_handle(QPainter& painter, int x, bool active) const {
  const QColor colour = theme_color(active ? "accent_hover" : "accent");
  const int top = ClipRangeSelector::TRACK_TOP;
  const int bottom = ClipRangeSelector::TRACK_BOTTOM;
  painter.fillRect(QRect(x - 1, top - 4, 3, bottom - top + 8), colour);
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour);
  painter.drawEllipse(QRectF(x - 5, bottom + 2, 10, 10));
}

void ClipRangeCanvas::draw_bars(QPainter& painter) const {
  // Decorative: it does not depend on the audio.
  const int left = ClipRangeSelector::TRACK_LEFT;
  const int right = owner_->track_right();
  const int bottom = ClipRangeSelector::TRACK_BOTTOM;
  const int span = right - left;
  const int bars = std::max(span / WAVE_STEP, MIN_WAVE_BARS);
  painter.setPen(Qt::NoPen);
  painter.setBrush(theme_color("card_alt"));
  for (int i = 0; i < bars; ++i) {
    // Multiplying before dividing spreads the rounding over the track, so the bars fill it evenly
    // even when its width is no multiple of the step.
    const int x = left + span * i / bars;
    const int bar_right = std::min(x + WAVE_BAR_WIDTH, right);
    // Heights run from 8 to 25 px. As 11 and 18 share no factor, the sequence 8, 19, 12, 23 and so
    // on repeats only after 18 bars.
    const int height = 8 + ((i * 11) % 18);
    if (bar_right > x) painter.drawRect(QRect(x, bottom - height - 6, bar_right - x, height));
  }
}

// Paints one vertical line per pixel column, spanning the lowest to the highest peak of all
// channels within that column's time. It dereferences peaks(), so the caller must have checked
// that they exist.
void ClipRangeCanvas::draw_waveform(QPainter& painter, int start_x, int end_x) const {
  const ClipRangeSelector& s = *owner_;
  const WaveformPeaks& peaks = *s.peaks();
  const int left = ClipRangeSelector::TRACK_LEFT;
  const int right = s.track_right();
  const int top = ClipRangeSelector::TRACK_TOP + 1;
  const int bottom = ClipRangeSelector::TRACK_BOTTOM - 1;
  const double middle = (top + bottom) / 2.0;
  const double half = (bottom - top) / 2.0;
  const double width = std::max(right - left, 1);
  const std::int64_t count = peaks.peak_count();
  const double peaks_per_second = static_cast<double>(peaks.sample_rate) / FRAMES_PER_PEAK;
  const QColor selected = theme_color("accent");
  QColor dimmed = theme_color("subtle");
  dimmed.setAlpha(110);
  painter.setRenderHint(QPainter::Antialiasing, false);
  for (int x = left; x < right; ++x) {
    // A column ends at the time where the next one starts, so no peak falls between two columns at
    // any zoom.
    const double t0 = s.view_start() + s.view_span() * (x - left) / width;
    const double t1 = s.view_start() + s.view_span() * (x + 1 - left) / width;
    std::int64_t first = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(t0 * peaks_per_second)), 0, count);
    std::int64_t last = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(t1 * peaks_per_second)), 0, count);
    // A column gets at least one peak when there is one at its position. Columns beyond the last
    // peak have none and are left blank.
    if (last <= first) last = std::min(first + 1, count);
    if (first >= last) continue;
    // Both extremes start at zero, so a line always touches the middle even if the samples lie on
    // one side of it.
    float low = 0.0f;
    float high = 0.0f;
    for (std::int64_t p = first; p < last; ++p) {
      for (int c = 0; c < peaks.channels; ++c) {
        low = std::min(low, peaks.min(p, c));
        high = std::max(high, peaks.max(p, c));
      }
    }
    const auto gain = static_cast<float>(s.wave_gain());
    const int y0 = static_cast<int>(std::floor(middle - std::clamp(high * gain, -1.0f, 1.0f) * half));
    const int y1 = static_cast<int>(std::ceil(middle - std::clamp(low * gain, -1.0f, 1.0f) * half));
    painter.fillRect(QRect(x, y0, 1, std::max(y1 - y0, 1)), x >= start_x && x <= end_x ? selected : dimmed);
  }
  // The caller goes on to paint round and slanted shapes with this same painter, so smoothing must
  // be back on.
  painter.setRenderHint(QPainter::Antialiasing, true);
}

// Paints from back to front: background, track, segment, notice, playhead, handles, then text. The
// handles come after the playhead so that they stay visible when it passes them.
void ClipRangeCanvas::paintEvent(QPaintEvent*) {
  const ClipRangeSelector& s = *owner_;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  const int width = s.drawing_width();
  const int left = ClipRangeSelector::TRACK_LEFT;
  const int top = ClipRangeSelector::TRACK_TOP;
  const int right = s.track_right();
  const int bottom = ClipRangeSelector::TRACK_BOTTOM;
  painter.fillRect(QRect(0, 0, width, ClipRangeSelector::CANVAS_HEIGHT), theme_color("input"));
  // The 1 px border of the canvas itself.
  painter.setPen(theme_color("input_border"));
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(QRectF(0.5, 0.5, this->width() - 1.0, this->height() - 1.0));

  const QRect track(left, top, right - left, bottom - top);
  painter.setPen(theme_color("border"));
  painter.setBrush(theme_color("panel_alt"));
  painter.drawRect(track);

  // This tests whether a length is known, not whether it is zero. Everything below places things
  // by time and needs one.
  if (!s.duration_seconds()) {
    painter.setPen(theme_color("subtle"));
    painter.setFont(body_font(10));
    painter.drawText(QRect(0, 39 - 15, width, 30), Qt::AlignCenter,
                     QString::fromUtf8(ClipRangeSelector::NO_FILE_TEXT));
    return;
  }

  const int span = right - left;
  const int start_x = s.seconds_to_x(s.start_seconds());
  const int end_x = s.seconds_to_x(s.resolved_end());
  const QRect segment(start_x, top, std::max(end_x - start_x, 0), bottom - top);
  // Testing the pointer as well as the state is what lets draw_waveform() dereference it.
  const bool waveform = s.waveform_state() == ClipRangeSelector::Waveform::ready && s.peaks();
  // The bars stand behind the segment; a waveform is drawn over it, so the
  // selected part shows in the accent colour.
  if (!waveform) draw_bars(painter);
  painter.fillRect(segment, theme_color("accent_soft"));
  if (waveform) draw_waveform(painter, start_x, end_x);
  painter.setPen(theme_color("accent"));
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(segment);

  const char* notice = s.waveform_state() == ClipRangeSelector::Waveform::reading ? ClipRangeSelector::READING_TEXT
                       : s.waveform_state() == ClipRangeSelector::Waveform::failed
                           ? ClipRangeSelector::UNREADABLE_TEXT
                           : nullptr;
  if (notice) {
    painter.setPen(theme_color("muted"));
    painter.setFont(body_font(9));
    painter.drawText(QRect(left, top, span, bottom - top), Qt::AlignCenter, QString::fromUtf8(notice));
  }

  if (const auto playhead = s.playhead_seconds()) {
    const QColor colour = theme_color(s.playhead_paused() ? "warning" : "success");
    const int x = s.seconds_to_x(*playhead);
    painter.fillRect(QRect(x - 1, top - 6, 2, bottom - top + 12), colour);
    QPainterPath triangle;
    triangle.moveTo(x, top - 5);
    triangle.lineTo(x - 6, top - 15);
    triangle.lineTo(x + 6, top - 15);
    triangle.closeSubpath();
    painter.fillPath(triangle, colour);
  }

  draw_handle(painter, start_x, s.active_handle() == "start");
  draw_handle(painter, end_x, s.active_handle() == "end");

  painter.setPen(theme_color("text"));
  painter.setFont(display_font(9));
  const auto centred_text = [&](int x, const std::string& text) {
    // Kept inside the canvas: a handle at either end would cut its label.
    const int label_x = std::clamp(x - 60, 2, std::max(2, this->width() - 122));
    painter.drawText(QRect(label_x, 13 - 10, 120, 20), Qt::AlignCenter, to_qstring(text));
  };
  centred_text(start_x, format_selector_time(s.start_seconds()));
  centred_text(end_x, format_selector_time(s.resolved_end()));

  painter.setPen(theme_color("subtle"));
  painter.setFont(body_font(9));
  painter.drawText(QRect(left, 71 - 10, span, 20), Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("Start"));
  painter.drawText(QRect(left, 71 - 10, span, 20), Qt::AlignRight | Qt::AlignVCenter,
                   QStringLiteral("End"));
  const QString caption = s.caption();
  if (!caption.isEmpty()) {
    // Keeps 50 px free on either side for "Start" and "End"; a longer caption is cut with an
    // ellipsis.
    const int room = std::max(span - 2 * 50, 0);
    painter.drawText(QRect(left + 50, 71 - 10, room, 20), Qt::AlignCenter,
                     QFontMetrics(painter.font()).elidedText(caption, Qt::ElideRight, room));
  }
}

ClipRangeSelector::ClipRangeSelector(QWidget* parent, ChangeCallback on_change)
    : QFrame(parent), on_change_(std::move(on_change)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  canvas_ = new ClipRangeCanvas(this);
  canvas_->setAccessibleName(QStringLiteral("Cue segment selector"));
  layout->addWidget(canvas_);
  hint_ = make_label(QString::fromUtf8(IDLE_HINT), body_font(9), "subtle", this);
  hint_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // The zoom sentence makes it longer than the lane: it wraps, never widens
  // the dialog.
  hint_->setWordWrap(true);
  hint_->setMinimumWidth(0);
  hint_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  layout->addWidget(hint_);
}

// An empty end means the cue plays to the end of the file, so the end handle then stands at the
// file's length.
double ClipRangeSelector::resolved_end() const {
  if (end_) return *end_;
  return duration_.value_or(0.0);
}

// Below 320 px the geometry stops shrinking and the drawing runs past the canvas's right edge.
int ClipRangeSelector::drawing_width() const {
  return std::max(canvas_->width(), MIN_DRAWING_WIDTH);
}

int ClipRangeSelector::track_right() const { return std::max(drawing_width() - TRACK_LEFT, 40); }

int ClipRangeSelector::seconds_to_x(double seconds) const {
  if (!duration_) return TRACK_LEFT;
  // A time outside the visible window is pinned to the nearer end of the track. The divisor is not
  // zero, since set_duration() stores at least 0.1 s and zoom_at() keeps its span positive.
  const double ratio = limit((seconds - view_start_) / view_span(), 0.0, 1.0);
  return TRACK_LEFT + static_cast<int>(std::floor((track_right() - TRACK_LEFT) * ratio));
}

// The unrounded inverse of seconds_to_x(). Zooming uses it directly, because rounding to tenths
// would make the point under the pointer drift. It expects a known length.
double ClipRangeSelector::_x_to_exact_seconds(double x) const {
  const double span = std::max(track_right() - TRACK_LEFT, 1);
  const double ratio = limit((x - TRACK_LEFT) / span, 0.0, 1.0);
  return view_start_ + view_span() * ratio;
}

double ClipRangeSelector::x_to_seconds(int x) const {
  if (!duration_) return 0.0;
  // Tenths over the whole file; zoomed in, a pixel is finer than a tenth.
  const double steps = zoomed() ? 1000.0 : 10.0;
  // For example, 12.3456 s becomes 12.3 over the whole file and 12.346 when zoomed. The final
  // limit matters when rounding up would pass the end of the file.
  return limit(std::round(_x_to_exact_seconds(x) * steps) / steps, 0.0, *duration_);
}

double ClipRangeSelector::view_span() const {
  if (view_span_) return *view_span_;
  return duration_.value_or(0.0);
}

bool ClipRangeSelector::zoomed() const { return duration_ && view_span_.has_value(); }

void ClipRangeSelector::reset_zoom() {
  view_start_ = 0.0;
  view_span_.reset();
  // Dropping the anchor also ends a scroll in progress, as there is nothing left to scroll.
  scroll_anchor_x_.reset();
  canvas_->update();
}

// Each step inwards shows 80% of the previous span. In a 100 s file, one step with the pointer at
// the middle shows 80 s: the pointer's time is 50 and its ratio 0.5, so the view starts at 50 - 40
// = 10.
void ClipRangeSelector::zoom_at(int x, double steps) {
  if (!duration_ || !std::isfinite(steps)) return;
  const double pixels = std::max(track_right() - TRACK_LEFT, 1);
  const double pointer = _x_to_exact_seconds(x);
  const double ratio = limit((x - TRACK_LEFT) / pixels, 0.0, 1.0);
  const double closest = MIN_SECONDS_PER_PIXEL * pixels;
  // A 600 px track stops at 6 s. A file shorter than that has its own length as the lower bound,
  // so it cannot be zoomed at all.
  const double span = limit(view_span() * std::pow(0.8, steps), std::min(closest, *duration_), *duration_);
  if (span >= *duration_) {
    reset_zoom();
    return;
  }
  // The time under the pointer stays under it.
  view_span_ = span;
  view_start_ = pointer - ratio * span;
  // Zooming out near an edge can push the view outside the file. A 40 s view from 0 with the
  // pointer at its right end grows to 50 s and would start at -10; it is moved back to 0.
  _clamp_view();
  canvas_->update();
}

void ClipRangeSelector::_clamp_view() {
  if (!duration_ || !view_span_) {
    view_start_ = 0.0;
    view_span_.reset();
    return;
  }
  view_span_ = std::min(*view_span_, *duration_);
  view_start_ = limit(view_start_, 0.0, *duration_ - *view_span_);
}

// A null pointer returns to the bars. A loudest sample of 0.25 gives -12.0 dBFS and a gain of 4;
// one of 0.01 gives -40.0 dBFS, and its gain of 100 is held to 32. Samples above full scale count
// as 0 dBFS. A silent file has no peak value and keeps a gain of 1.
void ClipRangeSelector::set_peaks(std::shared_ptr<const WaveformPeaks> peaks) {
  peaks_ = std::move(peaks);
  waveform_ = peaks_ ? Waveform::ready : Waveform::none;
  wave_gain_ = 1.0;
  peak_dbfs_.reset();
  if (peaks_) {
    const float loudest = peaks_->max_abs();
    if (loudest > 0.0f) {
      peak_dbfs_ = 20.0 * std::log10(std::min(1.0, static_cast<double>(loudest)));
      wave_gain_ = std::clamp(1.0 / loudest, 1.0, MAX_WAVE_GAIN);
    }
  }
  canvas_->update();
}

QString ClipRangeSelector::caption() const {
  QString text;
  if (zoomed()) {
    text = to_qstring("Showing " + format_selector_time(view_start_) + " \u2013 " +
                      format_selector_time(view_start_ + view_span()) + " of " +
                      format_selector_time(duration_.value_or(0.0)));
  }
  // Zoom range and scale note are independent, so either may stand alone; the dot is added only
  // between the two.
  if (waveform_ == Waveform::ready && peak_dbfs_) {
    char peak[32];
    std::snprintf(peak, sizeof peak, "%.1f", *peak_dbfs_);
    if (!text.isEmpty()) text += QStringLiteral("  \u00B7  ");
    text += QStringLiteral("Height scaled to the file's peak (%1 dBFS)").arg(QString::fromUtf8(peak).replace('-', QChar(0x2212)));
  }
  return text;
}

void ClipRangeSelector::set_waveform_state(Waveform state) {
  wave_gain_ = 1.0;
  peak_dbfs_.reset();
  peaks_.reset();
  // Ready without peaks would leave nothing to draw, so it is stored as none. Only set_peaks() can
  // reach the ready state.
  waveform_ = state == Waveform::ready ? Waveform::none : state;
  canvas_->update();
}

void ClipRangeSelector::clear(const QString& message) {
  duration_.reset();
  start_ = 0.0;
  end_.reset();
  playhead_.reset();
  active_handle_.clear();
  playhead_paused_ = false;
  peaks_.reset();
  waveform_ = Waveform::none;
  view_start_ = 0.0;
  view_span_.reset();
  scroll_anchor_x_.reset();
  hint_->setText(message);
  canvas_->update();
}

void ClipRangeSelector::set_duration(std::optional<double> seconds) {
  if (seconds && std::isfinite(*seconds)) {
    // The length is raised to 0.1 s so that the shortest allowed segment fits into any file.
    duration_ = std::max(MIN_SEGMENT_SECONDS, *seconds);
  } else {
    duration_.reset();
  }
  view_start_ = 0.0;
  view_span_.reset();
  // The new length must be stored first: both clamps measure against it, and a range or playhead
  // set earlier is fitted to the file here.
  _clamp_range();
  _clamp_playhead();
  _update_hint();
  canvas_->update();
}

void ClipRangeSelector::set_range(double start, std::optional<double> end) {
  start_ = std::isfinite(start) ? std::max(0.0, start) : 0.0;
  if (end && std::isfinite(*end)) {
    end_ = std::max(0.0, *end);
  } else {
    end_.reset();
  }
  // Without a length the order of start and end is not checked yet; set_duration() does that once
  // it is known.
  _clamp_range();
  canvas_->update();
}

void ClipRangeSelector::set_playhead(std::optional<double> seconds, bool paused) {
  if (!seconds || !std::isfinite(*seconds)) {
    playhead_.reset();
    playhead_paused_ = false;
  } else {
    playhead_ = std::max(0.0, *seconds);
    playhead_paused_ = paused;
    _clamp_playhead();
  }
  _update_hint();
  canvas_->update();
}

// In a 10 s file a start and end of 5 become 5 and 5.1. A start and end of 12 are both cut to 10,
// then the last step pulls the start back to 9.9.
void ClipRangeSelector::_clamp_range() {
  if (!duration_) {
    start_ = std::max(0.0, start_);
    return;
  }
  const double duration = *duration_;
  start_ = limit(start_, 0.0, duration);
  if (end_) {
    end_ = limit(*end_, 0.0, duration);
    if (*end_ <= start_) end_ = std::min(duration, start_ + MIN_SEGMENT_SECONDS);
  }
  if (duration - start_ < MIN_SEGMENT_SECONDS) start_ = std::max(0.0, duration - MIN_SEGMENT_SECONDS);
}

void ClipRangeSelector::_clamp_playhead() {
  if (!playhead_) return;
  playhead_ = duration_ ? limit(*playhead_, 0.0, *duration_) : std::max(0.0, *playhead_);
}

void ClipRangeSelector::_update_hint() {
  // Without a length the hint keeps whatever clear() said.
  if (!duration_) return;
  const char* text = !playhead_ ? IDLE_HINT : (playhead_paused_ ? PAUSED_HINT : PLAYING_HINT);
  hint_->setText(QString::fromUtf8(text));
}

// Over the whole file a press anywhere moves the nearer handle to the pointer at once. When
// zoomed, a press away from both handles starts a scroll instead. At equal distance the start
// handle wins.
void ClipRangeSelector::_press(int x) {
  if (!duration_) return;
  const int to_start = std::abs(x - seconds_to_x(start_));
  const int to_end = std::abs(x - seconds_to_x(resolved_end()));
  if (zoomed() && std::min(to_start, to_end) > HANDLE_GRAB_PIXELS) {
    scroll_anchor_x_ = x;
    scroll_anchor_start_ = view_start_;
    return;
  }
  active_handle_ = to_start <= to_end ? "start" : "end";
  _move_handle(x);
}

void ClipRangeSelector::_drag(int x) {
  if (scroll_anchor_x_ && zoomed()) {
    const double pixels = std::max(track_right() - TRACK_LEFT, 1);
    // The offset is taken from where the press began, not from the last move, so rounding does not
    // build up. With 58.4 s shown on 584 px, dragging 100 px to the right moves the view 10 s
    // back.
    view_start_ = scroll_anchor_start_ - (x - *scroll_anchor_x_) * view_span() / pixels;
    _clamp_view();
    canvas_->update();
    return;
  }
  if (active_handle_.empty() || !duration_) return;
  _move_handle(x);
}

void ClipRangeSelector::_release() {
  active_handle_.clear();
  scroll_anchor_x_.reset();
  canvas_->update();
}

void ClipRangeSelector::_move_handle(int x) {
  const double seconds = x_to_seconds(x);
  const double duration = *duration_;
  if (active_handle_ == "start") {
    // The start stops 0.1 s before the end, so the handles cannot cross.
    start_ = limit(seconds, 0.0, std::max(resolved_end() - MIN_SEGMENT_SECONDS, 0.0));
  } else {
    const double e = limit(seconds, std::min(duration, start_ + MIN_SEGMENT_SECONDS), duration);
    if (duration - e < MIN_SEGMENT_SECONDS) {
      // An end within 0.1 s of the file's end is stored as empty, meaning play to the end. In a 60
      // s file 59.95 does this, and the callback then receives no end.
      end_.reset();
    } else {
      end_ = e;
    }
  }
  _clamp_range();
  canvas_->update();
  // Runs on the press and on each handle move, after clamping, so the listener gets the values
  // being drawn. _release() reports nothing further.
  if (on_change_) on_change_(start_, end_);
}

}  // namespace vantrel
