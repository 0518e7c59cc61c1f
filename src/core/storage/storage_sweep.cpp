// The sweep of crash leftovers. Each kind of leftover has a name only this
// program gives; anything else in the data folder is the operator's.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "core/model/file_io.h"
#include "core/backup/portable_backup.h"
#include "core/storage/peak_cache.h"
#include "core/storage/storage.h"
#include "core/model/text.h"

namespace vantrel {
namespace fs = std::filesystem;

namespace {

bool all_name_chars(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// ".{name}.XXXXXXXX.tmp" as create_temp_beside makes it.
bool is_temp_name(std::string_view name) {
  constexpr std::size_t tail = 1 + 8 + 4;  // ".XXXXXXXX.tmp"
  if (name.size() < 1 + 1 + tail || name.front() != '.' || !name.ends_with(".tmp")) return false;
  const std::string_view random = name.substr(name.size() - tail, tail);
  return random.front() == '.' && all_name_chars(random.substr(1, 8));
}

bool is_staging_name(std::string_view name) {
  constexpr std::string_view prefix = ".import-";
  return name.size() == prefix.size() + 16 && name.starts_with(prefix) && all_name_chars(name.substr(prefix.size()));
}

bool is_media_folder_name(std::string_view name) { return name.size() == 32 && is_lower_hex(name); }

using Clock = std::chrono::system_clock;

Clock::time_point modified(const struct stat& st) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The latest change of a folder and of what it holds directly; an import
// that is still writing shows here.
Clock::time_point latest_change(const fs::path& folder, const struct stat& own) {
  Clock::time_point latest = modified(own);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0) latest = std::max(latest, modified(st));
  }
  return latest;
}

// The text of every project file and snapshot, searched for media folder
// names; no value when one of them cannot be read, because a folder that
// file may mention must then stay.
std::optional<std::vector<std::string>> referencing_texts(const std::vector<fs::path>& folders) {
  std::vector<std::string> texts;
  for (const fs::path& folder : folders) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.ends_with(".json") || name.front() == '.') continue;
      try {
        texts.push_back(read_regular_file(it->path(), MAX_JSON_FILE_BYTES, /*follow_links=*/true));
      } catch (const IoError&) {
        return std::nullopt;
      }
    }
    if (ec) return std::nullopt;
  }
  return texts;
}

}  // namespace

std::vector<fs::path> StorageManager::sweep_crash_leftovers(const std::function<bool()>& cancelled) const {
  std::vector<fs::path> removed;
  const Clock::time_point cutoff = Clock::now() - LEFTOVER_MIN_AGE;
  const auto stop = [&] { return cancelled && cancelled(); };
  try {
    for (const fs::path& folder :
         {runtime_root, projects_dir, history_dir, exports_dir, PeakCache::folder_in(runtime_root)}) {
      std::error_code ec;
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end && !stop(); it.increment(ec)) {
        const fs::path path = it->path();
        struct stat st {};
        if (!is_temp_name(path.filename().string()) || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            modified(st) > cutoff) {
          continue;
        }
        if (::unlink(path.c_str()) == 0) removed.push_back(path);
      }
    }

    std::optional<std::optional<std::vector<std::string>>> texts;  // read once, when first needed
    std::error_code ec;
    for (fs::directory_iterator it(media_dir, ec), end; !ec && it != end && !stop(); it.increment(ec)) {
      const fs::path path = it->path();
      const std::string name = path.filename().string();
      const bool staging = is_staging_name(name);
      if (!staging && !is_media_folder_name(name)) continue;
      std::lock_guard media_guard(detail::media_store_mutex());
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || latest_change(path, st) > cutoff) continue;
      if (!staging) {
        std::error_code exists_ec;
        if (fs::exists(fs::symlink_status(projects_dir / (name + ".json"), exists_ec))) continue;
        if (!texts) texts = referencing_texts({projects_dir, history_dir});
        if (!*texts) continue;
        const auto& all = **texts;
        if (std::any_of(all.begin(), all.end(), [&](const std::string& t) { return t.find(name) != std::string::npos; })) {
          continue;
        }
      }
      // remove_all removes links inside the folder and never follows them.
      std::error_code remove_ec;
      fs::remove_all(path, remove_ec);
      if (!remove_ec) removed.push_back(path);
    }
  } catch (const std::exception&) {
    // A sweep is housekeeping: whatever it could not finish waits for the next start.
  }
  return removed;
}

void StorageManager::start_leftover_sweep() {
  if (sweep_thread_.joinable()) return;
  sweep_thread_ = std::thread([this] {
    sweep_crash_leftovers([this] { return sweep_cancelled_.load(std::memory_order_relaxed); });
  });
}

StorageManager::~StorageManager() {
  sweep_cancelled_.store(true, std::memory_order_relaxed);
  if (sweep_thread_.joinable()) sweep_thread_.join();
}

}  // namespace vantrel
