// What the window does while a cue plays to the audience: a master-volume
// drag does not write the settings file at every step, and the title bar's
// close button asks before it stops the show.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QSlider>

#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "audio_support.h"
#include "core/audio/audio_outputs.h"
#include "core/audio/routed_audio.h"
#include "core/model/json_io.h"
#include "core/storage/project_manager.h"
#include "shipped_window_support.h"
#include "ui/app/vantrel_app.h"
#include "ui/screens/project_editor_screen.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::ModalScript;

class RunningShowTest : public testing::ShippedWindowTest {
 protected:
  void SetUp() override {
    testing::make_tone_wav(files_ / "cue.wav", {{30.0, 0.3, 440.0}}, 44100, 2);
    Json settings = Json::object();
    settings["volume"] = 0.8;
    start_on_virtual_output("live_output_id", "house_speakers", settings);
    if (HasFatalFailure()) return;
    Project project = app_->project_manager->create_project("Show", 6, "");
    project.tiles[0].file_path = (files_ / "cue.wav").string();
    app_->project_manager->save_project(project, true);
    app_->open_project(project.project_id);
  }
  // Every settings write replaces the file (a new inode).
  ino_t settings_inode() const {
    struct stat info {};
    return ::stat(settings_path().c_str(), &info) == 0 ? info.st_ino : 0;
  }
  void play_cue() {
    app_->play_tile(0);
    ASSERT_TRUE(app_->audio_manager->is_playing()) << app_->audio_manager->last_playback_error();
  }

  testing::TempDir files_;
};

TEST_F(RunningShowTest, VolumeDragWritesTheSettingsOnceItRests) {
  play_cue();
  QSlider* slider = app_->editor_screen->volume_slider();
  int writes = 0;
  ino_t seen = settings_inode();
  auto count_write = [&] {
    const ino_t now = settings_inode();
    if (now != seen) ++writes;
    seen = now;
  };
  // A drag of 80 steps, with the event loop running between steps as it does
  // under the pointer.
  slider->setSliderDown(true);
  for (int step = 0; step < 80; ++step) {
    slider->setSliderPosition(80 - step * 70 / 79);
    QTest::qWait(8);
    count_write();
  }
  slider->setSliderDown(false);
  EXPECT_EQ(slider->value(), 10);
  // The engine follows every step at once.
  EXPECT_FLOAT_EQ(static_cast<float>(app_->audio_manager->volume()), 0.1f);
  // The event loop must run for the save timer to fire: the wait that pumps it.
  ASSERT_TRUE(testing::wait_until([&] { return !app_->volume_save_pending(); }, 10000));
  count_write();
  EXPECT_LE(writes, 2);
  EXPECT_GE(writes, 1);
  EXPECT_DOUBLE_EQ(read_json_file(settings_path())["volume"].get<double>(), 0.1);
  EXPECT_TRUE(app_->audio_manager->is_playing());

  // A last step that is not followed by a close of the window is written too.
  slider->setValue(35);
  app_.reset();
  EXPECT_DOUBLE_EQ(read_json_file(settings_path())["volume"].get<double>(), 0.35);
}

TEST_F(RunningShowTest, TitleBarCloseAsksOnlyWhileALiveCuePlays) {
  play_cue();
  {
    ModalScript script;
    QMessageBox::StandardButton default_button = QMessageBox::NoButton;
    script.then([&](QWidget* widget) {
      auto* box = qobject_cast<QMessageBox*>(widget);
      ASSERT_NE(box, nullptr);
      default_button = box->standardButton(box->defaultButton());
      EXPECT_EQ(box->standardButtons(), QMessageBox::Yes | QMessageBox::No);
      box->button(QMessageBox::No)->click();
    });
    app_->close();
    EXPECT_EQ(script.boxes(),
              std::vector<std::string>{"Cue Playing: A cue is playing on the live output. Stop it and close Vantrel?"});
    EXPECT_EQ(default_button, QMessageBox::No);
    EXPECT_TRUE(app_->isVisible());
    EXPECT_FALSE(app_->window_closed());
    EXPECT_TRUE(app_->audio_manager->is_playing());
  }
  {
    ModalScript script;
    script.then_answer(QMessageBox::Yes);
    app_->close();
    EXPECT_EQ(script.boxes().size(), 1u);
    EXPECT_TRUE(app_->window_closed());
    EXPECT_FALSE(app_->audio_manager->is_playing());
  }
}

TEST_F(RunningShowTest, TitleBarCloseWithoutALiveCueClosesAtOnce) {
  ModalScript script;
  script.then_answer(QMessageBox::No);
  app_->close();
  EXPECT_TRUE(script.boxes().empty());
  EXPECT_TRUE(app_->window_closed());
}

}  // namespace
}  // namespace vantrel
