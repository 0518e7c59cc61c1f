// Follow-ups at the engine: a chain armed ahead of what plays (a middle cue
// shorter than any poll), and commands given after the engine has handed
// over but before anyone has asked it (refresh_playback_state) since. Judged
// from what live.monitor recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "audio_support.h"
#include "chain_match.h"
#include "core/audio/output_stream.h"
#include "core/audio/pulse_host.h"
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
    testing::write_noise_wav(path("long.wav"), 0.8, 0.3f, seed, RATE);
    testing::write_float_wav(path("silent.wav"), std::vector<float>(RATE * 3 / 10, 0.0f), RATE, 1);
    testing::write_float_wav(path("dc.wav"), std::vector<float>(RATE * 3, 0.5f), RATE, 1);
  }
  void SetUp() override {
    VirtualOutputsSuite::SetUp();
    if (HasFatalFailure()) return;
    // To try the checks at another re-render margin.
    if (const char* margin = std::getenv("VANTREL_TEST_SINK_MARGIN_MS")) {
      detail::set_sink_queue(detail::SINK_QUEUE_SECONDS, std::atof(margin) / 1000.0);
    }
  }
  void TearDown() override { detail::set_sink_queue(detail::SINK_QUEUE_SECONDS, detail::SINK_MARGIN_SECONDS); }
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

// Every place where `part` lies in `heard` sample for sample.
std::vector<std::size_t> places(const std::vector<float>& heard, const std::vector<float>& part) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i + part.size() <= heard.size(); ++i) {
    std::size_t j = 0;
    while (j < part.size() && std::fabs(heard[i + j] - part[j]) < 0.002f) ++j;
    if (j == part.size()) at.push_back(i);
  }
  return at;
}

// A follow-up armed while its predecessor plays out, at a distance to the
// predecessor's end as heard: joined on the next sample while that end lies
// past where a change may still be written (the margin after the server's
// read position, which is up to one refill past what is heard); closer, from
// the first frame that may still be written, whole and once, never over its
// predecessor.
TEST_F(FollowUpChain, AFollowUpArmedCloseToTheEndJoinsOrStartsAtTheFirstFrameLeft) {
  struct Case {
    const char* name;
    double from_seconds, to_seconds;  // before the end as heard when written
    int repeats;
    bool joined;
  };
  const Case cases[] = {{"well inside the queue", 0.15, 0.25, 1, true},
                        {"just past the margin", 0.032, 0.04, 1, true},
                        {"inside the margin", 0.012, 0.018, 3, false},
                        {"as the end is heard", 0.001, 0.008, 1, false}};
  const std::vector<float> a = testing::decoded_left(path("long.wav"));
  const std::vector<float> b = testing::decoded_left(path("c.wav"));
  const std::vector<float> a_tail(a.end() - 64, a.end());
  const std::vector<float> b_head(b.begin(), b.begin() + 64);
  double lag = 0.005;  // from the command to the follow-up's rewrite, learned as it goes
  for (const Case& c : cases) {
    for (int repeat = 0; repeat < c.repeats; ++repeat) {
      SCOPED_TRACE(c.name);
      std::vector<std::size_t> ends, starts;
      std::vector<float> x;
      std::vector<PlaybackEvent> events;
      double left = -1.0;
      for (int attempt = 0; attempt < 12; ++attempt) {
        RoutedAudioManager engine(1.0, route("sink live"));
        MonitorRecorder live("live.monitor", recording("close"));
        ASSERT_TRUE(engine.play(cue("a", "long.wav")).ok);
        ASSERT_TRUE(wait_sleeping([&] { return engine.get_playback_position().value_or(0.0) > 0.3; }, 5.0));
        // The heard position is published at each refill: taken as it
        // changes, it is the server's now.
        const double before = *engine.get_playback_position();
        for (int i = 0; i < 10000 && *engine.get_playback_position() == before; ++i) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        const double heard = *engine.get_playback_position();
        const auto now = std::chrono::steady_clock::now();
        const double aim = (c.from_seconds + c.to_seconds) / 2;
        std::this_thread::sleep_until(now + std::chrono::duration<double>(0.8 - heard - aim - lag));
        if (!engine.queue_follow_up(cue("b", "c.wav")).ok) continue;  // the end came first
        // Before the end as heard when the follow-up was written (the call's end).
        left = 0.8 - heard - std::chrono::duration<double>(std::chrono::steady_clock::now() - now).count();
        lag = std::clamp(lag + (aim - left) / 2, 0.0, 0.05);
        if (left < c.from_seconds || left > c.to_seconds) continue;  // armed elsewhere than meant
        testing::sleep_seconds(0.7);
        EXPECT_TRUE(engine.refresh_playback_state());
        events = engine.take_events();
        testing::sleep_seconds(0.2);
        x = testing::left_of(live.finish());
        ends = places(x, a_tail);
        starts = places(x, b_head);
        if (ends.size() != 1 || starts.size() != 1) break;
        // A dropout of the virtual sink elsewhere than between the two hides the join.
        const std::size_t end = ends[0] + 64;
        bool dropout = false;
        std::size_t run = 0;
        for (std::size_t i = end >= a.size() ? end - a.size() + 1 : 0; i < starts[0] + b.size() && i < x.size(); ++i) {
          if (i >= end && i < starts[0]) continue;
          run = std::fabs(x[i]) < 1e-6f ? run + 1 : 0;
          dropout = dropout || run >= static_cast<std::size_t>(RATE / 500);
        }
        if (!dropout) break;
        std::cout << "a dropout of the virtual sink; recording again\n";
      }
      ASSERT_GE(left, c.from_seconds) << "never armed at that distance";
      ASSERT_LE(left, c.to_seconds) << "never armed at that distance";
      SCOPED_TRACE("armed " + std::to_string(left * 1000) + " ms before the end as heard");
      ASSERT_EQ(ends.size(), 1u) << "the first cue's end heard once";
      ASSERT_EQ(starts.size(), 1u) << "the follow-up's first frames heard once";
      const std::size_t end = ends[0] + 64;
      ASSERT_GE(starts[0], end) << "the follow-up over its predecessor";
      const std::size_t gap = starts[0] - end;
      if (c.joined) {
        EXPECT_EQ(gap, 0u) << "the follow-up on the sample after its predecessor's last";
      } else {
        // Late by no more than the margin and what the server held past the heard position.
        EXPECT_LE(gap, static_cast<std::size_t>((detail::SINK_MARGIN_SECONDS + 0.011) * RATE));
      }
      ASSERT_GE(x.size(), starts[0] + b.size());
      std::size_t differ = 0;
      for (std::size_t j = 0; j < b.size(); ++j) differ += std::fabs(x[starts[0] + j] - b[j]) >= 0.002f;
      EXPECT_EQ(differ, 0u) << "the whole follow-up, sample for sample";
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events[0].kind, PlaybackEvent::Kind::HandedOver);
      EXPECT_EQ(events[0].tile_id, "b");
    }
  }
}

}  // namespace
}  // namespace vantrel
