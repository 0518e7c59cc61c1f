// libFuzzer target: the same bytes as a project file, the settings file, the
// starter list and a recovery snapshot, each read through the store's own
// readers from a real data folder. Beyond not crashing or hanging: every
// project that loads and every settings map can be written back (no
// non-finite number gets into a record), and a snapshot that reads passes
// its own checks again and restores to a writable project.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/model/errors.h"
#include "core/model/json_io.h"
#include "core/storage/storage.h"

namespace fs = std::filesystem;
using namespace vantrel;

namespace {

constexpr const char* SNAPSHOT_ID = "0123456789abcdef0123456789abcdef";

struct Workspace {
  fs::path root;
  std::unique_ptr<StorageManager> store;

  Workspace() {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    root = base / ("vantrel-fuzz-json-" + std::to_string(::getpid()));
    fs::create_directories(root / "bundle");
    ::setenv("APPDATA", (root / "appdata").c_str(), 1);
    store = std::make_unique<StorageManager>(root / "bundle");
  }
  ~Workspace() {
    store.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Workspace& workspace() {
  static Workspace* made = [] {
    auto* w = new Workspace();
    std::atexit([] { delete &workspace(); });
    return w;
  }();
  return *made;
}

void put(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  StorageManager& store = *workspace().store;

  put(store.projects_dir / "Fuzz.json", data, size);
  for (const Project& project : store.load_all_projects()) {
    Project copy = project;
    (void)dump_json(copy.to_dict());  // raises (and so crashes the run) on a non-finite value
  }
  if (std::optional<Project> project = store.load_project("Fuzz")) (void)dump_json(project->to_dict());

  put(store.settings_path, data, size);
  (void)dump_json(store.load_settings().to_json());

  put(store.starter_projects_path, data, size);
  store.initialize_storage();

  put(store.history_dir / (std::string(SNAPSHOT_ID) + ".json"), data, size);
  try {
    const Json record = store.history.read(SNAPSHOT_ID);
    if (store.history.list().size() != 1) std::abort();  // a record that reads must also list
    (void)dump_json(Project::from_dict(record.at("project")).to_dict());  // what a restore writes
  } catch (const IoError&) {
    if (!store.history.list().empty()) std::abort();  // a refused record must not list
  }
  return 0;
}
