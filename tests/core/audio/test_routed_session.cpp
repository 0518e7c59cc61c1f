// Voices and the mixer driven without a device: decoder threads fill the rings
// from real files and the tests call the output callback's logic with chosen
// status flags, ramps and follow-ups, so every path of the callback is
// reached on purpose.
#include "core/audio/output_stream.h"
#include "core/audio/sound_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "audio_support.h"

namespace vantrel::detail {
namespace {

using vantrel::testing::TempDir;
using vantrel::testing::wait_sleeping;
using vantrel::testing::write_float_wav;

constexpr int RATE = 8000;  // one second = 8000 frames, fewer than the ring holds
const std::string UNDERFLOWS =
    "Audio playback repeatedly missed output deadlines. Check the output connection and close other busy "
    "applications.";
const std::string INTERRUPTED =
    "Audio playback was interrupted by the output device. Check the connection and try again.";
const std::string STARVED =
    "Audio playback could not keep up with the file. Copy the audio to this computer and try again.";

struct SessionSpec {
  int64_t start = 0;
  int64_t end = -1;  // -1: the file's end
  int channels = 2;
  int64_t fade_in = 0;
  int64_t fade_out = 0;
  bool loop = false;
  float gain = 1.0f;
};

class SessionTest : public ::testing::Test {
 protected:
  // A constant-level file makes the gain of every frame readable directly.
  std::string constant_file(const std::string& name, int64_t frames, std::vector<float> levels) {
    std::vector<float> samples;
    for (int64_t i = 0; i < frames; ++i) samples.insert(samples.end(), levels.begin(), levels.end());
    const auto path = dir_ / name;
    write_float_wav(path, samples, RATE, static_cast<int>(levels.size()));
    return path.string();
  }

  std::shared_ptr<Voice> open(const std::string& path, const SessionSpec& spec) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(f, nullptr);
    sf_seek(f, spec.start, SEEK_SET);
    VoiceParams p;
    p.path = path;
    p.source = f;
    p.file_channels = info.channels;
    p.start = spec.start;
    p.end = spec.end < 0 ? info.frames : spec.end;
    p.rate = info.samplerate;
    p.channels = spec.channels;
    p.fade_in = spec.fade_in;
    p.fade_out = spec.fade_out;
    p.loop = spec.loop;
    p.gain = spec.gain;
    return keep(std::make_shared<Voice>(std::move(p)));
  }

  // Opens and decodes until the ring is full (or the final block is in).
  std::shared_ptr<Voice> started(const std::string& path, const SessionSpec& spec) {
    auto s = open(path, spec);
    Voice::start_decoder(s);
    EXPECT_TRUE(s->wait_ready(5.0));
    const int64_t length = s->params().end - s->params().start;
    const int64_t blocks = spec.loop ? BUFFER_BLOCKS : std::min<int64_t>(BUFFER_BLOCKS, (length + BLOCK_FRAMES - 1) / BLOCK_FRAMES);
    EXPECT_TRUE(wait_sleeping([&] { return s->queued_blocks() == blocks || s->has_error(); }, 5.0));
    return s;
  }

  // A mixer at the test rate playing `voices`.
  std::unique_ptr<Mixer> mixer(std::vector<std::shared_ptr<Voice>> voices, int channels = 2, float volume = 1.0f) {
    auto m = std::make_unique<Mixer>(RATE, channels, std::make_shared<std::atomic<float>>(volume));
    for (auto& v : voices) EXPECT_TRUE(m->add(v));
    return m;
  }

  void TearDown() override {
    for (auto& s : sessions_) s->dispose();
  }

  std::shared_ptr<Voice> keep(std::shared_ptr<Voice> s) {
    sessions_.push_back(s);
    return s;
  }

  TempDir dir_;
  std::vector<std::shared_ptr<Voice>> sessions_;
};

struct Call {
  PaStreamCallbackFlags flags;
  bool sounds;  // the buffer carries the voice
};

TEST_F(SessionTest, StatusFlagsDecideBetweenGoingOnAndFailing) {
  const std::string file = constant_file("level.wav", RATE * 10, {0.25f});
  const PaStreamCallbackFlags U = paOutputUnderflow, O = paOutputOverflow, P = paPrimingOutput;
  struct Case {
    std::string name;
    std::vector<Call> calls;  // 1000 frames each
    std::string error;
    int64_t underflows;
  };
  const std::vector<Call> seven_underflows(7, {U, true});
  auto then = [](std::vector<Call> a, const std::vector<Call>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"one second of underflowing buffers fails", then(seven_underflows, {{U, false}}), UNDERFLOWS, 8},
      {"a clean buffer restarts the count", then(then(seven_underflows, {{0, true}}), seven_underflows), "", 14},
      {"priming restarts the count too", then(then(seven_underflows, {{P, true}}), seven_underflows), "", 14},
      {"underflow with priming still counts", then(seven_underflows, {{U | P, false}}), UNDERFLOWS, 8},
      {"another flag fails at once", {{0, true}, {O, false}}, INTERRUPTED, 0},
      {"another flag with priming is accepted", {{O | P, true}, {0, true}}, "", 0},
      {"after a failure the voice stays silent", {{O, false}, {0, false}}, INTERRUPTED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = started(file, {});
    auto m = mixer({s});
    std::vector<float> out(2000);
    for (const Call& call : c.calls) {
      std::fill(out.begin(), out.end(), 9.0f);
      // The stream itself always goes on: a failure ends the voices, not the output.
      ASSERT_EQ(m->process(out.data(), 1000, call.flags), paContinue);
      const bool silent = std::all_of(out.begin(), out.end(), [](float x) { return x == 0.0f; });
      EXPECT_EQ(silent, !call.sounds);
    }
    EXPECT_EQ(s->error(), c.error);
    EXPECT_EQ(s->done(), !c.error.empty());
    EXPECT_EQ(m->output_underflows(), c.underflows);
    EXPECT_EQ(s->underrun_flags_total(), c.underflows);
  }
}

TEST_F(SessionTest, WhilePausedNothingAdvancesAndUnderflowsDoNotCount) {
  auto s = started(constant_file("level.wav", RATE * 10, {0.25f}), {});
  auto m = mixer({s});
  std::vector<float> out(2000);
  ASSERT_EQ(m->process(out.data(), 1000, 0), paContinue);
  EXPECT_EQ(s->position(), 1000);
  m->set_paused(true);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(m->process(out.data(), 1000, paOutputUnderflow), paContinue);
    EXPECT_EQ(out[0], 0.0f);
  }
  EXPECT_EQ(s->position(), 1000);
  EXPECT_EQ(m->output_underflows(), 0);
  EXPECT_EQ(s->error(), "");
  m->set_paused(false);
  ASSERT_EQ(m->process(out.data(), 1000, 0), paContinue);
  EXPECT_EQ(s->position(), 2000);
  EXPECT_FLOAT_EQ(out[0], 0.25f) << "resuming continues without a new fade";
}

TEST_F(SessionTest, StarvationIsToleratedForOneSecondOfFrames) {
  const std::string file = constant_file("level.wav", RATE * 10, {0.25f});
  std::vector<float> out(2000);
  {
    auto s = open(file, {});  // no decoder: nothing will ever be queued
    auto m = mixer({s});
    for (int i = 0; i < 7; ++i) m->process(out.data(), 1000, 0);
    EXPECT_EQ(s->starved_frames(), 7000);
    EXPECT_FALSE(s->done());
    m->process(out.data(), 1000, 0);
    EXPECT_EQ(s->error(), STARVED);
    EXPECT_TRUE(s->done());
    EXPECT_EQ(s->starved_frames_total(), 8000);
  }
  {
    auto s = open(file, {});
    auto m = mixer({s});
    for (int i = 0; i < 7; ++i) m->process(out.data(), 1000, 0);
    Voice::start_decoder(s);  // decoded audio arrives late
    ASSERT_TRUE(s->wait_ready(5.0));
    m->process(out.data(), 1000, 0);
    EXPECT_EQ(s->starved_frames(), 0);
    for (int i = 0; i < 3; ++i) m->process(out.data(), 1000, 0);
    EXPECT_EQ(s->error(), "");
  }
}

// Runs the mixer in uneven buffers until `last` is done; returns the output
// up to the end of `last`.
std::vector<float> play_out(Mixer& m, const Voice& last, int chunk, int max_frames) {
  std::vector<float> all;
  std::vector<float> out(static_cast<std::size_t>(chunk) * m.channels());
  for (int64_t copied = 0; copied < max_frames && !last.done(); copied += chunk) {
    m.process(out.data(), chunk, 0);
    const int64_t n = last.done() && last.ended() ? last.end_offset() : chunk;
    all.insert(all.end(), out.begin(), out.begin() + n * m.channels());
  }
  return all;
}

TEST_F(SessionTest, FadesGainVolumeAndChannelsAreAppliedToTheSegment) {
  const std::string file = constant_file("level.wav", 12000, {0.5f});
  const SessionSpec spec{.start = 1000, .end = 11000, .channels = 2, .fade_in = 1000, .fade_out = 2000,
                         .loop = false, .gain = 0.5f};
  auto s = started(file, spec);
  auto m = mixer({s}, 2, 0.8f);
  const std::vector<float> out = play_out(*m, *s, 777, 20000);
  ASSERT_EQ(out.size(), 2u * 10000);
  EXPECT_TRUE(s->ended());
  EXPECT_EQ(s->position(), 11000);
  const int64_t L = 10000;
  for (int64_t k = 0; k < L; ++k) {
    const double gain = std::clamp(std::min(k / 1000.0, (L - k) / 2000.0), 0.0, 1.0);
    ASSERT_NEAR(out[2 * k], 0.5 * gain * 0.5 * 0.8, 1e-6) << "frame " << k;
    ASSERT_EQ(out[2 * k], out[2 * k + 1]) << "mono is duplicated";
  }
  EXPECT_EQ(out[0], 0.0f) << "the first frame of a fade-in is silent";
  std::vector<float> after(200, 1.0f);
  m->process(after.data(), 100, 0);
  EXPECT_EQ(after[0], 0.0f) << "an ended voice adds nothing";
}

TEST_F(SessionTest, StereoGoingToOneChannelIsTheMean) {
  auto s = started(constant_file("stereo.wav", 5000, {0.2f, 0.6f}), {.channels = 1});
  auto m = mixer({s}, 1);
  const std::vector<float> out = play_out(*m, *s, 1024, 5000);
  ASSERT_EQ(out.size(), 5000u);
  for (float x : out) ASSERT_NEAR(x, 0.4f, 1e-6);
}

// A new volume starts in the next buffer and glides there over a few
// milliseconds: a step (a slider jump, a remote "volume 0") is a click.
TEST_F(SessionTest, VolumeChangesGlideFromTheNextBuffer) {
  const std::string file = constant_file("level.wav", RATE * 10, {0.5f});
  struct Case {
    const char* what;
    std::function<void(std::atomic<float>&, Voice&)> change;
  };
  const auto ramp = static_cast<std::size_t>(std::ceil(VOLUME_RAMP_SECONDS * RATE));
  for (const Case& c : {Case{"the master volume", [](std::atomic<float>& v, Voice&) { v.store(0.0f); }},
                        Case{"the cue's own level", [&](std::atomic<float>&, Voice& s) {
                               s.request_gain(0.0f, static_cast<int64_t>(ramp));
                             }}}) {
    SCOPED_TRACE(c.what);
    auto s = started(file, {});
    auto volume = std::make_shared<std::atomic<float>>(1.0f);
    Mixer m(RATE, 2, volume);
    ASSERT_TRUE(m.add(s));
    std::vector<float> out(2000);
    m.process(out.data(), 1000, 0);
    EXPECT_FLOAT_EQ(out[1998], 0.5f);
    c.change(*volume, *s);
    m.process(out.data(), 1000, 0);
    EXPECT_LT(out[0], 0.5f);
    EXPECT_GT(out[0], 0.4f);
    for (std::size_t f = 1; f < 1000; ++f) {
      ASSERT_LE(std::abs(out[f * 2] - out[(f - 1) * 2]), 0.5f / static_cast<float>(ramp) + 1e-5f) << "frame " << f;
    }
    EXPECT_FLOAT_EQ(out[ramp * 2], 0.0f);
    EXPECT_FLOAT_EQ(out[1998], 0.0f);
  }
}

TEST_F(SessionTest, LoopingDecodesEveryPassAgainWithItsFades) {
  const std::string file = constant_file("level.wav", 8000, {0.5f});
  auto s = started(file, {.start = 2000, .end = 5000, .channels = 1, .fade_in = 500, .fade_out = 500, .loop = true});
  auto m = mixer({s}, 1);
  std::vector<float> out(3000);
  for (int pass = 0; pass < 5; ++pass) {
    m->process(out.data(), 2999, 0);
    EXPECT_EQ(s->position(), 4999);
    EXPECT_EQ(out[0], 0.0f) << "pass " << pass << " fades in again";
    EXPECT_FLOAT_EQ(out[1500], 0.5f);
    EXPECT_NEAR(out[2998], 0.5f * 2.0f / 500.0f, 1e-7);
    m->process(out.data(), 1, 0);
    EXPECT_EQ(s->position(), 5000) << "a pass reaches the segment end";
    // The next pass starts from the segment start again.
    ASSERT_TRUE(wait_sleeping([&] { return s->queued_blocks() > 0; }, 2.0));
  }
  m->process(out.data(), 10, 0);
  EXPECT_EQ(s->position(), 2010);
  EXPECT_FALSE(s->done());
}

TEST_F(SessionTest, DecoderFailuresStopThePlayback) {
  std::vector<float> samples(20000, 0.1f);
  samples[9000] = std::numeric_limits<float>::quiet_NaN();
  const auto nan_file = dir_ / "nan.wav";
  write_float_wav(nan_file, samples, RATE, 1);
  // Stereo to stereo and mono to mono are decoded straight into the ring,
  // mono to stereo through the channel mapping: both check every sample.
  std::vector<float> stereo(40000, 0.1f);
  stereo[2 * 9000 + 1] = std::numeric_limits<float>::infinity();
  const auto inf_file = dir_ / "inf.wav";
  write_float_wav(inf_file, stereo, RATE, 2);
  const std::string short_file = constant_file("short.wav", 9000, {0.1f});
  const std::string invalid =
      "Audio playback stopped because the file could not be decoded. The audio file contains invalid samples.";
  struct Case {
    std::string file;
    int64_t end;  // past the file's end: the header claimed more
    int channels;
    std::string error;
  };
  const std::vector<Case> cases = {
      {nan_file.string(), -1, 2, invalid},
      {nan_file.string(), -1, 1, invalid},
      {inf_file.string(), -1, 2, invalid},
      {short_file, 15000, 2,
       "Audio playback stopped because the file could not be decoded. The audio file ended unexpectedly and may "
       "be damaged."},
      {short_file, 15000, 1,
       "Audio playback stopped because the file could not be decoded. The audio file ended unexpectedly and may "
       "be damaged."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " to " + std::to_string(c.channels) + " channels: " + c.error);
    auto s = open(c.file, {.end = c.end, .channels = c.channels});
    Voice::start_decoder(s);
    ASSERT_TRUE(s->wait_ready(5.0));
    auto m = mixer({s}, c.channels);
    std::vector<float> out(4000);
    for (int i = 0; i < 40 && !s->done(); ++i) {
      m->process(out.data(), 1000, 0);
      wait_sleeping([&] { return s->queued_blocks() > 0 || s->has_error(); }, 2.0);
    }
    EXPECT_TRUE(s->done());
    EXPECT_EQ(s->error(), c.error);
    EXPECT_LE(s->position(), 9000) << "nothing past the damage is played";
  }
}

// Samples beyond full scale in the file are limited to it as they are
// decoded, on the path straight into the ring and through the mapping and
// the fades alike. The mixer's volume of 0.5 shows it: limited after the
// sum they would be 0.75.
TEST_F(SessionTest, DecodedSamplesAreLimitedToFullScale) {
  struct Case {
    std::vector<float> levels;  // one frame of the file, repeated
    int channels;
    int64_t fade_in;
  };
  for (const Case& c : {Case{{1.5f, -1.5f}, 2, 0}, Case{{1.5f}, 1, 0}, Case{{-1.5f}, 2, 0},
                        Case{{1.5f, -1.5f}, 2, 3000}}) {
    SCOPED_TRACE(std::to_string(c.levels.size()) + " to " + std::to_string(c.channels) + " channels, fade-in " +
                 std::to_string(c.fade_in));
    auto s = started(constant_file("loud.wav", 10000, c.levels), {.channels = c.channels, .fade_in = c.fade_in});
    auto m = mixer({s}, c.channels, 0.5f);
    const std::vector<float> out = play_out(*m, *s, 1000, 20000);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(10000 * c.channels));
    for (int64_t f = 0; f < 10000; ++f) {
      for (int ch = 0; ch < c.channels; ++ch) {
        const float x = out[static_cast<std::size_t>(f * c.channels + ch)];
        const float level = c.levels[c.levels.size() == 1 ? 0 : static_cast<std::size_t>(ch)];
        if (f >= c.fade_in) {
          ASSERT_EQ(x, level > 0 ? 0.5f : -0.5f) << "frame " << f;
        } else {
          ASSERT_LE(std::abs(x), 0.5f) << "frame " << f;
        }
      }
    }
  }
}

// On a sound-server stream a voice's ring also keeps the queued span until
// it is heard, and a full ring's decoder sleeps until a batch of slots is
// free. Mixed in real time at a real rate, with what is heard the queue
// behind, the voice never starves and stays decoded ahead by at least the
// queue plus the margin (what a change written over the queue mixes at once).
TEST_F(SessionTest, ADeepQueueVoiceStaysDecodedAheadOfTheQueue) {
  constexpr int rate = 48000;
  write_float_wav(dir_ / "deep.wav", std::vector<float>(static_cast<std::size_t>(rate) * 2 * 3, 0.25f), rate, 2);
  auto s = started((dir_ / "deep.wav").string(), {.loop = true});  // the ring full
  Mixer m(rate, 2, nullptr, true);
  ASSERT_TRUE(m.add(s));
  const auto queue = static_cast<int64_t>(std::llround(SINK_QUEUE_SECONDS * rate));
  const auto margin = static_cast<int64_t>(std::llround(SINK_MARGIN_SECONDS * rate));
  constexpr int refill = rate / 100;
  std::vector<float> out(static_cast<std::size_t>(refill) * 2);
  int64_t least_ahead = std::numeric_limits<int64_t>::max();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 400; ++i) {  // 4 s: the queue fills, then several of the decoder's batches
    std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * i));
    m.process(out.data(), refill, 0);
    ASSERT_EQ(out[out.size() - 1], 0.25f) << "refill " << i;
    m.publish_heard(m.frame() - queue);
    // The block in use counts in the ring: the frames after it are ahead for sure.
    least_ahead = std::min<int64_t>(least_ahead, static_cast<int64_t>(s->queued_blocks() - 1) * BLOCK_FRAMES);
  }
  EXPECT_GE(least_ahead, queue + margin);
}

// A follow-up's first frame comes on the frame after its predecessor's last,
// in whatever buffer that falls, also when a whole cue is shorter than a
// buffer (1 -> 2 -> 3 with 2 inside one buffer).
TEST_F(SessionTest, FollowUpsStartOnTheNextFrame) {
  struct Case {
    int64_t first, second, third;
    int chunk;
  };
  for (const Case& c : {Case{5000, 3000, 4000, 777}, Case{4100, 300, 2000, 1000}, Case{2048, 2048, 100, 2048}}) {
    SCOPED_TRACE(std::to_string(c.second) + " in buffers of " + std::to_string(c.chunk));
    auto a = started(constant_file("a.wav", c.first, {0.25f}), {.channels = 1});
    auto b = started(constant_file("b.wav", c.second, {0.5f}), {.channels = 1});
    auto d = started(constant_file("c.wav", c.third, {0.75f}), {.channels = 1});
    b->follow(a);
    d->follow(b);
    // Added out of order: the mixer must not depend on slot order.
    auto m = mixer({d, b, a}, 1);
    const std::vector<float> out = play_out(*m, *d, c.chunk, 100000);
    ASSERT_EQ(static_cast<int64_t>(out.size()), c.first + c.second + c.third);
    for (int64_t i = 0; i < static_cast<int64_t>(out.size()); ++i) {
      const float want = i < c.first ? 0.25f : i < c.first + c.second ? 0.5f : 0.75f;
      ASSERT_EQ(out[i], want) << "frame " << i;
    }
    EXPECT_TRUE(b->ended());
  }
}

TEST_F(SessionTest, AFollowUpOfAStoppedOrFailedCueNeverSounds) {
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failed" : "stopped");
    auto a = started(constant_file("a.wav", RATE * 5, {0.25f}), {.channels = 1});
    auto b = started(constant_file("b.wav", RATE, {0.5f}), {.channels = 1});
    b->follow(a);
    auto m = mixer({a, b}, 1);
    std::vector<float> out(1000);
    m->process(out.data(), 1000, 0);
    if (fail) {
      m->process(out.data(), 1000, paOutputOverflow);
    } else {
      a->request_ramp(10);
    }
    for (int i = 0; i < 5; ++i) {
      m->process(out.data(), 1000, 0);
      EXPECT_LT(*std::max_element(out.begin() + 20, out.end()), 1e-9f);
    }
    EXPECT_TRUE(a->done());
    EXPECT_FALSE(a->ended());
    EXPECT_TRUE(b->done());
    EXPECT_FALSE(b->started());
  }
}

// A ramp falls linearly from the level heard to silence over its frames; a
// shorter request during a longer ramp (a second Fade All, a Stop) wins, a
// longer one does not stretch it. Other voices are mixed beside it untouched.
TEST_F(SessionTest, RampsEndVoicesWithoutAJump) {
  struct Case {
    std::string name;
    int64_t first;          // requested before the first buffer
    int64_t second;         // requested after 500 frames; -1 none
    int64_t silent_after;   // frames into the buffer run until silence
  };
  const std::vector<Case> cases = {
      {"stop ramp", 40, -1, 40},
      {"fade then a shorter stop", 4000, 40, 540},
      {"a longer request does not stretch a ramp", 1000, 4000, 1000},
      {"at once", 0, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fading = started(constant_file("loud.wav", RATE * 5, {1.0f}), {.channels = 1});
    auto beside = started(constant_file("quiet.wav", RATE * 5, {0.125f}), {.channels = 1});
    auto m = mixer({fading, beside}, 1);
    fading->request_ramp(c.first, true);
    EXPECT_TRUE(fading->fading());
    std::vector<float> all;
    std::vector<float> out(500);
    for (int i = 0; i < 12; ++i) {
      if (i == 1 && c.second >= 0) fading->request_ramp(c.second);
      m->process(out.data(), 500, 0);
      all.insert(all.end(), out.begin(), out.end());
    }
    // The first voice was never started: a ramp requested before its first
    // buffer ends it at once without sound, as a follow-up cleared early.
    if (c.first == 0) {
      EXPECT_EQ(all[0], 0.125f);
    }
    for (std::size_t i = 1; i < all.size(); ++i) {
      ASSERT_LE(std::abs(all[i] - all[i - 1]), 1.0f / std::min<int64_t>(c.first > 0 ? c.first : 1, 40) + 1e-5f)
          << "jump at frame " << i;
    }
    for (std::size_t i = static_cast<std::size_t>(c.silent_after); i < all.size(); ++i) {
      ASSERT_FLOAT_EQ(all[i], 0.125f) << "only the other voice is left at frame " << i;
    }
    EXPECT_TRUE(fading->done());
    EXPECT_FALSE(fading->ended());
    EXPECT_FALSE(beside->done());
  }
}

TEST_F(SessionTest, AHeadIsContinuedByTheDecoderSampleForSample) {
  // Longer than a head in every format, so the decoder takes over mid-file.
  testing::make_tone_wav(dir_ / "tone.wav", {{1.5, 0.7, 440.0}}, 44100, 2);
  testing::encode_mp3(dir_ / "tone.wav", dir_ / "tone.mp3");
  testing::encode_ogg(dir_ / "tone.wav", dir_ / "tone.ogg");
  for (const std::string name : {"tone.wav", "tone.mp3", "tone.ogg"}) {
    for (const double start : {0.0, 0.25}) {
      SCOPED_TRACE(name + " from " + std::to_string(start));
      const std::string path = (dir_ / name).string();
      auto head = decode_head(path, start);
      ASSERT_NE(head, nullptr);
      EXPECT_LE(head->bytes(), PREROLL_BYTES_PER_TILE);
      EXPECT_EQ(head->frames, head_frames_for(2));
      EXPECT_TRUE(head_is_current(*head));

      auto render_all = [&](bool with_head) {
        SF_INFO info{};
        SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
        VoiceParams p;
        p.path = path;
        p.start = static_cast<int64_t>(std::floor(start * info.samplerate));
        p.end = info.frames;
        p.rate = info.samplerate;
        p.file_channels = info.channels;
        p.channels = 2;
        if (with_head) {
          sf_close(f);
          p.head = head;
        } else {
          if (p.start > 0) sf_seek(f, p.start, SEEK_SET);
          p.source = f;
        }
        auto v = keep(std::make_shared<Voice>(std::move(p)));
        if (with_head) EXPECT_FALSE(v->prime_from_head());
        Voice::start_decoder(v);
        Mixer m(info.samplerate, 2, nullptr);
        EXPECT_TRUE(m.add(v));
        std::vector<float> all, out(2 * 1000);
        while (!v->done()) {
          wait_sleeping([&] { return v->queued_blocks() >= 2 || v->done() || v->has_error(); }, 2.0);
          m.process(out.data(), 1000, 0);
          all.insert(all.end(), out.begin(), out.end());
        }
        EXPECT_TRUE(v->ended()) << v->error();
        EXPECT_EQ(v->starved_frames_total(), 0);
        return all;
      };
      const std::vector<float> plain = render_all(false);
      const std::vector<float> headed = render_all(true);
      ASSERT_EQ(plain.size(), headed.size());
      for (std::size_t i = 0; i < plain.size(); ++i) ASSERT_EQ(plain[i], headed[i]) << "sample " << i;
    }
  }
  // A changed file is not played from its old head.
  auto head = decode_head((dir_ / "tone.wav").string(), 0.0);
  testing::make_tone_wav(dir_ / "tone.wav", {{0.5, 0.2}}, 44100, 2);
  EXPECT_FALSE(head_is_current(*head));
  EXPECT_EQ(decode_head((dir_ / "missing.wav").string(), 0.0), nullptr);
  EXPECT_EQ(decode_head((dir_ / "tone.wav").string(), 5.0), nullptr) << "start past the end";
}

// A rewritable mixer (the sound server's deep queue): after mixing ahead,
// a change is taken in at a frame inside what was mixed, and mixing on from
// there gives what a mixer that had the change at that frame gives; before
// it, nothing differs. Noise shows any frame repeated or skipped.
TEST_F(SessionTest, ARewriteFromInsideTheQueueIsExact) {
  uint32_t seed = 99;
  write_float_wav(dir_ / "noise.wav", testing::noise(RATE * 3, 0.5f, seed), RATE, 1);
  const std::string file = (dir_ / "noise.wav").string();
  const std::string other = constant_file("quiet.wav", RATE * 3, {0.125f});
  constexpr int64_t QUEUED = 6000;  // mixed ahead when the change comes
  constexpr int CHUNK = 441;
  auto mix = [](Mixer& m, int64_t frames, int chunk) {
    std::vector<float> out;
    std::vector<float> buffer(static_cast<std::size_t>(chunk));
    for (int64_t done = 0; done < frames;) {
      const auto n = static_cast<unsigned long>(std::min<int64_t>(chunk, frames - done));
      m.process(buffer.data(), n, 0);
      out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      done += static_cast<int64_t>(n);
    }
    return out;
  };
  struct Case {
    std::string name;
    int64_t at;  // the re-render point
    // Before the first mix (e.g. a fade already running); may be empty.
    std::function<void(Mixer&, std::vector<std::shared_ptr<Voice>>&)> before;
    std::function<void(Mixer&, std::vector<std::shared_ptr<Voice>>&)> change;
    // The frame `f` (from the start) of the rewritten mix, given the first mix.
    std::function<float(const std::vector<float>& first, int64_t f)> want;
  };
  auto volume = std::make_shared<std::atomic<float>>(1.0f);
  const auto ramp = static_cast<int64_t>(std::ceil(VOLUME_RAMP_SECONDS * RATE));
  const std::vector<Case> cases = {
      {"no change: the same mix", 2500, {}, [](Mixer&, auto&) {},
       [](const auto& first, int64_t f) { return first[static_cast<std::size_t>(f)]; }},
      {"a stop ramp across a block boundary", BLOCK_FRAMES - 10, {},
       [](Mixer&, auto& v) { v[0]->request_ramp(40); },
       [](const auto& first, int64_t f) {
         const int64_t k = f - (BLOCK_FRAMES - 10);
         if (k < 0) return first[static_cast<std::size_t>(f)];
         const float quiet = 0.125f;
         if (k >= 40) return quiet;
         return (first[static_cast<std::size_t>(f)] - quiet) * (1.0f - static_cast<float>(k + 1) / 40.0f) + quiet;
       }},
      {"a fade running across the re-render point", 3000,
       [](Mixer&, auto& v) { v[0]->request_ramp(8000, true); }, [](Mixer&, auto&) {},
       [](const auto& first, int64_t f) { return first[static_cast<std::size_t>(f)]; }},
      {"a level change", 1234, {}, [&](Mixer&, auto&) { volume->store(0.5f); },
       [&](const auto& first, int64_t f) {
         const int64_t k = f - 1234;
         if (k < 0) return first[static_cast<std::size_t>(f)];
         const float g = k + 1 >= ramp ? 0.5f : 1.0f - 0.5f * static_cast<float>(k + 1) / static_cast<float>(ramp);
         return first[static_cast<std::size_t>(f)] * g;
       }},
      {"one cue's level, the other cue unchanged", 1234, {}, [&](Mixer&, auto& v) { v[1]->request_gain(2.0f, ramp); },
       [&](const auto& first, int64_t f) {
         const int64_t k = f - 1234;
         if (k < 0) return first[static_cast<std::size_t>(f)];
         const float g = k + 1 >= ramp ? 2.0f : 1.0f + static_cast<float>(k + 1) / static_cast<float>(ramp);
         return first[static_cast<std::size_t>(f)] + 0.125f * (g - 1.0f);
       }},
      {"a cue's level gliding across a block boundary, under a master glide", BLOCK_FRAMES - 50, {},
       [&](Mixer&, auto& v) {
         v[0]->request_gain(0.0f, ramp);
         volume->store(0.5f);
       },
       [&](const auto& first, int64_t f) {
         const int64_t k = f - (BLOCK_FRAMES - 50);
         if (k < 0) return first[static_cast<std::size_t>(f)];
         const float t = k + 1 >= ramp ? 1.0f : static_cast<float>(k + 1) / static_cast<float>(ramp);
         return ((first[static_cast<std::size_t>(f)] - 0.125f) * (1.0f - t) + 0.125f) * (1.0f - 0.5f * t);
       }},
      {"a pause", 3500, {}, [](Mixer& m, auto&) { m.set_paused(true); },
       [](const auto& first, int64_t f) { return f < 3500 ? first[static_cast<std::size_t>(f)] : 0.0f; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    volume->store(1.0f);
    std::vector<std::shared_ptr<Voice>> v = {started(file, {.channels = 1}), started(other, {.channels = 1})};
    Mixer m(RATE, 1, volume, true);
    for (auto& x : v) ASSERT_TRUE(m.add(x));
    if (c.before) c.before(m, v);
    std::vector<float> first = mix(m, QUEUED, CHUNK);
    c.change(m, v);
    ASSERT_EQ(m.rewind(c.at), c.at);
    std::vector<float> again(first.begin(), first.begin() + c.at);
    const std::vector<float> rest = mix(m, QUEUED - c.at, 1000);
    again.insert(again.end(), rest.begin(), rest.end());
    ASSERT_EQ(again.size(), first.size());
    for (int64_t f = 0; f < QUEUED; ++f) {
      ASSERT_NEAR(again[static_cast<std::size_t>(f)], c.want(first, f), 1e-6f) << "frame " << f;
    }
  }
}

// Starvation over a span rendered again by a rewrite is counted once: the
// total is what the listener heard starve.
TEST_F(SessionTest, StarvationOverARewrittenSpanIsCountedOnce) {
  auto s = open(constant_file("level.wav", RATE * 10, {0.25f}), {.channels = 1});  // no decoder
  Mixer m(RATE, 1, nullptr, true);
  ASSERT_TRUE(m.add(s));
  std::vector<float> out(3000);
  m.process(out.data(), 3000, 0);
  ASSERT_EQ(m.rewind(1000), 1000);
  m.process(out.data(), 2000, 0);
  m.publish_heard(3000);
  EXPECT_LE(s->starved_frames_total(), 3000);
  EXPECT_GT(s->starved_frames_total(), 3000 - CHECKPOINT_FRAMES);
}

// A follow-up armed, or a cue started, while the part where it must begin
// is queued already: the rewrite puts its first frame exactly there, and
// the controller hears of the hand-over only when the queue reaches it.
TEST_F(SessionTest, ARewriteStartsCuesInsideTheQueue) {
  constexpr int64_t FIRST = 3000;
  auto a = started(constant_file("a.wav", FIRST, {0.25f}), {.channels = 1});
  auto b = started(constant_file("b.wav", 4000, {0.5f}), {.channels = 1});
  auto go = started(constant_file("go.wav", 4000, {0.125f}), {.channels = 1});
  Mixer m(RATE, 1, nullptr, true);
  ASSERT_TRUE(m.add(a));
  std::vector<float> out(6000);
  m.process(out.data(), 2000, 0);
  m.process(out.data() + 2000, 4000, 0);
  EXPECT_EQ(out[3100], 0.0f);
  m.publish_heard(1000);
  EXPECT_FALSE(a->ended()) << "the end is still queued";
  b->follow(a);
  ASSERT_TRUE(m.add(b));
  ASSERT_EQ(m.rewind(1500), 1500);
  m.process(out.data() + 1500, 4500, 0);
  for (int64_t f = 0; f < 6000; ++f) {
    ASSERT_EQ(out[static_cast<std::size_t>(f)], f < FIRST ? 0.25f : 0.5f) << "frame " << f;
  }
  m.publish_heard(FIRST - 300);
  EXPECT_FALSE(a->ended());
  EXPECT_FALSE(b->started());
  m.publish_heard(FIRST + 300);
  EXPECT_TRUE(a->ended());
  EXPECT_TRUE(b->started());
  EXPECT_GT(b->position(), 0);
  // A GO at 4500: it sounds from that frame beside b.
  ASSERT_TRUE(m.add(go));
  ASSERT_EQ(m.rewind(4500), 4500);
  m.process(out.data() + 4500, 1500, 0);
  for (int64_t f = 4000; f < 6000; ++f) {
    ASSERT_EQ(out[static_cast<std::size_t>(f)], f < 4500 ? 0.5f : 0.625f) << "frame " << f;
  }
  // A rewrite never reaches back before a change already taken in.
  EXPECT_EQ(m.rewind(4000), 4500);
  m.process(out.data() + 4500, 1500, 0);
}

TEST(BlockRing, HandsBlocksOverInOrderBetweenTwoThreads) {
  auto ring = std::make_unique<BlockRing>();
  constexpr int64_t COUNT = 20000;
  std::thread producer([&] {
    for (int64_t i = 0; i < COUNT;) {
      DecodedBlock* b = ring->writable();
      if (!b) {
        std::this_thread::yield();
        continue;
      }
      b->position = i;
      b->frames = static_cast<int>(i % BLOCK_FRAMES) + 1;
      b->data[0] = static_cast<float>(i);
      ring->publish();
      ++i;
    }
  });
  int64_t expected = 0;
  while (expected < COUNT) {
    DecodedBlock* b = ring->readable();
    if (!b) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_LE(ring->size(), BUFFER_BLOCKS);
    ASSERT_EQ(b->position, expected);
    ASSERT_EQ(b->frames, static_cast<int>(expected % BLOCK_FRAMES) + 1);
    ASSERT_EQ(b->data[0], static_cast<float>(expected));
    ring->consume();
    ++expected;
  }
  producer.join();
  EXPECT_EQ(ring->size(), 0);
}

TEST(FinishNotifier, DeliversEachEndOnceAndNeverAfterItsListenerIsRemoved) {
  FinishNotifier notifier;
  notifier.notify();  // no listener yet: dropped, not saved for later
  std::atomic<int> calls{0};
  notifier.set_listener([&] { calls.fetch_add(1); });
  for (int i = 0; i < 3; ++i) notifier.notify();
  ASSERT_TRUE(wait_sleeping([&] { return calls.load() == 3; }, 5.0));

  // Removing the listener waits for a call in progress, and no call starts
  // afterwards: the captured state may be destroyed right away.
  auto alive = std::make_unique<std::atomic<bool>>(false);
  std::atomic<bool> entered{false};
  notifier.set_listener([&, flag = alive.get()] {
    flag->store(true);
    entered.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    flag->store(false);
  });
  notifier.notify();
  ASSERT_TRUE(wait_sleeping([&] { return entered.load(); }, 5.0));
  notifier.set_listener({});
  EXPECT_FALSE(alive->load()) << "the listener was still running";
  alive.reset();
  notifier.notify();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // A new listener starts afresh.
  calls = 0;
  notifier.set_listener([&] { calls.fetch_add(1); });
  notifier.notify();
  ASSERT_TRUE(wait_sleeping([&] { return calls.load() == 1; }, 5.0));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace vantrel::detail
