// The theme's colour arithmetic and how styled controls really draw: buttons
// and fields are shown on the offscreen platform and their pixels read back.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>
#include <cmath>
#include <memory>
#include <tuple>

#include "core/model/models.h"
#include "test_app_support.h"
#include "ui/qt_text.h"
#include "ui/components/outlined_frame.h"
#include "ui/theme.h"

namespace vantrel {
namespace {

using testing::test_app;

// Tests the theme at two levels: the ThemeColors tests call the colour helpers and compare hex
// strings or channel values, while the StyledControls tests put real widgets in one window and
// read back what they draw. In the fixture, SetUp creates the application before the window, add()
// hands widgets to the layout, and show() has to come before colours are sampled or the pointer
// moved. The sampling helpers render a widget to an image and read one fixed point, so they depend
// on where outline, padding and text lie.
struct MixCase {
  const char* start;
  const char* end;
  double ratio;
  const char* expected;
};

// Each channel is mixed on its own as start + (end - start) * ratio. For the last case, 16 to 32
// by 0.25 gives 20, so 10 becomes 14 in hex. The 16.5 and 15.5 cases belong together: the first
// rules out rounding halves up, the second rules out truncation. Ratios outside 0 to 1 give the
// nearer end colour, and NaN gives the start colour.
TEST(ThemeColors, MixColorsRoundsHalfToEvenAndClampsTheRatio) {
  const MixCase cases[] = {
      {"#000000", "#FFFFFF", 0.5, "#808080"},  // 127.5 → 128
      {"#101010", "#111111", 0.5, "#101010"},  // 16.5 → 16
      {"#0F0F0F", "#101010", 0.5, "#101010"},  // 15.5 → 16
      {"#2E4057", "#F7F2E7", 1.7, "#F7F2E7"},
      {"#2E4057", "#F7F2E7", -2.0, "#2E4057"},
      {"#2E4057", "#F7F2E7", std::nan(""), "#2E4057"},
      {"#000000", "#030303", 0.5, "#020202"},  // 1.5 → 2
      {"#102030", "#203040", 0.25, "#142434"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mix_colors(c.start, c.end, c.ratio), c.expected)
        << c.start << " → " << c.end << " by " << c.ratio;
  }
}

// A negative amount mixes towards black and a positive one towards white. With -0.18 the red
// channel 46 becomes 37.72, rounded to 38 (26 in hex); with 0.12 it becomes 46 + 209 * 0.12 =
// 71.08, so 71 (47 in hex). Amounts beyond 1 in either direction stop at pure white or black.
TEST(ThemeColors, ShadeColorLightensOrDarkensAndSaturates) {
  EXPECT_EQ(shade_color("#2E4057", -0.18), "#263447");
  EXPECT_EQ(shade_color("#2E4057", 0.12), "#47576B");
  EXPECT_EQ(shade_color("#2E4057", 0.0), "#2E4057");
  EXPECT_EQ(shade_color("#2E4057", 1.5), "#FFFFFF");
  EXPECT_EQ(shade_color("#2E4057", -3.0), "#000000");
}

TEST(ThemeColors, ParsingIsForgivingAboutCaseBlanksAndHashButNotLength) {
  EXPECT_EQ(detail::hex_to_rgb("  2e4057"), (std::array<int, 3>{46, 64, 87}));
  EXPECT_EQ(detail::hex_to_rgb("#aBcDeF \t"), (std::array<int, 3>{171, 205, 239}));
  EXPECT_EQ(detail::hex_to_rgb("##2E4057"), (std::array<int, 3>{46, 64, 87}));
  // Equal colours make the ratio irrelevant, so this shows that loosely written input still comes
  // out with a hash and in upper case.
  EXPECT_EQ(mix_colors(" 2e4057", "2e4057", 0.3), "#2E4057");
  EXPECT_EQ(detail::rgb_to_hex(10, 171, 255), "#0AABFF");
  // "12 345" has the right length of six, so it must be rejected for the blank inside it: only
  // blanks at the ends are forgiven. "#GG0000" likewise passes on length and fails on its digits.
  for (const char* bad : {"", "#FFF", "#GG0000", "#1234567", "12 345"}) {
    EXPECT_THROW(detail::hex_to_rgb(bad), std::invalid_argument) << bad;
  }
}

TEST(ThemeColors, TileColorValueFallsBackToSlate) {
  for (const auto& preset : TILE_COLOR_PRESETS) {
    EXPECT_EQ(tile_color_value(preset.key), preset.color);
  }
  // Unknown names, the empty string included, yield the fallback colour instead of an exception.
  for (const char* unknown : {"", "slate", "Purple", " Blue"}) {
    EXPECT_EQ(tile_color_value(unknown), "#2E4057") << unknown;
  }
}

TEST(ThemeColors, EveryColourIsUpperCaseSixDigitHex) {
  auto well_formed = [](const std::string& color) {
    // The size is tested first, so an empty string returns false before its first character is
    // read.
    if (color.size() != 7 || color[0] != '#') return false;
    for (char c : color.substr(1)) {
      if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
  };
  for (const auto& [key, value] : COLORS) EXPECT_TRUE(well_formed(value)) << key;
  for (const auto& [name, v] : BUTTON_VARIANTS) {
    for (const auto* color : {&v.bg, &v.hover, &v.fg, &v.border}) {
      EXPECT_TRUE(well_formed(*color)) << name;
    }
  }
  // A missing key throws here, unlike tile colours and button variants, which fall back to a
  // default.
  EXPECT_THROW(color_hex("no_such_key"), std::out_of_range);
}

// ---------------------------------------------------------------- drawing

QColor pixel(QWidget* widget, int x, int y) {
  // grab() renders the widget itself instead of copying the screen, so other windows can't disturb
  // the result. The coordinates count image pixels, which match widget coordinates at a device
  // pixel ratio of 1.
  const QImage image = widget->grab().toImage();
  return image.pixelColor(x, y);
}

QColor centre_background(QWidget* widget) {
  // A point inside the padding, away from the text.
  return pixel(widget, 3, widget->height() / 2);
}

// Half height keeps the sample on the straight part of the left edge, clear of the corners.
QColor outline(QWidget* widget) { return pixel(widget, 0, widget->height() / 2); }

class StyledControls : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt requires an application object before the first QWidget is constructed.
    test_app();
    window_ = std::make_unique<QWidget>();
    layout_ = new QVBoxLayout(window_.get());
  }

  template <class W>
  W* add(W* widget) {
    // Adding to the layout makes the window the widget's parent, so the window deletes it and
    // callers may pass a bare new.
    layout_->addWidget(widget);
    return widget;
  }

  void show() {
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  }

  // Moves the real pointer onto the widget, or off it to the window's corner.
  void hover(QWidget* widget, bool on) {
    if (on) {
      QTest::mouseMove(widget, widget->rect().center());
    } else {
      QTest::mouseMove(window_.get(), QPoint(1, 1));
    }
    // Runs the event loop briefly so that the enter or leave event and the restyling it causes are
    // handled before the next grab.
    QTest::qWait(20);
  }

  std::unique_ptr<QWidget> window_;
  // Not owned here: the layout was constructed on window_ and is deleted with it.
  QVBoxLayout* layout_ = nullptr;
};

TEST_F(StyledControls, ButtonVariantsDrawTheirRestAndHoverColours) {
  std::vector<std::pair<QPushButton*, const ButtonVariant*>> buttons;
  for (const auto& [name, variant] : BUTTON_VARIANTS) {
    auto* button = add(new QPushButton(to_qstring(name)));
    // A focused button can draw a different outline, so focus is kept away to compare the resting
    // border.
    button->setFocusPolicy(Qt::NoFocus);
    apply_button_style(button, name);
    // The address stays valid because the loop binds to the table entry by reference; a copied
    // entry would leave it dangling.
    buttons.emplace_back(button, &variant);
  }
  show();
  for (const auto& [button, variant] : buttons) {
    const std::string name = to_std_string(button->text());
    EXPECT_EQ(centre_background(button), QColor(to_qstring(variant->bg))) << name;
    EXPECT_EQ(outline(button), QColor(to_qstring(variant->border))) << name;
    hover(button, true);
    EXPECT_EQ(centre_background(button), QColor(to_qstring(variant->hover))) << name;
    // Leaving the button must bring the resting colour back, which shows that the hover look
    // doesn't stick.
    hover(button, false);
    EXPECT_EQ(centre_background(button), QColor(to_qstring(variant->bg))) << name;
    EXPECT_EQ(button->cursor().shape(), Qt::PointingHandCursor);
  }
}

TEST_F(StyledControls, DisabledButtonKeepsItsBackgroundUnderThePointerAndGreysItsText) {
  auto* button = add(new QPushButton(QStringLiteral("WWWWWWWW")));
  button->setFont(display_font(14));
  apply_button_style(button, "primary");
  button->setEnabled(false);
  show();
  hover(button, true);
  EXPECT_EQ(centre_background(button), theme_color("accent"));
  const QImage image = button->grab().toImage();
  bool saw_disabled_text = false;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // An assertion stops at the first wrong pixel instead of reporting every one.
      ASSERT_NE(c, QColor(QStringLiteral("#10151D"))) << "enabled text colour drawn";
      // One exact match is enough, since smoothed glyph edges blend into the background. The wide,
      // large letters provide solid strokes to find it in.
      saw_disabled_text |= c == theme_color("disabled");
    }
  }
  EXPECT_TRUE(saw_disabled_text);
}

TEST_F(StyledControls, UnknownVariantLooksExactlyLikeSecondary) {
  auto* unknown = add(new QPushButton(QStringLiteral("Same")));
  auto* secondary = add(new QPushButton(QStringLiteral("Same")));
  unknown->setFocusPolicy(Qt::NoFocus);
  secondary->setFocusPolicy(Qt::NoFocus);
  apply_button_style(unknown, "no-such-variant");
  apply_button_style(secondary, "secondary");
  show();
  EXPECT_EQ(unknown->size(), secondary->size());
  EXPECT_EQ(unknown->grab().toImage(), secondary->grab().toImage());
  hover(unknown, true);
  // Only one widget can be under the pointer, so this image must be taken before the pointer moves
  // to the other button.
  const QImage unknown_hovered = unknown->grab().toImage();
  hover(secondary, true);
  EXPECT_EQ(unknown_hovered, secondary->grab().toImage());
  EXPECT_EQ(centre_background(secondary), theme_color("panel_high"));
  // The property records the variant really applied, not the unknown name that was asked for.
  EXPECT_EQ(unknown->property("vantrelVariant").toString(), QStringLiteral("secondary"));
}

TEST_F(StyledControls, RestylingFollowsTheNewestVariantOnly) {
  auto* button = add(new QPushButton(QStringLiteral("Mode")));
  apply_button_style(button, "ghost");
  apply_button_style(button, "primary");
  show();
  EXPECT_EQ(centre_background(button), theme_color("accent"));
  // A hover rule left over from the first style would show up only now.
  hover(button, true);
  EXPECT_EQ(centre_background(button), theme_color("accent_hover"));
}

TEST_F(StyledControls, CompactPaddingIsFourPixelsLessOnEachSide) {
  auto* normal = add(new QPushButton(QStringLiteral("Open")));
  auto* compact = add(new QPushButton(QStringLiteral("Open")));
  apply_button_style(normal, "primary");
  apply_button_style(compact, "primary", true);
  // Four pixels on the left and right make 8 in width, and the same at top and bottom make 8 in
  // height. Size hints need no shown window.
  EXPECT_EQ(normal->sizeHint() - compact->sizeHint(), QSize(8, 8));
}

// Widgets styled by the one shared sheet on an ancestor must draw exactly
// like those carrying their own sheet, at rest and under the pointer.
TEST_F(StyledControls, SharedSheetDrawsLikeOwnSheets) {
  // A style sheet on the window reaches its descendants, so the marked widgets need none of their
  // own.
  window_->setStyleSheet(shared_look_style_sheet());
  struct Pair {
    QWidget* shared;
    QWidget* own;
    // True for pairs that are also compared under the pointer.
    bool hover;
  };
  std::vector<Pair> pairs;
  for (const auto& [name, variant] : BUTTON_VARIANTS) {
    for (const bool compact : {false, true}) {
      auto* shared = add(make_marked_button(QStringLiteral("Open"), name,
                                            compact ? ButtonSize::compact : ButtonSize::regular,
                                            nullptr));
      auto* own = add(make_button(QStringLiteral("Open"), name, compact, nullptr));
      shared->setFocusPolicy(Qt::NoFocus);
      own->setFocusPolicy(Qt::NoFocus);
      pairs.push_back({shared, own, true});
    }
  }
  // The header buttons: compact colours with 7 by 16 pixels of padding.
  auto* header = add(make_marked_button(QStringLiteral("About"), "secondary", ButtonSize::header,
                                        nullptr));
  auto* header_own = add(make_button(QStringLiteral("About"), "secondary", true, nullptr));
  // Appending keeps the compact colours and replaces just the padding.
  header_own->setStyleSheet(header_own->styleSheet() + QStringLiteral("* { padding: 7px 16px; }"));
  // Disabling both also compares the disabled look.
  header->setEnabled(false);
  header_own->setEnabled(false);
  pairs.push_back({header, header_own, false});
  // Badges, and labels coloured through the palette.
  for (const auto& [tone, fg, bg, padding] :
       {std::tuple{BadgeTone::accent, "accent_hover", "accent_soft", 3},
        std::tuple{BadgeTone::accent, "accent_hover", "accent_soft", 4},
        std::tuple{BadgeTone::neutral, "muted", "panel_alt", 3}}) {
    QLabel* shared = add(make_badge(QStringLiteral("Last opened: Not yet"), tone, padding, nullptr));
    QLabel* own = add(make_label(QStringLiteral("Last opened: Not yet"), display_font(8), fg,
                                 nullptr, bg));
    // The text is appended as a bare declaration; a padding of 3 gives "padding: 3px 9px;".
    own->setStyleSheet(own->styleSheet() + QStringLiteral(" padding: %1px 9px;").arg(padding));
    // A fixed policy holds the label at its size hint, so the layout can't stretch it and upset
    // the size comparison.
    own->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    pairs.push_back({shared, own, false});
  }
  pairs.push_back({add(make_text_label(QStringLiteral("Show 1"), display_font(14), "text", nullptr)),
                   add(make_label(QStringLiteral("Show 1"), display_font(14), "text", nullptr)),
                   false});
  show();
  // As seen in the window: a transparent label shows what lies behind it.
  const auto seen = [this](QWidget* widget) {
    // geometry() is relative to the parent, which is the window for these widgets, so it can serve
    // directly as the area to grab.
    return window_->grab(widget->geometry()).toImage();
  };
  for (const Pair& pair : pairs) {
    // Buttons and labels both expose a "text" property, so it can be read through a plain QWidget
    // pointer.
    const std::string what = to_std_string(pair.own->property("text").toString());
    // Sizes are settled first, because images of different sizes can never be equal.
    ASSERT_EQ(pair.shared->size(), pair.own->size()) << what;
    EXPECT_EQ(seen(pair.shared), seen(pair.own)) << what;
    if (!pair.hover) continue;
    hover(pair.shared, true);
    const QImage hovered = seen(pair.shared);
    hover(pair.own, true);
    EXPECT_EQ(hovered, seen(pair.own)) << what;
    EXPECT_EQ(pair.shared->cursor().shape(), Qt::PointingHandCursor);
  }
}

TEST_F(StyledControls, FocusBrightensOutlinesOfButtonsAndFields) {
  auto* button = add(new QPushButton(QStringLiteral("Focus me")));
  auto* entry = add(new QLineEdit(QStringLiteral("text")));
  apply_button_style(button, "secondary");
  apply_entry_style(entry);
  show();
  // A widget gains keyboard focus only in the active window, so activation has to succeed before
  // setFocus() is of use.
  window_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));

  entry->setFocus();
  ASSERT_TRUE(testing::wait_until([&] { return entry->hasFocus(); }));
  EXPECT_EQ(outline(entry), theme_color("accent"));
  EXPECT_EQ(outline(button), theme_color("border"));
  // Column 2 lies just inside the outline, so it shows the field's fill.
  EXPECT_EQ(pixel(entry, 2, entry->height() / 2), theme_color("input"));

  // Moving focus the other way also proves that the field drops its bright outline again.
  button->setFocus();
  ASSERT_TRUE(testing::wait_until([&] { return button->hasFocus(); }));
  EXPECT_EQ(outline(button), theme_color("border_bright"));
  EXPECT_EQ(outline(entry), theme_color("input_border"));
}

TEST_F(StyledControls, ThemedControlsGetFlatDarkLooks) {
  configure_themed_controls(test_app());
  auto* combo = add(new QComboBox());
  combo->addItem(QStringLiteral("Show (6 tiles)"));
  auto* bar = add(new QScrollBar(Qt::Vertical));
  bar->setRange(0, 100);
  // The fixed height settles the sample points: height() - 30 is row 170, in the trough above the
  // lower arrow.
  bar->setFixedHeight(200);
  show();
  EXPECT_EQ(bar->sizeHint().width(), 12);
  EXPECT_EQ(outline(combo), theme_color("input_border"));
  EXPECT_EQ(pixel(combo, 2, combo->height() / 2), theme_color("input"));
  // The trough shows between the arrows; the thumb sits at the top.
  EXPECT_EQ(pixel(bar, 6, bar->height() - 30), theme_color("bg"));
  // Column 6 is the middle of the 12 pixel width, and row 16 falls on the thumb because the value
  // is still 0.
  EXPECT_EQ(pixel(bar, 6, 16), theme_color("panel_alt"));
  // The application outlives this test, so its style sheet is cleared to keep it from restyling
  // widgets in later tests.
  test_app().setStyleSheet(QString());
}

}  // namespace
}  // namespace vantrel
