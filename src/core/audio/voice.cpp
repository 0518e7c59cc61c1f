#include "core/audio/voice.h"

#include "core/audio/engine_messages.h"
#include "core/audio/output_stream.h"
#include "core/audio/sample_loops.h"
#include "core/audio/sound_file.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <vector>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vantrel::detail {

namespace {

std::chrono::nanoseconds seconds_to_duration(double seconds) {
  return std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
}

float ramp_clamp(float x) { return x < 0.0f ? 0.0f : x; }

std::atomic<uint64_t> next_serial{1};

// A voice on a sound-server stream keeps in its ring what the server has
// queued and not yet played (the queue and the margin), and a change that
// writes over the queue must find as much again decoded ahead; a decoder
// asleep until a batch is free must not eat into either (rates up to 48 kHz).
constexpr int QUEUE_BLOCKS = static_cast<int>((SINK_QUEUE_SECONDS + SINK_MARGIN_SECONDS) * 48000 / BLOCK_FRAMES) + 2;
static_assert(2 * QUEUE_BLOCKS + DECODE_BATCH_BLOCKS <= BUFFER_BLOCKS,
              "a voice's ring must hold the queue twice over and a decoder batch");

}  // namespace

Voice::Voice(VoiceParams params)
    : params_(std::move(params)), gain_request_(params_.gain), serial_(next_serial.fetch_add(1)) {
  position_.store(params_.start, std::memory_order_relaxed);
  s_ = initial_state();
  if (params_.resampled()) {
    // Converted in the file's channels (a mono file costs half), then mapped.
    resampler_ = std::make_unique<Resampler>(params_.rate, params_.out_rate, params_.file_channels);
    mapped_.resize(static_cast<std::size_t>(BLOCK_FRAMES) * params_.file_channels);
    converted_.resize(static_cast<std::size_t>(BLOCK_FRAMES) * params_.file_channels);
    open_position_ = params_.start;
  }
}

VoiceState Voice::initial_state() const {
  VoiceState s;
  s.position = params_.start;
  s.gain_now = s.gain_target = params_.gain;
  return s;
}

Voice::~Voice() {
  if (worker_.joinable()) {
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();
    } else {
      stop_decoder();
      worker_.join();
    }
  }
  if (!source_owned_by_decoder_ && params_.source) sf_close(params_.source);
}

std::string Voice::error() const {
  const std::string* e = error_.load(std::memory_order_acquire);
  return e ? *e : std::string();
}

bool Voice::set_error_if_empty(const std::string* message) noexcept {
  const std::string* expected = nullptr;
  return error_.compare_exchange_strong(expected, message, std::memory_order_acq_rel);
}

void Voice::set_ready() {
  {
    std::lock_guard guard(mutex_);
    ready_ = true;
  }
  wake_.notify_all();
}

bool Voice::wait_ready(double seconds) {
  std::unique_lock guard(mutex_);
  return wake_.wait_for(guard, seconds_to_duration(seconds), [this] { return ready_; });
}

bool Voice::wait_queued(int64_t frames, double seconds) {
  std::unique_lock guard(mutex_);
  return wake_.wait_for(guard, seconds_to_duration(seconds), [&] {
    return decoder_done_ || static_cast<int64_t>(ring_.size()) * BLOCK_FRAMES >= frames;
  });
}

bool Voice::plain(int64_t position, int count) const {
  const int64_t length = params_.end - params_.start;
  const int64_t first = position - params_.start;
  return params_.file_channels == params_.channels && (params_.fade_in == 0 || first >= params_.fade_in) &&
         (params_.fade_out == 0 || length - (first + count - 1) >= params_.fade_out);
}

void Voice::map_frames(const float* in, int in_ch, int out_ch, int count, int64_t position, bool fades,
                       float* dst_frames) const {
  const int64_t length = params_.end - params_.start;
  const int64_t fade_in = fades ? params_.fade_in : 0;
  const int64_t fade_out = fades ? params_.fade_out : 0;
  const int64_t first = position - params_.start;
  if (in_ch == out_ch && (fade_in == 0 || first >= fade_in) &&
      (fade_out == 0 || length - (first + count - 1) >= fade_out)) {
    // Outside both fades (most of every cue) the gain is 1: only the limit.
    const auto n = static_cast<std::size_t>(count) * static_cast<std::size_t>(out_ch);
    for (std::size_t i = 0; i < n; ++i) dst_frames[i] = std::clamp(in[i], -1.0f, 1.0f);
    return;
  }
  for (int i = 0; i < count; ++i) {
    const int64_t k = first + i;
    double gain = 1.0;
    if (fade_in > 0) gain = std::min(gain, static_cast<double>(k) / static_cast<double>(fade_in));
    if (fade_out > 0) gain = std::min(gain, static_cast<double>(length - k) / static_cast<double>(fade_out));
    gain = std::clamp(gain, 0.0, 1.0);
    const float* src = in + static_cast<std::ptrdiff_t>(i) * in_ch;
    float* dst = dst_frames + static_cast<std::ptrdiff_t>(i) * out_ch;
    if (in_ch == out_ch) {
      for (int c = 0; c < out_ch; ++c) dst[c] = src[c];
    } else if (in_ch == 1) {
      for (int c = 0; c < out_ch; ++c) dst[c] = src[0];
    } else {
      dst[0] = 0.5f * (src[0] + src[1]);
    }
    for (int c = 0; c < out_ch; ++c) {
      dst[c] = std::clamp(static_cast<float>(dst[c] * gain), -1.0f, 1.0f);
    }
  }
}

void Voice::fill_block(const float* in, int count, int64_t position, DecodedBlock& out) const {
  map_frames(in, params_.file_channels, params_.channels, count, position, true, out.data.data());
  out.frames = count;
  out.position = position;
}

int64_t Voice::output_position(int64_t output_frames) const noexcept {
  // Output frame n sounds file time n / ratio after the start; a loop wraps.
  const int64_t length = params_.end - params_.start;
  int64_t k = output_frames * params_.rate / params_.out_rate;
  if (params_.loop) {
    k %= length;
  } else {
    k = std::min(k, length);
  }
  return params_.start + k;
}

int64_t Voice::file_frame(const DecodedBlock& block, int offset) const noexcept {
  if (!resampler_) return block.position + offset;
  if (block.final && offset >= block.frames) return params_.end;  // played out
  int64_t k = block.position + static_cast<int64_t>(offset) * params_.rate / params_.out_rate;
  if (k >= params_.end) k = params_.loop ? k - (params_.end - params_.start) : params_.end;
  return k;
}

DecodedBlock* Voice::open_slot(bool wait) {
  DecodedBlock* slot = ring_.writable();
  if (slot || !wait) return slot;
  // Full: asleep until a batch has been played (the output's thread frees
  // slots without a lock, so it cannot wake us; the time it takes can).
  const double block_seconds = static_cast<double>(BLOCK_FRAMES) / params_.output_rate();
  std::unique_lock guard(mutex_);
  for (int room = ring_.free_slots(); room < DECODE_BATCH_BLOCKS; room = ring_.free_slots()) {
    if (wake_.wait_for(guard, seconds_to_duration(block_seconds * (DECODE_BATCH_BLOCKS - room)),
                       [this] { return cancelled_.load(std::memory_order_acquire); })) {
      return nullptr;
    }
  }
  return ring_.writable();
}

void Voice::publish_open_slot(bool final) {
  DecodedBlock* slot = ring_.writable();
  slot->frames = open_frames_;
  slot->position = open_position_;
  slot->final = final;
  ring_.publish();
  open_frames_ = 0;
  open_position_ = output_position(output_total_);
}

int Voice::feed_resampled(const float* in, int count, int64_t position, bool wait) {
  const int in_ch = params_.file_channels;
  map_frames(in, in_ch, in_ch, count, position, true, mapped_.data());
  int taken = 0;
  while (taken < count) {
    DecodedBlock* slot = open_slot(wait);
    if (!slot || (wait && cancelled_.load(std::memory_order_acquire))) break;
    const Resampler::Done done =
        resampler_->process(mapped_.data() + static_cast<std::ptrdiff_t>(taken) * in_ch,
                            static_cast<std::size_t>(count - taken), converted_.data(),
                            static_cast<std::size_t>(BLOCK_FRAMES - open_frames_));
    take_converted(*slot, static_cast<int>(done.written));
    taken += static_cast<int>(done.taken);
    if (open_frames_ >= BLOCK_FRAMES) {
      publish_open_slot(false);
      if (ring_.size() >= READY_BLOCKS) set_ready();
    } else if (done.taken == 0) {
      break;  // libsoxr took nothing although there was room: never loop on it
    }
  }
  return taken;
}

void Voice::take_converted(DecodedBlock& slot, int frames) {
  // The filter may ring a hair past full scale on a clipped source: mapping clamps.
  map_frames(converted_.data(), params_.file_channels, params_.channels, frames, 0, false,
             slot.data.data() + static_cast<std::ptrdiff_t>(open_frames_) * params_.channels);
  open_frames_ += frames;
  output_total_ += frames;
}

bool Voice::finish_resampled(bool wait) {
  while (!drained_) {
    DecodedBlock* slot = open_slot(wait);
    if (!slot || (wait && cancelled_.load(std::memory_order_acquire))) return false;
    const std::size_t room = static_cast<std::size_t>(BLOCK_FRAMES - open_frames_);
    const std::size_t written = resampler_->drain(converted_.data(), room);
    take_converted(*slot, static_cast<int>(written));
    drained_ = written < room;
    if (!drained_) publish_open_slot(false);
  }
  // The last block, short or even empty, carries the end.
  publish_open_slot(true);
  return true;
}

bool Voice::prime_from_head() {
  const Head* head = params_.head.get();
  if (!head || head->start != params_.start) return false;
  const int64_t frames = std::min(head->frames, params_.end - params_.start);
  int64_t done = 0;
  bool whole = false;
  if (resampler_) {
    // Converted here, off the output's thread, like everything the decoder
    // adds after it; the filter's state carries on into the decoder.
    while (done < frames) {
      const int count = static_cast<int>(std::min<int64_t>(BLOCK_FRAMES, frames - done));
      const int taken = feed_resampled(head->samples.data() + done * head->channels, count, params_.start + done, false);
      done += taken;
      if (taken < count) break;
    }
    if (params_.start + done >= params_.end && !params_.loop) {
      whole = finish_resampled(false);
    } else if (open_frames_ > 0 && ring_.writable()) {
      // What is converted sounds now, not once the decoder fills the block.
      publish_open_slot(false);
    }
  } else {
    while (done < frames) {
      DecodedBlock* slot = ring_.writable();
      if (!slot) break;
      const int count = static_cast<int>(std::min<int64_t>(BLOCK_FRAMES, frames - done));
      fill_block(head->samples.data() + done * head->channels, count, params_.start + done, *slot);
      done += count;
      slot->final = params_.start + done >= params_.end && !params_.loop;
      ring_.publish();
    }
    whole = params_.start + done >= params_.end && !params_.loop;
  }
  primed_frames_ = done;
  if (whole) {
    std::lock_guard guard(mutex_);
    ready_ = true;
    decoder_done_ = true;
  } else {
    set_ready();
  }
  return whole;
}

void Voice::start_decoder(const std::shared_ptr<Voice>& self) {
  self->source_owned_by_decoder_ = true;
  self->worker_ = std::thread([keep = self] {
    // Kernel thread names are limited to 15 bytes.
    pthread_setname_np(pthread_self(), "Vantrel decoder");
    // Ahead of ordinary work where the system allows it; refused is fine.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -10);
    keep->decode_loop(keep->params_.start + keep->primed_frames_);
  });
}

void Voice::decode_loop(int64_t position) {
  std::vector<float> buffer(static_cast<std::size_t>(BLOCK_FRAMES) * params_.file_channels);
  SNDFILE* source = params_.source;
  try {
    if (!source) {
      SF_INFO info;
      source = open_checked(params_.path, info);
      params_.source = source;
      if (info.channels != params_.file_channels || info.samplerate != params_.rate) {
        throw std::runtime_error("The audio file changed while it was in use.");
      }
      if (params_.start > 0 && sf_seek(source, params_.start, SEEK_SET) < 0) {
        throw std::runtime_error(sf_strerror(source));
      }
      // The head came from reading on from the start; reading (rather than
      // seeking) past it again keeps compressed formats sample-exact at the join.
      for (int64_t skip = position - params_.start; skip > 0;) {
        const int count = static_cast<int>(std::min<int64_t>(BLOCK_FRAMES, skip));
        if (sf_readf_float(source, buffer.data(), count) < count) throw std::runtime_error(SHORT_READ);
        skip -= count;
      }
    }
    if (position >= params_.end) {
      // Primed to the end: a loop goes round, a converted clip has its
      // filter to drain still.
      if (resampler_ && !params_.loop) {
        finish_resampled(true);
        position = params_.end;
      } else {
        if (sf_seek(source, params_.start, SEEK_SET) < 0) throw std::runtime_error(sf_strerror(source));
        position = params_.start;
      }
    }
    // A block of the file, checked: a NaN or infinity must never reach the mix.
    const auto read_into = [&](float* into, int count) {
      if (sf_readf_float(source, into, count) < count) throw std::runtime_error(SHORT_READ);
    };
    while (position < params_.end && !cancelled_.load(std::memory_order_acquire)) {
      const int count = static_cast<int>(std::min<int64_t>(BLOCK_FRAMES, params_.end - position));
      const bool final = position + count >= params_.end && !params_.loop;
      const auto samples = static_cast<std::size_t>(count) * params_.file_channels;
      if (resampler_) {
        read_into(buffer.data(), count);
        if (!all_finite(buffer.data(), samples)) throw std::runtime_error(INVALID_SAMPLES);
        // A loop's end runs straight on into its start through the filter,
        // as it would sound unconverted: the join is as seamless as the clip.
        if (feed_resampled(buffer.data(), count, position, true) < count) break;
        if (final) {
          finish_resampled(true);
          set_ready();
          break;
        }
      } else {
        DecodedBlock* slot = open_slot(true);
        if (!slot || cancelled_.load(std::memory_order_acquire)) break;
        if (plain(position, count)) {
          // Most of every cue: read straight into the slot and limit it there.
          read_into(slot->data.data(), count);
          if (!clamp_finite(slot->data.data(), samples)) throw std::runtime_error(INVALID_SAMPLES);
          slot->frames = count;
          slot->position = position;
        } else {
          read_into(buffer.data(), count);
          if (!all_finite(buffer.data(), samples)) throw std::runtime_error(INVALID_SAMPLES);
          fill_block(buffer.data(), count, position, *slot);
        }
        slot->final = final;
        ring_.publish();
        if (final || ring_.size() >= READY_BLOCKS) set_ready();
        if (final) break;
      }
      position += count;
      if (position >= params_.end) {
        if (sf_seek(source, params_.start, SEEK_SET) < 0) throw std::runtime_error(sf_strerror(source));
        position = params_.start;
      }
    }
  } catch (const std::exception& e) {
    decoder_error_ = std::string("Audio playback stopped because the file could not be decoded. ") + e.what();
    set_error_if_empty(&decoder_error_);
  }
  if (source) sf_close(source);
  params_.source = nullptr;
  {
    std::lock_guard guard(mutex_);
    ready_ = true;
    decoder_done_ = true;
  }
  wake_.notify_all();
}

void Voice::stop_decoder() {
  {
    std::lock_guard guard(mutex_);
    cancelled_.store(true, std::memory_order_release);
  }
  wake_.notify_all();
}

void Voice::dispose() {
  stop_decoder();
  if (worker_.joinable()) {
    bool done;
    {
      std::unique_lock guard(mutex_);
      done = wake_.wait_for(guard, seconds_to_duration(DECODER_JOIN_SECONDS), [this] { return decoder_done_; });
    }
    // A decoder stuck in a slow read finishes on its own and closes the file.
    if (done) {
      worker_.join();
    } else {
      worker_.detach();
    }
  } else if (!source_owned_by_decoder_ && params_.source) {
    sf_close(params_.source);
    params_.source = nullptr;
  }
}

void Voice::request_ramp(int64_t frames, bool fade) {
  if (fade) fading_.store(true, std::memory_order_release);
  int64_t current = ramp_request_.load(std::memory_order_acquire);
  // Of two requests not yet taken, the shorter wins.
  while ((current < 0 || frames < current) &&
         !ramp_request_.compare_exchange_weak(current, std::max<int64_t>(0, frames), std::memory_order_acq_rel)) {
  }
}

void Voice::finish(bool natural) noexcept {
  if (natural) s_.ended = true;
  s_.done = true;
}

void Voice::publish(const VoiceState& state) noexcept {
  position_.store(state.position, std::memory_order_release);
  starved_frames_total_.store(state.starved_total, std::memory_order_relaxed);
  if (state.started) started_.store(true, std::memory_order_release);
  const bool newly_ended = state.ended && !ended_.load(std::memory_order_acquire);
  if (state.ended) ended_.store(true, std::memory_order_release);
  if (state.done) done_.store(true, std::memory_order_release);
  if (newly_ended && params_.finish_notifier) params_.finish_notifier->notify();
}

void Voice::fail(const std::string* message) noexcept {
  if (s_.done) return;
  set_error_if_empty(message);
  finish(false);
  // A failure is told at once, not when the queue reaches it.
  done_.store(true, std::memory_order_release);
  if (params_.finish_notifier) params_.finish_notifier->notify();
}

void Voice::cancel() noexcept {
  if (!s_.done) finish(false);
}

void Voice::restore(const VoiceState& state) noexcept {
  if (has_error()) return;  // a failure is never taken back
  s_ = state;
  ring_.rewind_to(s_.ring_read);
  block_ = s_.in_block ? ring_.readable() : nullptr;
  if (!block_) s_.in_block = false;
}

void Voice::request_gain(float gain, int64_t frames) {
  gain_ramp_frames_.store(std::max<int64_t>(1, frames), std::memory_order_relaxed);
  gain_request_.store(gain, std::memory_order_release);
}

void Voice::take_requests() noexcept {
  if (s_.done) return;
  const float gain = gain_request_.load(std::memory_order_acquire);
  if (gain != s_.gain_target) {
    s_.gain_target = gain;
    s_.gain_step = (gain - s_.gain_now) / static_cast<float>(gain_ramp_frames_.load(std::memory_order_relaxed));
    // Before the first sample there is nothing to glide from.
    if (s_.gain_step == 0.0f || !s_.started) {
      s_.gain_now = gain;
      s_.gain_step = 0.0f;
    }
  }
  const int64_t request = ramp_request_.exchange(-1, std::memory_order_acq_rel);
  if (request >= 0 && (!s_.ramping || request < s_.ramp_left)) {
    s_.ramping = true;
    s_.ramp_left = request;
    s_.ramp_step = request > 0 ? s_.ramp_gain / static_cast<float>(request) : s_.ramp_gain;
  }
  if (s_.ramping && (s_.ramp_left <= 0 || !s_.started)) {
    // Nothing heard yet, or asked to end at once: no ramp to play.
    finish(false);
  }
}

unsigned long Voice::render(float* out, unsigned long frames, unsigned long offset, float volume) noexcept {
  if (s_.done) return 0;
  if (has_error()) {
    // The decoder failed (or the controller found the output gone): told at once.
    finish(false);
    done_.store(true, std::memory_order_release);
    if (params_.finish_notifier) params_.finish_notifier->notify();
    return 0;
  }
  s_.started = true;
  const int channels = params_.channels;
  out += offset * static_cast<unsigned long>(channels);
  unsigned long filled = 0;
  while (filled < frames) {
    if (!block_) {
      block_ = ring_.readable();
      if (!block_) {
        const auto missing = static_cast<int64_t>(frames - filled);
        s_.starved += missing;
        s_.starved_total += missing;
        if (s_.starved >= params_.output_rate()) fail(&MSG_STARVED);
        return frames;
      }
      s_.in_block = true;
      s_.ring_read = ring_.read_index();
      s_.block_offset = 0;
    }
    const unsigned long n = std::min<unsigned long>(frames - filled, block_->frames - s_.block_offset);
    const float* src = block_->data.data() + static_cast<std::ptrdiff_t>(s_.block_offset) * channels;
    float* dst = out + filled * channels;
    unsigned long used = n;
    if (!s_.ramping && s_.gain_step == 0.0f) {
      const float gain = s_.gain_now * volume;
      add_scaled(dst, src, n * channels, gain);
    } else {
      for (unsigned long i = 0; i < n; ++i) {
        if (s_.gain_step != 0.0f) {
          s_.gain_now += s_.gain_step;
          if ((s_.gain_step > 0.0f && s_.gain_now >= s_.gain_target) ||
              (s_.gain_step < 0.0f && s_.gain_now <= s_.gain_target)) {
            s_.gain_now = s_.gain_target;
            s_.gain_step = 0.0f;
          }
        }
        float gain = s_.gain_now * volume;
        if (s_.ramping) {
          s_.ramp_gain = ramp_clamp(s_.ramp_gain - s_.ramp_step);
          gain *= s_.ramp_gain;
        }
        for (int c = 0; c < channels; ++c) dst[i * channels + c] += src[i * channels + c] * gain;
        if (s_.ramping && --s_.ramp_left <= 0) {
          used = i + 1;
          break;
        }
      }
    }
    filled += used;
    s_.starved = 0;
    s_.block_offset += static_cast<int>(used);
    s_.position = file_frame(*block_, s_.block_offset);
    if (s_.ramping && s_.ramp_left <= 0) {
      finish(false);
      return filled;
    }
    if (s_.block_offset >= block_->frames) {
      const bool final = block_->final;
      block_ = nullptr;
      ring_.consume();
      s_.in_block = false;
      s_.ring_read = ring_.read_index();
      s_.block_offset = 0;
      if (final) {
        s_.end_offset = static_cast<int64_t>(offset + filled);
        finish(true);
        return filled;
      }
    }
  }
  return filled;
}
}  // namespace vantrel::detail
