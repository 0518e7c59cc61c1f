#pragma once
// One cue in the engine: its decoder thread, its ring of decoded blocks and
// how it renders into the mix (ramps, follow-ups, starvation).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sndfile.h>

#include "core/audio/block_ring.h"
#include "core/audio/cue_head.h"
#include "core/audio/finish_notifier.h"
#include "core/audio/resampler.h"

namespace vantrel::detail {

// A decoder whose ring is full sleeps until this many slots are free again,
// then fills them in one go: a few wake-ups a second instead of one a block.
// The ring (BUFFER_BLOCKS) holds the sound server's queue until it is heard
// and, after a batch, still as much decoded ahead as it did before.
inline constexpr int DECODE_BATCH_BLOCKS = 8;

struct VoiceParams {
  std::string path;           // opened by the decoder when `source` is null
  SNDFILE* source = nullptr;  // positioned at `start`; the voice owns it
  int file_channels = 1;
  // Frames, fades and positions count in the file's own frames at its
  // own rate; the voice renders at `out_rate`, its output's (0: the file's).
  int64_t start = 0;
  int64_t end = 0;
  int rate = 0;
  int out_rate = 0;
  int channels = 2;  // output channels
  int64_t fade_in = 0;
  int64_t fade_out = 0;
  bool loop = false;
  float gain = 1.0f;  // the cue's own gain, before the master volume
  std::shared_ptr<const Head> head;
  // Told when the voice ends by itself (played out or failed), not when a
  // ramp the controller asked for ends it.
  std::shared_ptr<FinishNotifier> finish_notifier;

  int output_rate() const { return out_rate > 0 ? out_rate : rate; }
  bool resampled() const { return out_rate > 0 && out_rate != rate; }
};

// Where a voice stands in its rendering: enough to take it back to that
// frame and render again from there exactly as before.
struct VoiceState {
  uint64_t ring_read = 0;  // ring index of the block in use (or the next)
  int block_offset = 0;
  bool in_block = false;
  int64_t starved = 0;
  // Frames left silent for want of decoded audio so far: kept with the
  // state so a span rendered again is not counted twice.
  int64_t starved_total = 0;
  int64_t end_offset = 0;
  bool ramping = false;
  float ramp_gain = 1.0f;
  float ramp_step = 0.0f;
  int64_t ramp_left = 0;
  bool started = false;
  bool ended = false;
  bool done = false;
  int64_t position = 0;
  // The cue's own gain now and where it glides to (a level change).
  float gain_now = 1.0f;
  float gain_target = 1.0f;
  float gain_step = 0.0f;
};

class Voice {
 public:
  explicit Voice(VoiceParams params);
  ~Voice();  // dispose()
  Voice(const Voice&) = delete;
  Voice& operator=(const Voice&) = delete;

  const VoiceParams& params() const { return params_; }

  // Controller thread, before the voice is handed to a mixer: copies the
  // pre-rolled head into the ring; true when that covers the whole clip (no
  // decoder needed).
  bool prime_from_head();
  // Starts the decoder thread, which keeps `self` alive until it leaves.
  static void start_decoder(const std::shared_ptr<Voice>& self);
  // Waits for the ready event; false on timeout.
  bool wait_ready(double seconds);
  // Waits until the ring holds `frames` frames decoded ahead (or the whole
  // rest of the clip, or the decoder stopped); false on timeout.
  bool wait_queued(int64_t frames, double seconds);
  // Stops the decoder, waits up to DECODER_JOIN_SECONDS for it (it closes
  // the file itself).
  void dispose();

  // A follow-up: sounds from the sample after `predecessor` plays out, and
  // never when the predecessor is stopped or fails. Set before the mixer
  // gets the voice.
  void follow(std::shared_ptr<Voice> predecessor) { predecessor_ = std::move(predecessor); }
  const std::shared_ptr<Voice>& predecessor() const { return predecessor_; }

  // Any thread: ramps the voice to silence over `frames` (0: at once) and
  // ends it; a shorter ramp replaces a longer one running. `fade` marks a
  // Fade All.
  void request_ramp(int64_t frames, bool fade = false);
  bool fading() const { return fading_.load(std::memory_order_acquire); }
  // Any thread: the cue's own gain (linear) glides to `gain` over `frames`
  // from where the next change is taken in.
  void request_gain(float gain, int64_t frames);
  float requested_gain() const { return gain_request_.load(std::memory_order_acquire); }
  // Told to end before the callback ever mixed it: the callback ends such a
  // voice before its first sample, so it will never sound.
  bool ended_unheard() const {
    return !started() && ramp_request_.load(std::memory_order_acquire) >= 0;
  }

  // Callback: takes the ramp asked for since the last call (ends a voice
  // never heard, or asked to end at once).
  void take_requests() noexcept;
  // Callback: adds up to `frames` frames (at the output's rate) into `out` (`offset` frames into
  // the buffer) at `volume`; returns frames it covered.
  unsigned long render(float* out, unsigned long frames, unsigned long offset, float volume) noexcept;
  // Callback: where rendering stands, and back to such a point (the blocks
  // since must still be in a retaining ring).
  const VoiceState& state() const { return s_; }
  void restore(const VoiceState& state) noexcept;
  VoiceState initial_state() const;
  // Callback: the state the listener and controller see (what was heard);
  // told to the finish listener when it first shows a natural end.
  void publish(const VoiceState& state) noexcept;
  void set_retaining() { ring_.set_retaining(true); }
  void release_to(uint64_t ring_index) { ring_.release_to(ring_index); }
  // Callback: the rendered side of started/ended/done.
  bool rendered_started() const { return s_.started; }
  bool rendered_ended() const { return s_.ended; }
  bool rendered_done() const { return s_.done; }
  uint64_t serial() const { return serial_; }
  // The mixer's frame from which this voice may sound (-1: not yet taken in).
  int64_t not_before = -1;
  // Callback: ends the voice with a standing message (pointer published).
  void fail(const std::string* message) noexcept;
  // Callback: a device underrun flagged while this voice sounded.
  void count_underrun() noexcept { underrun_flags_total_.fetch_add(1, std::memory_order_relaxed); }
  // Callback: the voice's predecessor did not play out; it never sounds.
  void cancel() noexcept;
  // Controller thread: the decoder stops filling and its thread ends (no
  // wait). A voice the mixer no longer plays gets this.
  void stop_decoder();

  // Shared state (any thread).
  int64_t position() const { return position_.load(std::memory_order_acquire); }
  bool started() const { return started_.load(std::memory_order_acquire); }
  bool ended() const { return ended_.load(std::memory_order_acquire); }      // played out
  bool done() const { return done_.load(std::memory_order_acquire); }        // ended, stopped, failed or cancelled
  bool has_error() const { return error_.load(std::memory_order_acquire) != nullptr; }
  std::string error() const;
  bool set_error_if_empty(const std::string* message) noexcept;
  int queued_blocks() const { return ring_.size(); }

  int64_t underrun_flags_total() const { return underrun_flags_total_.load(std::memory_order_relaxed); }
  int64_t starved_frames_total() const { return starved_frames_total_.load(std::memory_order_relaxed); }
  // Callback-only (read from the thread that calls the mixer).
  int64_t starved_frames() const { return s_.starved; }
  int64_t end_offset() const { return s_.end_offset; }
  int64_t cycle = -1;  // the mixer's buffer in which this voice last rendered

 private:
  void decode_loop(int64_t position);
  // True when `count` frames from file frame `position` pass through as they
  // are (same channels, outside both fades): only the limit to full scale.
  bool plain(int64_t position, int count) const;
  // `count` frames of `in_ch` channels into `out_ch`, with the clip's fades
  // at file frame `position` when `fades`, into `dst`.
  void map_frames(const float* in, int in_ch, int out_ch, int count, int64_t position, bool fades,
                  float* dst) const;
  void fill_block(const float* in, int count, int64_t position, DecodedBlock& out) const;
  // Producer side of a resampled voice. The ring's open slot fills across
  // calls and is published once full (or at the end): blocks stay whole, so
  // the ring holds as much audio as an unconverted voice's. `wait` (the
  // decoder) waits for room; the controller's priming does not. feed returns
  // the input frames taken (fewer: no room, or stopped); finish drains the
  // filter into final blocks and is true once the last one is published.
  DecodedBlock* open_slot(bool wait);
  int feed_resampled(const float* in, int count, int64_t position, bool wait);
  bool finish_resampled(bool wait);
  void take_converted(DecodedBlock& slot, int frames);  // `converted_` into the open slot
  void publish_open_slot(bool final);
  int64_t output_position(int64_t output_frames) const noexcept;
  int64_t file_frame(const DecodedBlock& block, int offset) const noexcept;
  void set_ready();
  void finish(bool natural) noexcept;

  VoiceParams params_;
  BlockRing ring_;
  std::shared_ptr<Voice> predecessor_;

  std::atomic<bool> cancelled_{false};  // the decoder's stop
  std::atomic<bool> started_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> done_{false};
  std::atomic<bool> fading_{false};
  std::atomic<int64_t> ramp_request_{-1};  // -1: none
  std::atomic<float> gain_request_;
  std::atomic<int64_t> gain_ramp_frames_{1};
  std::atomic<int64_t> position_{0};
  std::atomic<const std::string*> error_{nullptr};
  std::string decoder_error_;  // written once before its address is published
  int64_t primed_frames_ = 0;

  // Producer-only state of a resampled voice (the controller's priming,
  // then the decoder thread).
  std::unique_ptr<Resampler> resampler_;
  std::vector<float> mapped_;     // a block of input with its fades, file channels
  std::vector<float> converted_;  // what the converter wrote, file channels
  int open_frames_ = 0;        // frames in the ring's open slot
  int64_t open_position_ = 0;  // file frame of its first
  int64_t output_total_ = 0;   // output frames made since the start
  bool drained_ = false;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool ready_ = false;
  bool decoder_done_ = false;
  std::thread worker_;
  bool source_owned_by_decoder_ = false;

  // Callback-only state.
  const uint64_t serial_;
  DecodedBlock* block_ = nullptr;
  VoiceState s_;
  std::atomic<int64_t> underrun_flags_total_{0};
  std::atomic<int64_t> starved_frames_total_{0};
};
}  // namespace vantrel::detail
