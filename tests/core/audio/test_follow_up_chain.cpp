// Follow-ups at the engine: a chain armed ahead of what plays (a middle cue
// shorter than any poll), and commands given after the engine has handed
// over but before anyone has asked it (refresh_playback_state) since. Judged
// from what live.monitor recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "audio_support.h"
#include "chain_match.h"
#include "core/audio/routed_audio.h"
#include "show_test_support.h"

namespace vantrel {
namespace {

using testing::MonitorRecorder;
using testing::Recording;
using testing::wait_sleeping;

constexpr int RATE = 44100;

class FollowUpChain : public testing::VirtualOutputsSuite {
 protected:
  static void SetUpTestSuite() {
    VirtualOutputsSuite::SetUpTestSuite();
    uint32_t seed = 99;
    testing::write_noise_wav(path("a.wav"), 0.3, 0.3f, seed, RATE);
    testing::write_noise_wav(path("b.wav"), 0.005, 0.5f, seed, RATE);
    testing::write_noise_wav(path("c.wav"), 0.3, 0.4f, seed, RATE);
    testing::write_float_wav(path("silent.wav"), std::vector<float>(RATE * 3 / 10, 0.0f), RATE, 1);
    testing::write_float_wav(path("dc.wav"), std::vector<float>(RATE * 3, 0.5f), RATE, 1);
  }
};

// A, then a 5 ms B, then C, all armed before A ends: nobody asks the engine
// until the whole chain is over, and C still follows B on the next sample.
TEST_F(FollowUpChain, AChainArmedAheadJoinsSampleForSampleWithoutAPoll) {
  for (const std::string name : {"house_speakers", "sink live"}) {
    SCOPED_TRACE(name);
    std::vector<PlaybackEvent> events;
    const auto chain = testing::chain_of({path("a.wav"), path("b.wav"), path("c.wav")});
    const testing::ChainMatch m = match_chain(chain, RATE, [&](std::vector<float>& heard) {
      RoutedAudioManager engine(1.0, route(name));
      MonitorRecorder live("live.monitor", recording("chain"));
      ASSERT_TRUE(engine.play(cue("a", "a.wav")).ok);
      ASSERT_TRUE(engine.append_follow_up(cue("b", "b.wav")).ok);
      ASSERT_TRUE(engine.append_follow_up(cue("c", "c.wav")).ok);
      EXPECT_NEAR(engine.armed_follow_up_seconds(), 0.305, 0.001);
      // Nobody asks until the chain is surely over: A has played out (a
      // fresh stream on a sink may take a while to start), and B and C last
      // 0.3 s after it.
      ASSERT_TRUE(wait_sleeping([&] { return engine.get_playback_mode() == "stopped"; }, 5.0));
      testing::sleep_seconds(0.8);
      EXPECT_TRUE(engine.refresh_playback_state());
      events = engine.take_events();
      testing::sleep_seconds(0.2);
      heard = testing::left_of(live.finish());
    });
    if (HasFatalFailure()) return;
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, PlaybackEvent::Kind::HandedOver);
    EXPECT_EQ(events[0].tile_id, "b");
    EXPECT_EQ(events[1].kind, PlaybackEvent::Kind::HandedOver);
    EXPECT_EQ(events[1].previous_tile_id, "b");
    EXPECT_EQ(events[1].tile_id, "c");
    EXPECT_EQ(events[2].kind, PlaybackEvent::Kind::Ended);
    EXPECT_EQ(events[2].tile_id, "c");
    EXPECT_TRUE(m.matched) << m.why;
    EXPECT_TRUE(m.joins_heard) << m.why;
  }
}

// A silent A hands over to B (a steady 0.5) unasked; then Fade All, Stop or
// a new cue. B fades or ramps out: a cut shows as a step of 0.5.
TEST_F(FollowUpChain, CommandsAfterAnUnaskedHandOverRampTheFollowUpThatSounds) {
  enum class Command { fade_all, stop, play };
  struct Case {
    const char* name;
    Command command;
    double min_fall_seconds;
    double max_fall_seconds;
  };
  const Case cases[] = {{"Fade All", Command::fade_all, 0.4, 0.6},
                        {"Stop", Command::stop, 0.0, 0.02},
                        {"a new cue", Command::play, 0.0, 0.02}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recording rec;
    for (int attempt = 0; attempt < 8; ++attempt) {
      RoutedAudioManager engine(1.0, house_);
      MonitorRecorder live("live.monitor", recording("cmd"));
      ASSERT_TRUE(engine.play(cue("a", "silent.wav")).ok);
      ASSERT_TRUE(engine.queue_follow_up(cue("b", "dc.wav")).ok);
      ASSERT_TRUE(wait_sleeping([&] { return engine.get_playback_mode() == "stopped"; }, 5.0));
      testing::sleep_seconds(0.2);
      ASSERT_EQ(engine.current_tile_id(), "a") << "nobody has asked the engine since";
      switch (c.command) {
        case Command::fade_all:
          engine.fade_all(0.5);
          EXPECT_EQ(engine.current_tile_id(), "b") << "the fade acts on what sounds";
          EXPECT_TRUE(engine.is_fading());
          break;
        case Command::stop:
          engine.stop();
          break;
        case Command::play:
          ASSERT_TRUE(engine.play(cue("quiet", "silent.wav")).ok);
          break;
      }
      testing::sleep_seconds(0.8);
      engine.refresh_playback_state();
      rec = live.finish();
      if (!rec.has_dropout(0)) break;
      std::cout << "the virtual sink dropped audio; recording again\n";
    }
    const std::vector<float> x = testing::left_of(rec);
    const auto [first, last] = rec.active_span(0, 0.01f);
    ASSERT_GT(last, first + RATE / 10) << "B sounded";
    float jump = 0.0f;
    for (std::size_t i = first + RATE / 20; i < x.size(); ++i) jump = std::max(jump, std::fabs(x[i] - x[i - 1]));
    EXPECT_LT(jump, 0.02f) << "B ends without a step";
    std::size_t below = first;
    while (below < last && x[below] > 0.49f) ++below;
    const double fall = static_cast<double>(last - below) / RATE;
    EXPECT_GE(fall, c.min_fall_seconds);
    EXPECT_LE(fall, c.max_fall_seconds);
  }
}

}  // namespace
}  // namespace vantrel
