// Kills a process that saves one project over and over at random moments and
// checks after every kill that the data folder holds a whole project (the old
// or the new version), only the expected files, and readable snapshots.
//
// The saving process is a fork of the test process that goes on with the
// test's own StorageManager, so it starts with what that store already
// verified of the history folder instead of re-reading every snapshot (a
// sanitizer build is slow at that, and it would leave few kills for the rest
// of the save). The data folder is on tmpfs when there is one: a kill does not
// lose the page cache, so what is tested here does not depend on fsync.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "core/model/errors.h"
#include "core/storage/storage.h"
#include "test_storage_support.h"

namespace vantrel {
namespace {

using namespace vantrel::testing;
namespace fs = std::filesystem;

constexpr const char* PROJECT_ID = "crash-test";

// Version n of the project, everything derived from n. Few tiles keep a save
// short in a sanitizer build, so kills can land all along it.
Project version(long n) {
  Project p;
  p.project_id = PROJECT_ID;
  p.name = "Version " + std::to_string(n);
  p.tile_count = 8;
  p.notes = "notes " + std::to_string(n) + std::string(100, static_cast<char>('a' + n % 26));
  p.created_at = "2025-01-01T00:00:00Z";
  p.ensure_tile_count();
  for (int i = 0; i < p.tile_count; ++i) {
    AudioTile& t = p.tiles[static_cast<std::size_t>(i)];
    t.label = "Cue " + std::to_string(i) + " of " + std::to_string(n);
    t.file_path = "/cues/" + std::to_string(n) + "/" + std::string(20, static_cast<char>('a' + (n + i) % 26)) + ".wav";
    t.clip_start = static_cast<double>(n % 1000) / 8.0;
  }
  return p;
}

long version_of(const Project& p) { return std::stol(p.name.substr(std::string("Version ").size())); }

// The saving loop: announce n on the progress pipe, then save version n.
[[noreturn]] void run_child(StorageManager& store, int progress_fd) {
  try {
    long n = version_of(*store.load_project(PROJECT_ID));
    for (;;) {
      ++n;
      const std::string line = std::to_string(n) + "\n";
      if (::write(progress_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(3);
      Project next = version(n);
      store.save_project(next);
    }
  } catch (const std::exception& e) {
    ::dprintf(2, "crash child: %s\n", e.what());
    ::_exit(2);
  }
}

struct ChildRun {
  long last_announced = -1;  // -1: nothing announced
  bool failed = false;
  std::string error;
};

// Starts the saver, waits until it has begun its first save, lets it run for
// `delay`, kills it and collects what it announced.
ChildRun run_and_kill(StorageManager& store, std::chrono::microseconds delay) {
  ChildRun run;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(pipe_fds[0]);
    run_child(store, pipe_fds[1]);
  }
  ::close(pipe_fds[1]);

  std::string received;
  auto read_some = [&](int timeout_ms) {
    pollfd pfd{pipe_fds[0], POLLIN, 0};
    if (::poll(&pfd, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) return false;
    received.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (received.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (!read_some(1000)) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        run.failed = true;
        run.error = "the saving process ended by itself";
        ::close(pipe_fds[0]);
        return run;
      }
    }
  }
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  while (read_some(0)) {
  }
  ::close(pipe_fds[0]);
  if (!WIFSIGNALED(status)) {
    run.failed = true;
    run.error = "the saving process was not killed (status " + std::to_string(status) + ")";
  }
  std::size_t pos = 0;
  while (true) {
    const std::size_t end = received.find('\n', pos);
    if (end == std::string::npos) break;
    run.last_announced = std::stol(received.substr(pos, end - pos));
    pos = end + 1;
  }
  return run;
}

TEST(StorageCrash, KilledSavesLeaveOldOrNewVersionAndValidSnapshots) {
  std::error_code ec;
  const bool shm = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0;
  ScopedEnv tmpdir("TMPDIR", shm ? std::optional<std::string>("/dev/shm") : std::nullopt);
  TempDir tmp;
  const fs::path appdata = tmp / "appdata";
  ScopedEnv env("APPDATA", appdata.string());
  StorageManager store(appdata / "bundle");
  Project first = version(0);
  store.save_project(first);

  const fs::path projects = store.projects_dir;
  const fs::path history_dir = store.history_dir;
  const std::regex project_temp(R"(\.crash-test\.json\.[a-z0-9_]{8}\.tmp)");
  const std::regex snapshot_name(R"([0-9a-f]{32}\.json)");
  const std::regex snapshot_temp(R"(\.[0-9a-f]{32}\.json\.[a-z0-9_]{8}\.tmp)");

  std::mt19937 random(20261215);
  // Up to a few saves long, so kills land before, inside and between saves.
  std::uniform_int_distribution<int> delay_us(0, 80000);
  long stored_version = 0;
  int kills_mid_save = 0;
  std::set<std::string> verified;  // snapshot files already read back
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const ChildRun run = run_and_kill(store, std::chrono::microseconds(delay_us(random)));
    ASSERT_FALSE(run.failed) << run.error;
    ASSERT_GT(run.last_announced, stored_version);

    // The file is whole and is the version being saved or the one before.
    Json data;
    ASSERT_NO_THROW(data = read_json_file(projects / "crash-test.json"));
    const Project found = Project::from_dict(data);
    const long v = version_of(found);
    ASSERT_TRUE(v == run.last_announced || v == run.last_announced - 1)
        << "found " << v << ", last announced " << run.last_announced;
    Project expected = version(v);
    ASSERT_EQ(content_of(found), content_of(expected));
    if (v != run.last_announced) ++kills_mid_save;
    stored_version = v;

    for (const std::string& name : names_in(projects)) {
      ASSERT_TRUE(name == "crash-test.json" || std::regex_match(name, project_temp)) << name;
    }
    for (const std::string& name : names_in(history_dir)) {
      ASSERT_TRUE(std::regex_match(name, snapshot_name) || std::regex_match(name, snapshot_temp)) << name;
      if (std::regex_match(name, snapshot_name) && verified.insert(name).second) {
        ASSERT_NO_THROW(store.history.read(name.substr(0, 32))) << name;
      }
    }
    // The next child starts from what is on disk now.
    store.history.prune();
  }

  // The listing shows every snapshot file that is left.
  std::size_t snapshot_files = 0;
  for (const std::string& name : names_in(history_dir)) snapshot_files += std::regex_match(name, snapshot_name);
  const auto rows = store.list_recovery_snapshots(std::string(PROJECT_ID));
  EXPECT_EQ(rows.size(), snapshot_files);
  EXPECT_GE(rows.size(), 1u);
  EXPECT_EQ(store.load_project(PROJECT_ID)->name, "Version " + std::to_string(stored_version));
  // Kills should land inside a save now and then, and saves should also
  // complete between kills; otherwise the test did not exercise what it
  // claims to.
  EXPECT_GT(kills_mid_save, 0);
  EXPECT_GT(stored_version, 0);
  std::printf("200 kills: %d inside a save, %ld versions stored, %zu snapshots left\n", kills_mid_save,
              stored_version, snapshot_files);
}

}  // namespace
}  // namespace vantrel
