// The sound-server transport of OutputStream: a stream of its own on a sink.
#include "core/audio/output_stream.h"

#include "core/audio/pulse_host.h"
#include "core/audio/realtime.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>

#include <pulse/pulseaudio.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <chrono>
#include <thread>

namespace vantrel::detail {

namespace {

// The server asks for more in steps this small, so the queue stays full to
// within a few milliseconds and (on PipeWire) the graph keeps a short quantum.
constexpr double SINK_REFILL_SECONDS = 0.01;

std::atomic<double> sink_queue_seconds{SINK_QUEUE_SECONDS};
std::atomic<double> sink_margin_seconds{SINK_MARGIN_SECONDS};
std::atomic<bool> sink_rewrite{true};

void signal_loop(pa_stream*, int, void* user) noexcept {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(user), 0);
}

}  // namespace

void set_sink_rewrite(bool on) { sink_rewrite.store(on); }

void set_sink_queue(double queue_seconds, double margin_seconds) {
  sink_queue_seconds.store(queue_seconds);
  sink_margin_seconds.store(margin_seconds);
}

void OutputStream::open_sink_stream(int rate, int channels) {
  mixer_.make_rewritable();
  reserve_output_stream();
  try {
    pulse_ = std::make_unique<PulseConnection>("Vantrel");
    if (!pulse_->connect(PULSE_CONNECT_SECONDS)) {
      throw ServerNotResponding("The desktop sound server did not answer.");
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
          auto* self = static_cast<OutputStream*>(user);
          self->server_underflows_.fetch_add(1, std::memory_order_relaxed);
          self->sink_underflow_.store(true, std::memory_order_release);
        },
        this);
    // A deep queue rides out a busy machine (the server plays on from it
    // when this process is late); every change is written over its unplayed
    // part, so a deep queue costs a GO nothing. No ADJUST_LATENCY: it would
    // shrink the queue to the sink's latency. EARLY_REQUESTS with a small
    // refill keeps the queue topped up in small steps.
    queue_frames_ = static_cast<int64_t>(std::llround(sink_queue_seconds.load() * rate));
    margin_frames_ = static_cast<int64_t>(std::llround(sink_margin_seconds.load() * rate));
    const auto frame_bytes = static_cast<uint32_t>(pa_frame_size(&format));
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(queue_frames_) * frame_bytes;
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(std::llround(SINK_REFILL_SECONDS * rate)) * frame_bytes;
    attr.fragsize = static_cast<uint32_t>(-1);
    // A cue whose sink goes away must end, not carry on from another device.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_EARLY_REQUESTS | PA_STREAM_DONT_MOVE |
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
  // The loop's thread mixes every refill: real-time where the system grants
  // it, as PortAudio's callback. It is known from its first refill, which a
  // ready stream asks for at once; that and the grant are waited for off
  // this thread (a bus that has to start rtkit may take up to a second to
  // answer, and a GO may be waiting for this stream).
  std::thread([tid = loop_thread_, granted = sink_realtime_] {
    for (int i = 0; i < 1000 && tid->load(std::memory_order_acquire) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (const int id = tid->load(std::memory_order_acquire)) {
      granted->store(make_thread_realtime(id), std::memory_order_release);
    }
  }).detach();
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
  if (self->loop_thread_->load(std::memory_order_relaxed) == 0) {
    self->loop_thread_->store(static_cast<int>(syscall(SYS_gettid)), std::memory_order_release);
  }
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
  self->publish_heard();
}

void OutputStream::publish_heard() noexcept {
  // What leaves the server now, as a frame of the mix: the write index is
  // the mixer's own frame, less what is queued after the playing point.
  const pa_timing_info* timing = pa_stream_get_timing_info(sink_stream_);
  if (!timing || timing->write_index_corrupt || timing->read_index_corrupt) return;
  pa_usec_t played = 0;
  if (pa_stream_get_time(sink_stream_, &played) < 0) return;
  const auto frame = static_cast<int64_t>(sizeof(float)) * mixer_.channels();
  const int64_t written = timing->write_index / frame;
  const auto playing = static_cast<int64_t>(played * static_cast<uint64_t>(mixer_.rate()) / PA_USEC_PER_SEC);
  mixer_.publish_heard(mixer_.frame() - std::max<int64_t>(0, written - playing));
}

void OutputStream::begin_change() {
  if (!pulse_ || change_depth_++ > 0) return;
  pa_threaded_mainloop_lock(pulse_->loop());
  if (sink_failed_.load(std::memory_order_acquire)) return;
  // "Now" is the server's read position, asked for afresh: the automatic
  // updates can be 100 ms old. The wait lets the loop run; the change itself
  // is made after it, with the lock held.
  pulse_->wait_for(pa_stream_update_timing_info(sink_stream_, &signal_loop, pulse_->loop()));
}

void OutputStream::end_change() {
  mixer_.mark_change();
  if (!pulse_ || --change_depth_ > 0) return;
  if (sink_rewrite.load(std::memory_order_relaxed) && !sink_failed_.load(std::memory_order_acquire) &&
      pa_stream_get_state(sink_stream_) == PA_STREAM_READY) {
    rewrite_queue();
  }
  pa_threaded_mainloop_unlock(pulse_->loop());
}

void OutputStream::rewrite_queue() {
  const pa_timing_info* timing = pa_stream_get_timing_info(sink_stream_);
  if (!timing || timing->write_index_corrupt || timing->read_index_corrupt) return;
  const auto frame = static_cast<int64_t>(sizeof(float)) * mixer_.channels();
  const int64_t queued = std::max<int64_t>(0, (timing->write_index - timing->read_index) / frame);
  const int64_t end = mixer_.frame();
  const int64_t reading = end - queued;
  const int64_t from = mixer_.rewind(reading + margin_frames_);
  if (from >= end) return;  // nothing queued past the margin: the next refill takes the change
  // The rewrite is placed by the write index, which the client knows to the
  // frame: back from it by what is rewritten. Placed by the read index
  // (PA_SEEK_RELATIVE_ON_READ) it landed one sink period late whenever the
  // sink took a period between the timing reply and the write, repeating
  // that much of every voice that plays on. Were the server already past
  // `from`, it drops the part before its read position: what is heard still
  // joins sample for sample.
  int64_t offset = -(end - from) * frame;
  pa_seek_mode_t seek = PA_SEEK_RELATIVE;
  int64_t left = end - from;
  while (left > 0) {
    void* data = nullptr;
    std::size_t size = static_cast<std::size_t>(left * frame);
    if (pa_stream_begin_write(sink_stream_, &data, &size) < 0 || !data) break;
    size -= size % static_cast<std::size_t>(frame);
    if (size == 0) {
      pa_stream_cancel_write(sink_stream_);
      break;
    }
    const auto frames = static_cast<unsigned long>(size / static_cast<std::size_t>(frame));
    mixer_.process(static_cast<float*>(data), frames, 0);
    if (pa_stream_write(sink_stream_, data, size, nullptr, offset, seek) < 0) break;
    offset = 0;
    left -= static_cast<int64_t>(frames);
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
