// The project list at the window's smallest size, on a small laptop screen
// and on a full-HD one, with the longest names a project may have: nothing
// is clipped by its parent or pushed off the screen, and long names shorten
// instead of widening the window.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <sstream>
#include <sys/wait.h>

#include "core/storage/project_manager.h"
#include "test_app_support.h"
#include "ui/app/vantrel_app.h"
#include "ui/components/elided_label.h"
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
    "Spring Musical: Act One, Act Two and the Finale with Orchestra and Full Cast, 26",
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
      ASSERT_TRUE(name.size() == 80 || name == "Graduation") << name;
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
  // The 80-character names are too long for a recent button and a card
  // title at every size; a short one keeps its full name while there is room.
  // (Which four are recent is not fixed: they were opened in one second.)
  for (ElidedButton* button : app_->manager_screen->recent_area()->findChildren<ElidedButton*>()) {
    const bool long_name = button->full_text().size() == 80;
    if (long_name || screen.width() > 1024) {
      EXPECT_EQ(button->is_elided(), long_name) << to_std_string(button->full_text());
    }
  }
  const auto& cards = app_->manager_screen->cards();
  EXPECT_GE(std::count_if(cards.begin(), cards.end(),
                          [](ProjectCard* c) { return static_cast<ElidedLabel*>(c->title_label())->is_elided(); }),
            4);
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

// Everything the program prints besides the offscreen platform's own note
// about window hints.
std::string printed_lines(const std::string& text) {
  std::istringstream in(text);
  std::string printed;
  for (std::string line; std::getline(in, line);) {
    if (line.find("propagateSizeHints") == std::string::npos) printed += line + "\n";
  }
  return printed;
}

// Starts the program in a bare environment: no sound server to reach, no
// JACK, no .asoundrc. Returns its exit status.
int run_without_sound(const std::filesystem::path& dir, const std::string& args) {
  const char* build = std::getenv("VANTREL_BUILD_DIR");
  const std::filesystem::path binary = std::filesystem::path(build ? build : ".") / "vantrel";
  const std::string d = dir.string();
  const std::string command = "cd '" + d + "' && env -i HOME='" + d + "' APPDATA='" + d + "' XDG_RUNTIME_DIR='" + d +
                              "' PATH=/usr/bin:/bin QT_QPA_PLATFORM=offscreen VANTREL_EXIT_WHEN_IDLE=1 "
                              "ASAN_OPTIONS=detect_leaks=0 '" + binary.string() + "' " + args +
                              " > out.txt 2> err.txt";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(QuietStart, NoSoundCardPrintsNoLibraryNoiseButTheProgramStillSaysWhatItFound) {
  const char* build = std::getenv("VANTREL_BUILD_DIR");
  if (!std::filesystem::exists(std::filesystem::path(build ? build : ".") / "vantrel")) {
    GTEST_SKIP() << "the vantrel program is not built in this tree";
  }
  testing::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);

  // The window: ALSA and JACK probing leave the terminal clean.
  ASSERT_EQ(run_without_sound(dir.path(), ""), 0);
  EXPECT_NE(testing::read_file_bytes(dir / "out.txt").find("vantrel: idle"), std::string::npos);
  EXPECT_EQ(printed_lines(testing::read_file_bytes(dir / "err.txt")), "");

  // The same probing in the self-test: still quiet, and the missing outputs
  // are reported in the program's own words.
  ASSERT_EQ(run_without_sound(dir.path(), "--self-test report.json"), 0);
  EXPECT_EQ(printed_lines(testing::read_file_bytes(dir / "err.txt")), "");
  const std::string report = testing::read_file_bytes(dir / "report.json");
  EXPECT_NE(report.find("No audio outputs: muted playback skipped"), std::string::npos) << report;
}

}  // namespace
}  // namespace vantrel
