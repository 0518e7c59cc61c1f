// The playback session driven without a device: the decoder thread fills the
// ring from a real file and the tests call the output callback's logic with
// chosen status flags, so every path of the callback is reached on purpose.
#include "core/audio/routed_audio_session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "audio_support.h"

namespace vantrel::detail {
namespace {

using vantrel::testing::TempDir;
using vantrel::testing::wait_until;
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
  float volume = 1.0f;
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

  std::shared_ptr<PlaybackSession> open(const std::string& path, const SessionSpec& spec) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(f, nullptr);
    sf_seek(f, spec.start, SEEK_SET);
    SessionParams p;
    p.source = f;
    p.file_channels = info.channels;
    p.start = spec.start;
    p.end = spec.end < 0 ? info.frames : spec.end;
    p.rate = info.samplerate;
    p.channels = spec.channels;
    p.fade_in = spec.fade_in;
    p.fade_out = spec.fade_out;
    p.loop = spec.loop;
    p.volume = std::make_shared<std::atomic<float>>(spec.volume);
    return std::make_shared<PlaybackSession>(std::move(p));
  }

  // Opens and decodes until the ring is full (or the final block is in).
  std::shared_ptr<PlaybackSession> started(const std::string& path, const SessionSpec& spec) {
    auto s = open(path, spec);
    PlaybackSession::start_decoder(s);
    EXPECT_TRUE(s->wait_ready(5.0));
    const int64_t length = s->params().end - s->params().start;
    const int64_t blocks = spec.loop ? BUFFER_BLOCKS : std::min<int64_t>(BUFFER_BLOCKS, (length + BLOCK_FRAMES - 1) / BLOCK_FRAMES);
    EXPECT_TRUE(wait_until([&] { return s->queued_blocks() == blocks || s->has_error(); }, 5.0));
    return s;
  }

  void TearDown() override {
    for (auto& s : sessions_) s->dispose();
  }

  std::shared_ptr<PlaybackSession> keep(std::shared_ptr<PlaybackSession> s) {
    sessions_.push_back(s);
    return s;
  }

  TempDir dir_;
  std::vector<std::shared_ptr<PlaybackSession>> sessions_;
};

struct Call {
  PaStreamCallbackFlags flags;
  int expected;  // paContinue / paComplete / paAbort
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
  const std::vector<Call> seven_underflows(7, {U, paContinue});
  auto then = [](std::vector<Call> a, const std::vector<Call>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"one second of underflowing buffers fails", then(seven_underflows, {{U, paAbort}}), UNDERFLOWS, 8},
      {"a clean buffer restarts the count", then(then(seven_underflows, {{0, paContinue}}), seven_underflows), "",
       14},
      {"priming restarts the count too", then(then(seven_underflows, {{P, paContinue}}), seven_underflows), "", 14},
      {"underflow with priming still counts", then(seven_underflows, {{U | P, paAbort}}), UNDERFLOWS, 8},
      {"another flag fails at once", {{0, paContinue}, {O, paAbort}}, INTERRUPTED, 0},
      {"another flag with priming is accepted", {{O | P, paContinue}, {0, paContinue}}, "", 0},
      {"after a failure every buffer aborts", {{O, paAbort}, {0, paAbort}}, INTERRUPTED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = keep(started(file, {}));
    std::vector<float> out(2000);
    for (const Call& call : c.calls) {
      std::fill(out.begin(), out.end(), 9.0f);
      const int result = s->process(out.data(), 1000, call.flags);
      ASSERT_EQ(result, call.expected);
      const bool silent = std::all_of(out.begin(), out.end(), [](float x) { return x == 0.0f; });
      EXPECT_EQ(silent, result == paAbort) << "aborting buffers are silent, others carry the signal";
    }
    EXPECT_EQ(s->error(), c.error);
    EXPECT_EQ(s->output_underflows(), c.underflows);
  }
}

TEST_F(SessionTest, WhilePausedNothingAdvancesAndUnderflowsDoNotCount) {
  auto s = keep(started(constant_file("level.wav", RATE * 10, {0.25f}), {}));
  std::vector<float> out(2000);
  ASSERT_EQ(s->process(out.data(), 1000, 0), paContinue);
  EXPECT_EQ(s->position(), 1000);
  s->set_paused(true);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(s->process(out.data(), 1000, paOutputUnderflow), paContinue);
    EXPECT_EQ(out[0], 0.0f);
  }
  EXPECT_EQ(s->position(), 1000);
  EXPECT_EQ(s->output_underflows(), 0);
  EXPECT_EQ(s->error(), "");
  s->set_paused(false);
  ASSERT_EQ(s->process(out.data(), 1000, 0), paContinue);
  EXPECT_EQ(s->position(), 2000);
  EXPECT_FLOAT_EQ(out[0], 0.25f) << "resuming continues without a new fade";
}

TEST_F(SessionTest, StarvationIsToleratedForOneSecondOfFrames) {
  const std::string file = constant_file("level.wav", RATE * 10, {0.25f});
  std::vector<float> out(2000);
  {
    auto s = keep(open(file, {}));  // no decoder: nothing will ever be queued
    for (int i = 0; i < 7; ++i) ASSERT_EQ(s->process(out.data(), 1000, 0), paContinue);
    EXPECT_EQ(s->starved_frames(), 7000);
    EXPECT_EQ(s->process(out.data(), 1000, 0), paAbort);
    EXPECT_EQ(s->error(), STARVED);
  }
  {
    auto s = keep(open(file, {}));
    for (int i = 0; i < 7; ++i) ASSERT_EQ(s->process(out.data(), 1000, 0), paContinue);
    PlaybackSession::start_decoder(s);  // decoded audio arrives late
    ASSERT_TRUE(s->wait_ready(5.0));
    ASSERT_EQ(s->process(out.data(), 1000, 0), paContinue);
    EXPECT_EQ(s->starved_frames(), 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(s->process(out.data(), 1000, 0), paContinue);
    EXPECT_EQ(s->error(), "");
  }
}

// Runs the callback in uneven buffers until it completes; returns the
// output and checks the position after every buffer.
std::vector<float> play_out(PlaybackSession& s, int chunk, int max_frames) {
  std::vector<float> all;
  std::vector<float> out(static_cast<std::size_t>(chunk) * s.params().channels);
  int64_t copied = 0;
  while (copied < max_frames) {
    const int result = s.process(out.data(), chunk, 0);
    EXPECT_NE(result, paAbort) << s.error();
    if (result == paAbort) break;
    const int64_t n = std::min<int64_t>(chunk, s.params().end - s.params().start - copied);
    all.insert(all.end(), out.begin(), out.begin() + n * s.params().channels);
    copied += n;
    EXPECT_EQ(s.position(), s.params().start + copied);
    if (result == paComplete) break;
  }
  return all;
}

TEST_F(SessionTest, FadesVolumeAndChannelsAreAppliedToTheSegment) {
  const std::string file = constant_file("level.wav", 12000, {0.5f});
  const SessionSpec spec{.start = 1000, .end = 11000, .channels = 2, .fade_in = 1000, .fade_out = 2000,
                         .loop = false, .volume = 0.5f};
  auto s = keep(started(file, spec));
  const std::vector<float> out = play_out(*s, 777, 20000);
  ASSERT_EQ(out.size(), 2u * 10000);
  EXPECT_TRUE(s->ended());
  EXPECT_EQ(s->position(), 11000);
  const int64_t L = 10000;
  for (int64_t k = 0; k < L; ++k) {
    const double gain = std::clamp(std::min(k / 1000.0, (L - k) / 2000.0), 0.0, 1.0);
    ASSERT_NEAR(out[2 * k], 0.5 * gain * 0.5, 1e-6) << "frame " << k;
    ASSERT_EQ(out[2 * k], out[2 * k + 1]) << "mono is duplicated";
  }
  EXPECT_EQ(out[0], 0.0f) << "the first frame of a fade-in is silent";
  EXPECT_NEAR(out[2 * (L - 1)], 0.25 / 2000.0, 1e-9) << "the last frame has gain 1/fade_out";
  std::vector<float> after(200, 1.0f);
  EXPECT_EQ(s->process(after.data(), 100, 0), paComplete) << "an ended playback completes";
  EXPECT_EQ(after[0], 0.0f);
}

TEST_F(SessionTest, StereoGoingToOneChannelIsTheMean) {
  auto s = keep(started(constant_file("stereo.wav", 5000, {0.2f, 0.6f}), {.channels = 1}));
  const std::vector<float> out = play_out(*s, 1024, 5000);
  ASSERT_EQ(out.size(), 5000u);
  for (float x : out) ASSERT_NEAR(x, 0.4f, 1e-6);
}

TEST_F(SessionTest, VolumeChangesTakeEffectInTheNextBuffer) {
  const std::string file = constant_file("level.wav", RATE * 10, {0.5f});
  auto s = keep(started(file, {}));
  std::vector<float> out(2000);
  s->process(out.data(), 1000, 0);
  EXPECT_FLOAT_EQ(out[1998], 0.5f);
  s->params().volume->store(0.5f);
  s->process(out.data(), 1000, 0);
  EXPECT_FLOAT_EQ(out[0], 0.25f);
}

TEST_F(SessionTest, LoopingDecodesEveryPassAgainWithItsFades) {
  const std::string file = constant_file("level.wav", 8000, {0.5f});
  auto s = keep(started(file, {.start = 2000, .end = 5000, .channels = 1, .fade_in = 500, .fade_out = 500,
                               .loop = true}));
  std::vector<float> out(3000);
  for (int pass = 0; pass < 5; ++pass) {
    ASSERT_EQ(s->process(out.data(), 2999, 0), paContinue);
    EXPECT_EQ(s->position(), 4999);
    EXPECT_EQ(out[0], 0.0f) << "pass " << pass << " fades in again";
    EXPECT_FLOAT_EQ(out[1500], 0.5f);
    EXPECT_NEAR(out[2998], 0.5f * 2.0f / 500.0f, 1e-7);
    ASSERT_EQ(s->process(out.data(), 1, 0), paContinue);
    EXPECT_EQ(s->position(), 5000) << "a pass reaches the segment end";
    // The next pass starts from the segment start again.
    ASSERT_TRUE(wait_until([&] { return s->queued_blocks() > 0; }, 2.0));
  }
  ASSERT_EQ(s->process(out.data(), 10, 0), paContinue);
  EXPECT_EQ(s->position(), 2010);
  EXPECT_FALSE(s->ended());
}

TEST_F(SessionTest, DecoderFailuresStopThePlayback) {
  std::vector<float> samples(20000, 0.1f);
  samples[9000] = std::numeric_limits<float>::quiet_NaN();
  const auto nan_file = dir_ / "nan.wav";
  write_float_wav(nan_file, samples, RATE, 1);
  const std::string short_file = constant_file("short.wav", 9000, {0.1f});
  struct Case {
    std::string file;
    int64_t end;  // past the file's end: the header claimed more
    std::string error;
  };
  const std::vector<Case> cases = {
      {nan_file.string(), -1,
       "Audio playback stopped because the file could not be decoded. The audio file contains invalid samples."},
      {short_file, 15000,
       "Audio playback stopped because the file could not be decoded. The audio file ended unexpectedly and may "
       "be damaged."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto s = keep(open(c.file, {.end = c.end}));
    PlaybackSession::start_decoder(s);
    ASSERT_TRUE(s->wait_ready(5.0));
    std::vector<float> out(4000);
    int result = paContinue;
    for (int i = 0; i < 40 && result == paContinue; ++i) {
      result = s->process(out.data(), 1000, 0);
      wait_until([&] { return s->queued_blocks() > 0 || s->has_error(); }, 2.0);
    }
    EXPECT_EQ(result, paAbort);
    EXPECT_EQ(s->error(), c.error);
    EXPECT_LE(s->position(), 9000) << "nothing past the damage is played";
  }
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
  ASSERT_TRUE(wait_until([&] { return calls.load() == 3; }, 5.0));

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
  ASSERT_TRUE(wait_until([&] { return entered.load(); }, 5.0));
  notifier.set_listener({});
  EXPECT_FALSE(alive->load()) << "the listener was still running";
  alive.reset();
  notifier.notify();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // A new listener starts afresh.
  calls = 0;
  notifier.set_listener([&] { calls.fetch_add(1); });
  notifier.notify();
  ASSERT_TRUE(wait_until([&] { return calls.load() == 1; }, 5.0));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace vantrel::detail
