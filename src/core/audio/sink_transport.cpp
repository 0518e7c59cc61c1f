// The sound-server transport of OutputStream: a stream of its own on a sink.
#include "core/audio/output_stream.h"

#include "core/audio/pulse_host.h"

#include <algorithm>
#include <stdexcept>

#include <pulse/pulseaudio.h>

namespace vantrel::detail {

namespace {

constexpr double SINK_REFILL_SECONDS = 0.005;

}  // namespace

void OutputStream::open_sink_stream(int rate, int channels) {
  reserve_output_stream();
  try {
    pulse_ = std::make_unique<PulseConnection>("Vantrel");
    if (!pulse_->connect(PULSE_CONNECT_SECONDS)) {
      throw std::runtime_error("The desktop sound server did not answer.");
    }
    PulseConnection::Lock lock(*pulse_);
    pa_context* context = pulse_->context();
    const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, static_cast<uint32_t>(rate), static_cast<uint8_t>(channels)};
    pa_channel_map map;
    pa_channel_map_init_extend(&map, static_cast<unsigned>(channels), PA_CHANNEL_MAP_DEFAULT);
    sink_stream_ = pa_stream_new(context, "Vantrel", &format, &map);
    if (!sink_stream_) throw std::runtime_error(pa_strerror(pa_context_errno(context)));
    pa_stream_set_state_callback(sink_stream_, &OutputStream::sink_state, this);
    pa_stream_set_write_callback(sink_stream_, &OutputStream::sink_write, this);
    pa_stream_set_underflow_callback(
        sink_stream_,
        [](pa_stream*, void* user) {
          static_cast<OutputStream*>(user)->sink_underflow_.store(true, std::memory_order_release);
        },
        this);
    // The same target as a PortAudio stream: the server's whole latency,
    // its sink's share included.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(
        static_cast<pa_usec_t>(STREAM_LATENCY_SECONDS * PA_USEC_PER_SEC), &format));
    attr.prebuf = static_cast<uint32_t>(-1);
    // Refills in small steps, as PortAudio's periods do, so a stop's short
    // ramp is mixed and done within a few milliseconds.
    attr.minreq = static_cast<uint32_t>(pa_usec_to_bytes(
        static_cast<pa_usec_t>(SINK_REFILL_SECONDS * PA_USEC_PER_SEC), &format));
    attr.fragsize = static_cast<uint32_t>(-1);
    // A cue whose sink goes away must end, not carry on from another device.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                      PA_STREAM_AUTO_TIMING_UPDATE |
                                                      PA_STREAM_INTERPOLATE_TIMING);
    if (pa_stream_connect_playback(sink_stream_, sink_name_.c_str(), &attr, flags, nullptr, nullptr) < 0) {
      throw std::runtime_error(pa_strerror(pa_context_errno(context)));
    }
    pulse_->wait_until(
        [this] {
          const pa_stream_state_t state = pa_stream_get_state(sink_stream_);
          return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        },
        PULSE_CONNECT_SECONDS);
    if (pa_stream_get_state(sink_stream_) != PA_STREAM_READY) {
      const int err = pa_context_errno(context);
      throw std::runtime_error(err ? pa_strerror(err) : "The desktop sound server did not open the output.");
    }
  } catch (...) {
    closing_.store(true, std::memory_order_release);
    close_sink_stream();
    throw;
  }
}

void OutputStream::close_sink_stream() {
  if (pulse_ && sink_stream_) {
    // With the loop's lock held no callback runs; after this none ever will.
    PulseConnection::Lock lock(*pulse_);
    pa_stream_set_write_callback(sink_stream_, nullptr, nullptr);
    pa_stream_set_state_callback(sink_stream_, nullptr, nullptr);
    pa_stream_set_underflow_callback(sink_stream_, nullptr, nullptr);
    pa_stream_disconnect(sink_stream_);
    pa_stream_unref(sink_stream_);
    sink_stream_ = nullptr;
  }
  pulse_.reset();
  release_output_stream();
}

void OutputStream::sink_write(pa_stream* stream, std::size_t bytes, void* user) noexcept {
  auto* self = static_cast<OutputStream*>(user);
  const std::size_t frame = sizeof(float) * static_cast<std::size_t>(self->mixer_.channels());
  while (bytes >= frame) {
    void* data = nullptr;
    std::size_t size = bytes;
    // The server's own buffer: the mix goes straight into it.
    if (pa_stream_begin_write(stream, &data, &size) < 0 || !data) return;
    size -= size % frame;
    if (size == 0) {
      pa_stream_cancel_write(stream);
      return;
    }
    const PaStreamCallbackFlags flags =
        self->sink_underflow_.exchange(false, std::memory_order_acq_rel) ? paOutputUnderflow : 0;
    in_audio_callback = true;
    self->mixer_.process(static_cast<float*>(data), size / frame, flags);
    in_audio_callback = false;
    self->mixed_frames_.fetch_add(size / frame, std::memory_order_relaxed);
    if (pa_stream_write(stream, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
    bytes -= std::min(size, bytes);
  }
}

void OutputStream::sink_state(pa_stream* stream, void* user) noexcept {
  auto* self = static_cast<OutputStream*>(user);
  if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) self->lost();
  pa_threaded_mainloop_signal(self->pulse_->loop(), 0);
}

void OutputStream::lost() noexcept {
  if (sink_failed_.exchange(true, std::memory_order_acq_rel)) return;
  // As with a PortAudio stream that stopped by itself: the engine finds out
  // on its next look, woken here.
  if (!closing_.load(std::memory_order_acquire) && finish_notifier_) finish_notifier_->notify();
}
}  // namespace vantrel::detail
