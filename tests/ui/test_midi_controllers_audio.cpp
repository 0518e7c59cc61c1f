// MIDI controllers from the window, on the test run's JACK server: the
// "MIDI Controllers" dialog chooses a layout and learns Stop, the tile
// editor learns a tile's pad through the real dialog, and the pad then plays
// the tile on the live output; doubtful stored mappings are said in the dialog.
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>

#include "audio_support.h"
#include "core/midi/midi_controllers.h"
#include "core/storage/project_manager.h"
#include "core/storage/storage.h"
#include "midi_test_support.h"
#include "osc_test_support.h"
#include "test_app_support.h"
#include "ui/app/vantrel_app.h"
#include "ui/dialogs/midi_learn_row.h"
#include "ui/dialogs/tile_edit_dialog.h"
#include "ui/screens/project_editor_screen.h"
#include "ui/workflow_dialogs/midi_controllers_dialog.h"

namespace vantrel {
namespace {

using testing::MonitorRecorder;
using testing::TempDir;
using testing::TestPad;

class MidiWindowTest : public ::testing::Test {
 protected:
  // The order counts: audio servers are checked first, the settings file is written next, and the
  // app is built last so that it starts with that file and the pad in place. The ASSERTs stop the
  // test early when it is run outside the prepared environment.
  void SetUp() override {
    ASSERT_TRUE(testing::use_test_jack_server()) << "run through tools/run-tests (private JACK server)";
    testing::test_app();
    ASSERT_TRUE(testing::audio_sandbox_running()) << "run through tools/run-tests (virtual audio outputs)";
    const std::string house = testing::output_id_named("house_speakers");
    ASSERT_FALSE(house.empty());
    // stored_midi_ is pasted in as raw text after the "midi" key, so it must be valid JSON by
    // itself. A derived fixture has to set it before calling this SetUp.
    testing::write_live_settings(data_.data_folder(), house, ", \"midi\": " + stored_midi_);
    testing::make_tone_wav(dir_ / "steady.wav", {{6.0, 0.8, 1000.0}});
    pad_ = std::make_unique<TestPad>();
    app_ = std::make_unique<VantrelApp>();
    app_->show();
  }
  void TearDown() override {
    // The app goes first, while the pad's port still exists, so that it does not see the pad
    // vanish as it shuts down.
    app_.reset();
    pad_.reset();
  }

  // The doubled ampersand is Qt's way of writing a literal & in a menu title. The callback works
  // on the open dialog.
  void with_dialog(const std::function<void(MidiControllersDialog&)>& use) {
    testing::with_menu_dialog(*app_, "Project && Audio", "MIDI Controllers", use);
  }
  // Reads the file anew on each call, so checks made through it see what was really saved and not
  // the app's state in memory.
  Json settings_file() const {
    return parse_json(testing::read_file_bytes(data_.data_folder() / "settings.json"));
  }
  // The project is opened by its id, so the tile changes must be saved first or the editor would
  // not get them. Only tile 1 has audio; tile 2 stays empty.
  void open_show() {
    Project project = app_->project_manager->create_project("Show", 2, "");
    project.tiles[0].label = "Walk-in";
    project.tiles[0].file_path = (dir_ / "steady.wav").string();
    app_->project_manager->save_project(project);
    app_->open_project(project.project_id);
    ASSERT_TRUE(app_->editor_active);
  }

  std::string stored_midi_ = "{}";
  TempDir dir_;
  testing::TempAppData data_;
  std::unique_ptr<TestPad> pad_;
  std::unique_ptr<VantrelApp> app_;
};

TEST_F(MidiWindowTest, TheDialogChoosesALayoutAndLearnsStopAndTheSettingsKeepThem) {
  open_show();
  with_dialog([&](MidiControllersDialog& d) {
    for (const QWidget* w : {static_cast<QWidget*>(d.port_list()), static_cast<QWidget*>(d.layout_combo()),
                             static_cast<QWidget*>(d.messages_text()), static_cast<QWidget*>(d.close_button())}) {
      EXPECT_FALSE(w->accessibleName().isEmpty());
    }
    // The port may take a moment to appear, so the list is refreshed on each poll. Exactly one
    // entry is expected: the test's own pad.
    ASSERT_TRUE(testing::wait_until([&] {
      d.refresh();
      return d.port_list()->count() == 1 && d.port_list()->item(0)->text().startsWith(QString::fromStdString(pad_->port()));
    })) << "the pad's port is listed";
    EXPECT_TRUE(d.port_list()->item(0)->text().contains("connected"));
    d.port_list()->setCurrentRow(0);
    // The entry is found by its stored enum value, so the order and wording of the layouts may
    // change freely.
    const int generic = d.layout_combo()->findData(static_cast<int>(MidiProfile::generic));
    d.layout_combo()->setCurrentIndex(generic);
    // QComboBox emits activated only for a user's choice and not for setCurrentIndex, so the
    // signal is sent by hand to act as a click on the entry.
    emit d.layout_combo()->activated(generic);

    d.stop_row()->learn_button()->click();
    EXPECT_EQ(d.stop_row()->mapping_label()->text(), MidiLearnRow::WAITING);
    pad_->cc(20, 127);
    EXPECT_TRUE(testing::wait_until(
        [&] { return d.stop_row()->mapping_label()->text().toStdString() == "CC 20 on " + pad_->port(); }))
        << d.stop_row()->mapping_label()->text().toStdString();

    d.volume_row()->learn_button()->click();
    // A note is only pressed or released and gives no range, so the volume row must refuse it,
    // stop learning and stay unmapped. That is why just one binding is expected in the file below.
    pad_->note_on(60);
    EXPECT_TRUE(testing::wait_until([&] { return !d.volume_row()->learning(); }));
    EXPECT_EQ(d.volume_row()->mapping_label()->text(),
              "Only a knob or fader (a CC) can set the volume. Not mapped");
  });
  const Json midi = settings_file()["midi"];
  EXPECT_EQ(midi["profiles"][pad_->port()], "generic");
  // ASSERT, because the next line reads entry 0.
  ASSERT_EQ(midi["bindings"].size(), 1u);
  EXPECT_EQ(midi["bindings"][0]["action"], "stop");

  // The chosen layout plays tile 1 from note 36; CC 20 stops it.
  MonitorRecorder live("live.monitor", dir_ / "live.wav");
  // MIDI arrives asynchronously, so each press is followed by a wait for its effect. The 300 ms
  // between start and stop give the recorder some sound to measure.
  pad_->note_on(36);
  EXPECT_TRUE(testing::wait_until([&] { return !app_->audio_manager->current_tile_id().empty(); }));
  QTest::qWait(300);
  pad_->cc(20, 127);
  EXPECT_TRUE(testing::wait_until([&] { return app_->audio_manager->current_tile_id().empty(); }));
  EXPECT_GT(live.finish().peak(0), 0.2f) << "tile 1 sounded on the live output";
}

TEST_F(MidiWindowTest, TheTileEditorLearnsAPadThatThenPlaysTheTile) {
  open_show();
  // edit_tile() below does not return until the dialog closes, so the steps to run inside it are
  // queued beforehand. all_used() then proves that the dialog really appeared.
  testing::ModalScript script;
  script.then([&](QWidget* widget) {
    auto* dialog = qobject_cast<TileEditDialog*>(widget);
    ASSERT_NE(dialog, nullptr);
    ASSERT_NE(dialog->midi_learn_row(), nullptr);
    MidiLearnRow* row = dialog->midi_learn_row();
    EXPECT_EQ(row->mapping_label()->text(), MidiLearnRow::NOT_MAPPED);
    row->learn_button()->click();
    pad_->note_on(50);
    EXPECT_TRUE(testing::wait_until([&] { return row->mapping_label()->text().toStdString() == "Note 50 on " + pad_->port(); }))
        << row->mapping_label()->text().toStdString();
    EXPECT_TRUE(app_->audio_manager->current_tile_id().empty()) << "a learnt press plays nothing";
    // Cancelling is deliberate: the mapping must survive it, because it is saved when learnt and
    // not with the tile's own edits. The settings check after edit_tile() depends on this.
    dialog->cancel_button()->click();
  });
  // The pad must be connected before the dialog opens, or its note could be sent before the app is
  // listening.
  ASSERT_TRUE(testing::wait_until([&] {
    for (const MidiPortState& p : app_->midi_controllers->ports()) {
      if (p.present) return true;
    }
    return false;
  }));
  app_->edit_tile(0);
  EXPECT_TRUE(script.all_used());
  EXPECT_EQ(settings_file()["midi"]["bindings"][0]["number"], 50) << "kept with the computer's settings";

  MonitorRecorder live("live.monitor", dir_ / "learnt.wav");
  // The same note that was silent while learning must now play the tile. The label shows both the
  // remote source and the name given in open_show().
  pad_->note_on(50);
  EXPECT_TRUE(testing::wait_until([&] {
    return to_std_string(app_->editor_screen->status_label()->text()) == "Playing (remote): Walk-in";
  }));
  QTest::qWait(300);
  app_->stop_audio();
  EXPECT_GT(live.finish().peak(0), 0.2f);
}

// Pads of tiles that cannot play, as the window judges them: a missing file,
// a file that is not audio and a clip that starts past the file's end are
// all red and flashing; a good tile beside them is its own dim colour.
TEST_F(MidiWindowTest, TilesThatCannotPlayFlashRed) {
  // The name ends in .wav but the content is text, so judging by extension or existence alone
  // would pass it wrongly.
  testing::write_file_bytes(dir_ / "notes.wav", "these are words, not audio");
  Project project = app_->project_manager->create_project("Show", 5, "");
  project.tiles[0].file_path = (dir_ / "steady.wav").string();
  project.tiles[1].file_path = (dir_ / "steady.wav").string();
  project.tiles[1].clip_start = 10.0;  // the file lasts 6 s
  project.tiles[2].file_path = (dir_ / "notes.wav").string();
  // This file is never created, which makes it the missing-file case.
  project.tiles[3].file_path = (dir_ / "gone.wav").string();
  project.tiles[4].file_path = (dir_ / "steady.wav").string();
  // Starting at 5.5 s in a 6 s file leaves half a second, so this tile must count as playable,
  // unlike the start at 10 s.
  project.tiles[4].clip_start = 5.5;  // short, but it plays
  // With one colour for all five, a pad can differ from its neighbours only through the verdict on
  // its tile.
  for (AudioTile& tile : project.tiles) tile.color_key = "Blue";
  app_->project_manager->save_project(project);
  app_->open_project(project.project_id);
  ASSERT_TRUE(app_->editor_active);
  MidiSettings midi;
  midi.profiles[pad_->port()] = MidiProfile::launchpad_mk3;
  ASSERT_TRUE(app_->save_midi_settings(midi).first);
  TestPad& pad = *pad_;
  using Bytes = std::vector<unsigned char>;
  // The middle byte is a placeholder that the loop replaces with the pad's note: for pad 82 the
  // expected message is 0x91, 82, 5.
  const Bytes dim_blue = {0x90, 0, 47}, red_flash = {0x91, 0, 5};
  // Tiles 1..5 are the top row's first pads, notes 81..85.
  const std::pair<int, Bytes> expected[] = {
      {81, dim_blue}, {82, red_flash}, {83, red_flash}, {84, red_flash}, {85, dim_blue}};
  for (const auto& [note, look] : expected) {
    Bytes want = look;
    want[1] = static_cast<unsigned char>(note);
    EXPECT_TRUE(testing::wait_until(pad.lit(note, want), 5000))
        << "pad " << note;
  }
}

class MidiDoubtfulSettingsTest : public MidiWindowTest {
 protected:
  void SetUp() override {
    // The first mapping names tile 40, beyond the limit of 30, and must be dropped; the second is
    // valid and must still load. This is set before the base SetUp, which writes it to the
    // settings file.
    stored_midi_ =
        R"({"bindings": [{"port": "TestPad:pad out", "type": "note", "channel": 1, "number": 36, "action": "go", "tile": 40},
                         {"port": "TestPad:pad out", "type": "cc", "channel": 1, "number": 20, "action": "stop"}]})";
    MidiWindowTest::SetUp();
  }
};

TEST_F(MidiDoubtfulSettingsTest, WhatTheReaderLeftOutIsSaidInTheDialogAndTheRestWorks) {
  with_dialog([&](MidiControllersDialog& d) {
    // Mappings are counted from 1 in the message, so the first array entry is mapping 1.
    EXPECT_TRUE(d.messages_text()->toPlainText().startsWith(
        "MIDI mapping 1 was ignored: its tile is not a whole number from 1 to 30."))
        << d.messages_text()->toPlainText().toStdString();
    EXPECT_EQ(d.stop_row()->mapping_label()->text(), "CC 20 on TestPad:pad out");
  });
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

// The double-GO guard on every surface: a second GO of the playing tile soon
// after the first restarts it when the guard is off and is ignored when on.
class DoubleGoTest : public MidiWindowTest {
 protected:
  void SetUp() override {
    // Chosen before the base SetUp builds the app, and used later for both the app's remote port
    // and the test's OSC client.
    osc_port_ = testing::free_udp_port();
    MidiWindowTest::SetUp();
  }
  int osc_port_ = 0;
};

TEST_F(DoubleGoTest, ASecondGoSoonAfterIsIgnoredOnlyWithTheGuardWhateverTheSurface) {
  open_show();
  MidiSettings midi;
  // This layout plays tile 1 from note 36, so the MIDI surface needs no learnt mapping.
  midi.profiles[pad_->port()] = MidiProfile::generic;
  ASSERT_TRUE(app_->save_midi_settings(midi).first);
  app_->project_manager->settings.remote_enabled = true;
  app_->project_manager->settings.remote_port = osc_port_;
  // An empty text means that the remote control started without an error.
  ASSERT_EQ(app_->apply_remote_settings(), "");
  ASSERT_TRUE(testing::wait_until([&] {
    for (const MidiPortState& p : app_->midi_controllers->ports()) {
      if (p.present) return true;
    }
    return false;
  }));
  testing::OscClient osc(osc_port_);
  // All four trigger the same tile: index 0 in code is tile 1 for the key, the OSC cue and the
  // pad. A second GO is therefore always a repeat of the playing tile.
  const std::vector<std::pair<const char*, std::function<void()>>> surfaces = {
      {"click", [&] { app_->play_tile(0); }},
      {"Alt key", [&] { QTest::keyClick(app_->editor_screen, Qt::Key_1, Qt::AltModifier); }},
      {"OSC", [&] { osc.send("/vantrel/cue/1/go"); }},
      {"MIDI", [&] { pad_->note_on(36); }},
  };
  struct Case {
    int guard_ms;
    bool restarts;
  };
  // A guard of 0 switches it off. Each setting runs through all four surfaces, eight runs in
  // total.
  for (const Case c : {Case{0, true}, Case{500, false}}) {
    ASSERT_TRUE(app_->save_double_go_guard(c.guard_ms).first);
    for (const auto& [name, go] : surfaces) {
      SCOPED_TRACE(std::string(name) + (c.guard_ms ? " with the guard" : " without the guard"));
      app_->stop_audio();
      // Waits 50 ms without the guard and 550 ms with it, so that the last GO of the previous run
      // cannot block the first GO of this one.
      QTest::qWait(c.guard_ms + 50);  // the previous case's GO is outside the guard
      go();
      ASSERT_TRUE(testing::wait_until([&] {
        const auto p = app_->audio_manager->get_segment_elapsed();
        // Playback must pass 0.25 s first, so that a restart is clearly visible as a smaller
        // position afterwards. It is still well inside the 500 ms guard.
        return p && *p > 0.25;
      })) << "the first GO played";
      go();
      // After 120 ms a restarted tile stands near 0.12 s, below 0.25, while an undisturbed one
      // stands near 0.37 s, above 0.3. The gap between the two limits leaves room for timing
      // jitter.
      QTest::qWait(120);
      const auto elapsed = app_->audio_manager->get_segment_elapsed();
      // The position is optional and empty when nothing plays, so it is checked before it is read.
      ASSERT_TRUE(elapsed);
      if (c.restarts) EXPECT_LT(*elapsed, 0.25) << "the second GO restarted the tile";
      else EXPECT_GT(*elapsed, 0.3) << "the second GO was ignored";
    }
  }
  app_->stop_audio();
  // The last case saved 500, and that value must have reached the file.
  EXPECT_EQ(settings_file()["double_go_guard_ms"], 500);
}

}  // namespace
}  // namespace vantrel
