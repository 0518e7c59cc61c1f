// The program as built, started twice on one data folder: the second copy
// says so and leaves without touching the folder; the lock goes with the
// first copy however it ends. The command-line options that open no window.
#include <gtest/gtest.h>

#include <sys/file.h>

#include "core/storage/data_folder_lock.h"
#include "ui/self_test_support.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::built_program;
using testing::run_program;
using testing::snapshot_tree;
using testing::TempDir;

const std::string ALREADY_RUNNING = "Vantrel is already running. Switch to its window to continue.";

// The program's window, running in the background until the object ends.
class RunningProgram {
 public:
  RunningProgram(const fs::path& appdata, const fs::path& work) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      const std::string item = *e;
      if (!item.starts_with("APPDATA=") && !item.starts_with("ASAN_OPTIONS=")) env_text.push_back(item);
    }
    env_text.push_back("APPDATA=" + appdata.string());
    env_text.push_back("ASAN_OPTIONS=detect_leaks=0");
    std::vector<char*> envp;
    for (auto& item : env_text) envp.push_back(item.data());
    envp.push_back(nullptr);
    std::string program = built_program().string();
    char* argv[] = {program.data(), nullptr};
    const fs::path output = work / "first-output.txt";
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addchdir_np(&actions, work.c_str());
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) pid_ = -1;
  }
  ~RunningProgram() { kill(SIGKILL); }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }
  void kill(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// True when some process holds the lock file's flock.
bool lock_is_held(const fs::path& data_folder) {
  const int fd = ::open((data_folder / DataFolderLock::FILE_NAME).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

// Waits (generously: a guard against hangs, not a speed check) until `done`.
bool eventually(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(built_program())) GTEST_SKIP() << "the vantrel program is not built in this tree";
    fs::create_directories(data_folder());
    testing::write_file_bytes(data_folder() / "settings.json", R"({"walkthrough_version_seen": 99})");
  }
  fs::path data_folder() const { return appdata_ / "Vantrel"; }
  testing::ProgramRun run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {built_program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, work_.path(), {{"APPDATA", appdata_.path().string()}});
  }

  TempDir appdata_;
  TempDir work_;
};

TEST_F(SingleInstance, SecondStartSaysSoAndLeavesTheDataFolderAlone) {
  RunningProgram first(appdata_.path(), work_.path());
  ASSERT_TRUE(eventually([&] { return lock_is_held(data_folder()) || !first.running(); }));
  ASSERT_TRUE(first.running());
  // The first copy has finished setting up its folder (starter projects).
  ASSERT_TRUE(eventually([&] { return fs::exists(data_folder() / "starter_projects.json"); }));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto before = snapshot_tree(appdata_.path());

  const testing::ProgramRun second = run({});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.output.find(ALREADY_RUNNING), std::string::npos) << second.output;
  EXPECT_EQ(snapshot_tree(appdata_.path()), before);
  EXPECT_TRUE(first.running());

  // The self-test works on a folder of its own beside the running copy.
  const testing::ProgramRun self_test = run({"--self-test", (work_ / "report.json").string()});
  EXPECT_TRUE(fs::exists(work_ / "report.json")) << self_test.output;
  EXPECT_EQ(self_test.output.find(ALREADY_RUNNING), std::string::npos);
  EXPECT_EQ(snapshot_tree(appdata_.path()), before);

  // A copy that dies leaves no stale lock: the next start goes ahead.
  first.kill(SIGKILL);
  EXPECT_FALSE(lock_is_held(data_folder()));
  RunningProgram next(appdata_.path(), work_.path());
  EXPECT_TRUE(eventually([&] { return lock_is_held(data_folder()) || !next.running(); }));
  EXPECT_TRUE(next.running());
}

TEST_F(SingleInstance, OptionsThatOpenNoWindow) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, "Vantrel 2.1.0\n"},
      {{"--help"}, 0, "Usage: vantrel [--self-test REPORT_PATH | --help | --version]"},
      {{"--self-test"}, 2, "Usage: vantrel [--self-test REPORT_PATH | --help | --version]"},
  };
  fs::remove_all(data_folder());
  // Even while a copy of the program runs on the folder.
  for (bool with_running_copy : {false, true}) {
    std::optional<RunningProgram> first;
    if (with_running_copy) {
      first.emplace(appdata_.path(), work_.path());
      ASSERT_TRUE(eventually([&] { return lock_is_held(data_folder()) || !first->running(); }));
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.args.front() + (with_running_copy ? " beside a running copy" : ""));
      const auto before = snapshot_tree(appdata_.path());
      const testing::ProgramRun ran = run(c.args);
      EXPECT_EQ(ran.status, c.status);
      EXPECT_TRUE(ran.output.starts_with(c.printed)) << ran.output;
      // No window, no data folder.
      EXPECT_EQ(ran.output.find("idle"), std::string::npos);
      EXPECT_EQ(snapshot_tree(appdata_.path()), before);
    }
  }
}

}  // namespace
}  // namespace vantrel
