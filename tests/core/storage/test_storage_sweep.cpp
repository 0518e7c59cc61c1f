// The sweep of crash leftovers on a real data folder: what a killed save,
// import or export leaves goes; stored projects' media, the operator's own
// files, links and their targets, and anything still being written stay.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "core/storage/storage.h"
#include "test_storage_support.h"

namespace vantrel {
namespace {

using namespace vantrel::testing;
namespace fs = std::filesystem;

const std::string ORPHAN = std::string(32, 'a');
const std::string IMPORTED = std::string(32, 'b');      // a stored project of that id
const std::string IN_SNAPSHOT = std::string(32, 'c');   // only a snapshot mentions it
const std::string IN_TILE = std::string(32, 'd');       // another project's tile refers to it
const std::string FRESH = std::string(32, 'e');         // just moved into place
const std::string STAGING = ".import-abcdefgh01234567";

// Makes an entry (and what a folder holds) look untouched for an hour.
void age(const fs::path& path, bool old = true) {
  if (!old) return;
  const timespec hour_ago{::time(nullptr) - 3600, 0};
  const timespec times[2] = {hour_ago, hour_ago};
  if (fs::is_directory(fs::symlink_status(path))) {
    for (const auto& entry : fs::directory_iterator(path)) {
      ::utimensat(AT_FDCWD, entry.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
  }
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

void media_folder(const fs::path& folder) {
  fs::create_directories(folder);
  write_file_bytes(folder / (std::string(64, '1') + ".wav"), "RIFF");
}

using SweepTest = StoreFixture;

TEST_F(SweepTest, RemovesOnlyOurOwnLeftoversThatNothingNeeds) {
  auto store = open_store();
  const fs::path media = store->media_dir;
  const fs::path outside = tmp / "outside";
  media_folder(outside);

  // Stored projects: one imported (its media folder has its id), one whose
  // tile refers to another id's media; a snapshot mentions a third.
  Project imported = sample_project(IMPORTED, "Imported");
  imported.tiles[0].file_path = "managed://" + IMPORTED + "/" + std::string(64, '1') + ".wav";
  store->save_project(imported);
  Project linked = sample_project("Linked", "Linked");
  linked.tiles[0].file_path = "managed://" + IN_TILE + "/" + std::string(64, '1') + ".wav";
  store->save_project(linked);
  Project deleted = sample_project("Gone", "Gone");
  deleted.tiles[0].file_path = "managed://" + IN_SNAPSHOT + "/" + std::string(64, '1') + ".wav";
  store->save_project(deleted);
  ASSERT_TRUE(store->delete_project("Gone"));

  struct Case {
    fs::path path;
    bool folder;
    bool old;
    bool swept;
  };
  const std::vector<Case> cases = {
      {store->projects_dir / ".Show.json.abcd_123.tmp", false, true, true},
      {store->history_dir / (".0123456789abcdef0123456789abcdef.json.zzzzzzzz.tmp"), false, true, true},
      {store->runtime_root / ".settings.json.a1b2c3d4.tmp", false, true, true},
      {store->exports_dir / ".Gala.zip.q9w8e7r6.tmp", false, true, true},
      // A peak cache write cut short; the entries themselves stay.
      {store->runtime_root / "cache" / "peaks" / (".0123.peaks.k2j4h6g8.tmp"), false, true, true},
      {store->runtime_root / "cache" / "peaks" / "0123.peaks", false, true, false},
      {media / STAGING, true, true, true},
      {media / ORPHAN, true, true, true},
      {media / IMPORTED, true, true, false},
      {media / IN_SNAPSHOT, true, true, false},
      {media / IN_TILE, true, true, false},
      // Still being written, perhaps by another running copy.
      {store->projects_dir / ".Show.json.fresh000.tmp", false, false, false},
      {media / FRESH, true, false, false},
      {media / ".import-fresh00000000000", true, false, false},
      // Not names this program gives.
      {store->projects_dir / ".Show.json.abc.tmp", false, true, false},
      {store->projects_dir / "notes.tmp", false, true, false},
      {store->projects_dir / ".Show.json.ABCDEFGH.tmp", false, true, false},
      {media / "readme", true, true, false},
      {media / std::string(31, 'a'), true, true, false},
      {media / std::string(32, 'A'), true, true, false},
      {media / ".import-short", true, true, false},
      {tmp / ".elsewhere.json.abcdefgh.tmp", false, true, false},
  };
  fs::create_directories(store->runtime_root / "cache" / "peaks");
  for (const Case& c : cases) {
    if (c.folder) {
      media_folder(c.path);
    } else {
      write_file_bytes(c.path, "{");
    }
    age(c.path, c.old);
  }
  // Links with our names: neither followed nor removed.
  fs::create_directory_symlink(outside, media / ".import-link000000000000");
  fs::create_directory_symlink(outside, media / std::string(32, 'f'));
  write_file_bytes(tmp / "target.json", "{}");
  fs::create_symlink(tmp / "target.json", store->projects_dir / ".Show.json.linkedxx.tmp");
  for (const char* name : {".import-link000000000000", "ffffffffffffffffffffffffffffffff"}) age(media / name);
  age(store->projects_dir / ".Show.json.linkedxx.tmp");

  const std::vector<fs::path> removed = store->sweep_crash_leftovers();
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), !c.swept) << c.path;
    EXPECT_EQ(std::count(removed.begin(), removed.end(), c.path), c.swept ? 1 : 0) << c.path;
  }
  EXPECT_EQ(removed.size(),
            static_cast<std::size_t>(std::count_if(cases.begin(), cases.end(), [](const Case& c) { return c.swept; })));
  EXPECT_TRUE(fs::is_symlink(media / ".import-link000000000000"));
  EXPECT_TRUE(fs::is_symlink(media / std::string(32, 'f')));
  EXPECT_TRUE(fs::is_symlink(store->projects_dir / ".Show.json.linkedxx.tmp"));
  EXPECT_EQ(names_in(outside).size(), 1u);
  EXPECT_EQ(read_file_bytes(tmp / "target.json"), "{}");
  // What stayed is still in use.
  EXPECT_TRUE(store->load_project(IMPORTED).has_value());
  EXPECT_EQ(store->sweep_crash_leftovers().size(), 0u);
}

TEST_F(SweepTest, AMediaFolderStaysWhileAnyProjectFileCannotBeRead) {
  auto store = open_store();
  media_folder(store->media_dir / ORPHAN);
  age(store->media_dir / ORPHAN);
  // It may be the one that mentions the folder.
  ASSERT_EQ(::mkfifo((store->projects_dir / "Stuck.json").c_str(), 0600), 0);
  EXPECT_TRUE(finishes_within([&] { EXPECT_TRUE(store->sweep_crash_leftovers().empty()); }, 60.0));
  EXPECT_TRUE(fs::exists(store->media_dir / ORPHAN));
  fs::remove(store->projects_dir / "Stuck.json");
  EXPECT_EQ(store->sweep_crash_leftovers(), std::vector<fs::path>{store->media_dir / ORPHAN});
}

TEST_F(SweepTest, StopsBetweenEntriesWhenCancelled) {
  auto store = open_store();
  for (int i = 0; i < 5; ++i) {
    const fs::path temp = store->projects_dir / (".P" + std::to_string(i) + ".json.abcdefgh.tmp");
    write_file_bytes(temp, "{");
    age(temp);
  }
  int asked = 0;
  const auto removed = store->sweep_crash_leftovers([&] { return ++asked > 2; });
  EXPECT_LE(removed.size(), 2u);
  EXPECT_EQ(store->sweep_crash_leftovers().size() + removed.size(), 5u);
}

TEST_F(SweepTest, TheStoreSweepsOnItsOwnWorker) {
  const fs::path staging = appdata / "Vantrel" / "media" / STAGING;
  media_folder(staging);
  age(staging);
  auto store = open_store();
  store->start_leftover_sweep();
  store.reset();  // joins the worker, finished or not
  store = open_store();
  store->start_leftover_sweep();
  for (int i = 0; i < 300 && fs::exists(staging); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(staging));
}

}  // namespace
}  // namespace vantrel
