// The cue tile on real widgets (offscreen): palettes, sizes and fonts, icons,
// the mouse (play, triple click, context menu, header drag), file drops and
// what assistive technology sees.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QDropEvent>
#include <QMimeData>
#include <QPushButton>
#include <QStyleHints>
#include <QUrl>

#include <fstream>

#include "test_app_support.h"
#include "core/model/models.h"
#include "ui/components/audio_tile_widget.h"
#include "ui/dnd.h"
#include "ui/theme.h"

namespace vantrel {
namespace {

// Turns each tile callback into one line of text, in order of arrival, so a test compares a whole
// sequence and notices missing, extra or swapped calls. The lambdas hold a pointer to this object,
// so it must stay in place and outlive the tile that received the callbacks.
struct Calls {
  std::vector<std::string> log;
  AudioTileCallbacks callbacks() {
    AudioTileCallbacks cb;
    cb.on_play = [this](int i) { log.push_back("play " + std::to_string(i)); };
    cb.on_edit = [this](int i) { log.push_back("edit " + std::to_string(i)); };
    cb.on_stop = [this] { log.push_back("stop"); };
    cb.on_context_menu = [this](int i, QPoint p) {
      log.push_back("menu " + std::to_string(i) + " " + std::to_string(p.x()) + "," + std::to_string(p.y()));
    };
    // A missing path is logged as "-". The space before the message is written even when the
    // message is empty, so an accepted drop ends in a blank.
    cb.on_file_drop = [this](int i, const std::optional<std::string>& path, const std::string& message) {
      log.push_back("drop " + std::to_string(i) + " " + path.value_or("-") + " " + message);
    };
    cb.on_drag_start = [this](int i) { log.push_back("drag start " + std::to_string(i)); };
    // The position is left out of the log here and in the drop below, so the drag test checks the
    // order of calls and not the coordinates.
    cb.on_drag_move = [this](int i, QPoint) { log.push_back("drag move " + std::to_string(i)); };
    cb.on_drag_drop = [this](int i, QPoint) { log.push_back("drag drop " + std::to_string(i)); };
    return cb;
  }
};

// Gives each test a shown tile with index 2, which users see as cue 3, wired to a fresh call log.
// Mouse events are sent directly to the tile with made-up times, so multi-click tests need no
// sleeping.
class TileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt widgets can only be created once the application object exists.
    testing::test_app();
    tile_ = std::make_unique<AudioTileWidget>(nullptr, calls_.callbacks());
    tile_->configure_tile(2, "Brainstorm", "Ready to play\nstorm.wav", "Slate", TileState::assigned,
                          "   Alt+3");
    // apply_size() picks the size rules and the size hint; resize() sets the actual geometry,
    // which no layout does for a tile without a parent.
    tile_->apply_size(220, 190);
    tile_->resize(220, 190);
    tile_->show();
    // Lets the events queued by show() run, so that the rectangles the tests ask for belong to the
    // final layout.
    QApplication::processEvents();
  }
  // Sends a mouse event with a chosen timestamp (multi-click timing).
  void mouse(QEvent::Type type, QPoint pos, Qt::MouseButton button, unsigned long time,
             Qt::MouseButtons held = Qt::NoButton) {
    // Qt reports the buttons held after the event: a press includes its own button, a release does
    // not. The default for held follows that, and a move passes its held buttons explicitly.
    QMouseEvent event(type, QPointF(pos), QPointF(tile_->mapToGlobal(pos)), button,
                      held == Qt::NoButton && type != QEvent::MouseButtonRelease ? Qt::MouseButtons(button) : held,
                      Qt::NoModifier);
    event.setTimestamp(time);
    QApplication::sendEvent(tile_.get(), &event);
  }
  Calls calls_;
  // Declared after calls_, so the tile is destroyed first and its callbacks never outlive the log
  // they write to.
  std::unique_ptr<AudioTileWidget> tile_;
};

TEST(TilePalettes, TheThemeArithmeticPerStateAndPreset) {
  testing::test_app();
  Calls calls;
  // One tile serves all the cases, so a colour left over from the previous palette would show up
  // as a mismatch.
  AudioTileWidget tile(nullptr, calls.callbacks());
  struct Case {
    std::string key;
    TileState state;
    std::vector<std::string> expected;  // frame, button, active, hover, button_border, accent,
                                        // icon, index, progress, track
  };
  // Shared by the Slate row and by the unknown and empty keys, which fall back to Slate.
  const std::vector<std::string> slate = {"#111A28", "#243245", "#3E4B5B", "#3D4F67", "#3D4F67",
                                          "#6C6954", "#8E959C", "#78735D", "#867D5E", "#202E41"};
  // Only the assigned state takes its colours from the preset. Amber and Rose give the same ten
  // colours while playing, and the missing and empty rows likewise have colours of their own
  // state.
  const std::vector<Case> cases = {
      {"Slate", TileState::assigned, slate},
      {"Amber", TileState::assigned,
       {"#191D25", "#5E4B2F", "#716148", "#726552", "#726552", "#A8823C", "#BEAA89", "#B28B46",
        "#B9924A", "#31353A"}},
      {"Nope", TileState::assigned, slate},
      {"", TileState::assigned, slate},
      {"Amber", TileState::playing,
       {"#102D22", "#248B5D", "#32A873", "#8BE7B8", "#5FD69B", "#55D695", "#DDFBEA", "#8BE7B8",
        "#55D695", "#224D3A"}},
      {"Rose", TileState::playing,
       {"#102D22", "#248B5D", "#32A873", "#8BE7B8", "#5FD69B", "#55D695", "#DDFBEA", "#8BE7B8",
        "#55D695", "#224D3A"}},
      {"Teal", TileState::missing,
       {"#32181D", "#7B3A43", "#91545E", "#F0A1A8", "#B16B75", "#E07A83", "#F5CDD1", "#F0A1A8",
        "#E07A83", "#4A242A"}},
      {"Blue", TileState::empty,
       {"#0F1724", "#0A1019", "#1A2639", "#51637D", "#51637D", "#51637D", "#657185", "#76A1CF",
        "#51637D", "#1D2A3C"}},
  };
  for (const Case& c : cases) {
    tile.configure_tile(0, "Cue", "Ready", c.key, c.state);
    const TilePalette& p = tile.colors();
    // The order must match the one listed at Case::expected, because the two vectors are compared
    // position by position.
    const std::vector<std::string> got = {p.frame, p.button, p.active, p.hover_border, p.button_border,
                                          p.accent_bar, p.icon, p.index, p.progress, p.progress_track};
    EXPECT_EQ(got, c.expected) << c.key << " " << tile_state_name(c.state);
    EXPECT_EQ(p.button_text, "#F7F2E7");
  }
  // The painted tile shows them: background beside the face, and the face.
  tile.configure_tile(0, "", "", "Amber", TileState::assigned);
  tile.apply_size(220, 190);
  tile.resize(220, 190);
  const QImage image = tile.grab().toImage();
  // Column 4 lies between the outline in column 0 and the face, so it shows the frame colour.
  EXPECT_EQ(image.pixelColor(4, 100).name(QColor::HexRgb).toUpper(), "#191D25");
  const QRect face = tile.face_rect();
  // Three pixels in from the corner is past the face's border, so the fill is read and not the
  // edge.
  EXPECT_EQ(image.pixelColor(face.left() + 3, face.top() + 3).name().toUpper(), "#5E4B2F");
  EXPECT_EQ(image.pixelColor(0, 100).name().toUpper(), "#1D2A3C");  // outline at rest: line
}

TEST(TileEditButton, OneSheetOnTheHolderDrawsEachPalettesLook) {
  testing::test_app();
  QWidget holder;
  holder.setStyleSheet(tile_edit_button_style_sheet());
  holder.resize(400, 300);
  AudioTileWidget tile(&holder, AudioTileCallbacks{});
  tile.resize(220, 190);
  // Takes the focus away from the Edit button, which would otherwise be drawn with its focus
  // outline instead of the palette's border.
  QPushButton elsewhere(QStringLiteral("Elsewhere"), &holder);
  elsewhere.move(0, 250);
  holder.show();
  // Keyboard focus only takes effect in the active window, so this has to come before setFocus().
  QApplication::setActiveWindow(&holder);
  elsewhere.setFocus();
  struct Look {
    const char* color_key;
    TileState state;
  };
  std::vector<Look> looks;
  // key.data() is later read as a C string, so the preset keys have to be null-terminated.
  for (const TileColorPreset& preset : TILE_COLOR_PRESETS) looks.push_back({preset.key.data(), TileState::assigned});
  looks.push_back({"NoSuchColour", TileState::assigned});
  for (const TileState state : {TileState::playing, TileState::missing, TileState::empty}) looks.push_back({"Teal", state});
  for (const Look& look : looks) {
    tile.configure_tile(0, "Door", "Ready to play", look.color_key, look.state);
    tile.apply_size(220, 190);
    QApplication::processEvents();
    // The expected colours come from tile_palette() itself: this test checks that the drawing
    // follows the palette, not the colour values.
    const TilePalette palette = tile_palette(look.color_key, look.state);
    const QImage drawn = tile.edit_button()->grab().toImage();
    const std::string where = std::string(look.color_key) + " " + std::string(tile_state_name(look.state));
    // Column 0 at half height is the button's left border, away from the corners; the point (3, 3)
    // further down lies inside the border and clear of the label.
    EXPECT_EQ(drawn.pixelColor(0, drawn.height() / 2).name(QColor::HexRgb).toUpper().toStdString(),
              palette.button_border)
        << where << ": border";
    EXPECT_EQ(drawn.pixelColor(3, 3).name(QColor::HexRgb).toUpper().toStdString(), palette.edit)
        << where << ": background";
  }
  EXPECT_TRUE(tile.edit_button()->styleSheet().isEmpty()) << "no sheet of its own";
  // Moves the focus over from the other button, so the border pixel must change from the palette's
  // colour to the theme's focus colour.
  tile.edit_button()->setFocus();
  QApplication::processEvents();
  const QImage focused = tile.edit_button()->grab().toImage();
  EXPECT_EQ(focused.pixelColor(0, focused.height() / 2), theme_color("border_bright")) << "focus outline";
  // Low tiles get the tight padding: a smaller button.
  const QSize roomy = tile.edit_button()->sizeHint();
  tile.apply_size(160, 120);
  QApplication::processEvents();
  // Compared with the hint taken at 220x190, so the sheet must react to the new size and not only
  // to the palette.
  EXPECT_LT(tile.edit_button()->sizeHint().height(), roomy.height());
  EXPECT_LT(tile.edit_button()->sizeHint().width(), roomy.width());
}

TEST(TileSizes, FontsWrapsAndHiddenPartsBySize) {
  testing::test_app();
  Calls calls;
  AudioTileWidget tile(nullptr, calls.callbacks());
  tile.configure_tile(0, "Cue", "Ready", "Slate", TileState::assigned);
  struct Case {
    int w, h;
    bool op, compact;
    // width, height, header, icon, title, title wrap, number, status, status wrap, accent, marks
    TileSizeRules expected;
  };
  // The figures follow from the size. The icon is a fifth of the height, 28 at 140 and 30 at 150,
  // held between 22 and 38. The title wraps at the width less 34, so 220 gives 186, but never
  // below 76. Compact tiles use the width less 10, at least 22, and have no status line. A tile is
  // at least 24 wide and 48 high, so 10x10 becomes 24x48.
  const std::vector<Case> cases = {
      {220, 190, false, false, {220, 190, 11, 38, 18, 186, 12, 10, 186, 4, true}},
      {220, 190, true, false, {220, 190, 11, 38, 18, 186, 12, 10, 186, 4, true}},
      {200, 140, false, false, {200, 140, 11, 28, 18, 166, 11, 10, 166, 4, false}},
      {200, 150, false, false, {200, 150, 11, 30, 18, 166, 11, 10, 166, 4, true}},
      {108, 94, false, false, {108, 94, 8, 22, 13, 76, 9, 8, 76, 4, false}},
      {10, 10, false, false, {24, 48, 8, 22, 11, 76, 9, 8, 76, 4, false}},
      {72, 72, false, true, {72, 72, 8, 18, 13, 62, 9, 0, 0, 3, false}},
      {24, 24, false, true, {24, 48, 6, 10, 7, 22, 7, 0, 0, 3, false}},
      {400, 400, false, false, {400, 400, 11, 38, 18, 366, 12, 10, 366, 4, true}},
  };
  for (const Case& c : cases) {
    // Set before apply_size(), because the rules depend on the mode: 72x72 here is a compact
    // square with an 18 pixel icon and no status text.
    tile.set_view_mode(c.op, c.compact);
    tile.apply_size(c.w, c.h);
    const std::string where = std::to_string(c.w) + "x" + std::to_string(c.h) + (c.op ? " op" : "") +
                              (c.compact ? " compact" : "");
    EXPECT_EQ(tile.size_rules(), c.expected) << where;
    // The hint follows the clamped size and not the request, so asking for 10x10 yields a hint of
    // 24x48.
    EXPECT_EQ(tile.sizeHint(), QSize(c.expected.width, c.expected.height)) << where;
    // This tile is never shown, so isVisible() would be false in all cases; isVisibleTo() asks
    // whether the button would appear once its parent does.
    EXPECT_EQ(tile.edit_button()->isVisibleTo(&tile), !c.op && !c.compact) << where;
  }
}

// A tile tall enough for the marks by the size rules can still have a short
// face (header and two status lines take their share), and the low tiles of
// a full grid have one shorter than a title line: the title, which names the
// cue, keeps its room and nothing is drawn over it.
TEST(TileSizes, TheTitleKeepsItsLineAndThePartsNeverOverlap) {
  testing::test_app();
  Calls calls;
  AudioTileWidget tile(nullptr, calls.callbacks());
  tile.configure_tile(0, "Walk-in Music", "Ready to play", "Slate", TileState::assigned);
  tile.show();
  struct Case {
    int w, h;
    bool marks_drawn;
  };
  // 200x150 is the telling row: the size rules in the test above allow marks there, but the real
  // face is too short for them, so none are drawn.
  const std::vector<Case> cases = {{174, 92, false},  {172, 110, false}, {108, 94, false}, {200, 150, false},
                                   {230, 170, false}, {220, 300, true},  {400, 400, true}};
  for (const Case& c : cases) {
    const std::string where = std::to_string(c.w) + "x" + std::to_string(c.h);
    tile.apply_size(c.w, c.h);
    tile.resize(c.w, c.h);
    QApplication::processEvents();
    const QRect face = tile.face_rect();
    const QRect title = tile.title_rect();
    // The drawn line fits above the progress track.
    EXPECT_LE(QFontMetrics(tile.title_draw_font()).lineSpacing(), title.height()) << where;
    EXPECT_TRUE(face.contains(title)) << where;
    // A null rectangle means the part is not drawn. Icon and number appear and disappear together.
    EXPECT_EQ(!tile.icon_rect().isNull(), c.marks_drawn) << where;
    EXPECT_EQ(!tile.number_rect().isNull(), c.marks_drawn) << where;
    if (c.marks_drawn) {
      EXPECT_TRUE(face.contains(tile.icon_rect()) && face.contains(tile.number_rect())) << where;
      // QRect::bottom() is the last row inside the rectangle, so a strict comparison means that
      // the two parts share no pixel row.
      EXPECT_LT(tile.icon_rect().bottom(), title.top()) << where;
      EXPECT_LT(title.bottom(), tile.number_rect().top()) << where;
      // Where there is room for the marks, the title is drawn in the font the rules ask for and is
      // not made smaller.
      EXPECT_EQ(tile.title_draw_font(), display_font(tile.size_rules().title_font)) << where;
    }
  }
}

TEST(TileTexts, IconsHeadersAndElidedTitles) {
  // "Brainstorm" contains both "rain" and "storm", and the storm icon has to win. "Front DOOR"
  // shows that case does not matter, and "Prayer" gets the plain play sign. The last two rows show
  // that the empty and missing states override whatever the title says.
  const std::vector<std::tuple<std::string, TileState, std::string>> icons = {
      {"Brainstorm", TileState::assigned, "\u26C8"}, {"Thunder roll", TileState::playing, "\u26C8"},
      {"Rain", TileState::assigned, "\u2602"},       {"Front DOOR", TileState::assigned, "\U0001F6AA"},
      {"Scene Change", TileState::assigned, "\U0001F3AC"},
      {"Applause", TileState::assigned, "\U0001F64C"}, {"Bells", TileState::assigned, "\U0001F514"},
      {"Walk-in Song", TileState::assigned, "\u266B"}, {"Prayer", TileState::assigned, "\u25B6"},
      {"Rain", TileState::empty, "+"},               {"Rain", TileState::missing, "!"},
  };
  for (const auto& [title, state, icon] : icons) EXPECT_EQ(cue_icon(title, state), icon) << title;

  testing::test_app();
  Calls calls;
  // The Edit button's size comes from the sheet of the grid that holds it.
  QWidget holder;
  holder.setStyleSheet(tile_edit_button_style_sheet());
  AudioTileWidget tile(&holder, calls.callbacks());
  // The shortcut text is appended as passed, so its leading blanks are the gap in the header.
  // Index 0 is shown as cue 01.
  tile.configure_tile(0, "Prayer", "Ready", "Slate", TileState::assigned, "   Alt+1");
  EXPECT_EQ(to_std_string(tile.header_text()), "CUE 01   Alt+1");
  // No shortcut is passed this time, so the one from the previous call has to disappear from the
  // header.
  tile.configure_tile(11, "Prayer", "Ready", "Slate", TileState::assigned);
  EXPECT_EQ(to_std_string(tile.header_text()), "CUE 12");
  // The compact header is short, and leaving the mode must bring the long form back without
  // another configure_tile().
  tile.set_view_mode(false, true);
  EXPECT_EQ(to_std_string(tile.header_text()), "T12");
  tile.set_view_mode(false, false);
  EXPECT_EQ(to_std_string(tile.header_text()), "CUE 12");

  // An 80-character label never grows the tile: it is cut, whole in the tooltip.
  const std::string long_title(80, 'W');
  tile.configure_tile(0, long_title, "Ready", "Slate", TileState::assigned);
  tile.apply_size(108, 94);
  tile.resize(108, 94);
  holder.show();
  QApplication::processEvents();
  // The title is far wider than the tile, yet the hint stays at the size given to apply_size().
  EXPECT_EQ(tile.sizeHint(), QSize(108, 94));
  EXPECT_TRUE(tile.title_elided());
  EXPECT_EQ(to_std_string(tile.toolTip()), long_title);
  // Back to a title that fits: the tooltip must be cleared too, since it is there only to show
  // what was cut.
  tile.configure_tile(0, "Bell", "Ready", "Slate", TileState::assigned);
  EXPECT_FALSE(tile.title_elided());
  EXPECT_TRUE(tile.toolTip().isEmpty());
}

// The compact strip's small squares wrap titles between words only; a word
// too wide for the square is cut with an ellipsis, never split over lines.
TEST(TileTexts, CompactTitlesWrapAtWordsAndElideAWordThatDoesNotFit) {
  testing::test_app();
  Calls calls;
  AudioTileWidget tile(nullptr, calls.callbacks());
  tile.set_view_mode(false, true);
  const QString ellipsis(QChar(0x2026));
  for (const char* title : {"Welcome", "\u0395\u03BB\u03BB\u03B7\u03BD\u03B9\u03BA\u03AC",
                            "Welcome to the \u0395\u03BB\u03BB\u03B7\u03BD\u03B9\u03BA\u03AC service"}) {
    // Decoded as UTF-8 because two of the titles contain Greek letters; the words are then
    // compared as whole QStrings.
    const QStringList words = QString::fromUtf8(title).split(' ');
    for (const int side : {46, 50, 72, 96}) {
      SCOPED_TRACE(std::string(title) + " at " + std::to_string(side));
      tile.configure_tile(0, title, "Ready", "Slate", TileState::assigned);
      tile.apply_size(side, side);
      tile.resize(side, side);
      QApplication::processEvents();
      // An empty list would let the loop below pass without checking anything.
      ASSERT_FALSE(tile.title_lines().isEmpty());
      for (const QString& line : tile.title_lines()) {
        // An ellipsis marks a word cut on purpose, so such a line is not checked. Any other line
        // may only hold whole words of the title.
        if (line.endsWith(ellipsis)) continue;
        for (const QString& piece : line.split(' ', Qt::SkipEmptyParts)) {
          EXPECT_TRUE(words.contains(piece)) << "'" << to_std_string(piece) << "' is a broken word";
        }
      }
    }
  }
}

// Narrow tiles of the grid (twelve cues in two rows of six at 1360x860)
// make a title smaller rather than break inside a word: "Welcom / e" was
// what they showed.
TEST(TileTexts, NarrowGridTilesBreakTitlesOnlyBetweenWords) {
  testing::test_app();
  Calls calls;
  AudioTileWidget tile(nullptr, calls.callbacks());
  tile.show();
  for (const char* title : {"Welcome", "Thunder Storm", "Applause", "Take Your Seats", "Rain on the Roof"}) {
    const QStringList words = QString::fromUtf8(title).split(' ');
    for (const QSize size : {QSize(142, 142), QSize(136, 110), QSize(172, 212)}) {
      SCOPED_TRACE(std::string(title) + " at " + std::to_string(size.width()) + "x" + std::to_string(size.height()));
      tile.configure_tile(0, title, "Ready to play\nCue.wav", "Slate", TileState::assigned);
      tile.apply_size(size.width(), size.height());
      tile.resize(size);
      QApplication::processEvents();
      ASSERT_FALSE(tile.title_lines().isEmpty());
      // Iterates over copies, because the ellipsis is removed from the line before it is split.
      for (QString line : tile.title_lines()) {
        // Stricter than the compact test: only the ellipsis is removed and the rest is still
        // checked. "Thunder" with an ellipsis passes, while "Thund" with one fails.
        if (line.endsWith(QChar(0x2026))) line.chop(1);
        for (const QString& piece : line.split(' ', Qt::SkipEmptyParts)) {
          EXPECT_TRUE(words.contains(piece)) << "'" << to_std_string(piece) << "' is a broken word";
        }
      }
      // Shrinking the font to keep words whole has a floor of 11 points.
      EXPECT_GE(tile.title_draw_font().pointSize(), 11) << "still read from the desk";
    }
  }
}

TEST_F(TileTest, ClicksPlayTripleClickStopsRightPressOpensTheMenu) {
  const QPoint face = tile_->face_rect().center();
  // The platform's own interval is used, so the gaps below stay on the right side of it whatever
  // its value.
  const int interval = QGuiApplication::styleHints()->mouseDoubleClickInterval();
  unsigned long t = 1000;
  for (int i = 0; i < 3; ++i) {
    // Qt delivers the second press of a quick series as a double click and the third as a normal
    // press again. The tile therefore has to recognise the third by its time: the presses come at
    // 1000, 1040 and 1080 ms.
    mouse(i == 1 ? QEvent::MouseButtonDblClick : QEvent::MouseButtonPress, face, Qt::LeftButton, t);
    mouse(QEvent::MouseButtonRelease, face, Qt::LeftButton, t + 5);
    t += 40;
  }
  // The first two presses play at once and are not held back to see whether a third follows.
  EXPECT_EQ(calls_.log, (std::vector<std::string>{"play 2", "play 2", "stop"}));

  // Slow presses are single clicks, each one plays.
  calls_.log.clear();
  // Leaves the interval behind, so the first slow press does not count as part of the quick
  // series.
  t += interval + 100;
  for (int i = 0; i < 3; ++i) {
    mouse(QEvent::MouseButtonPress, face, Qt::LeftButton, t);
    mouse(QEvent::MouseButtonRelease, face, Qt::LeftButton, t + 5);
    t += interval + 100;
  }
  EXPECT_EQ(calls_.log, (std::vector<std::string>(3, "play 2")));

  calls_.log.clear();
  // No release is sent: the menu opens on the press, also beside the face, and receives the
  // position in global coordinates.
  mouse(QEvent::MouseButtonPress, QPoint(5, 100), Qt::RightButton, t);
  const QPoint global = tile_->mapToGlobal(QPoint(5, 100));
  EXPECT_EQ(calls_.log, std::vector<std::string>{"menu 2 " + std::to_string(global.x()) + "," +
                                                 std::to_string(global.y())});
  calls_.log.clear();
  // The footer's status text and the frame padding do not play.
  mouse(QEvent::MouseButtonPress, tile_->footer_rect().topLeft() + QPoint(3, 3), Qt::LeftButton, t + 5000);
  mouse(QEvent::MouseButtonPress, QPoint(3, 100), Qt::LeftButton, t + 9000);
  EXPECT_TRUE(calls_.log.empty());
  // Only the edit call may be logged; a click on the button must not reach the tile as a play.
  tile_->edit_button()->click();
  EXPECT_EQ(calls_.log, std::vector<std::string>{"edit 2"});
}

TEST_F(TileTest, HeaderDragNeedsEightPixels) {
  const QPoint header = tile_->header_rect().center();
  struct Case {
    QPoint move;
    std::vector<std::string> expected;
  };
  // The limit holds for each axis by itself: (7, 7) is almost 10 pixels away in a straight line
  // and still no drag, while (-3, 30) starts one through its vertical part. The move that passes
  // the limit reports both a start and a move, the second one only a move, and the release a drop.
  const std::vector<Case> cases = {
      {QPoint(7, 7), {}},
      {QPoint(0, -7), {}},
      {QPoint(8, 0), {"drag start 2", "drag move 2", "drag move 2", "drag drop 2"}},
      {QPoint(-3, 30), {"drag start 2", "drag move 2", "drag move 2", "drag drop 2"}},
  };
  unsigned long t = 50000;
  for (const Case& c : cases) {
    calls_.log.clear();
    mouse(QEvent::MouseButtonPress, header, Qt::LeftButton, t);
    // In a move event no button has changed, so the button is NoButton and the held left button is
    // passed separately.
    mouse(QEvent::MouseMove, header + c.move, Qt::NoButton, t + 10, Qt::LeftButton);
    mouse(QEvent::MouseMove, header + c.move, Qt::NoButton, t + 20, Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, header + c.move, Qt::LeftButton, t + 30);
    EXPECT_EQ(calls_.log, c.expected) << c.move.x() << "," << c.move.y();
    // Keeps the next press far enough away in time not to count as another click of the same
    // series.
    t += 5000;
  }
  // A move without the button held is no drag either.
  calls_.log.clear();
  mouse(QEvent::MouseMove, header + QPoint(40, 0), Qt::NoButton, t, Qt::NoButton);
  EXPECT_TRUE(calls_.log.empty());
}

TEST_F(TileTest, DragRoleOutlinesAndHover) {
  // Puts the tile in a known state without hover, wherever the pointer was when the window was
  // shown.
  QEvent away(QEvent::Leave);
  QApplication::sendEvent(tile_.get(), &away);
  EXPECT_EQ(tile_->outline_color(), theme_qcolor_text("line"));
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(tile_.get(), &enter);
  // The hover border colour of the Slate palette, as listed in the palette test.
  EXPECT_EQ(tile_->outline_color(), "#3D4F67");
  // The pointer is still over the tile, so the drag role has to win over the hover colour.
  tile_->set_drag_state(DragRole::target);
  EXPECT_EQ(tile_->outline_color(), theme_qcolor_text("success"));
  tile_->set_drag_state(DragRole::source);
  EXPECT_EQ(tile_->outline_color(), theme_qcolor_text("accent_hover"));
  // configure_tile keeps the role.
  tile_->configure_tile(2, "Brainstorm", "Ready", "Slate", TileState::assigned);
  EXPECT_EQ(tile_->outline_color(), theme_qcolor_text("accent_hover"));
  tile_->set_drag_state(DragRole::none);
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(tile_.get(), &leave);
  EXPECT_EQ(tile_->outline_color(), theme_qcolor_text("line"));
}

TEST_F(TileTest, DropsHandTheChosenPathOrTheMessageOver) {
  testing::TempDir dir;
  const std::filesystem::path wav = dir.path() / "Door Slam.wav";
  const std::filesystem::path txt = dir.path() / "notes.txt";
  // Both files must exist, or the drop would be refused for that reason. One byte is enough,
  // because the choice does not look at whether the content is audio.
  std::ofstream(wav) << "x";
  std::ofstream(txt) << "x";
  auto drop = [&](QMimeData* data) {
    const QPoint at = tile_->face_rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(tile_.get(), &enter);
    // The drag is accepted on entry even when its content will be refused later, as otherwise no
    // drop event would follow and the user would get no message.
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent event(QPointF(at), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(tile_.get(), &event);
  };
  QMimeData files;
  // The unsupported file comes first on purpose: the chooser has to pass over it and take the
  // first supported one, without any message.
  files.setUrls({QUrl::fromLocalFile(to_qstring(txt.string())), QUrl::fromLocalFile(to_qstring(wav.string()))});
  drop(&files);
  QMimeData text_only;
  // Plain text is treated as a path as well, so this drop fails because of the file type and not
  // because it carries no URL.
  text_only.setText(to_qstring(txt.string()));
  drop(&text_only);
  QMimeData blank;
  // Nothing but blanks holds no path at all, which gives a different message from an unsupported
  // file.
  blank.setText("  ");
  drop(&blank);
  EXPECT_EQ(calls_.log, (std::vector<std::string>{
                            "drop 2 " + wav.string() + " ",
                            std::string("drop 2 - ") + DROP_UNSUPPORTED_MESSAGE,
                            std::string("drop 2 - ") + DROP_UNREADABLE_MESSAGE,
                        }));
}

TEST_F(TileTest, AssistiveTechnologySeesTitleShortcutStateAndCanPress) {
  // Qt keeps this interface in its own cache, so the test must not delete it.
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(tile_.get());
  ASSERT_NE(face, nullptr);
  EXPECT_EQ(face->role(), QAccessible::Button);
  // The description is the shortcut without its leading blanks, a comma and the state in words.
  // Without a shortcut the state stands alone, with no comma before it.
  const std::vector<std::tuple<TileState, std::string, std::string>> cases = {
      {TileState::assigned, "   Alt+3", "Alt+3, ready"},
      {TileState::playing, "   Alt+3", "Alt+3, playing"},
      {TileState::missing, "", "missing file"},
      {TileState::empty, "   Alt+0", "Alt+0, no file assigned"},
  };
  for (const auto& [state, shortcut, description] : cases) {
    // The interface is fetched once and read after each change, so it has to answer from the
    // tile's current values.
    tile_->configure_tile(2, "Brainstorm", "x", "Slate", state, shortcut);
    EXPECT_EQ(to_std_string(face->text(QAccessible::Name)), "Brainstorm");
    EXPECT_EQ(to_std_string(face->text(QAccessible::Description)), description);
  }
  QAccessibleInterface* edit = QAccessible::queryAccessibleInterface(tile_->edit_button());
  ASSERT_NE(edit, nullptr);
  // The spoken name counts from one while callbacks count from zero, so index 2 is "Edit tile 3".
  EXPECT_EQ(to_std_string(edit->text(QAccessible::Name)), "Edit tile 3");

  QAccessibleActionInterface* actions = face->actionInterface();
  ASSERT_NE(actions, nullptr);
  calls_.log.clear();
  // The last case left the tile empty and the press is still reported as play: the tile does not
  // filter by state and leaves that decision to the callback's owner.
  actions->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(calls_.log, std::vector<std::string>{"play 2"});
}

}  // namespace
}  // namespace vantrel
