// The output callback must never allocate: every operator new made on a
// thread while it runs the callback is counted during a real 10-second
// playback on the virtual outputs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "audio_support.h"
#include "core/audio/routed_audio.h"
#include "core/audio/output_stream.h"
#include "core/audio/sound_file.h"

namespace {
std::atomic<long> callback_allocations{0};

void* counted_alloc(std::size_t size) {
  if (vantrel::detail::in_audio_callback) callback_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace vantrel {
namespace {

// house_speakers through PortAudio's ALSA host, and the sink it reaches.
std::vector<std::string> routes() {
  return {testing::output_id_named("house_speakers", "ALSA"), testing::output_id_named("live", "PulseAudio")};
}

TEST(AudioCallback, AllocatesNothingDuringPlayback) {
  ASSERT_TRUE(testing::audio_sandbox_running()) << "run through tools/run-tests (virtual audio outputs)";
  testing::TempDir dir;
  // Looping with fades and a volume change exercises every copying path.
  testing::make_tone_wav(dir / "tone.wav", {{2.0, 0.5}}, 44100, 1);
  const std::string house = testing::output_id_named("house_speakers");
  RoutedAudioManager engine(0.8, house);
  // The counter is seen to work: an allocation with the flag up counts.
  detail::in_audio_callback = true;
  delete new int(1);
  detail::in_audio_callback = false;
  ASSERT_EQ(callback_allocations.exchange(0), 1);

  const AudioResult r = engine.play("cue", (dir / "tone.wav").string(), 0.0, std::nullopt, 0.3, 0.3, true);
  ASSERT_TRUE(r.ok) << r.message;
  for (int i = 0; i < 100; ++i) {
    engine.set_volume(i % 2 ? 0.4 : 0.9);
    if (i == 40) engine.pause();
    if (i == 45) engine.resume();
    EXPECT_FALSE(engine.refresh_playback_state()) << engine.last_playback_error();
    testing::sleep_seconds(0.1);
  }
  EXPECT_GT(engine.get_segment_elapsed().value_or(0), 0.0);
  engine.stop();
  EXPECT_EQ(callback_allocations.load(), 0);
}

TEST(AudioCallback, MixingVoicesAllocatesNothing) {
  ASSERT_TRUE(testing::audio_sandbox_running()) << "run through tools/run-tests (virtual audio outputs)";
  testing::TempDir dir;
  testing::make_tone_wav(dir / "a.wav", {{1.0, 0.3}}, 44100, 1);
  // b is converted to the output's rate; its converter runs on the decoder side only.
  testing::make_tone_wav(dir / "b.wav", {{0.4, 0.3, 660.0}}, 48000, 2);
  // Through PortAudio, and straight to the server's sink.
  for (const std::string& route : routes()) {
    SCOPED_TRACE(route);
    RoutedAudioManager engine(0.8, route);
    auto cue = [&](const std::string& file, bool loop) {
      CueRequest c;
      c.tile_id = file;
      c.file_path = (dir / file).string();
      c.loop = loop;
      c.fade_in_seconds = 0.1;
      c.gain_db = -3.0;
      return c;
    };
    engine.preroll({cue("a.wav", false), cue("b.wav", false)});
    callback_allocations = 0;
    // Replacements (ramps beside new voices), a follow-up hand-over, a Fade
    // All cut short by a second one, pre-rolled and decoded starts.
    for (int round = 0; round < 4; ++round) {
      ASSERT_TRUE(engine.play(cue("a.wav", true)).ok);
      testing::sleep_seconds(0.3);
      ASSERT_TRUE(engine.play(cue("b.wav", false)).ok);
      ASSERT_TRUE(engine.queue_follow_up(cue("a.wav", false)).ok);
      testing::sleep_seconds(0.6);
      engine.refresh_playback_state();
      engine.fade_all(1.0);
      testing::sleep_seconds(0.2);
      engine.fade_all(1.0);
      testing::sleep_seconds(0.1);
      engine.refresh_playback_state();
    }
    engine.stop();
    EXPECT_EQ(callback_allocations.load(), 0);
  }
}

}  // namespace
}  // namespace vantrel
