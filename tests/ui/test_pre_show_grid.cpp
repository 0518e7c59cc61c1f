// The grid behind the Pre-show Check shows what the check finds while the
// check is open: a moved media folder turns the tiles to missing, a relink
// turns the relinked tile back to ready.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTreeWidget>

#include "audio_support.h"
#include "core/storage/project_manager.h"
#include "test_app_support.h"
#include "ui/app/vantrel_app.h"
#include "ui/components/audio_tile_widget.h"
#include "ui/screens/project_editor_screen.h"
#include "ui/workflow_dialogs/pre_show_dialog.h"

namespace vantrel {
namespace {

using testing::TempDir;

TEST(PreShowGrid, TheGridFollowsTheChecksFindingsWhileItIsOpen) {
  testing::test_app();
  TempDir dir;
  testing::TempAppData data;
  std::filesystem::create_directories(data.data_folder());
  testing::write_file_bytes(data.data_folder() / "settings.json", "{\"walkthrough_version_seen\": 1}");
  const std::filesystem::path media = dir / "media";
  std::filesystem::create_directories(media);
  testing::make_tone_wav(media / "intro.wav", {{0.5, 0.5, 440.0}});
  testing::make_tone_wav(media / "outro.wav", {{0.5, 0.5, 660.0}});

  VantrelApp app;
  app.show();
  Project project = app.project_manager->create_project("Play", 2, "");
  project.tiles[0].file_path = (media / "intro.wav").string();
  project.tiles[1].file_path = (media / "outro.wav").string();
  app.project_manager->save_project(project);
  app.open_project(project.project_id);
  ASSERT_TRUE(app.editor_active);
  const auto states = [&] {
    std::vector<TileState> out;
    for (const AudioTileWidget* tile : app.editor_screen->tile_widgets()) out.push_back(tile->state());
    return out;
  };
  ASSERT_EQ(states(), (std::vector<TileState>{TileState::assigned, TileState::assigned}));
  // The folder moves while the show is open: the grid has not looked yet.
  std::filesystem::rename(media, dir / "moved");

  std::vector<TileState> while_checking, after_relink;
  testing::ModalScript script;
  script.then([&](QWidget* widget) {
    auto* dialog = qobject_cast<PreShowDialog*>(widget);
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(testing::wait_until([&] { return !dialog->busy() && dialog->results().size() == 2; }));
    while_checking = states();
    dialog->choose_path = [&](QWidget*, const FileChooserRequest&) {
      return to_qstring((dir / "moved" / "intro.wav").string());
    };
    dialog->table()->setCurrentItem(dialog->table()->topLevelItem(0));
    dialog->relink_button()->click();
    ASSERT_TRUE(testing::wait_until(
        [&] { return !dialog->busy() && !dialog->results().empty() && dialog->results()[0].status == "ready"; }));
    after_relink = states();
    dialog->close_button()->click();
  });
  app.show_pre_show_check();
  ASSERT_TRUE(script.all_used());
  EXPECT_EQ(while_checking, (std::vector<TileState>{TileState::missing, TileState::missing}));
  EXPECT_EQ(after_relink, (std::vector<TileState>{TileState::assigned, TileState::missing}));
}

// A file that is there but does not decode passes the grid's own look (the
// file exists) and fails the check's full decode: the grid shows what the
// check found, and lets it go once the file is replaced.
TEST(PreShowGrid, AFileThatWillNotDecodeShowsOnItsTileOnceTheCheckFoundIt) {
  testing::test_app();
  TempDir dir;
  testing::TempAppData data;
  std::filesystem::create_directories(data.data_folder());
  testing::write_file_bytes(data.data_folder() / "settings.json", "{\"walkthrough_version_seen\": 1}");
  testing::make_tone_wav(dir / "intro.wav", {{0.5, 0.5, 440.0}});
  testing::write_file_bytes(dir / "broken.wav", "RIFF and then junk that is no audio at all");

  VantrelApp app;
  app.show();
  Project project = app.project_manager->create_project("Play", 2, "");
  project.tiles[0].file_path = (dir / "intro.wav").string();
  project.tiles[1].file_path = (dir / "broken.wav").string();
  project.tiles[1].label = "Thunder";
  app.project_manager->save_project(project);
  app.open_project(project.project_id);
  ASSERT_TRUE(app.editor_active);
  const auto tile = [&](int i) { return app.editor_screen->tile_widgets().at(static_cast<std::size_t>(i)); };
  ASSERT_EQ(tile(1)->state(), TileState::assigned) << "the grid alone cannot tell";

  std::string detail;
  TileState while_open = TileState::assigned;
  testing::ModalScript script;
  script.then([&](QWidget* widget) {
    auto* dialog = qobject_cast<PreShowDialog*>(widget);
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(testing::wait_until([&] { return !dialog->busy() && dialog->results().size() == 2; }));
    EXPECT_EQ(dialog->results()[1].status, "error");
    detail = dialog->results()[1].detail;
    while_open = tile(1)->state();
    dialog->close_button()->click();
  });
  app.show_pre_show_check();
  ASSERT_TRUE(script.all_used());
  EXPECT_EQ(while_open, TileState::missing) << "the check's finding reaches the tile";
  EXPECT_EQ(tile(1)->state(), TileState::missing) << "and stays after the check closes";
  EXPECT_EQ(to_std_string(tile(1)->footer_text()), "Audio file will not play\n" + detail);
  EXPECT_EQ(tile(0)->state(), TileState::assigned);

  // Mended on disk: the grid no longer holds the old finding against it.
  std::filesystem::remove(dir / "broken.wav");
  testing::make_tone_wav(dir / "broken.wav", {{0.7, 0.5, 550.0}});
  app.open_project(project.project_id);
  EXPECT_EQ(tile(1)->state(), TileState::assigned);
}

}  // namespace
}  // namespace vantrel
