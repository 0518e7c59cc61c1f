// The editor at the sizes operators really use (820x560 up to 1920x1080),
// with 80-character names and long tile labels: every visible control lies
// inside its parent and inside the window, and nothing asks for more room
// than the screen has. Set VANTREL_UI_SHOTS to a folder to also save what
// each case looks like.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QMainWindow>
#include <QScrollArea>
#include <QSlider>

#include "test_app_support.h"
#include "ui/editor_fixture.h"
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
    if (!c.compact) {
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

}  // namespace
}  // namespace vantrel
