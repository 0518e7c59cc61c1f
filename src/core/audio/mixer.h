#pragma once
// Sums the voices into one output buffer on the output's thread.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <portaudio.h>

#include "core/audio/voice.h"

namespace vantrel::detail {

// True on a thread while it runs the output callback (lets a test count
// allocations made there).
extern thread_local bool in_audio_callback;

inline constexpr int MAX_VOICES = 8;

// Sums the voices into one output buffer. Voices are added and retired from
// one controller thread; `process` runs on the callback thread with no lock
// and no allocation.
class Mixer {
 public:
  Mixer(int rate, int channels, std::shared_ptr<std::atomic<float>> volume);
  ~Mixer();

  int rate() const { return rate_; }
  int channels() const { return channels_; }

  // Controller thread. A slot whose voice was replaced before it was ever
  // heard is taken over (cues fired faster than the callback runs). False
  // when every slot holds a voice still sounding.
  bool add(std::shared_ptr<Voice> voice);
  // Frees the voices the callback is done with.
  void retire_done();
  // Every voice, sounding or not (a copy).
  std::vector<std::shared_ptr<Voice>> voices() const;
  bool any_sounding() const;
  // Paused: silence, nothing advances, underflows do not count.
  void set_paused(bool value) { paused_.store(value, std::memory_order_release); }
  bool paused() const { return paused_.load(std::memory_order_acquire); }

  // Callback: one buffer.
  int process(float* out, unsigned long frames, PaStreamCallbackFlags flags) noexcept;

  // Callback-only counters.
  int64_t output_underflows() const { return output_underflows_; }
  int64_t underflow_frames() const { return underflow_frames_; }

 private:
  void fail_all(const std::string* message) noexcept;
  void wait_for_callback_to_leave() const;

  const int rate_;
  const int channels_;
  std::shared_ptr<std::atomic<float>> volume_;
  std::array<std::atomic<Voice*>, MAX_VOICES> slots_{};
  std::array<std::shared_ptr<Voice>, MAX_VOICES> owners_{};
  std::atomic<bool> paused_{false};
  // Odd while the callback runs; a retired voice is freed only once the
  // callback that might still see it has left.
  std::atomic<uint64_t> epoch_{0};

  // Callback-only state.
  int64_t cycle_ = 0;
  int64_t output_underflows_ = 0;
  int64_t underflow_frames_ = 0;
  std::array<Voice*, MAX_VOICES> seen_{};
};
}  // namespace vantrel::detail
