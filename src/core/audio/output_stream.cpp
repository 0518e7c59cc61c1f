#include "core/audio/output_stream.h"

#include "core/audio/pulse_host.h"

#include <map>
#include <optional>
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
    : device_(device), mixer_(rate, channels, std::move(volume)), finish_notifier_(std::move(finish_notifier)) {
  // A route that ends in the sound server plays on a stream of its own
  // there, on the sink it reaches now and never moved by the server: through
  // ALSA's plug-in the server would carry it to another sink when its own
  // goes away or the default changes. The route keeps its identity.
  if (std::optional<std::string> sink = server_route(device)) {
    bool hung = false;
    if (sink->empty()) {
      *sink = query_default_sink(&hung);
      follows_default_ = true;
    }
    // ALSA's plug-in would wait far longer for a hung server (no server at
    // all it learns at once, and its own configuration decides).
    if (hung) throw ServerNotResponding("The desktop sound server did not answer.");
    if (!sink->empty()) {
      sink_name_ = *sink;
      open_sink_stream(rate, channels);
      if (follows_default_) watch_default_sink();
      return;
    }
    follows_default_ = false;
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
    if (follows_default_) {
      PulseConnection::Lock lock(*pulse_);
      pa_context_set_subscribe_callback(pulse_->context(), nullptr, nullptr);
    }
    close_sink_stream();
    return;
  }
  // Stopping waits for the device (a hung server behind ALSA's plug-in
  // holds it until it answers again): never with the lock every other
  // output's GO takes. The reservation held meanwhile keeps a refresh away.
  Pa_AbortStream(stream_);
  {
    std::lock_guard guard(device_lock());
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

void OutputStream::watch_default_sink() {
  PulseConnection::Lock lock(*pulse_);
  pa_context* context = pulse_->context();
  pa_context_set_subscribe_callback(
      context,
      [](pa_context* c, pa_subscription_event_type_t type, uint32_t, void* user) {
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
        pa_operation* op = pa_context_get_server_info(
            c,
            [](pa_context*, const pa_server_info* i, void* user) {
              auto* self = static_cast<OutputStream*>(user);
              if (i && i->default_sink_name && self->sink_name_ != i->default_sink_name) {
                self->default_moved_.store(true, std::memory_order_release);
              }
            },
            user);
        if (op) pa_operation_unref(op);
      },
      this);
  // Without the subscription the stream still plays; it only stays on its
  // sink until it closes.
  pa_operation* op = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr);
  if (op) pa_operation_unref(op);
}

std::optional<std::string> OutputStream::server_sink() const {
  if (!pulse_ || !sink_stream_ || sink_failed_.load(std::memory_order_acquire)) return std::nullopt;
  PulseConnection::Lock lock(*pulse_);
  struct Reply {
    pa_threaded_mainloop* loop;
    uint32_t sink = PA_INVALID_INDEX;
    std::string name;
  } reply{pulse_->loop()};
  const uint32_t index = pa_stream_get_index(sink_stream_);
  if (index == PA_INVALID_INDEX) return std::nullopt;
  const bool input = pulse_->wait_for(pa_context_get_sink_input_info(
      pulse_->context(), index,
      [](pa_context*, const pa_sink_input_info* i, int eol, void* user) {
        auto* r = static_cast<Reply*>(user);
        if (eol == 0 && i) r->sink = i->sink;
        pa_threaded_mainloop_signal(r->loop, 0);
      },
      &reply));
  if (!input || reply.sink == PA_INVALID_INDEX) return std::nullopt;
  const bool sink = pulse_->wait_for(pa_context_get_sink_info_by_index(
      pulse_->context(), reply.sink,
      [](pa_context*, const pa_sink_info* i, int eol, void* user) {
        auto* r = static_cast<Reply*>(user);
        if (eol == 0 && i && i->name) r->name = i->name;
        pa_threaded_mainloop_signal(r->loop, 0);
      },
      &reply));
  if (!sink || reply.name.empty()) return std::nullopt;
  return reply.name;
}

int OutputStream::pa_callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                              PaStreamCallbackFlags flags, void* user) noexcept {
  in_audio_callback = true;
  auto* self = static_cast<OutputStream*>(user);
  const int result = self->mixer_.process(static_cast<float*>(output), frames, flags);
  in_audio_callback = false;
  self->mixed_frames_.fetch_add(frames, std::memory_order_relaxed);
  return result;
}

void OutputStream::pa_finished(void* user) noexcept {
  auto* self = static_cast<OutputStream*>(user);
  // A close the controller asked for needs no wake-up; a device that went away does.
  if (!self->closing_.load(std::memory_order_acquire) && self->finish_notifier_) self->finish_notifier_->notify();
}
}  // namespace vantrel::detail
