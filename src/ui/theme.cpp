/*
 * Turns two fixed tables, named colours and button variants, into the fonts, palettes and style
 * sheets that the widgets wear. Colour names go through color_hex, which rejects an unknown one,
 * while an unknown button variant falls back to the default. Buttons get their look in one of two
 * ways: a sheet of their own, or properties that the rules of one shared sheet match. Sheet
 * templates name colours as placeholders, which fill_colors replaces once any numbered arguments
 * are in. configure_themed_controls applies style, palette and sheet to the whole application, in
 * that order.
 */
#include "ui/theme.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPalette>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QScrollBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyleFactory>
#include <QTextEdit>
#include <QWidget>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>

#include "core/model/models.h"
#include "core/model/text.h"
#include "ui/qt_text.h"

namespace vantrel {

// The transparent comparator lets find take a string_view without building a string first. The
// keys double as placeholder names in the sheet templates, so renaming one means changing the
// templates as well.
const std::map<std::string, std::string, std::less<>> COLORS = {
    {"bg", "#070B12"},          {"bg_lift", "#0A1019"},      {"panel", "#0F1724"},
    {"panel_alt", "#152033"},   {"panel_high", "#1B2940"},   {"card", "#111B2A"},
    {"card_alt", "#1A2639"},    {"card_high", "#223149"},    {"border", "#27364C"},
    {"border_bright", "#51637D"}, {"line", "#1D2A3C"},       {"text", "#F7F2E7"},
    {"muted", "#D8D0BE"},       {"subtle", "#93A0B6"},       {"disabled", "#657185"},
    {"accent", "#E0B44D"},      {"accent_hover", "#F2C766"}, {"accent_deep", "#8B6922"},
    {"accent_soft", "#2B220F"}, {"success", "#55D695"},      {"success_soft", "#102D22"},
    {"warning", "#E2B552"},     {"danger", "#E07A83"},       {"danger_soft", "#32181D"},
    {"input", "#0A111B"},       {"input_border", "#33455E"}, {"shadow", "#05070C"},
};

// The colours are literals, not COLORS keys: primary repeats the values of accent and
// accent_hover, for instance. A change to the palette above does not reach the buttons until it is
// made here too.
const std::map<std::string, ButtonVariant, std::less<>> BUTTON_VARIANTS = {
    {"primary", {"#E0B44D", "#F2C766", "#10151D", "#F2C766"}},
    {"secondary", {"#152033", "#1B2940", "#F7F2E7", "#27364C"}},
    {"danger", {"#6B343C", "#87434D", "#F7F2E7", "#96525C"}},
    {"ghost", {"#111B2A", "#1A2639", "#F7F2E7", "#27364C"}},
    {"quiet", {"#0A1019", "#152033", "#D8D0BE", "#1D2A3C"}},
};

QFont body_font(int points, bool underline) {
  QFont font(FONT_BODY, points);
  font.setUnderline(underline);
  return font;
}

QFont display_font(int points) {
  QFont font(FONT_DISPLAY, points);
  font.setWeight(FONT_DISPLAY_WEIGHT);
  return font;
}

// The reference points into a constant map, so it stays good while the program runs. An unknown
// key throws instead of giving a substitute colour, which brings a misspelt name to light at its
// first use.
const std::string& color_hex(std::string_view key) {
  const auto it = COLORS.find(key);
  if (it == COLORS.end()) {
    throw std::out_of_range("Unknown theme colour: " + std::string(key));
  }
  return it->second;
}

QColor theme_color(std::string_view key) { return QColor(to_qstring(color_hex(key))); }

QString theme_qcolor_text(std::string_view key) { return to_qstring(color_hex(key)); }

// Unlike color_hex, this accepts an unknown name and gives the default variant's colours.
const ButtonVariant& button_variant(std::string_view name) {
  const auto it = BUTTON_VARIANTS.find(name);
  if (it != BUTTON_VARIANTS.end()) return it->second;
  // DEFAULT_BUTTON_VARIANT must stay a key of BUTTON_VARIANTS, because this result is used without
  // a test.
  return BUTTON_VARIANTS.find(DEFAULT_BUTTON_VARIANT)->second;
}

namespace {

// A COLORS key, or a literal "#RRGGBB" passed through.
QString resolve_color(std::string_view key_or_literal) {
  // A literal is passed on without looking at its digits. Anything else, an empty name included,
  // goes to the table and throws when it is not there.
  if (!key_or_literal.empty() && key_or_literal.front() == '#') return to_qstring(key_or_literal);
  return theme_qcolor_text(key_or_literal);
}

// Fills `%{key}` placeholders with COLORS values so the sheets read by name.
QString fill_colors(QString sheet) {
  // The closing brace is part of the search text, so the key panel cannot match inside
  // %{panel_alt}. As an example, %{text} becomes #F7F2E7. A placeholder with no matching key stays
  // in the sheet as it is.
  for (const auto& [key, value] : COLORS) {
    sheet.replace(QStringLiteral("%{") + to_qstring(key) + QStringLiteral("}"), to_qstring(value));
  }
  return sheet;
}

}  // namespace

namespace detail {

// Blanks at both ends go first, then leading # signs, so " #E0B44D " gives 224, 180, 77. A blank
// between the # and the digits is not removed and makes the colour invalid, as does the
// three-digit short form.
std::array<int, 3> hex_to_rgb(std::string_view color) {
  // std::isspace is undefined for negative values, which a plain char may hold; hence the cast.
  auto is_blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!color.empty() && is_blank(color.front())) color.remove_prefix(1);
  while (!color.empty() && is_blank(color.back())) color.remove_suffix(1);
  while (!color.empty() && color.front() == '#') color.remove_prefix(1);
  // This has to come before the loop, which reads six characters without checking the length
  // again.
  if (color.size() != 6) {
    throw std::invalid_argument("Colour must have six hexadecimal digits: " + std::string(color));
  }
  std::array<int, 3> rgb{};
  for (std::size_t i = 0; i < 3; ++i) {
    // Two digits make one channel: B4 is 11 * 16 + 4 = 180. A negative digit value marks a
    // character that is not hexadecimal.
    const int high = hex_digit_value(color[2 * i]);
    const int low = hex_digit_value(color[2 * i + 1]);
    if (high < 0 || low < 0) {
      throw std::invalid_argument("Colour must have six hexadecimal digits: " + std::string(color));
    }
    rgb[i] = high * 16 + low;
  }
  return rgb;
}

// The inverse of hex_to_rgb, always with one leading # and capital digits.
std::string rgb_to_hex(int red, int green, int blue) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out = "#";
  for (int channel : {red, green, blue}) {
    // Keeps both indexes below within 0 to 15. Without it a channel of 300 would give 300 / 16 =
    // 18, past the last digit.
    channel = std::clamp(channel, 0, 255);
    out += digits[channel / 16];
    out += digits[channel % 16];
  }
  return out;
}

}  // namespace detail

// Moves each channel from start towards end by the same share; ratios outside 0 to 1 are pulled to
// the nearer end. Black to white at 0.5 gives 127.5 per channel, which rounds to 128, so the
// result is #808080. Both colours must be hexadecimal: a COLORS key throws here.
std::string mix_colors(std::string_view start, std::string_view end, double ratio) {
  // NaN compares false everywhere; treat it as no movement.
  if (!(ratio > 0.0)) ratio = 0.0;
  if (ratio > 1.0) ratio = 1.0;
  const auto from = detail::hex_to_rgb(start);
  const auto to = detail::hex_to_rgb(end);
  std::array<int, 3> mixed{};
  for (std::size_t i = 0; i < 3; ++i) {
    // The difference may be negative, so the same formula serves for darkening and lightening.
    const double value = from[i] + (to[i] - from[i]) * ratio;
    // The default floating-point rounding mode rounds ties to even.
    mixed[i] = static_cast<int>(std::nearbyint(value));
  }
  return detail::rgb_to_hex(mixed[0], mixed[1], mixed[2]);
}

// A positive amount moves towards white, a negative one towards black. For example, #E0B44D at
// -0.25 keeps three quarters of each channel, 168, 135 and 57.75 rounded to 58, and gives #A8873A.
// NaN takes the second path and leaves the colour as it was, because mix_colors treats it as no
// movement.
std::string shade_color(std::string_view color, double amount) {
  if (amount >= 0.0) return mix_colors(color, "#FFFFFF", amount);
  return mix_colors(color, "#000000", -amount);
}

// An unknown key gets the default preset's colour. DEFAULT_COLOR_KEY must therefore name an
// existing preset, as the second lookup is used without a test.
std::string tile_color_value(std::string_view color_key) {
  if (const auto* preset = find_tile_color_preset(color_key)) return std::string(preset->color);
  return std::string(find_tile_color_preset(DEFAULT_COLOR_KEY)->color);
}

namespace {

// One variant's look for the buttons `selector` matches. Hover and pressed
// states live in the sheet, so restyling replaces the previous variant's
// behaviour whole; `:enabled` keeps a disabled button's background when the
// pointer passes over it.
QString button_rules(const QString& selector, const ButtonVariant& colors) {
  // All seven arguments go in through one arg call, so text already inserted is not searched again
  // for markers. Focus changes nothing but the border colour, and the disabled rule comes last so
  // that its text colour wins over the plain rule.
  return QStringLiteral(
             "%6 { background-color: %1; color: %3; border: 1px solid %4; border-radius: 0px; }"
             "%6:hover:enabled, %6:pressed:enabled { background-color: %2; }"
             "%6:focus { border-color: %5; }"
             "%6:disabled { color: %7; background-color: %1; }")
      .arg(to_qstring(colors.bg), to_qstring(colors.hover), to_qstring(colors.fg),
           to_qstring(colors.border), theme_qcolor_text("border_bright"), selector,
           theme_qcolor_text("disabled"));
}

// The first number is the space above and below the text, the second the space at its sides. The
// regular size leaves the switch and shares the final return with any value that has no case.
QString button_padding(ButtonSize size) {
  switch (size) {
    case ButtonSize::compact: return QStringLiteral("5px 12px");
    case ButtonSize::header: return QStringLiteral("7px 16px");
    case ButtonSize::regular: break;
  }
  return QStringLiteral("9px 16px");
}

// Gives the name of the look that is really used. An unknown name stored as it came would match no
// selector in the shared sheet and leave the button without its colours.
QString known_variant(std::string_view variant) {
  return to_qstring(BUTTON_VARIANTS.count(variant) != 0 ? variant : DEFAULT_BUTTON_VARIANT);
}

// Hand pointer, and Return must never press a dialog button behind the
// operator's back.
void set_button_behaviour(QAbstractButton* button) {
  button->setCursor(Qt::PointingHandCursor);
  // Default and auto-default exist on push buttons only, so another kind of button just gets the
  // pointer.
  if (auto* push = qobject_cast<QPushButton*>(button)) {
    push->setAutoDefault(false);
    push->setDefault(false);
  }
}

}  // namespace

// Styles the button through a sheet of its own, which works without the shared sheet around it.
// Calling it again replaces the earlier sheet, so variants do not pile up. Only the compact and
// regular paddings can be had this way; the header size needs mark_button.
QAbstractButton* apply_button_style(QAbstractButton* button, std::string_view variant,
                                    bool compact) {
  const QString padding = button_padding(compact ? ButtonSize::compact : ButtonSize::regular);
  button->setStyleSheet(button_rules(QStringLiteral("*"), button_variant(variant)) +
                        QStringLiteral("* { padding: %1; }").arg(padding));
  // The shared sheet may match this property too, but Qt prefers a widget's own sheet to an
  // inherited one, so the rules set above still decide.
  button->setProperty("vantrelVariant", known_variant(variant));
  set_button_behaviour(button);
  return button;
}

// Holds the rules that mark_button relies on, and has to be set on the button, an ancestor or the
// application for marked widgets to show them.
QString shared_look_style_sheet() {
  // Built at the first call and kept, which is sound because the tables it reads are constant.
  static const QString sheet = [] {
    QString out;
    for (const auto& [name, colors] : BUTTON_VARIANTS) {
      out += button_rules(
          QStringLiteral("QAbstractButton[vantrelVariant=\"%1\"]").arg(to_qstring(name)), colors);
    }
    // Padding is kept apart from colour, so five variants and three sizes need eight sets of rules
    // rather than fifteen. The names must match the strings mark_button stores.
    for (const auto& [size, name] : {std::pair{ButtonSize::regular, "regular"},
                                     std::pair{ButtonSize::compact, "compact"},
                                     std::pair{ButtonSize::header, "header"}}) {
      out += QStringLiteral("QAbstractButton[vantrelSize=\"%1\"] { padding: %2; }")
                 .arg(QLatin1String(name), button_padding(size));
    }
    out += fill_colors(QStringLiteral(
        "QLabel[vantrelBadge=\"accent\"] { color: %{accent_hover}; background-color: "
        "%{accent_soft}; }"
        "QLabel[vantrelBadge=\"neutral\"] { color: %{muted}; background-color: %{panel_alt}; }"));
    // A style sheet cannot compute a padding from a property, so there is one rule per value, the
    // maximum included. A property of 3 gives 3px above and below and 9px at the sides; a value
    // over the maximum matches no rule.
    for (int padding = 0; padding <= MAX_BADGE_PADDING; ++padding) {
      out += QStringLiteral("QLabel[vantrelBadgePadding=\"%1\"] { padding: %1px 9px; }")
                 .arg(padding);
    }
    return out;
  }();
  return sheet;
}

// Sets properties and leaves the colours to the shared sheet, which spares each button a sheet of
// its own. Qt does not look at property selectors again when a property changes, so a button
// already polished needs its style polished anew to show a new variant. A sheet left by
// apply_button_style is not removed and would still win.
QAbstractButton* mark_button(QAbstractButton* button, std::string_view variant, ButtonSize size) {
  button->setProperty("vantrelVariant", known_variant(variant));
  const char* size_name = size == ButtonSize::compact  ? "compact"
                          : size == ButtonSize::header ? "header"
                                                       : "regular";
  button->setProperty("vantrelSize", QString::fromLatin1(size_name));
  set_button_behaviour(button);
  return button;
}

namespace {

// The parent owns the button; with a null parent the caller does.
QPushButton* display_button(const QString& text, QWidget* parent, int points) {
  auto* button = new QPushButton(text, parent);
  button->setFont(display_font(points));
  return button;
}

}  // namespace

QPushButton* make_marked_button(const QString& text, std::string_view variant, ButtonSize size,
                                QWidget* parent, int points) {
  QPushButton* button = display_button(text, parent, points);
  mark_button(button, variant, size);
  return button;
}

// Colours the text through the palette and sets no sheet, in contrast to make_label. It takes no
// background, so what lies behind the label shows through.
QLabel* make_text_label(const QString& text, const QFont& font, std::string_view text_color,
                        QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFont(font);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, QColor(resolve_color(text_color)));
  label->setPalette(palette);
  return label;
}

// The sheet names the widget's base class, and a type selector matches subclasses too, so one rule
// serves every kind of spin box derived from QAbstractSpinBox. A widget of none of the four types
// gets rules for the parts inside it.
void apply_entry_style(QWidget* widget) {
  QString type;
  if (qobject_cast<QLineEdit*>(widget)) {
    type = QStringLiteral("QLineEdit");
  } else if (qobject_cast<QPlainTextEdit*>(widget)) {
    type = QStringLiteral("QPlainTextEdit");
  } else if (qobject_cast<QTextEdit*>(widget)) {
    type = QStringLiteral("QTextEdit");
  } else if (qobject_cast<QAbstractSpinBox*>(widget)) {
    type = QStringLiteral("QAbstractSpinBox");
  }
  QString sheet;
  if (!type.isEmpty()) {
    // arg runs before fill_colors. It leaves the colour placeholders alone, since a marker for arg
    // needs a digit after the percent sign.
    sheet = QStringLiteral(
                "%1 { background-color: %{input}; color: %{text}; border: 1px solid "
                "%{input_border}; border-radius: 0px; padding: 3px 5px;"
                " selection-background-color: %{accent}; selection-color: #10151D; }"
                "%1:focus { border-color: %{accent}; }"
                "%1:disabled { color: %{disabled}; }")
                .arg(type);
  } else {
    // A composite field (the integer spin box): style its line edit and the
    // arrow buttons together.
    sheet = QStringLiteral(
        "QLineEdit { background-color: %{input}; color: %{text}; border: 1px solid "
        "%{input_border}; border-radius: 0px; padding: 3px 5px;"
        " selection-background-color: %{accent}; selection-color: #10151D; }"
        "QLineEdit:focus { border-color: %{accent}; }"
        "QToolButton { background-color: %{panel_alt}; color: %{text}; border: 1px solid "
        "%{input_border}; border-radius: 0px; }"
        "QToolButton:hover { background-color: %{panel_high}; }");
  }
  widget->setStyleSheet(fill_colors(sheet));
}

// Replaces any sheet the widget had. The declarations carry no selector, so child widgets take the
// colours as well.
void set_label_colors(QWidget* widget, std::string_view text_color, std::string_view background) {
  const QString bg =
      background.empty() ? QStringLiteral("transparent") : resolve_color(background);
  widget->setStyleSheet(QStringLiteral("color: %1; background-color: %2;")
                            .arg(resolve_color(text_color), bg));
}

// Works through the palette, so a sheet set on the same widget later, as the tile grid does with
// its inner frame, does not overwrite the colour setting. Without the auto-fill flag a plain child
// widget would not paint its Window colour.
void fill_background(QWidget* widget, std::string_view color) {
  widget->setAutoFillBackground(true);
  QPalette palette = widget->palette();
  palette.setColor(QPalette::Window, resolve_color(color));
  widget->setPalette(palette);
}

QLabel* make_label(const QString& text, const QFont& font, std::string_view text_color,
                   QWidget* parent, std::string_view background) {
  auto* label = new QLabel(text, parent);
  label->setFont(font);
  set_label_colors(label, text_color, background);
  return label;
}

// The button carries its own sheet; make_marked_button builds the counterpart that depends on the
// shared one.
QPushButton* make_button(const QString& text, std::string_view variant, bool compact,
                         QWidget* parent, int points) {
  QPushButton* button = display_button(text, parent, points);
  apply_button_style(button, variant, compact);
  return button;
}

namespace {

// Style sheets draw arrows only from image files, so the few arrows of the
// themed controls are painted once per run into a private temporary folder.
QString arrow_image(const char* direction, std::string_view color) {
  // Static, so the folder lasts until the program ends and the paths written into the sheets stay
  // valid. QTemporaryDir then deletes it with its images.
  static QTemporaryDir folder;
  // Direction and colour together make the name, so each pair has its own file: down-text.png for
  // a key, up-10151D.png for the literal #10151D.
  const QString name = QStringLiteral("%1-%2.png").arg(QString::fromUtf8(direction),
                                                        to_qstring(color).remove(QLatin1Char('#')));
  const QString path = folder.filePath(name);
  // If the folder could not be created, the path leads to no file: the arrow is missing but the
  // rest of the sheet still works. An arrow painted earlier in the run is used again.
  if (!folder.isValid() || QFileInfo::exists(path)) return path;
  QImage image(16, 16, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(resolve_color(color)));
  QPolygonF triangle;
  // y grows downwards, so the tip at 4.5 points up. Both triangles are 12 wide and 7 high around
  // the centre (8, 8). Any direction other than "up" is drawn pointing down.
  if (std::string_view(direction) == "up") {
    triangle << QPointF(2, 11.5) << QPointF(14, 11.5) << QPointF(8, 4.5);
  } else {
    triangle << QPointF(2, 4.5) << QPointF(14, 4.5) << QPointF(8, 11.5);
  }
  painter.drawPolygon(triangle);
  // Ends the painting before the image is written out.
  painter.end();
  image.save(path);
  return path;
}

}  // namespace

QString themed_controls_style_sheet() {
  // The image paths go in as numbered arguments first, in the order listed at the end, then the
  // colours by name. The scroll bar's 12px margins leave room for its 12px arrow buttons, so those
  // two numbers belong together. Horizontal scroll bars have no rules here and keep the style's
  // own look.
  return fill_colors(QStringLiteral(
      "QComboBox { background-color: %{input}; color: %{text}; border: 1px solid "
      "%{input_border}; border-radius: 0px; padding: 3px 6px; }"
      "QComboBox:disabled { color: %{disabled}; }"
      "QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: top right;"
      " width: 16px; border-left: 1px solid %{input_border}; background-color: %{input}; }"
      "QComboBox::down-arrow { image: url(%1); width: 10px; height: 10px; }"
      "QComboBox::down-arrow:disabled { image: url(%2); }"
      "QComboBox QAbstractItemView { background-color: %{input}; color: %{text};"
      " border: 1px solid %{input_border}; selection-background-color: %{panel_high};"
      " selection-color: %{text}; outline: 0px; }"
      "QSlider:horizontal { background-color: %{panel}; }"
      "QSlider::groove:horizontal { background-color: %{card_alt}; border: 1px solid %{border};"
      " height: 6px; }"
      "QSlider::sub-page:horizontal { background-color: %{card_alt}; border: 1px solid "
      "%{border}; height: 6px; }"
      // A solid gold thumb: an outline alone read as two thin lines.
      "QSlider::handle:horizontal { background-color: %{accent}; border: 1px solid %{accent_hover};"
      " border-radius: 3px; width: 12px; margin: -7px 0px; }"
      "QSlider::handle:horizontal:hover, QSlider::handle:horizontal:pressed {"
      " background-color: %{accent_hover}; }"
      "QSlider::handle:horizontal:disabled { background-color: %{disabled}; border-color: %{border}; }"
      "QScrollBar:vertical { background-color: %{bg}; border: 1px solid %{bg}; width: 12px;"
      " margin: 12px 0px 12px 0px; }"
      "QScrollBar::handle:vertical { background-color: %{panel_alt}; min-height: 24px; }"
      "QScrollBar::handle:vertical:hover, QScrollBar::handle:vertical:pressed {"
      " background-color: %{panel_high}; }"
      "QScrollBar::add-line:vertical { background-color: %{bg}; height: 12px;"
      " subcontrol-position: bottom; subcontrol-origin: margin; border: none; }"
      "QScrollBar::sub-line:vertical { background-color: %{bg}; height: 12px;"
      " subcontrol-position: top; subcontrol-origin: margin; border: none; }"
      "QScrollBar::up-arrow:vertical { image: url(%3); width: 10px; height: 10px; }"
      "QScrollBar::down-arrow:vertical { image: url(%4); width: 10px; height: 10px; }"
      "QScrollBar::up-arrow:vertical:hover, QScrollBar::up-arrow:vertical:pressed {"
      " image: url(%5); }"
      "QScrollBar::down-arrow:vertical:hover, QScrollBar::down-arrow:vertical:pressed {"
      " image: url(%6); }"
      "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }"
      "QTreeView { background-color: %{bg}; color: %{text}; border: 1px solid %{line};"
      " selection-background-color: %{panel_high}; selection-color: %{text}; }"
      "QHeaderView::section { background-color: %{panel_alt}; color: %{text}; border: none;"
      " border-right: 1px solid %{line}; padding: 4px 6px; }"
      "QProgressBar { background-color: %{bg}; color: %{text}; border: 1px solid %{line};"
      " text-align: center; }"
      "QProgressBar::chunk { background-color: %{accent}; }"
      "QRadioButton::indicator, QCheckBox::indicator { width: 12px; height: 12px;"
      " background-color: %{input}; border: 1px solid %{input_border}; }"
      "QRadioButton::indicator { border-radius: 7px; }"
      "QRadioButton::indicator:checked, QCheckBox::indicator:checked {"
      " background-color: %{accent}; border: 1px solid %{accent_hover}; }"
      "QRadioButton::indicator:hover, QCheckBox::indicator:hover { border-color: %{accent}; }"
      "QToolTip { background-color: %{panel_alt}; color: %{text}; border: 1px solid "
      "%{border}; }")
                         .arg(arrow_image("down", "text"), arrow_image("down", "disabled"),
                              arrow_image("up", "muted"), arrow_image("down", "muted"),
                              arrow_image("up", "accent"), arrow_image("down", "accent")));
}

// Meant for one call at startup, on the application object. The sheet set here does not contain
// the rules for marked buttons and badges; those come from shared_look_style_sheet.
void configure_themed_controls(QApplication& app) {
  // Fusion draws the same everywhere, so the sheets look alike on every desktop.
  if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) app.setStyle(fusion);
  // Read after the style is set, so roles not assigned below keep the values in force under that
  // style.
  QPalette palette = app.palette();
  palette.setColor(QPalette::Window, theme_color("bg"));
  palette.setColor(QPalette::WindowText, theme_color("text"));
  palette.setColor(QPalette::Base, theme_color("input"));
  palette.setColor(QPalette::AlternateBase, theme_color("bg_lift"));
  palette.setColor(QPalette::Text, theme_color("text"));
  palette.setColor(QPalette::Button, theme_color("panel_alt"));
  palette.setColor(QPalette::ButtonText, theme_color("text"));
  palette.setColor(QPalette::Highlight, theme_color("accent"));
  palette.setColor(QPalette::HighlightedText, QColor(QStringLiteral("#10151D")));
  palette.setColor(QPalette::ToolTipBase, theme_color("panel_alt"));
  palette.setColor(QPalette::ToolTipText, theme_color("text"));
  palette.setColor(QPalette::PlaceholderText, theme_color("subtle"));
  // These must follow the calls without a group, which set a role for active, inactive and
  // disabled alike and would overwrite them.
  palette.setColor(QPalette::Disabled, QPalette::Text, theme_color("disabled"));
  palette.setColor(QPalette::Disabled, QPalette::WindowText, theme_color("disabled"));
  palette.setColor(QPalette::Disabled, QPalette::ButtonText, theme_color("disabled"));
  app.setPalette(palette);
  app.setStyleSheet(themed_controls_style_sheet());
}

// A missing key and a null pixmap both give nullptr, so callers need one test for either. The
// pointer leads into images and is valid only while that entry exists.
const QPixmap* branding_image(const BrandingImages& images, std::string_view key) {
  const auto it = images.find(key);
  if (it == images.end() || it->second.isNull()) return nullptr;
  return &it->second;
}

}  // namespace vantrel
