// The program folder's own content as the manager screen meets it: starter
// projects that are already clean and point at shipped audio, demo cues that
// decode, branding images within their sizes, and the screen rendering them.
//
// With VANTREL_SCREENSHOT_DIR set, the screen and the dialogs are also saved
// there as PNG files (run under Xvfb with QT_QPA_PLATFORM=xcb to see them as
// on a desktop).
#include <gtest/gtest.h>
#include <sndfile.h>

#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QVBoxLayout>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <set>

#include "core/model/json_io.h"
#include "core/model/models.h"
#include "test_app_support.h"
#include "ui/components/project_card.h"
#include "ui/dialogs/integer_spin_box.h"
#include "ui/dialogs/project_dialog.h"
#include "ui/dialogs/rename_dialog.h"
#include "ui/qt_text.h"
#include "ui/screens/project_manager_screen.h"
#include "ui/theme.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::source_dir;
using testing::test_app;

constexpr const char* BUNDLE_SOUNDS = "bundle://assets/sounds/";

// Directory iteration has no defined order, so the paths are sorted. That keeps index 0 and 1 the
// same projects on each machine, which the screen tests depend on.
std::vector<fs::path> starter_files() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(source_dir() / "data" / "default_projects")) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

Json read_json_file(const fs::path& path) {
  std::ifstream in(path);
  return Json::parse(in);
}

// Keeps the order of starter_files(), so entry 0 comes from the file whose name sorts first. The
// tests below index entries 0 and 1 directly and so need at least two starter files.
std::vector<Project> starter_projects() {
  std::vector<Project> projects;
  for (const auto& file : starter_files()) projects.push_back(Project::from_dict(read_json_file(file)));
  return projects;
}

TEST(StarterContent, ProjectsAreCleanValidIdsAndUseShippedAudio) {
  const auto files = starter_files();
  ASSERT_GE(files.size(), 2u);
  std::set<std::string> extensions_used;
  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    const Json stored = read_json_file(file);
    Project project = Project::from_dict(stored);
    // The id names the file, and the stored form is exactly what the program
    // would write back (nothing is cleaned away on first load).
    EXPECT_EQ(project.project_id + ".json", file.filename().string());
    // The cast matters: std::isalnum is undefined for negative values, which a plain char can hold
    // for a non-ASCII byte.
    for (char c : project.project_id) {
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
    }
    // Both sides are parsed values, so the file's line breaks and spacing do not count, only its
    // keys and values.
    EXPECT_EQ(project.to_dict(), stored);
    int with_audio = 0;
    for (const AudioTile& tile : project.tiles) {
      // A tile without audio is allowed and is not counted; three or more tiles per project must
      // still have a path.
      if (tile.file_path.empty()) continue;
      ++with_audio;
      // rfind with position 0 is a starts-with test. It is an ASSERT because the substr below
      // would cut off the wrong characters from a path without the prefix, or throw on a shorter
      // one.
      ASSERT_EQ(tile.file_path.rfind(BUNDLE_SOUNDS, 0), 0u) << tile.file_path;
      const fs::path audio =
          source_dir() / "assets" / "sounds" / tile.file_path.substr(std::string(BUNDLE_SOUNDS).size());
      EXPECT_TRUE(fs::is_regular_file(audio)) << tile.file_path;
      extensions_used.insert(audio.extension().string());
    }
    EXPECT_GE(with_audio, 3);
  }
  // Collected over all the projects and compared exactly: a format that no starter uses fails
  // here, and so does a fourth one.
  EXPECT_EQ(extensions_used, (std::set<std::string>{".mp3", ".ogg", ".wav"}));
}

TEST(StarterContent, DemoAudioDecodesFullyAndStaysSmall) {
  std::uintmax_t total = 0;
  std::set<std::string> kinds;
  // Each entry in the folder must open as audio, so a text note or a subfolder placed beside the
  // cues fails this test.
  for (const auto& entry : fs::directory_iterator(source_dir() / "assets" / "sounds")) {
    const fs::path& path = entry.path();
    SCOPED_TRACE(path.filename().string());
    total += fs::file_size(path);
    kinds.insert(path.extension().string());
    // libsndfile expects the format field to be zero when a file is opened for reading, hence the
    // empty braces.
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    // After a failed sf_open there is no handle to ask, so the null argument fetches the library's
    // last open error.
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    // sf_readf_float counts frames, not single samples, so the buffer needs room for 4096 frames
    // times the channels: 8192 floats for stereo.
    std::vector<float> block(4096 * static_cast<std::size_t>(info.channels));
    sf_count_t frames = 0;
    // Reads until a call returns 0. A file of 10000 frames gives 4096, 4096 and 1808, then ends.
    for (sf_count_t n; (n = sf_readf_float(file, block.data(), 4096)) > 0;) frames += n;
    sf_close(file);
    EXPECT_GT(frames, info.samplerate / 2) << "at least half a second";
    // MP3 frame counts are estimates; the decoded length is what plays.
    EXPECT_NEAR(static_cast<double>(frames), static_cast<double>(info.frames), 2048.0);
  }
  EXPECT_EQ(kinds, (std::set<std::string>{".mp3", ".ogg", ".wav"}));
  // The limit is 2 MiB, 2097152 bytes, for the whole folder and not for each file.
  EXPECT_LT(total, 2u * 1024 * 1024);
}

TEST(StarterContent, BrandingImagesFitTheirLargestSizes) {
  test_app();
  struct Logo {
    const char* file;
    int max_width;
    int max_height;
  };
  for (const Logo& logo : {Logo{"Vantrel Landscape Clear.png", 330, 74},
                           Logo{"Halberwick Tag.png", 190, 42},
                           Logo{"Vantrel App.png", 256, 256}}) {
    const QImage image(to_qstring((source_dir() / "assets" / "logos" / logo.file).string()));
    // Must stop here on a failed load: a null image reports width and height 0, which would pass
    // the upper limits below.
    ASSERT_FALSE(image.isNull()) << logo.file;
    EXPECT_LE(image.width(), logo.max_width) << logo.file;
    EXPECT_LE(image.height(), logo.max_height) << logo.file;
    EXPECT_TRUE(image.hasAlphaChannel()) << logo.file;
  }
  // The limits in the loop would accept 256 by 100, so the icon's square shape is checked
  // separately.
  const QImage icon(to_qstring((source_dir() / "assets" / "logos" / "Vantrel App.png").string()));
  EXPECT_EQ(icon.width(), icon.height());
}

// ------------------------------------------------------------ on screen

ProjectManagerCallbacks quiet_callbacks() {
  // Gives the screen do-nothing handlers, so that a test can render it without an application
  // behind it.
  ProjectManagerCallbacks c;
  auto none = [] {};
  auto id = [](const std::string&) {};
  c.new_project = c.import_project = c.open_last_project = c.show_walkthrough = none;
  c.check_updates = c.show_about = c.open_website = c.contact_support = c.open_donate = none;
  c.open_project = c.duplicate_project = c.rename_project = c.export_project = id;
  c.delete_project = [](const std::string&, const std::string&) {};
  return c;
}

// QPixmap needs a running Qt application, so call this only after test_app(), as SetUp does. A
// missing file gives a null pixmap and no error here.
BrandingImages shipped_branding() {
  auto load = [](const char* name) {
    return QPixmap(to_qstring((source_dir() / "assets" / "logos" / name).string()));
  };
  return {{"startup_logo", load("Vantrel Landscape Clear.png")},
          {"creator_logo", load("Halberwick Tag.png")}};
}

// Does nothing when the variable is unset or empty, so ordinary runs write no files. The ASSERT
// returns from this helper only: a failed save marks the test as failed, but the test goes on.
void save_shot(QWidget* widget, const char* name) {
  const char* dir = std::getenv("VANTREL_SCREENSHOT_DIR");
  if (dir == nullptr || *dir == '\0') return;
  fs::create_directories(dir);
  // Runs the event loop briefly so that pending layout and painting are done before the grab.
  QTest::qWait(100);
  ASSERT_TRUE(widget->grab().save(to_qstring((fs::path(dir) / name).string())));
}

class StarterScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    configure_themed_controls(test_app());
    window_ = std::make_unique<QWidget>();
    window_->setWindowTitle(QStringLiteral("Vantrel 2.1.0 - Sound Cue Manager"));
    fill_background(window_.get(), "bg");
    auto* layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    screen_ = new ProjectManagerScreen(window_.get(), quiet_callbacks(), shipped_branding());
    layout->addWidget(screen_);
    window_->resize(1360, 860);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  }
  // The style sheet belongs to the application, which outlives this window, so it is cleared to
  // keep the theme from reaching later tests.
  void TearDown() override { test_app().setStyleSheet(QString()); }

  std::unique_ptr<QWidget> window_;
  // Owned by window_ through Qt's parent link; it must not be deleted here.
  ProjectManagerScreen* screen_ = nullptr;
};

TEST_F(StarterScreen, RendersTheStarterProjectsAsCards) {
  screen_->render({}, {}, false, {});
  save_shot(window_.get(), "manager-empty.png");
  screen_->render({}, {}, false, {"broken.json"});
  save_shot(window_.get(), "manager-empty-banner.png");

  std::vector<Project> projects = starter_projects();
  // Set before the copy into recent, so the card list and the recent list carry the same time.
  projects[0].last_opened = "2026-01-11T17:45:00Z";
  std::vector<Project> recent(projects.begin(), projects.begin() + 1);
  screen_->render(projects, recent, true, {});
  QApplication::processEvents();
  // An ASSERT, since the loop indexes cards by project. The loop also fixes the order: cards must
  // follow the list passed to render().
  ASSERT_EQ(screen_->cards().size(), projects.size());
  for (std::size_t i = 0; i < projects.size(); ++i) {
    EXPECT_EQ(screen_->cards()[i]->title_label()->text(), to_qstring(projects[i].name));
    EXPECT_TRUE(screen_->cards()[i]->isVisible());
  }
  save_shot(window_.get(), "manager.png");
}

TEST_F(StarterScreen, DialogsOverTheScreen) {
  const std::vector<Project> projects = starter_projects();
  ProjectDialogOptions create;
  create.title = "Create Project";
  create.available_projects = projects;
  create.initial_name = "Friday Rehearsal";
  create.initial_notes = "Band check at 6:15.\nPhones on the preview output.";
  ProjectDialog dialog(window_.get(), create);
  // show() returns at once, unlike exec(), so the test itself can drive and photograph the dialog.
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  EXPECT_TRUE(dialog.isVisible());
  save_shot(&dialog, "dialog-create.png");
  dialog.duplicate_radio()->click();
  save_shot(&dialog, "dialog-duplicate.png");
  // Each dialog is cancelled before the next one opens. They are locals with window_ as parent,
  // and they are destroyed before the fixture's window, so it never deletes them.
  dialog.cancel();

  ProjectDialogOptions settings;
  settings.title = "Project Settings";
  settings.allow_duplicate_choice = false;
  settings.initial_name = projects[0].name;
  settings.initial_tile_count = projects[0].tile_count;
  settings.initial_notes = projects[0].notes;
  ProjectDialog settings_dialog(window_.get(), settings);
  settings_dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&settings_dialog));
  save_shot(&settings_dialog, "dialog-settings.png");
  settings_dialog.cancel();

  RenameDialog rename(window_.get(), projects[1].name);
  rename.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&rename));
  save_shot(&rename, "dialog-rename.png");
  rename.cancel();
}

}  // namespace
}  // namespace vantrel
