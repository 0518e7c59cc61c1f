#include "core/audio/routed_audio_session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

#include <pthread.h>
#ifdef _WIN32
#include <pa_win_wasapi.h>
#endif

namespace vantrel::detail {

thread_local bool in_audio_callback = false;

namespace {

// Messages the callback and the controller may set; static so the callback
// publishes a pointer and never builds a string.
const std::string MSG_UNDERFLOWS =
    "Audio playback repeatedly missed output deadlines. Check the output connection and close other busy "
    "applications.";
const std::string MSG_INTERRUPTED =
    "Audio playback was interrupted by the output device. Check the connection and try again.";
const std::string MSG_STARVED =
    "Audio playback could not keep up with the file. Copy the audio to this computer and try again.";
const std::string MSG_UNEXPECTED = "Audio playback stopped unexpectedly. Please try the cue again.";

const char* const SHORT_READ = "The audio file ended unexpectedly and may be damaged.";
const char* const INVALID_SAMPLES = "The audio file contains invalid samples.";

// Open streams per device index and the single-stream seam; both guarded by
// device_lock(), which every open and close holds.
std::map<int, int>& open_streams() {
  static std::map<int, int> counts;
  return counts;
}
bool single_stream_devices = false;

std::chrono::nanoseconds seconds_to_duration(double seconds) {
  return std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
}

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

void validate_header(const SF_INFO& info) {
  if (info.frames <= 0 || info.samplerate <= 0) throw std::runtime_error("The file does not contain playable audio.");
  // libsndfile reports the largest count when it cannot find the length,
  // which happens for cut-off Ogg files; a length of millions of years is
  // not one to offer or play.
  if (info.frames == SF_COUNT_MAX) throw std::runtime_error(SHORT_READ);
  if (info.channels != 1 && info.channels != 2) {
    throw std::runtime_error("Please use mono or stereo audio for this cue.");
  }
}

bool all_finite(const float* samples, std::size_t count) {
  // Exponent bits all set means NaN or infinity. OR-ing a whole-lane mask
  // per sample keeps the loop branch-free, so it vectorises with the
  // compare feeding the OR directly; it runs over every decoded sample of a
  // pre-show check, so its cost shows beside the decoder's.
  uint32_t bad = 0;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 4
#endif
  for (std::size_t i = 0; i < count; ++i) {
    uint32_t bits;
    std::memcpy(&bits, &samples[i], sizeof bits);
    bad |= (bits & 0x7f800000u) == 0x7f800000u ? ~0u : 0u;
  }
  return bad == 0;
}

// -------------------------------------------------------------- notifier

FinishNotifier::~FinishNotifier() { stop(); }

void FinishNotifier::set_listener(std::function<void()> listener) {
  const bool start = static_cast<bool>(listener);
  if (!start) armed_.store(false, std::memory_order_release);
  {
    std::lock_guard guard(listener_mutex_);
    listener_ = std::move(listener);
  }
  if (start && !thread_.joinable()) {
    quit_.store(false, std::memory_order_release);
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "Vantrel ended");
      run();
    });
  } else if (!start && thread_.joinable()) {
    quit_.store(true, std::memory_order_release);
    wake_.release();
    thread_.join();
  }
  if (start) armed_.store(true, std::memory_order_release);
}

void FinishNotifier::notify() noexcept {
  if (armed_.load(std::memory_order_acquire)) wake_.release();
}

void FinishNotifier::run() {
  for (;;) {
    wake_.acquire();
    if (quit_.load(std::memory_order_acquire)) break;
    std::lock_guard guard(listener_mutex_);
    if (listener_) listener_();
  }
  // Wake-ups left over from this run should not reach a later listener (one
  // racing with the stop still may; a spurious wake-up only costs a poll).
  while (wake_.try_acquire()) {
  }
}

// ------------------------------------------------------------------ ring

DecodedBlock* BlockRing::writable() {
  const uint64_t w = write_.load(std::memory_order_relaxed);
  if (w - read_.load(std::memory_order_acquire) >= slots_.size()) return nullptr;
  return &slots_[w % slots_.size()];
}

void BlockRing::publish() { write_.store(write_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

DecodedBlock* BlockRing::readable() {
  const uint64_t r = read_.load(std::memory_order_relaxed);
  if (r == write_.load(std::memory_order_acquire)) return nullptr;
  return &slots_[r % slots_.size()];
}

void BlockRing::consume() { read_.store(read_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

int BlockRing::size() const {
  return static_cast<int>(write_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire));
}

// --------------------------------------------------------------- session

PlaybackSession::PlaybackSession(SessionParams params) : params_(std::move(params)) {
  position_.store(params_.start, std::memory_order_relaxed);
  if (!params_.volume) params_.volume = std::make_shared<std::atomic<float>>(1.0f);
}

PlaybackSession::~PlaybackSession() {
  if (worker_.joinable()) {
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();
    } else {
      cancelled_.store(true, std::memory_order_release);
      worker_.join();
    }
  }
  if (!source_owned_by_decoder_ && params_.source) sf_close(params_.source);
  close_stream();
}

void PlaybackSession::close_stream() {
  if (!stream_) return;
  std::lock_guard guard(device_lock());
  Pa_AbortStream(stream_);
  Pa_CloseStream(stream_);
  stream_ = nullptr;
  if (--open_streams()[device_index_] <= 0) open_streams().erase(device_index_);
}

std::string PlaybackSession::error() const {
  const std::string* e = error_.load(std::memory_order_acquire);
  return e ? *e : std::string();
}

bool PlaybackSession::set_error_if_empty(const std::string* message) noexcept {
  const std::string* expected = nullptr;
  return error_.compare_exchange_strong(expected, message, std::memory_order_acq_rel);
}

void PlaybackSession::set_ready() {
  {
    std::lock_guard guard(mutex_);
    ready_ = true;
  }
  wake_.notify_all();
}

bool PlaybackSession::wait_ready(double seconds) {
  std::unique_lock guard(mutex_);
  return wake_.wait_for(guard, seconds_to_duration(seconds), [this] { return ready_; });
}

void PlaybackSession::start_decoder(const std::shared_ptr<PlaybackSession>& self) {
  self->source_owned_by_decoder_ = true;
  self->worker_ = std::thread([keep = self] {
    // Kernel thread names are limited to 15 bytes.
    pthread_setname_np(pthread_self(), "Vantrel decoder");
    keep->decode_loop();
  });
}

void PlaybackSession::fill_block(const float* in, int count, int64_t position, DecodedBlock& out) const {
  const int in_ch = params_.file_channels;
  const int out_ch = params_.channels;
  const int64_t length = params_.end - params_.start;
  const int64_t fade_in = params_.fade_in;
  const int64_t fade_out = params_.fade_out;
  for (int i = 0; i < count; ++i) {
    const int64_t k = position - params_.start + i;
    double gain = 1.0;
    if (fade_in > 0) gain = std::min(gain, static_cast<double>(k) / static_cast<double>(fade_in));
    if (fade_out > 0) gain = std::min(gain, static_cast<double>(length - k) / static_cast<double>(fade_out));
    gain = std::clamp(gain, 0.0, 1.0);
    const float* src = in + static_cast<std::ptrdiff_t>(i) * in_ch;
    float* dst = out.data.data() + static_cast<std::ptrdiff_t>(i) * out_ch;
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
  out.frames = count;
  out.position = position;
}

void PlaybackSession::decode_loop() {
  SNDFILE* source = params_.source;
  std::vector<float> buffer(static_cast<std::size_t>(BLOCK_FRAMES) * params_.file_channels);
  int64_t position = params_.start;
  try {
    while (!cancelled()) {
      const int count = static_cast<int>(std::min<int64_t>(BLOCK_FRAMES, params_.end - position));
      const sf_count_t got = sf_readf_float(source, buffer.data(), count);
      if (got < count) throw std::runtime_error(SHORT_READ);
      if (!all_finite(buffer.data(), static_cast<std::size_t>(count) * params_.file_channels)) {
        throw std::runtime_error(INVALID_SAMPLES);
      }
      const bool final = position + count >= params_.end && !params_.loop;
      DecodedBlock* slot = ring_.writable();
      while (!slot && !cancelled()) {
        std::unique_lock guard(mutex_);
        wake_.wait_for(guard, seconds_to_duration(QUEUE_PUT_RETRY_SECONDS), [this] { return cancelled(); });
        guard.unlock();
        slot = ring_.writable();
      }
      if (!slot) break;
      fill_block(buffer.data(), count, position, *slot);
      slot->final = final;
      ring_.publish();
      if (final || ring_.size() >= READY_BLOCKS) set_ready();
      if (final) break;
      position += count;
      if (position >= params_.end) {
        if (sf_seek(source, params_.start, SEEK_SET) < 0) throw std::runtime_error(sf_strerror(source));
        position = params_.start;
      }
    }
  } catch (const std::exception& e) {
    decoder_error_ = std::string("Audio playback stopped because the file could not be decoded. ") + e.what();
    error_.store(&decoder_error_, std::memory_order_release);
  }
  sf_close(source);
  {
    std::lock_guard guard(mutex_);
    ready_ = true;
    decoder_done_ = true;
  }
  wake_.notify_all();
}

// ----------------------------------------------------------------- stream

void PlaybackSession::open_stream(const AudioOutput& device) {
  PaStreamParameters out{};
  out.device = device.index;
  out.channelCount = params_.channels;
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
  std::lock_guard guard(device_lock());
  if (single_stream_devices && open_streams().count(device.index)) {
    throw std::runtime_error(Pa_GetErrorText(paDeviceUnavailable));
  }
  PaStream* stream = nullptr;
  PaError err = Pa_OpenStream(&stream, nullptr, &out, params_.rate, paFramesPerBufferUnspecified, paNoFlag,
                              &PlaybackSession::pa_callback, this);
  if (err != paNoError) throw std::runtime_error(Pa_GetErrorText(err));
  err = Pa_SetStreamFinishedCallback(stream, &PlaybackSession::pa_finished);
  if (err != paNoError) {
    Pa_CloseStream(stream);
    throw std::runtime_error(Pa_GetErrorText(err));
  }
  stream_ = stream;
  device_index_ = device.index;
  ++open_streams()[device.index];
  // Completing the stream right after the last frame loses what the device
  // still buffers (about its output latency, tens of milliseconds on ALSA):
  // the end of every cue would be cut. Hand over that much silence first.
  if (const PaStreamInfo* info = Pa_GetStreamInfo(stream)) {
    tail_frames_ = static_cast<int64_t>(std::ceil(info->outputLatency * params_.rate));
  }
}

void PlaybackSession::start_stream() {
  if (!stream_) throw std::runtime_error("The output stream is not open.");
  const PaError err = Pa_StartStream(stream_);
  if (err != paNoError) throw std::runtime_error(Pa_GetErrorText(err));
}

bool PlaybackSession::stream_active() const { return stream_ && Pa_IsStreamActive(stream_) == 1; }

void PlaybackSession::dispose() {
  {
    std::lock_guard guard(mutex_);
    cancelled_.store(true, std::memory_order_release);
  }
  wake_.notify_all();
  close_stream();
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

int PlaybackSession::pa_callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                                 PaStreamCallbackFlags flags, void* user) noexcept {
  in_audio_callback = true;
  const int result = static_cast<PlaybackSession*>(user)->process(static_cast<float*>(output), frames, flags);
  in_audio_callback = false;
  return result;
}

void PlaybackSession::pa_finished(void* user) noexcept {
  auto* self = static_cast<PlaybackSession*>(user);
  self->finished_.store(true, std::memory_order_release);
  // A stop the controller asked for needs no wake-up.
  if (self->params_.finish_notifier && !self->cancelled()) self->params_.finish_notifier->notify();
}

int PlaybackSession::process(float* out, unsigned long frames, PaStreamCallbackFlags flags) noexcept {
  try {
    return process_unchecked(out, frames, flags);
  } catch (...) {
    std::fill(out, out + frames * params_.channels, 0.0f);
    set_error_if_empty(&MSG_UNEXPECTED);
    return paAbort;
  }
}

int PlaybackSession::process_unchecked(float* out, unsigned long frames, PaStreamCallbackFlags flags) {
  const int channels = params_.channels;
  std::fill(out, out + frames * channels, 0.0f);
  if (cancelled() || has_error()) return paAbort;
  if (ended()) {
    if (tail_frames_ <= 0) return paComplete;
    tail_frames_ -= static_cast<int64_t>(frames);
    return paContinue;
  }
  if (paused()) return paContinue;

  if (flags & paOutputUnderflow) {
    ++output_underflows_;
    underrun_flags_total_.fetch_add(1, std::memory_order_relaxed);
    underflow_frames_ += static_cast<int64_t>(frames);
    if (underflow_frames_ >= params_.rate) {
      set_error_if_empty(&MSG_UNDERFLOWS);
      return paAbort;
    }
  } else if (flags != 0 && !(flags & paPrimingOutput)) {
    set_error_if_empty(&MSG_INTERRUPTED);
    return paAbort;
  } else {
    underflow_frames_ = 0;
  }

  const float volume = params_.volume->load(std::memory_order_relaxed) * params_.gain;
  unsigned long filled = 0;
  while (filled < frames) {
    if (!block_) {
      block_ = ring_.readable();
      if (!block_) {
        starved_frames_ += static_cast<int64_t>(frames - filled);
        starved_frames_total_.fetch_add(static_cast<int64_t>(frames - filled), std::memory_order_relaxed);
        if (starved_frames_ >= params_.rate) {
          set_error_if_empty(&MSG_STARVED);
          return paAbort;
        }
        return paContinue;
      }
      block_offset_ = 0;
    }
    const unsigned long n = std::min<unsigned long>(frames - filled, block_->frames - block_offset_);
    const float* src = block_->data.data() + static_cast<std::ptrdiff_t>(block_offset_) * channels;
    float* dst = out + filled * channels;
    for (unsigned long i = 0; i < n * channels; ++i) dst[i] = src[i] * volume;
    filled += n;
    starved_frames_ = 0;
    block_offset_ += static_cast<int>(n);
    position_.store(block_->position + block_offset_, std::memory_order_release);
    if (block_offset_ >= block_->frames) {
      const bool final = block_->final;
      block_ = nullptr;
      ring_.consume();
      if (final) {
        ended_.store(true, std::memory_order_release);
        return tail_frames_ > 0 ? paContinue : paComplete;
      }
    }
  }
  return paContinue;
}

}  // namespace vantrel::detail
