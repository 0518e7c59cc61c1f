#pragma once
// The data folder's cache of waveform peaks (cache/peaks/): one file per
// audio file, named by a SHA-256 of the audio file's absolute path, size,
// modification time, inode and change time, so an edited or replaced file
// is never matched to old peaks. The cache is outside input: whatever fails
// to read back exactly is recomputed and replaced. It is bounded, oldest use
// dropped first, and is never part of a portable backup. Beside the peaks,
// under the same key and bound, it keeps each clip's measured loudness.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/audio/peaks.h"

namespace vantrel {

inline constexpr std::uintmax_t PEAK_CACHE_LIMIT_BYTES = 64ull * 1024 * 1024;

class PeakCache {
 public:
  explicit PeakCache(std::filesystem::path folder, std::uintmax_t limit_bytes = PEAK_CACHE_LIMIT_BYTES);

  // cache/peaks/ below a data folder.
  static std::filesystem::path folder_in(const std::filesystem::path& data_folder);
  // No value when the audio file cannot be looked at.
  static std::optional<std::string> key_for(const std::filesystem::path& audio);

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path entry_path(const std::string& key) const;

  // Peaks stored for the file as it is now; a damaged entry is removed.
  std::optional<WaveformPeaks> load(const std::filesystem::path& audio) const;
  // Peaks read from the file while it had `key` (taken before reading):
  // written with the atomic write, then the cache is trimmed to its bound.
  // False when the file is no longer that one, or it could not be stored
  // (the cache is a help, never a need).
  bool store(const std::filesystem::path& audio, const std::string& key, const WaveformPeaks& peaks) const;
  // Drops the least recently used entries until the total fits the bound.
  void trim() const;

  // Cached peaks, else computed (and stored) ones; with `loudness_clip`, the
  // clip's loudness too, measured in the same decode when the peaks are
  // computed, alone (over the clip only) when they were cached.
  PeaksResult load_or_compute(const std::filesystem::path& audio, const std::function<bool()>& cancelled = {},
                              const std::optional<ClipSpan>& loudness_clip = std::nullopt) const;

  // The clip's loudness stored for the file as it is now.
  std::optional<LoudnessMeasurement> load_loudness(const std::filesystem::path& audio, const ClipSpan& clip) const;
  std::filesystem::path loudness_entry_path(const std::string& key, const ClipSpan& clip) const;

 private:
  std::optional<WaveformPeaks> load_entry(const std::string& key) const;
  std::optional<LoudnessMeasurement> load_loudness_entry(const std::string& key, const ClipSpan& clip) const;
  bool store_loudness(const std::filesystem::path& audio, const std::string& key, const ClipSpan& clip,
                      const LoudnessMeasurement& loudness) const;
  bool write_entry(const std::filesystem::path& entry, const std::string& bytes) const;

  std::filesystem::path folder_;
  std::uintmax_t limit_bytes_;
};

}  // namespace vantrel
