#pragma once
// A clip's loudness as EBU R128 measures it (integrated loudness and true
// peak, by libebur128), the gain that brings it to a project's target, the
// editor's sentence about it, and the small form the cache stores.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/models.h"

namespace vantrel {

inline constexpr double LOUDNESS_TARGET_DEFAULT_LUFS = -18.0;
inline constexpr double LOUDNESS_BROADCAST_LUFS = -23.0;  // EBU R128 broadcast
inline constexpr double LOUDNESS_STREAMING_LUFS = -16.0;  // podcasts and streaming
inline constexpr double LOUDNESS_PEAK_CEILING_DBTP = -1.0;
inline constexpr double LOUDNESS_MAX_BOOST_DB = 12.0;
// Tiles this far from the project's median are named by the pre-show check.
inline constexpr double LOUDNESS_OUTLIER_LU = 6.0;
inline constexpr std::size_t LOUDNESS_ENTRY_BYTES = 32;

// The part of a file a tile plays: seconds from its start, to its end when
// `end_seconds` is empty. Frames as the engine counts them (floor).
struct ClipSpan {
  double start_seconds = 0.0;
  std::optional<double> end_seconds;
  std::int64_t first_frame(int rate) const;
  // One past the last frame, within `file_frames`.
  std::int64_t end_frame(int rate, std::int64_t file_frames) const;
  bool operator==(const ClipSpan&) const = default;
};

struct LoudnessMeasurement {
  enum class Outcome { measured, silent, unmeasurable };
  Outcome outcome = Outcome::unmeasurable;
  double integrated_lufs = 0.0;  // when measured
  double true_peak_dbtp = 0.0;   // when measured
  bool measured() const { return outcome == Outcome::measured; }
  bool operator==(const LoudnessMeasurement&) const = default;
};

// Feeds libebur128 the frames of one clip, as they are decoded.
class LoudnessMeter {
 public:
  // Raises runtime_error when libebur128 refuses the format.
  LoudnessMeter(int channels, int rate, const ClipSpan& clip, std::int64_t file_frames);
  ~LoudnessMeter();
  LoudnessMeter(const LoudnessMeter&) = delete;
  LoudnessMeter& operator=(const LoudnessMeter&) = delete;

  // `frames` interleaved frames that start at file frame `position`; the
  // part outside the clip is left out.
  void add(const float* samples, std::int64_t position, std::int64_t frames);
  // Frames past which nothing more is wanted.
  std::int64_t end_frame() const { return end_; }
  LoudnessMeasurement finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
  int channels_;
  std::int64_t first_;
  std::int64_t end_;
};

struct LoudnessResult {
  std::optional<LoudnessMeasurement> loudness;  // none when the file could not be read
  std::string message;
  bool cancelled = false;
};

// Decodes only the clip. A file that cannot be read gives a message.
LoudnessResult measure_loudness(const std::string& path, const ClipSpan& clip,
                                const std::function<bool()>& cancelled = {});

// The extra gain a cue plays with to reach `target_lufs`: target − measured,
// at most +12 dB and no more than keeps its true peak at −1 dBTP.
struct LoudnessGain {
  double gain_db = 0.0;
  double wanted_db = 0.0;
  bool limited_by_peak = false;
  bool limited_by_cap = false;
};
// Nothing for a clip that was not measured: it plays at its own level.
std::optional<LoudnessGain> loudness_gain(double target_lufs, const LoudnessMeasurement& measurement);

// The tile editor's sentence: what was measured and what the cue plays with
// (`target_lufs` empty while Even loudness is off).
std::string loudness_sentence(const LoudnessMeasurement& measurement, std::optional<double> target_lufs);
// For a file that could not be read to the end of its clip.
inline constexpr const char* LOUDNESS_UNREADABLE_SENTENCE =
    "This clip's loudness could not be measured, so it plays at its own level.";
// "−27.3 LUFS", with a real minus sign.
std::string format_lufs(double lufs);

// A little-endian record: magic, version, outcome, loudness and true peak.
std::string encode_loudness(const LoudnessMeasurement& measurement);
std::optional<LoudnessMeasurement> decode_loudness(std::string_view bytes);

}  // namespace vantrel
