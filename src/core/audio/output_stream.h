#pragma once
// One open output running a mixer, through PortAudio or the sound server.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <portaudio.h>

#include "core/audio/audio_outputs.h"
#include "core/audio/finish_notifier.h"
#include "core/audio/mixer.h"

struct pa_stream;

namespace vantrel::detail {

// Test seam: while on, a device refuses a second open stream, as ALSA hw:
// devices do, so the cue-change path for such devices can be tested on the
// virtual outputs.
void set_single_stream_devices(bool on);
// Streams this process holds open on a device index.
int open_streams_on(int device_index);

class PulseConnection;

// The sound-server stream's queue and where a change is written into it
// (ahead of the server's read position). Defaults SINK_QUEUE_SECONDS and
// SINK_MARGIN_SECONDS; the benchmarks set others to compare.
inline constexpr double SINK_QUEUE_SECONDS = 0.4;
inline constexpr double SINK_MARGIN_SECONDS = 0.01;
void set_sink_queue(double queue_seconds, double margin_seconds);
// Off: changes are only appended after the queue (for comparison in the benchmarks).
void set_sink_rewrite(bool on);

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
  // The thread that mixes runs real-time (for a sink stream: once rtkit or the limits granted it).
  bool realtime() const { return pulse_ ? sink_realtime_->load(std::memory_order_acquire) : realtime_; }
  // Frames a new voice must have decoded before a change writes it over the
  // queue (0 for PortAudio): the rewrite mixes that far at once, and a voice
  // whose ring ran dry there would leave a hole in the queue.
  int64_t rewrite_frames() const { return pulse_ ? queue_frames_ + margin_frames_ + BLOCK_FRAMES : 0; }
  // Underflows the sound server reported on this stream (0 for PortAudio).
  int64_t server_underflows() const { return server_underflows_.load(std::memory_order_relaxed); }

  // Holds every change of what the output plays (voices added, ramps,
  // pause, volume) for one scope. On a sound-server stream the scope holds
  // the stream's lock, so nothing is mixed meanwhile, and its end writes the
  // change over the queued, unplayed audio from just ahead of the server's
  // read position; on a PortAudio stream the next buffer takes it.
  class Change {
   public:
    explicit Change(OutputStream& stream) : stream_(stream) { stream_.begin_change(); }
    ~Change() { stream_.end_change(); }
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;

   private:
    OutputStream& stream_;
  };
  // The sink a sound-server stream was opened on ("" on PortAudio), and
  // whether it was the default sink then because the route follows it.
  const std::string& sink_name() const { return sink_name_; }
  bool follows_default() const { return follows_default_; }
  // For a stream that follows the default: true once the server's default
  // sink is another one than the stream plays on (the stream stays where it
  // is; the next cue opens the route afresh).
  bool default_moved() const { return default_moved_.load(std::memory_order_acquire); }
  // Where the server plays this stream now, asked by its stream index;
  // nothing on PortAudio or when the server does not say.
  std::optional<std::string> server_sink() const;
  // Seconds of audio the device buffers after the callback (0 when unknown).
  double output_latency() const;
  // Frames the device or the server has taken from the mixer so far: stands
  // still while it has stopped taking audio (a hung server, a stuck driver).
  uint64_t mixed_frames() const { return mixed_frames_.load(std::memory_order_relaxed); }

 private:
  static int pa_callback(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                         PaStreamCallbackFlags flags, void* user) noexcept;
  static void pa_finished(void* user) noexcept;
  void open_sink_stream(int rate, int channels);
  void close_sink_stream();  // releases the reservation too
  static void sink_write(pa_stream* stream, std::size_t bytes, void* user) noexcept;
  static void sink_state(pa_stream* stream, void* user) noexcept;
  void lost() noexcept;
  void begin_change();
  void end_change();
  void rewrite_queue();  // with the loop locked
  void publish_heard() noexcept;  // with the loop locked

  AudioOutput device_;
  Mixer mixer_;
  std::shared_ptr<FinishNotifier> finish_notifier_;
  PaStream* stream_ = nullptr;
  std::atomic<bool> closing_{false};
  std::atomic<uint64_t> mixed_frames_{0};
  bool realtime_ = false;
  // A sink's stream; the server never moves it to another sink.
  std::unique_ptr<PulseConnection> pulse_;
  pa_stream* sink_stream_ = nullptr;
  std::string sink_name_;
  bool follows_default_ = false;
  std::atomic<bool> default_moved_{false};
  void watch_default_sink();
  std::atomic<bool> sink_failed_{false};
  std::atomic<bool> sink_underflow_{false};
  std::atomic<int64_t> server_underflows_{0};
  int change_depth_ = 0;  // controller thread
  // Kernel id of the loop's thread, known from its first refill; shared with
  // the thread that asks for real-time priority.
  std::shared_ptr<std::atomic<int>> loop_thread_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> sink_realtime_ = std::make_shared<std::atomic<bool>>(false);  // kernel id of the thread that mixes into the sink stream
  int64_t queue_frames_ = 0;
  int64_t margin_frames_ = 0;
};

}  // namespace vantrel::detail
