// View modes, the window's size rules and the main window's keys, on real
// windows (offscreen), with the screen read through the window's seam.
#include <gtest/gtest.h>

#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScreen>

#include "core/model/json_io.h"
#include "core/storage/project_manager.h"
#include "test_app_support.h"
#include "ui/app/vantrel_app.h"
#include "ui/screens/project_editor_screen.h"
#include "ui/screens/project_manager_screen.h"

namespace vantrel {
namespace {

const ScreenMetrics FULL_HD{1920, 1080, 96.0, QRect(0, 0, 1920, 1080)};

TEST(CompactStripGeometry, TileSizeAndStripWidthFollowScreenAndCount) {
  struct Case {
    int tiles;
    int screen_width;
    double dpi;
    int tile;
    int inner_width;
  };
  const Case cases[] = {
      // base 96; usable 1728 − 84 − 36 = 1608 / 10 = 160 → 96; 84 + 960 + 36.
      {10, 1920, 96, 96, 1080},
      // usable 1728 − 84 − 116 = 1528 / 30 = 50.
      {30, 1920, 96, 50, 84 + 50 * 30 + 116},
      // A narrow screen counts as 1200 wide: 1080 − 84 − 36 = 960 / 10 = 96.
      {10, 900, 96, 96, 1080},
      // …and a tile never goes below 46: 1080 − 84 − 116 = 880 / 30 = 29.
      {30, 1000, 96, 46, 1200 - 80},
      // Low density still gets the 72-pixel base; one tile keeps the 520 floor.
      {1, 1920, 60, 72, 520},
      {4, 3840, 192, 192, 84 + 4 * 192 + 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.tiles) + " tiles on " + std::to_string(c.screen_width));
    EXPECT_EQ(compact_tile_size(c.tiles, c.screen_width, c.dpi), c.tile);
    EXPECT_EQ(compact_strip_inner_width(c.tiles, c.screen_width, c.dpi), c.inner_width);
  }
}

TEST(CompactStripGeometry, HeightLimitsBordersAndPlaceOnScreen) {
  // 30 tiles of 50 pixels: 84 + 1500 + 116 = 1700 inside.
  CompactStripRequest request;
  request.tile_count = 30;
  request.tiles_frame_height = 60;
  request.exit_hint_height = 24;
  request.client_top_offset = 20;  // below the 40-pixel floor
  request.client_left_offset = 3;  // 6 < 16
  request.window_x = 40;
  request.window_y = 30;
  QRect strip = compact_strip_geometry(request, FULL_HD);
  EXPECT_EQ(strip, QRect(40, 30, 1700 + 16, 170)) << "96 + 40 + 18 and 96 + 50 are under the floor";

  request.content_height = 150;
  request.client_top_offset = 52;
  request.client_left_offset = 10;
  strip = compact_strip_geometry(request, FULL_HD);
  EXPECT_EQ(strip.size(), QSize(1700 + 20, 150 + 52 + 18));

  request.content_height = 900;  // a tall editor is cut at 300
  EXPECT_EQ(compact_strip_geometry(request, FULL_HD).height(), 300);

  // A window near the bottom right is pushed back onto the screen: 20 pixels
  // from the right edge, 60 from the bottom; negative places count as 0.
  request.window_x = 1800;
  request.window_y = 1000;
  strip = compact_strip_geometry(request, FULL_HD);
  EXPECT_EQ(strip.topLeft(), QPoint(1920 - strip.width() - 20, 1080 - 300 - 60));
  request.window_x = -50;
  request.window_y = -9;
  EXPECT_EQ(compact_strip_geometry(request, FULL_HD).topLeft(), QPoint(0, 0));
}

TEST(ManagerWindowGeometry, GrowsToTheListsSizeNeverOnlyShrinks) {
  // Narrow window: at least 1260 × 780, and kept where it is.
  EXPECT_EQ(manager_window_geometry(QSize(900, 500), QRect(40, 30, 900, 600), FULL_HD),
            QRect(40, 30, 1260, 780));
  // A large request is capped by the screen less 60 × 80.
  EXPECT_EQ(manager_window_geometry(QSize(2400, 1500), QRect(0, 0, 1000, 700), FULL_HD),
            QRect(0, 0, 1860, 1000));
  // Large enough already: nothing, never a shrink.
  EXPECT_EQ(manager_window_geometry(QSize(900, 500), QRect(10, 10, 1700, 1000), FULL_HD),
            std::nullopt);
  // Growing on the right edge moves the window left to stay on screen.
  EXPECT_EQ(manager_window_geometry(QSize(900, 500), QRect(1500, 500, 900, 600), FULL_HD),
            QRect(1920 - 1260 - 20, 1080 - 780 - 40, 1260, 780));
}

TEST(FitWindowToScreen, NeverLargerThanTheWorkAreaAndMovedOntoIt) {
  const QRect small(0, 0, 1024, 600);
  // The 2935-pixel window of a long project name shrinks to the screen.
  EXPECT_EQ(fit_window_to_screen(QRect(0, 0, 2935, 655), QSize(0, 0), small), QRect(0, 0, 1024, 600));
  // Decorations count: the frame fits, the client is smaller.
  EXPECT_EQ(fit_window_to_screen(QRect(200, 100, 1360, 860), QSize(10, 40), small),
            QRect(0, 0, 1014, 560));
  // A window that fits keeps its place; one off the edge comes back.
  EXPECT_EQ(fit_window_to_screen(QRect(100, 50, 820, 500), QSize(0, 0), small), QRect(100, 50, 820, 500));
  EXPECT_EQ(fit_window_to_screen(QRect(900, -40, 820, 500), QSize(0, 0), small), QRect(204, 0, 820, 500));
  // A second screen to the right.
  EXPECT_EQ(fit_window_to_screen(QRect(3000, 0, 800, 600), QSize(0, 0), QRect(1920, 0, 1280, 1024)),
            QRect(2400, 0, 800, 600));
}

class WindowModesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::test_app();
    std::filesystem::create_directories(data_.data_folder());
    testing::write_file_bytes(data_.data_folder() / "settings.json",
                              "{\"walkthrough_version_seen\": 1, \"window_geometry\": \"1360x860+40+30\"}");
    app_ = std::make_unique<VantrelApp>();
    app_->screen_metrics = [this] { return screen_; };
    app_->show();
    app_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(app_.get()));
  }
  void TearDown() override { app_.reset(); }

  void open_project(int tiles) {
    Project project = app_->project_manager->create_project("Modes", tiles, "");
    app_->open_project(project.project_id);
    ASSERT_TRUE(app_->editor_active);
  }
  Json settings() { return read_json_file(data_.data_folder() / "settings.json"); }
  // As the window system delivers keys: to the focused control, else to
  // the window.
  void key(Qt::Key k) {
    QWidget* to = QApplication::focusWidget();
    QTest::keyClick(to && to->window() == app_.get() ? to : app_.get(), k);
  }

  ScreenMetrics screen_ = FULL_HD;
  testing::TempAppData data_;
  std::unique_ptr<VantrelApp> app_;
};

TEST_F(WindowModesTest, FunctionKeysToggleModesAndEscapeLeavesThemAll) {
  open_project(6);
  QPlainTextEdit* notes = app_->editor_screen->notes_editor();
  notes->setFocus();

  key(Qt::Key_F10);
  EXPECT_TRUE(app_->operator_mode);
  EXPECT_TRUE(app_->editor_screen->operator_mode());
  EXPECT_EQ(app_->menuBar()->activeAction(), nullptr) << "F10 must not open the menu bar";
  EXPECT_TRUE(settings()["operator_mode"].get<bool>());

  key(Qt::Key_F9);
  EXPECT_TRUE(app_->compact_mode);
  EXPECT_TRUE(app_->editor_screen->compact_mode());
  EXPECT_EQ(app_->minimumSize(), QSize(420, 160));
  EXPECT_TRUE(settings()["compact_mode"].get<bool>());

  key(Qt::Key_F11);
  EXPECT_TRUE(app_->is_fullscreen);
  EXPECT_TRUE(app_->windowState() & Qt::WindowFullScreen);
  EXPECT_EQ(app_->minimumSize(), QSize(820, 560)) << "fullscreen takes precedence over compact";
  EXPECT_TRUE(settings()["fullscreen"].get<bool>());

  key(Qt::Key_Escape);
  EXPECT_FALSE(app_->operator_mode || app_->compact_mode || app_->is_fullscreen);
  EXPECT_FALSE(app_->windowState() & Qt::WindowFullScreen);
  EXPECT_FALSE(app_->editor_screen->operator_mode() || app_->editor_screen->compact_mode());
  EXPECT_EQ(app_->minimumSize(), QSize(820, 560));
  const Json saved = settings();
  EXPECT_FALSE(saved["operator_mode"].get<bool>() || saved["compact_mode"].get<bool>() ||
               saved["fullscreen"].get<bool>());
}

// Records the Escape presses a control itself receives.
class EscapeCounter : public QObject {
 public:
  int count = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) ++count;
    return false;
  }
};

TEST_F(WindowModesTest, EscapeReachesTheFocusedControlOnlyWhenNoModeIsOn) {
  open_project(6);
  QPlainTextEdit* notes = app_->editor_screen->notes_editor();
  notes->setFocus();
  EscapeCounter counter;
  notes->installEventFilter(&counter);
  key(Qt::Key_Escape);
  EXPECT_EQ(counter.count, 1) << "no mode on: the notes box gets the key";
  app_->toggle_operator_mode();
  key(Qt::Key_Escape);
  EXPECT_EQ(counter.count, 1) << "a mode was on: the key was consumed";
  EXPECT_FALSE(app_->operator_mode);
}

TEST_F(WindowModesTest, CompactStripSnapsOnceToTheComputedGeometry) {
  open_project(10);
  app_->move(40, 30);
  app_->toggle_compact_mode();
  app_->toggle_compact_mode();
  app_->toggle_compact_mode();  // three requests in a row, one snap
  ASSERT_TRUE(app_->compact_snap_job);
  ASSERT_TRUE(testing::wait_until([&] { return !app_->compact_snap_job; }, 2000));
  EXPECT_TRUE(app_->compact_mode);
  // 1080 inside, at least 16 for the side borders; 170 to 300 high.
  EXPECT_GE(app_->width(), 1096);
  EXPECT_LE(app_->width(), 1920 - 80);
  EXPECT_GE(app_->height(), 170);
  EXPECT_LE(app_->height(), 300);
  EXPECT_EQ(app_->frameGeometry().topLeft(), QPoint(40, 30)) << "kept its place";

  // Fullscreen wins: no snap is scheduled.
  app_->toggle_fullscreen();
  EXPECT_FALSE(app_->compact_snap_job);
}

// Leaving the strip, by Escape or by F9 again, brings back the window the
// operator had, not the minimum size.
TEST_F(WindowModesTest, LeavingTheCompactStripRestoresTheWindowsSizeAndPlace) {
  struct Case {
    int tiles;
    Qt::Key leave;
  };
  for (const Case c : {Case{6, Qt::Key_Escape}, Case{30, Qt::Key_Escape}, Case{6, Qt::Key_F9}}) {
    SCOPED_TRACE(std::to_string(c.tiles) + " tiles, leaving with " + (c.leave == Qt::Key_F9 ? "F9" : "Escape"));
    open_project(c.tiles);
    app_->resize(1360, 860);
    app_->move(40, 30);
    QApplication::processEvents();
    const QSize size = app_->size();
    const QPoint place = app_->frameGeometry().topLeft();
    ASSERT_EQ(size, QSize(1360, 860));
    key(Qt::Key_F9);
    ASSERT_TRUE(testing::wait_until([&] { return !app_->compact_snap_job; }, 2000));
    ASSERT_LE(app_->height(), 300) << "snapped to the strip";
    key(c.leave);
    QApplication::processEvents();
    EXPECT_FALSE(app_->compact_mode);
    EXPECT_EQ(app_->size(), size);
    EXPECT_EQ(app_->frameGeometry().topLeft(), place);
    // A later strip is measured from the window as it is then.
    app_->resize(1200, 800);
    key(Qt::Key_F9);
    ASSERT_TRUE(testing::wait_until([&] { return !app_->compact_snap_job; }, 2000));
    key(Qt::Key_Escape);
    EXPECT_EQ(app_->size(), QSize(1200, 800));
  }
}

TEST_F(WindowModesTest, SmallScreenNeverGetsAWindowLargerThanItself) {
  screen_ = {1024, 600, 96.0, QRect(0, 0, 1024, 600)};
  app_->_update_window_constraints();
  app_->_ensure_manager_window_size();
  EXPECT_LE(app_->frameGeometry().width(), 1024);
  EXPECT_LE(app_->frameGeometry().height(), 600);
  EXPECT_LE(app_->minimumWidth(), 1024);
  // The compact strip of 30 tiles on it stays on it too.
  open_project(30);
  app_->toggle_compact_mode();
  ASSERT_TRUE(testing::wait_until([&] { return !app_->compact_snap_job; }, 2000));
  EXPECT_LE(app_->frameGeometry().right(), 1023);
  EXPECT_LE(app_->frameGeometry().bottom(), 599);
}

}  // namespace
}  // namespace vantrel
