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

// Eight cues at once, plus room for the ones ramping out beside them and
// the follow-ups armed behind them.
inline constexpr int MAX_VOICES = 16;
// A master volume change glides over this instead of stepping (a step is a click).
inline constexpr double VOLUME_RAMP_SECONDS = 0.005;
// A rewritable mixer keeps its state at least this often (frames), so a
// rewrite starts from a kept point at most this far before it.
inline constexpr int CHECKPOINT_FRAMES = 256;
inline constexpr int CHECKPOINTS = 512;
static_assert((CHECKPOINTS & (CHECKPOINTS - 1)) == 0, "the checkpoint ring is indexed by a mask");

// Sums the voices into one output buffer. Voices are added and retired from
// one controller thread; `process` runs on the callback thread with no lock
// and no allocation.
//
// A rewritable mixer (a sound-server stream with a deep queue) keeps, for
// the span it has mixed and the listener has not yet heard, what each voice
// and the mix stood at every CHECKPOINT_FRAMES: `rewind` takes everything
// back to a frame inside that span, the changes asked for since are taken
// in exactly there, and `process` mixes on from it. What the controller
// sees of a voice (started, ended, position) is what `publish_heard` last
// published: the state at the frame being heard. Every call on a rewritable
// mixer's callback side (process, rewind, publish_heard) must hold the one
// lock the output's thread holds while it mixes.
class Mixer {
 public:
  Mixer(int rate, int channels, std::shared_ptr<std::atomic<float>> volume, bool rewritable = false);
  ~Mixer();

  int rate() const { return rate_; }
  int channels() const { return channels_; }
  bool rewritable() const { return rewritable_; }
  // Before the output's thread first calls process: a rewritable mixer.
  void make_rewritable();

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
  void set_paused(bool value) {
    paused_.store(value, std::memory_order_release);
    mark_change();
  }
  bool paused() const { return paused_.load(std::memory_order_acquire); }
  // Rewritable: what was asked for (ramps, pause, volume, voices) is taken
  // in at the next rewind, or else where the next process starts.
  void mark_change() { change_pending_.store(true, std::memory_order_release); }

  // Callback: one buffer (a rewritable mixer: the next span of its queue).
  int process(float* out, unsigned long frames, PaStreamCallbackFlags flags) noexcept;

  // Rewritable, callback side. The frame the next process mixes.
  int64_t frame() const { return frame_; }
  // Takes the mix back to `at` (clamped into the span kept and to no
  // earlier than the last point where changes were taken in); returns the
  // frame it went back to. The next process takes the pending changes in there.
  int64_t rewind(int64_t at) noexcept;
  // The listener hears `frame` now: voices publish their state there and
  // the blocks and states before it are let go.
  void publish_heard(int64_t frame) noexcept;

  // Samples of the sum that were beyond full scale and were clipped to it
  // (any thread; what was mixed so far, a rewrite counted once).
  int64_t clipped_samples() const { return clipped_published_.load(std::memory_order_relaxed); }

  // Callback-only counters.
  int64_t output_underflows() const { return output_underflows_; }
  int64_t underflow_frames() const { return underflow_frames_; }

 private:
  struct Checkpoint {
    int64_t frame = 0;
    float volume_now = 1.0f;
    float volume_target = 1.0f;
    float volume_step = 0.0f;
    bool paused = false;
    int64_t clipped = 0;
    std::array<uint64_t, MAX_VOICES> serials{};
    std::array<VoiceState, MAX_VOICES> states{};
  };

  void fail_all(const std::string* message) noexcept;
  void wait_for_callback_to_leave() const;
  void take_requests() noexcept;
  void mix_piece(float* out, unsigned long frames, PaStreamCallbackFlags flags) noexcept;
  void keep_checkpoint() noexcept;
  // The k-th kept checkpoint, oldest first.
  Checkpoint& kept(std::size_t k) noexcept { return checkpoints_[(first_ + k) & (CHECKPOINTS - 1)]; }
  const Checkpoint& kept(std::size_t k) const noexcept { return checkpoints_[(first_ + k) & (CHECKPOINTS - 1)]; }
  // How many kept checkpoints lie at or before `frame` (they are in frame order).
  std::size_t kept_up_to(int64_t frame) const noexcept;
  void publish_rendered() noexcept;

  const int rate_;
  const int channels_;
  bool rewritable_;
  std::shared_ptr<std::atomic<float>> volume_;
  std::array<std::atomic<Voice*>, MAX_VOICES> slots_{};
  std::array<std::shared_ptr<Voice>, MAX_VOICES> owners_{};
  std::atomic<bool> paused_{false};
  std::atomic<bool> change_pending_{false};
  // Odd while the callback runs; a retired voice is freed only once the
  // callback that might still see it has left.
  std::atomic<uint64_t> epoch_{0};

  // Callback-only state.
  int64_t cycle_ = 0;
  int64_t output_underflows_ = 0;
  int64_t underflow_frames_ = 0;
  int64_t clipped_ = 0;
  std::atomic<int64_t> clipped_published_{0};
  std::array<Voice*, MAX_VOICES> seen_{};
  bool paused_now_ = false;
  float volume_now_ = 1.0f;
  float volume_target_ = 1.0f;
  float volume_step_ = 0.0f;
  int64_t frame_ = 0;
  int64_t last_take_ = 0;
  bool take_pending_ = false;
  // Rewritable: a ring of checkpoints, oldest at `first_`.
  std::vector<Checkpoint> checkpoints_;
  std::size_t first_ = 0;
  std::size_t count_ = 0;
  std::vector<float> scratch_;
};
}  // namespace vantrel::detail
