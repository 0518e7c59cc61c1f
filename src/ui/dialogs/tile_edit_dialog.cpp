/*
 * Runs the modal editor for one tile: text fields, a visual clip range and a file picker feed one
 * set of audio settings, which preview and save validate through the same function. Free functions
 * convert between typed times and seconds. A newly chosen file goes through duration lookup,
 * waveform reading and loudness measurement, in that order. The last two run in workers polled by
 * timers, so their old work is cancelled before a new file is read. The preview flags mirror the
 * player's state, and a third timer brings them back into step with it.
 */
#include "ui/dialogs/tile_edit_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "core/model/models.h"
#include "ui/components/text_length_validator.h"
#include "core/model/text.h"
#include "ui/dialogs/clip_range_selector.h"
#include "ui/dialogs/integer_spin_box.h"
#include "ui/dnd.h"
#include "ui/qt_text.h"
#include "ui/theme.h"

namespace vantrel {

// ------------------------------------------------------------ time fields

namespace {

// Compares characters directly because std::isdigit is undefined for negative char values, such as
// the bytes of UTF-8 text.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Locale-independent strtod: Qt applies the user's locale, whose decimal
// separator may be a comma.
double c_strtod(const std::string& text) {
  // The locale object is created on the first call and then kept, so parsing a field does not
  // build a new one. Callers check the spelling first: the null end pointer means trailing text
  // would go unnoticed here.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return strtod_l(text.c_str(), nullptr, c_locale);
}

bool equals_ignoring_case(std::string_view text, std::string_view word) {
  // Folds the left side alone, so the word passed in has to be lower case already.
  return ascii_lower(text) == word;
}

// A decimal real with optional sign, fraction (".5" and "5." too) and
// exponent, or the words for infinity and not-a-number. Blanks around it are
// allowed; digit separators and non-ASCII digits are not.
std::optional<double> read_real(std::string_view part) {
  // This copy has to outlive the view into it below. The view loses its sign for the checks, while
  // the conversion at the end reads the whole text, sign included.
  const std::string text = trim_unicode(part);
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // The words count as readable numbers, so the callers refuse them by range and not by format: as
  // a time, "inf" gives TIME_FINITE_MESSAGE where "abc" gives TIME_FORMAT_MESSAGE.
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (equals_ignoring_case(body, "nan")) return std::nan("");
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  }
  // The count covers both sides of the point, so "5." and ".5" pass with one digit each, while "."
  // and an empty text fail.
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exponent_digits;
    // An exponent mark needs digits after it. strtod would read "1e" as 1 and ignore the rest, so
    // it is refused here.
    if (exponent_digits == 0) return std::nullopt;
  }
  // Anything left over makes the text unreadable: "0x10" stops after the first 0 and "1 2" stops
  // at the blank.
  if (i != body.size()) return std::nullopt;
  // A well-formed number can still be too large: "1e999" comes back infinite, so callers have to
  // test the result with isfinite.
  return c_strtod(text);
}

// Optional sign and ASCII digits; no value when the number does not fit a
// real (it would be infinite).
std::optional<double> read_whole(std::string_view part) {
  const std::string text = trim_unicode(part);
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  // The empty test is needed because all_of is true for an empty range; without it a lone "+" or
  // the blank part in ":30" would pass.
  if (body.empty() || !std::all_of(body.begin(), body.end(), is_digit)) return std::nullopt;
  const double value = c_strtod(text);
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// Rounds to three decimals, halves away from zero: 1.23456 becomes 1234.56, then 1235, then 1.235.
double round_to_milliseconds(double value) {
  // Beyond this every double is already a whole number of milliseconds, and
  // scaling could overflow.
  if (std::fabs(value) >= 1e12) return value;
  return std::round(value * 1000.0) / 1000.0 + 0.0;  // + 0.0 turns -0 into 0
}

std::string ascii_trimmed(const std::string& text) { return trim_unicode(text); }

}  // namespace

// Reads seconds, minutes:seconds or hours:minutes:seconds and returns either the seconds or a
// message for the user. Blank text counts as 0. "1:02:03" splits into three parts and gives 3 + 2
// * 60 + 1 * 3600 = 3723.
TimeParse parse_time_value(const std::string& raw) {
  const std::string text = ascii_trimmed(raw);
  if (text.empty()) return 0.0;
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  for (;;) {
    const std::size_t colon = rest.find(':');
    // At the last part colon is npos, and substr then takes everything that remains. An empty text
    // between two colons becomes an empty part, which the number readers refuse.
    parts.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (parts.size() > 3) return std::string(TIME_FORMAT_MESSAGE);
  double value = 0.0;
  // The last part alone may carry a fraction or exponent: "1:00.5" is 60.5 seconds, whereas
  // "1.5:00" is refused by read_whole().
  std::optional<double> seconds = read_real(parts.back());
  if (!seconds) return std::string(TIME_FORMAT_MESSAGE);
  value = *seconds;
  double scale = 60.0;
  // Walks from the part before the seconds back to the first, with scale at 60 and then 3600.
  // Parts are not limited to 59, so "90:00" is 5400 seconds.
  for (std::size_t i = parts.size() - 1; i-- > 0; scale *= 60.0) {
    const std::optional<double> whole = read_whole(parts[i]);
    if (!whole) return std::string(TIME_FORMAT_MESSAGE);
    value += *whole * scale;
  }
  // Catches what the readers let through: the words for infinity and not-a-number, an exponent or
  // a sum that overflows, and negative times. The test runs before rounding, so -0.0001 is refused
  // and does not turn into 0.
  if (!std::isfinite(value) || value < 0.0) return std::string(TIME_FINITE_MESSAGE);
  return round_to_milliseconds(value);
}

// Keeps blank apart from zero: a blank end time gives an empty optional, meaning play to the end
// of the file, while "0" gives the number 0. Other text is left to parse_time_value(), whose
// message is passed on unchanged.
OptionalTimeParse parse_optional_time_value(const std::string& raw) {
  if (ascii_trimmed(raw).empty()) return std::optional<double>();
  TimeParse parsed = parse_time_value(raw);
  if (const auto* message = std::get_if<std::string>(&parsed)) return *message;
  return std::optional<double>(std::get<double>(parsed));
}

// Fades are plain seconds without colons, so "0:02" gets FADE_NUMBER_MESSAGE. Blank text means no
// fade.
TimeParse parse_fade_value(const std::string& raw) {
  const std::string text = ascii_trimmed(raw);
  if (text.empty()) return 0.0;
  const std::optional<double> value = read_real(text);
  if (!value) return std::string(FADE_NUMBER_MESSAGE);
  // The limit applies to the typed value, before rounding: with the limit of 4 seconds that the
  // form states, 4.0004 is refused although it would round to 4.
  if (!std::isfinite(*value) || *value < 0.0 || *value > MAX_FADE_SECONDS) {
    return std::string(FADE_RANGE_MESSAGE);
  }
  return round_to_milliseconds(*value);
}

// Writes seconds in a form that parse_time_value() reads back, to the millisecond: 3723.5 gives
// "1:02:03.5" and 23 gives "00:23". Hours appear when there are some, and negative or non-finite
// input is shown as "00:00".
std::string format_time_input(double seconds) {
  // Far beyond any audio file; keeps the integer arithmetic exact.
  constexpr double LIMIT = 1e15;
  if (!std::isfinite(seconds) || seconds < 0.0) seconds = 0.0;
  seconds = std::min(seconds, LIMIT);
  long long whole = static_cast<long long>(seconds);
  // nearbyint rounds ties to even under the default rounding mode.
  long long millis = static_cast<long long>(std::nearbyint((seconds - whole) * 1000.0));
  // The fraction can round up to a full second, which has to be carried before the split into
  // minutes: 59.9996 gives 59 and 1000 milliseconds, then 60 and 0, and so "01:00".
  if (millis >= 1000) {
    whole += 1;
    millis -= 1000;
  }
  const long long hours = whole / 3600;
  const long long minutes = (whole % 3600) / 60;
  const long long secs = whole % 60;
  char buffer[64];
  if (hours > 0) {
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", hours, minutes, secs);
  } else {
    std::snprintf(buffer, sizeof buffer, "%02lld:%02lld", minutes, secs);
  }
  std::string text = buffer;
  if (millis != 0) {
    // The leading zeros matter: 50 milliseconds become "050", lose the trailing zero and end as
    // ".05". Since millis is not 0 here, at least one digit is left after the stripping loop.
    std::snprintf(buffer, sizeof buffer, "%03lld", millis);
    std::string fraction = buffer;
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text;
}

// Gives the shortest plain form for the fade fields, such as "2" or "1.5", with at most six
// significant digits. to_chars ignores the locale, so the decimal mark is a point, as
// parse_fade_value() expects.
std::string format_seconds(double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0.0) return "0";
  std::array<char, 64> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), seconds,
                                    std::chars_format::general, 6);
  // to_chars writes no terminating null, so the string is built from the start of the buffer up to
  // result.ptr.
  return std::string(buffer.data(), result.ptr);
}

// --------------------------------------------------------- fade spin box

FadeSpinBox::FadeSpinBox(const QString& text, QWidget* parent) : IntegerSpinBox(0, 4, 0, parent) {
  // The base class is set up with whole numbers; setting the text afterwards puts in a starting
  // value that may have a fraction, such as "1.5".
  set_text(text);
}

// Steps by a tenth of a second from whatever the field holds and lands on a whole tenth: 1.23 with
// delta 1 gives 1.33, then 1.3. Blank text counts as 0, and unreadable or out-of-range text
// restarts at 0.0 whatever the delta. The clamp keeps the result between 0 and MAX_FADE_SECONDS.
void FadeSpinBox::step(int delta) {
  const TimeParse parsed = parse_fade_value(to_std_string(text()));
  double next = 0.0;
  if (const double* current = std::get_if<double>(&parsed)) next = *current + 0.1 * delta;
  next = std::clamp(std::round(next * 10.0) / 10.0, 0.0, MAX_FADE_SECONDS);
  set_text(QString::number(next, 'f', 1));
}

// ------------------------------------------------------------------ dialog

namespace {

constexpr int FILE_BOX_WRAP = 320;
constexpr int GUIDANCE_WRAP = 460;
// Height kept for the title bar, heading, preview row and buttons when the
// form has to scroll on a small screen.
constexpr int RESERVED_HEIGHT = 220;
// The form keeps this height even if the screen minus RESERVED_HEIGHT leaves less, so that some
// rows stay visible to scroll through.
constexpr int MIN_FORM_HEIGHT = 160;
constexpr int SCROLL_SLACK = 16;

QLabel* row_label(const QString& text, QWidget* parent) {
  return make_label(text, display_font(10), "muted", parent);
}

// A combo box's accessible name on Linux is its current text; screen readers
// find its caption through the label relation the buddy gives.
QLabel* buddy_label(const QString& text, QWidget* buddy, QWidget* parent) {
  QLabel* label = row_label(text, parent);
  label->setBuddy(buddy);
  return label;
}

// With wrap at 0 the label stays on one line unless the caller turns word wrap on; a positive
// value both wraps the text and limits its width in pixels.
QLabel* hint_label(const QString& text, QWidget* parent, int wrap = 0) {
  QLabel* label = make_label(text, body_font(9), "subtle", parent);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  if (wrap > 0) {
    label->setWordWrap(true);
    label->setMaximumWidth(wrap);
  }
  return label;
}

// Long paths wrap at their separators instead of widening the dialog; very
// long ones are shortened in the middle (the tooltip keeps the whole text).
QString wrappable_path_text(const QString& text, const QFont& font) {
  // The limit is three times FILE_BOX_WRAP, 960 pixels in the given font, which is about three
  // lines of text in a box of that width.
  const QString shortened =
      QFontMetrics(font).elidedText(text, Qt::ElideMiddle, FILE_BOX_WRAP * 3);
  QString out;
  // Room for the worst case, a text of nothing but separators, where each character is followed by
  // an inserted break.
  out.reserve(shortened.size() * 2);
  int run = 0;
  for (QChar c : shortened) {
    out.append(c);
    ++run;
    if (c == '/' || c == '\\' || c.isSpace() || run >= 24) {
      // U+200B is an invisible space at which a line may break. It follows each slash or backslash
      // and also a run of 24 characters without a break, so a long file name can wrap too. A real
      // space allows a break already. The result is for display alone, because the extra
      // characters would spoil it as a path.
      if (!c.isSpace()) out.append(QChar(0x200B));
      run = 0;
    }
  }
  return out;
}

// A scroll area as tall as its form, but never taller than the screen allows.
class FormScrollArea : public QScrollArea {
 public:
  FormScrollArea(QWidget* parent, int width) : QScrollArea(parent), content_width(width) {}
  int content_width;
  // Takes the form's own height, or its height at content_width if wrapped text needs more, adds
  // the slack and limits the sum to the screen. On a screen with 1080 usable pixels the cap is
  // 1080 - 220 = 860, so a 700 pixel form gets 716 plus the frame, and a 900 pixel form gets 860
  // and scrolls.
  QSize sizeHint() const override {
    QSize hint = widget() ? widget()->sizeHint() : QScrollArea::sizeHint();
    // Wrapped hints are taller than the plain size hint says.
    if (widget() && widget()->hasHeightForWidth()) {
      hint.setHeight(std::max(hint.height(), widget()->heightForWidth(content_width)));
    }
    // Without a screen to ask, the cap stays at the form's own height and the slack is cut off
    // again.
    int cap = hint.height();
    // The screen the dialog opens on: over its parent until it is shown.
    const QWidget* dialog = window();
    const QWidget* over = dialog->isVisible() || !dialog->parentWidget() ? dialog : dialog->parentWidget()->window();
    if (const QScreen* screen = over->screen()) {
      cap = std::max(MIN_FORM_HEIGHT, screen->availableGeometry().height() - RESERVED_HEIGHT);
    }
    // A little slack: a scroll bar that comes and goes changes the wrapping.
    hint.setHeight(std::min(hint.height() + SCROLL_SLACK, cap) + 2 * frameWidth());
    return hint;
  }
  // Reports no minimum width and a small height, so the layout may shrink the area below its form
  // and let it scroll.
  QSize minimumSizeHint() const override { return {0, std::min(sizeHint().height(), MIN_FORM_HEIGHT)}; }
};

}  // namespace

// The base class is built first and takes the tile number from the parameter; only after that is
// the parameter moved into options_. From there on the body has to read options_.
TileEditDialog::TileEditDialog(QWidget* parent, TileEditOptions options)
    : ModalDialog(parent, QStringLiteral("Tile %1 Settings").arg(options.tile_number), WIDTH),
      options_(std::move(options)) {
  // The working copy of the path, which choosing, dropping and clearing a file change.
  // options_.tile keeps the values the dialog was opened with.
  file_path_ = options_.tile.file_path;
  // Has to run before _build_form(), which fills the combo box from this list.
  _build_follow_up_choices();
  // The preview timer fires once and is started again by the poll itself while a preview lasts.
  // The waveform and loudness timers below repeat until their poll receives a result.
  preview_poll_job_.setSingleShot(true);
  preview_poll_job_.setInterval(PREVIEW_POLL_MS);
  connect(&preview_poll_job_, &QTimer::timeout, this, [this] { _poll_preview_progress(); });
  peaks_poll_job_.setInterval(PEAKS_POLL_MS);
  connect(&peaks_poll_job_, &QTimer::timeout, this, [this] { _poll_peaks(); });
  loudness_poll_job_.setInterval(PEAKS_POLL_MS);
  connect(&loudness_poll_job_, &QTimer::timeout, this, [this] { _poll_loudness(); });
  // Waits for a pause in the changes: each edit of a time field restarts the 400 ms, so edits at
  // 0, 200 and 300 ms lead to one measurement at 700 ms.
  loudness_delay_.setSingleShot(true);
  loudness_delay_.setInterval(400);
  connect(&loudness_delay_, &QTimer::timeout, this, [this] { _start_loudness(); });
  // Held in a replaceable callable so that choose_file() does not depend on the system's file
  // dialog. An empty choice means the user backed out and becomes an empty optional.
  file_chooser = [](QWidget* owner) -> std::optional<std::string> {
    const QString chosen = QFileDialog::getOpenFileName(
        owner, QStringLiteral("Choose Audio File"), QString(),
        QStringLiteral("Audio Files (*.mp3 *.wav *.ogg);;MP3 Files (*.mp3);;All Files (*)"));
    if (chosen.isEmpty()) return std::nullopt;
    return to_std_string(chosen);
  };

  QVBoxLayout* body = container_layout();
  body->addWidget(make_label(windowTitle(), display_font(17), "text", container()));
  body->addSpacing(12);

  // The container's margins and outline, and room for a scroll bar.
  form_scroll_ = new FormScrollArea(container(), WIDTH - 2 * 21 - 14);
  form_scroll_->setWidgetResizable(true);
  form_scroll_->setFrameShape(QFrame::NoFrame);
  form_scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  form_scroll_->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  QWidget* form = _build_form();
  form_scroll_->setWidget(form);
  form_scroll_->viewport()->setAutoFillBackground(false);
  form->setAutoFillBackground(false);
  // The stretch gives spare height to the form. The preview row and the Cancel and Save buttons
  // are added outside the scroll area and therefore stay visible while the form scrolls.
  body->addWidget(form_scroll_, 1);
  body->addSpacing(16);
  body->addWidget(_build_preview_row());
  body->addSpacing(16);
  std::tie(cancel_button_, save_button_) = add_cancel_save_row([this] { submit(); });
  cancel_button_->setAccessibleName(QStringLiteral("Cancel"));
  save_button_->setAccessibleName(QStringLiteral("Save"));

  // These calls bring the widgets into their first state and need the form and the preview row to
  // exist. _refresh_media_details() also starts the waveform or loudness work for a file the tile
  // already has.
  _update_follow_up_state();
  _update_file_box();
  _set_preview_status(QString::fromUtf8(PREVIEW_OPENING_TEXT), false);
  _refresh_media_details();
  _update_preview_buttons();
  label_entry_->setFocus(Qt::OtherFocusReason);
}

// Stops the timers and cancels both workers before the members go. The jobs themselves capture
// copies of the callback and the path, not the dialog.
TileEditDialog::~TileEditDialog() {
  preview_poll_job_.stop();
  _stop_peaks();
  loudness_delay_.stop();
  loudness_poll_job_.stop();
  loudness_worker_.cancel();
}

// Builds the list of labels and tile indexes behind the follow-up box. Its first entry stands for
// no follow-up and holds no index, and the tile being edited is left out. Positions here equal
// positions in the combo box, which submit() relies on to turn the selection back into an index.
void TileEditDialog::_build_follow_up_choices() {
  follow_up_name_map_.emplace_back(NO_FOLLOW_UP, std::nullopt);
  for (const auto& [index, text] : options_.tile_options) {
    if (index == options_.current_tile_index) continue;
    std::string label = text;
    const auto taken = [this](const std::string& candidate) {
      return std::any_of(follow_up_name_map_.begin(), follow_up_name_map_.end(),
                         [&](const auto& entry) { return entry.first == candidate; });
    };
    // Makes equal names distinguishable: three tiles called "Rain" become "Rain", "Rain #2" and
    // "Rain #3". The suffix is added to the original text on each try, so suffixes do not pile up,
    // and a label that is already taken, such as a tile really named "Rain #2", is skipped.
    for (int suffix = 2; taken(label); ++suffix) label = text + " #" + std::to_string(suffix);
    follow_up_name_map_.emplace_back(label, index);
  }
}

// Fills a two-column grid from top to bottom. A caption goes in at row and its field at row++, so
// the two share a line, and the order of the statements decides the order on screen. Start values
// are set before the signals are connected, which keeps handlers from running while widgets they
// use are still missing.
QWidget* TileEditDialog::_build_form() {
  auto* form = new QWidget();
  auto* grid = new QGridLayout(form);
  grid->setContentsMargins(0, 0, 6, 0);
  grid->setHorizontalSpacing(14);
  // Tight enough that the whole form shows on a 1360x860 screen.
  grid->setVerticalSpacing(6);
  grid->setColumnStretch(1, 1);
  const AudioTile& tile = options_.tile;
  int row = 0;

  // Label.
  std::string initial_label = tile.label;
  // A tile without a label starts with the name derived from its file. _set_audio_file()
  // recognises that name later and replaces it along with the file.
  if (initial_label.empty()) initial_label = suggested_tile_label_from_path(tile.file_path);
  label_entry_ = new QLineEdit(to_qstring(initial_label), form);
  label_entry_->setFont(body_font(10));
  limit_entry_length(label_entry_, TILE_LABEL_MAX_LENGTH);
  label_entry_->setAccessibleName(QStringLiteral("Tile label"));
  apply_entry_style(label_entry_);
  // Shows the beginning of a label that is longer than the field, where the cursor would otherwise
  // stand at its end.
  label_entry_->setCursorPosition(0);
  grid->addWidget(row_label(QStringLiteral("Tile label"), form), row, 0);
  grid->addWidget(label_entry_, row++, 1);
  grid->addWidget(
      hint_label(QStringLiteral("Optional. Leave it blank or keep the default to use the audio "
                                "file name on the tile."),
                 form),
      row++, 1);

  // Colour.
  color_combo_ = new QComboBox(form);
  color_combo_->setFont(body_font(10));
  color_combo_->setAccessibleName(QStringLiteral("Tile color"));
  color_combo_->setCursor(Qt::PointingHandCursor);
  for (const TileColorPreset& preset : TILE_COLOR_PRESETS) color_combo_->addItem(to_qstring(preset.key));
  // An unknown colour key gives index -1 and so no selection; submit() then falls back to
  // DEFAULT_COLOR_KEY.
  color_combo_->setCurrentIndex(color_combo_->findText(to_qstring(tile.color_key)));
  grid->addWidget(buddy_label(QStringLiteral("Tile color"), color_combo_, form), row, 0);
  grid->addWidget(color_combo_, row++, 1);

  // File box with its buttons and drop hint.
  file_frame_ = new QWidget(form);
  auto* file_column = new QVBoxLayout(file_frame_);
  file_column->setContentsMargins(0, 0, 0, 0);
  file_column->setSpacing(8);
  file_box_ = new QLabel(file_frame_);
  file_box_->setFont(body_font(10));
  file_box_->setWordWrap(true);
  file_box_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // Ignored makes the layout disregard the text's width, so a long path wraps inside the column
  // and does not push the dialog wider.
  file_box_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  file_box_->setAccessibleName(QStringLiteral("Cue audio file"));
  file_box_->setStyleSheet(QStringLiteral("QLabel { background-color: %1; color: %2; padding: 10px;"
                                          " border: 1px solid %3; }")
                               .arg(theme_qcolor_text("input"), theme_qcolor_text("text"),
                                    theme_qcolor_text("input_border")));
  file_column->addWidget(file_box_);
  auto* file_buttons = new QHBoxLayout();
  file_buttons->setSpacing(8);
  choose_button_ = make_button(QStringLiteral("Choose Audio File"), "primary", false, file_frame_);
  clear_button_ = make_button(QStringLiteral("Clear File"), "secondary", false, file_frame_);
  choose_button_->setAccessibleName(choose_button_->text());
  clear_button_->setAccessibleName(clear_button_->text());
  file_buttons->addWidget(choose_button_);
  file_buttons->addWidget(clear_button_);
  file_buttons->addStretch(1);
  file_column->addLayout(file_buttons);
  drop_hint_ = hint_label(
      DND_AVAILABLE ? QStringLiteral("Drag and drop an MP3, WAV, or OGG file onto the cue file box.")
                    : QStringLiteral("Choose an audio file here. Drag and drop works once the "
                                     "drop extension is installed."),
      file_frame_);
  file_column->addSpacing(-2);
  file_column->addWidget(drop_hint_);
  connect(choose_button_, &QPushButton::clicked, this, [this] { choose_file(); });
  connect(clear_button_, &QPushButton::clicked, this, [this] { clear_file(); });
  // Both the frame and the label inside it take drops, because the pointer may be over either one.
  // eventFilter() handles the two alike.
  for (QWidget* target : {file_frame_, static_cast<QWidget*>(file_box_)}) {
    target->setAcceptDrops(true);
    target->installEventFilter(this);
  }
  grid->addWidget(row_label(QStringLiteral("Cue audio file"), form), row, 0,
                  Qt::AlignTop | Qt::AlignLeft);
  grid->addWidget(file_frame_, row++, 1);

  grid->addWidget(
      hint_label(QStringLiteral("Use start and end times to play only part of a file. Examples: "
                                "23, 00:23, or 1:02:03. Leave end blank to play to the end, or "
                                "drag the visual bar below while the preview playhead shows the "
                                "current cue position."),
                 form, GUIDANCE_WRAP),
      row++, 1);

  // Segment fields.
  auto* segment = new QHBoxLayout();
  segment->setSpacing(8);
  start_entry_ = new QLineEdit(to_qstring(format_time_input(tile.clip_start)), form);
  // A clip without an end shows an empty field, which parse_optional_time_value() reads back as no
  // end.
  end_entry_ = new QLineEdit(tile.clip_end ? to_qstring(format_time_input(*tile.clip_end)) : QString(), form);
  for (auto [entry, name] : {std::pair{start_entry_, "Start"}, std::pair{end_entry_, "End"}}) {
    entry->setFont(body_font(10));
    entry->setAccessibleName(QString::fromUtf8(name));
    apply_entry_style(entry);
    segment->addWidget(make_label(QString::fromUtf8(name), body_font(10), "muted", form));
    segment->addWidget(entry, 1);
    connect(entry, &QLineEdit::textChanged, this, [this] { _sync_selector_from_fields(); });
    // A second handler of its own, so that it also runs when dragging in the selector writes the
    // fields. In that case the first handler returns early, but the loudness still has to be
    // measured for the new range.
    connect(entry, &QLineEdit::textChanged, this, [this] {
      if (options_.loudness_callback && media_duration_) loudness_delay_.start();
    });
  }
  grid->addWidget(row_label(QStringLiteral("Cue segment"), form), row, 0, Qt::AlignTop | Qt::AlignLeft);
  grid->addLayout(segment, row++, 1);

  // Dragging updates the fields with the sync back to the selector switched off. That sync would
  // also have refreshed the badge, so the badge is updated here.
  selector_ = new ClipRangeSelector(form, [this](double start, std::optional<double> end) {
    _sync_fields_from_selector(start, end);
    _show_duration();
  });
  grid->addWidget(selector_, row++, 1);
  // An empty row, used as a small gap between the selector and the fades.
  grid->setRowMinimumHeight(row++, 2);

  // Fades.
  auto* fades = new QHBoxLayout();
  fades->setSpacing(8);
  fade_in_spin_ = new FadeSpinBox(to_qstring(format_seconds(tile.fade_in)), form);
  fade_out_spin_ = new FadeSpinBox(to_qstring(format_seconds(tile.fade_out)), form);
  for (auto [spin, name] : {std::pair{fade_in_spin_, "Fade in"}, std::pair{fade_out_spin_, "Fade out"}}) {
    spin->line_edit()->setAccessibleName(QString::fromUtf8(name));
    apply_entry_style(spin);
    fades->addWidget(make_label(QString::fromUtf8(name), body_font(10), "muted", form));
    fades->addWidget(spin);
  }
  // The cue's own level sits with the fades: both shape how the cue sounds.
  level_spin_ = new QDoubleSpinBox(form);
  // The C locale keeps the decimal point whatever the user's locale is, in line with the time and
  // fade fields.
  level_spin_->setLocale(QLocale::c());
  level_spin_->setRange(MIN_GAIN_DB, MAX_GAIN_DB);
  level_spin_->setSingleStep(GAIN_STEP_DB);
  level_spin_->setDecimals(1);
  level_spin_->setSuffix(QStringLiteral(" dB"));
  // Snaps a stored level to the nearest step: if the step were 0.5, -3.3 would become -6.6 steps,
  // then -7, and so -3.5. The range and the decimals are set first because setValue() applies both
  // to what it is given.
  level_spin_->setValue(std::round(tile.gain_db / GAIN_STEP_DB) * GAIN_STEP_DB);
  level_spin_->setFont(body_font(10));
  level_spin_->setAccessibleName(QStringLiteral("Level"));
  level_spin_->setToolTip(QStringLiteral("The cue's own level, from -40 dB to +6 dB, before the master volume."));
  apply_entry_style(level_spin_);
  fades->addSpacing(8);
  fades->addWidget(make_label(QStringLiteral("Level"), body_font(10), "muted", form));
  fades->addWidget(level_spin_);
  fades->addStretch(1);
  grid->addWidget(row_label(QStringLiteral("Fades"), form), row, 0, Qt::AlignTop | Qt::AlignLeft);
  grid->addLayout(fades, row++, 1);
  // What Even loudness measured and adds, under the level it adds to.
  loudness_label_ = make_label(QString(), body_font(9), "muted", form);
  loudness_label_->setWordWrap(true);
  loudness_label_->setAccessibleName(QStringLiteral("Loudness"));
  // Hidden until _start_loudness() has something to measure. Without a loudness callback the line
  // never appears.
  loudness_label_->setVisible(false);
  grid->addWidget(loudness_label_, row++, 1);

  // Loop and layer side by side, each over its hint: one row of the form
  // instead of two, so the whole editor still fits from 1360x860 up.
  auto* playback = new QGridLayout();
  playback->setHorizontalSpacing(16);
  playback->setVerticalSpacing(4);
  // Sets the check mark before returning, so handlers connected by the caller do not see the
  // initial value as a change.
  const auto playback_check = [&](const QString& text, bool checked) {
    auto* check = new QCheckBox(text, form);
    check->setFont(body_font(10));
    check->setAccessibleName(check->text());
    check->setCursor(Qt::PointingHandCursor);
    check->setStyleSheet(QStringLiteral("QCheckBox { color: %1; }").arg(theme_qcolor_text("text")));
    check->setChecked(checked);
    return check;
  };
  const auto playback_hint = [&](const QString& text) {
    QLabel* hint = hint_label(text, form);
    hint->setWordWrap(true);
    return hint;
  };
  loop_check_ = playback_check(QStringLiteral("Loop this cue until it is stopped"), tile.loop_enabled);
  // Connected after the initial state was set: the handler uses follow_up_combo_, which is created
  // further down. The constructor calls _update_follow_up_state() once the form is complete.
  connect(loop_check_, &QCheckBox::toggled, this, [this] { _update_follow_up_state(); });
  playback->addWidget(loop_check_, 0, 0);
  playback->addWidget(playback_hint(QStringLiteral("Useful for ambience beds, rain, room tone, or "
                                                   "underscore that should keep playing.")),
                      1, 0);
  layer_check_ = playback_check(QStringLiteral("Play over other cues"), tile.layer);
  playback->addWidget(layer_check_, 0, 1);
  playback->addWidget(playback_hint(QStringLiteral("Keeps playing when other tiles start, and starts without "
                                                   "stopping them. Use it for beds, rain, room tone or music "
                                                   "under effects.")),
                      1, 1);
  playback->setColumnStretch(0, 1);
  playback->setColumnStretch(1, 1);
  grid->addLayout(playback, row++, 1);

  // Follow-up.
  auto* follow = new QVBoxLayout();
  follow->setSpacing(4);
  follow_up_combo_ = new QComboBox(form);
  follow_up_combo_->setFont(body_font(10));
  follow_up_combo_->setAccessibleName(QStringLiteral("When finished"));
  follow_up_combo_->setCursor(Qt::PointingHandCursor);
  // Long tile names must not widen the dialog.
  follow_up_combo_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  follow_up_combo_->setMinimumContentsLength(20);
  int preselected = 0;
  for (std::size_t i = 0; i < follow_up_name_map_.size(); ++i) {
    follow_up_combo_->addItem(to_qstring(follow_up_name_map_[i].first));
    // The closed box may cut off a long name, so the tooltip carries the full text of each entry.
    follow_up_combo_->setItemData(static_cast<int>(i), to_qstring(follow_up_name_map_[i].first),
                                  Qt::ToolTipRole);
    // Takes the first entry with the stored index. If the stored tile is not in the list, for
    // instance because it is the tile being edited, the selection stays at 0, no follow-up.
    if (preselected == 0 && tile.next_tile_index && follow_up_name_map_[i].second == tile.next_tile_index) {
      preselected = static_cast<int>(i);
    }
  }
  follow_up_combo_->setCurrentIndex(preselected);
  follow->addWidget(follow_up_combo_);
  follow->addWidget(hint_label(
      QStringLiteral("Automatically play another tile right after this cue ends."), form));
  grid->addWidget(buddy_label(QStringLiteral("When finished"), follow_up_combo_, form), row, 0,
                  Qt::AlignTop | Qt::AlignLeft);
  grid->addLayout(follow, row++, 1);

  // The pad that fires this tile: a row of the form like the others, so it
  // scrolls with them and takes no height of its own below the form.
  if (options_.midi_learn) {
    midi_learn_row_ = new MidiLearnRow(QStringLiteral("MIDI pad"), options_.midi_learn, form);
    // The caption in the first column replaces the row's own one, which keeps this row aligned
    // with the others.
    midi_learn_row_->caption_label()->hide();
    grid->addWidget(row_label(QStringLiteral("MIDI pad"), form), row, 0, Qt::AlignVCenter | Qt::AlignLeft);
    grid->addWidget(midi_learn_row_, row++, 1);
  }

  // Duration badge.
  auto* badge_row = new QHBoxLayout();
  badge_row->setSpacing(10);
  duration_badge_ = new QLabel(form);
  duration_badge_->setFont(display_font(9));
  duration_badge_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  badge_row->addWidget(duration_badge_, 1);
  badge_row->addWidget(hint_label(QStringLiteral("Fade in/out can be 0 to 4 seconds."), form));
  // Spans both columns, since the badge row has no caption of its own.
  grid->addLayout(badge_row, row++, 0, 1, 2);
  return form;
}

QWidget* TileEditDialog::_build_preview_row() {
  auto* row_widget = new QWidget(container());
  auto* row = new QHBoxLayout(row_widget);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  preview_button_ = make_button(QStringLiteral("Preview Selection"), "primary", false, row_widget);
  pause_button_ = make_button(QStringLiteral("Pause Preview"), "secondary", false, row_widget);
  stop_button_ = make_button(QStringLiteral("Stop Preview"), "secondary", false, row_widget);
  for (QPushButton* button : {preview_button_, pause_button_, stop_button_}) {
    button->setAccessibleName(button->text());
    row->addWidget(button);
  }
  row->addSpacing(4);
  preview_status_ = make_label(QString(), body_font(9), "subtle", row_widget);
  preview_status_->setWordWrap(true);
  preview_status_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // A long message wraps within the space the buttons leave and does not widen the row; its
  // tooltip holds the whole text.
  preview_status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  row->addWidget(preview_status_, 1);
  connect(preview_button_, &QPushButton::clicked, this, [this] { preview_selection(); });
  connect(pause_button_, &QPushButton::clicked, this, [this] { toggle_preview_pause(); });
  connect(stop_button_, &QPushButton::clicked, this, [this] { stop_preview(); });
  return row_widget;
}

// The cast needs exactly the type that submit() passes to finish(); another type would throw
// std::bad_any_cast.
std::optional<TileEditResult> TileEditDialog::value() const {
  if (!has_result()) return std::nullopt;
  return std::any_cast<TileEditResult>(result());
}

void TileEditDialog::_show_error(const QString& title, const QString& message) {
  QMessageBox::critical(this, title, message);
}

// ------------------------------------------------------------ file state

void TileEditDialog::_update_file_box() {
  const std::string path = trim_unicode(file_path_);
  QString text;
  if (path.empty()) {
    text = QString::fromUtf8(NO_FILE_TEXT);
  } else if (path.starts_with("bundle://")) {
    const std::size_t separator = path.find_last_of("/\\");
    text = QStringLiteral("Bundled demo audio: ") + to_qstring(path.substr(separator + 1));
  } else if (const std::optional<std::string> imported = path.starts_with("managed://") &&
                                                            options_.imported_name_callback
                                                        ? options_.imported_name_callback(path)
                                                        : std::nullopt) {
    // Reached when the path is a managed one, the callback is set and it knows a name. If one of
    // these fails, the branch below shows the reference as it is.
    text = QStringLiteral("Imported audio: ") + to_qstring(*imported);
  } else {
    text = to_qstring(path);
  }
  // The label gets the text with break marks and the tooltip the plain text, so the full path can
  // be read there unshortened.
  file_box_->setText(wrappable_path_text(text, file_box_->font()));
  file_box_->setToolTip(text);
}

void TileEditDialog::_set_badge(const QString& text, bool error) {
  duration_badge_->setText(text);
  // The badge may be narrower than its text, as its width does not follow the contents; the
  // tooltip shows the rest.
  duration_badge_->setToolTip(text);
  const QString background = error ? QString::fromUtf8(BADGE_ERROR_BACKGROUND) : theme_qcolor_text("accent_soft");
  const QString colour = error ? QString::fromUtf8(FAILURE_COLOR) : theme_qcolor_text("accent_hover");
  duration_badge_->setStyleSheet(
      QStringLiteral("QLabel { background-color: %1; color: %2; padding: 4px 10px; }").arg(background, colour));
}

// Looks up the current file's length and resets everything that depends on it. Work for the
// previous file is cancelled first, so that a late result cannot appear beside the new one. Then
// it either clears the selector, for no file or an unreadable length, or sets the length and
// starts the waveform.
void TileEditDialog::_refresh_media_details() {
  const std::string path = trim_unicode(file_path_);
  _stop_peaks();
  loudness_delay_.stop();
  loudness_poll_job_.stop();
  loudness_worker_.cancel();
  if (loudness_label_) loudness_label_->setVisible(false);
  if (path.empty()) {
    media_duration_.reset();
    selector_->clear();
    _set_badge(QString::fromUtf8(NO_DURATION_TEXT), false);
    return;
  }
  // Without a duration callback the length stays empty with no message, and the badge shows its
  // general text for an unavailable duration.
  MediaLength length{std::nullopt, ""};
  if (options_.duration_callback) length = options_.duration_callback(file_path_);
  if (!length.first || !std::isfinite(*length.first)) {
    media_duration_.reset();
    const std::string& message = length.second;
    // The wording of the message decides which explanation the selector gives, compared without
    // regard to case. A change to that wording at its source would lead to the general text.
    if (casefold(message).find("could not be found") != std::string::npos) {
      selector_->clear(QStringLiteral(
          "The visual cue selector is unavailable because the file could not be found."));
    } else {
      selector_->clear(QStringLiteral("Vantrel could not load the visual cue selector for this file."));
    }
    _set_badge(message.empty() ? QStringLiteral("Duration unavailable for this file.") : to_qstring(message),
               true);
    return;
  }
  // The length has to be stored before the sync, which does nothing while media_duration_ is
  // empty. The selector likewise gets its duration before a range is set on it.
  media_duration_ = *length.first;
  selector_->set_duration(media_duration_);
  _sync_selector_from_fields();
  _show_duration();
  _start_peaks();
}

// ---------------------------------------------------------------- waveform

void TileEditDialog::_start_peaks() {
  if (!options_.peaks_callback) {
    _start_loudness();
    return;
  }
  selector_->set_waveform_state(ClipRangeSelector::Waveform::reading);
  // Captures copies of the callback and the path, so the job does not touch the dialog's members
  // while the user goes on editing. The function passed to the job lets it notice a cancellation.
  peaks_worker_.start([callback = options_.peaks_callback, reference = file_path_](
                          const std::function<bool()>& cancelled) { return callback(reference, cancelled); });
  peaks_poll_job_.start();
}

void TileEditDialog::_stop_peaks() {
  peaks_poll_job_.stop();
  peaks_worker_.cancel();
}

// Runs on each tick and returns until the worker has a result. Peaks go to the selector, a failure
// is shown there, and a cancelled reading changes nothing in it.
void TileEditDialog::_poll_peaks() {
  std::optional<PeaksResult> result = peaks_worker_.poll();
  if (!result) return;
  peaks_poll_job_.stop();
  if (result->peaks) {
    selector_->set_peaks(std::move(result->peaks));
  } else if (!result->cancelled) {
    selector_->set_waveform_state(ClipRangeSelector::Waveform::failed);
  }
  // After the peaks, so the waveform never waits for the slower measurement.
  _start_loudness();
}

// ---------------------------------------------------------------- loudness

void TileEditDialog::_start_loudness() {
  loudness_delay_.stop();
  loudness_poll_job_.stop();
  loudness_worker_.cancel();
  if (!options_.loudness_callback) return;
  const std::string path = trim_unicode(file_path_);
  const TimeParse start = parse_time_value(to_std_string(start_entry_->text()));
  const OptionalTimeParse end = parse_optional_time_value(to_std_string(end_entry_->text()));
  const double* start_value = std::get_if<double>(&start);
  const auto* end_value = std::get_if<std::optional<double>>(&end);
  if (path.empty() || !media_duration_ || !start_value || !end_value) {
    loudness_label_->setVisible(false);
    return;
  }
  loudness_label_->setText(QStringLiteral("Measuring loudness\u2026"));
  loudness_label_->setVisible(true);
  // The new line makes the form taller, so the scroll area has to report its size again before the
  // dialog fits its height. Before the dialog is shown, as during construction, this is skipped.
  if (isVisible()) {
    form_scroll_->updateGeometry();
    fit_height();
  }
  // The job works on copies of the callback, path and range. The worker delivers a PeaksResult, so
  // the loudness result is repacked into one with its peaks left unset.
  loudness_worker_.start([callback = options_.loudness_callback, reference = file_path_,
                          clip = ClipSpan{*start_value, *end_value}](const std::function<bool()>& cancelled) {
    LoudnessResult measured = callback(reference, clip, cancelled);
    PeaksResult result;
    result.loudness = measured.loudness;
    result.message = std::move(measured.message);
    result.cancelled = measured.cancelled;
    return result;
  });
  loudness_poll_job_.start();
}

void TileEditDialog::_poll_loudness() {
  std::optional<PeaksResult> result = loudness_worker_.poll();
  if (!result) return;
  loudness_poll_job_.stop();
  // A cancelled measurement has no outcome to show, so the line keeps its text.
  if (result->cancelled) return;
  const std::string text = result->loudness
                               ? loudness_sentence(*result->loudness, options_.loudness_target_lufs)
                               : std::string(LOUDNESS_UNREADABLE_SENTENCE);
  loudness_label_->setText(to_qstring(text));
  // The tooltip gives the detailed reason after a failure and is emptied after a success, so an
  // old reason does not linger.
  loudness_label_->setToolTip(result->loudness ? QString() : to_qstring(result->message));
  // The line arrives after the dialog was sized; without this the form
  // would scroll by its height.
  if (isVisible()) {
    form_scroll_->updateGeometry();
    fit_height();
  }
}

// Passes typed times on to the selector. It does nothing while the selector itself is writing the
// fields, or while no file length is known.
void TileEditDialog::_sync_selector_from_fields() {
  if (suppress_clip_sync_ || !media_duration_) return;
  const TimeParse start = parse_time_value(to_std_string(start_entry_->text()));
  const OptionalTimeParse end = parse_optional_time_value(to_std_string(end_entry_->text()));
  // Typing may pass through unreadable states: keep the last range quietly.
  const double* start_value = std::get_if<double>(&start);
  const auto* end_value = std::get_if<std::optional<double>>(&end);
  if (!start_value || !end_value) return;
  // Typing an end of "15" with a start of 10 passes through "1", which lies before the start. Such
  // a range is skipped and the selector moves when the second digit arrives.
  if (*end_value && **end_value <= *start_value) return;
  selector_->set_range(*start_value, *end_value);
  _show_duration();
}

void TileEditDialog::_show_duration() {
  if (!media_duration_) return;
  // The trimmed cue's own length beside the file's.
  const std::string file = format_timecode(*media_duration_);
  // The values come from the selector and not from the fields, so the badge describes the last
  // valid range while a field is half typed.
  const double start = selector_->start_seconds();
  // A start below 0.05 seconds with no end counts as the whole file and shows its length alone. A
  // cue from 10 to 25 seconds shows 15 seconds with the file's length behind it.
  const bool whole = start < 0.05 && !selector_->end_seconds();
  _set_badge(to_qstring(whole ? "Duration: " + file
                              : "Duration: " + format_selector_time(selector_->resolved_end() - start) +
                                    " (file " + file + ")"),
             false);
}

// Writes a dragged range into the fields. Each setText() fires textChanged at once, so without the
// flag the first one would send the new start together with the old end back to the selector.
void TileEditDialog::_sync_fields_from_selector(double start, std::optional<double> end) {
  suppress_clip_sync_ = true;
  // Clears the flag when the function is left, also by an exception; if it stayed set, typed times
  // would no longer reach the selector.
  struct Release {
    bool& flag;
    ~Release() { flag = false; }
  } release{suppress_clip_sync_};
  start_entry_->setText(to_qstring(format_time_input(start)));
  end_entry_->setText(end ? to_qstring(format_time_input(*end)) : QString());
}

// A looping cue does not finish by itself, so it has no follow-up to choose. Otherwise the box is
// usable once the list holds more than its first entry, the one for no follow-up.
void TileEditDialog::_update_follow_up_state() {
  if (loop_check_->isChecked()) {
    follow_up_combo_->setEnabled(false);
  } else {
    follow_up_combo_->setEnabled(follow_up_name_map_.size() > 1);
  }
}

void TileEditDialog::choose_file() {
  if (!file_chooser) return;
  const std::optional<std::string> chosen = file_chooser(this);
  if (chosen && !chosen->empty()) _set_audio_file(*chosen);
}

// Switches the dialog to another file, whether chosen or dropped. The names derived from the old
// and new paths are worked out before file_path_ changes, because the old one is needed to tell an
// automatic label from a typed one.
void TileEditDialog::_set_audio_file(const std::string& path) {
  const std::string previous = trim_unicode(file_path_);
  const std::string previous_auto = suggested_tile_label_from_path(previous);
  const std::string new_auto = suggested_tile_label_from_path(path);
  const std::string current_label = trim_unicode(to_std_string(label_entry_->text()));
  _stop_preview_silently();
  file_path_ = path;
  // Clip times and fades belong to the old audio and are reset for a different file. Choosing the
  // same file again keeps them.
  if (trim_unicode(path) != previous) {
    start_entry_->setText(QStringLiteral("00:00"));
    end_entry_->clear();
    fade_in_spin_->set_text(QStringLiteral("0"));
    fade_out_spin_->set_text(QStringLiteral("0"));
  }
  // The label follows the file while it is blank, equals the suggested label or equals the name
  // derived from the old file. A label the user made up stays.
  if (current_label.empty() || current_label == options_.suggested_label ||
      current_label == previous_auto) {
    label_entry_->setText(to_qstring(new_auto));
  }
  _update_file_box();
  _set_preview_status(QString::fromUtf8(PREVIEW_OPENING_TEXT), false);
  // Comes after the field resets, which may have started the loudness delay while the old length
  // still applied; this call stops that delay.
  _refresh_media_details();
  _update_preview_buttons();
}

void TileEditDialog::clear_file() {
  // Derived before file_path_ is cleared, so that an automatic label can be recognised and
  // removed. Other labels are kept.
  const std::string automatic = suggested_tile_label_from_path(trim_unicode(file_path_));
  _stop_preview_silently();
  const std::string label = trim_unicode(to_std_string(label_entry_->text()));
  if (label.empty() || label == automatic) label_entry_->clear();
  file_path_.clear();
  _update_file_box();
  start_entry_->setText(QStringLiteral("00:00"));
  end_entry_->clear();
  fade_in_spin_->set_text(QStringLiteral("0"));
  fade_out_spin_->set_text(QStringLiteral("0"));
  _stop_peaks();
  // The length goes before _start_loudness(), which stops the delay the field changes may have
  // started. With no path left, it hides the line and starts no job.
  media_duration_.reset();
  _start_loudness();  // no file: no line
  selector_->clear();
  _set_badge(QString::fromUtf8(NO_DURATION_TEXT), false);
  _set_preview_status(QString::fromUtf8(PREVIEW_OPENING_TEXT), false);
  _update_preview_buttons();
}

// A drop holds either a usable path or a reason why there is none; an empty reason is replaced by
// DROP_FALLBACK_MESSAGE.
void TileEditDialog::drop_audio(const DropResult& dropped) {
  if (!dropped.first) {
    _show_error(QStringLiteral("Unsupported Audio Drop"),
                to_qstring(dropped.second.empty() ? std::string(DROP_FALLBACK_MESSAGE) : dropped.second));
    return;
  }
  _set_audio_file(*dropped.first);
}

bool TileEditDialog::eventFilter(QObject* watched, QEvent* event) {
  if (watched == file_frame_ || watched == file_box_) {
    if (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove) {
      // The cast holds for both event types, because QDragEnterEvent derives from QDragMoveEvent.
      // Data that cannot hold paths falls through to the base class.
      auto* drag = static_cast<QDragMoveEvent*>(event);
      if (mime_may_hold_paths(drag->mimeData())) {
        drag->acceptProposedAction();
        return true;
      }
    } else if (event->type() == QEvent::Drop) {
      auto* drop = static_cast<QDropEvent*>(event);
      drop->acceptProposedAction();
      // The path is read now, while the event's data is valid, and travels into the delayed call
      // as a copy. Naming the dialog as context drops that call if the dialog is destroyed first.
      const DropResult dropped = first_supported_audio_path(drop->mimeData());
      // The box opens only after the drag source has been answered.
      QTimer::singleShot(0, this, [this, dropped] { drop_audio(dropped); });
      return true;
    }
  }
  return ModalDialog::eventFilter(watched, event);
}

// -------------------------------------------------------- validation, save

std::variant<AudioSettings, std::string> TileEditDialog::_build_audio_settings() const {
  const std::string path = trim_unicode(file_path_);
  if (path.empty()) return std::string("Choose an audio file first.");
  const TimeParse start = parse_time_value(to_std_string(start_entry_->text()));
  if (const auto* message = std::get_if<std::string>(&start)) return *message;
  const OptionalTimeParse end = parse_optional_time_value(to_std_string(end_entry_->text()));
  if (const auto* message = std::get_if<std::string>(&end)) return *message;
  const TimeParse fade_in = parse_fade_value(to_std_string(fade_in_spin_->text()));
  if (const auto* message = std::get_if<std::string>(&fade_in)) return *message;
  const TimeParse fade_out = parse_fade_value(to_std_string(fade_out_spin_->text()));
  if (const auto* message = std::get_if<std::string>(&fade_out)) return *message;

  AudioSettings settings;
  settings.file_path = path;
  settings.clip_start = std::get<double>(start);
  settings.clip_end = std::get<std::optional<double>>(end);
  settings.fade_in = std::get<double>(fade_in);
  settings.fade_out = std::get<double>(fade_out);
  settings.loop_playback = loop_check_->isChecked();
  // Snapped to the step in the same way as in submit(), so the preview plays the level that would
  // be saved.
  settings.gain_db = std::round(level_spin_->value() / GAIN_STEP_DB) * GAIN_STEP_DB;

  if (settings.clip_end && *settings.clip_end <= settings.clip_start) {
    return std::string("End time must be after the start time.");
  }
  // Without a known length these two checks are left out. The limits differ: a start equal to the
  // length is refused, as nothing would be left to play, while an end equal to it is accepted.
  if (media_duration_) {
    if (settings.clip_start >= *media_duration_) {
      return std::string("Start time must be inside the selected audio file.");
    }
    if (settings.clip_end && *settings.clip_end > *media_duration_) {
      return std::string("End time cannot be longer than the selected audio file.");
    }
  }
  const std::optional<double> segment_end = settings.clip_end ? settings.clip_end : media_duration_;
  // The two fades may fill the segment but not exceed it. With a start of 10, no end and a 12
  // second file, 2 seconds remain, so fades of 1.5 and 1 are refused and 1 and 1 pass. If neither
  // an end nor a length is known, the check is skipped.
  if (segment_end && settings.fade_in + settings.fade_out > *segment_end - settings.clip_start) {
    return std::string("Fade in and fade out together cannot be longer than the selected cue segment.");
  }
  return settings;
}

// Validates and collects the result, then closes through finish(). On an error it returns before
// the preview is stopped, so both the input and a running preview stay as they were. Without a
// file the timing fields are not checked, and clip and fades keep the result's initial values.
void TileEditDialog::submit() {
  TileEditResult result;
  result.label = trim_unicode(to_std_string(label_entry_->text()));
  result.file_path = trim_unicode(file_path_);
  if (!result.file_path.empty()) {
    const auto built = _build_audio_settings();
    if (const auto* message = std::get_if<std::string>(&built)) {
      _show_error(QStringLiteral("Cue Timing Invalid"),
                  message->empty() ? QStringLiteral("Please review the cue timing settings.")
                                   : to_qstring(*message));
      return;
    }
    const AudioSettings& settings = std::get<AudioSettings>(built);
    result.clip_start = settings.clip_start;
    result.clip_end = settings.clip_end;
    result.fade_in = settings.fade_in;
    result.fade_out = settings.fade_out;
  }
  result.gain_db = std::round(level_spin_->value() / GAIN_STEP_DB) * GAIN_STEP_DB;
  _stop_preview_silently();
  _stop_peaks();
  const std::string colour = to_std_string(color_combo_->currentText());
  result.color_key = find_tile_color_preset(colour) ? colour : std::string(DEFAULT_COLOR_KEY);
  result.loop_enabled = loop_check_->isChecked();
  result.layer = layer_check_->isChecked();
  // A looping cue is saved without a follow-up, even if one was selected before the box was
  // disabled.
  if (!result.loop_enabled) {
    const int index = follow_up_combo_->currentIndex();
    // The combo box reports -1 when nothing is selected, so the index is checked before it is used
    // on the list.
    if (index >= 0 && static_cast<std::size_t>(index) < follow_up_name_map_.size()) {
      result.next_tile_index = follow_up_name_map_[static_cast<std::size_t>(index)].second;
    }
  }
  finish(result);
}

// Ends the preview and the waveform reading before the base class closes the dialog; otherwise the
// preview could play on after it.
void TileEditDialog::cancel() {
  _stop_preview_silently();
  _stop_peaks();
  ModalDialog::cancel();
}

void TileEditDialog::keyPressEvent(QKeyEvent* event) {
  // Plain Escape goes through cancel(), so the preview is stopped as well. Escape with a modifier
  // and other keys are left to the base class.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    event->accept();
    cancel();
    return;
  }
  ModalDialog::keyPressEvent(event);
}

// ------------------------------------------------------------------ preview

void TileEditDialog::_set_preview_status(const QString& text, bool failure) {
  preview_status_failure_ = failure;
  preview_status_->setText(text);
  preview_status_->setToolTip(text);
  set_label_colors(preview_status_, failure ? std::string_view(FAILURE_COLOR) : std::string_view("subtle"));
}

// Derives the buttons from the path and the two preview flags, so it has to be called after a
// change to any of them. Pause and stop need a running or paused preview.
void TileEditDialog::_update_preview_buttons() {
  const bool has_file = !trim_unicode(file_path_).empty();
  preview_button_->setEnabled(has_file);
  pause_button_->setEnabled(has_file && preview_active_);
  stop_button_->setEnabled(has_file && preview_active_);
  pause_button_->setText(preview_paused_ ? QStringLiteral("Resume Preview") : QStringLiteral("Pause Preview"));
  pause_button_->setAccessibleName(pause_button_->text());
}

void TileEditDialog::_start_preview_poll() {
  preview_poll_job_.stop();
  preview_poll_job_.start();
}

void TileEditDialog::_cancel_preview_poll() { preview_poll_job_.stop(); }

// Starts a preview of the settings as they stand, without saving them. Problems appear in the
// status line and not in an error box. Invalid settings return before the player is called and
// leave a preview that is already running alone.
void TileEditDialog::preview_selection() {
  const auto built = _build_audio_settings();
  if (const auto* message = std::get_if<std::string>(&built)) {
    _set_preview_status(message->empty() ? QStringLiteral("Preview settings are invalid.") : to_qstring(*message),
                        true);
    return;
  }
  const AudioSettings& settings = std::get<AudioSettings>(built);
  // Starts out as a failure, so a missing preview callback ends in the same branch as a player
  // that refuses.
  OkMessage outcome{false, PREVIEW_UNAVAILABLE};
  if (options_.preview.preview) outcome = options_.preview.preview(settings);
  if (outcome.first) {
    preview_active_ = true;
    preview_paused_ = false;
    preview_mode_ = "playing";
    // Places the playhead at the start of the clip at once, ahead of the first poll.
    selector_->set_playhead(settings.clip_start, false);
    _start_preview_poll();
    const std::string segment = format_timecode(settings.clip_start) + " to " +
                                (settings.clip_end ? format_timecode(*settings.clip_end) : std::string("end"));
    _set_preview_status(to_qstring("Previewing " + segment +
                                   ". Pause the preview to adjust the cue handles."),
                        false);
  } else {
    // A failed start resets the flags and removes the playhead, also when an earlier preview had
    // been active.
    preview_active_ = false;
    preview_paused_ = false;
    preview_mode_ = "stopped";
    _cancel_preview_poll();
    selector_->set_playhead(std::nullopt);
    _set_preview_status(outcome.second.empty() ? QStringLiteral("Vantrel could not preview this cue.")
                                               : to_qstring(outcome.second),
                        true);
  }
  _update_preview_buttons();
}

namespace {
QString paused_message(std::optional<double> position) {
  // An unknown position is shown as 0, which reads "00:00".
  return to_qstring("Preview paused at " + format_time_input(position.value_or(0.0)) +
                    ". Drag the handles to fine-tune the cue.");
}
}  // namespace

// Pauses or resumes depending on preview_paused_. The flags change after the player has agreed; on
// a refusal they keep their values and the status line gives the reason.
void TileEditDialog::toggle_preview_pause() {
  if (!preview_active_) return;
  const auto position = [this] {
    return options_.preview.preview_position ? options_.preview.preview_position() : std::nullopt;
  };
  if (preview_paused_) {
    OkMessage outcome{false, PREVIEW_UNAVAILABLE};
    if (options_.preview.resume_preview) outcome = options_.preview.resume_preview();
    if (outcome.first) {
      preview_paused_ = false;
      preview_mode_ = "playing";
      selector_->set_playhead(position(), false);
      _set_preview_status(QStringLiteral("Preview resumed."), false);
      _start_preview_poll();
    } else {
      _set_preview_status(outcome.second.empty() ? QStringLiteral("Vantrel could not resume this preview.")
                                                 : to_qstring(outcome.second),
                          true);
    }
  } else {
    OkMessage outcome{false, PREVIEW_UNAVAILABLE};
    if (options_.preview.pause_preview) outcome = options_.preview.pause_preview();
    if (outcome.first) {
      preview_paused_ = true;
      // Recorded here so that the next poll finds the mode it expects and does not announce the
      // same change again.
      preview_mode_ = "paused";
      const std::optional<double> at = position();
      selector_->set_playhead(at, true);
      _set_preview_status(paused_message(at), false);
      // Polling goes on while paused, which lets the dialog notice a preview that is resumed or
      // ended elsewhere.
      _start_preview_poll();
    } else {
      _set_preview_status(outcome.second.empty() ? QStringLiteral("Vantrel could not pause this preview.")
                                                 : to_qstring(outcome.second),
                          true);
    }
  }
  _update_preview_buttons();
}

void TileEditDialog::stop_preview() {
  _stop_preview_silently();
  _set_preview_status(QStringLiteral("Preview stopped."), false);
  _update_preview_buttons();
}

// Stops the player and resets flags, playhead and buttons, but leaves the status line to the
// caller. The stop callback is called even when no preview is active here.
void TileEditDialog::_stop_preview_silently() {
  _cancel_preview_poll();
  if (options_.preview.stop_preview) options_.preview.stop_preview();
  preview_active_ = false;
  preview_paused_ = false;
  preview_mode_ = "stopped";
  selector_->set_playhead(std::nullopt);
  _update_preview_buttons();
}

// Compares the player's mode with the dialog's flags and moves the playhead. When the preview is
// no longer active it returns without starting the timer again, which ends the polling.
void TileEditDialog::_poll_preview_progress() {
  if (!preview_active_) return;
  const std::string mode = options_.preview.preview_mode ? options_.preview.preview_mode() : "stopped";
  if (mode != "playing" && mode != "paused") {
    preview_active_ = false;
    preview_paused_ = false;
    preview_mode_ = "stopped";
    // A reason from the player comes first, then the general text for the mode "error". Without
    // either, the preview counts as having reached its end and is not marked as a failure.
    const std::string reason = options_.preview.preview_stop_reason ? options_.preview.preview_stop_reason() : "";
    if (!reason.empty()) {
      _set_preview_status(to_qstring(reason), true);
    } else if (mode == "error") {
      _set_preview_status(QStringLiteral("Preview stopped because its audio output is unavailable. "
                                         "Check Audio Outputs."),
                          true);
    } else {
      _set_preview_status(QStringLiteral("Preview finished. Adjust the cue handles if you want to "
                                         "tighten the segment."),
                          false);
    }
    _update_preview_buttons();
    return;
  }
  const std::optional<double> position =
      options_.preview.preview_position ? options_.preview.preview_position() : std::nullopt;
  // With no position reported on this tick, the playhead stays where it was.
  if (position) selector_->set_playhead(position, mode == "paused");
  // Differs when the mode changed without toggle_preview_pause(), which records its own changes.
  // The message is set once per change and not on each tick.
  if (mode != preview_mode_) {
    preview_mode_ = mode;
    preview_paused_ = mode == "paused";
    _set_preview_status(mode == "paused" ? paused_message(position) : QStringLiteral("Preview resumed."),
                        false);
  }
  preview_paused_ = mode == "paused";
  _update_preview_buttons();
  // The timer fires once per start, so the next poll has to be requested here; without this the
  // playhead would stop after one update.
  _start_preview_poll();
}

}  // namespace vantrel
