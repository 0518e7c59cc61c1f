/*
 * Finds waveform peaks and clip loudness for an audio file, from small files on disk where
 * possible and by decoding otherwise. load_or_compute takes a key from the file's state, looks up
 * both entries under it, computes what is missing and stores it only if the key still holds
 * afterwards. Loading an entry renews its modification time, and that time is what trim sorts by
 * to decide which entries go first. Disk failures while storing end as false, so the caller still
 * gets its computed result.
 */
#include "core/storage/peak_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include "core/model/file_io.h"
#include "core/storage/storage.h"

namespace vantrel {

namespace fs = std::filesystem;

namespace {
// trim counts and deletes only files with one of these two suffixes, so a new kind of entry must
// be added there too or it escapes the size bound.
constexpr const char* ENTRY_SUFFIX = ".peaks";
constexpr const char* LOUDNESS_SUFFIX = ".loudness";

// Reads an entry that is a plain file (never through a link); a damaged or
// foreign one is removed. Marks it as recently used.
std::optional<std::string> read_entry(const fs::path& entry, std::uintmax_t limit) {
  std::string bytes;
  try {
    bytes = read_regular_file(entry, static_cast<std::size_t>(limit), /*follow_links=*/false);
  } catch (const FileReadError& e) {
    // A missing entry is the usual miss; anything else there is in the way.
    if (e.refusal != FileReadRefusal::system_error || e.error != ENOENT) {
      // remove() deletes a link itself and not its target. A failure, such as on a folder with
      // content, is ignored and the lookup is still a miss.
      std::error_code ignored;
      fs::remove(entry, ignored);
    }
    return std::nullopt;
  }
  std::error_code ignored;
  // trim reads this time as the last use. If it cannot be set, the entry merely looks older than
  // it is.
  fs::last_write_time(entry, fs::file_time_type::clock::now(), ignored);
  return bytes;
}

// 17 significant digits are enough to tell any two different doubles apart, so two clips that
// differ by the smallest step still get different entries.
std::string seconds_text(double seconds) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.17g", seconds);
  return buffer;
}
}

PeakCache::PeakCache(fs::path folder, std::uintmax_t limit_bytes)
    : folder_(std::move(folder)), limit_bytes_(limit_bytes) {}

fs::path PeakCache::folder_in(const fs::path& data_folder) { return data_folder / "cache" / "peaks"; }

std::optional<std::string> PeakCache::key_for(const fs::path& audio) {
  std::error_code error;
  // Different spellings of one path share a key: "/a/./b.wav" and "/a/b.wav" both become
  // "/a/b.wav".
  const fs::path absolute = fs::absolute(audio, error).lexically_normal();
  if (error) return std::nullopt;
  struct stat info {};
  // stat follows links, so the size, times and inode below are the target's. A folder or device
  // gets no key and is therefore never cached.
  if (::stat(absolute.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  // Size and modification time alone miss a link pointed at another take
  // and an edit whose time was put back; the inode and the change time
  // (which no program can set) catch both.
  const auto number = [](auto value) { return std::to_string(static_cast<long long>(value)); };
  std::string identity = absolute.string();
  for (const std::string& part :
       {number(info.st_size), number(info.st_mtim.tv_sec) + "." + number(info.st_mtim.tv_nsec),
        number(info.st_dev) + ":" + number(info.st_ino),
        number(info.st_ctim.tv_sec) + "." + number(info.st_ctim.tv_nsec)}) {
    // A path cannot contain a zero byte, so the separator keeps the end of the path from running
    // into the size that follows.
    identity.push_back('\0');
    identity += part;
  }
  return sha256_hex(identity);
}

fs::path PeakCache::entry_path(const std::string& key) const { return folder_ / (key + ENTRY_SUFFIX); }

std::optional<WaveformPeaks> PeakCache::load(const fs::path& audio) const {
  const auto key = key_for(audio);
  if (!key) return std::nullopt;
  return load_entry(*key);
}

// Takes the key instead of the audio path, so that load_or_compute uses one key for a whole
// attempt and does not look at the file again between steps.
std::optional<WaveformPeaks> PeakCache::load_entry(const std::string& key) const {
  const fs::path entry = entry_path(key);
  const std::optional<std::string> bytes = read_entry(entry, limit_bytes_);
  if (!bytes) return std::nullopt;
  std::optional<WaveformPeaks> peaks = decode_peaks(*bytes);
  if (!peaks) {
    std::error_code ignored;
    fs::remove(entry, ignored);
  }
  return peaks;
}

// The clip's bounds are hashed together with the audio key, so one audio file can have many
// loudness entries and all of them go stale when the file changes.
fs::path PeakCache::loudness_entry_path(const std::string& key, const ClipSpan& clip) const {
  std::string identity = key;
  identity.push_back('\0');
  identity += seconds_text(clip.start_seconds);
  identity.push_back('\0');
  // An open end gets a word that no formatted number can equal, so it stays apart from a clip
  // ending at a given second.
  identity += clip.end_seconds ? seconds_text(*clip.end_seconds) : "end";
  return folder_ / (sha256_hex(identity) + LOUDNESS_SUFFIX);
}

std::optional<LoudnessMeasurement> PeakCache::load_loudness(const fs::path& audio, const ClipSpan& clip) const {
  const auto key = key_for(audio);
  if (!key) return std::nullopt;
  return load_loudness_entry(*key, clip);
}

std::optional<LoudnessMeasurement> PeakCache::load_loudness_entry(const std::string& key, const ClipSpan& clip) const {
  const fs::path entry = loudness_entry_path(key, clip);
  const std::optional<std::string> bytes = read_entry(entry, LOUDNESS_ENTRY_BYTES);
  if (!bytes) return std::nullopt;
  std::optional<LoudnessMeasurement> loudness = decode_loudness(*bytes);
  // Bytes that do not decode would fail again on each lookup; once removed, the next one is a
  // plain miss.
  if (!loudness) {
    std::error_code ignored;
    fs::remove(entry, ignored);
  }
  return loudness;
}

bool PeakCache::write_entry(const fs::path& entry, const std::string& bytes) const {
  // An entry larger than the whole bound would make trim drop the others and then the entry
  // itself, so it is refused before anything is written.
  if (bytes.size() > limit_bytes_) return false;
  try {
    std::error_code error;
    fs::create_directories(folder_, error);
    if (error) return false;
    detail::write_text_atomic(entry, bytes);
  } catch (const std::exception&) {
    return false;
  }
  trim();
  return true;
}

bool PeakCache::store(const fs::path& audio, const std::string& key, const WaveformPeaks& peaks) const {
  // The file must still be the one the peaks were read from.
  if (key_for(audio) != key) return false;
  return write_entry(entry_path(key), encode_peaks(peaks));
}

bool PeakCache::store_loudness(const fs::path& audio, const std::string& key, const ClipSpan& clip,
                               const LoudnessMeasurement& loudness) const {
  // A file that has vanished has no key, and an empty optional is unequal to any string, so that
  // case is refused as well.
  if (key_for(audio) != key) return false;
  return write_entry(loudness_entry_path(key, clip), encode_loudness(loudness));
}

void PeakCache::trim() const {
  struct Entry {
    fs::path path;
    fs::file_time_type used;
    std::uintmax_t size;
  };
  std::vector<Entry> entries;
  std::uintmax_t total = 0;
  std::error_code error;
  // A folder that cannot be opened sets the error at once, and the loop and the rest of trim then
  // have nothing to do.
  for (fs::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
    std::error_code entry_error;
    if (!it->is_regular_file(entry_error) ||
        (it->path().extension() != ENTRY_SUFFIX && it->path().extension() != LOUDNESS_SUFFIX)) {
      continue;
    }
    const auto size = it->file_size(entry_error);
    const auto used = it->last_write_time(entry_error);
    if (entry_error) continue;
    entries.push_back({it->path(), used, size});
    total += size;
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.used < b.used; });
  for (const Entry& entry : entries) {
    // With a bound of 64, a total of 70 and oldest entries of 4 and 3, the total falls to 66 and
    // then 63, and the rest stay.
    if (total <= limit_bytes_) break;
    std::error_code ignored;
    // Only a real removal lowers the total; when one fails, the next oldest entry goes instead.
    if (fs::remove(entry.path, ignored)) total -= entry.size;
  }
}

PeaksResult PeakCache::load_or_compute(const fs::path& audio, const std::function<bool()>& cancelled,
                                       const std::optional<ClipSpan>& loudness_clip) const {
  PeaksResult result;
  // A file saved again while it was read is read again, a few times at most:
  // what is shown and stored is the file as it is.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::optional<std::string> key = key_for(audio);
    std::optional<WaveformPeaks> cached = key ? load_entry(*key) : std::nullopt;
    std::optional<LoudnessMeasurement> cached_loudness =
        key && loudness_clip ? load_loudness_entry(*key, *loudness_clip) : std::nullopt;
    if (cached && (!loudness_clip || cached_loudness)) {
      // Starts afresh, since an earlier attempt may have left its own values here.
      result = PeaksResult{};
      result.peaks = std::make_shared<const WaveformPeaks>(std::move(*cached));
      result.loudness = cached_loudness;
      return result;
    }
    if (cached) {
      // Only the clip's loudness is missing: the clip alone is decoded.
      const LoudnessResult measured = measure_loudness(audio.string(), *loudness_clip, cancelled);
      result = PeaksResult{};
      result.message = measured.message;
      result.cancelled = measured.cancelled;
      // Without a loudness the caller gets only the message and the cancelled flag, because the
      // cached peaks are attached after this test.
      if (!measured.loudness) return result;
      result.peaks = std::make_shared<const WaveformPeaks>(std::move(*cached));
      result.loudness = measured.loudness;
      // A store can fail because the disk refused or because the audio changed. If the key still
      // matches, the measurement fits the file and is returned unstored; otherwise the next
      // attempt starts over with a new key.
      if (store_loudness(audio, *key, *loudness_clip, *measured.loudness) || key_for(audio) == key) return result;
      continue;
    }
    result = compute_peaks(audio.string(), cancelled, loudness_clip);
    // Without peaks there is nothing to store, and without a key there is no way to tell whether
    // the file changed, so neither case is tried again.
    if (!result.peaks || !key) return result;
    bool stored = store(audio, *key, *result.peaks);
    if (stored && result.loudness) stored = store_loudness(audio, *key, *loudness_clip, *result.loudness);
    if (stored || key_for(audio) == key) return result;
  }
  // Reached when the file changed during all three attempts; the caller gets the last result
  // instead of waiting for the file to settle.
  return result;
}

}  // namespace vantrel
