#include "core/storage/peak_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "core/model/file_io.h"
#include "core/storage/storage.h"

namespace vantrel {

namespace fs = std::filesystem;

namespace {
constexpr const char* ENTRY_SUFFIX = ".peaks";
}

PeakCache::PeakCache(fs::path folder, std::uintmax_t limit_bytes)
    : folder_(std::move(folder)), limit_bytes_(limit_bytes) {}

fs::path PeakCache::folder_in(const fs::path& data_folder) { return data_folder / "cache" / "peaks"; }

std::optional<std::string> PeakCache::key_for(const fs::path& audio) {
  std::error_code error;
  const fs::path absolute = fs::absolute(audio, error).lexically_normal();
  if (error) return std::nullopt;
  struct stat info {};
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

std::optional<WaveformPeaks> PeakCache::load_entry(const std::string& key) const {
  const fs::path entry = entry_path(key);
  std::string bytes;
  try {
    bytes = read_regular_file(entry, static_cast<std::size_t>(limit_bytes_), /*follow_links=*/false);
  } catch (const FileReadError& e) {
    // A missing entry is the usual miss; anything else there is in the way.
    if (e.refusal != FileReadRefusal::system_error || e.error != ENOENT) {
      std::error_code ignored;
      fs::remove(entry, ignored);
    }
    return std::nullopt;
  }
  std::optional<WaveformPeaks> peaks = decode_peaks(bytes);
  std::error_code ignored;
  if (!peaks) {
    fs::remove(entry, ignored);
    return std::nullopt;
  }
  // Marks the entry as recently used, so trimming drops others first.
  fs::last_write_time(entry, fs::file_time_type::clock::now(), ignored);
  return peaks;
}

bool PeakCache::store(const fs::path& audio, const std::string& key, const WaveformPeaks& peaks) const {
  // The file must still be the one the peaks were read from.
  if (key_for(audio) != key) return false;
  const std::string bytes = encode_peaks(peaks);
  if (bytes.size() > limit_bytes_) return false;
  try {
    std::error_code error;
    fs::create_directories(folder_, error);
    if (error) return false;
    detail::write_text_atomic(entry_path(key), bytes);
  } catch (const std::exception&) {
    return false;
  }
  trim();
  return true;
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
  for (fs::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
    std::error_code entry_error;
    if (!it->is_regular_file(entry_error) || it->path().extension() != ENTRY_SUFFIX) continue;
    const auto size = it->file_size(entry_error);
    const auto used = it->last_write_time(entry_error);
    if (entry_error) continue;
    entries.push_back({it->path(), used, size});
    total += size;
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.used < b.used; });
  for (const Entry& entry : entries) {
    if (total <= limit_bytes_) break;
    std::error_code ignored;
    if (fs::remove(entry.path, ignored)) total -= entry.size;
  }
}

PeaksResult PeakCache::load_or_compute(const fs::path& audio, const std::function<bool()>& cancelled) const {
  PeaksResult result;
  // A file saved again while it was read is read again, a few times at most:
  // the peaks shown and stored are those of the file as it is.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::optional<std::string> key = key_for(audio);
    if (key) {
      if (auto cached = load_entry(*key)) {
        result = PeaksResult{};
        result.peaks = std::make_shared<const WaveformPeaks>(std::move(*cached));
        return result;
      }
    }
    result = compute_peaks(audio.string(), cancelled);
    if (!result.peaks || !key) return result;
    if (store(audio, *key, *result.peaks) || key_for(audio) == key) return result;
  }
  return result;
}

}  // namespace vantrel
