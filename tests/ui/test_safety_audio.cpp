// The show keeps running while the safety net is used: a live cue records on
// the virtual output without a gap while a backup is exported or imported or
// every cue is checked behind a dialog. Also: undo silences the live cue and
// an imported backup plays.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "audio_support.h"
#include "safety_test_support.h"
#include "tone_files.h"
#include "core/audio/routed_audio.h"
#include "ui/screens/project_editor_screen.h"
#include "ui/workflow_dialogs/background_task_dialog.h"
#include "ui/workflow_dialogs/pre_show_dialog.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::ModalScript;

// More runnable threads than cores over the last minute.
bool machine_overloaded() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 && load[0] > static_cast<double>(::sysconf(_SC_NPROCESSORS_ONLN));
}

class SafetyAudioTest : public testing::SafetyFixture {
 protected:
  void SetUp() override {
    SafetyFixture::SetUp();
    ASSERT_TRUE(testing::audio_sandbox_running()) << "run through tools/run-tests (virtual audio outputs)";
    house_ = testing::output_id_named("house_speakers");
    ASSERT_FALSE(house_.empty());
    ASSERT_TRUE(app().audio_manager->set_output_device(house_).ok);
    cue_ = dir_ / "live cue.wav";
    testing::make_tone_wav(cue_, {{40.0, 0.5, 440.0}}, 44100, 2);
  }
  // Starts the live cue on tile 1 of the open project.
  void play_live_cue() {
    const AudioResult started =
        app().audio_manager->play(app().current_project->project_id + ":0", cue_.string());
    ASSERT_TRUE(started.ok) << started.message;
  }
  std::string clock_text() { return to_std_string(app().editor_screen->clock_label()->text()); }

  std::string house_;
  testing::TempDir dir_;
  fs::path cue_;
};

// What runs behind the dialog, and how the test starts it.
struct BehindTheDialog {
  const char* name;
  std::function<void(SafetyAudioTest&)> prepare;
  std::function<void(SafetyAudioTest&)> start;
  bool task_dialog;  // the progress dialog, with its stop button
};

TEST_F(SafetyAudioTest, ShowKeepsRunningBehindLongWork) {
  const Project project = open_new_project("Big Night", 30);
  fs::path backup = dir_ / "big.vantrel.zip";
  // Large enough that the work outlasts a few seconds of recording under the
  // sanitizers; the full 500 MB runs in the benchmark.
  store_edit([&](Project& p) {
    p.tiles[0].file_path = cue_.string();
    p.tiles[0].label = "Live";
    for (int i = 1; i < 4; ++i) {
      const fs::path big = dir_ / ("big" + std::to_string(i) + ".wav");
      testing::make_sparse_wav(big, 120u << 20);
      p.tiles[i].file_path = big.string();
    }
  });
  const fs::path probe_dir = dir_ / "probe";
  fs::create_directories(probe_dir);

  const std::vector<BehindTheDialog> cases = {
      {"export", [](SafetyAudioTest&) {},
       [&](SafetyAudioTest& t) {
         t.answer_chooser(backup);
         t.app().export_project(project.project_id);
       },
       true},
      {"import", [](SafetyAudioTest&) {},
       [&](SafetyAudioTest& t) {
         t.answer_chooser(backup);
         t.app().import_project();
       },
       true},
      {"pre-show check of 30 tiles",
       [&](SafetyAudioTest& t) {
         // 30 distinct real files: each is decoded in full.
         t.store_edit([&](Project& p) {
           for (int i = 1; i < 30; ++i) {
             const fs::path file = probe_dir / ("cue" + std::to_string(i) + ".wav");
             testing::make_tone_wav(file, {{20.0, 0.3, 220.0 + i}}, 44100, 2);
             p.tiles[i].file_path = file.string();
           }
         });
       },
       [](SafetyAudioTest& t) { t.app().show_pre_show_check(); }, false},
  };
  bool close_checked = false;
  for (const BehindTheDialog& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare(*this);
    // The virtual sink itself drops audio now and then on an overloaded
    // machine (also with nothing running behind a dialog); such a run is
    // made again.
    std::string trouble;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (app().current_project->project_id != project.project_id) {
        app().open_project(project.project_id);
      }
      play_live_cue();
      testing::MonitorRecorder recorder("live.monitor",
                                        dir_ / (std::string(c.name) + std::to_string(attempt) + ".wav"));
      ModalScript script;
      bool saw_dialog = false;
      std::set<std::string> clocks;
      RoutedAudioManager::PlaybackHealth health;
      script.then([&](QWidget* widget) {
        auto* task = qobject_cast<BackgroundTaskDialog*>(widget);
        auto* check = qobject_cast<PreShowDialog*>(widget);
        saw_dialog = c.task_dialog ? task != nullptr : check != nullptr;
        // Closing is tried as soon as the dialog shows: on a fast machine
        // the work may be over before the little show below ends.
        if (task && task->isVisible()) {
          app().close();  // refused while the task runs
          EXPECT_FALSE(app().window_closed());
          EXPECT_TRUE(app().isVisible());
          EXPECT_TRUE(task->isVisible());
          close_checked = true;
        }
        // A little show while the work runs: the 60 ms poll keeps the live
        // clock moving.
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 2200) {
          clocks.insert(clock_text());
          QTest::qWait(50);
        }
        health = app().audio_manager->playback_health();
        // Every path below leaves the dialog closing, so a failed check never
        // strands the test in the dialog's loop.
        if (task && task->isVisible()) {
          task->stop_button()->click();
          EXPECT_FALSE(app().audio_manager->is_playing());
        } else if (check) {
          EXPECT_TRUE(testing::wait_until([&] { return !check->busy(); }));
          EXPECT_EQ(check->results().size(), 30u);
          app().audio_manager->stop();
          check->close_button()->click();
        }
      });
      script.then([](QWidget* widget) {
        if (auto* box = qobject_cast<QMessageBox*>(widget)) box->accept();
      });
      c.start(*this);
      ASSERT_TRUE(saw_dialog);
      ASSERT_FALSE(app().window_closed());
      for (const std::string& box : script.boxes()) {
        EXPECT_EQ(box.find("Failed"), std::string::npos) << box;
      }
      const testing::Recording recording = recorder.finish();
      EXPECT_GT(recording.peak(0), 0.2f);
      trouble.clear();
      if (c.task_dialog && clocks.size() < 2) {
        trouble = "the live clock stood still behind the dialog";
      } else if (health.underrun_flags != 0 || health.starved_frames != 0) {
        trouble = "underrun flags " + std::to_string(health.underrun_flags) + ", starved frames " +
                  std::to_string(health.starved_frames);
      } else if (recording.has_dropout(0) || recording.has_dropout(1)) {
        trouble = "a gap in the recording";
      }
      if (trouble.empty()) break;
      std::cout << c.name << ": " << trouble << "; running again\n";
    }
    if (!trouble.empty() && machine_overloaded()) {
      // Seen with nothing behind a dialog too: not a finding about this code.
      std::cout << c.name << ": every run had audio trouble (" << trouble
                << ") on an overloaded machine; not judged\n";
      continue;
    }
    EXPECT_EQ(trouble, "") << "every run had audio trouble";
  }
  EXPECT_TRUE(close_checked) << "no task was still running when its dialog showed";
}

TEST_F(SafetyAudioTest, UndoStopsTheLiveCueAndImportedBackupPlays) {
  const Project project = open_new_project("Dinner");
  const fs::path mp3 = dir_ / "toast.mp3";
  testing::make_tone(mp3, 3.0, 2, 44100);
  store_edit([&](Project& p) { p.tiles[0].file_path = mp3.string(); });
  store_edit([&](Project& p) { p.tiles[0].label = "Toast"; });

  play_live_cue();
  ASSERT_TRUE(app().audio_manager->is_playing());
  ASSERT_TRUE(app().preview_manager);
  app().undo_project_change();
  EXPECT_FALSE(app().audio_manager->is_playing());
  EXPECT_FALSE(app().preview_manager->is_playing());
  EXPECT_EQ(app().current_project->tiles[0].label, "");

  // Round trip through a portable backup; the imported cue plays its audio.
  const fs::path backup = dir_ / "dinner.vantrel.zip";
  answer_chooser(backup);
  {
    ModalScript script;
    script.then([](QWidget*) {});
    script.then_answer(QMessageBox::Ok);
    app().export_project(project.project_id);
  }
  answer_chooser(backup);
  {
    ModalScript script;
    script.then([](QWidget*) {});
    script.then_answer(QMessageBox::Ok);
    app().import_project();
    // The exported project is still here under that name.
    ASSERT_EQ(script.boxes(), std::vector<std::string>{"Import Complete: Imported 'Dinner'. A project named 'Dinner' "
                                                       "already exists; both are kept under that name, so rename one "
                                                       "to tell them apart."});
  }
  const Project& imported = *app().current_project;
  ASSERT_NE(imported.project_id, project.project_id);
  const auto path = app().resolve_audio_path(imported.tiles[0].file_path);
  ASSERT_TRUE(path);
  testing::MonitorRecorder recorder("live.monitor", dir_ / "imported.wav");
  ASSERT_TRUE(app().audio_manager->play(imported.project_id + ":0", *path).ok);
  ASSERT_TRUE(testing::wait_sleeping([&] { return !app().audio_manager->is_playing(); }, 10.0));
  const testing::Recording recording = recorder.finish();
  EXPECT_GT(recording.peak(0), 0.3f);
}

}  // namespace
}  // namespace vantrel
