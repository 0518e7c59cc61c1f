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
};

}  // namespace vantrel::detail
