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
#include "core/audio/pulse_host.h"
#include "core/audio/routed_audio.h"

namespace vantrel {
namespace {

using testing::MonitorRecorder;
using testing::Recording;
using testing::TempDir;
using testing::wait_sleeping;

constexpr int RECORD_RATE = 44100;

// This program's playback streams on the server: index and sample spec
// ("float32le 2ch 44100Hz"). Other test programs play on the same server at
// the same time, so streams are told apart by the process that opened them.
struct ServerStream {
  std::string index;
  std::string spec;
};
std::vector<ServerStream> server_streams() {
  std::vector<ServerStream> streams;
  const std::string pid = "\"" + std::to_string(::getpid()) + "\"";
  std::istringstream lines(testing::run_command({"env", "LC_ALL=C", "pactl", "list", "sink-inputs"}).output);
  ServerStream stream;
  bool ours = false;
  const auto flush = [&] {
    if (ours && !stream.index.empty()) streams.push_back(stream);
    stream = {};
    ours = false;
  };
  for (std::string line; std::getline(lines, line);) {
    const auto text = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
    if (text.rfind("Sink Input #", 0) == 0) {
      flush();
      stream.index = text.substr(12);
    } else if (text.rfind("Sample Specification:", 0) == 0) {
      stream.spec = text.substr(text.find(':') + 1);
    } else if (text.rfind("application.process.id = ", 0) == 0) {
      ours = text.substr(25) == pid;
    }
  }
  flush();
  return streams;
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
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  std::vector<float> all(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(f, all.data(), info.frames);
  sf_close(f);
  std::vector<float> left;
  for (sf_count_t i = 0; i < info.frames; ++i) left.push_back(all[static_cast<std::size_t>(i * info.channels)]);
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

class OutputRate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    testing::write_float_wav(path("tone48.wav"), sine(0.8, 48000, 1000.0), 48000, 2);
    testing::write_float_wav(path("tone44.wav"), sine(0.8, 44100, 1000.0), 44100, 2);
    testing::write_float_wav(path("tone22.wav"), sine(0.8, 22050, 1000.0), 22050, 2);
    // A loop of whole periods at 48 kHz: played round, a pure tone.
    testing::write_float_wav(path("loop48.wav"), sine(0.25, 48000, 480.0), 48000, 2);
    uint32_t seed = 4242;
    const auto noise = [&](const std::string& name, int rate, float level) {
      std::vector<float> x(static_cast<std::size_t>(rate * 0.4) * 2);
      for (float& v : x) {
        seed = seed * 1664525u + 1013904223u;
        v = level * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f);
      }
      testing::write_float_wav(path(name), x, rate, 2);
    };
    noise("a44.wav", 44100, 0.3f);
    noise("b48.wav", 48000, 0.5f);
    noise("c44.wav", 44100, 0.4f);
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
  static CueRequest cue(const std::string& tile, const std::string& file, bool loop = false) {
    CueRequest c;
    c.tile_id = tile;
    c.file_path = path(file);
    c.loop = loop;
    return c;
  }
  std::string route(const std::string& name) const {
    return name == "house_speakers" ? house_ : detail::device_id("PulseAudio", "live");
  }
  std::filesystem::path recording(const std::string& what) {
    return *dir_ / (what + std::to_string(recordings_++) + ".wav");
  }

  inline static TempDir* dir_ = nullptr;
  std::string house_;
  int recordings_ = 0;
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
        const std::vector<ServerStream> streams = server_streams();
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
      const std::vector<ServerStream> streams = server_streams();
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
    std::vector<float> expected;
    std::vector<std::size_t> joins;
    for (const char* file : {"a44.wav", "b48.wav", "c44.wav"}) {
      if (!expected.empty()) joins.push_back(expected.size());
      const auto part = converted_left(path(file), RECORD_RATE);
      expected.insert(expected.end(), part.begin(), part.end());
    }
    testing::ChainMatch m;
    for (int attempt = 0; attempt < 8 && !m.joins_heard && m.matched; ++attempt) {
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
      m = testing::match_runs(testing::left_of(live.finish()), expected, joins, RECORD_RATE);
      if (!m.joins_heard) std::cout << "a dropout of the virtual sink hid a join; recording again\n";
    }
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
