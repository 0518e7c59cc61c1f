#pragma once
// One playback of one file: the decoder thread, the ring of decoded blocks and
// the output callback. Internal to the engine; tests drive `process` directly
// with chosen status flags to reach the underflow, priming, other-flag and
// starvation paths deterministically.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>

#include <portaudio.h>
#include <sndfile.h>

#include "core/audio/audio_outputs.h"
#include "core/audio/routed_audio.h"

namespace vantrel::detail {

// True on a thread while it runs the output callback (lets a test count
// allocations made there).
extern thread_local bool in_audio_callback;

// Raises a runtime_error with the header check's sentence when the file has
// no frames, no rate, or other than 1 or 2 channels.
void validate_header(const SF_INFO& info);

// The engine's own open of an audio file for reading, header checked; raises
// runtime_error with libsndfile's text or the header check's sentence.
// `declared_frames` receives a plain WAV's declared length (libsndfile trims a
// cut-off WAV silently).
SNDFILE* open_media(const std::string& path, SF_INFO& info, std::optional<int64_t>* declared_frames = nullptr);

// False for sample formats that cannot hold a NaN or an infinity.
bool may_hold_non_finite(const SF_INFO& info);

// True when every one of `count` samples is a finite number.
bool all_finite(const float* samples, std::size_t count);

inline constexpr int MAX_OUTPUT_CHANNELS = 2;

// Test seam: while on, a device refuses a second open stream, as ALSA hw:
// devices do, so the cue-change path for such devices can be tested on the
// virtual outputs.
void set_single_stream_devices(bool on);
// Streams this process holds open on a device index.
int open_streams_on(int device_index);

struct DecodedBlock {
  std::array<float, static_cast<std::size_t>(BLOCK_FRAMES) * MAX_OUTPUT_CHANNELS> data{};
  int frames = 0;         // frames used in `data` (interleaved, output channel count)
  int64_t position = 0;   // file frame of the first frame
  bool final = false;     // last block of a playback that does not loop
};

// Fixed-capacity single-producer/single-consumer ring. The consumer reads the
// oldest block in place and frees its slot only when it has used it up, so
// no block is ever copied and nothing is allocated after construction.
class BlockRing {
 public:
  DecodedBlock* writable();        // producer: a free slot, or nullptr when full
  void publish();                  // producer: hands the slot from writable() over
  DecodedBlock* readable();        // consumer: the oldest block, or nullptr
  void consume();                  // consumer: frees the oldest block's slot
  int size() const;                // blocks published and not yet consumed

 private:
  std::array<DecodedBlock, BUFFER_BLOCKS> slots_;
  std::atomic<uint64_t> read_{0};
  std::atomic<uint64_t> write_{0};
};

// Hands "a playback ended" from PortAudio's thread to a listener on a thread
// of its own: the notification side only bumps a semaphore (no lock, no
// allocation), so the listener may do what it likes, e.g. post a window event.
class FinishNotifier {
 public:
  FinishNotifier() = default;
  ~FinishNotifier();  // stop()
  FinishNotifier(const FinishNotifier&) = delete;
  FinishNotifier& operator=(const FinishNotifier&) = delete;

  // Controller thread. A listener starts the delivery thread; an empty one
  // stops it. After it returns the old listener is not running and never
  // runs again. The listener must not call back into the engine.
  void set_listener(std::function<void()> listener);
  void stop() { set_listener({}); }
  // Any thread, real-time safe.
  void notify() noexcept;

 private:
  void run();

  std::mutex listener_mutex_;  // held while the listener runs
  std::function<void()> listener_;
  std::counting_semaphore<> wake_{0};
  std::atomic<bool> armed_{false};
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

struct SessionParams {
  SNDFILE* source = nullptr;  // positioned at `start`; the session owns it
  int file_channels = 1;
  int64_t start = 0;
  int64_t end = 0;
  int rate = 0;
  int channels = 2;  // output channels
  int64_t fade_in = 0;
  int64_t fade_out = 0;
  bool loop = false;
  std::shared_ptr<std::atomic<float>> volume;
  float gain = 1.0f;  // the cue's own level, applied with the master volume
  // Told when the stream ends by itself (not when dispose() stops it).
  std::shared_ptr<FinishNotifier> finish_notifier;
};

class PlaybackSession {
 public:
  explicit PlaybackSession(SessionParams params);
  ~PlaybackSession();
  PlaybackSession(const PlaybackSession&) = delete;
  PlaybackSession& operator=(const PlaybackSession&) = delete;

  const SessionParams& params() const { return params_; }

  // Starts the decoder thread, which keeps `self` alive until it leaves.
  static void start_decoder(const std::shared_ptr<PlaybackSession>& self);
  // Waits for the ready event; false on timeout.
  bool wait_ready(double seconds);

  // Opens (not starts) the output stream; raises runtime_error with
  // PortAudio's text.
  void open_stream(const AudioOutput& device);
  void start_stream();
  // False also when asking fails or there is no stream.
  bool stream_active() const;

  // Cancels, aborts and closes the stream, waits up to DECODER_JOIN_SECONDS
  // for the decoder (which closes the file itself).
  void dispose();

  // The output callback's logic for one buffer; returns paContinue,
  // paComplete or paAbort.
  int process(float* out, unsigned long frames, PaStreamCallbackFlags flags) noexcept;

  // Shared state (any thread).
  int64_t position() const { return position_.load(std::memory_order_acquire); }
  bool paused() const { return paused_.load(std::memory_order_acquire); }
  void set_paused(bool value) { paused_.store(value, std::memory_order_release); }
  bool ended() const { return ended_.load(std::memory_order_acquire); }
  bool finished() const { return finished_.load(std::memory_order_acquire); }
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  bool has_error() const { return error_.load(std::memory_order_acquire) != nullptr; }
  std::string error() const;
  // Sets the error only when none stands; true when it was set.
  bool set_error_if_empty(const std::string* message) noexcept;

  // Running totals for any thread: buffers the device flagged as underrun,
  // and frames left silent for want of decoded audio.
  int64_t underrun_flags_total() const { return underrun_flags_total_.load(std::memory_order_relaxed); }
  int64_t starved_frames_total() const { return starved_frames_total_.load(std::memory_order_relaxed); }

  // Callback-only counters (read them from the thread that calls process).
  int64_t starved_frames() const { return starved_frames_; }
  int64_t output_underflows() const { return output_underflows_; }
  int64_t underflow_frames() const { return underflow_frames_; }
  int queued_blocks() const { return ring_.size(); }

 private:
  static int pa_callback(const void* input, void* output, unsigned long frames,
                         const PaStreamCallbackTimeInfo* time, PaStreamCallbackFlags flags,
                         void* user) noexcept;
  static void pa_finished(void* user) noexcept;
  void decode_loop();
  void fill_block(const float* in, int count, int64_t position, DecodedBlock& out) const;
  void set_ready();
  void close_stream();
  int process_unchecked(float* out, unsigned long frames, PaStreamCallbackFlags flags);

  SessionParams params_;
  BlockRing ring_;

  std::atomic<bool> cancelled_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> finished_{false};
  std::atomic<int64_t> position_{0};
  std::atomic<const std::string*> error_{nullptr};
  // Written once by the decoder before its address is published in error_.
  std::string decoder_error_;

  // Decoder hand-shake (never touched by the callback).
  std::mutex mutex_;
  std::condition_variable wake_;
  bool ready_ = false;
  bool decoder_done_ = false;
  std::thread worker_;
  bool source_owned_by_decoder_ = false;

  PaStream* stream_ = nullptr;
  int device_index_ = -1;

  // Callback-only state.
  DecodedBlock* block_ = nullptr;
  int block_offset_ = 0;
  int64_t starved_frames_ = 0;
  int64_t output_underflows_ = 0;
  int64_t underflow_frames_ = 0;
  std::atomic<int64_t> underrun_flags_total_{0};
  std::atomic<int64_t> starved_frames_total_{0};
  // Silent frames still handed over after the last one before completing, so
  // the device plays the cue out instead of dropping its buffered end.
  int64_t tail_frames_ = 0;
};

}  // namespace vantrel::detail
