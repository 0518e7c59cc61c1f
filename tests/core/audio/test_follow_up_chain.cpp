// Follow-ups at the engine: a chain armed ahead of what plays (a middle cue
// shorter than any poll), and commands given after the engine has handed
// over but before anyone has asked it (refresh_playback_state) since. Judged
// from what live.monitor recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "audio_support.h"
#include "chain_match.h"
#include "core/audio/pulse_host.h"
#include "core/audio/routed_audio.h"

namespace vantrel {
namespace {

using testing::MonitorRecorder;
using testing::Recording;
using testing::TempDir;
using testing::wait_sleeping;

constexpr int RATE = 44100;

class FollowUpChain : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    uint32_t seed = 99;
    const auto noise = [&](const std::string& name, double seconds, float level) {
      std::vector<float> x(static_cast<std::size_t>(RATE * seconds) * 2);
      for (float& v : x) {
        seed = seed * 1664525u + 1013904223u;
        v = level * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
      }
      testing::write_float_wav(path(name), x, RATE, 2);
    };
    noise("a.wav", 0.3, 0.3f);
    noise("b.wav", 0.005, 0.5f);
    noise("c.wav", 0.3, 0.4f);
    testing::write_float_wav(path("silent.wav"), std::vector<float>(RATE * 3 / 10, 0.0f), RATE, 1);
    testing::write_float_wav(path("dc.wav"), std::vector<float>(RATE * 3, 0.5f), RATE, 1);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string path(const std::string& name) { return (*dir_ / name).string(); }
  void SetUp() override {
    ASSERT_TRUE(testing::audio_sandbox_running()) << "run through tools/run-tests (virtual audio outputs)";
    house_ = testing::output_id_named("house_speakers");
    ASSERT_FALSE(house_.empty());
  }
  static CueRequest cue(const std::string& tile, const std::string& file) {
    CueRequest c;
    c.tile_id = tile;
    c.file_path = path(file);
    return c;
  }
  std::string route(const std::string& name) const {
    return name == "house_speakers" ? house_ : detail::device_id("PulseAudio", "live");
  }

  inline static TempDir* dir_ = nullptr;
  std::string house_;
};

// A, then a 5 ms B, then C, all armed before A ends: nobody asks the engine
// until the whole chain is over, and C still follows B on the next sample.
TEST_F(FollowUpChain, AChainArmedAheadJoinsSampleForSampleWithoutAPoll) {
  for (const std::string name : {"house_speakers", "sink live"}) {
    SCOPED_TRACE(name);
    std::vector<float> expected;
    std::vector<std::size_t> joins;
    for (const char* file : {"a.wav", "b.wav", "c.wav"}) {
      if (!expected.empty()) joins.push_back(expected.size());
      const auto part = testing::decoded_left(path(file));
      expected.insert(expected.end(), part.begin(), part.end());
    }
    testing::ChainMatch m;
    std::vector<PlaybackEvent> events;
    for (int attempt = 0; attempt < 8 && !m.joins_heard && m.matched; ++attempt) {
      RoutedAudioManager engine(1.0, route(name));
      MonitorRecorder live("live.monitor", *dir_ / ("chain" + std::to_string(attempt) + ".wav"));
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
      m = testing::match_runs(testing::left_of(live.finish()), expected, joins, RATE);
      if (!m.joins_heard) std::cout << "a dropout of the virtual sink hid a join; recording again\n";
    }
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
      MonitorRecorder live("live.monitor", *dir_ / ("cmd" + std::to_string(attempt) + ".wav"));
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
