#pragma once
// Helpers for the store, history and project-manager tests: a private data
// folder (APPDATA pointed at a temporary folder) with its own program folder,
// sample projects, and listings of folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/model/json_io.h"
#include "core/model/models.h"
#include "core/storage/storage.h"
#include "test_support.h"

namespace vantrel::testing {

namespace fs = std::filesystem;

// Runs `work` on its own thread; false when it has not finished within
// `seconds` (it is then left running, so a read that blocks forever fails
// the test instead of hanging it).
inline bool finishes_within(std::function<void()> work, double seconds) {
  struct State {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
  };
  auto state = std::make_shared<State>();
  std::thread worker([state, work = std::move(work)] {
    work();
    std::lock_guard lock(state->mutex);
    state->done = true;
    state->done_cv.notify_all();
  });
  std::unique_lock lock(state->mutex);
  const bool done = state->done_cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return state->done; });
  lock.unlock();
  if (done) {
    worker.join();
  } else {
    worker.detach();
  }
  return done;
}

// Sets an environment variable for the lifetime of the object and puts the
// old value back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A data folder and a program folder of our own for each test.
class StoreFixture : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path bundle = tmp / "bundle";
  fs::path appdata = tmp / "appdata";
  ScopedEnv env{"APPDATA", appdata.string()};

  void SetUp() override { fs::create_directories(bundle); }

  std::unique_ptr<StorageManager> open_store() { return std::make_unique<StorageManager>(bundle); }
};

// A project with some content; `tag` makes versions tell apart.
inline Project sample_project(const std::string& id, const std::string& name, int tile_count = 6) {
  Project project;
  project.project_id = id;
  project.name = name;
  project.tile_count = tile_count;
  project.notes = "Notes of " + name;
  project.ensure_tile_count();
  for (int i = 0; i < tile_count; ++i) {
    project.tiles[static_cast<std::size_t>(i)].label = name + " cue " + std::to_string(i + 1);
    project.tiles[static_cast<std::size_t>(i)].file_path = "/media/cues/" + name + "-" + std::to_string(i) + ".wav";
  }
  return project;
}

// File names in a folder, sorted.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Names in a folder that look like the atomic write's temporary files.
inline std::vector<std::string> temp_files_in(const fs::path& dir) {
  std::vector<std::string> temps;
  for (const std::string& name : names_in(dir)) {
    if (name.size() > 4 && name[0] == '.' && name.substr(name.size() - 4) == ".tmp") temps.push_back(name);
  }
  return temps;
}

inline Json content_of(Project project) { return project_content(project.to_dict()); }

}  // namespace vantrel::testing
