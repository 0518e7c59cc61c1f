#include "core/audio/output_stream.h"

#include "core/audio/pulse_host.h"

#include <map>
#include <stdexcept>

#include <pa_linux_alsa.h>
#include <pulse/pulseaudio.h>
#ifdef _WIN32
#include <pa_win_wasapi.h>
#endif

namespace vantrel::detail {

namespace {

// Open streams per device index and the single-stream seam; both guarded by
// device_lock(), which every open and close holds.
std::map<int, int>& open_streams() {
  static std::map<int, int> counts;
  return counts;
}
bool single_stream_devices = false;

}  // namespace

void set_single_stream_devices(bool on) {
  std::lock_guard guard(device_lock());
  single_stream_devices = on;
}

int open_streams_on(int device_index) {
  std::lock_guard guard(device_lock());
  auto it = open_streams().find(device_index);
  return it == open_streams().end() ? 0 : it->second;
}

OutputStream::OutputStream(const AudioOutput& device, int rate, int channels,
                           std::shared_ptr<std::atomic<float>> volume, std::shared_ptr<FinishNotifier> finish_notifier)
    : device_(device),
      mixer_(rate, channels, std::move(volume), device.hostapi == PULSE_HOSTAPI),
      finish_notifier_(std::move(finish_notifier)) {
  if (device.hostapi == PULSE_HOSTAPI) {
    open_sink_stream(rate, channels);
    return;
  }
  PaStreamParameters out{};
  out.device = device.index;
  out.channelCount = channels;
  out.sampleFormat = paFloat32;
  out.suggestedLatency = STREAM_LATENCY_SECONDS;
#ifdef _WIN32
  PaWasapiStreamInfo wasapi{};
  if (device.hostapi == "Windows WASAPI") {
    wasapi.size = sizeof wasapi;
    wasapi.hostApiType = paWASAPI;
    wasapi.version = 1;
    wasapi.flags = paWinWasapiAutoConvert;  // shared mode: the device accepts the file's rate
    out.hostApiSpecificStreamInfo = &wasapi;
  }
#endif
  reserve_output_stream();
  std::lock_guard guard(device_lock());
  try {
    if (single_stream_devices && open_streams().count(device.index)) {
      throw std::runtime_error(Pa_GetErrorText(paDeviceUnavailable));
    }
    PaError err = Pa_OpenStream(&stream_, nullptr, &out, rate, paFramesPerBufferUnspecified, paNoFlag,
                                &OutputStream::pa_callback, this);
    if (err != paNoError) throw std::runtime_error(Pa_GetErrorText(err));
    err = Pa_SetStreamFinishedCallback(stream_, &OutputStream::pa_finished);
#ifndef _WIN32
    // Real-time scheduling for the callback where the system grants it
    // (rtkit, limits); PortAudio falls back to normal scheduling otherwise.
    if (err == paNoError && device.hostapi == "ALSA") {
      PaAlsa_EnableRealtimeScheduling(stream_, 1);
      realtime_ = true;
    }
#endif
    if (err == paNoError) err = Pa_StartStream(stream_);
    if (err != paNoError) {
      Pa_CloseStream(stream_);
      stream_ = nullptr;
      throw std::runtime_error(Pa_GetErrorText(err));
    }
  } catch (...) {
    release_output_stream();
    throw;
  }
  ++open_streams()[device.index];
}

OutputStream::~OutputStream() {
  closing_.store(true, std::memory_order_release);
  if (pulse_) {
    close_sink_stream();
    return;
  }
  {
    std::lock_guard guard(device_lock());
    Pa_AbortStream(stream_);
    Pa_CloseStream(stream_);
    if (--open_streams()[device_.index] <= 0) open_streams().erase(device_.index);
  }
  release_output_stream();
}

bool OutputStream::active() const {
  if (pulse_) return !sink_failed_.load(std::memory_order_acquire);
  return Pa_IsStreamActive(stream_) == 1;
}

double OutputStream::output_latency() const {
  if (pulse_) {
    PulseConnection::Lock lock(*pulse_);
    pa_usec_t usec = 0;
    int negative = 0;
    if (pa_stream_get_latency(sink_stream_, &usec, &negative) < 0 || negative) return 0.0;
    return static_cast<double>(usec) / PA_USEC_PER_SEC;
  }
  const PaStreamInfo* info = Pa_GetStreamInfo(stream_);
  return info ? info->outputLatency : 0.0;
}

int OutputStream::pa_callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                              PaStreamCallbackFlags flags, void* user) noexcept {
  in_audio_callback = true;
  const int result = static_cast<OutputStream*>(user)->mixer_.process(static_cast<float*>(output), frames, flags);
  in_audio_callback = false;
  return result;
}

void OutputStream::pa_finished(void* user) noexcept {
  auto* self = static_cast<OutputStream*>(user);
  // A close the controller asked for needs no wake-up; a device that went away does.
  if (!self->closing_.load(std::memory_order_acquire) && self->finish_notifier_) self->finish_notifier_->notify();
}
}  // namespace vantrel::detail
