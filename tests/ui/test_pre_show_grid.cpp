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

}  // namespace
}  // namespace vantrel
