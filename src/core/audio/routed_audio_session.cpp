/*
 * Turns audio files into sound on one output stream. A Voice's decoder thread reads the file in
 * blocks, applies the clip's fades and passes the blocks through a BlockRing to the audio
 * callback, where Mixer adds the voices together and OutputStream hands the mix to PortAudio or
 * PulseAudio. A voice can first be primed from an already decoded Head, and its decoder then
 * carries on behind the primed frames. The callback sees voices as raw pointers in slots, so the
 * controller clears a slot and waits for the callback to leave before it lets the owner go. Ramps,
 * errors and ends cross between the threads as atomics, and FinishNotifier wakes a listener thread
 * for those that need attention.
 */
#include "core/audio/routed_audio_session.h"

#include "core/audio/audio_file_gate.h"
#include "core/audio/pulse_host.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <pa_linux_alsa.h>
#include <pulse/pulseaudio.h>
#ifdef _WIN32
#include <pa_win_wasapi.h>
#endif

namespace vantrel::detail {

// Per thread, and true only while that thread is inside Mixer::process(), so other code can tell
// that it runs within the audio callback.
thread_local bool in_audio_callback = false;

namespace {

// Messages the callback and the controller may set; static so the callback
// publishes a pointer and never builds a string.
const std::string MSG_UNDERFLOWS =
    "Audio playback repeatedly missed output deadlines. Check the output connection and close other busy "
    "applications.";
const std::string MSG_INTERRUPTED =
    "Audio playback was interrupted by the output device. Check the connection and try again.";
// Set once a voice has lacked decoded audio for a full second without a break; shorter gaps are
// only counted.
const std::string MSG_STARVED =
    "Audio playback could not keep up with the file. Copy the audio to this computer and try again.";
const std::string MSG_UNEXPECTED = "Audio playback stopped unexpectedly. Please try the cue again.";
const std::string MSG_NOT_RESPONDING =
    "The selected audio output stopped responding. Reconnect it and choose the output again.";

// These two are thrown as exception text outside the callback; in decode_loop() they follow a
// sentence saying that playback stopped.
const char* const SHORT_READ = "The audio file ended unexpectedly and may be damaged.";
const char* const INVALID_SAMPLES = "The audio file contains invalid samples.";

// Open streams per device index and the single-stream seam; both guarded by
// device_lock(), which every open and close holds.
std::map<int, int>& open_streams() {
  // A device index has an entry only while a stream is open on it. The destructor erases the entry
  // at zero because the single-stream test asks whether the key exists, not what its count is.
  static std::map<int, int> counts;
  return counts;
}
// While on, a second open on the same device index fails with PortAudio's "device unavailable"
// text.
bool single_stream_devices = false;

// Fractions of a nanosecond are cut off: 0.05 s becomes 50,000,000 ns.
std::chrono::nanoseconds seconds_to_duration(double seconds) {
  return std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9));
}

// Repeated subtraction of a rounded step can take the ramp gain slightly below zero, which would
// flip the sign of the last samples.
float ramp_clamp(float x) { return x < 0.0f ? 0.0f : x; }

// The refill step asked of the sound server: at 48 kHz this is 240 frames, or 1920 bytes of stereo
// float.
constexpr double SINK_REFILL_SECONDS = 0.005;

}  // namespace

// The caller owns the returned handle and must close it. When the header is refused the handle is
// closed here before the exception goes on, so a throw leaves nothing open.
SNDFILE* open_checked(const std::string& path, SF_INFO& info, std::optional<int64_t>* declared_wav_frames) {
  SNDFILE* file = open_audio_sndfile(path, info, declared_wav_frames);
  try {
    validate_header(info);
  } catch (...) {
    sf_close(file);
    throw;
  }
  return file;
}

// Affects later opens only; streams already open on a shared device stay as they are.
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
  // fill_block() converts between one and two channels only, so other layouts have to be refused
  // before a voice is built.
  if (info.channels != 1 && info.channels != 2) {
    throw std::runtime_error("Please use mono or stereo audio for this cue.");
  }
}

// False when a sample is NaN or infinite; an empty range passes. Infinity has the bits 0x7f800000
// and is caught, while 1.0f is 0x3f800000 and is not.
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
    // Copying the bytes reads the bit pattern without breaking the aliasing rules, and compiles to
    // a plain load.
    std::memcpy(&bits, &samples[i], sizeof bits);
    bad |= (bits & 0x7f800000u) == 0x7f800000u ? ~0u : 0u;
  }
  return bad == 0;
}

// -------------------------------------------------------------- notifier

FinishNotifier::~FinishNotifier() { stop(); }

// Installs, replaces or (with an empty function) removes the listener. The thread is started with
// the first listener and joined on removal; replacing one only swaps the function under the mutex.
void FinishNotifier::set_listener(std::function<void()> listener) {
  const bool start = static_cast<bool>(listener);
  // Disarmed first, so that notify() stops adding wake-ups while the thread is being taken down.
  if (!start) armed_.store(false, std::memory_order_release);
  {
    // run() holds this mutex while it calls the listener, so taking it here waits for a call in
    // progress. After this block the old listener is neither running nor reachable.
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
    // Set before the wake-up, so the thread finds the flag when it comes out of acquire() and
    // leaves without calling anything.
    quit_.store(true, std::memory_order_release);
    wake_.release();
    thread_.join();
  }
  // Armed last, when both the function and the thread that serves it are in place.
  if (start) armed_.store(true, std::memory_order_release);
}

// Called from the audio callback, so it takes no lock and never touches the listener itself;
// without a listener it does nothing.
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
  // Both counters only grow, and the slot is the counter modulo the ring size. With 40 slots, 40
  // written and 0 read means full; after one consume() the difference is 39 and block 40 goes into
  // slot 0 again.
  const uint64_t w = write_.load(std::memory_order_relaxed);
  // The acquire pairs with the release in consume(): a slot counted as free is one the callback
  // has finished reading.
  if (w - read_.load(std::memory_order_acquire) >= slots_.size()) return nullptr;
  return &slots_[w % slots_.size()];
}

// The release makes the block's samples, position and final flag visible before the new count, so
// the slot must be filled completely first. A separate load and store is enough because only one
// thread at a time writes blocks.
void BlockRing::publish() { write_.store(write_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

// Returns the oldest block without removing it, or null when the ring is empty. The block stays
// valid until consume(), which lets render() work through it over several buffers.
DecodedBlock* BlockRing::readable() {
  const uint64_t r = read_.load(std::memory_order_relaxed);
  if (r == write_.load(std::memory_order_acquire)) return nullptr;
  return &slots_[r % slots_.size()];
}

// Gives the slot back to the writer, which may overwrite it at once; anything still needed from
// the block must be copied out before.
void BlockRing::consume() { read_.store(read_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

// A snapshot: the other thread may move its counter meanwhile. It serves as a fill level, not as
// leave to read or write a slot.
int BlockRing::size() const {
  return static_cast<int>(write_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire));
}

// ------------------------------------------------------------------ heads

int64_t head_frames_for(int channels) {
  // For stereo, 65536 bytes / (4 * 2) gives 8192 frames, which is four blocks and so just
  // READY_BLOCKS; mono gets 16384 frames.
  return static_cast<int64_t>(PREROLL_BYTES_PER_TILE / (sizeof(float) * static_cast<std::size_t>(channels)));
}

// Compares the file's size and modification time with those noted at decoding. A file that cannot
// be asked, for instance because it is gone, counts as changed.
bool head_is_current(const Head& head) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(head.path, ec);
  if (ec || size != head.file_size) return false;
  const auto modified = std::filesystem::last_write_time(head.path, ec);
  return !ec && modified == head.modified;
}

// Decodes the first part of a cue from its start. Any failure gives null instead of an error, so a
// head is either complete and finite or absent.
std::shared_ptr<const Head> decode_head(const std::string& path, double start_seconds) {
  auto head = std::make_shared<Head>();
  head->path = path;
  head->start_seconds = start_seconds;
  std::error_code ec;
  // Size and time are read before the file is opened. If the file is replaced during decoding, the
  // head carries the older stamp and head_is_current() turns it down later.
  head->file_size = std::filesystem::file_size(path, ec);
  if (ec) return nullptr;
  head->modified = std::filesystem::last_write_time(path, ec);
  if (ec || !std::isfinite(start_seconds)) return nullptr;
  try {
    SF_INFO info;
    SNDFILE* file = open_checked(path, info);
    // Closes the file on each way out of this block, early returns and exceptions included.
    struct Closer {
      SNDFILE* f;
      ~Closer() { sf_close(f); }
    } closer{file};
    head->file_frames = info.frames;
    head->rate = info.samplerate;
    head->channels = info.channels;
    // The same rounding as a cue start, so the head begins where the cue does.
    head->start = std::min<int64_t>(static_cast<int64_t>(std::floor(std::max(0.0, start_seconds) * info.samplerate)),
                                    info.frames);
    // A start of 1.5 s at 44100 Hz is frame 66150; a start at or beyond the end leaves nothing to
    // decode.
    if (head->start >= info.frames) return nullptr;
    if (head->start > 0 && sf_seek(file, head->start, SEEK_SET) < 0) return nullptr;
    // A clip near the end of the file gets a shorter head instead of a failed read.
    const int64_t want = std::min(head_frames_for(info.channels), info.frames - head->start);
    head->samples.resize(static_cast<std::size_t>(want * info.channels));
    const sf_count_t got = sf_readf_float(file, head->samples.data(), want);
    if (got != want || !all_finite(head->samples.data(), head->samples.size())) return nullptr;
    head->frames = want;
  } catch (const std::exception&) {
    return nullptr;
  }
  return head;
}

// ------------------------------------------------------------------ voice

Voice::Voice(VoiceParams params) : params_(std::move(params)) {
  // A position asked for before the first buffer then reads as the clip's start.
  position_.store(params_.start, std::memory_order_relaxed);
}

Voice::~Voice() {
  if (worker_.joinable()) {
    // The decoder thread holds a reference to its voice, so it can be the one that drops the last.
    // A thread cannot join itself, hence the detach.
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();
    } else {
      stop_decoder();
      worker_.join();
    }
  }
  // Once a decoder has been started, decode_loop() closes the file; closing it here as well would
  // free it twice.
  if (!source_owned_by_decoder_ && params_.source) sf_close(params_.source);
}

std::string Voice::error() const {
  const std::string* e = error_.load(std::memory_order_acquire);
  return e ? *e : std::string();
}

// The first error stays and later ones are dropped; false means there was one already. Only the
// pointer is stored, so the string must live as long as the voice: a static message or the voice's
// own decoder_error_.
bool Voice::set_error_if_empty(const std::string* message) noexcept {
  const std::string* expected = nullptr;
  return error_.compare_exchange_strong(expected, message, std::memory_order_acq_rel);
}

// The flag changes under the mutex so that a waiter between its check and its sleep cannot miss
// the wake-up.
void Voice::set_ready() {
  {
    std::lock_guard guard(mutex_);
    ready_ = true;
  }
  wake_.notify_all();
}

// False when the time runs out. True does not mean that audio is there: a decoder that failed also
// reports ready, so the caller has to look at error() too.
bool Voice::wait_ready(double seconds) {
  std::unique_lock guard(mutex_);
  return wake_.wait_for(guard, seconds_to_duration(seconds), [this] { return ready_; });
}

// Writes `count` file frames into a ring block, converted to the output's channels and with the
// clip's fades applied. The voice's level and the master volume are left to render(), so changes
// to them also reach blocks already queued.
void Voice::fill_block(const float* in, int count, int64_t position, DecodedBlock& out) const {
  const int in_ch = params_.file_channels;
  const int out_ch = params_.channels;
  const int64_t length = params_.end - params_.start;
  const int64_t fade_in = params_.fade_in;
  const int64_t fade_out = params_.fade_out;
  for (int i = 0; i < count; ++i) {
    // The frame's place within the clip, not within the playback, so a looping clip with fades
    // goes through them on each pass.
    const int64_t k = position - params_.start + i;
    double gain = 1.0;
    // With a fade-in of 480 frames, frame 0 has gain 0 and frame 240 has 0.5. Where the two fades
    // overlap, the smaller gain counts.
    if (fade_in > 0) gain = std::min(gain, static_cast<double>(k) / static_cast<double>(fade_in));
    // In a clip of 48000 frames with a fade-out of 4800, frame 45600 has gain 2400 / 4800 = 0.5
    // and the last frame 1 / 4800.
    if (fade_out > 0) gain = std::min(gain, static_cast<double>(length - k) / static_cast<double>(fade_out));
    gain = std::clamp(gain, 0.0, 1.0);
    const float* src = in + static_cast<std::ptrdiff_t>(i) * in_ch;
    float* dst = out.data.data() + static_cast<std::ptrdiff_t>(i) * out_ch;
    if (in_ch == out_ch) {
      for (int c = 0; c < out_ch; ++c) dst[c] = src[c];
    } else if (in_ch == 1) {
      for (int c = 0; c < out_ch; ++c) dst[c] = src[0];
    } else {
      // Stereo to mono: the average of both sides, so two full-scale channels cannot add up beyond
      // full scale (0.8 and 0.6 give 0.7).
      dst[0] = 0.5f * (src[0] + src[1]);
    }
    for (int c = 0; c < out_ch; ++c) {
      dst[c] = std::clamp(static_cast<float>(dst[c] * gain), -1.0f, 1.0f);
    }
  }
  out.frames = count;
  out.position = position;
}

// Fills the ring from the pre-rolled head. True means the whole clip is queued and nothing is left
// to decode. For a clip of 5000 frames and a head of 8192, the blocks have 2048, 2048 and 904
// frames, and the last is marked final.
bool Voice::prime_from_head() {
  const Head* head = params_.head.get();
  if (!head || head->start != params_.start) return false;
  // The head knows only the start, so it may reach beyond the clip's end.
  const int64_t frames = std::min(head->frames, params_.end - params_.start);
  int64_t done = 0;
  while (done < frames) {
    DecodedBlock* slot = ring_.writable();
    // A full ring ends the priming early; the decoder picks up the rest from primed_frames_.
    if (!slot) break;
    const int count = static_cast<int>(std::min<int64_t>(BLOCK_FRAMES, frames - done));
    fill_block(head->samples.data() + done * head->channels, count, params_.start + done, *slot);
    done += count;
    slot->final = params_.start + done >= params_.end && !params_.loop;
    ring_.publish();
  }
  primed_frames_ = done;
  // A looping clip never counts as whole: it needs a decoder for the next pass even when the head
  // covers all of it.
  const bool whole = params_.start + done >= params_.end && !params_.loop;
  if (whole) {
    std::lock_guard guard(mutex_);
    ready_ = true;
    decoder_done_ = true;
  } else {
    set_ready();
  }
  return whole;
}

// Has to run after prime_from_head(), whose primed_frames_ sets where decoding begins.
void Voice::start_decoder(const std::shared_ptr<Voice>& self) {
  // Set before the thread exists, because from then on only decode_loop() may close the file.
  self->source_owned_by_decoder_ = true;
  // The thread's own reference keeps the voice alive after a detach, until decode_loop() returns.
  self->worker_ = std::thread([keep = self] {
    // Kernel thread names are limited to 15 bytes.
    pthread_setname_np(pthread_self(), "Vantrel decoder");
    // Ahead of ordinary work where the system allows it; refused is fine.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -10);
    keep->decode_loop(keep->params_.start + keep->primed_frames_);
  });
}

// The decoder thread's body: reads blocks from `position` to the clip's end, starting over for a
// loop, until the final block, a cancel or an error. A reading failure is caught here and becomes
// the voice's error.
void Voice::decode_loop(int64_t position) {
  std::vector<float> buffer(static_cast<std::size_t>(BLOCK_FRAMES) * params_.file_channels);
  SNDFILE* source = params_.source;
  try {
    // No open file means the voice was built from a head alone, so the file work that was spared
    // at the start is done now.
    if (!source) {
      SF_INFO info;
      source = open_checked(params_.path, info);
      params_.source = source;
      // The frame numbers and the head's samples belong to the old format; reading on in another
      // would play at the wrong speed or with mixed-up channels.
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
    // Happens when the head covered a looping clip completely: the first pass is queued already,
    // so decoding goes on with the second.
    if (position >= params_.end) {
      if (sf_seek(source, params_.start, SEEK_SET) < 0) throw std::runtime_error(sf_strerror(source));
      position = params_.start;
    }
    while (!cancelled_.load(std::memory_order_acquire)) {
      // The last block of a pass is cut at the clip's end: 5000 frames are read as 2048, 2048 and
      // 904.
      const int count = static_cast<int>(std::min<int64_t>(BLOCK_FRAMES, params_.end - position));
      const sf_count_t got = sf_readf_float(source, buffer.data(), count);
      if (got < count) throw std::runtime_error(SHORT_READ);
      if (!all_finite(buffer.data(), static_cast<std::size_t>(count) * params_.file_channels)) {
        throw std::runtime_error(INVALID_SAMPLES);
      }
      const bool final = position + count >= params_.end && !params_.loop;
      DecodedBlock* slot = ring_.writable();
      // consume() signals nothing, since the callback must not lock or wait, so a full ring is
      // looked at again every QUEUE_PUT_RETRY_SECONDS. Only a cancel ends the wait early.
      while (!slot && !cancelled_.load(std::memory_order_acquire)) {
        std::unique_lock guard(mutex_);
        wake_.wait_for(guard, seconds_to_duration(QUEUE_PUT_RETRY_SECONDS),
                       [this] { return cancelled_.load(std::memory_order_acquire); });
        guard.unlock();
        slot = ring_.writable();
      }
      // Without a slot the wait ended by a cancel, and the block just read is dropped.
      if (!slot) break;
      fill_block(buffer.data(), count, position, *slot);
      // Must be set before publish(); afterwards the callback may already be reading the block.
      slot->final = final;
      ring_.publish();
      // A cue shorter than READY_BLOCKS blocks never reaches that depth, so its final block makes
      // it ready instead.
      if (final || ring_.size() >= READY_BLOCKS) set_ready();
      if (final) break;
      position += count;
      // The next pass follows in the same ring, so the callback hears no gap at the loop point.
      if (position >= params_.end) {
        if (sf_seek(source, params_.start, SEEK_SET) < 0) throw std::runtime_error(sf_strerror(source));
        position = params_.start;
      }
    }
  } catch (const std::exception& e) {
    // The text is kept in the voice because only its address is published. render() checks for an
    // error before it mixes, so blocks still queued are not played.
    decoder_error_ = std::string("Audio playback stopped because the file could not be decoded. ") + e.what();
    set_error_if_empty(&decoder_error_);
  }
  // Reached on each way out of the loop; clearing the member afterwards keeps the destructor away
  // from a closed handle.
  if (source) sf_close(source);
  params_.source = nullptr;
  {
    std::lock_guard guard(mutex_);
    // Also set after a failure, so that wait_ready() returns at once instead of using up its whole
    // time.
    ready_ = true;
    decoder_done_ = true;
  }
  wake_.notify_all();
}

// Only asks the decoder to stop and does not wait for it. The flag is set under the mutex so that
// a decoder about to sleep cannot miss it.
void Voice::stop_decoder() {
  {
    std::lock_guard guard(mutex_);
    cancelled_.store(true, std::memory_order_release);
  }
  wake_.notify_all();
}

// Ends the decoder of a voice no longer wanted, holding the caller up for DECODER_JOIN_SECONDS at
// most.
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
    // No decoder was ever started, so the file is still this voice's to close; the null keeps the
    // destructor from closing it again.
    sf_close(params_.source);
    params_.source = nullptr;
  }
}

// Leaves a ramp length for render() to pick up in its next buffer; -1 in ramp_request_ stands for
// no request. A stop of 240 frames replaces a waiting fade of 48000, but not the other way round.
// Zero or less ends the voice without a ramp.
void Voice::request_ramp(int64_t frames, bool fade) {
  if (fade) fading_.store(true, std::memory_order_release);
  int64_t current = ramp_request_.load(std::memory_order_acquire);
  // Of two requests not yet taken, the shorter wins.
  while ((current < 0 || frames < current) &&
         !ramp_request_.compare_exchange_weak(current, std::max<int64_t>(0, frames), std::memory_order_acq_rel)) {
  }
}

// `ended_` is stored before `done_`, because the mixer tests done() first and then takes ended()
// to tell a played-out voice from a stopped one. Stops and cancels wake no listener, unless the
// voice has an error.
void Voice::finish(bool natural) noexcept {
  if (natural) ended_.store(true, std::memory_order_release);
  done_.store(true, std::memory_order_release);
  if ((natural || has_error()) && params_.finish_notifier) params_.finish_notifier->notify();
}

void Voice::fail(const std::string* message) noexcept {
  if (done()) return;
  // The error has to be in place before finish(), which notifies only for a natural end or an
  // error.
  set_error_if_empty(message);
  finish(false);
}

void Voice::cancel() noexcept {
  if (!done()) finish(false);
}

// Runs in the audio callback. Adds this voice to `out` from frame `offset` on, so the caller must
// have cleared the buffer. Takes blocks from the ring until `frames` are filled, the ramp is over
// or the final block has played out.
unsigned long Voice::render(float* out, unsigned long frames, unsigned long offset, float volume) noexcept {
  if (done()) return 0;
  // Taking the request and clearing it is one step, so a request made at the same moment is kept
  // for the next buffer.
  const int64_t request = ramp_request_.exchange(-1, std::memory_order_acq_rel);
  // During a ramp only a shorter one is accepted, so a stop can cut a fade short but a fade cannot
  // stretch a stop.
  if (request >= 0 && (!ramping_ || request < ramp_left_)) {
    ramping_ = true;
    ramp_left_ = request;
    // The step starts from the gain reached so far. Halfway through a fade, at 0.5, a stop of 240
    // frames goes down by 0.5 / 240 per frame, without a jump.
    ramp_step_ = request > 0 ? ramp_gain_ / static_cast<float>(request) : ramp_gain_;
  }
  if (ramping_ && (ramp_left_ <= 0 || !started())) {
    // Nothing heard yet, or asked to end at once: no ramp to play.
    finish(false);
    return 0;
  }
  if (has_error()) {
    finish(false);
    return 0;
  }
  // Set only once the voice really takes part in a buffer; the mixer tells a waiting follow-up
  // from a running one by it.
  started_.store(true, std::memory_order_release);
  const int channels = params_.channels;
  const float gain = params_.gain * volume;
  out += offset * static_cast<unsigned long>(channels);
  unsigned long filled = 0;
  while (filled < frames) {
    if (!block_) {
      block_ = ring_.readable();
      if (!block_) {
        const auto missing = static_cast<int64_t>(frames - filled);
        // The rest of the buffer stays silent and the voice goes on when blocks arrive. The count
        // starts again with each block mixed, so at 48 kHz only 48000 missing frames in a row end
        // the cue.
        starved_frames_ += missing;
        starved_frames_total_.fetch_add(missing, std::memory_order_relaxed);
        if (starved_frames_ >= params_.rate) fail(&MSG_STARVED);
        return frames;
      }
      block_offset_ = 0;
    }
    const unsigned long n = std::min<unsigned long>(frames - filled, block_->frames - block_offset_);
    const float* src = block_->data.data() + static_cast<std::ptrdiff_t>(block_offset_) * channels;
    float* dst = out + filled * channels;
    unsigned long used = n;
    if (!ramping_) {
      for (unsigned long i = 0; i < n * channels; ++i) dst[i] += src[i] * gain;
    } else {
      for (unsigned long i = 0; i < n; ++i) {
        ramp_gain_ = ramp_clamp(ramp_gain_ - ramp_step_);
        for (int c = 0; c < channels; ++c) dst[i * channels + c] += src[i * channels + c] * gain * ramp_gain_;
        if (--ramp_left_ <= 0) {
          // A ramp can end in the middle of a block, and only the frames up to there count as
          // played.
          used = i + 1;
          break;
        }
      }
    }
    filled += used;
    starved_frames_ = 0;
    block_offset_ += static_cast<int>(used);
    // Taken from the block, not from a running total, so the position jumps back by itself when a
    // loop starts over.
    position_.store(block_->position + block_offset_, std::memory_order_release);
    if (ramping_ && ramp_left_ <= 0) {
      finish(false);
      return filled;
    }
    if (block_offset_ >= block_->frames) {
      // Copied before consume(), after which the decoder may refill the slot.
      const bool final = block_->final;
      block_ = nullptr;
      ring_.consume();
      if (final) {
        // Counted from the start of the whole buffer, so a follow-up can begin on this very frame.
        // A voice ending after 300 of 512 frames leaves the remaining 212 to its follow-up.
        end_offset_ = static_cast<int64_t>(offset + filled);
        finish(true);
        return filled;
      }
    }
  }
  return filled;
}

// ------------------------------------------------------------------ mixer

Mixer::Mixer(int rate, int channels, std::shared_ptr<std::atomic<float>> volume)
    : rate_(rate), channels_(channels), volume_(std::move(volume)) {
  // Without a shared volume the mix runs at full level, and process() need not test for null.
  if (!volume_) volume_ = std::make_shared<std::atomic<float>>(1.0f);
}

Mixer::~Mixer() {
  // Same order as elsewhere: no new buffer can find the voices, the running one is waited for, and
  // only then are the decoders stopped and the owners dropped.
  for (auto& slot : slots_) slot.store(nullptr, std::memory_order_seq_cst);
  wait_for_callback_to_leave();
  for (auto& voice : owners_) {
    if (voice) voice->stop_decoder();
  }
}

// Puts the voice into an empty slot or that of a finished voice, failing that into one whose voice
// reports ended_unheard(). False when there is neither; the mix is then unchanged.
bool Mixer::add(std::shared_ptr<Voice> voice) {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (owners_[i] && !owners_[i]->done()) continue;
    if (owners_[i]) {
      slots_[i].store(nullptr, std::memory_order_seq_cst);
      // The callback may have picked up the old pointer just before it was cleared; replacing the
      // owner sooner could free a voice in use.
      wait_for_callback_to_leave();
      owners_[i]->stop_decoder();
    }
    owners_[i] = std::move(voice);
    // Published only once the owner is set, so a pointer the callback finds always has an owner
    // behind it.
    slots_[i].store(owners_[i].get(), std::memory_order_seq_cst);
    return true;
  }
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    // No owner can be null here, since the first loop would have taken an empty slot.
    if (!owners_[i]->ended_unheard()) continue;
    slots_[i].store(nullptr, std::memory_order_seq_cst);
    wait_for_callback_to_leave();
    owners_[i]->cancel();
    owners_[i]->stop_decoder();
    owners_[i] = std::move(voice);
    slots_[i].store(owners_[i].get(), std::memory_order_seq_cst);
    return true;
  }
  return false;
}

// Clears the slots of all finished voices first, so that a single wait for the callback covers
// them together.
void Mixer::retire_done() {
  bool any = false;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (owners_[i] && owners_[i]->done()) {
      slots_[i].store(nullptr, std::memory_order_seq_cst);
      any = true;
    }
  }
  if (!any) return;
  wait_for_callback_to_leave();
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    // An owner with a null slot is one cleared above; a voice that finished since then keeps its
    // slot until the next call.
    if (owners_[i] && !slots_[i].load(std::memory_order_relaxed)) {
      // A retired loop's decoder would otherwise wait for ring space forever,
      // keeping the voice and its thread alive.
      owners_[i]->stop_decoder();
      owners_[i].reset();
    }
  }
}

void Mixer::wait_for_callback_to_leave() const {
  // The epoch is odd while process() runs. With sequentially consistent slots and epoch, either
  // the callback sees the cleared slot or this load sees the odd number.
  const uint64_t e = epoch_.load(std::memory_order_seq_cst);
  if ((e & 1) == 0) return;
  // One buffer at most; the bound only guards a callback that never returns.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Any change is enough: going from 7 to 8 means the buffer is done, and a later one reads the
  // slots afresh.
  while (epoch_.load(std::memory_order_seq_cst) == e && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Includes finished voices that are not retired yet. The copies keep the voices alive for the
// caller.
std::vector<std::shared_ptr<Voice>> Mixer::voices() const {
  std::vector<std::shared_ptr<Voice>> all;
  for (const auto& v : owners_) {
    if (v) all.push_back(v);
  }
  return all;
}

// Asks only whether a voice is done, so a follow-up still waiting for its turn counts too.
bool Mixer::any_sounding() const {
  return std::any_of(owners_.begin(), owners_.end(), [](const auto& v) { return v && !v->done(); });
}

// Works on the pointers taken for the current buffer, so it belongs inside process(), after
// `seen_` is filled.
void Mixer::fail_all(const std::string* message) noexcept {
  for (Voice* v : seen_) {
    if (v) v->fail(message);
  }
}

// Mixes one buffer of any length in the audio callback. It returns paContinue even after a
// failure: voices end, the stream goes on with silence.
int Mixer::process(float* out, unsigned long frames, PaStreamCallbackFlags flags) noexcept {
  // Makes the epoch odd before a slot is read; the matching add at the end makes it even again.
  epoch_.fetch_add(1, std::memory_order_seq_cst);
  // Voices add to the buffer, and a paused, failed or empty mix has to be silence.
  std::fill(out, out + frames * channels_, 0.0f);
  ++cycle_;
  // One set of pointers serves the whole buffer, so a change by the controller shows only from the
  // next buffer on.
  for (std::size_t i = 0; i < slots_.size(); ++i) seen_[i] = slots_[i].load(std::memory_order_seq_cst);
  // While paused no ring is read, so each voice keeps its place and its queued blocks.
  if (!paused()) {
    bool failed = false;
    if (flags & paOutputUnderflow) {
      ++output_underflows_;
      underflow_frames_ += static_cast<int64_t>(frames);
      for (Voice* v : seen_) {
        // A follow-up still waiting for its predecessor was not heard, so the underrun is not
        // charged to it.
        if (v && !v->done() && (v->started() || !v->predecessor())) v->count_underrun();
      }
      // Reset by a buffer without a fault, so only late buffers in a row add up: at 48 kHz with
      // 480 frames each, the hundredth ends the cues.
      if (underflow_frames_ >= rate_) {
        fail_all(&MSG_UNDERFLOWS);
        underflow_frames_ = 0;
        failed = true;
      }
    } else if (flags != 0 && !(flags & paPrimingOutput)) {
      fail_all(&MSG_INTERRUPTED);
      failed = true;
    } else {
      underflow_frames_ = 0;
    }
    if (!failed) {
      const float volume = volume_->load(std::memory_order_relaxed);
      // A follow-up waits for its predecessor to be mixed first, so passes
      // repeat until no voice is left that could still start in this buffer.
      for (int pass = 0; pass < MAX_VOICES; ++pass) {
        bool progress = false;
        for (Voice* v : seen_) {
          // `cycle` marks a voice as dealt with in this buffer, so later passes cannot mix it
          // twice.
          if (!v || v->cycle == cycle_ || v->done()) continue;
          unsigned long offset = 0;
          if (v->predecessor() && !v->started()) {
            Voice* p = v->predecessor().get();
            if (!p->done()) {
              if (p->cycle == cycle_) v->cycle = cycle_;  // still playing: not in this buffer
              continue;
            }
            // The predecessor was stopped or failed instead of playing out, so its follow-up must
            // not start; a chain falls one after another this way.
            if (!p->ended()) {
              v->cancel();
              continue;
            }
            // If the predecessor played out in an earlier buffer, its end offset belongs to that
            // one and the follow-up starts at 0.
            if (p->cycle == cycle_) offset = static_cast<unsigned long>(p->end_offset());
          }
          v->cycle = cycle_;
          progress = true;
          // When the predecessor ended exactly on the buffer's last frame, nothing is left here;
          // the follow-up stays unstarted and begins on frame 0 of the next buffer.
          if (offset < frames) v->render(out, frames - offset, offset, volume);
        }
        if (!progress) break;
      }
    }
  }
  epoch_.fetch_add(1, std::memory_order_seq_cst);
  return paContinue;
}

// ----------------------------------------------------------------- stream

OutputStream::OutputStream(const AudioOutput& device, int rate, int channels,
                           std::shared_ptr<std::atomic<float>> volume, std::shared_ptr<FinishNotifier> finish_notifier)
    : device_(device), mixer_(rate, channels, std::move(volume)), finish_notifier_(std::move(finish_notifier)) {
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
  // Each reservation is matched by one release_output_stream(), in the catch below or in the
  // destructor.
  reserve_output_stream();
  std::lock_guard guard(device_lock());
  try {
    if (single_stream_devices && open_streams().count(device.index)) {
      throw std::runtime_error(Pa_GetErrorText(paDeviceUnavailable));
    }
    // The buffer length is left to PortAudio, so the callback must cope with a different `frames`
    // on each call.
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
    // The destructor does not run for a constructor that throws, so the reservation is given back
    // here.
    release_output_stream();
    throw;
  }
  // Counted only after the stream has started, still under the device lock.
  ++open_streams()[device.index];
}

OutputStream::~OutputStream() {
  // Set before the stream is stopped, so that pa_finished() or lost() does not report this close
  // as a lost device.
  closing_.store(true, std::memory_order_release);
  if (pulse_) {
    close_sink_stream();
    return;
  }
  {
    std::lock_guard guard(device_lock());
    // Abort drops the buffers still queued, where a normal stop would play them out first.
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
    // Until the server has sent timing data the call fails, and the latency then reads as 0.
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

// PortAudio calls this when the stream becomes inactive.
void OutputStream::pa_finished(void* user) noexcept {
  auto* self = static_cast<OutputStream*>(user);
  // A close the controller asked for needs no wake-up; a device that went away does.
  if (!self->closing_.load(std::memory_order_acquire) && self->finish_notifier_) self->finish_notifier_->notify();
}

// ------------------------------------------------------------ sink stream

void OutputStream::open_sink_stream(int rate, int channels) {
  reserve_output_stream();
  try {
    pulse_ = std::make_unique<PulseConnection>("Vantrel");
    if (!pulse_->connect(PULSE_CONNECT_SECONDS)) {
      throw std::runtime_error("The desktop sound server did not answer.");
    }
    // Calls on the context or stream need the loop's lock, because the loop's own thread works on
    // the same objects.
    PulseConnection::Lock lock(*pulse_);
    pa_context* context = pulse_->context();
    const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, static_cast<uint32_t>(rate), static_cast<uint8_t>(channels)};
    pa_channel_map map;
    pa_channel_map_init_extend(&map, static_cast<unsigned>(channels), PA_CHANNEL_MAP_DEFAULT);
    sink_stream_ = pa_stream_new(context, "Vantrel", &format, &map);
    if (!sink_stream_) throw std::runtime_error(pa_strerror(pa_context_errno(context)));
    // The callbacks are in place before connecting, so no change of state goes unseen.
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
    // In these attributes the largest value leaves the choice to the server.
    attr.maxlength = static_cast<uint32_t>(-1);
    // At 48 kHz stereo, 0.05 s is 2400 frames or 19200 bytes.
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
    if (pa_stream_connect_playback(sink_stream_, device_.name.c_str(), &attr, flags, nullptr, nullptr) < 0) {
      throw std::runtime_error(pa_strerror(pa_context_errno(context)));
    }
    // Waits for a decision either way, so a refused stream fails at once instead of after the full
    // time.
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
    // Leaving the try block has released the lock by now, so close_sink_stream() can take it
    // again. No destructor follows a throwing constructor, so the cleanup must happen here.
    closing_.store(true, std::memory_order_release);
    close_sink_stream();
    throw;
  }
}

// Also copes with a stream opened only in part: no connection, or a connection without a stream.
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
  // After the block above, so the lock is released and the stream gone before the connection they
  // depend on is destroyed.
  pulse_.reset();
  release_output_stream();
}

// Called on the loop's thread when the server wants `bytes` more; mixes and writes until less than
// one frame is missing.
void OutputStream::sink_write(pa_stream* stream, std::size_t bytes, void* user) noexcept {
  auto* self = static_cast<OutputStream*>(user);
  const std::size_t frame = sizeof(float) * static_cast<std::size_t>(self->mixer_.channels());
  while (bytes >= frame) {
    void* data = nullptr;
    std::size_t size = bytes;
    // The server's own buffer: the mix goes straight into it.
    if (pa_stream_begin_write(stream, &data, &size) < 0 || !data) return;
    // The mixer works in whole frames: with 8-byte stereo frames, a buffer of 1003 bytes is used
    // up to 1000.
    size -= size % frame;
    if (size == 0) {
      // A buffer obtained from begin_write must be either written or cancelled.
      pa_stream_cancel_write(stream);
      return;
    }
    // Taking the flag clears it, so one underflow is charged to one buffer even when this call
    // mixes several.
    const PaStreamCallbackFlags flags =
        self->sink_underflow_.exchange(false, std::memory_order_acq_rel) ? paOutputUnderflow : 0;
    in_audio_callback = true;
    self->mixer_.process(static_cast<float*>(data), size / frame, flags);
    in_audio_callback = false;
    if (pa_stream_write(stream, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
    // The server may hand out more than was asked for; the minimum keeps the unsigned count from
    // wrapping below zero.
    bytes -= std::min(size, bytes);
  }
}

void OutputStream::sink_state(pa_stream* stream, void* user) noexcept {
  auto* self = static_cast<OutputStream*>(user);
  if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) self->lost();
  // Wakes open_sink_stream(), which waits on the loop for the stream to become ready or fail.
  pa_threaded_mainloop_signal(self->pulse_->loop(), 0);
}

void OutputStream::lost() noexcept {
  // Only the first report counts. The flag is set before the notification, so active() is already
  // false when the listener responds.
  if (sink_failed_.exchange(true, std::memory_order_acq_rel)) return;
  // As with a PortAudio stream that stopped by itself: the engine finds out
  // on its next look, woken here.
  if (!closing_.load(std::memory_order_acquire) && finish_notifier_) finish_notifier_->notify();
}

}  // namespace vantrel::detail
