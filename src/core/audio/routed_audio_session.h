#pragma once
// The engine's inside: a voice (one cue: its decoder thread and ring of
// decoded blocks), the mixer that sums the voices in the output callback, and
// the output stream that runs it. Internal to the engine; tests drive
// `Mixer::process` directly with chosen status flags to reach the underflow,
// priming, other-flag, starvation, ramp and hand-over paths deterministically.
#include <array>
#include <filesystem>
#include <vector>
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

struct pa_stream;

#include "core/audio/audio_outputs.h"
#include "core/audio/routed_audio.h"

namespace vantrel::detail {

// True on a thread while it runs the output callback (lets a test count
// allocations made there).
extern thread_local bool in_audio_callback;

// Raises a runtime_error with the header check's sentence when the file has
// no frames, no rate, or other than 1 or 2 channels.
void validate_header(const SF_INFO& info);

// True when every one of `count` samples is a finite number.
bool all_finite(const float* samples, std::size_t count);

inline constexpr int MAX_OUTPUT_CHANNELS = 2;
inline constexpr int MAX_VOICES = 8;

// False for sample formats that cannot hold a NaN or an infinity.
bool may_hold_non_finite(const SF_INFO& info);

// Opens a file through the gate and checks its header; raises
// AudioFileRefused, or runtime_error with libsndfile's text or the header
// check's sentence. libsndfile trims a WAV whose data chunk claims more bytes
// than the file holds, which would hide a cut-off file from the probes, so
// `declared_wav_frames` receives what the header declares.
SNDFILE* open_checked(const std::string& path, SF_INFO& info,
                      std::optional<int64_t>* declared_wav_frames = nullptr);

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

// The decoded start of a clip, kept so a cue starts without opening its file.
// Samples are the file's own (interleaved, file channels), before fades.
struct Head {
  std::string path;
  double start_seconds = 0.0;
  std::uintmax_t file_size = 0;
  std::filesystem::file_time_type modified{};
  int64_t file_frames = 0;
  int rate = 0;
  int channels = 0;
  int64_t start = 0;        // frame the samples begin at
  int64_t frames = 0;       // frames held
  std::vector<float> samples;
  std::size_t bytes() const { return samples.size() * sizeof(float); }
};

// Frames a head holds for a file of `channels` channels.
int64_t head_frames_for(int channels);

// Decodes a head; nullptr when the file cannot be read, is empty at `start_seconds`
// or holds invalid samples (the cue's start then reports why).
std::shared_ptr<const Head> decode_head(const std::string& path, double start_seconds);

// True when the file on disk still has the size and time the head was made from.
bool head_is_current(const Head& head);

struct VoiceParams {
  std::string path;           // opened by the decoder when `source` is null
  SNDFILE* source = nullptr;  // positioned at `start`; the voice owns it
  int file_channels = 1;
  int64_t start = 0;
  int64_t end = 0;
  int rate = 0;
  int channels = 2;  // output channels
  int64_t fade_in = 0;
  int64_t fade_out = 0;
  bool loop = false;
  float gain = 1.0f;  // the cue's own gain, before the master volume
  std::shared_ptr<const Head> head;
  // Told when the voice ends by itself (played out or failed), not when a
  // ramp the controller asked for ends it.
  std::shared_ptr<FinishNotifier> finish_notifier;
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
  // Told to end before the callback ever mixed it: the callback ends such a
  // voice before its first sample, so it will never sound.
  bool ended_unheard() const {
    return !started() && ramp_request_.load(std::memory_order_acquire) >= 0;
  }

  // Callback: adds up to `frames` frames into `out` (`offset` frames into
  // the buffer) at `volume`; returns frames it covered.
  unsigned long render(float* out, unsigned long frames, unsigned long offset, float volume) noexcept;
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
  int64_t starved_frames() const { return starved_frames_; }
  int64_t end_offset() const { return end_offset_; }
  int64_t cycle = -1;  // the mixer's buffer in which this voice last rendered

 private:
  void decode_loop(int64_t position);
  void fill_block(const float* in, int count, int64_t position, DecodedBlock& out) const;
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
  std::atomic<int64_t> position_{0};
  std::atomic<const std::string*> error_{nullptr};
  std::string decoder_error_;  // written once before its address is published
  int64_t primed_frames_ = 0;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool ready_ = false;
  bool decoder_done_ = false;
  std::thread worker_;
  bool source_owned_by_decoder_ = false;

  // Callback-only state.
  DecodedBlock* block_ = nullptr;
  int block_offset_ = 0;
  int64_t starved_frames_ = 0;
  int64_t end_offset_ = 0;
  bool ramping_ = false;
  float ramp_gain_ = 1.0f;
  float ramp_step_ = 0.0f;
  int64_t ramp_left_ = 0;
  std::atomic<int64_t> underrun_flags_total_{0};
  std::atomic<int64_t> starved_frames_total_{0};
};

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

class PulseConnection;

// One open output stream running a mixer: PortAudio's, or for a sink a
// stream of its own on the sound server. Holds a stream reservation while
// open.
class OutputStream {
 public:
  // Opens and starts; raises runtime_error with PortAudio's text.
  OutputStream(const AudioOutput& device, int rate, int channels, std::shared_ptr<std::atomic<float>> volume,
               std::shared_ptr<FinishNotifier> finish_notifier);
  ~OutputStream();  // aborts and closes
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  Mixer& mixer() { return mixer_; }
  const Mixer& mixer() const { return mixer_; }
  const AudioOutput& device() const { return device_; }
  // False once the stream stopped by itself (the device failed) or asking fails.
  bool active() const;
  bool realtime() const { return realtime_; }
  // Seconds of audio the device buffers after the callback (0 when unknown).
  double output_latency() const;

 private:
  static int pa_callback(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                         PaStreamCallbackFlags flags, void* user) noexcept;
  static void pa_finished(void* user) noexcept;
  void open_sink_stream(int rate, int channels);
  void close_sink_stream();  // releases the reservation too
  static void sink_write(pa_stream* stream, std::size_t bytes, void* user) noexcept;
  static void sink_state(pa_stream* stream, void* user) noexcept;
  void lost() noexcept;

  AudioOutput device_;
  Mixer mixer_;
  std::shared_ptr<FinishNotifier> finish_notifier_;
  PaStream* stream_ = nullptr;
  std::atomic<bool> closing_{false};
  bool realtime_ = false;
  // A sink's stream; the server never moves it to another sink.
  std::unique_ptr<PulseConnection> pulse_;
  pa_stream* sink_stream_ = nullptr;
  std::atomic<bool> sink_failed_{false};
  std::atomic<bool> sink_underflow_{false};
};

}  // namespace vantrel::detail
