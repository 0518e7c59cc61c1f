#pragma once
// The waveform of an audio file as audio editors keep it: the lowest and the
// highest sample of every 256 frames of every channel, decoded by the
// engine's own reader, plus the small binary form the peak cache stores, and
// a worker that computes them off the event loop.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/audio/loudness.h"

namespace vantrel {

inline constexpr int FRAMES_PER_PEAK = 256;
inline constexpr std::uint32_t PEAKS_FORMAT_VERSION = 1;
inline constexpr char PEAKS_MAGIC[8] = {'V', 'N', 'T', 'P', 'E', 'A', 'K', 'S'};
inline constexpr std::size_t PEAKS_HEADER_BYTES = 32;

struct WaveformPeaks {
  int channels = 0;
  int sample_rate = 0;
  std::int64_t frames = 0;
  // Peak after peak, channel after channel within a peak: min, max.
  std::vector<float> values;

  std::int64_t peak_count() const { return (frames + FRAMES_PER_PEAK - 1) / FRAMES_PER_PEAK; }
  float min(std::int64_t peak, int channel) const { return values[index(peak, channel)]; }
  float max(std::int64_t peak, int channel) const { return values[index(peak, channel) + 1]; }
  // The largest magnitude anywhere in the file.
  float max_abs() const;
  double duration_seconds() const { return sample_rate > 0 ? static_cast<double>(frames) / sample_rate : 0.0; }

  bool operator==(const WaveformPeaks&) const = default;

 private:
  std::size_t index(std::int64_t peak, int channel) const {
    return (static_cast<std::size_t>(peak) * static_cast<std::size_t>(channels) + static_cast<std::size_t>(channel)) * 2;
  }
};

// Outcome of a peak run: peaks, or why not (`cancelled` when asked to stop),
// and the clip's loudness when it was asked for.
struct PeaksResult {
  std::shared_ptr<const WaveformPeaks> peaks;
  std::optional<LoudnessMeasurement> loudness;
  std::string message;
  bool cancelled = false;
};

// Decodes the whole file; `cancelled` is asked before every block. A file
// that cannot be opened, holds invalid samples or ends before its declared
// length gives a message, never partial peaks. With `loudness_clip`, the
// same decode measures that clip's loudness.
PeaksResult compute_peaks(const std::string& path, const std::function<bool()>& cancelled = {},
                          const std::optional<ClipSpan>& loudness_clip = std::nullopt);

// The cache form: a 32-byte header (magic, version, frames per peak,
// channels, sample rate as little-endian 32-bit values, frame count as 64-bit)
// and the pairs as little-endian 32-bit floats.
std::string encode_peaks(const WaveformPeaks& peaks);
// No value for anything but an exact, plausible encoding.
std::optional<WaveformPeaks> decode_peaks(std::string_view bytes);

// Runs one peak job on its own thread; the event loop polls for the one
// outcome. Cancelling (or destroying) stops the job at its next block and
// waits for the thread, so nothing outlives the owner.
class PeaksWorker {
 public:
  using Job = std::function<PeaksResult(const std::function<bool()>& cancelled)>;
  PeaksWorker() = default;
  ~PeaksWorker() { cancel(); }
  PeaksWorker(const PeaksWorker&) = delete;
  PeaksWorker& operator=(const PeaksWorker&) = delete;

  // Cancels any job under way, then starts `job`.
  void start(Job job);
  void cancel();
  bool running() const { return thread_.joinable() && !done_->load(); }
  // The outcome once, when the job has finished; nothing before or after.
  std::optional<PeaksResult> poll();

 private:
  struct Outcome {
    std::mutex lock;
    std::optional<PeaksResult> result;
  };
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<Outcome> outcome_ = std::make_shared<Outcome>();
};

}  // namespace vantrel
