// Remote control from the window: the dialog starts and stops the server
// from the settings, and a remote GO plays on the live output while a dialog
// is open, with the status saying where it came from.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>

#include "audio_support.h"
#include "core/remote/remote_server.h"
#include "core/storage/project_manager.h"
#include "core/storage/storage.h"
#include "osc_test_support.h"
#include "test_app_support.h"
#include "ui/app/vantrel_app.h"
#include "ui/screens/project_editor_screen.h"
#include "ui/workflow_dialogs/remote_control_dialog.h"

namespace vantrel {
namespace {

using testing::MonitorRecorder;
using testing::OscClient;
using testing::TempDir;

// Drives the window in two ways, by clicks in its dialog and by OSC messages over UDP, and checks
// the result in the live objects, the settings file and the recorded sound. SetUp writes temporary
// settings before it builds the window, so the port and the on/off state are in place at startup.
// Tests reach the dialog through with_dialog and read back what was stored through settings_file.
// The derived fixture differs only in starting with the server enabled.
class RemoteControlWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::test_app();
    // A failed ASSERT leaves SetUp at once and the test body is skipped; app_ is then still null,
    // which TearDown's reset accepts.
    ASSERT_TRUE(testing::audio_sandbox_running()) << "run through tools/run-tests (virtual audio outputs)";
    const std::string house = testing::output_id_named("house_speakers");
    ASSERT_FALSE(house.empty());
    port_ = testing::free_udp_port();
    // The extra text is spliced in after other settings, so it begins with a comma, as in ,
    // "remote_enabled": false, "remote_port": 50000.
    testing::write_live_settings(data_.data_folder(), house,
                                 std::string(", \"remote_enabled\": ") + (start_enabled_ ? "true" : "false") +
                                     ", \"remote_port\": " + std::to_string(port_));
    testing::make_tone_wav(dir_ / "steady.wav", {{6.0, 0.8, 1000.0}});
    app_ = std::make_unique<VantrelApp>();
    app_->show();
  }
  void TearDown() override { app_.reset(); }

  void with_dialog(const std::function<void(RemoteControlDialog&)>& use) {
    // Qt menu titles write a literal ampersand as two, so this menu reads "Project & Audio".
    testing::with_menu_dialog(*app_, "Project && Audio", "Remote Control", use);
  }
  // Parses the file anew on each call, so an earlier result does not follow later saves.
  Json settings_file() const {
    return parse_json(testing::read_file_bytes(data_.data_folder() / "settings.json"));
  }

  // SetUp reads this once, so a derived fixture must set it before calling the base SetUp.
  bool start_enabled_ = false;
  int port_ = 0;
  TempDir dir_;
  testing::TempAppData data_;
  std::unique_ptr<VantrelApp> app_;
};

TEST_F(RemoteControlWindowTest, TheDialogSwitchesTheServerOnAndOffFromTheSettings) {
  // Either no server object or a stopped one counts as off.
  EXPECT_FALSE(app_->remote_server && app_->remote_server->running()) << "off by default";
  with_dialog([&](RemoteControlDialog& d) {
    const QWidget* controls[] = {d.enabled_box(), d.port_box(),        d.network_box(),
                                 d.passcode_field(), d.regenerate_button(), d.address_text(),
                                 d.last_message_label(), d.server_state_label(), d.save_button(),
                                 d.close_button()};
    for (const QWidget* w : controls) EXPECT_FALSE(w->accessibleName().isEmpty()) << w->metaObject()->className();
    EXPECT_EQ(d.server_state_label()->text(), "Off");
    EXPECT_TRUE(d.address_text()->toPlainText().contains("/vantrel/cue/{n}/go"));
    EXPECT_TRUE(d.address_text()->isReadOnly());
    EXPECT_EQ(d.port_box()->value(), port_);
    EXPECT_TRUE(d.passcode_field()->text().isEmpty());
    d.enabled_box()->setChecked(true);
    // Ticking this box fills the passcode field before anything is saved, so the code is read only
    // afterwards.
    d.network_box()->setChecked(true);
    const QString code = d.passcode_field()->text();
    EXPECT_TRUE(is_remote_passcode(code.toStdString())) << "made when the network is first allowed";
    d.regenerate_button()->click();
    EXPECT_NE(d.passcode_field()->text(), code);
    d.save_button()->click();
    EXPECT_FALSE(d.isVisible()) << to_std_string(d.status_label()->text());
  });
  ASSERT_TRUE(app_->remote_server && app_->remote_server->running());
  EXPECT_EQ(app_->remote_server->bound_address(), "0.0.0.0:" + std::to_string(port_));
  const Json saved = settings_file();
  EXPECT_TRUE(saved["remote_enabled"].get<bool>());
  EXPECT_TRUE(saved["remote_allow_network"].get<bool>());
  EXPECT_EQ(saved["remote_passcode"].get<std::string>(), app_->project_manager->settings.remote_passcode);

  with_dialog([&](RemoteControlDialog& d) {
    EXPECT_EQ(d.server_state_label()->text().toStdString(), "Listening on 0.0.0.0:" + std::to_string(port_));
    d.network_box()->setChecked(false);
    d.save_button()->click();
  });
  EXPECT_EQ(app_->remote_server->bound_address(), "127.0.0.1:" + std::to_string(port_));

  with_dialog([&](RemoteControlDialog& d) {
    d.enabled_box()->setChecked(false);
    d.save_button()->click();
  });
  EXPECT_FALSE(app_->remote_server->running());
  // The bind can succeed only once the server has let go of its socket, which running() alone
  // would not prove.
  EXPECT_TRUE(testing::can_bind_loopback(port_)) << "switching off closes the port";
  EXPECT_FALSE(settings_file()["remote_enabled"].get<bool>());
}

class RemoteControlRunningTest : public RemoteControlWindowTest {
 protected:
  void SetUp() override {
    start_enabled_ = true;
    RemoteControlWindowTest::SetUp();
  }
};

TEST_F(RemoteControlRunningTest, ARemoteGoPlaysWhileADialogIsOpenAndTheStatusSaysRemote) {
  ASSERT_TRUE(app_->remote_server && app_->remote_server->running()) << app_->remote_error;
  OscClient client(port_);
  // No project is open yet: a reply must still arrive, and no cue may start.
  client.send("/vantrel/cue/1/go");
  const auto refused = testing::wait_until([&] { return client.receive(1).has_value(); });
  EXPECT_TRUE(refused) << "answered on the project manager too";
  EXPECT_EQ(app_->audio_manager->current_tile_id(), "") << "no project's editor is shown";

  Project project = app_->project_manager->create_project("Show", 2, "");
  // Cue numbers in OSC addresses count from 1, so /vantrel/cue/1/go plays tiles[0].
  project.tiles[0].label = "Walk-in";
  project.tiles[0].file_path = (dir_ / "steady.wav").string();
  app_->project_manager->save_project(project);
  app_->open_project(project.project_id);
  ASSERT_TRUE(app_->editor_active);

  // Recording starts before the GO is sent, so the start of the cue is captured.
  MonitorRecorder live("live.monitor", dir_ / "live.wav");
  // Starts false, so the test also fails if the dialog callback never runs.
  bool dialog_stayed = false;
  with_dialog([&](RemoteControlDialog& d) {
    client.send("/vantrel/cue/1/go");
    EXPECT_TRUE(testing::wait_until([&] {
      return to_std_string(app_->editor_screen->status_label()->text()) == "Playing (remote): Walk-in";
    }));
    client.send("/vantrel/volume", {OscValue{'f', 0, 0.4, {}}});
    // The slider counts in hundredths: 0.4 arrives as 40.
    EXPECT_TRUE(testing::wait_until([&] { return app_->editor_screen->volume_slider()->value() == 40; }));
    d.refresh();
    // The 22 characters end with the space after 0.4, so a value shown as 0.4000001 would fail;
    // whatever follows is not compared.
    EXPECT_EQ(d.last_message_label()->text().left(22).toStdString(), "/vantrel/volume f:0.4 ");
    dialog_stayed = d.isVisible() && vantrel::testing::front_dialog() == &d;
  });
  EXPECT_TRUE(dialog_stayed) << "a remote command never closes a dialog";
  QTest::qWait(300);
  const testing::Recording heard = live.finish();
  EXPECT_GT(heard.peak(0), 0.2f) << "the cue sounded on the live output";
  EXPECT_NEAR(app_->audio_manager->volume(), 0.4, 1e-6);
  // The volume is saved after a delay, so the file is read only when no save is pending.
  EXPECT_TRUE(testing::wait_until([&] { return !app_->volume_save_pending(); }));
  EXPECT_NEAR(settings_file()["volume"].get<double>(), 0.4, 1e-6) << "saved as the slider saves";
  app_->stop_audio();
}

}  // namespace
}  // namespace vantrel
