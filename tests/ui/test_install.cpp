// The program as a package puts it on a machine: `cmake --install` of this
// build into a fresh prefix, the installed copy's own self-test, and its
// desktop entry and AppStream data checked by the validators that desktops
// and software centres apply.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ui/self_test_support.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::run_program;
using testing::TempDir;

fs::path build_dir() {
  const char* build = std::getenv("VANTREL_BUILD_DIR");
  return build ? fs::path(build) : fs::current_path();
}

// The one file of `folder` whose name ends in `suffix`.
fs::path only_file(const fs::path& folder, const std::string& suffix) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().filename().string().ends_with(suffix)) found.push_back(entry.path());
  }
  if (found.size() != 1) {
    ADD_FAILURE() << "expected one *" << suffix << " in " << folder << ", found " << found.size();
    return folder / ("missing" + suffix);
  }
  return found.front();
}

std::vector<std::string> audio_files(const fs::path& sounds) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(sounds)) {
    const std::string ext = entry.path().extension().string();
    if (ext == ".wav" || ext == ".mp3" || ext == ".ogg") names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// One install for the whole suite, as a package script would run it.
class InstalledProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fs::exists(testing::built_program())) return;
    prefix_ = std::make_unique<TempDir>();
    const testing::ProgramRun run =
        run_program({"cmake", "--install", build_dir().string(), "--prefix", prefix().string()},
                    prefix_->path());
    install_status_ = run.status;
    install_output_ = run.output;
  }
  static void TearDownTestSuite() { prefix_.reset(); }

  void SetUp() override {
    if (!fs::exists(testing::built_program())) GTEST_SKIP() << "the vantrel program is not built in this tree";
    ASSERT_EQ(install_status_, 0) << install_output_;
  }

  static fs::path prefix() { return prefix_->path() / "usr"; }
  static fs::path share() { return prefix() / "share"; }

 private:
  static inline std::unique_ptr<TempDir> prefix_;
  static inline int install_status_ = -1;
  static inline std::string install_output_;
};

TEST_F(InstalledProgram, LaysOutTheProgramWhereDesktopsLookForIt) {
  const std::vector<fs::path> expected = {
      prefix() / "bin" / "vantrel",
      share() / "vantrel" / "data" / "default_projects",
      share() / "vantrel" / "assets" / "logos",
      share() / "vantrel" / "assets" / "sounds",
      share() / "icons" / "hicolor" / "48x48" / "apps" / "vantrel.png",
      share() / "icons" / "hicolor" / "64x64" / "apps" / "vantrel.png",
      share() / "icons" / "hicolor" / "128x128" / "apps" / "vantrel.png",
      share() / "icons" / "hicolor" / "256x256" / "apps" / "vantrel.png",
  };
  for (const fs::path& path : expected) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_EQ(audio_files(share() / "vantrel" / "assets" / "sounds"),
            audio_files(testing::source_dir() / "assets" / "sounds"));
  // Nothing of the program folder beside the binary: it must find share/.
  EXPECT_FALSE(fs::exists(prefix() / "bin" / "data"));
  EXPECT_FALSE(fs::exists(prefix() / "bin" / "assets"));
}

TEST_F(InstalledProgram, SelfTestPassesWithItsOwnProgramFolder) {
  // One sound fewer than the build tree has: the decoded count shows which
  // program folder the installed binary used.
  const fs::path sounds = share() / "vantrel" / "assets" / "sounds";
  const std::size_t built_sounds = audio_files(build_dir() / "assets" / "sounds").size();
  ASSERT_TRUE(fs::remove(sounds / "thunder.mp3"));
  ASSERT_EQ(audio_files(sounds).size() + 1, built_sounds);
  TempDir user;

  const testing::SelfTestRun run =
      testing::run_self_test_program(prefix() / "bin" / "vantrel", {{"APPDATA", user.path().string()}});

  EXPECT_EQ(run.status, 0) << run.report;
  EXPECT_EQ(run.parsed["passed"], true) << run.report;
  std::vector<std::string> checks = {
      "Qt UI and native audio modules loaded",
      "Fully decoded " + std::to_string(built_sounds - 1) + " bundled audio files",
      "Project editor, undo, redo and persistent recovery",
      "Portable audio backup/import and pre-show decoding",
  };
  // Without the virtual outputs this machine may have none.
  if (std::getenv("PULSE_SERVER") || run.parsed.value("output_count", 0) > 0) {
    checks.push_back("Muted routed playback completed");
  } else {
    checks.push_back("No audio outputs: muted playback skipped");
  }
  EXPECT_EQ(run.parsed["checks"], Json(checks)) << run.report;
  EXPECT_TRUE(fs::is_empty(user.path()));
}

TEST_F(InstalledProgram, DesktopEntryAndMetainfoPassTheValidators) {
  const fs::path desktop = only_file(share() / "applications", ".desktop");
  const fs::path metainfo = only_file(share() / "metainfo", ".metainfo.xml");
  TempDir work;

  const testing::ProgramRun entry = run_program({"desktop-file-validate", desktop.string()}, work.path());
  EXPECT_EQ(entry.status, 0) << entry.output;
  EXPECT_EQ(entry.output, "") << "warnings count as faults";
  // Warnings and hints fail too; only pedantic notes are allowed.
  const testing::ProgramRun appstream =
      run_program({"appstreamcli", "validate", "--no-net", "--strict", metainfo.string()}, work.path());
  EXPECT_EQ(appstream.status, 0) << appstream.output;

  // The validators do not look across files: the entry must name the
  // installed binary and icon, and the metainfo the installed entry.
  const std::string entry_text = testing::read_file_bytes(desktop);
  EXPECT_NE(entry_text.find("\nExec=vantrel\n"), std::string::npos) << entry_text;
  EXPECT_NE(entry_text.find("\nIcon=vantrel\n"), std::string::npos) << entry_text;
  const std::string metainfo_text = testing::read_file_bytes(metainfo);
  EXPECT_NE(metainfo_text.find("<launchable type=\"desktop-id\">" + desktop.filename().string() + "</launchable>"),
            std::string::npos)
      << metainfo_text;
  EXPECT_NE(metainfo_text.find("<binary>vantrel</binary>"), std::string::npos) << metainfo_text;
}

}  // namespace
}  // namespace vantrel
