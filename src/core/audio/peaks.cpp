/*
 * Reduces decoded audio to a minimum and maximum per channel for each run of frames, converts the
 * result to bytes and back, and runs such work on a background thread. compute_peaks reads blocks
 * into one buffer, which reduce and the optional loudness meter both consume, so the file is
 * decoded once. encode_peaks and decode_peaks share one byte layout and have to change together.
 * PeaksWorker shares a stop flag, a done flag and a locked outcome slot with its thread; poll
 * empties that slot.
 */
#include "core/audio/peaks.h"

#include <sndfile.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/audio/output_stream.h"
#include "core/audio/sound_file.h"

namespace vantrel {

namespace {

// One read covers 64 * 256 = 16384 frames, which is also how much is decoded between two
// cancellation checks.
constexpr int PEAKS_PER_READ = 64;
constexpr int MAX_PEAK_CHANNELS = 2;
constexpr std::uint32_t MAX_SAMPLE_RATE = 768000;
// Ten days of audio at the highest rate: anything longer is not a header we wrote.
constexpr std::int64_t MAX_FRAMES = static_cast<std::int64_t>(MAX_SAMPLE_RATE) * 86400 * 10;

// Closes the file on every way out of compute_peaks, including the early returns and exceptions.
struct FileCloser {
  SNDFILE* file;
  ~FileCloser() {
    if (file) sf_close(file);
  }
};

void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void put_u64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// The step through unsigned char matters: a byte of 0x80 or more in a signed char would
// sign-extend and set all the higher bits of the value.
std::uint64_t get_le(std::string_view bytes, std::size_t offset, int width) {
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i) {
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[offset + static_cast<std::size_t>(i)]))
             << (8 * i);
  }
  return value;
}

constexpr int LANES = 8;  // a multiple of every channel count

// Min and max of each channel over `frames` interleaved frames. Whole peaks
// run lane-wise (the compiler turns the lane loops into vector min/max, which
// keeps a WAV's peaks close to the cost of decoding it), a short last peak
// one sample at a time.
void reduce(const float* __restrict samples, int frames, int channels, float* out) {
  const int count = frames * channels;
  float lo[LANES];
  float hi[LANES];
  int i = 0;
  // Lane j holds samples of channel j % channels, which works because LANES is a multiple of the
  // channel count. A full stereo peak has 512 samples and passes; a last peak of 101 stereo frames
  // has 202 and takes the other branch.
  if (count >= LANES && count % LANES == 0) {
    for (int j = 0; j < LANES; ++j) lo[j] = hi[j] = samples[j];
    for (i = LANES; i < count; i += LANES) {
      for (int j = 0; j < LANES; ++j) {
        const float v = samples[i + j];
        lo[j] = v < lo[j] ? v : lo[j];
        hi[j] = v > hi[j] ? v : hi[j];
      }
    }
  } else {
    // Seeding all eight lanes from the first frame leaves the lanes beyond the channel count with
    // real samples of the right channel, so the fold below can't pick up uninitialised values.
    // This needs at least one frame.
    for (int j = 0; j < LANES; ++j) {
      lo[j] = samples[j % channels];
      hi[j] = samples[j % channels];
    }
    for (; i < count; ++i) {
      const int j = i % channels;
      lo[j] = std::min(lo[j], samples[i]);
      hi[j] = std::max(hi[j], samples[i]);
    }
  }
  for (int c = 0; c < channels; ++c) {
    out[2 * c] = lo[c];
    out[2 * c + 1] = hi[c];
    // Folds the lanes of one channel together: for stereo, channel 0 gathers lanes 0, 2, 4 and 6.
    for (int j = c + channels; j < LANES; j += channels) {
      out[2 * c] = std::min(out[2 * c], lo[j]);
      out[2 * c + 1] = std::max(out[2 * c + 1], hi[j]);
    }
  }
}

}  // namespace

float WaveformPeaks::max_abs() const {
  float peak = 0.0f;
  // Both ends of a pair count, since the largest magnitude may be a negative minimum. Without
  // values the result is 0.
  for (const float v : values) peak = std::max(peak, std::fabs(v));
  return peak;
}

PeaksResult compute_peaks(const std::string& path, const std::function<bool()>& cancelled,
                          const std::optional<ClipSpan>& loudness_clip) {
  PeaksResult result;
  try {
    SF_INFO info;
    std::optional<std::int64_t> declared;
    FileCloser closer{detail::open_checked(path, info, &declared)};
    const int channels = info.channels;
    const bool check_finite = detail::may_hold_non_finite(info);
    auto peaks = std::make_shared<WaveformPeaks>();
    peaks->channels = channels;
    peaks->sample_rate = info.samplerate;
    // Rounds up so a short last peak has room: 1000 frames give 4 peaks, or 16 floats in stereo.
    peaks->values.reserve(static_cast<std::size_t>((info.frames + FRAMES_PER_PEAK - 1) / FRAMES_PER_PEAK) *
                          static_cast<std::size_t>(channels) * 2);
    const int block_frames = FRAMES_PER_PEAK * PEAKS_PER_READ;
    std::vector<float> buffer(static_cast<std::size_t>(block_frames) * static_cast<std::size_t>(channels));
    std::optional<LoudnessMeter> meter;
    if (loudness_clip) meter.emplace(channels, info.samplerate, *loudness_clip, info.frames);
    float pair[2 * MAX_PEAK_CHANNELS];
    std::int64_t frames_read = 0;
    for (;;) {
      if (cancelled && cancelled()) {
        result.cancelled = true;
        result.message = "Reading the waveform was cancelled.";
        return result;
      }
      const sf_count_t got = sf_readf_float(closer.file, buffer.data(), block_frames);
      if (got <= 0) break;
      // Checked before reducing, because comparisons with NaN are false and could hide a bad
      // sample from the minimum and maximum.
      if (check_finite && !detail::all_finite(buffer.data(), static_cast<std::size_t>(got) * channels)) {
        result.message = "The audio file contains invalid samples.";
        return result;
      }
      // A block is a whole number of peaks, so peaks stay aligned across reads and only the last
      // one of the file can be short.
      for (sf_count_t first = 0; first < got; first += FRAMES_PER_PEAK) {
        const int count = static_cast<int>(std::min<sf_count_t>(FRAMES_PER_PEAK, got - first));
        const float* samples = buffer.data() + first * channels;
        reduce(samples, count, channels, pair);
        peaks->values.insert(peaks->values.end(), pair, pair + 2 * channels);
      }
      if (meter) meter->add(buffer.data(), frames_read, got);
      frames_read += got;
    }
    // Measured against the larger of the two lengths, so a file cut short is caught even when
    // info.frames is below the declared count.
    if (frames_read < std::max<std::int64_t>(info.frames, declared.value_or(0))) {
      result.message = "The audio file ended unexpectedly and may be damaged.";
      return result;
    }
    peaks->frames = frames_read;
    result.peaks = std::move(peaks);
    if (meter) result.loudness = meter->finish();
  } catch (const std::exception& e) {
    result.message = std::string("Vantrel could not decode that audio file. ") + e.what();
  }
  return result;
}

std::string encode_peaks(const WaveformPeaks& peaks) {
  // The header is written byte by byte, but the floats are copied as they lie in memory, so the
  // host's byte order has to match.
  static_assert(std::endian::native == std::endian::little, "the cache form is little-endian");
  std::string out;
  out.reserve(PEAKS_HEADER_BYTES + peaks.values.size() * sizeof(float));
  out.append(PEAKS_MAGIC, sizeof PEAKS_MAGIC);
  put_u32(out, PEAKS_FORMAT_VERSION);
  put_u32(out, FRAMES_PER_PEAK);
  put_u32(out, static_cast<std::uint32_t>(peaks.channels));
  put_u32(out, static_cast<std::uint32_t>(peaks.sample_rate));
  put_u64(out, static_cast<std::uint64_t>(peaks.frames));
  out.append(reinterpret_cast<const char*>(peaks.values.data()), peaks.values.size() * sizeof(float));
  return out;
}

std::optional<WaveformPeaks> decode_peaks(std::string_view bytes) {
  if (bytes.size() < PEAKS_HEADER_BYTES) return std::nullopt;
  if (std::memcmp(bytes.data(), PEAKS_MAGIC, sizeof PEAKS_MAGIC) != 0) return std::nullopt;
  // The fields follow the 8-byte magic at offsets 8, 12, 16, 20 and 24, ending at 32, in the order
  // encode_peaks writes them.
  const std::uint64_t version = get_le(bytes, 8, 4);
  const std::uint64_t per_peak = get_le(bytes, 12, 4);
  const std::uint64_t channels = get_le(bytes, 16, 4);
  const std::uint64_t rate = get_le(bytes, 20, 4);
  const std::uint64_t frames = get_le(bytes, 24, 8);
  if (version != PEAKS_FORMAT_VERSION || per_peak != FRAMES_PER_PEAK) return std::nullopt;
  if (channels < 1 || channels > MAX_PEAK_CHANNELS || rate < 1 || rate > MAX_SAMPLE_RATE) return std::nullopt;
  // The upper bound also keeps the size arithmetic below far from 64-bit overflow.
  if (frames < 1 || frames > static_cast<std::uint64_t>(MAX_FRAMES)) return std::nullopt;
  const std::uint64_t peak_count = (frames + FRAMES_PER_PEAK - 1) / FRAMES_PER_PEAK;
  const std::uint64_t value_count = peak_count * channels * 2;
  // The exact size is required before anything is allocated, so a forged frame count can't cause a
  // huge resize. For 1000 stereo frames, 4 peaks make 16 floats, so 64 bytes must follow the
  // header.
  if (bytes.size() - PEAKS_HEADER_BYTES != value_count * sizeof(float)) return std::nullopt;

  WaveformPeaks peaks;
  peaks.channels = static_cast<int>(channels);
  peaks.sample_rate = static_cast<int>(rate);
  peaks.frames = static_cast<std::int64_t>(frames);
  peaks.values.resize(static_cast<std::size_t>(value_count));
  // Copied rather than read in place, as the view's bytes need not be aligned for float.
  std::memcpy(peaks.values.data(), bytes.data() + PEAKS_HEADER_BYTES, bytes.size() - PEAKS_HEADER_BYTES);
  for (std::size_t i = 0; i < peaks.values.size(); i += 2) {
    const float lo = peaks.values[i];
    const float hi = peaks.values[i + 1];
    if (!std::isfinite(lo) || !std::isfinite(hi) || lo > hi) return std::nullopt;
  }
  return peaks;
}

void PeaksWorker::start(Job job) {
  // The old thread is joined first, since assigning to a joinable std::thread would terminate the
  // process. The new job then gets fresh flags and an empty outcome.
  cancel();
  stop_ = std::make_shared<std::atomic<bool>>(false);
  done_ = std::make_shared<std::atomic<bool>>(false);
  outcome_ = std::make_shared<Outcome>();
  thread_ = std::thread([job = std::move(job), stop = stop_, done = done_, outcome = outcome_] {
    PeaksResult result;
    try {
      result = job([&stop] { return stop->load(std::memory_order_relaxed); });
    } catch (const std::exception& e) {
      // An exception leaving the thread function would end the process, so it becomes the result's
      // message.
      result.message = e.what();
    }
    {
      std::lock_guard guard(outcome->lock);
      outcome->result = std::move(result);
    }
    // Set after the outcome is stored, so once running() turns false the result is already there
    // for poll.
    done->store(true);
  });
}

void PeaksWorker::cancel() {
  // The flag has to be set before the join, or the join would wait for the whole job. Clearing the
  // outcome afterwards drops a result that finished in the meantime.
  stop_->store(true);
  if (thread_.joinable()) thread_.join();
  std::lock_guard guard(outcome_->lock);
  outcome_->result.reset();
}

std::optional<PeaksResult> PeaksWorker::poll() {
  std::lock_guard guard(outcome_->lock);
  std::optional<PeaksResult> result = std::move(outcome_->result);
  // A moved-from optional still holds a value, so without this reset the next poll would return an
  // emptied result.
  outcome_->result.reset();
  return result;
}

}  // namespace vantrel
