/*
 * Measures how loud a stretch of an audio file is and turns the result into a playback gain, a
 * sentence for the editor or a 32-byte record. measure_loudness opens the file, seeks to the
 * clip's first frame and feeds blocks to a LoudnessMeter until the clip's end; finish then reads
 * loudness and true peak from libebur128. The resulting LoudnessMeasurement is all that the later
 * steps need. loudness_sentence takes its numbers from loudness_gain, so the text and the gain
 * follow the same limits.
 */
#include "core/audio/loudness.h"

#include <ebur128.h>
#include <sndfile.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/audio/sound_file.h"

namespace vantrel {

namespace {

constexpr char LOUDNESS_MAGIC[8] = {'V', 'N', 'T', 'L', 'O', 'U', 'D', 'N'};
// decode_loudness refuses a record with any other number, so a change to the layout needs a new
// one here.
constexpr std::uint32_t LOUDNESS_FORMAT_VERSION = 1;
// Also how often `cancelled` is polled: once per block. A stereo file needs a buffer of 32768
// floats.
constexpr int READ_FRAMES = 16384;
const std::string MINUS = "\u2212";

// Closes the file on each way out of measure_loudness, including the early returns and exceptions.
struct FileCloser {
  SNDFILE* file;
  ~FileCloser() {
    if (file) sf_close(file);
  }
};

// Formats the absolute value and puts the sign in front afterwards, so printf's hyphen never
// shows. With one decimal, −0.04 rounds to "0.0" and gets no minus.
std::string signed_text(double value, int decimals, bool plus) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, std::fabs(value));
  // Rounded to nothing is neither above nor below.
  const bool zero = std::string(buffer).find_first_not_of("0.") == std::string::npos;
  if (zero) return plus ? std::string("+") + buffer : buffer;
  return (value < 0 ? MINUS : (plus ? "+" : "")) + buffer;
}

// A target as the operator set it: "−18", "−23.5".
std::string target_text(double lufs) {
  // Rounded first, so that the whole-number test sees the value that is shown: −18.04 becomes
  // "−18", −23.46 becomes "−23.5".
  const double tenths = std::round(lufs * 10.0) / 10.0;
  return signed_text(tenths, tenths == std::round(tenths) ? 0 : 1, false);
}

}  // namespace

// A negative or non-finite start counts as 0. The result may lie past the end of the file;
// measure_loudness clamps it before seeking.
std::int64_t ClipSpan::first_frame(int rate) const {
  const double start = std::isfinite(start_seconds) ? std::max(0.0, start_seconds) : 0.0;
  return static_cast<std::int64_t>(std::floor(start * rate));
}

std::int64_t ClipSpan::end_frame(int rate, std::int64_t file_frames) const {
  if (!end_seconds || !std::isfinite(*end_seconds)) return file_frames;
  // With an end of 2.0 s at 48000 Hz in a file of 90000 frames, 96000 is cut to 90000. An end
  // before the start is not refused: it gives an empty span.
  return std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(std::max(0.0, *end_seconds) * rate)), 0,
                                  file_frames);
}

// Owns the libebur128 handle. As a member already built when the constructor's body runs, it is
// also destroyed if that body throws.
struct LoudnessMeter::State {
  ebur128_state* meter = nullptr;
  ~State() {
    if (meter) ebur128_destroy(&meter);
  }
};

LoudnessMeter::LoudnessMeter(int channels, int rate, const ClipSpan& clip, std::int64_t file_frames)
    : state_(std::make_unique<State>()),
      channels_(channels),
      first_(clip.first_frame(rate)),
      end_(clip.end_frame(rate, file_frames)) {
  // Checked before the casts below, where a negative number would turn into a huge unsigned one.
  if (channels < 1 || rate < 1) throw std::runtime_error("The audio file's format cannot be measured.");
  // finish needs both modes: without the true peak mode its peak query fails, the peak stays 0 and
  // every clip would count as silent.
  state_->meter = ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(rate),
                               EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
  if (!state_->meter) throw std::runtime_error("The audio file's format cannot be measured.");
  // A mono file sounds on both speakers, so it counts twice.
  if (channels == 1) ebur128_set_channel(state_->meter, 0, EBUR128_DUAL_MONO);
}

// Defined here because unique_ptr must see the complete State to delete it.
LoudnessMeter::~LoudnessMeter() = default;

void LoudnessMeter::add(const float* samples, std::int64_t position, std::int64_t frames) {
  // Cuts the block down to its overlap with the clip. For 16384 frames at position 0 and a clip
  // from frame 10000, 6384 frames are added, starting 10000 × channels samples into the block.
  const std::int64_t from = std::max(position, first_);
  const std::int64_t to = std::min(position + frames, end_);
  if (to <= from) return;
  ebur128_add_frames_float(state_->meter, samples + (from - position) * channels_, static_cast<std::size_t>(to - from));
}

LoudnessMeasurement LoudnessMeter::finish() {
  LoudnessMeasurement result;
  double peak = 0.0;
  for (int c = 0; c < channels_; ++c) {
    double channel_peak = 0.0;
    if (ebur128_true_peak(state_->meter, static_cast<unsigned>(c), &channel_peak) == EBUR128_SUCCESS) {
      peak = std::max(peak, channel_peak);
    }
  }
  double lufs = -HUGE_VAL;
  if (ebur128_loudness_global(state_->meter, &lufs) != EBUR128_SUCCESS) lufs = -HUGE_VAL;
  // Silence is settled before loudness is looked at: an all-zero clip has no finite loudness
  // either and would otherwise be called unmeasurable.
  if (!(peak > 0.0)) {
    result.outcome = LoudnessMeasurement::Outcome::silent;
  } else if (!std::isfinite(lufs) || !std::isfinite(peak)) {
    // Shorter than one 400 ms block, or everything below the absolute gate.
    result.outcome = LoudnessMeasurement::Outcome::unmeasurable;
  } else {
    result.outcome = LoudnessMeasurement::Outcome::measured;
    result.integrated_lufs = lufs;
    // The peak is a linear amplitude above 0 here, so the logarithm is finite: 0.5 gives about
    // −6.02 dBTP.
    result.true_peak_dbtp = 20.0 * std::log10(peak);
  }
  return result;
}

// Reports failures through `message` instead of throwing standard exceptions. `loudness` is set
// only once the whole clip has been read.
LoudnessResult measure_loudness(const std::string& path, const ClipSpan& clip, const std::function<bool()>& cancelled) {
  LoudnessResult result;
  try {
    SF_INFO info;
    std::optional<std::int64_t> declared;
    FileCloser closer{detail::open_checked(path, info, &declared)};
    const int channels = info.channels;
    const bool check_finite = detail::may_hold_non_finite(info);
    LoudnessMeter meter(channels, info.samplerate, clip, info.frames);
    std::int64_t position = std::min<std::int64_t>(clip.first_frame(info.samplerate), info.frames);
    // Seeking to 0 would move an MP3's decoder off its gapless start.
    if (position > 0 && sf_seek(closer.file, position, SEEK_SET) < 0) throw std::runtime_error(sf_strerror(closer.file));
    std::vector<float> buffer(static_cast<std::size_t>(READ_FRAMES) * static_cast<std::size_t>(channels));
    while (position < meter.end_frame()) {
      if (cancelled && cancelled()) {
        result.cancelled = true;
        result.message = "Measuring the loudness was cancelled.";
        return result;
      }
      // The last block is shortened to stop at the clip's end: 20000 frames are read as 16384 and
      // 3616.
      const sf_count_t want = std::min<std::int64_t>(READ_FRAMES, meter.end_frame() - position);
      const sf_count_t got = sf_readf_float(closer.file, buffer.data(), want);
      if (got <= 0) break;
      // Must come before the block is added, since a single NaN would stay in the meter's filters
      // and spoil the rest of the measurement.
      if (check_finite && !detail::all_finite(buffer.data(), static_cast<std::size_t>(got) * channels)) {
        result.message = "The audio file contains invalid samples.";
        return result;
      }
      meter.add(buffer.data(), position, got);
      position += got;
    }
    // A read that stopped early ends up here, so a figure for half a clip is never returned.
    if (position < meter.end_frame()) {
      result.message = "The audio file ended unexpectedly and may be damaged.";
      return result;
    }
    result.loudness = meter.finish();
  } catch (const std::exception& e) {
    result.message = std::string("Vantrel could not decode that audio file. ") + e.what();
  }
  return result;
}

// For a target of −18, a loudness of −35 and a peak of −12, 17 dB are wanted, the cap leaves 12
// and the peak leaves 11, so the gain is 11 and only limited_by_peak is set.
std::optional<LoudnessGain> loudness_gain(double target_lufs, const LoudnessMeasurement& measurement) {
  if (!measurement.measured() || !std::isfinite(target_lufs)) return std::nullopt;
  LoudnessGain gain;
  gain.wanted_db = target_lufs - measurement.integrated_lufs;
  const double peak_room = LOUDNESS_PEAK_CEILING_DBTP - measurement.true_peak_dbtp;
  gain.gain_db = gain.wanted_db;
  if (gain.gain_db > LOUDNESS_MAX_BOOST_DB) {
    gain.gain_db = LOUDNESS_MAX_BOOST_DB;
    gain.limited_by_cap = true;
  }
  // Comes after the cap, so the lower limit wins and just one flag stays set. The room is negative
  // for a peak above the ceiling, which turns the cue down even when a boost was wanted.
  if (gain.gain_db > peak_room) {
    gain.gain_db = peak_room;
    gain.limited_by_peak = true;
    gain.limited_by_cap = false;
  }
  return gain;
}

std::string format_lufs(double lufs) { return signed_text(lufs, 1, false) + " LUFS"; }

std::string loudness_sentence(const LoudnessMeasurement& measurement, std::optional<double> target_lufs) {
  using Outcome = LoudnessMeasurement::Outcome;
  if (measurement.outcome == Outcome::silent) return "This clip is silent, so its loudness cannot be matched.";
  if (measurement.outcome == Outcome::unmeasurable) {
    return "This clip is too short or too quiet to measure, so it plays at its own level.";
  }
  std::string text = "Measured " + format_lufs(measurement.integrated_lufs);
  if (!target_lufs) return text;
  const auto gain = loudness_gain(*target_lufs, measurement);
  if (!gain) return text;
  // Names the wanted gain; the gain really applied follows in brackets when a limit held it back,
  // as in "plays +17.0 dB to reach −18 (limited to +11.0 dB by its peak)".
  text += " \u00b7 plays " + signed_text(gain->wanted_db, 1, true) + " dB to reach " + target_text(*target_lufs);
  if (gain->limited_by_peak) {
    text += " (limited to " + signed_text(gain->gain_db, 1, true) + " dB by its peak)";
  } else if (gain->limited_by_cap) {
    text += " (limited to " + signed_text(gain->gain_db, 1, true) + " dB, the most it adds)";
  }
  return text;
}

// Lays out 8 bytes of magic, two 4-byte integers and two 8-byte doubles, 32 in all. The outcome is
// stored as its enum number, so reordering the enum would change what stored records mean.
std::string encode_loudness(const LoudnessMeasurement& measurement) {
  static_assert(std::endian::native == std::endian::little, "the cache form is little-endian");
  std::string out(LOUDNESS_MAGIC, sizeof LOUDNESS_MAGIC);
  const std::uint32_t header[2] = {LOUDNESS_FORMAT_VERSION, static_cast<std::uint32_t>(measurement.outcome)};
  // Zeros unless measured, because decode_loudness rejects other values there.
  const double values[2] = {measurement.measured() ? measurement.integrated_lufs : 0.0,
                            measurement.measured() ? measurement.true_peak_dbtp : 0.0};
  out.append(reinterpret_cast<const char*>(header), sizeof header);
  out.append(reinterpret_cast<const char*>(values), sizeof values);
  return out;
}

std::optional<LoudnessMeasurement> decode_loudness(std::string_view bytes) {
  // The size is tested first, which keeps this comparison and the copies below inside the buffer.
  if (bytes.size() != LOUDNESS_ENTRY_BYTES || std::memcmp(bytes.data(), LOUDNESS_MAGIC, sizeof LOUDNESS_MAGIC) != 0) {
    return std::nullopt;
  }
  std::uint32_t header[2];
  double values[2];
  std::memcpy(header, bytes.data() + 8, sizeof header);
  std::memcpy(values, bytes.data() + 16, sizeof values);
  // Outcomes run from 0 to 2; a larger number must be stopped before the cast to the enum.
  if (header[0] != LOUDNESS_FORMAT_VERSION || header[1] > 2) return std::nullopt;
  LoudnessMeasurement m;
  m.outcome = static_cast<LoudnessMeasurement::Outcome>(header[1]);
  if (m.measured()) {
    // Loudness is gated at −70 LUFS; a sample format holds no more than
    // some +30 dB over full scale after oversampling.
    if (!std::isfinite(values[0]) || !std::isfinite(values[1]) || values[0] < -80.0 || values[0] > 30.0 ||
        values[1] < -200.0 || values[1] > 60.0) {
      return std::nullopt;
    }
    m.integrated_lufs = values[0];
    m.true_peak_dbtp = values[1];
  } else if (values[0] != 0.0 || values[1] != 0.0) {
    return std::nullopt;
  }
  return m;
}

}  // namespace vantrel
