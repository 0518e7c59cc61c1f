// The packaged self-test run as the operator runs it: the real program with
// "--self-test <report>", on the virtual outputs, on a machine without
// outputs, and with a broken program folder (a copy of it).
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json_io.h"
#include "test_support.h"

extern char** environ;

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::vector<std::string> ALL_CHECKS_WITH_OUTPUTS = {
    "Qt UI and native audio modules loaded",
    "Fully decoded 6 bundled audio files",
    "Project editor, undo, redo and persistent recovery",
    "Portable audio backup/import and pre-show decoding",
    "Muted routed playback completed",
};

fs::path built_program() {
  const char* build = std::getenv("VANTREL_BUILD_DIR");
  return fs::path(build ? build : ".") / "vantrel";
}

// Every file below `root` with its bytes, to prove a run left it unchanged.
std::map<std::string, std::string> snapshot_tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    files[name] = entry.is_regular_file() ? testing::read_file_bytes(entry.path()) : "<dir>";
  }
  return files;
}

struct SelfTestRun {
  int status = -1;
  std::string report;  // raw bytes of the report file ("" when none)
  Json parsed;
};

// Runs `program --self-test <report>` with the environment changed by
// `env` (an empty value unsets the variable); the working folder is a fresh
// one so nothing lands beside the caller.
SelfTestRun run_self_test_program(const fs::path& program, const std::map<std::string, std::string>& env,
                          std::vector<std::string> args = {}) {
  TempDir work;
  const fs::path report = work / "report.json";
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string item = *e;
    const auto eq = item.find('=');
    if (eq != std::string::npos) vars[item.substr(0, eq)] = item.substr(eq + 1);
  }
  vars["ASAN_OPTIONS"] = "detect_leaks=0";
  for (const auto& [name, value] : env) {
    if (value.empty()) {
      vars.erase(name);
    } else {
      vars[name] = value;
    }
  }
  std::vector<std::string> env_text;
  for (const auto& [name, value] : vars) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& item : env_text) envp.push_back(item.data());
  envp.push_back(nullptr);

  if (args.empty()) args = {"--self-test", report.string()};
  std::vector<std::string> argv_text = {program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addchdir_np(&actions, work.path().c_str());
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (work / "stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("could not start " + program.string());

  // A guard against a hung run, not a speed check.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > limit) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the self-test did not end within three minutes";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  SelfTestRun run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (fs::exists(report)) {
    run.report = testing::read_file_bytes(report);
    run.parsed = parse_json(run.report);
  }
  if (run.status != 0) std::cerr << testing::read_file_bytes(work / "stderr.txt");
  return run;
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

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
}

TEST_F(SelfTestProgram, PassesWithoutAnyOutputAndLeavesTheHomeFolderAlone) {
  // No user ALSA devices and no sound server reachable: PortAudio offers
  // nothing unless this machine has a sound card of its own.
  TempDir home;
  fs::create_directories(home / ".vantrel" / "projects");
  testing::write_file_bytes(home / ".vantrel" / "settings.json", "{\"volume\": 0.4}");
  const auto before = snapshot_tree(home.path());

  const SelfTestRun run = run_self_test_program(
      built_program(), {{"HOME", home.path().string()},
                        {"APPDATA", ""},
                        {"ALSA_CONFIG_PATH", ""},
                        {"PULSE_SERVER", "unix:" + (home / "no-such-socket").string()}});

  ASSERT_FALSE(run.parsed.is_null()) << "no report written";
  if (run.parsed.value("output_count", 0) > 0) GTEST_SKIP() << "this machine has a sound card";
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.parsed["passed"], true);
  auto checks = run.parsed["checks"].get<std::vector<std::string>>();
  ASSERT_EQ(checks.size(), 5u);
  EXPECT_EQ(checks.back(), "No audio outputs: muted playback skipped");
  EXPECT_EQ(run.parsed["output_count"], 0);
  EXPECT_EQ(snapshot_tree(home.path()), before);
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

    const SelfTestRun run = run_self_test_program(copy.program(), {});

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
  }
}

}  // namespace
}  // namespace vantrel
