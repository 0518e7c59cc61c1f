// The store's hot paths against the bare file work they cannot avoid:
//   - a changed save of a 30-tile project (read the stored version, write a
//     snapshot, write the project, both fsync'd, prune) vs two bare fsync'd
//     writes of the same bytes (and with each folder synced too, as the save
//     now does after each rename);
//   - load_all_projects over 1,000 files vs reading and parsing them bare;
//   - list_recovery_snapshots over 200 snapshots, each verified by digest.
// Data folders live under $TMPDIR (the real disk on the bench machine, so
// fsync costs what it costs there).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/model/json_io.h"
#include "core/model/models.h"
#include "core/storage/storage.h"

namespace fs = std::filesystem;
using namespace vantrel;

namespace {

struct BenchDir {
  fs::path path;
  BenchDir() {
    std::string pattern = (fs::temp_directory_path() / "vantrel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
    ::setenv("APPDATA", (path / "appdata").c_str(), 1);
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

Project show_project(const std::string& id, int tiles, int n) {
  Project p;
  p.project_id = id;
  p.name = "Evening Show " + std::to_string(n);
  p.tile_count = tiles;
  p.notes = "Doors at 19:00. Walk-in music until the house lights go down; then cue 1.";
  p.ensure_tile_count();
  for (int i = 0; i < tiles; ++i) {
    AudioTile& t = p.tiles[static_cast<std::size_t>(i)];
    t.label = "Cue " + std::to_string(i + 1);
    t.file_path = "/home/operator/Shows/Evening/Audio/cue-" + std::to_string(i + 1) + "-final-mix.wav";
    t.color_key = i % 2 ? "Blue" : "Teal";
    t.clip_start = 1.25 * i;
    t.fade_in = 0.5;
    t.fade_out = 1.5;
    if (i + 1 < tiles && i % 3 == 0) t.next_tile_index = i + 1;
  }
  p.last_modified = "2025-03-" + std::to_string(10 + n % 18) + "T18:05:09Z";
  return p;
}

// `folder_too`: the folder is synced after the write as well, as the save
// does after each rename.
void write_fsync(const fs::path& path, const std::string& bytes, bool folder_too = false) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("open failed");
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("write");
  if (::fsync(fd) != 0) throw std::runtime_error("fsync failed");
  ::close(fd);
  if (folder_too) fsync_folder(path.parent_path());
}

// An fsync that skips folders: the save as it was before it synced them.
int fsync_files_only(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return ::fsync(fd);
}

std::string read_all(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// ------------------------------------------------------------- changed save

void BM_ChangedSave30Tiles(benchmark::State& state) {
  BenchDir dir;
  StorageManager store(dir.path / "bundle");
  Project p = show_project("evening", 30, 0);
  store.save_project(p);
  int n = 0;
  for (auto _ : state) {
    p.name = "Evening Show " + std::to_string(++n);
    store.save_project(p);
  }
}
BENCHMARK(BM_ChangedSave30Tiles)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_ChangedSave30TilesNoFolderSync(benchmark::State& state) {
  BenchDir dir;
  StorageManager store(dir.path / "bundle");
  store.file_ops.fsync = fsync_files_only;
  Project p = show_project("evening", 30, 0);
  store.save_project(p);
  int n = 0;
  for (auto _ : state) {
    p.name = "Evening Show " + std::to_string(++n);
    store.save_project(p);
  }
}
BENCHMARK(BM_ChangedSave30TilesNoFolderSync)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The bytes one changed save writes: the snapshot file and the project file.
struct SavedBytes {
  std::string snapshot;
  std::string project;
};

SavedBytes bytes_of_a_changed_save(const fs::path& root) {
  StorageManager store(root / "bundle");
  Project p = show_project("evening", 30, 0);
  store.save_project(p);
  p.name = "Changed";
  store.save_project(p);
  const std::string id = store.history.list()[0]["snapshot_id"].get<std::string>();
  return {read_all(store.history_dir / (id + ".json")), read_all(store.projects_dir / "evening.json")};
}

void BM_TwoBareFsyncWrites(benchmark::State& state) {
  BenchDir dir;
  const SavedBytes bytes = bytes_of_a_changed_save(dir.path);
  const std::string& project_bytes = bytes.project;
  const std::string& snapshot_bytes = bytes.snapshot;
  for (auto _ : state) {
    write_fsync(dir.path / "snapshot.json", snapshot_bytes);
    write_fsync(dir.path / "project.json", project_bytes);
  }
}
BENCHMARK(BM_TwoBareFsyncWrites)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_TwoBareFsyncWritesWithFolderSync(benchmark::State& state) {
  BenchDir dir;
  const SavedBytes bytes = bytes_of_a_changed_save(dir.path);
  for (auto _ : state) {
    write_fsync(dir.path / "snapshot.json", bytes.snapshot, /*folder_too=*/true);
    write_fsync(dir.path / "project.json", bytes.project, /*folder_too=*/true);
  }
}
BENCHMARK(BM_TwoBareFsyncWritesWithFolderSync)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The same two writes, each to a new file (the old one unlinked), which is
// what any write that never overwrites in place has to pay for.
void BM_TwoBareFsyncWritesNewFiles(benchmark::State& state) {
  BenchDir dir;
  const SavedBytes bytes = bytes_of_a_changed_save(dir.path);
  const std::string& project_bytes = bytes.project;
  const std::string& snapshot_bytes = bytes.snapshot;
  long n = 0;
  for (auto _ : state) {
    const fs::path snapshot = dir.path / ("snapshot-" + std::to_string(n) + ".json");
    const fs::path project = dir.path / ("project-" + std::to_string(n) + ".json");
    write_fsync(snapshot, snapshot_bytes);
    write_fsync(project, project_bytes);
    state.PauseTiming();
    if (n > 0) {
      fs::remove(dir.path / ("snapshot-" + std::to_string(n - 1) + ".json"));
      fs::remove(dir.path / ("project-" + std::to_string(n - 1) + ".json"));
    }
    ++n;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TwoBareFsyncWritesNewFiles)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// ------------------------------------------------------------- full load

constexpr int LOAD_FILES = 1000;

struct LoadFixture {
  BenchDir dir;
  StorageManager store{dir.path / "bundle"};
  LoadFixture() {
    for (int i = 0; i < LOAD_FILES; ++i) {
      Project p = show_project("show-" + std::to_string(i), 12, i);
      detail::write_json_atomic(store.projects_dir / (p.project_id + ".json"), p.to_dict());
    }
  }
};

void BM_LoadAllProjects1000(benchmark::State& state) {
  LoadFixture f;
  for (auto _ : state) {
    auto projects = f.store.load_all_projects();
    if (projects.size() != LOAD_FILES) state.SkipWithError("not every project loaded");
    benchmark::DoNotOptimize(projects);
  }
}
BENCHMARK(BM_LoadAllProjects1000)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_BareReadParse1000(benchmark::State& state) {
  LoadFixture f;
  for (auto _ : state) {
    std::vector<Json> parsed;
    for (const auto& entry : fs::directory_iterator(f.store.projects_dir)) {
      parsed.push_back(parse_json(read_all(entry.path())));
    }
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_BareReadParse1000)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// ------------------------------------------------------------- recovery list

void BM_ListRecoverySnapshots200(benchmark::State& state) {
  BenchDir dir;
  StorageManager store(dir.path / "bundle");
  // Ten projects of 30 tiles, 20 changed saves each: 200 snapshots.
  for (int project = 0; project < 10; ++project) {
    Project p = show_project("show-" + std::to_string(project), 30, project);
    store.save_project(p);
    for (int edit = 1; edit <= 20; ++edit) {
      p.name = "Edit " + std::to_string(edit);
      store.save_project(p);
    }
  }
  for (auto _ : state) {
    auto rows = store.list_recovery_snapshots();
    if (rows.size() != 200) state.SkipWithError("expected 200 snapshots");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ListRecoverySnapshots200)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
