// One rate per output, on the virtual outputs (their server runs at
// 44.1 kHz): cues of other rates are converted to the open stream's rate, so
// they sound at their own pitch and length, a GO or a chain across rates
// never reopens the stream, and the joins and loops stay seamless. Judged
// from what live.monitor recorded and the server's own list of streams.
#include <gtest/gtest.h>

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include <unistd.h>

#include "audio_support.h"
#include "chain_match.h"
#include "core/audio/routed_audio.h"
#include "show_test_support.h"

namespace vantrel {
namespace {

using testing::MonitorRecorder;
using testing::Recording;
using testing::wait_sleeping;

constexpr int RECORD_RATE = 44100;

// This program's playback streams on the server: other test programs play
// on the same server at the same time, so streams are told apart by the
// process that opened them.
std::vector<testing::SinkInput> server_streams() {
  std::vector<testing::SinkInput> ours = testing::sink_inputs();
  const std::string pid = std::to_string(::getpid());
  std::erase_if(ours, [&](const testing::SinkInput& s) { return s.process_id != pid; });
  return ours;
}

std::vector<float> sine(double seconds, int rate, double hz, int channels = 2, float level = 0.5f) {
  const auto frames = static_cast<std::size_t>(seconds * rate);
  std::vector<float> x(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      x[i * channels + c] = level * static_cast<float>(std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate));
    }
  }
  return x;
}

// Left channel of a stereo file converted to `out_rate` in one go, at the
// engine's quality: what a converted cue must sound like.
std::vector<float> converted_left(const std::string& path, int out_rate) {
  std::vector<float> left = testing::decoded_left(path);
  SF_INFO info{};
  sf_close(sf_open(path.c_str(), SFM_READ, &info));
  if (info.samplerate == out_rate) return left;
  std::vector<float> out(left.size() * out_rate / info.samplerate + 64);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  std::size_t done = 0;
  soxr_oneshot(info.samplerate, out_rate, 1, left.data(), left.size(), nullptr, out.data(), out.size(), &done, &io, &q,
               nullptr);
  out.resize(done);
  return out;
}

// Frequency from the rising zero crossings over [from, to), interpolated.
double frequency(const Recording& r, std::size_t from, std::size_t to) {
  double first = -1.0, last = -1.0;
  int crossings = 0;
  for (std::size_t i = from + 1; i < to; ++i) {
    const float a = r.at(i - 1, 0), b = r.at(i, 0);
    if (a < 0.0f && b >= 0.0f) {
      const double t = static_cast<double>(i - 1) + a / (a - b);
      if (first < 0) first = t;
      last = t;
      ++crossings;
    }
  }
  return crossings > 1 ? (crossings - 1) * r.rate / (last - first) : 0.0;
}

class OutputRate : public testing::VirtualOutputsSuite {
 protected:
  static void SetUpTestSuite() {
    VirtualOutputsSuite::SetUpTestSuite();
    testing::write_float_wav(path("tone48.wav"), sine(0.8, 48000, 1000.0), 48000, 2);
    testing::write_float_wav(path("tone44.wav"), sine(0.8, 44100, 1000.0), 44100, 2);
    testing::write_float_wav(path("tone22.wav"), sine(0.8, 22050, 1000.0), 22050, 2);
    // A loop of whole periods at 48 kHz: played round, a pure tone.
    testing::write_float_wav(path("loop48.wav"), sine(0.25, 48000, 480.0), 48000, 2);
    uint32_t seed = 4242;
    testing::write_noise_wav(path("a44.wav"), 0.4, 0.3f, seed, 44100);
    testing::write_noise_wav(path("b48.wav"), 0.4, 0.5f, seed, 48000);
    testing::write_noise_wav(path("c44.wav"), 0.4, 0.4f, seed, 44100);
  }
};

TEST_F(OutputRate, ACueOfAnotherRateSoundsAtItsOwnPitchAndLength) {
  for (const std::string name : {"sink live", "house_speakers"}) {
    for (const char* file : {"tone48.wav", "tone22.wav"}) {
      SCOPED_TRACE(name + ", " + file);
      Recording rec;
      for (int attempt = 0; attempt < 5; ++attempt) {
        RoutedAudioManager engine(1.0, route(name));
        MonitorRecorder live("live.monitor", recording("pitch"), RECORD_RATE);
        ASSERT_TRUE(engine.play(cue("t", file)).ok);
        const std::vector<testing::SinkInput> streams = server_streams();
        ASSERT_EQ(streams.size(), 1u);
        EXPECT_NE(streams[0].spec.find(" 44100Hz"), std::string::npos)
            << "the stream runs at the server's rate, not the file's: " << streams[0].spec;
        ASSERT_TRUE(wait_sleeping(
            [&] {
              engine.refresh_playback_state();
              return engine.get_playback_mode() == "stopped";
            },
            5.0));
        testing::sleep_seconds(0.2);
        rec = live.finish();
        if (!rec.has_dropout(0)) break;
        std::cout << "a dropout of the virtual sink; recording again\n";
      }
      const auto [first, last] = rec.active_span(0, 0.01f);
      ASSERT_GT(last, first);
      // Unconverted, 48 kHz samples at 44.1 kHz would sound 919 Hz for 0.87 s.
      EXPECT_NEAR(frequency(rec, first, last), 1000.0, 1.0);
      EXPECT_NEAR(static_cast<double>(last - first) / RECORD_RATE, 0.8, 0.002);
    }
  }
}

TEST_F(OutputRate, AGoAlternatingRatesKeepsTheStreamOpen) {
  for (const std::string name : {"sink live", "house_speakers"}) {
    SCOPED_TRACE(name);
    RoutedAudioManager engine(1.0, route(name));
    std::string index;
    int n = 0;
    for (const char* file : {"tone44.wav", "tone48.wav", "tone44.wav", "tone22.wav", "tone48.wav"}) {
      SCOPED_TRACE(file);
      ASSERT_TRUE(engine.play(cue("t" + std::to_string(n++), file)).ok);
      const std::vector<testing::SinkInput> streams = server_streams();
      ASSERT_EQ(streams.size(), 1u) << "one stream, never a second beside it";
      if (index.empty()) index = streams[0].index;
      EXPECT_EQ(streams[0].index, index) << "the server's stream was replaced: the output was reopened";
      testing::sleep_seconds(0.1);
      engine.refresh_playback_state();
    }
    engine.stop();
  }
}

// 44.1 -> 48 -> 44.1 kHz: the middle cue converted, the joins sample-adjacent.
// The converter is in time with its input (ResamplerTest), so no allowance
// for its delay is needed.
TEST_F(OutputRate, AChainAcrossRatesJoinsSampleForSample) {
  for (const std::string name : {"house_speakers", "sink live"}) {
    SCOPED_TRACE(name);
    const auto chain = testing::chain_of({path("a44.wav"), path("b48.wav"), path("c44.wav")},
                                         [](const std::string& file) { return converted_left(file, RECORD_RATE); });
    const testing::ChainMatch m = match_chain(chain, RECORD_RATE, [&](std::vector<float>& heard) {
      RoutedAudioManager engine(1.0, route(name));
      MonitorRecorder live("live.monitor", recording("chain"), RECORD_RATE);
      ASSERT_TRUE(engine.play(cue("a", "a44.wav")).ok);
      ASSERT_TRUE(engine.append_follow_up(cue("b", "b48.wav")).ok);
      ASSERT_TRUE(engine.append_follow_up(cue("c", "c44.wav")).ok);
      EXPECT_NEAR(engine.armed_follow_up_seconds(), 0.8, 0.001);
      ASSERT_TRUE(wait_sleeping(
          [&] {
            engine.refresh_playback_state();
            return engine.get_playback_mode() == "stopped";
          },
          5.0));
      EXPECT_EQ(engine.last_playback_error(), "");
      testing::sleep_seconds(0.2);
      heard = testing::left_of(live.finish());
    });
    if (HasFatalFailure()) return;
    EXPECT_TRUE(m.matched) << m.why;
    EXPECT_TRUE(m.joins_heard) << m.why;
  }
}

// A pure tone looped from a 48 kHz clip of whole periods: any click at the
// joins stands out of its smooth second difference.
TEST_F(OutputRate, ALoopOfAConvertedCueHasNoClickAtTheJoin) {
  for (const std::string name : {"sink live", "house_speakers"}) {
    SCOPED_TRACE(name);
    Recording rec;
    for (int attempt = 0; attempt < 5; ++attempt) {
      RoutedAudioManager engine(1.0, route(name));
      MonitorRecorder live("live.monitor", recording("loop"), RECORD_RATE);
      ASSERT_TRUE(engine.play(cue("t", "loop48.wav", true)).ok);
      testing::sleep_seconds(1.4);  // five joins and more
      engine.refresh_playback_state();
      EXPECT_EQ(engine.get_playback_mode(), "playing");
      EXPECT_EQ(engine.last_playback_error(), "");
      engine.stop();
      testing::sleep_seconds(0.2);
      rec = live.finish();
      if (!rec.has_dropout(0)) break;
      std::cout << "a dropout of the virtual sink; recording again\n";
    }
    const auto [first, last] = rec.active_span(0, 0.01f);
    ASSERT_GT(last - first, static_cast<std::size_t>(RECORD_RATE));
    // Inside the sound: after its start, before the stop's ramp.
    const std::size_t from = first + RECORD_RATE / 100, to = last - RECORD_RATE / 50;
    const double w = 2.0 * M_PI * 480.0 / RECORD_RATE;
    const double smooth = 0.5 * w * w;  // the tone's own largest second difference
    double worst = 0.0;
    for (std::size_t i = from + 1; i + 1 < to; ++i) {
      worst = std::max(worst, std::fabs(static_cast<double>(rec.at(i + 1, 0)) - 2.0 * rec.at(i, 0) + rec.at(i - 1, 0)));
    }
    EXPECT_LT(worst, smooth * 1.2 + 2e-4) << "a click in the loop";
    EXPECT_NEAR(frequency(rec, from, to), 480.0, 0.5);
  }
}

}  // namespace
}  // namespace vantrel
