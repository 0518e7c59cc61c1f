// The editor's cue grid on real widgets: what each tile shows for the
// project's data, the column rules, the coalesced resize, drag reordering
// driven by the mouse, drops and the tile menu, with recording callbacks
// standing in for the controller.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QGridLayout>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QSlider>
#include <QStyleHints>
#include <QUrl>

#include <fstream>

#include "test_app_support.h"
#include "ui/editor_fixture.h"
#include "ui/dnd.h"
#include "ui/screens/project_editor_screen.h"

namespace vantrel {
namespace {

// The lambdas built here keep a pointer to this object, so it must stay at one address and outlive
// the screen that holds them. Entries are a verb and zero-based numbers, such as "play 7" or "move
// 0 2", and a test compares the whole log, so an extra call fails it as surely as a lost one.
struct Recorder {
  std::vector<std::string> log;
  // Handed back by each assign call: whether the file was taken, and the message for the user if
  // not. A test sets it to false to reach the failure box with a file that is itself acceptable.
  std::pair<bool, std::string> assign_answer{true, ""};
  // Starts from the no-op set, so a callback that is not replaced below does nothing and leaves no
  // trace in the log.
  EditorCallbacks callbacks() {
    EditorCallbacks cb = testing::no_op_editor_callbacks();
    cb.stop_audio = [this] { log.push_back("stop"); };
    // The inner lambda copies the name pointer and outlives this helper, so the name must be a
    // string literal or something else that lasts as long as the callbacks.
    auto indexed = [this](const char* name) {
      return [this, name](int i) { log.push_back(std::string(name) + " " + std::to_string(i)); };
    };
    cb.play_tile = indexed("play");
    cb.edit_tile = indexed("edit");
    cb.copy_tile = indexed("copy");
    cb.paste_tile = indexed("paste");
    cb.clear_tile = indexed("clear");
    cb.assign_file_to_tile = [this](int i, const std::string& path) {
      log.push_back("assign " + std::to_string(i) + " " + path);
      return assign_answer;
    };
    cb.move_tile = [this](int from, int to) {
      log.push_back("move " + std::to_string(from) + " " + std::to_string(to));
    };
    return cb;
  }
};

// Sets the count and the vector together so that they agree. The tiles are default ones, with no
// label and no file, and a test may write to indexes 0 to tiles - 1.
Project project_with(int tiles) {
  Project project;
  project.name = "Gala";
  project.tile_count = tiles;
  project.tiles.assign(static_cast<std::size_t>(tiles), AudioTile{});
  return project;
}

// Each test gets a fresh screen, recorder and temporary folder. The screen is shown without a
// project, so a test calls set_project first and then settle before it reads geometry or sends
// mouse events.
class EditorScreenTest : public ::testing::Test {
 protected:
  // The application object has to exist before the first widget is built, hence test_app at the
  // top.
  void SetUp() override {
    testing::test_app();
    screen_ = std::make_unique<ProjectEditorScreen>(nullptr, recorder_.callbacks());
    screen_->resize(1360, 860);
    screen_->show();
  }
  // The grid applies a new size after a delay, not inside the resize. The first pass delivers the
  // pending events that start that delay, the wait outlasts it by 60 ms, and the last pass
  // delivers the layout work that follows. Geometry read earlier may still belong to the old size.
  void settle() {
    QApplication::processEvents();
    QTest::qWait(TileGrid::RESIZE_DELAY_MS + 60);
    QApplication::processEvents();
  }
  // The index is zero-based, while the texts on screen count from one: tile(0) is "CUE 01". An
  // index past the grid throws instead of reading out of bounds.
  AudioTileWidget* tile(int i) { return screen_->tile_widgets().at(static_cast<std::size_t>(i)); }
  // The stream is a temporary, closed at the end of its statement, so the file is complete on disk
  // when the path is returned. One byte is enough, since these tests need the file to exist, not
  // to play.
  std::string make_file(const std::string& name) {
    const std::filesystem::path path = dir_.path() / name;
    std::ofstream(path) << "x";
    return path.string();
  }

  // Members are destroyed in reverse order: the screen goes first, while the recorder its
  // callbacks point to and the folder with the files are still there. Keep the screen last.
  testing::TempDir dir_;
  Recorder recorder_;
  std::unique_ptr<ProjectEditorScreen> screen_;
};

TEST_F(EditorScreenTest, EachTileShowsItsStateTitleShortcutAndSummary) {
  Project project = project_with(12);
  const std::string intro = make_file("Intro.wav");
  const std::string long_name = make_file("An_Extremely_Long_Cue_Name_30.ogg");
  auto& t = project.tiles;
  t[0].label = "Intro";
  t[0].file_path = intro;
  t[1].label = "Walk-in";
  t[1].file_path = intro;
  t[1].next_tile_index = 0;
  t[3].label = "Reserved";
  t[4].file_path = "/gone/cue.wav";
  t[4].clip_start = 5;
  t[4].clip_end = 20;
  t[4].loop_enabled = true;
  t[5].file_path = "/gone/cue.wav";
  t[5].loop_enabled = true;
  t[6].file_path = intro;
  t[6].fade_in = 2.0;
  t[6].fade_out = 0.5;
  t[6].loop_enabled = true;
  t[6].next_tile_index = 0;
  // This tile names itself as follow-up, and the next one names index 12 where the last is 11.
  // Neither footer below carries a "> T" part, unlike tile index 6, whose follow-up 0 reads ">
  // T1".
  t[7].file_path = intro;
  t[7].clip_start = 1;
  t[7].fade_in = 1.25;
  t[7].next_tile_index = 7;  // itself
  t[8].file_path = intro;
  t[8].next_tile_index = 12;  // past the grid
  t[9].file_path = long_name;
  t[10].file_path = "bundle://assets/sounds/Chime.wav";
  t[11].file_path = intro;
  t[11].color_key = "Amber";
  screen_->set_project(project, live_tile_id(project.project_id, 1), 0.8);

  struct Expect {
    TileState state;
    std::string title, footer, header;
  };
  // The clip text comes from the model's own formatter, so the table checks where the footer puts
  // it and not how a time range is written.
  const std::string clip4 = t[4].clip_display();
  const std::string clip7 = t[7].clip_display();
  // Shortcuts run Alt+1 to Alt+9, then Alt+0 for the tenth cue, and the last two have none. In the
  // footers a clip, fade or loop takes the place of the file name, and a fade beside a clip is
  // shortened to "1.25s/0s". A missing file keeps its clip, but a loop alone gives way to the
  // advice to check the path. The long name is cut to 21 characters plus three dots.
  const std::vector<Expect> expected = {
      {TileState::assigned, "Intro", "Ready to play\nIntro.wav", "CUE 01   Alt+1"},
      {TileState::playing, "Walk-in", "Currently playing\nIntro.wav > T1", "CUE 02   Alt+2"},
      {TileState::empty, "Drop audio", "No cue file assigned\nUse Edit to choose a file", "CUE 03   Alt+3"},
      {TileState::empty, "Reserved", "No cue file assigned\nUse Edit to choose a file", "CUE 04   Alt+4"},
      {TileState::missing, t[4].display_label(4), "Assigned file is missing\nClip " + clip4, "CUE 05   Alt+5"},
      {TileState::missing, t[5].display_label(5), "Assigned file is missing\nCheck the saved file path",
       "CUE 06   Alt+6"},
      {TileState::assigned, t[6].display_label(6), "Ready to play\nFade 2s/0.5s | Loop > T1", "CUE 07   Alt+7"},
      {TileState::assigned, t[7].display_label(7), "Ready to play\n" + clip7 + " | 1.25s/0s", "CUE 08   Alt+8"},
      {TileState::assigned, t[8].display_label(8), "Ready to play\nIntro.wav", "CUE 09   Alt+9"},
      {TileState::assigned, t[9].display_label(9), "Ready to play\nAn_Extremely_Long_Cue...",
       "CUE 10   Alt+0"},
      // A bundled file that is not there is missing, and says so.
      {TileState::missing, t[10].display_label(10), "Assigned file is missing\nCheck the saved file path",
       "CUE 11"},
      {TileState::assigned, t[11].display_label(11), "Ready to play\nIntro.wav", "CUE 12"},
  };
  ASSERT_EQ(screen_->tile_widgets().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    AudioTileWidget* w = tile(static_cast<int>(i));
    EXPECT_EQ(w->state(), expected[i].state) << i;
    EXPECT_EQ(to_std_string(w->title_text()), expected[i].title) << i;
    EXPECT_EQ(to_std_string(w->footer_text()), expected[i].footer) << i;
    EXPECT_EQ(to_std_string(w->header_text()), expected[i].header) << i;
  }
  EXPECT_EQ(tile(11)->colors(), tile_palette("Amber", TileState::assigned));
  // The summary's file name of a bundled tile comes from the reference itself.
  EXPECT_EQ(tile_short_file_name(t[10], {}), "Chime.wav");

  // Redrawing with nothing playing reuses the widgets.
  const AudioTileWidget* first = tile(0);
  // The same project is drawn with no live cue: tile index 1 has to drop from playing to assigned
  // while the widget at index 0 stays the same object.
  screen_->render_tiles(std::nullopt);
  EXPECT_EQ(tile(0), first);
  EXPECT_EQ(tile(1)->state(), TileState::assigned);
}

TEST(TileGridRules, ColumnsRowsAndSizes) {
  struct Case {
    int tiles, width;
    bool op;
    int columns, rows;
  };
  // Three tiles need 390 pixels for three columns; one pixel less gives two. Widths of 1, 0 and -5
  // give the same kind of answer as a roomy grid, while a width of 100 is taken at its word: one
  // column, thirty rows. Rows round up, so 10 tiles in 4 columns make (10 - 1) / 4 + 1 = 3.
  const std::vector<Case> cases = {
      {1, 1000, false, 1, 1},   {3, 390, false, 3, 1},  {3, 389, false, 2, 2},
      {12, 1000, false, 4, 3},  {12, 800, false, 3, 4}, {30, 1100, false, 6, 5},
      {30, 1, false, 6, 5},     {20, 0, false, 5, 4},   {10, -5, false, 4, 3},
      {12, 1000, true, 4, 3},   {12, 900, true, 3, 4},  {4, 590, true, 3, 2},
      {17, 4000, false, 5, 4},  {30, 100, false, 1, 30},
  };
  for (const Case& c : cases) {
    const int columns = calculate_tile_columns(c.tiles, c.width, c.op, false);
    EXPECT_EQ(columns, c.columns) << c.tiles << " tiles at " << c.width;
    EXPECT_EQ(calculate_tile_rows(c.tiles, columns, false), c.rows) << c.tiles << " tiles at " << c.width;
  }
  // The compact strip ignores the width: eight tiles stay in one row of eight even at 300 pixels.
  EXPECT_EQ(calculate_tile_columns(8, 300, false, true), 8);
  EXPECT_EQ(calculate_tile_rows(8, 8, true), 1);

  struct Size {
    TileLayoutKey key;
    QSize frame;
    bool op;
    int ppi;
    QSize tile;
  };
  // Compact tiles are squares, limited by screen density (96 at 96 ppi, 72 at 60) and by the share
  // of the width: 400 / 8 leaves 50 a column and a tile of 46. At 300 / 30 = 10 a column the tile
  // still gets 24, so a strip may be wider than its frame. The normal grid has least sizes too: a
  // 300x100 frame with three columns gives 136x142, or 150x164 in operator mode.
  const std::vector<Size> sizes = {
      {{8, 1, true}, {1000, 200}, false, 96, {96, 96}},
      {{8, 1, true}, {400, 200}, false, 96, {46, 46}},
      {{8, 1, true}, {1000, 200}, false, 60, {72, 72}},
      {{30, 1, true}, {300, 200}, false, 96, {24, 24}},
      {{6, 5, false}, {1100, 600}, false, 96, {169, 106}},
      {{6, 5, false}, {600, 300}, false, 96, {108, 94}},
      {{4, 4, false}, {400, 400}, false, 96, {118, 110}},
      {{3, 1, false}, {300, 100}, false, 96, {136, 142}},
      {{3, 1, false}, {300, 100}, true, 96, {150, 164}},
      {{4, 3, false}, {1000, 700}, false, 96, {236, 219}},
  };
  for (const Size& s : sizes) {
    EXPECT_EQ(calculate_tile_sizing(s.key, s.frame, s.op, s.ppi).tile, s.tile)
        << s.key.columns << "x" << s.key.rows << " in " << s.frame.width() << "x" << s.frame.height();
  }
}

// A grid on its own, resized like a window being dragged. It sits in a
// parent so each resize reaches it at once, without running the event loop:
// the burst is one burst however slow the machine is.
TEST(TileGridResize, BurstsCoalesceIntoOneSizeApplicationAndPlaceTheSameTilesForNewColumns) {
  testing::test_app();
  QWidget holder;
  holder.resize(1400, 900);
  // Declared before the hook because the lambda captures this variable by reference. It is null
  // until the constructor below has returned, so the hook must not run before then.
  TileGrid* grid = nullptr;
  TileGrid::Hooks hooks;
  int rerenders = 0;
  hooks.rerender = [&] {
    ++rerenders;
    grid->ensure_tiles(12);
  };
  grid = new TileGrid(&holder, std::move(hooks));
  grid->resize(1000, 700);
  holder.show();
  grid->ensure_tiles(12);
  // Nothing is pending before the first layout either, so the wait also asks for one size
  // application; without that it could end before any work was done.
  ASSERT_TRUE(testing::wait_until([&] { return !grid->tile_resize_pending() && grid->stats().size_applications > 0; }));
  QApplication::processEvents();
  ASSERT_EQ(grid->tile_layout_key(), (TileLayoutKey{4, 3, false}));
  // Counts from the first layout are dropped here, so the figures below belong to the resizes
  // alone.
  grid->reset_stats();

  // Twenty sizes, all with four columns.
  for (int i = 0; i < 20; ++i) grid->resize(1000 + i * 5, 700 - i * 3);
  // Checked before the event loop runs again: the burst, from 1000x700 to 1095x643, has left one
  // pending application and touched no tile.
  EXPECT_TRUE(grid->tile_resize_pending());
  EXPECT_EQ(grid->stats().size_applications, 0);
  ASSERT_TRUE(testing::wait_until([&] { return !grid->tile_resize_pending(); }));
  QApplication::processEvents();
  EXPECT_EQ(grid->stats().size_applications, 1);
  EXPECT_EQ(grid->stats().rebuilds, 0);
  // One application times twelve tiles. Applying each of the twenty sizes would have made 240
  // calls.
  EXPECT_EQ(grid->stats().apply_size_calls, 12);

  // Narrower: three columns after the burst, the same tiles placed anew.
  const std::vector<AudioTileWidget*> before = grid->tile_widgets();
  for (int i = 0; i < 5; ++i) grid->resize(800 - i, 700);
  // Three columns already fit at this width, but the old key has to hold until the delay has
  // passed.
  EXPECT_EQ(grid->tile_layout_key(), (TileLayoutKey{4, 3, false}));
  ASSERT_TRUE(testing::wait_until([&] { return grid->tile_layout_key() == TileLayoutKey{3, 4, false}; }));
  // A new column count moves the existing widgets inside the grid and does not ask the owner to
  // draw them again through the hook.
  EXPECT_EQ(rerenders, 0);
  EXPECT_EQ(grid->stats().rebuilds, 0);
  EXPECT_EQ(grid->stats().re_placements, 1);
  EXPECT_EQ(grid->tile_widgets(), before);

  // Another tile count is a rebuild: new widgets.
  grid->ensure_tiles(13);
  EXPECT_EQ(grid->stats().rebuilds, 1);
  ASSERT_EQ(grid->tile_widgets().size(), 13u);
  // The old pointers are compared and not followed, because a rebuild may have destroyed the
  // widgets behind them.
  EXPECT_NE(grid->tile_widgets().front(), before.front());
}

// Where each tile sits in the grid's layout, as (row, column).
std::pair<int, int> cell_of(const ProjectEditorScreen& screen, AudioTileWidget* tile) {
  auto* grid = qobject_cast<QGridLayout*>(screen.tile_grid()->tile_frame()->layout());
  // A tile that is not in the layout, or a layout that is not a grid, gives (-1, -1), which
  // matches no expected cell, so the comparison fails with a readable value.
  int row = -1, column = -1, row_span = 0, column_span = 0;
  if (grid && grid->indexOf(tile) >= 0) grid->getItemPosition(grid->indexOf(tile), &row, &column, &row_span, &column_span);
  return {row, column};
}

TEST_F(EditorScreenTest, ColumnChangeKeepsTheTileWidgetsAndPutsEachInItsCell) {
  Project project = project_with(12);
  for (int i = 0; i < 12; ++i) project.tiles[static_cast<std::size_t>(i)].label = "Cue " + std::to_string(i + 1);
  screen_->set_project(project, std::nullopt, 0.8);
  settle();
  // Four columns, or two rows of six where three rows would not all show.
  ASSERT_TRUE(screen_->tile_layout_key());
  const int wide_columns = screen_->tile_layout_key()->columns;
  ASSERT_GE(wide_columns, 4);
  const std::vector<AudioTileWidget*> before = screen_->tile_widgets();
  TileGrid* grid = screen_->tile_grid();
  grid->reset_stats();

  // Narrow enough for fewer columns (the notes panel keeps its share).
  screen_->resize(820, 860);
  // The wait ends as soon as the key changes; the settle after it lets the new sizes and positions
  // reach the widgets before they are measured.
  ASSERT_TRUE(testing::wait_until([&] { return screen_->tile_layout_key()->columns < wide_columns; }));
  settle();
  const TileLayoutKey key = *screen_->tile_layout_key();
  // Integer form of rounding up: 12 tiles in 3 columns give 11 / 3 + 1 = 4 rows, and in 5 columns
  // 11 / 5 + 1 = 3.
  EXPECT_EQ(key.rows, (12 - 1) / key.columns + 1);
  EXPECT_EQ(grid->stats().rebuilds, 0);
  EXPECT_EQ(screen_->tile_widgets(), before) << "the same widget objects";
  for (int i = 0; i < 12; ++i) {
    AudioTileWidget* w = tile(i);
    // Tiles fill row by row. With three columns, index 7 belongs in row 7 / 3 = 2, column 7 % 3 =
    // 1.
    EXPECT_EQ(cell_of(*screen_, w), std::make_pair(i / key.columns, i % key.columns)) << i;
    EXPECT_EQ(to_std_string(w->title_text()), "Cue " + std::to_string(i + 1)) << i;
    EXPECT_EQ(w->tile_index(), i);
    EXPECT_TRUE(w->isVisible()) << i;
    // On screen, in reading order: the next tile is to the right or on a lower row.
    if (i > 0) {
      const QRect prev = tile(i - 1)->geometry(), here = w->geometry();
      if (i % key.columns == 0) {
        EXPECT_GT(here.top(), prev.bottom()) << i;
      } else {
        EXPECT_GT(here.left(), prev.right()) << i;
        EXPECT_EQ(here.top(), prev.top()) << i;
      }
    }
    EXPECT_EQ(w->current_width(), tile(0)->current_width()) << "sized for the new columns";
  }
  // Clicks still reach the right tile.
  recorder_.log.clear();
  QTest::mouseClick(tile(7), Qt::LeftButton, {}, tile(7)->face_rect().center());
  EXPECT_EQ(recorder_.log, (std::vector<std::string>{"play 7"}));

  // The compact strip is a rebuild: other margins, other widgets.
  screen_->set_compact_mode(true);
  settle();
  EXPECT_TRUE(screen_->tile_layout_key()->compact);
  // The counters were reset before the narrowing, which left rebuilds at 0, so this one is the
  // switch to the compact strip.
  EXPECT_EQ(grid->stats().rebuilds, 1);
  EXPECT_NE(screen_->tile_widgets().front(), before.front());
}

TEST_F(EditorScreenTest, HeaderDragMovesTilesOnlyWhenDroppedOnAnotherTile) {
  screen_->set_project(project_with(8), std::nullopt, 0.8);
  settle();
  ASSERT_EQ(screen_->tile_layout_key(), (TileLayoutKey{4, 2, false}));
  const QPoint header = tile(0)->header_rect().center();
  // The point is in the coordinates of the widget it names, and may lie outside that widget, as
  // the gap does.
  struct Case {
    const char* what;
    QWidget* over;
    QPoint at;
    std::vector<std::string> expected;
  };
  // The gap between tiles 1 and 2 (14 pixels of spacing), in tile 1's frame.
  const QPoint gap(tile(0)->width() + 7, tile(0)->height() / 2);
  // Tile names count from one and log entries from zero, so "onto tile 3" expects "move 0 2". An
  // empty list means that the gesture must not call the controller at all.
  const std::vector<Case> cases = {
      {"onto tile 3", tile(2), tile(2)->face_rect().center(), {"move 0 2"}},
      {"onto tile 6", tile(5), QPoint(2, 2), {"move 0 5"}},
      {"into a gap", tile(0), gap, {}},
      {"onto itself", tile(0), header + QPoint(0, 40), {}},
      {"seven pixels", tile(0), header + QPoint(7, 0), {}},
  };
  for (const Case& c : cases) {
    recorder_.log.clear();
    QTest::mousePress(tile(0), Qt::LeftButton, {}, header);
    // The first move passes the threshold on tile 1; the rest go to the target.
    if (c.over != tile(0) || (c.at - header).manhattanLength() >= 8) {
      // A 12-pixel move starts the drag. "Onto itself" travels 40 pixels and gets it, so it tests
      // a real drag that ends at home; "seven pixels" stays under 8 and skips it, so that gesture
      // remains too short to be a drag.
      QTest::mouseMove(tile(0), header + QPoint(0, 12));
    }
    // While the button is held, the pressed widget receives the moves, so each event goes to the
    // first tile and the target is converted to its coordinates by way of the screen.
    const QPoint target = tile(0)->mapFromGlobal(c.over->mapToGlobal(c.at));
    QTest::mouseMove(tile(0), target);
    QTest::mouseRelease(tile(0), Qt::LeftButton, {}, target);
    EXPECT_EQ(recorder_.log, c.expected) << c.what;
    // However the gesture ended, no source index and no highlight may remain, or the next drag
    // would start from stale state.
    EXPECT_FALSE(screen_->tile_grid()->drag_source_index()) << c.what;
    for (AudioTileWidget* w : screen_->tile_widgets()) EXPECT_EQ(w->drag_role(), DragRole::none) << c.what;
    // Outlasts the double-click interval, so the next case's press does not count as the second
    // click of this one.
    QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 20);
  }
}

TEST_F(EditorScreenTest, DragRolesFollowThePointer) {
  screen_->set_project(project_with(8), std::nullopt, 0.8);
  settle();
  TileGrid* grid = screen_->tile_grid();
  // Drives the drag steps directly, in the order a gesture uses them: begin, update for each
  // pointer position, finish.
  grid->_begin_tile_drag(1);
  grid->_update_tile_drag_target(1, tile(3)->mapToGlobal(QPoint(5, 5)));
  EXPECT_EQ(tile(1)->drag_role(), DragRole::source);
  EXPECT_EQ(tile(3)->drag_role(), DragRole::target);
  // Back over its own tile, the source role wins and the former target has to lose its highlight.
  grid->_update_tile_drag_target(1, tile(1)->mapToGlobal(QPoint(5, 5)));
  EXPECT_EQ(tile(1)->drag_role(), DragRole::source);
  EXPECT_EQ(tile(3)->drag_role(), DragRole::none);
  // The hit test includes all four edges of a tile and nothing between tiles.
  const QPoint corner = tile(2)->mapToGlobal(QPoint(tile(2)->width(), tile(2)->height()));
  // The point (width, height) is one pixel beyond the last one drawn, and still counts as the
  // tile. Three pixels further lies in the gap and belongs to none.
  EXPECT_EQ(grid->_tile_index_at_screen_position(corner), 2);
  EXPECT_EQ(grid->_tile_index_at_screen_position(corner + QPoint(3, 0)), std::nullopt);
  grid->_finish_tile_drag(1, tile(1)->mapToGlobal(QPoint(5, 5)));
  EXPECT_TRUE(recorder_.log.empty());
}

TEST_F(EditorScreenTest, DropsAssignOrExplainWhyNot) {
  screen_->set_project(project_with(4), std::nullopt, 0.8);
  settle();
  const std::string cue = make_file("Door.wav");
  const std::string notes = make_file("notes.txt");
  // A folder with an audio extension: the name alone passes, so this case needs the check that the
  // path is a file.
  std::filesystem::create_directory(dir_.path() / "music.mp3");
  // Both events are sent straight to the tile and handled before the call returns, message box
  // included. They do not own the data, which the caller keeps alive until then.
  auto drop = [&](int index, QMimeData* data) {
    const QPoint at = tile(index)->face_rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(tile(index), &enter);
    QDropEvent event(QPointF(tile(index)->face_rect().center()), Qt::CopyAction, data, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(tile(index), &event);
  };
  auto urls = [&](const std::vector<std::string>& paths) {
    auto* data = new QMimeData;
    QList<QUrl> list;
    for (const auto& p : paths) list.append(QUrl::fromLocalFile(to_qstring(p)));
    data->setUrls(list);
    // The temporary pointer lives to the end of the full statement, so using get() inside a drop
    // call is valid for the whole of that call.
    return std::unique_ptr<QMimeData>(data);
  };
  testing::ModalScript script;
  // Queued before the first drop, because a box blocks until it is answered. Six are expected:
  // five refused drops and one refused assignment.
  for (int i = 0; i < 6; ++i) script.then_answer(QMessageBox::Ok);

  // A mixed drop is not refused: the text file listed first is passed over and the audio file
  // after it is assigned, with no box.
  drop(2, urls({notes, cue}).get());
  EXPECT_EQ(recorder_.log, std::vector<std::string>{"assign 2 " + cue});
  drop(1, urls({(dir_.path() / "music.mp3").string()}).get());
  drop(1, urls({dir_.path().string()}).get());
  drop(1, urls({notes}).get());
  drop(1, urls({(dir_.path() / "gone.ogg").string()}).get());
  QMimeData empty_text;
  empty_text.setText("");
  drop(1, &empty_text);
  recorder_.assign_answer = {false, "That file could not be assigned."};
  drop(3, urls({cue}).get());
  const std::string box = "Unsupported Audio Drop: ";
  // The boxes come in the order of the drops. The folder named like a sound and the absent .ogg
  // are reported as not found; the plain folder and the text file, without an audio extension, as
  // unsupported.
  EXPECT_EQ(script.boxes(), (std::vector<std::string>{
                                box + DROP_NOT_FOUND_MESSAGE, box + DROP_UNSUPPORTED_MESSAGE,
                                box + DROP_UNSUPPORTED_MESSAGE, box + DROP_NOT_FOUND_MESSAGE,
                                box + DROP_UNREADABLE_MESSAGE,
                                "Tile Assignment Failed: That file could not be assigned.",
                            }));
}

TEST_F(EditorScreenTest, RightClickMenuActsOnThatTile) {
  screen_->set_project(project_with(4), std::nullopt, 0.8);
  settle();
  const std::vector<std::pair<QString, std::string>> cases = {
      {"Edit Tile", "edit 2"}, {"Copy Tile", "copy 2"}, {"Paste Tile", "paste 2"}, {"Clear Tile", "clear 2"}};
  for (const auto& [item, expected] : cases) {
    recorder_.log.clear();
    QStringList seen;
    // Armed before the press, because the menu holds the test inside that call and the timer fires
    // while it is open. The item is copied by name since a structured binding cannot be captured
    // directly in C++17.
    QTimer::singleShot(50, [&, item = item] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      // With no menu open the list stays empty, and the comparison after the press reports it.
      if (!menu) return;
      for (QAction* action : menu->actions()) {
        seen << (action->isSeparator() ? QStringLiteral("-") : action->text());
      }
      for (QAction* action : menu->actions()) {
        if (action->text() == item) {
          menu->setActiveAction(action);
          QTest::keyClick(menu, Qt::Key_Return);
          return;
        }
      }
      // Reached when the wanted item is not in the menu; closing it lets the press return instead
      // of hanging the test.
      menu->close();
    });
    QTest::mousePress(tile(2), Qt::RightButton, {}, tile(2)->face_rect().center());
    EXPECT_EQ(seen.join("|"), "Edit Tile|-|Copy Tile|Paste Tile|Clear Tile");
    EXPECT_EQ(recorder_.log, std::vector<std::string>{expected}) << to_std_string(item);
  }
}

TEST_F(EditorScreenTest, ControlsAreNamedForAssistiveTechnology) {
  screen_->set_project(project_with(2), std::nullopt, 0.8);
  auto name_of = [](QObject* object) {
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(object);
    // An object without an accessible interface gives an empty name, which fails the comparison
    // instead of crashing.
    return face ? to_std_string(face->text(QAccessible::Name)) : std::string();
  };
  // The button is found by its visible text, square symbol included, while the spoken name has to
  // leave the symbol out.
  EXPECT_EQ(name_of(screen_->button(QString::fromUtf8("\u25A0  Stop Playback"))), "Stop playback");
  EXPECT_EQ(name_of(screen_->volume_slider()), "Master volume");
  EXPECT_EQ(name_of(screen_->status_label()), "Playback status");
  EXPECT_EQ(name_of(tile(0)), "Drop audio");
  EXPECT_EQ(name_of(tile(1)->edit_button()), "Edit tile 2");
}

TEST_F(EditorScreenTest, OpeningAProjectResetsTheNotesChip) {
  screen_->set_project(project_with(2), std::nullopt, 0.8);
  screen_->set_notes_saved_state("Project settings saved");
  // With the flag off the chip keeps its text, though the project has changed. The later call
  // leaves the argument out and so resets, starting from an error, which proves that both the text
  // and the error mark are cleared.
  screen_->set_project(project_with(3), std::nullopt, 0.8, /*reset_notes=*/false);
  EXPECT_EQ(to_std_string(screen_->notes_status_label()->text()), "Project settings saved");
  screen_->set_notes_saved_state("Could not save notes", true);
  screen_->set_project(project_with(3), std::nullopt, 0.8);
  EXPECT_EQ(to_std_string(screen_->notes_status_label()->text()), "Notes save automatically");
  EXPECT_FALSE(screen_->notes_status_is_error());
}

TEST_F(EditorScreenTest, CompactStripRequestsOnlyItsOwnHeight) {
  // Fixes the density so that the tile size does not depend on the screen of the machine. It has
  // to be set before the project is laid out.
  screen_->tile_grid()->pixels_per_inch = [] { return 96; };
  screen_->set_project(project_with(8), std::nullopt, 0.8, true, false, true);
  screen_->resize(1000, 400);
  settle();
  EXPECT_EQ(screen_->tile_layout_key(), (TileLayoutKey{8, 1, true}));
  // Eight tiles in 1000 pixels have 125 each, so the density sets the size here, not the width.
  EXPECT_EQ(screen_->compact_tile_size(), 96);
  for (AudioTileWidget* w : screen_->tile_widgets()) EXPECT_EQ(w->height(), 96);
  const EditorRequestedHeights heights = screen_->requested_heights();
  EXPECT_EQ(heights.tiles_frame, 96 + 4);
  EXPECT_GT(heights.exit_hint_banner, 0);
  EXPECT_LT(heights.content_frame, 200);
  EXPECT_FALSE(screen_->top_bar()->isVisible());
  // Back to the default view: a rebuild without the compact flag.
  screen_->set_compact_mode(false);
  settle();
  EXPECT_EQ(screen_->tile_layout_key()->compact, false);
  EXPECT_EQ(screen_->compact_tile_size(), 0);
}


// The bar on a tile is the live cue's own progress: empty on every idle
// tile, and on the playing one the share of the cue played, drawn so.
TEST_F(EditorScreenTest, TileBarShowsTheLiveCuesRealProgress) {
  Project project = project_with(3);
  const std::string cue = make_file("Cue.wav");
  for (AudioTile& t : project.tiles) t.file_path = cue;
  screen_->set_project(project, live_tile_id(project.project_id, 1), 0.8);
  settle();
  // The drawn fill: pixels of the fill colour along the track's middle row.
  auto drawn_share = [&](int i) {
    AudioTileWidget* w = tile(i);
    const QImage image = w->grab().toImage();
    const QRect track = w->track_rect();
    const QColor fill(to_qstring(w->colors().progress));
    int filled = 0;
    // Compares colours exactly, so blended pixels at the end of the fill are not counted; the
    // tolerance of 0.03 below absorbs them. Widget coordinates serve as image coordinates, which
    // holds at a device pixel ratio of 1.
    for (int x = track.left(); x <= track.right(); ++x) filled += image.pixelColor(x, track.center().y()) == fill;
    return static_cast<double>(filled) / track.width();
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tile(i)->progress_mark(), 0.0) << "before the clock, tile " << i + 1;
  struct Step {
    const char *elapsed, *remaining;
    double share;
  };
  // The share is elapsed over the whole: 15 s of 60 is 0.25, 45 of 60 is 0.75, and nothing left is
  // a full bar.
  for (const Step step : {Step{"00:15", "00:45", 0.25}, Step{"00:45", "00:15", 0.75}, Step{"01:00", "00:00", 1.0}}) {
    SCOPED_TRACE(step.elapsed);
    screen_->update_playback_clock(step.elapsed, step.elapsed, step.remaining, "01:00");
    EXPECT_DOUBLE_EQ(tile(1)->progress_mark(), step.share);
    EXPECT_NEAR(drawn_share(1), step.share, 0.03);
    for (int idle : {0, 2}) {
      EXPECT_EQ(tile(idle)->progress_mark(), 0.0);
      EXPECT_EQ(drawn_share(idle), 0.0) << "an idle tile draws no fill";
    }
  }
  // The cue ends: the tile is idle again, its bar empty.
  screen_->clear_playback_clock();
  screen_->render_tiles(std::nullopt);
  EXPECT_EQ(tile(1)->progress_mark(), 0.0);
  EXPECT_EQ(drawn_share(1), 0.0);
}

// The compact strip has no playback row: its own Stop, the live cue's time,
// and titles on small squares cut only at a word, whole in the tooltip.
TEST_F(EditorScreenTest, CompactStripStopsShowsTheClockAndCutsTitlesAtAWord) {
  screen_->tile_grid()->pixels_per_inch = [] { return 96; };
  Project project = project_with(4);
  // The labels range from one short word to a title too long for a 96-pixel square, and end with a
  // single long word that has no space to break at.
  const std::vector<std::string> labels = {"Welcome", "Take Your Seats", "Intermission Announcement Long Version",
                                           "Extraordinarily"};
  for (std::size_t i = 0; i < labels.size(); ++i) project.tiles[i].label = labels[i];
  screen_->set_project(project, std::nullopt, 0.8, true, false, true);
  screen_->resize(1000, 400);
  settle();
  QPushButton* stop = screen_->button(QString::fromUtf8("\u25A0  Stop"));
  ASSERT_NE(stop, nullptr);
  EXPECT_TRUE(stop->isVisibleTo(screen_.get()));
  QTest::mouseClick(stop, Qt::LeftButton);
  EXPECT_EQ(recorder_.log, std::vector<std::string>{"stop"});
  screen_->update_playback_clock("00:15", "00:15", "00:45", "01:00");
  EXPECT_TRUE(screen_->compact_clock()->isVisibleTo(screen_.get()));
  EXPECT_EQ(to_std_string(screen_->compact_clock()->text()), "00:15 elapsed  |  00:45 left");
  screen_->clear_playback_clock();
  EXPECT_EQ(to_std_string(screen_->compact_clock()->text()), "--:-- elapsed  |  --:-- left");
  const QString ellipsis = QString::fromUtf8("\u2026");
  for (std::size_t i = 0; i < labels.size(); ++i) {
    AudioTileWidget* w = tile(static_cast<int>(i));
    const QStringList words = to_qstring(labels[i]).split(' ');
    SCOPED_TRACE(labels[i]);
    ASSERT_FALSE(w->title_lines().isEmpty());
    for (QString line : w->title_lines()) {
      // The ellipsis is one character, so removing one leaves the words before it. Each has to be
      // a whole word of the label; a piece of one is not in the list and fails.
      if (line.endsWith(ellipsis)) line.chop(1);
      for (const QString& word : line.split(' ', Qt::SkipEmptyParts)) {
        EXPECT_TRUE(words.contains(word)) << "cut inside a word: " << to_std_string(line);
      }
    }
    if (w->title_elided()) EXPECT_EQ(to_std_string(w->toolTip()), labels[i]) << "the whole title on hover";
  }
  // Default view: the strip's own controls go.
  screen_->set_compact_mode(false);
  settle();
  // The pointer taken in compact mode is used again here, so the switch has to hide this button
  // and not destroy it.
  EXPECT_FALSE(stop->isVisibleTo(screen_.get()));
  EXPECT_FALSE(screen_->compact_clock()->isVisibleTo(screen_.get()));
}

}  // namespace
}  // namespace vantrel
