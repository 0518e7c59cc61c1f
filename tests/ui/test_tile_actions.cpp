// Tile actions of the main window: edit through the real tile editor, assign,
// copy, paste, clear and move, with their label and follow-up rules, and a
// store that fails leaving the previous project current. Real windows on the
// offscreen platform, a throw-away data folder, failures through the store's
// write seam.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>

#include <cerrno>
#include <memory>

#include "core/storage/project_manager.h"
#include "core/audio/routed_audio.h"
#include "core/storage/storage.h"
#include "test_app_support.h"
#include "ui/app/vantrel_app.h"
#include "ui/dialogs/tile_edit_dialog.h"
#include "ui/screens/project_editor_screen.h"

namespace vantrel {
namespace {

using testing::ModalScript;
using testing::TempAppData;

// Members are destroyed in reverse order, so the app goes away while its data folder still exists.
// Keep app_ declared after data_, because a running app may still touch files in the folder.
class TileActionsTest : public ::testing::Test {
 protected:
  // The order matters: Qt needs its application object before the first window is built, and
  // settings.json has to be on disk before the VantrelApp constructor runs, so that the app starts
  // with the walkthrough already marked as seen.
  void SetUp() override {
    testing::test_app();
    std::filesystem::create_directories(data_.data_folder());
    testing::write_file_bytes(data_.data_folder() / "settings.json",
                              R"({"walkthrough_version_seen": 1})");
    app_ = std::make_unique<VantrelApp>();
    app_->show();
  }

  // A project with the given tiles, stored and opened.
  Project& open_with(std::vector<AudioTile> tiles) {
    // create_project only supplies an id and a tile count; the real tiles replace its own before
    // the save. Opening by id then makes the app load what was stored. The returned reference
    // points into the app's current project, so tests that compare before and after take a copy
    // first.
    Project project = app_->project_manager->create_project("Show", static_cast<int>(tiles.size()));
    project.tiles = std::move(tiles);
    app_->project_manager->save_project(project);
    app_->open_project(project.project_id);
    return *app_->current_project;
  }
  // Loads from disk again by the current project's id, so a check against it proves that the
  // change was written and not merely held in memory. It needs an open project.
  Project stored() { return *app_->storage->load_project(app_->current_project->project_id); }
  std::string status() { return to_std_string(app_->editor_screen->status_label()->text()); }
  // Fails the rename step of a store with "no space left on device". Loading does not go through
  // it, so stored() still works. The seam stays in place until file_ops is assigned an empty
  // value, and open_with cannot save before that.
  void break_writes() {
    app_->storage->file_ops.rename = [](const char*, const char*) {
      errno = ENOSPC;
      return -1;
    };
  }

  // Here next is a zero-based tile index, so 0 is a real link to the first tile and nullopt means
  // no follow-up.
  static AudioTile tile(const std::string& label, const std::string& path = "",
                        std::optional<int> next = std::nullopt, bool loop = false) {
    AudioTile t;
    t.label = label;
    t.file_path = path;
    t.next_tile_index = next;
    t.loop_enabled = loop;
    return t;
  }

  TempAppData data_;
  std::unique_ptr<VantrelApp> app_;
};

// The target is index 2, whose default name is "Tile 3". A label is replaced when it is blank,
// equals that default name, or equals the old file's name without its extension; anything else
// counts as typed and stays.
TEST_F(TileActionsTest, AssignRenamesOnlyAutomaticLabelsAndResetsTiming) {
  struct Case {
    const char* label;
    const char* expected;
    // What the status adds about the file (and label) replaced.
    const char* replaced;
  };
  const char* file_only = ", replacing Old Cue.wav. Undo (Ctrl+Z) brings it back.";
  // The status mentions the old label only when a visible one was lost. A blank label gives the
  // file-only text, while "Tile 3" and "Old Cue" are named together with the file.
  const Case cases[] = {
      {"", "Bells", file_only},
      {"  ", "Bells", file_only},
      {"Tile 3", "Bells", ", replacing Old Cue.wav and the label \"Tile 3\". Undo (Ctrl+Z) brings them back."},
      {"Old Cue", "Bells", ", replacing Old Cue.wav and the label \"Old Cue\". Undo (Ctrl+Z) brings them back."},
      {"Walk-in", "Walk-in", file_only},
      {"Tile 2", "Tile 2", file_only},  // another tile's default name counts as typed
      {"Intro", "Intro", ""},           // an empty tile replaces nothing
  };
  for (const Case& c : cases) {
    // The first character of the expected suffix decides whether the tile starts with a file: an
    // empty suffix means there was none to replace. The follow-up 0 and the colour set below must
    // survive the assignment, while the four timing values must not.
    AudioTile third = tile(c.label, *c.replaced ? "/music/Old Cue.wav" : "", 0, false);
    third.color_key = "Rose";
    third.clip_start = 4;
    third.clip_end = 9;
    third.fade_in = 1;
    third.fade_out = 2;
    open_with({tile("a"), tile("b"), third});
    const auto [ok, message] = app_->assign_file_to_tile(2, "/music/new/Bells.wav");
    ASSERT_TRUE(ok) << message;
    const AudioTile saved = stored().tiles[2];
    EXPECT_EQ(saved.label, c.expected) << c.label;
    EXPECT_EQ(saved.file_path, "/music/new/Bells.wav");
    EXPECT_EQ(saved.clip_start, 0.0);
    EXPECT_EQ(saved.clip_end, std::nullopt);
    EXPECT_EQ(saved.fade_in, 0.0);
    EXPECT_EQ(saved.fade_out, 0.0);
    EXPECT_EQ(saved.color_key, "Rose");
    // The link belongs to the tile and not to its file, so a new file leaves it alone.
    EXPECT_EQ(saved.next_tile_index, 0);
    // For the label "Tile 3" this builds: Assigned Bells.wav to Bells, replacing Old Cue.wav and
    // the label "Tile 3". Undo (Ctrl+Z) brings them back.
    EXPECT_EQ(status(), std::string("Assigned Bells.wav to ") + c.expected + c.replaced);
    EXPECT_EQ(app_->current_project->tiles[2], saved);
  }
  // What the status promises: Undo brings the replaced file and label back.
  open_with({tile("a"), tile("b"), tile("Old Cue", "/music/Old Cue.wav")});
  ASSERT_TRUE(app_->assign_file_to_tile(2, "/music/new/Bells.wav").first);
  app_->undo_project_change();
  EXPECT_EQ(stored().tiles[2].file_path, "/music/Old Cue.wav");
  EXPECT_EQ(stored().tiles[2].label, "Old Cue");
  // With three tiles the valid indexes are 0 to 2, so 3 is the first one past the end. A bad index
  // is answered with false and a text instead of an exception, and so is -1.
  EXPECT_EQ(app_->assign_file_to_tile(3, "/x.wav"),
            (std::pair<bool, std::string>{false, "Open a project before assigning audio."}));
  EXPECT_EQ(app_->assign_file_to_tile(-1, "/x.wav").first, false);
}

TEST_F(TileActionsTest, PasteCarriesFollowUpsOnlyWhereTheyStillMakeSense) {
  struct Case {
    AudioTile copied;
    int target;
    std::optional<int> expected_next;
  };
  // All four cases paste onto index 1 of a four-tile project. A looping cue loses its otherwise
  // valid link to 3, a link to 1 would point at the tile itself, and 4 is one past the last index.
  // Only the plain link to 3 is kept.
  const Case cases[] = {
      {tile("loop", "/a.wav", 3, true), 1, std::nullopt},
      {tile("self", "/a.wav", 1, false), 1, std::nullopt},
      {tile("beyond", "/a.wav", 4, false), 1, std::nullopt},
      {tile("other", "/a.wav", 3, false), 1, 3},
  };
  for (const Case& c : cases) {
    open_with({tile("src"), tile("dst"), tile("c"), tile("d")});
    // Filling the clipboard directly lets a case carry a link such as 4, without any tile in the
    // open project having to hold it.
    app_->tile_clipboard = c.copied;
    app_->paste_tile(c.target);
    const AudioTile pasted = stored().tiles[static_cast<std::size_t>(c.target)];
    EXPECT_EQ(pasted.next_tile_index, c.expected_next) << c.copied.label;
    EXPECT_EQ(pasted.label, c.copied.label);
    EXPECT_EQ(pasted.loop_enabled, c.copied.loop_enabled);
    // The target has taken over the copied label by now, so the status shows that label and not
    // "dst".
    EXPECT_EQ(status(), "Pasted tile settings onto " + c.copied.label);
    EXPECT_TRUE(app_->tile_clipboard.has_value());  // the clipboard stays filled
  }
}

TEST_F(TileActionsTest, ClipboardSurvivesOpeningAnotherProjectAndUsesItsTileCount) {
  open_with({tile("a"), tile("b"), tile("c"), tile("Finale", "/f.wav", 5)});
  app_->copy_tile(3);
  EXPECT_EQ(status(), "Copied Finale");
  // The clipboard belongs to the app and not to the project, so opening a second project leaves it
  // filled.
  open_with({tile("x"), tile("y"), tile("z")});
  app_->paste_tile(0);
  EXPECT_EQ(stored().tiles[0].label, "Finale");
  EXPECT_EQ(stored().tiles[0].next_tile_index, std::nullopt);  // 5 is beyond 3 tiles

  app_->tile_clipboard.reset();
  // The answer has to be queued before the paste, because the message box is modal and paste_tile
  // does not return until it is closed.
  ModalScript script;
  script.then_answer(QMessageBox::Ok);
  app_->paste_tile(1);
  ASSERT_EQ(script.boxes().size(), 1u);
  EXPECT_EQ(script.boxes()[0], "Nothing to Paste: Copy a tile first, then choose Paste on another tile.");
}

TEST_F(TileActionsTest, ClearKeepsColourTypedLabelAndLinksToIt) {
  AudioTile typed = tile("Pastor walk-up", "/m/walk.wav", 0, true);
  typed.color_key = "Amber";
  typed.clip_end = 12;
  // The labels cover both rules: "Pastor walk-up" differs from the file name "walk" and counts as
  // typed, while the third tile's "walk" equals it and counts as automatic. Tile 0 links to the
  // tile that is about to be cleared.
  open_with({tile("a", "/m/a.wav", 1), typed, tile("walk", "/m/walk.wav")});
  app_->clear_tile(1);
  const Project after = stored();
  EXPECT_EQ(after.tiles[1].label, "Pastor walk-up");
  EXPECT_EQ(after.tiles[1].color_key, "Amber");
  EXPECT_EQ(after.tiles[1].file_path, "");
  EXPECT_EQ(after.tiles[1].clip_end, std::nullopt);
  EXPECT_FALSE(after.tiles[1].loop_enabled);
  EXPECT_EQ(after.tiles[1].next_tile_index, std::nullopt);
  EXPECT_EQ(after.tiles[0].next_tile_index, 1);  // links to the cleared tile stay
  // The status gives the position, counted from one, even though the tile still has a label.
  EXPECT_EQ(status(), "Cleared Tile 2");

  app_->clear_tile(2);  // label equal to its file's name is automatic
  EXPECT_EQ(stored().tiles[2].label, "");
}

TEST_F(TileActionsTest, MoveKeepsEveryFollowUpOnTheSameCue) {
  // Links are stored as positions, so a move has to rewrite them. Moving 0 to 2 maps the old
  // positions 0, 1, 2, 3 to 2, 0, 1, 3; A's link to 2 therefore becomes 1, B's link to 0 becomes 2
  // and D's link to 1 becomes 0.
  open_with({tile("A", "", 2), tile("B", "", 0), tile("C"), tile("D", "", 1)});
  app_->move_tile(0, 2);
  const Project after = stored();
  std::vector<std::string> order;
  for (const AudioTile& t : after.tiles) order.push_back(t.label);
  EXPECT_EQ(order, (std::vector<std::string>{"B", "C", "A", "D"}));
  EXPECT_EQ(after.tiles[2].next_tile_index, 1);  // A → C
  EXPECT_EQ(after.tiles[0].next_tile_index, 2);  // B → A
  EXPECT_EQ(after.tiles[3].next_tile_index, 0);  // D → B
  EXPECT_EQ(status(), "Moved Tile 1 to position 3");

  // A move onto the same position and a move past the last tile both leave the project as it was,
  // and no message box is expected for either.
  const Project before = *app_->current_project;
  app_->move_tile(1, 1);
  app_->move_tile(0, 9);
  EXPECT_EQ(*app_->current_project, before);
}

TEST_F(TileActionsTest, FailedStoreKeepsThePreviousProjectCurrent) {
  using Action = std::function<void(VantrelApp&)>;
  struct Case {
    const char* box;
    Action action;
  };
  const Case cases[] = {
      {"Cue Not Pasted", [](VantrelApp& app) { app.paste_tile(1); }},
      {"Cue Not Cleared", [](VantrelApp& app) { app.clear_tile(0); }},
      {"Cue Not Moved", [](VantrelApp& app) { app.move_tile(0, 1); }},
  };
  for (const Case& c : cases) {
    open_with({tile("A", "/a.wav"), tile("B", "/b.wav")});
    // Without a filled clipboard the paste case would end in the "Nothing to Paste" box before it
    // reached the store.
    app_->tile_clipboard = tile("Clip", "/c.wav");
    const Project before = *app_->current_project;
    break_writes();
    ModalScript script;
    script.then_answer(QMessageBox::Ok);
    c.action(*app_);
    ASSERT_EQ(script.boxes().size(), 1u) << c.box;
    // rfind with position 0 matches only at the start, so this is a prefix check. The text after
    // the fixed sentences is left open because it may carry the system's reason.
    EXPECT_EQ(script.boxes()[0].rfind(std::string(c.box) + ": Vantrel could not save this change. "
                                      "The previous project is still active.", 0), 0u)
        << script.boxes()[0];
    EXPECT_EQ(*app_->current_project, before) << c.box;
    EXPECT_EQ(stored(), before) << c.box;
    // Restores the normal file operations; otherwise open_with could not store the project of the
    // next case.
    app_->storage->file_ops = {};
  }
  open_with({tile("A", "/a.wav")});
  const Project before = *app_->current_project;
  break_writes();
  // Assigning reports through its return value instead of a box, so no modal answer is queued
  // here.
  const auto [ok, message] = app_->assign_file_to_tile(0, "/b.wav");
  EXPECT_FALSE(ok);
  EXPECT_EQ(message.rfind("Vantrel could not save this change. The previous project is still active. ", 0), 0u);
  EXPECT_EQ(*app_->current_project, before);
}

TEST_F(TileActionsTest, EditTileSavesWhatTheEditorReturns) {
  open_with({tile("Intro", "/m/Intro.mp3"), tile("Bed", "/m/bed.ogg"), tile("")});
  ModalScript script;
  std::string title;
  // This runs while edit_tile is blocked in the dialog. A failing ASSERT leaves only the lambda
  // and not the test.
  script.then([&](QWidget* widget) {
    auto* dialog = qobject_cast<TileEditDialog*>(widget);
    ASSERT_NE(dialog, nullptr);
    title = to_std_string(dialog->windowTitle());
    // The follow-up list names the other tiles by their display labels.
    EXPECT_EQ(dialog->follow_up_name_map().size(), 3u);
    // Row 0 is the do-nothing choice and the edited tile is left out, so row 2 is the third tile.
    // Its label is empty, which is why its default name appears after the position.
    EXPECT_EQ(dialog->follow_up_name_map()[2].first, "Tile 3 - Tile 3");
    dialog->label_entry()->setText("  Opening  ");
    // Row 1 is the second tile, which Save turns into the zero-based index 1.
    dialog->follow_up_combo()->setCurrentIndex(1);
    dialog->save_button()->click();
  });
  app_->edit_tile(0);
  EXPECT_EQ(title, "Tile 1 Settings");
  const AudioTile saved = stored().tiles[0];
  EXPECT_EQ(saved.label, "Opening");
  EXPECT_EQ(saved.file_path, "/m/Intro.mp3");
  EXPECT_EQ(saved.next_tile_index, 1);
  EXPECT_EQ(app_->screen_container->currentWidget(), app_->editor_screen);

  // Cancel changes nothing; a failed store shows "Cue Not Saved".
  const Project before = stored();
  ModalScript cancel;
  cancel.then([](QWidget* widget) { qobject_cast<TileEditDialog*>(widget)->cancel_button()->click(); });
  app_->edit_tile(0);
  EXPECT_EQ(stored(), before);

  break_writes();
  ModalScript failing;
  // The steps are used in order: first the editor, whose Save closes it, then the error box that
  // follows the failed store.
  failing.then([](QWidget* widget) { qobject_cast<TileEditDialog*>(widget)->save_button()->click(); });
  failing.then_answer(QMessageBox::Ok);
  app_->edit_tile(1);
  ASSERT_EQ(failing.boxes().size(), 1u);
  EXPECT_EQ(failing.boxes()[0].rfind("Cue Not Saved: Vantrel could not save this change.", 0), 0u);
  EXPECT_EQ(*app_->current_project, before);
}

TEST_F(TileActionsTest, AFileThatVanishesBeforeSaveIsStillSavedAndShownMissing) {
  open_with({tile(""), tile("")});
  testing::TempDir dir;
  const std::string chosen = (dir / "Gone Soon.wav").string();
  testing::write_file_bytes(chosen, "");
  ModalScript script;
  std::string badge;
  script.then([&](QWidget* widget) {
    auto* dialog = qobject_cast<TileEditDialog*>(widget);
    // Replaces the file dialog with a fixed answer, so that the choice goes through the same path
    // as a real one.
    dialog->file_chooser = [&](QWidget*) { return std::optional<std::string>(chosen); };
    dialog->choose_button()->click();
    std::filesystem::remove(chosen);
    // Asking again now reports the file missing; Save keeps the choice, and
    // the pre-show check and the tile report it.
    badge = app_->get_audio_media_length(chosen).second;
    dialog->save_button()->click();
  });
  app_->edit_tile(1);
  EXPECT_EQ(badge, "The selected audio file could not be found.");
  EXPECT_EQ(stored().tiles[1].file_path, chosen);
  // The label was empty, so it took the file's name without its extension, although the file no
  // longer exists.
  EXPECT_EQ(stored().tiles[1].label, "Gone Soon");
}

}  // namespace
}  // namespace vantrel
