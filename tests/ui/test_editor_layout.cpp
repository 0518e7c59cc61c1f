// The editor at the sizes operators really use (820x560 up to 1920x1080),
// with 80-character names and long tile labels: every visible control lies
// inside its parent and inside the window, and nothing asks for more room
// than the screen has. Set VANTREL_UI_SHOTS to a folder to also save what
// each case looks like.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollBar>
#include <QScrollArea>
#include <QSlider>

#include "test_app_support.h"
#include "ui/editor_fixture.h"
#include "ui/components/elided_label.h"
#include "ui/screens/project_editor_screen.h"
#include "ui/theme.h"

namespace vantrel {
namespace {

Project long_project(int tiles) {
  Project project;
  project.name = std::string(80, 'N');
  project.tile_count = tiles;
  project.ensure_tile_count();
  for (int i = 0; i < tiles; ++i) {
    AudioTile& tile = project.tiles[static_cast<std::size_t>(i)];
    tile.label = i % 2 == 0 ? std::string(80, 'W') : "Walk-in music for the evening service part " + std::to_string(i);
    tile.file_path = i % 3 == 0 ? "" : "/nowhere/" + std::string(60, 'f') + ".wav";
    tile.fade_in = i % 4 == 1 ? 1.5 : 0.0;
  }
  project.notes = std::string(300, 'n');
  return project;
}

// Every visible control lies inside its parent and inside the page (which
// scrolls vertically when the window is lower than the page needs), none is
// collapsed, and the page never needs a horizontal scroll.
void expect_inside(ProjectEditorScreen* screen, const std::string& where) {
  auto* page = screen->findChild<QScrollArea*>("EditorPage");
  ASSERT_NE(page, nullptr);
  QWidget* body = page->widget();
  EXPECT_LE(body->width(), page->viewport()->width()) << where << ": the page is cut at the side";
  const QRect body_rect(QPoint(0, 0), body->size());
  for (QWidget* w : body->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(body) || w->isWindow()) continue;
    if (!qobject_cast<QAbstractButton*>(w) && !qobject_cast<QLabel*>(w) && !qobject_cast<QSlider*>(w)) continue;
    QWidget* parent = w->parentWidget();
    const QRect in_parent = w->geometry();
    const std::string name = to_std_string(w->property("text").toString()).substr(0, 40);
    EXPECT_TRUE(QRect(QPoint(0, 0), parent->size()).contains(in_parent))
        << where << ": " << to_std_string(w->metaObject()->className()) << " '" << name << "' at "
        << in_parent.x() << "," << in_parent.y() << " " << in_parent.width() << "x"
        << in_parent.height() << " in " << parent->width() << "x" << parent->height();
    // Tiles scroll inside their own grid; everything else lies on the page.
    if (!qobject_cast<AudioTileWidget*>(parent)) {
      EXPECT_TRUE(body_rect.contains(QRect(w->mapTo(body, QPoint(0, 0)), w->size())))
          << where << ": '" << name << "' leaves the page";
    }
    EXPECT_GT(w->width(), 0) << where << " '" << name << "'";
    EXPECT_GT(w->height(), 0) << where << " '" << name << "'";
  }
}

// True when the page needs its vertical scroll bar.
bool page_scrolls(ProjectEditorScreen* screen) {
  auto* page = screen->findChild<QScrollArea*>("EditorPage");
  return page->widget()->height() > page->viewport()->height();
}

std::string page_heights(ProjectEditorScreen* screen) {
  auto* page = screen->findChild<QScrollArea*>("EditorPage");
  return "page " + std::to_string(page->widget()->height()) + " px in a view " +
         std::to_string(page->viewport()->height()) + " px high";
}

TEST(EditorLayout, FitsFromTheSmallestWindowToFullHd) {
  configure_themed_controls(testing::test_app());
  const char* shots = std::getenv("VANTREL_UI_SHOTS");
  struct Case {
    QSize size;
    int tiles;
    bool op, compact;
  };
  const std::vector<Case> cases = {
      {{820, 560}, 12, false, false},  {{1024, 600}, 30, false, false},
      {{1260, 800}, 12, false, false}, {{1920, 1080}, 30, false, false},
      {{820, 560}, 30, true, false},   {{1024, 600}, 6, true, false},
      {{1920, 1080}, 12, true, false}, {{820, 300}, 10, false, true},
      {{1360, 836}, 12, true, false},
  };
  for (const Case& c : cases) {
    QMainWindow window;
    auto* screen = new ProjectEditorScreen(&window, testing::no_op_editor_callbacks());
    window.setCentralWidget(screen);
    window.resize(c.size);
    window.show();
    screen->set_project(long_project(c.tiles), std::nullopt, 0.8, true, c.op, c.compact);
    screen->update_playback_status(
        "Vantrel could not play that audio. The selected audio file could not be found on this "
        "computer.",
        true);
    QApplication::processEvents();
    QTest::qWait(TileGrid::RESIZE_DELAY_MS + 60);
    QApplication::processEvents();
    const std::string where = std::to_string(c.size.width()) + "x" + std::to_string(c.size.height()) +
                              " " + std::to_string(c.tiles) + (c.op ? " operator" : "") +
                              (c.compact ? " compact" : "");
    // The window never grew to hold its content.
    EXPECT_EQ(window.size(), c.size) << where;
    EXPECT_LE(window.minimumSizeHint().width(), c.size.width()) << where;
    expect_inside(screen, where);
    // From 1260x800 up the page fits without scrolling.
    if (c.size.width() >= 1260 && c.size.height() >= 800) {
      EXPECT_FALSE(page_scrolls(screen)) << where;
    }
    // Every tile is reachable: inside the grid's frame, none collapsed.
    for (AudioTileWidget* tile : screen->tile_widgets()) {
      EXPECT_GE(tile->width(), 24) << where;
      EXPECT_GE(tile->height(), 24) << where;
    }
    if (!c.compact && screen->footer()->isVisible()) {
      // Panels keep their 18-pixel gap above the footer.
      const int content_bottom = screen->content_area()->geometry().bottom();
      EXPECT_EQ(screen->footer()->geometry().top() - content_bottom - 1, 18) << where;
      // The top bar's stripe sits inside the bar's padding, not on its edge.
      EXPECT_GE(screen->top_bar()->childrenRect().top(), 14) << where;
    }
    // The volume thumb is a solid handle, not an outline.
    const QImage slider = screen->volume_slider()->grab().toImage();
    int gold = 0;
    for (int y = 0; y < slider.height(); ++y) {
      for (int x = 0; x < slider.width(); ++x) gold += slider.pixelColor(x, y) == theme_color("accent");
    }
    EXPECT_GE(gold, 60) << where;
    if (shots) {
      const std::string name = std::string(shots) + "/editor-" + std::to_string(c.size.width()) + "x" +
                               std::to_string(c.size.height()) + "-" + std::to_string(c.tiles) +
                               (c.op ? "-operator" : "") + (c.compact ? "-compact" : "") + ".png";
      window.grab().save(to_qstring(name));
    }
  }
}

// The sizes operators met cues cut off at, in a window with the program's
// menu bar: the page does not scroll (the tile grid is the one scroll area),
// operator mode shows every row of six tiles at 1360x860 (the optional parts
// giving way), and the project line is not cut while the bar has room.
TEST(EditorLayout, TilesKeepWholeRowsAndThePageNeverScrolls) {
  configure_themed_controls(testing::test_app());
  struct Case {
    QSize size;
    int tiles;
    bool op;
    int whole_rows;  // 0: every row
  };
  const Case cases[] = {
      {{1360, 860}, 6, true, 0},  {{1360, 860}, 6, false, 0},  {{1360, 860}, 12, true, 1},
      {{1360, 860}, 30, true, 1}, {{1360, 860}, 30, false, 1}, {{1920, 1080}, 12, true, 0},
      // The smallest window: one whole row in both views, the notes,
      // heading, tools row, stripe and view buttons giving way.
      {{820, 560}, 6, false, 1},  {{820, 560}, 30, false, 1}, {{820, 560}, 6, true, 1},
      {{820, 560}, 30, true, 1},
  };
  const std::string greek = "\u03A7\u03C1\u03B9\u03C3\u03C4\u03BF\u03C5\u03B3\u03B5\u03BD\u03BD\u03B9\u03AC"
                            "\u03C4\u03B9\u03BA\u03B7 \u039B\u03B5\u03B9\u03C4\u03BF\u03C5\u03C1\u03B3\u03AF\u03B1";
  for (const Case& c : cases) {
    const std::string where = std::to_string(c.size.width()) + "x" + std::to_string(c.size.height()) + " " +
                              std::to_string(c.tiles) + (c.op ? " operator" : "");
    SCOPED_TRACE(where);
    QMainWindow window;
    for (const char* title : {"File", "Edit", "View", "Help"}) window.menuBar()->addMenu(title);
    auto* screen = new ProjectEditorScreen(&window, testing::no_op_editor_callbacks());
    window.setCentralWidget(screen);
    window.resize(c.size);
    window.show();
    Project project;
    project.name = greek;
    project.tile_count = c.tiles;
    project.ensure_tile_count();
    screen->set_project(project, std::nullopt, 0.8, true, c.op, false);
    for (int settle = 0; settle < 3; ++settle) {
      QApplication::processEvents();
      QTest::qWait(TileGrid::RESIZE_DELAY_MS + 60);
    }
    EXPECT_EQ(window.size(), c.size);
    EXPECT_FALSE(page_scrolls(screen)) << "the page scrolls (a scroll area inside a scroll area): "
                                       << page_heights(screen);
    // The same window gives the same answer: a redraw of the tiles and a
    // long error in the status (a restyle of its label) move nothing.
    auto geometries = [&] {
      std::vector<QRect> rects;
      for (AudioTileWidget* tile : screen->tile_widgets()) rects.emplace_back(tile->mapTo(screen, QPoint(0, 0)), tile->size());
      return rects;
    };
    const std::vector<QRect> settled = geometries();
    screen->update_playback_status("Vantrel could not play that audio. The selected audio file could not be found on "
                                   "this computer, and the follow-up cue was not started either.",
                                   true);
    screen->set_project(project, std::nullopt, 0.8, false, c.op, false);
    for (int settle = 0; settle < 2; ++settle) {
      QApplication::processEvents();
      QTest::qWait(TileGrid::RESIZE_DELAY_MS + 60);
    }
    EXPECT_EQ(geometries(), settled) << "a tile moved in the same window";
    if (c.op) EXPECT_TRUE(screen->button("Exit Operator")->isVisibleTo(screen)) << "the way back stays";
    TileGrid* grid = screen->tile_grid();
    ASSERT_TRUE(grid->tile_layout_key());
    const int columns = grid->tile_layout_key()->columns;
    const int rows = grid->tile_layout_key()->rows;
    const int whole = c.whole_rows == 0 ? rows : c.whole_rows;
    const QRect view(QPoint(0, 0), grid->viewport()->size());
    const auto& tiles = screen->tile_widgets();
    for (int i = 0; i < std::min<int>(whole * columns, static_cast<int>(tiles.size())); ++i) {
      const QRect at(tiles[i]->mapTo(grid->viewport(), QPoint(0, 0)), tiles[i]->size());
      EXPECT_TRUE(view.contains(at)) << "tile " << i + 1 << " is cut: " << at.y() << "+" << at.height()
                                     << " in a view " << view.height() << " high";
      EXPECT_GE(tiles[i]->height(), tiles[i]->minimumHeight()) << "tile " << i + 1;
    }
    auto* title = qobject_cast<ElidedLabel*>(screen->title_label());
    ASSERT_NE(title, nullptr);
    EXPECT_FALSE(title->is_elided()) << "the project line is cut at " << title->width() << " px";
    EXPECT_TRUE(title->isVisibleTo(screen));
    if (c.size.width() >= 1360 && !c.op) {
      EXPECT_TRUE(screen->notes_panel()->isVisible()) << "the notes stay where there is room";
    }
    if (const char* shots = std::getenv("VANTREL_UI_SHOTS")) {
      window.grab();
      QTest::qWait(50);
      window.grab().save(to_qstring(std::string(shots) + "/rows-" + std::to_string(c.size.width()) + "x" +
                                    std::to_string(c.size.height()) + "-" + std::to_string(c.tiles) +
                                    (c.op ? "-operator" : "") + ".png"));
    }
  }
}


// The default view of a show of up to twelve cues holds every tile, Edit
// button included, without scrolling from 1360x860 up: the tiles shrink to a
// readable least size or stand in fewer, wider rows. Thirty tiles scroll
// inside the grid with the first row whole and the page still.
TEST(EditorLayout, DefaultViewShowsEveryTileOfTwelveWithoutScrolling) {
  configure_themed_controls(testing::test_app());
  for (const QSize size : {QSize(1360, 860), QSize(1600, 1000), QSize(1920, 1080)}) {
    for (const int tiles : {6, 12, 30}) {
      const std::string where =
          std::to_string(size.width()) + "x" + std::to_string(size.height()) + " " + std::to_string(tiles);
      SCOPED_TRACE(where);
      QMainWindow window;
      for (const char* title : {"File", "Project & Audio", "View", "Help"}) window.menuBar()->addMenu(title);
      auto* screen = new ProjectEditorScreen(&window, testing::no_op_editor_callbacks());
      window.setCentralWidget(screen);
      window.resize(size);
      window.show();
      screen->set_project(long_project(tiles), std::nullopt, 0.8, true, false, false);
      for (int settle = 0; settle < 3; ++settle) {
        QApplication::processEvents();
        QTest::qWait(TileGrid::RESIZE_DELAY_MS + 60);
      }
      EXPECT_FALSE(page_scrolls(screen)) << page_heights(screen);
      EXPECT_TRUE(screen->notes_panel()->isVisible()) << "the notes stay in the default view";
      TileGrid* grid = screen->tile_grid();
      const QRect view(QPoint(0, 0), grid->viewport()->size());
      const auto& widgets = screen->tile_widgets();
      ASSERT_EQ(static_cast<int>(widgets.size()), tiles);
      const int whole = tiles <= 12 ? tiles : grid->tile_layout_key()->columns;
      if (tiles <= 12) {
        EXPECT_EQ(grid->verticalScrollBar()->maximum(), 0) << "the grid scrolls";
        EXPECT_EQ(grid->horizontalScrollBar()->maximum(), 0) << "the grid scrolls sideways";
      }
      for (int i = 0; i < whole; ++i) {
        AudioTileWidget* tile = widgets[static_cast<std::size_t>(i)];
        const QRect at(tile->mapTo(grid->viewport(), QPoint(0, 0)), tile->size());
        EXPECT_TRUE(view.contains(at)) << "tile " << i + 1 << " at " << at.x() << "," << at.y() << " "
                                       << at.width() << "x" << at.height() << " in a view " << view.width()
                                       << "x" << view.height();
        // Readable: no lower than the floor, no narrower than five rows' least.
        EXPECT_GE(tile->height(), tiles <= 12 ? TILE_FIT_FLOOR_HEIGHT : 94) << "tile " << i + 1;
        EXPECT_GE(tile->width(), 108) << "tile " << i + 1;
        QPushButton* edit = tile->edit_button();
        EXPECT_TRUE(edit->isVisibleTo(tile)) << "tile " << i + 1;
        EXPECT_TRUE(QRect(QPoint(0, 0), tile->size()).contains(edit->geometry())) << "tile " << i + 1 << "'s Edit";
        EXPECT_FALSE(tile->title_lines().isEmpty()) << "tile " << i + 1 << " shows no title";
      }
      if (const char* shots = std::getenv("VANTREL_UI_SHOTS")) {
        window.grab().save(to_qstring(std::string(shots) + "/fit-" + std::to_string(size.width()) + "x" +
                                      std::to_string(size.height()) + "-" + std::to_string(tiles) + ".png"));
      }
    }
  }
}

}  // namespace
}  // namespace vantrel
