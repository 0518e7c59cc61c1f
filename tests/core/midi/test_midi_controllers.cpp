// The MIDI controllers on a real JACK server (dummy driver) driving a real
// show controller whose engine plays to the virtual outputs: presses from a
// pad port of our own, what the audience hears recorded from live.monitor,
// the lights the pad's own port receives.
#include "core/midi/midi_controllers.h"

#include "core/audio/audio_outputs.h"

#include <gtest/gtest.h>

#include "midi_test_support.h"
#include "show_test_support.h"

namespace vantrel {
namespace {

using testing::MonitorRecorder;
using testing::Recording;
using testing::TestPad;
using testing::tones_heard;
using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

class MidiControllersTest : public testing::ShowFixture {
 protected:
  void SetUp() override {
    // PortAudio is loaded before JACK is pointed at the MIDI server, so the
    // engine keeps to the virtual outputs and stays out of that server's
    // graph (a client of it that misses a cycle stalls every other one).
    list_output_devices();
    ASSERT_TRUE(testing::use_test_jack_server()) << "run through tools/run-tests (private JACK server)";
    ShowFixture::SetUp();
    pad_ = std::make_unique<TestPad>();
    MidiOptions options;
    options.use_alsa = false;  // no sequencer on the test machines; JACK is what is tested
    midi_ = std::make_unique<MidiControllers>(*show_, options);
  }
  void TearDown() override {
    midi_.reset();
    pad_.reset();
    ShowFixture::TearDown();
  }

  void use_layout(MidiProfile profile, const std::vector<MidiBinding>& bindings = {}) {
    MidiSettings s;
    s.profiles[pad_->port()] = profile;
    for (const MidiBinding& b : bindings) s.set_binding(b);
    midi_->set_settings(s);
  }
  // The pad in this layout, its port open and ready for notes.
  void start_pad(MidiProfile profile, const std::vector<MidiBinding>& bindings = {}) {
    use_layout(profile, bindings);
    midi_->start();
    ASSERT_TRUE(port_open(pad_->port())) << "the pad's port was not opened";
  }
  // One turn of the window's loop: commands, the engine, the pads.
  void turn() {
    show_->poll();
    show_->take_events();
    // As the window judges it: a tile whose file is not there is broken.
    midi_->show_pads(show_pad_states(project_ ? &*project_ : nullptr, *show_, live_->current_tile_id(),
                                     [](const AudioTile& t) { return std::filesystem::exists(t.file_path); }),
                     !live_->current_tile_id().empty() || show_->is_fading());
  }
  template <typename F>
  bool turn_until(F done, double seconds = 5.0) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < deadline) {
      turn();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  void turn_for(double seconds) {
    turn_until([] { return false; }, seconds);
  }
  bool port_open(const std::string& name, bool present = true) {
    const bool done = turn_until([&] {
      for (const MidiPortState& p : midi_->ports()) {
        if (p.name == name) return p.present == present;
      }
      return !present;
    });
    // JACK puts a new connection in its graph's order a few cycles later; a
    // note sent before that can be processed before its reader in the cycle
    // and is gone (a real pad is plugged in well before it is pressed).
    if (done && present) turn_for(0.1);
    return done;
  }
  bool playing() const { return !live_->current_tile_id().empty(); }

  std::unique_ptr<TestPad> pad_;
  std::unique_ptr<MidiControllers> midi_;
};

TEST_F(MidiControllersTest, NoteOn36OfAGenericPadPlaysTile1OnTheLiveOutput) {
  set_tiles({{"One", "one", {}}, {"Two", "two", {}}});
  ASSERT_NO_FATAL_FAILURE(start_pad(MidiProfile::generic));
  TestPad& pad = *pad_;
  MonitorRecorder rec("live.monitor", *dir_ / "note36.wav");
  pad.note_on(36, 1);  // velocity does not matter
  ASSERT_TRUE(turn_until([&] { return playing(); }))
      << "Note On 36 started nothing; messages read " << midi_->counters().messages << ", commands posted "
      << midi_->counters().posted;
  EXPECT_EQ(live_->current_tile_id(), show_->live_tile_id(0));
  ASSERT_TRUE(turn_until([&] { return !playing(); }));
  EXPECT_EQ(tones_heard(rec.finish()), std::vector<int>{400});
}

TEST_F(MidiControllersTest, WhatIsNotMappedPlaysNothing) {
  set_tiles({{"One", "one", {}}, {"Two", "two", {}}});
  ASSERT_NO_FATAL_FAILURE(start_pad(MidiProfile::generic));
  TestPad& pad = *pad_;
  const std::vector<Bytes> sends = {
      {0x90, 36, 0},                         // note off as velocity 0
      {0x80, 36, 100},                       // note off
      {0x91, 36, 100},                       // channel 2: not the layout's
      {0x90, 30, 100},                       // below the layout
      {0xB0, 36, 100},                       // a CC of the same number
      {0xC0, 0},                             // program change, not mapped
      {0xF0, 0x7E, 1, 2, 3, 0x90, 36, 100},  // a SysEx cut short, bytes that look like a note inside
      {0x36, 0x64},                          // data bytes without a status
      {0xA0, 36, 100},                       // aftertouch
  };
  for (const Bytes& b : sends) {
    pad.send(b);
    turn_for(0.05);
  }
  turn_for(0.3);
  EXPECT_FALSE(playing());
  EXPECT_EQ(midi_->counters().posted, 0u);
}

TEST_F(MidiControllersTest, StopFadeAllAndVolumeByControlChange) {
  set_tiles({{"Long", "steady", {}}});
  using A = MidiAction;
  ASSERT_NO_FATAL_FAILURE(start_pad(MidiProfile::generic,
                                    {{pad_->port(), {MidiTrigger::Kind::cc, 0, 20}, {A::Kind::stop, 0}},
                                     {pad_->port(), {MidiTrigger::Kind::cc, 0, 21}, {A::Kind::fade_all, 0}},
                                     {pad_->port(), {MidiTrigger::Kind::cc, 0, 7}, {A::Kind::volume, 0}}}));
  TestPad& pad = *pad_;

  pad.note_on(36);
  ASSERT_TRUE(turn_until([&] { return playing(); }));
  pad.cc(20, 0);  // a button's release: nothing
  turn_for(0.2);
  EXPECT_TRUE(playing());
  pad.cc(20, 127);
  EXPECT_TRUE(turn_until([&] { return !playing(); })) << "CC 20 did not stop";

  pad.note_on(36);
  ASSERT_TRUE(turn_until([&] { return playing(); }));
  pad.cc(21, 127);
  EXPECT_TRUE(turn_until([&] { return show_->is_fading(); })) << "CC 21 did not fade";
  EXPECT_TRUE(turn_until([&] { return !playing() && !show_->is_fading(); }));

  pad.cc(7, 0);
  EXPECT_TRUE(turn_until([&] { return show_->live_volume() == 0.0; })) << "the knob at 0 is silence";
  pad.cc(7, 127);
  EXPECT_TRUE(turn_until([&] { return show_->live_volume() == 1.0; }));
}

TEST_F(MidiControllersTest, LearnTakesThePressInsteadOfPlayingIt) {
  set_tiles({{"One", "one", {}}});
  ASSERT_NO_FATAL_FAILURE(start_pad(MidiProfile::generic));
  TestPad& pad = *pad_;
  midi_->begin_learn();
  pad.note_on(36);
  std::optional<MidiLearnt> learnt;
  ASSERT_TRUE(turn_until([&] { return (learnt = midi_->take_learnt()).has_value(); }));
  EXPECT_EQ(learnt->text(), "Note 36 on " + pad.port());
  turn_for(0.2);
  EXPECT_FALSE(playing());
}

TEST_F(MidiControllersTest, PadsLightAsTheirTilesPlayAndAChainArmsItsFollowUp) {
  set_tiles({{"One", "one", 1}, {"Two", "two", {}}, {"Empty", "", {}}, {"Gone", "/nowhere/gone.wav", {}}});
  project_->tiles[0].color_key = "Blue";
  project_->tiles[1].color_key = "Teal";
  ASSERT_NO_FATAL_FAILURE(start_pad(MidiProfile::launchpad_mk3));
  TestPad& pad = *pad_;
  // Tiles 1..4 are the top row's first pads, notes 81..84.
  ASSERT_TRUE(turn_until(pad.lit(81, {0x90, 81, 47}))) << "tile 1 assigned: dim blue";
  EXPECT_TRUE(turn_until(pad.lit(82, {0x90, 82, 35}))) << "tile 2 assigned: dim teal";
  EXPECT_TRUE(turn_until(pad.lit(83, {0x90, 83, 0}))) << "an empty tile is dark";
  {
    const auto all = pad.received();
    ASSERT_FALSE(all.empty());
    // The test pad's name does not say its model: each model's message.
    EXPECT_EQ(all.front().bytes, (Bytes{0xF0, 0x00, 0x20, 0x29, 0x02, 0x0D, 0x0E, 0x01, 0xF7}))
        << "programmer mode first";
  }
  EXPECT_TRUE(turn_until(pad.lit(84, {0x91, 84, 5}))) << "a missing file: red, flashing";

  pad.note_on(81);
  EXPECT_TRUE(turn_until(pad.lit(81, {0x90, 81, 45}))) << "playing: bright, static";
  EXPECT_TRUE(turn_until(pad.lit(82, {0x92, 82, 33}))) << "the armed follow-up pulses";
  EXPECT_TRUE(turn_until(pad.lit(82, {0x90, 82, 33}))) << "then the follow-up plays";
  EXPECT_EQ(pad.light_of(81), (Bytes{0x90, 81, 47})) << "tile 1 back to assigned";
  EXPECT_TRUE(turn_until(pad.lit(82, {0x90, 82, 35}))) << "and tile 2 when the cue ends";

  // At exit every pad goes dark and the controller leaves programmer mode.
  pad.clear();
  midi_->stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(pad.light_of(81), (Bytes{0x90, 81, 0}));
  EXPECT_EQ(pad.light_of(82), (Bytes{0x90, 82, 0}));
  const auto all = pad.received();
  ASSERT_FALSE(all.empty());
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[all.size() - 3].bytes, (Bytes{0xF0, 0x00, 0x20, 0x29, 0x02, 0x0D, 0x0E, 0x00, 0xF7}));
  EXPECT_EQ(all.back().bytes, (Bytes{0xF0, 0x00, 0x20, 0x29, 0x02, 0x0E, 0x00, 0x04, 0x00, 0x00, 0xF7}));
}

TEST_F(MidiControllersTest, ALayerLightsAsPlayingBesideTheNormalCue) {
  set_tiles({{"Bed", "steady", {}, true, true}, {"Effect", "steady", {}}});
  project_->tiles[0].color_key = "Blue";
  project_->tiles[1].color_key = "Teal";
  ASSERT_NO_FATAL_FAILURE(start_pad(MidiProfile::launchpad_mk3));
  TestPad& pad = *pad_;
  ASSERT_TRUE(turn_until(pad.lit(81, {0x90, 81, 47}))) << "the bed assigned: dim blue";
  pad.note_on(81);
  EXPECT_TRUE(turn_until(pad.lit(81, {0x90, 81, 45}))) << "the bed playing";
  pad.note_on(82);
  EXPECT_TRUE(turn_until(pad.lit(82, {0x90, 82, 33}))) << "the effect playing";
  turn_for(0.2);
  EXPECT_EQ(pad.light_of(81), (Bytes{0x90, 81, 45})) << "the bed still lit as playing beside the effect";
  show_->stop_audio();
  EXPECT_TRUE(turn_until(pad.lit(81, {0x90, 81, 47}))) << "back to assigned once stopped";
}

TEST_F(MidiControllersTest, StopAndFadeAllButtonsAreLitWhileSomethingPlays) {
  set_tiles({{"Long", "steady", {}}});
  using A = MidiAction;
  // A Launchpad's side buttons send CCs 19, 29, … and light by CC.
  ASSERT_NO_FATAL_FAILURE(start_pad(MidiProfile::launchpad_mk3,
                                    {{pad_->port(), {MidiTrigger::Kind::cc, 0, 19}, {A::Kind::stop, 0}},
                                     {pad_->port(), {MidiTrigger::Kind::cc, 0, 29}, {A::Kind::fade_all, 0}}}));
  TestPad& pad = *pad_;
  EXPECT_TRUE(turn_until(pad.lit(19, {0xB0, 19, 0}))) << "dark while nothing plays";
  EXPECT_TRUE(turn_until(pad.lit(29, {0xB0, 29, 0})));
  pad.note_on(81);
  EXPECT_TRUE(turn_until(pad.lit(19, {0xB0, 19, 53}))) << "Stop lit while a cue plays";
  EXPECT_TRUE(turn_until(pad.lit(29, {0xB0, 29, 9}))) << "Fade All lit while a cue plays";
  pad.cc(19, 127);
  EXPECT_TRUE(turn_until([&] { return !playing(); }));
  EXPECT_TRUE(turn_until(pad.lit(19, {0xB0, 19, 0}))) << "dark again after Stop";
}

TEST_F(MidiControllersTest, APortThatGoesAwayIsSaidOnceAndComesBackWithItsLights) {
  set_tiles({{"One", "one", {}}});
  ASSERT_NO_FATAL_FAILURE(start_pad(MidiProfile::launchpad_mk3));
  TestPad& pad = *pad_;
  ASSERT_TRUE(turn_until(pad.lit(81, {0x90, 81, 1}))) << "tile 1: dim white";

  pad.unplug();
  ASSERT_TRUE(port_open(pad.port(), false)) << "the port was not released";
  turn_for(1.2);  // more scans: still said once
  EXPECT_EQ(midi_->take_notices(),
            std::vector<std::string>{"MIDI port \u201c" + pad.port() + "\u201d is gone; the show goes on without it."});

  pad.clear();
  pad.plug();
  ASSERT_TRUE(port_open(pad.port()));
  EXPECT_TRUE(turn_until(pad.lit(81, {0x90, 81, 1}))) << "lights sent again";
  EXPECT_EQ(midi_->take_notices(), std::vector<std::string>{"MIDI port \u201c" + pad.port() + "\u201d is back."});
  pad.note_on(81);
  EXPECT_TRUE(turn_until([&] { return playing(); })) << "the port works again";
}

TEST_F(MidiControllersTest, AFloodOfPressesStaysBoundedAndBouncesAreOnePress) {
  set_tiles({{"Long", "steady", {}}, {"Two", "two", {}}});
  ASSERT_NO_FATAL_FAILURE(start_pad(MidiProfile::generic));
  TestPad& pad = *pad_;

  // A bouncing pad: three notes within 30 ms are one press.
  pad.note_on(36);
  pad.note_on(36, 0);
  pad.note_on(36);
  turn_for(0.3);
  EXPECT_EQ(midi_->counters().posted, 1u);
  EXPECT_TRUE(playing());

  // 10,000 messages while the event loop does not turn: at most a few
  // commands wait in the show's queue, the rest are dropped, and what is not
  // mapped never plays.
  for (int i = 0; i < 10000; ++i) {
    const int kind = i % 4;
    if (kind == 0) pad.note_on(37, 100);                     // tile 2, the only mapped one
    else if (kind == 1) pad.note_on(37, 100, 3);             // channel 4: not mapped
    else if (kind == 2) pad.send({0x90, 100, 5});            // beyond the layout
    else pad.send({0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 0xF7});     // SysEx
    if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto c = midi_->counters();
  EXPECT_LE(c.posted, 1u + 4u) << "no more than the in-flight limit waits for the loop";
  EXPECT_GT(c.messages, 100u) << "the flood was read";
  turn_for(0.2);
  EXPECT_EQ(live_->current_tile_id(), show_->live_tile_id(1)) << "only the mapped pad played";
}

}  // namespace
}  // namespace vantrel
