#pragma once
// The one dark look of Vantrel: named colours, two font families, five button
// variants, the themed-control looks, and the colour arithmetic the cue tiles
// derive their colours from. Screens and dialogs take colours and fonts from
// here by name.
#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QString>
#include <array>
#include <map>
#include <string>
#include <string_view>

class QAbstractButton;
class QApplication;
class QLabel;
class QPushButton;
class QWidget;

namespace vantrel {

// Debian ships no Segoe UI; DejaVu Sans (fonts-dejavu-core) is always present
// and has a bold face that stands in for the semibold display face.
inline const QString FONT_BODY = QStringLiteral("DejaVu Sans");
inline const QString FONT_DISPLAY = QStringLiteral("DejaVu Sans");
inline constexpr QFont::Weight FONT_DISPLAY_WEIGHT = QFont::DemiBold;

// Body face at `points`, optionally underlined (links).
QFont body_font(int points, bool underline = false);
// Display face (headings, buttons, badges, tile texts) at `points`.
QFont display_font(int points);

// Colour key → "#RRGGBB" (upper-case hex). Keys: bg, bg_lift, panel, panel_alt,
// panel_high, card, card_alt, card_high, border, border_bright, line, text,
// muted, subtle, disabled, accent, accent_hover, accent_deep, accent_soft,
// success, success_soft, warning, danger, danger_soft, input, input_border,
// shadow.
extern const std::map<std::string, std::string, std::less<>> COLORS;

// The colour of a COLORS key. An unknown key is a programming error and
// throws std::out_of_range.
const std::string& color_hex(std::string_view key);
QColor theme_color(std::string_view key);
QString theme_qcolor_text(std::string_view key);

struct ButtonVariant {
  std::string bg;      // at rest
  std::string hover;   // pointer over it, and pressed
  std::string fg;      // text
  std::string border;  // outline without focus
};

// primary, secondary (default), danger, ghost, quiet.
extern const std::map<std::string, ButtonVariant, std::less<>> BUTTON_VARIANTS;
inline constexpr std::string_view DEFAULT_BUTTON_VARIANT = "secondary";

// The variant by name; an unknown name gives `secondary`.
const ButtonVariant& button_variant(std::string_view name);

// Style sheet holding the themed-control looks (combo boxes, horizontal
// sliders, vertical scroll bars, tree views, progress bars).
QString themed_controls_style_sheet();
// Installs those looks application-wide. Call once before building screens.
void configure_themed_controls(QApplication& app);

namespace detail {
// Trims blanks, drops leading '#', reads six hex digits (either case).
// Throws std::invalid_argument for anything else.
std::array<int, 3> hex_to_rgb(std::string_view color);
// "#" and six upper-case hex digits; channels are clamped to 0..255.
std::string rgb_to_hex(int red, int green, int blue);
}  // namespace detail

// `ratio` of the way from `start` to `end` (clamped to 0..1), each channel
// rounded half to even.
std::string mix_colors(std::string_view start, std::string_view end, double ratio);
// Toward white for amount >= 0, toward black for amount < 0.
std::string shade_color(std::string_view color, double amount);
// The preset colour of a tile colour key; "Slate" for unknown keys.
std::string tile_color_value(std::string_view color_key);

// Styles a button flat with the variant's colours, a 1-pixel outline that
// brightens with focus, greyed text when disabled, hover background (not while
// disabled) and a hand pointer. Styling again replaces the previous variant.
// Returns `button`. The variant name is kept in the "vantrelVariant" property.
QAbstractButton* apply_button_style(QAbstractButton* button,
                                    std::string_view variant = DEFAULT_BUTTON_VARIANT,
                                    bool compact = false);

// Sizes of buttons styled through shared_look_style_sheet(): padding 9x16,
// 5x12, and the manager header's 7x16.
enum class ButtonSize { regular, compact, header };
// Badge paddings (pixels above and below) the shared sheet knows.
inline constexpr int MAX_BADGE_PADDING = 8;

// One sheet for an ancestor that styles every button marked by
// mark_button() and every badge made by make_badge() below it. Qt parses and
// polishes a sheet for each widget that has its own, which made long project
// lists slow to build; marked widgets share this one instead and look exactly
// like apply_button_style() / the badge colours.
QString shared_look_style_sheet();

// Marks `button` for shared_look_style_sheet() (variant and size properties),
// with the hand pointer and no default-button behaviour of apply_button_style().
// The sheet must sit on an ancestor, and the marks must be set before the
// button is first shown.
QAbstractButton* mark_button(QAbstractButton* button, std::string_view variant, ButtonSize size);

// A push button in the display face at `points`, marked as `variant`.
QPushButton* make_marked_button(const QString& text, std::string_view variant, ButtonSize size,
                                QWidget* parent, int points = 10);

// A label in `font` and a text colour (COLORS key or "#RRGGBB") set through
// its palette, on a transparent background: no style sheet of its own.
QLabel* make_text_label(const QString& text, const QFont& font, std::string_view text_color,
                        QWidget* parent);

// Styles a one-line text field, a spin box or a multi-line editor: `input`
// background, `text` colour and caret, flat, 1-pixel `input_border` outline
// that turns `accent` with the focus.
void apply_entry_style(QWidget* widget);

// Colours a label-like widget: text colour and background (transparent when
// `background` is empty) by COLORS key or literal "#RRGGBB".
void set_label_colors(QWidget* widget, std::string_view text_color,
                      std::string_view background = {});

// Paints the widget's own background in a colour (COLORS key or "#RRGGBB")
// through its palette, leaving children's styles alone.
void fill_background(QWidget* widget, std::string_view color);

// A label in `font` and a colour (COLORS key or "#RRGGBB") on a transparent
// or given background.
QLabel* make_label(const QString& text, const QFont& font, std::string_view text_color,
                   QWidget* parent, std::string_view background = {});

// A push button in the display face at `points`, styled as `variant`.
QPushButton* make_button(const QString& text, std::string_view variant, bool compact,
                         QWidget* parent, int points = 10);

// Branding images by key (startup_logo, about_logo, creator_logo,
// creator_logo_large, window_icon). A missing key or a null pixmap means the
// image is absent.
using BrandingImages = std::map<std::string, QPixmap, std::less<>>;
// The image for `key`, or nullptr when absent.
const QPixmap* branding_image(const BrandingImages& images, std::string_view key);

}  // namespace vantrel
