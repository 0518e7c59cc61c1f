// The show's commands as the operator meets them in the running window, with
// what the live output really played: clicks on a playing tile (a triple
// click must not restart the cue for the room), the Stop key and Fade All's
// key in every view and behind the tile editor, a loop's remaining time over
// the remote, and the show going quiet when the project list is shown.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyleHints>

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <memory>

#include "audio_support.h"
#include "core/audio/routed_audio.h"
#include "core/remote/remote_server.h"
#include "core/storage/project_manager.h"
#include "osc_test_support.h"
#include "test_app_support.h"
#include "ui/app/vantrel_app.h"
#include "ui/components/audio_tile_widget.h"
#include "ui/dialogs/modal_dialog.h"
#include "ui/dialogs/tile_edit_dialog.h"
#include "ui/workflow_dialogs/background_task_dialog.h"
#include "ui/screens/project_editor_screen.h"

namespace vantrel {
namespace {

using testing::MonitorRecorder;
using testing::OscClient;
using testing::Recording;
using testing::TempDir;

// Loud starts of a cue heard in a recording: 10 ms windows going from below
// 0.3 (quiet bed or silence) to above 0.5 (the cue's first half second).
int loud_starts(const Recording& heard) {
  // Two thresholds keep a wobbling level from counting twice: between 0.3 and 0.5 the state stays
  // as it was. Levels 0.15, 0.8, 0.4, 0.8, 0.15, 0.8 give 2 starts, because 0.4 does not end the
  // first one and 0.15 does. A recording that is already loud in its first window counts as one
  // start, and an empty one gives 0.
  int starts = 0;
  bool loud = false;
  for (const double level : heard.envelope(0, static_cast<std::size_t>(heard.rate / 100))) {
    if (!loud && level > 0.5) {
      ++starts;
      loud = true;
    } else if (loud && level < 0.3) {
      loud = false;
    }
  }
  return starts;
}

// Runs the real window on a temporary data folder, with a three-tile project open: a bell that
// ends, a loop, and a third tile that is given no file here. Tests reach it by mouse, keyboard,
// remote or direct calls, then compare the app's state with what was recorded from the live
// output.
class ShowCommandsTest : public ::testing::Test {
 protected:
  // The order matters: the application object comes before the widgets, the settings file and
  // sounds before the window that uses them. A failed ASSERT here skips the test body, but
  // TearDown still runs and copes with an empty app_.
  void SetUp() override {
    testing::test_app();
    ASSERT_TRUE(testing::audio_sandbox_running()) << "run through tools/run-tests (virtual audio outputs)";
    const std::string house = testing::output_id_named("house_speakers");
    ASSERT_FALSE(house.empty());
    port_ = testing::free_udp_port();
    testing::write_live_settings(data_.data_folder(), house,
                                 ", \"remote_enabled\": true, \"remote_port\": " + std::to_string(port_));
    // A loud first half second over a quiet bed: every (re)start is heard.
    testing::make_tone_wav(dir_ / "bell.wav", {{0.5, 0.8, 1000.0}, {8.0, 0.15, 440.0}});
    // One second long, so the remote test's five waits of 450 ms (2.25 s) run past its end twice.
    testing::make_tone_wav(dir_ / "loop.wav", {{1.0, 0.3, 660.0}});
    app_ = std::make_unique<VantrelApp>();
    app_->resize(1360, 860);
    app_->show();
    // This is a local copy. open_project is given just the id, so the tile changes have to be
    // saved before it is called.
    Project project = app_->project_manager->create_project("Show", 3, "");
    project.tiles[0].label = "Bell";
    project.tiles[0].file_path = (dir_ / "bell.wav").string();
    project.tiles[1].label = "Rain";
    project.tiles[1].file_path = (dir_ / "loop.wav").string();
    project.tiles[1].loop_enabled = true;
    app_->project_manager->save_project(project);
    app_->open_project(project.project_id);
    ASSERT_TRUE(app_->editor_active);
    // Lets pending layout work finish, since the tests aim clicks at widget positions.
    QApplication::processEvents();
  }
  // Closes the window and its audio while the temporary folders it uses still exist.
  void TearDown() override { app_.reset(); }

  // Indexes count from 0 here, while the Alt keys and the remote's cue paths count from 1:
  // tile_id(0) belongs to Alt+1 and /vantrel/cue/1/go. Needs an open project.
  std::string tile_id(int index) const { return app_->current_project->project_id + ":" + std::to_string(index); }
  bool playing(int index) const {
    return app_->audio_manager->current_tile_id() == tile_id(index) && app_->audio_manager->is_playing();
  }
  // Left presses on the tile's face, `gap_ms` apart in event time and in
  // real time, as a hand gives them.
  void click_tile(int index, int presses, int gap_ms = 40) {
    // The events go straight to the tile with sendEvent, not through the window system as in
    // pointer_click. An index without a tile throws.
    AudioTileWidget* tile = app_->editor_screen->tile_widgets().at(static_cast<std::size_t>(index));
    const QPoint face = tile->face_rect().center();
    // The second press is sent as a double click, the sequence Qt itself delivers, and the third
    // is a plain press again. Three presses from clock_ 100000 are stamped 100040, 100080 and
    // 100120, each released 5 ms later, and clock_ ends at 110120.
    for (int i = 0; i < presses; ++i) {
      clock_ += static_cast<unsigned long>(gap_ms);
      for (const QEvent::Type type : {i == 1 ? QEvent::MouseButtonDblClick : QEvent::MouseButtonPress,
                                      QEvent::MouseButtonRelease}) {
        const bool release = type == QEvent::MouseButtonRelease;
        // The button list holds what is still down after the event, so it is empty on release.
        QMouseEvent event(type, QPointF(face), QPointF(tile->mapToGlobal(face)), Qt::LeftButton,
                          release ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        event.setTimestamp(clock_ + (release ? 5 : 0));
        QApplication::sendEvent(tile, &event);
      }
      // No wait after the last press: the caller can check for a pending restart before the
      // double-click interval has run out.
      if (i + 1 < presses) QTest::qWait(gap_ms);
    }
    // The next gesture is never taken for part of this one.
    clock_ += 10000;
  }
  // Sends `key` to the widget that has the keyboard, as typing does.
  static void type_key(QWidget* target, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::keyClick(target, key, modifiers);
  }
  // Polls for the answer until wait_until gives up. On a timeout the failure is recorded and an
  // empty reply returned, so callers check the number of arguments before they index them.
  testing::Received ask(OscClient& client, const std::string& path) {
    client.send(path);
    std::optional<testing::Received> reply;
    EXPECT_TRUE(testing::wait_until([&] { return (reply = client.receive(1)).has_value(); }));
    return reply.value_or(testing::Received{});
  }

  int port_ = 0;
  // Event time in milliseconds, carried from gesture to gesture so that it only moves forward
  // within a test.
  unsigned long clock_ = 100000;
  TempDir dir_;
  testing::TempAppData data_;
  // Declared last, so it would be destroyed before the folders above even without TearDown.
  std::unique_ptr<VantrelApp> app_;
};

TEST_F(ShowCommandsTest, ClicksOnThePlayingTileRestartItOnlyWhenNoFurtherClickFollows) {
  struct Case {
    int presses;
    int restarts_heard;  // loud starts after the first
    bool plays_after;
  };
  const Case cases[] = {
      {1, 1, true},   // a single click restarts, once the interval has passed
      {2, 1, true},   // a double click restarts once, not twice
      {3, 0, false},  // a triple click stops and sounds nothing new
  };
  // Taken from Qt rather than fixed, because the interval depends on the platform's settings.
  const int interval = QGuiApplication::styleHints()->mouseDoubleClickInterval();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.presses);
    // Started before the first click, so that the cue's first start is in the recording too; the
    // expected count is therefore 1 plus the restarts.
    MonitorRecorder live("live.monitor", dir_ / ("clicks" + std::to_string(c.presses) + ".wav"));
    click_tile(0, 1);
    EXPECT_TRUE(playing(0)) << "a tile that is not playing plays at once";
    EXPECT_FALSE(app_->tile_restart_pending());
    // The loud part lasts 500 ms. Without reaching the bed first, a restart would not drop below
    // 0.3 and loud_starts would miss it.
    QTest::qWait(1200);  // into the quiet bed
    click_tile(0, c.presses);
    if (c.plays_after) EXPECT_TRUE(app_->tile_restart_pending()) << "the restart waits out the interval";
    ASSERT_TRUE(testing::wait_until([&] { return !app_->tile_restart_pending(); }));
    // Long enough for an unwanted second restart to be heard, and for the last half second checked
    // after a triple click to lie wholly after the stop.
    QTest::qWait(interval + 700);
    const Recording heard = live.finish();
    EXPECT_EQ(loud_starts(heard), 1 + c.restarts_heard);
    EXPECT_EQ(playing(0), c.plays_after);
    if (!c.plays_after) {
      EXPECT_LT(heard.peak(0, heard.frames() - static_cast<std::size_t>(heard.rate / 2)), 1e-3f)
          << "the triple click left the room silent";
    }
    // The next case expects its first click to play at once, which needs a tile that is not
    // playing.
    app_->stop_audio();
  }
}

// Two ways to overtake a waiting restart: starting another tile, and stopping. After each, the
// test waits 200 ms beyond the interval, when a restart left behind would have fired.
TEST_F(ShowCommandsTest, AStartOrStopDuringTheIntervalWinsOverTheWaitingRestart) {
  click_tile(0, 1);
  QTest::qWait(800);
  click_tile(0, 1);
  ASSERT_TRUE(app_->tile_restart_pending());
  click_tile(1, 1);
  EXPECT_TRUE(playing(1)) << "another tile plays at once";
  EXPECT_FALSE(app_->tile_restart_pending());
  QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 200);
  EXPECT_TRUE(playing(1)) << "the first tile's restart never replaced it";

  click_tile(1, 1);
  ASSERT_TRUE(app_->tile_restart_pending());
  app_->stop_audio();
  QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 200);
  EXPECT_EQ(app_->audio_manager->current_tile_id(), "") << "Stop is final";
}

TEST_F(ShowCommandsTest, TheStopKeyWorksInEveryViewAndEscapeStillOnlyChangesTheView) {
  // enter is a toggle, or null for the default view, which needs no call.
  struct Case {
    const char* view;
    void (VantrelApp::*enter)();
  };
  const Case cases[] = {{"default", nullptr},
                        {"operator", &VantrelApp::toggle_operator_mode},
                        {"compact", &VantrelApp::toggle_compact_mode},
                        {"fullscreen", &VantrelApp::toggle_fullscreen}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view);
    if (c.enter) (app_.get()->*c.enter)();
    app_->play_tile(0);
    ASSERT_TRUE(playing(0));
    // Escape leaves the view, so the toggle is called again to put the window back into it before
    // the Stop key is tried. The default view has nothing to leave and skips this.
    if (c.enter) {
      type_key(app_.get(), Qt::Key_Escape);
      EXPECT_FALSE(app_->operator_mode || app_->compact_mode || app_->is_fullscreen);
      EXPECT_TRUE(playing(0)) << "Escape changes the view and nothing else";
      (app_.get()->*c.enter)();
    }
    // No widget may hold the focus, for instance when the window is not active; the key then goes
    // to the window itself.
    QWidget* focus = QApplication::focusWidget() ? QApplication::focusWidget() : app_.get();
    type_key(focus, VantrelApp::STOP_KEY);
    EXPECT_EQ(app_->audio_manager->current_tile_id(), "");
    EXPECT_EQ(app_->editor_screen->status_label()->text().toStdString(), "Playback stopped");
    // The next toggle has to start from the default view, or it could leave a view instead of
    // entering one.
    app_->return_to_default_view();
  }
  // Where the operator looks for it.
  bool stop_named = false;
  // The flag makes a missing button fail the test; the loop alone would pass without having
  // checked anything. The tip labels below are handled the same way.
  for (QPushButton* button : app_->editor_screen->findChildren<QPushButton*>()) {
    if (button->accessibleName() == "Stop playback") {
      stop_named = true;
      EXPECT_TRUE(button->toolTip().contains(VantrelApp::STOP_KEY_TEXT)) << button->toolTip().toStdString();
    }
  }
  EXPECT_TRUE(stop_named);
  bool tips = false;
  for (QLabel* label : app_->editor_screen->findChildren<QLabel*>()) {
    if (label->text().startsWith("Tip:")) {
      tips = true;
      EXPECT_TRUE(label->text().contains("F12 Stop")) << label->text().toStdString();
      EXPECT_TRUE(label->text().contains("Shift+Esc Fade All")) << label->text().toStdString();
    }
  }
  EXPECT_TRUE(tips);
}

TEST_F(ShowCommandsTest, BehindTheTileEditorTheKeysPlayStopAndFadeTheLiveCue) {
  testing::ModalScript script;
  Recording started_then_stopped, faded;
  bool dialog_stayed = false;
  // Registered before edit_tile opens the editor, and run while it is open. The recordings and
  // dialog_stayed live outside so they can be judged after it has closed. An ASSERT in here ends
  // just this callback, which leaves dialog_stayed false.
  script.then([&](QWidget* widget) {
    auto* dialog = qobject_cast<TileEditDialog*>(widget);
    ASSERT_NE(dialog, nullptr);
    // Closed however the checks below end, so a failure never hangs the run.
    const std::unique_ptr<void, std::function<void(void*)>> closer(
        dialog, [dialog](void*) { if (dialog->isVisible()) dialog->cancel_button()->click(); });
    QLineEdit* label = dialog->label_entry();
    // A text field with the focus is the hard case: a key that the show does not take would end up
    // in the label. The text is compared at the end.
    label->setFocus();
    const QString before = label->text();
    {
      // The inner block ends this recorder before the next one opens the same monitor.
      MonitorRecorder live("live.monitor", dir_ / "editor-stop.wav");
      type_key(label, Qt::Key_1, Qt::AltModifier);
      EXPECT_TRUE(playing(0)) << "Alt+1 fires the cue from inside the editor";
      QTest::qWait(700);
      type_key(label, VantrelApp::STOP_KEY);
      EXPECT_EQ(app_->audio_manager->current_tile_id(), "");
      QTest::qWait(700);
      started_then_stopped = live.finish();
    }
    {
      MonitorRecorder live("live.monitor", dir_ / "editor-fade.wav");
      type_key(label, Qt::Key_1, Qt::AltModifier);
      QTest::qWait(700);
      type_key(label, Qt::Key_Escape, Qt::ShiftModifier);
      // A fade takes time: it is under way right after the key, and the tile id empties when it is
      // done. The 500 ms after that give the recording the silent quarter second checked at the
      // end.
      EXPECT_TRUE(app_->show_controller->is_fading());
      EXPECT_TRUE(testing::wait_until([&] { return app_->audio_manager->current_tile_id().empty(); }));
      QTest::qWait(500);
      faded = live.finish();
    }
    EXPECT_EQ(label->text(), before) << "the keys typed nothing";
    // The window behind: its Stop Playback and Fade All answer the mouse,
    // nothing else does (a tile click is kept from the grid).
    QPushButton* stop = nullptr;
    for (QPushButton* b : app_->editor_screen->findChildren<QPushButton*>()) {
      if (b->accessibleName() == "Stop playback" && b->isVisible()) stop = b;
    }
    ASSERT_NE(stop, nullptr);
    type_key(label, Qt::Key_1, Qt::AltModifier);
    ASSERT_TRUE(playing(0));
    QTest::mouseClick(stop, Qt::LeftButton);
    EXPECT_EQ(app_->audio_manager->current_tile_id(), "") << "Stop Playback behind the editor";
    // This click is handed directly to the tile, so it is not the window system that keeps it
    // away.
    click_tile(0, 1);
    EXPECT_EQ(app_->audio_manager->current_tile_id(), "") << "the grid waits for the editor";
    // Read before the closer runs at the end of this callback and closes the editor.
    dialog_stayed = dialog->isVisible();
  });
  app_->edit_tile(2);
  ASSERT_TRUE(script.all_used());
  EXPECT_TRUE(dialog_stayed) << "no show key closes the editor";

  // The recording goes on for 700 ms after the Stop key. Checking just the last 500 ms leaves
  // about 200 ms for sound already on its way to the output.
  const std::size_t half = static_cast<std::size_t>(started_then_stopped.rate / 2);
  EXPECT_GT(started_then_stopped.peak(0), 0.5f) << "the cue sounded";
  EXPECT_LT(started_then_stopped.peak(0, started_then_stopped.frames() - half), 1e-3f) << "F12 silenced it";
  EXPECT_GT(faded.peak(0), 0.1f);
  EXPECT_LT(faded.peak(0, faded.frames() - static_cast<std::size_t>(faded.rate / 4)), 1e-3f)
      << "Shift+Escape faded it out";
}

// A left click at `local` in `target` as the pointer gives it: through the
// window system, where a modal dialog keeps it from the window behind.
void pointer_click(QWidget* target, std::optional<QPoint> local = std::nullopt) {
  // The click is sent to the native window, so the point is converted from the target's
  // coordinates to the window's.
  const QPoint at = target->mapTo(target->window(), local.value_or(target->rect().center()));
  QTest::mouseClick(target->window()->windowHandle(), Qt::LeftButton, Qt::NoModifier, at);
  QApplication::processEvents();
}

// Every dialog that can be open while a cue plays leaves the window's Stop
// Playback and Fade All to the pointer, and nothing else of the window.
TEST_F(ShowCommandsTest, BehindEveryDialogStopPlaybackAndFadeAllAnswerThePointer) {
  QPushButton* stop = nullptr;
  QPushButton* fade = nullptr;
  for (QPushButton* b : app_->editor_screen->findChildren<QPushButton*>()) {
    if (!b->isVisible()) continue;
    if (b->accessibleName() == "Stop playback") stop = b;
    if (b->accessibleName() == "Fade all live cues out") fade = b;
  }
  ASSERT_NE(stop, nullptr);
  ASSERT_NE(fade, nullptr);
  // Atomic because the task's work polls it while the dialog script sets it.
  std::atomic<bool> task_may_end{false};
  struct Case {
    const char* name;
    std::function<void()> open;
  };
  // Each open call returns after its dialog has closed, so the script has to be registered before
  // it.
  const std::vector<Case> cases = {
      {"pre-show check", [&] { app_->show_pre_show_check(); }},
      {"recovery history", [&] { app_->show_recovery_history(); }},
      {"audio outputs", [&] { app_->show_audio_outputs(); }},
      {"remote control", [&] { app_->show_remote_control(); }},
      {"MIDI controllers", [&] { app_->show_midi_controllers(); }},
      {"about", [&] { app_->show_about(); }},
      {"walkthrough", [&] { app_->show_walkthrough(); }},
      {"rename", [&] { app_->rename_project(app_->current_project->project_id); }},
      {"background task",
       [&] {
         // The work lasts until the closer sets task_may_end, which keeps this dialog open for the
         // whole script.
         BackgroundTaskDialog task(
             app_.get(), QStringLiteral("Exporting Project Backup"), QStringLiteral("Copying…"),
             [&]() -> std::any {
               while (!task_may_end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
               return {};
             },
             [this] { app_->stop_audio(); });
         task.wait_window();
       }},
  };
  AudioTileWidget* rain = app_->editor_screen->tile_widgets().at(1);
  Recording heard;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The closer of the case before left this true, which would end the background task at once.
    task_may_end = false;
    bool reached = false, stayed = false;
    testing::ModalScript script;
    script.then([&](QWidget* widget) {
      auto* dialog = qobject_cast<ModalDialog*>(widget);
      ASSERT_NE(dialog, nullptr) << widget->metaObject()->className();
      const std::unique_ptr<void, std::function<void(void*)>> closer(dialog, [&, dialog](void*) {
        // The background dialog is left to close by itself once its task may end; the others are
        // cancelled here, also when a check above has failed.
        task_may_end = true;
        if (dialog->isVisible() && !dialog->inherits("vantrel::BackgroundTaskDialog")) dialog->cancel();
      });
      reached = true;
      std::optional<MonitorRecorder> live;
      // One recording is enough, so the first case makes it and the others check state alone. The
      // name is compared as a std::string because comparing two char pointers would compare
      // addresses.
      if (c.name == std::string("pre-show check")) live.emplace("live.monitor", dir_ / "behind-dialog.wav");
      app_->play_tile(0);
      ASSERT_TRUE(playing(0));
      if (live) QTest::qWait(400);
      pointer_click(stop);
      EXPECT_EQ(app_->audio_manager->current_tile_id(), "") << "Stop Playback behind the dialog";
      if (live) {
        QTest::qWait(500);
        heard = live->finish();
      }
      // Stop ended the cue, and Fade All needs a live one to fade.
      app_->play_tile(0);
      ASSERT_TRUE(playing(0));
      pointer_click(fade);
      EXPECT_TRUE(app_->show_controller->is_fading()) << "Fade All behind the dialog";
      EXPECT_TRUE(testing::wait_until([&] { return app_->audio_manager->current_tile_id().empty(); }));
      pointer_click(rain, rain->face_rect().center());
      // Waits out the interval, so that a start put off by the click handling would show as well.
      QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 50);
      EXPECT_FALSE(playing(1)) << "the grid waits for the dialog";
      stayed = dialog->isVisible();
    });
    c.open();
    EXPECT_TRUE(script.all_used());
    EXPECT_TRUE(reached);
    EXPECT_TRUE(stayed) << "neither button closes the dialog";
    app_->stop_audio();
  }
  // Still empty if the first case never got as far as recording; the subtraction below would then
  // wrap round, as frame counts are unsigned.
  ASSERT_GT(heard.frames(), 0u);
  EXPECT_GT(heard.peak(0), 0.5f) << "the cue sounded";
  EXPECT_LT(heard.peak(0, heard.frames() - static_cast<std::size_t>(heard.rate / 4)), 1e-3f)
      << "the click on Stop Playback silenced it";
}

TEST_F(ShowCommandsTest, TheRemoteReportsALoopWithoutEndAndNoProjectOffTheShow) {
  ASSERT_TRUE(app_->remote_server && app_->remote_server->running()) << app_->remote_error;
  OscClient client(port_);
  EXPECT_EQ(ask(client, "/vantrel/cue/2/go").word(), "ok");
  ASSERT_TRUE(playing(1));
  // Across several passes of the one-second loop.
  for (int i = 0; i < 5; ++i) {
    // The samples fall in different passes of the loop, so a remaining time that showed up in just
    // some of them would be caught.
    QTest::qWait(450);
    const auto status = ask(client, "/vantrel/status");
    // Of the seven values, 0 is the project name, 1 the cue number, 4 the seconds left, 5 the
    // state and 6 the number of cues playing.
    ASSERT_EQ(status.args.size(), 7u);
    EXPECT_EQ(status.args[6].i, 1) << "one cue plays";
    EXPECT_EQ(status.args[0].s, "Show");
    EXPECT_EQ(status.args[1].i, 2);
    EXPECT_EQ(status.args[4].f, -1.0) << "a loop has no remaining time";
    EXPECT_EQ(status.args[5].s, "playing");
  }
  EXPECT_EQ(ask(client, "/vantrel/cue/1/go").word(), "ok");
  const auto bell = ask(client, "/vantrel/status");
  ASSERT_EQ(bell.args.size(), 7u);
  // The bell lasts 0.5 + 8.0 = 8.5 s, which leaves 1.5 s for the request to be answered.
  EXPECT_GT(bell.args[4].f, 7.0) << "a cue that ends counts down";

  // The project list: the show goes quiet, and the remote says no project
  // both when asked and when it tries to start a cue.
  MonitorRecorder live("live.monitor", dir_ / "manager.wav");
  QTest::qWait(300);
  app_->show_manager_screen();
  QTest::qWait(700);
  const Recording heard = live.finish();
  // The first tenth of a second must have sound, or the silence below would prove nothing. The
  // limit of 0.1 lies under the bed's 0.15, so it holds in either part of the bell.
  EXPECT_GT(heard.peak(0, 0, static_cast<std::size_t>(heard.rate / 10)), 0.1f);
  EXPECT_LT(heard.peak(0, heard.frames() - static_cast<std::size_t>(heard.rate / 2)), 1e-3f)
      << "leaving the editor stops its cue";
  const auto status = ask(client, "/vantrel/status");
  ASSERT_EQ(status.args.size(), 7u);
  EXPECT_EQ(status.args[0].s, "") << "the same answer as go gives";
  // Cue numbers start at 1, so 0 stands for no cue.
  EXPECT_EQ(status.args[1].i, 0);
  EXPECT_EQ(status.args[5].s, "stopped");
  EXPECT_EQ(status.args[6].i, 0);
  EXPECT_EQ(ask(client, "/vantrel/cue/1/go").word(), NO_PROJECT_WORD);
}

}  // namespace
}  // namespace vantrel
