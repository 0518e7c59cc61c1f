// The packaged self-test run as the operator runs it: the real program with
// "--self-test <report>", on the virtual outputs, on a machine without
// outputs, and with a broken program folder (a copy of it).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ui/self_test_support.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::built_program;
using testing::keys_of;
using testing::run_self_test_program;
using testing::SelfTestRun;
using testing::snapshot_tree;
using testing::TempDir;

const std::vector<std::string> ALL_CHECKS_WITH_OUTPUTS = {
    "Qt UI and native audio modules loaded",
    "Fully decoded 6 bundled audio files",
    "Project editor, undo, redo and persistent recovery",
    "Portable audio backup/import and pre-show decoding",
    "Muted routed playback completed",
};

// A copy of the program folder: the program itself (linked when the file
// system allows), data/ and the logos, with sounds chosen by the test.
class ProgramCopy {
 public:
  ProgramCopy() {
    const fs::path source = testing::source_dir();
    std::error_code ec;
    fs::create_hard_link(built_program(), program(), ec);
    if (ec) fs::copy_file(built_program(), program());
    fs::copy(source / "data", dir_ / "data", fs::copy_options::recursive);
    fs::create_directories(dir_ / "assets" / "sounds");
    fs::copy(source / "assets" / "logos", dir_ / "assets" / "logos", fs::copy_options::recursive);
  }
  fs::path program() const { return dir_ / "vantrel"; }
  fs::path sounds() const { return dir_ / "assets" / "sounds"; }
  void add_sound(const std::string& name) {
    fs::copy_file(testing::source_dir() / "assets" / "sounds" / name, sounds() / name);
  }

 private:
  TempDir dir_;
};

class SelfTestProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(built_program())) GTEST_SKIP() << "the vantrel program is not built in this tree";
  }
};

TEST_F(SelfTestProgram, PassesOnTheVirtualOutputsAndLeavesTheUsersDataAlone) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the virtual outputs (tools/run-tests)";
  // The operator's own data folder, as a run of the program left it.
  TempDir user;
  const fs::path data = user / "Vantrel";
  fs::create_directories(data / "projects");
  testing::write_file_bytes(data / "settings.json", "{\n  \"volume\": 0.9,\n  \"walkthrough_version_seen\": 0\n}\n");
  testing::write_file_bytes(data / "projects" / "0123456789abcdef0123456789abcdef.json", "{\"name\": \"Gala\"}");
  const auto before = snapshot_tree(user.path());

  const SelfTestRun run = run_self_test_program(built_program(), {{"APPDATA", user.path().string()}});

  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(keys_of(run.parsed), (std::vector<std::string>{"version", "passed", "checks", "output_count"}));
  EXPECT_EQ(run.parsed["version"], "2.1.0");
  EXPECT_EQ(run.parsed["passed"], true);
  EXPECT_EQ(run.parsed["checks"].get<std::vector<std::string>>(), ALL_CHECKS_WITH_OUTPUTS);
  EXPECT_GE(run.parsed["output_count"].get<int>(), 2);  // house_speakers, operator_phones at least
  // Two-space indentation.
  EXPECT_NE(run.report.find("\n  \"version\": \"2.1.0\""), std::string::npos) << run.report;
  EXPECT_EQ(snapshot_tree(user.path()), before);
  // One line says where the report is and that it passed.
  const std::string line = run.report_path + ": passed\n";
  const auto at = run.output.find(line);
  ASSERT_NE(at, std::string::npos) << run.output;
  EXPECT_TRUE(at == 0 || run.output[at - 1] == '\n') << run.output;
  EXPECT_EQ(run.output.find(line, at + 1), std::string::npos) << "said once";
}

TEST_F(SelfTestProgram, PassesWithoutAnyOutputAndLeavesTheHomeFolderAlone) {
  // An empty ALSA configuration names no device at all, sound card or not;
  // PortAudio's own scan of it would abort the program.
  TempDir home;
  fs::create_directories(home / ".vantrel" / "projects");
  testing::write_file_bytes(home / ".vantrel" / "settings.json", "{\"volume\": 0.4}");
  testing::write_file_bytes(home / "asound.conf", "");
  const auto before = snapshot_tree(home.path());
  const std::map<std::string, std::string> no_outputs = {{"HOME", home.path().string()},
                                                         {"APPDATA", ""},
                                                         {"ALSA_CONFIG_PATH", (home / "asound.conf").string()},
                                                         {"PULSE_SERVER", ""},
                                                         {"JACK_NO_START_SERVER", "1"}};

  const SelfTestRun run = run_self_test_program(built_program(), no_outputs);

  ASSERT_FALSE(run.parsed.is_null()) << "no report written";
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.parsed["passed"], true);
  auto checks = run.parsed["checks"].get<std::vector<std::string>>();
  ASSERT_EQ(checks.size(), 5u);
  EXPECT_EQ(checks.back(), "No audio outputs: muted playback skipped");
  EXPECT_EQ(run.parsed["output_count"], 0);
  EXPECT_EQ(snapshot_tree(home.path()), before);

  // The window starts on such a machine too.
  TempDir work;
  auto window_env = no_outputs;
  window_env["VANTREL_EXIT_WHEN_IDLE"] = "1";
  const testing::ProgramRun window = testing::run_program({built_program().string()}, work.path(), window_env);
  EXPECT_EQ(window.status, 0) << window.output;
  EXPECT_NE(window.output.find("vantrel: idle"), std::string::npos) << window.output;
}

TEST_F(SelfTestProgram, BrokenProgramFolderFailsWithTheReason) {
  struct Case {
    const char* name;
    std::vector<std::string> sounds;  // copied from the real program folder
    std::optional<std::string> broken;  // a file that does not decode
    std::size_t checks;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      // The sound that does not decode is named; only the first stage passed.
      {"undecodable", {"doorbell.wav", "thunder.mp3"}, "m\xC3\xBCsica rota.ogg", 1,
       "Bundled audio failed: m\\u00fcsica rota.ogg: "},
      {"no_wav", {"applause.ogg", "welcome.mp3"}, std::nullopt, 2, ".wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramCopy copy;
    for (const std::string& name : c.sounds) copy.add_sound(name);
    if (c.broken) testing::write_file_bytes(copy.sounds() / *c.broken, "OggS but not really a stream");
    // Not a sound: ignored by the self-test.
    testing::write_file_bytes(copy.sounds() / "README.txt", "demo sounds");
    // A failed run leaves the operator's data alone too.
    TempDir user;
    fs::create_directories(user / "Vantrel");
    testing::write_file_bytes(user / "Vantrel" / "settings.json", "{\"volume\": 0.7}");
    const auto before = snapshot_tree(user.path());

    const SelfTestRun run = run_self_test_program(copy.program(), {{"APPDATA", user.path().string()}});

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.parsed["passed"], false);
    EXPECT_EQ(run.parsed["checks"].size(), c.checks);
    EXPECT_EQ(keys_of(run.parsed).back(), "error");
    // Non-ASCII is escaped: the report file is plain ASCII.
    for (unsigned char byte : run.report) ASSERT_LT(byte, 0x80) << run.report;
    EXPECT_NE(run.report.find(c.error_part), std::string::npos) << run.report;
    // Kind first, then the message, then a few call frames.
    const std::string error = run.parsed["error"];
    EXPECT_EQ(error.rfind("SelfTestFailure: ", 0), 0u) << error;
    const auto frames = std::count(error.begin(), error.end(), '\n');
    EXPECT_GE(frames, 1);
    EXPECT_LE(frames, 8);
    EXPECT_EQ(snapshot_tree(user.path()), before);
  }
}

}  // namespace
}  // namespace vantrel
