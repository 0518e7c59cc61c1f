// The project list at the window's smallest size, on a small laptop screen
// and on a full-HD one, with the longest names a project may have: nothing
// is clipped by its parent or pushed off the screen, and long names shorten
// instead of widening the window.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>

#include <sstream>
#include <sys/wait.h>

#include "core/project_manager.h"
#include "test_app_support.h"
#include "ui/app/vantrel_app.h"
#include "ui/components/elided_text.h"
#include "ui/components/project_card.h"
#include "ui/components/scrollable_frame.h"
#include "ui/screens/project_manager_screen.h"

namespace vantrel {
namespace {

// 80 characters each: words, one long word, and a name of wide letters.
const std::string NAMES[] = {
    "Sunday Evening Service with the Youth Choir, the Brass Band and Guest Speakers 1",
    "Christmas_Eve_Candlelight_Service_Main_Sanctuary_Overflow_Room_And_Livestream_02",
    "WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW",
    "Spring Musical: Act One, Act Two and the Finale with Orchestra and Full Cast 2026",
    "Graduation",
};

std::string describe(const QWidget* w) {
  std::string text = w->metaObject()->className();
  if (const auto* label = qobject_cast<const QLabel*>(w)) text += " '" + to_std_string(label->text()) + "'";
  if (const auto* button = qobject_cast<const QAbstractButton*>(w)) {
    text += " '" + to_std_string(button->text()) + "'";
  }
  return text;
}

class ShellLayoutTest : public ::testing::TestWithParam<QSize> {
 protected:
  void SetUp() override {
    testing::test_app();
    std::filesystem::create_directories(data_.data_folder());
    testing::write_file_bytes(data_.data_folder() / "settings.json", "{\"walkthrough_version_seen\": 1}");
    app_ = std::make_unique<VantrelApp>();
    const QSize screen = GetParam();
    app_->screen_metrics = [screen] {
      return ScreenMetrics{screen.width(), screen.height(), 96.0, QRect(QPoint(0, 0), screen)};
    };
    for (const std::string& name : NAMES) {
      ASSERT_EQ(name.size() == 80 || name == "Graduation", true);
      const Project project = app_->project_manager->create_project(name, 6, "");
      app_->project_manager->open_project(project.project_id);  // makes it recent
    }
    app_->show();
    app_->show_manager_screen();
    app_->_update_window_constraints();
    app_->move(0, 0);
    app_->resize(screen);
    QTest::qWait(50);
  }

  // Every shown widget lies inside its parent and inside the window; inside
  // the project list only across (the list scrolls down).
  void expect_nothing_clipped(QWidget* root) {
    const QRect window = app_->rect();
    QWidget* viewport = app_->manager_screen->project_list()->scroll_area()->viewport();
    for (QWidget* w : root->findChildren<QWidget*>()) {
      if (!w->isVisibleTo(app_.get()) || w->isWindow() || !w->parentWidget()) continue;
      if (qobject_cast<QScrollBar*>(w)) continue;
      const QRect in_parent = w->geometry();
      const QRect parent(QPoint(0, 0), w->parentWidget()->size());
      const bool in_list = viewport->isAncestorOf(w);
      if (in_list) {
        const QRect across = QRect(w->mapTo(viewport, QPoint(0, 0)), w->size());
        EXPECT_TRUE(across.left() >= 0 && across.right() < viewport->width())
            << describe(w) << " sticks out of the list at " << across.left() << ".." << across.right()
            << " of " << viewport->width();
        continue;
      }
      EXPECT_TRUE(parent.contains(in_parent)) << describe(w) << " is clipped by its parent";
      const QRect on_window(w->mapTo(app_.get(), QPoint(0, 0)), w->size());
      EXPECT_TRUE(window.contains(on_window)) << describe(w) << " is off the window";
    }
  }

  testing::TempAppData data_;
  std::unique_ptr<VantrelApp> app_;
};

TEST_P(ShellLayoutTest, ProjectListFitsWithLongNamesElidedAndNamedInTooltips) {
  const QSize screen = GetParam();
  SCOPED_TRACE(std::to_string(screen.width()) + "x" + std::to_string(screen.height()));
  // The window can be this small, and the project list's sizing keeps it on
  // the screen.
  app_->_ensure_manager_window_size();
  QTest::qWait(20);
  EXPECT_LE(app_->minimumSizeHint().width(), std::max(screen.width(), 820));
  EXPECT_LE(app_->frameGeometry().width(), screen.width());
  EXPECT_LE(app_->frameGeometry().height(), screen.height());
  app_->resize(screen.boundedTo(QSize(1920, 1080)));
  QTest::qWait(20);
  EXPECT_EQ(app_->size(), screen) << "the window is not held wider or taller than the screen";

  expect_nothing_clipped(app_->manager_screen);

  // Recent buttons and card titles name the project in full somewhere.
  std::vector<std::string> recent;
  for (auto* button : app_->manager_screen->recent_area()->findChildren<ElidedButton*>()) {
    recent.push_back(to_std_string(button->full_text()));
    if (button->is_elided()) EXPECT_EQ(button->toolTip(), button->full_text());
  }
  EXPECT_EQ(recent.size(), 4u);
  for (ProjectCard* card : app_->manager_screen->cards()) {
    auto* title = qobject_cast<ElidedLabel*>(card->title_label());
    ASSERT_NE(title, nullptr);
    if (title->is_elided()) EXPECT_EQ(title->toolTip(), title->text());
  }
  if (screen.width() <= 1024) {
    EXPECT_EQ(app_->manager_screen->card_columns(), 1) << "two cards do not fit side by side";
  } else {
    EXPECT_EQ(app_->manager_screen->card_columns(), 2);
    EXPECT_EQ(app_->manager_screen->header_columns(), 3);
  }
}

INSTANTIATE_TEST_SUITE_P(Screens, ShellLayoutTest,
                         ::testing::Values(QSize(820, 560), QSize(1024, 600), QSize(1920, 1080)));

TEST(ShellLayoutRestore, StoredGeometryLargerThanTheScreenIsBroughtOntoIt) {
  testing::test_app();
  testing::TempAppData data;
  std::filesystem::create_directories(data.data_folder());
  // What a long recent name once saved: 2935 pixels wide.
  testing::write_file_bytes(data.data_folder() / "settings.json",
                            "{\"walkthrough_version_seen\": 1, \"window_geometry\": \"2935x655+300+200\"}");
  VantrelApp app;
  const QRect available = app.screen()->availableGeometry();
  EXPECT_LE(app.frameGeometry().width(), available.width());
  EXPECT_TRUE(available.contains(app.frameGeometry())) << "placed on the screen";
}

TEST(QuietStart, NoSoundServerAndNoJackPrintNothing) {
  const char* build = std::getenv("VANTREL_BUILD_DIR");
  const std::filesystem::path binary = std::filesystem::path(build ? build : ".") / "vantrel";
  if (!std::filesystem::exists(binary)) GTEST_SKIP() << "the vantrel program is not built in this tree";
  testing::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
  // A bare environment: no sound server to reach, no JACK, no .asoundrc.
  const std::string d = dir.path().string();
  const std::string command = "cd '" + d + "' && env -i HOME='" + d + "' APPDATA='" + d + "' XDG_RUNTIME_DIR='" + d +
                              "' PATH=/usr/bin:/bin QT_QPA_PLATFORM=offscreen VANTREL_EXIT_WHEN_IDLE=1 "
                              "ASAN_OPTIONS=detect_leaks=0 '" + binary.string() + "' > out.txt 2> err.txt";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(testing::read_file_bytes(dir / "out.txt").find("vantrel: idle"), std::string::npos);
  // The offscreen platform's own note about window hints is not ours.
  std::istringstream err(testing::read_file_bytes(dir / "err.txt"));
  std::string printed;
  for (std::string line; std::getline(err, line);) {
    if (line.find("propagateSizeHints") == std::string::npos) printed += line + "\n";
  }
  EXPECT_EQ(printed, "");
}

}  // namespace
}  // namespace vantrel
