// The project manager over a real store: new projects and copies, opening,
// renaming, deleting and the last-opened setting.
#include <gtest/gtest.h>

#include "core/model/errors.h"
#include "core/storage/project_manager.h"
#include "test_storage_support.h"

namespace vantrel {
namespace {

using namespace vantrel::testing;
namespace fs = std::filesystem;

// Runs a ProjectManager over a real StorageManager in a temporary data folder, so each step can be
// checked twice: in the value the manager returns and in what the store or the raw settings file
// then holds. The manager is built on a reference to the store, so faults put into store->file_ops
// also hit the manager's own saves. Calls that get an unknown id are expected to return an empty
// or false result, while failed writes throw.
class ManagerTest : public StoreFixture {
 protected:
  std::unique_ptr<StorageManager> store;
  // Declared after store so that it is destroyed first; the manager is built on *store and must
  // not outlive it.
  std::unique_ptr<ProjectManager> manager;
  void SetUp() override {
    StoreFixture::SetUp();
    store = open_store();
    manager = std::make_unique<ProjectManager>(*store);
  }
  // Parses the file afresh on each call, so a check through it proves that a value was saved and
  // not merely changed in memory.
  Json settings_file() { return parse_json(read_file_bytes(store->settings_path)); }
};

// The fixture's manager was built before this file was written, so a second manager is needed to
// see its values.
TEST_F(ManagerTest, ReadsTheSettingsOnceAtConstruction) {
  write_file_bytes(store->settings_path, R"({"volume": 0.3, "last_opened_project_id": "  Gala  "})");
  ProjectManager fresh(*store);
  EXPECT_DOUBLE_EQ(fresh.settings.volume, 0.3);
  EXPECT_EQ(fresh.get_last_opened_project_id(), "Gala");
  // Set in memory without a save: the getter has to trim whatever the field holds at the time of
  // the call, not just what was loaded.
  fresh.settings.last_opened_project_id = "  Show\t";
  EXPECT_EQ(fresh.get_last_opened_project_id(), "Show");
  fresh.settings.preview_volume = 0.1;
  fresh.save_settings();
  EXPECT_DOUBLE_EQ(settings_file()["preview_volume"].get<double>(), 0.1);
}

TEST_F(ManagerTest, CreatesNewProjectsAndCopies) {
  // A name of only spaces counts as empty and gets the default name.
  Project blank = manager->create_project("   ", 4, "first notes");
  EXPECT_EQ(blank.name, "Untitled Project");
  EXPECT_EQ(blank.tile_count, 4);
  EXPECT_EQ(blank.tiles.size(), 4u);
  EXPECT_EQ(blank.notes, "first notes");
  EXPECT_TRUE(blank.last_opened.empty());
  EXPECT_EQ(store->load_project(blank.project_id)->name, "Untitled Project");

  // The tile count is held to 1 through 30, so 99 becomes 30 and 0 becomes 1. Text that is no
  // number falls back to 6 and does not throw.
  EXPECT_EQ(manager->create_project("  Gala  ", 99).tile_count, 30);
  EXPECT_EQ(manager->create_project("Zero", 0).tile_count, 1);
  EXPECT_EQ(manager->create_project("Text", "abc").tile_count, 6);

  Project source = sample_project("Source", "Gala", 12);
  // With 8 tiles kept the valid indexes are 0 to 7, so the link to 10 would dangle and has to be
  // cleared, while the link to 5 survives.
  source.tiles[1].next_tile_index = 10;  // to a tile beyond the new count
  source.tiles[2].next_tile_index = 5;
  source.last_opened = "2025-01-01T00:00:00Z";
  Project copy = manager->create_project(" ", 8, "copy notes", source);
  // A blank name with a source takes the source's name plus " Copy" instead of the untitled
  // default.
  EXPECT_EQ(copy.name, "Gala Copy");
  EXPECT_NE(copy.project_id, "Source");
  EXPECT_EQ(copy.tile_count, 8);
  ASSERT_EQ(copy.tiles.size(), 8u);
  EXPECT_EQ(copy.tiles[7].label, source.tiles[7].label);
  EXPECT_FALSE(copy.tiles[1].next_tile_index);
  EXPECT_EQ(copy.tiles[2].next_tile_index, 5);
  EXPECT_EQ(copy.notes, "copy notes");
  EXPECT_TRUE(copy.last_opened.empty());
  // The copy is shortened to 8 tiles, but the caller's source keeps its 12.
  EXPECT_EQ(source.tiles.size(), 12u);
  EXPECT_EQ(manager->create_project("Named", 14, "", source).name, "Named");
  // A count above the source's adds tiles: 12 grow to 14.
  EXPECT_EQ(manager->create_project("Named", 14, "", source).tiles.size(), 14u);

  // New files: no snapshots, no undo.
  EXPECT_TRUE(manager->list_recovery_snapshots().empty());
  EXPECT_FALSE(manager->can_undo(copy.project_id));
}

TEST_F(ManagerTest, LongNamesAreKeptInTheRecordAndCutInTheFile) {
  const std::string name(100, 'n');
  // Both values are over the stored limits: a 100-character name is cut to 80 and 20005 characters
  // of notes to 20000, but only in the file. The returned project still carries the full name, so
  // it can differ from a later load.
  Project p = manager->create_project(name, 6, std::string(20005, 'x'));
  EXPECT_EQ(p.name, name);
  const Project stored = *store->load_project(p.project_id);
  EXPECT_EQ(stored.name, std::string(80, 'n'));
  EXPECT_EQ(stored.notes.size(), 20000u);
}

TEST_F(ManagerTest, OpeningMarksTheProjectAndTheSettingWithoutAnEdit) {
  Project p = manager->create_project("Gala", 6);
  // Unknown and refused ids both give an empty result, and neither may touch the setting or create
  // the settings file.
  EXPECT_FALSE(manager->open_project("Missing"));
  EXPECT_FALSE(manager->open_project("../x"));
  EXPECT_EQ(manager->get_last_opened_project_id(), "");
  EXPECT_FALSE(fs::exists(store->settings_path));

  // Taken before opening, because opening rewrites the project file with a new last_opened and
  // must leave last_modified alone.
  const std::string modified = store->load_project(p.project_id)->last_modified;
  auto opened = manager->open_project(p.project_id);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->last_opened.empty());
  EXPECT_EQ(opened->last_modified, modified);
  EXPECT_EQ(store->load_project(p.project_id)->last_opened, opened->last_opened);
  EXPECT_EQ(manager->get_last_opened_project_id(), p.project_id);
  EXPECT_EQ(settings_file()["last_opened_project_id"], p.project_id);
  EXPECT_TRUE(manager->list_recovery_snapshots().empty());
  EXPECT_FALSE(manager->can_undo(p.project_id));
  EXPECT_EQ(manager->get_recent_projects().size(), 1u);
}

TEST_F(ManagerTest, RenameTrimsKeepsOnEmptyAndIsUndoable) {
  Project p = manager->create_project("Gala", 6);
  store->save_project(p);  // settle last_modified
  auto renamed = manager->rename_project(p.project_id, "  Gala Night \n");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->name, "Gala Night");
  EXPECT_TRUE(manager->can_undo(p.project_id));

  // Puts a recognisably old timestamp in the file. Passing false keeps the save from replacing it,
  // and as the content is unchanged the undo step from the rename stays valid.
  Project stale = *store->load_project(p.project_id);
  stale.last_modified = "2000-01-01T00:00:00Z";
  store->save_project(stale, false);
  // A blank name keeps the old one but still saves, which the changed timestamp shows.
  auto kept = manager->rename_project(p.project_id, " \t ");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->name, "Gala Night");
  EXPECT_NE(store->load_project(p.project_id)->last_modified, "2000-01-01T00:00:00Z");
  EXPECT_FALSE(manager->rename_project("Missing", "x"));

  // One undo goes straight back to "Gala", so the blank rename added no undo step of its own.
  EXPECT_EQ(manager->undo_project(p.project_id)->name, "Gala");
  EXPECT_EQ(manager->redo_project(p.project_id)->name, "Gala Night");
  EXPECT_TRUE(manager->can_undo(p.project_id));
  EXPECT_FALSE(manager->can_redo(p.project_id));
}

TEST_F(ManagerTest, DuplicateNamesTheCopy) {
  Project p = manager->create_project("Gala", 3);
  auto plain = manager->duplicate_project(p.project_id);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->name, "Gala Copy");
  auto named = manager->duplicate_project(p.project_id, std::string("Gala Matinee"));
  EXPECT_EQ(named->name, "Gala Matinee");
  EXPECT_FALSE(manager->duplicate_project("Missing"));
  // The original and two copies; the failed duplicate of a missing project added nothing.
  EXPECT_EQ(manager->list_projects().size(), 3u);
}

TEST_F(ManagerTest, DeletingTheLastOpenedProjectClearsTheSetting) {
  Project a = manager->create_project("A", 2);
  Project b = manager->create_project("B", 2);
  manager->open_project(a.project_id);
  // B is not the last-opened project, so deleting it must leave the setting on A, in memory and on
  // disk.
  ASSERT_TRUE(manager->delete_project(b.project_id));
  EXPECT_EQ(manager->get_last_opened_project_id(), a.project_id);
  EXPECT_EQ(settings_file()["last_opened_project_id"], a.project_id);

  EXPECT_FALSE(manager->delete_project("Missing"));
  EXPECT_EQ(manager->get_last_opened_project_id(), a.project_id);

  // Padding the stored id shows that the comparison on delete uses the trimmed value; a plain
  // string comparison would leave a setting that names a deleted project.
  manager->settings.last_opened_project_id = " " + a.project_id + " ";
  ASSERT_TRUE(manager->delete_project(a.project_id));
  EXPECT_EQ(manager->get_last_opened_project_id(), "");
  EXPECT_EQ(settings_file()["last_opened_project_id"], "");

  // One snapshot for each of the two deletions, newest first, so the first row is A.
  const auto rows = manager->list_recovery_snapshots();
  ASSERT_EQ(rows.size(), 2u);
  Project back = manager->restore_snapshot_as_copy(rows[0].snapshot_id);
  EXPECT_EQ(back.name, "A (Recovered)");
}

TEST_F(ManagerTest, ExportsTheStoredVersion) {
  Project p = manager->create_project("Gala", 2);
  // The export takes an id and reads the stored project, so a name changed only in this local copy
  // cannot reach the file.
  Project unsaved = p;
  unsaved.name = "Not saved";
  const fs::path target = tmp / "gala.json";
  auto exported = manager->export_project(p.project_id, target);
  ASSERT_TRUE(exported);
  EXPECT_EQ(parse_json(read_file_bytes(target))["name"], "Gala");
  EXPECT_FALSE(manager->export_project("Missing", tmp / "missing.json"));
  EXPECT_FALSE(fs::exists(tmp / "missing.json"));
  Project imported = manager->import_project(target);
  EXPECT_EQ(imported.name, "Gala");
  // The original still exists, so the import needs an id of its own or it would replace it.
  EXPECT_NE(imported.project_id, p.project_id);
}

TEST_F(ManagerTest, SaveErrorsReachTheCaller) {
  Project p = manager->create_project("Gala", 2);
  // Each sync now fails as a disk error would. Opening, creating and saving settings all write
  // through the store, so all three have to throw.
  store->file_ops.fsync = [](int) {
    errno = EIO;
    return -1;
  };
  EXPECT_THROW(manager->open_project(p.project_id), IoError);
  EXPECT_THROW(manager->create_project("Other", 2), IoError);
  EXPECT_THROW(manager->save_settings(), IoError);
  store->file_ops = {};
  // The failed creation of "Other" left no project behind, and the list works again with the
  // normal file operations.
  EXPECT_EQ(manager->list_projects().size(), 1u);
}

}  // namespace
}  // namespace vantrel
