#pragma once
// What the files of the portable backup share: messages, plain file access,
// little-endian fields, member names and the checked reading of an archive.
// Internal to portable_backup_*.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/file_io.h"
#include "core/backup/portable_backup.h"
#include "core/model/text.h"

namespace vantrel::portable_parts {

namespace fs = std::filesystem;

inline const std::string MSG_IMPORT_GENERIC =
    "Vantrel could not read that portable backup. It may be damaged or unsupported.";
inline const std::string MSG_EXPORT_GENERIC = "Vantrel could not create that portable backup.";
inline const std::string MSG_UNSAFE_ENTRY =
    "The portable backup contains an unsafe, duplicated, or unsupported entry.";
inline const std::string MSG_BAD_AUDIO_ENTRY = "The portable backup has an invalid audio entry.";

[[noreturn]] inline void refuse(const std::string& message) { throw PortableBackupError(message); }

inline std::string quoted_name(const fs::path& path) { return "'" + path.filename().string() + "'"; }

// An operating-system failure as an input/output error the operator can read.
[[noreturn]] inline void raise_os_error(std::string_view action, const fs::path& path, int error) {
  throw IoError("Vantrel could not " + std::string(action) + " " + quoted_name(path) + " (" +
                std::strerror(error) + ").");
}

// Lets a reader failure surface as the import's generic refusal.
struct ArchiveReadError : std::runtime_error {
  ArchiveReadError() : std::runtime_error("archive read failed") {}
};

[[noreturn]] inline void unreadable_archive() { throw ArchiveReadError(); }

// ------------------------------------------------------------ plain files

class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~FileHandle() { reset(); }

  static FileHandle open_read(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) raise_os_error("open", path, errno);
    return FileHandle(fd);
  }

  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes and reports a failure of close itself (a late write error).
  void close_checked(const fs::path& path) {
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) raise_os_error("write", path, errno);
  }

  std::uint64_t size(const fs::path& path) const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) raise_os_error("read", path, errno);
    return static_cast<std::uint64_t>(st.st_size);
  }

  // Reads up to `count` bytes at `offset`; fewer only at the end of the file.
  std::size_t read_at(void* buffer, std::size_t count, std::uint64_t offset,
                      const fs::path& path) const {
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
      ssize_t n = ::pread(fd_, out + done, count - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        raise_os_error("read", path, errno);
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  // Reads the next chunk from the current position; 0 at the end.
  std::size_t read_some(void* buffer, std::size_t count, const fs::path& path) const {
    for (;;) {
      ssize_t n = ::read(fd_, buffer, count);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) raise_os_error("read", path, errno);
    }
  }

  void write_all(const void* buffer, std::size_t count, const fs::path& path) const {
    const auto* in = static_cast<const unsigned char*>(buffer);
    while (count > 0) {
      ssize_t n = ::write(fd_, in, count);
      if (n < 0) {
        if (errno == EINTR) continue;
        raise_os_error("write", path, errno);
      }
      in += n;
      count -= static_cast<std::size_t>(n);
    }
  }

  void sync(const fs::path& path) const {
    if (::fsync(fd_) != 0) raise_os_error("write", path, errno);
  }

 private:
  int fd_ = -1;
};

// ------------------------------------------------------------ small rules

inline std::uint32_t le16(const unsigned char* p) { return p[0] | (p[1] << 8); }
inline std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t le64(const unsigned char* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// media/ + 64 lower-case hexadecimal digits + .wav/.mp3/.ogg
inline bool is_media_member_name(std::string_view name) {
  static constexpr std::string_view prefix = "media/";
  if (name.size() != prefix.size() + 64 + 4 || name.substr(0, prefix.size()) != prefix) return false;
  std::string_view ext = name.substr(prefix.size() + 64);
  return is_lower_hex(name.substr(prefix.size(), 64)) &&
         (ext == ".wav" || ext == ".mp3" || ext == ".ogg");
}

inline std::string member_digest(std::string_view media_name) { return std::string(media_name.substr(6, 64)); }
inline std::string member_base_name(std::string_view media_name) { return std::string(media_name.substr(6)); }

inline std::string ascii_upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// `value` is nullptr when the key is missing, which counts as empty text.
inline bool text_within(const Json* value, std::size_t limit) {
  if (value == nullptr) return true;
  return value->is_string() && utf8_length(value->get_ref<const std::string&>()) <= limit;
}

// The texts must travel whole: a longer name, notes or label would be cut
// silently when the project is read on the other computer.
inline void check_text_limits(const Json* name, const Json* notes, const std::vector<const Json*>& labels) {
  if (!text_within(name, PROJECT_NAME_MAX_LENGTH))
    refuse("Portable project name must be text with no more than 80 characters.");
  if (!text_within(notes, MAX_NOTES_LENGTH))
    refuse("Portable project notes must be text with no more than 20,000 characters.");
  for (const Json* label : labels)
    if (!text_within(label, TILE_LABEL_MAX_LENGTH))
      refuse("Portable cue labels must be text with no more than 80 characters.");
}

// ------------------------------------------------------------ the ZIP directory

// One member as its central-directory record stores it, read by hand: the
// library normalises names and does not expose local-header offsets.
struct CentralEntry {
  std::string name;  // raw bytes
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint64_t local_offset = 0;
  std::uint32_t external_attributes = 0;
};

struct CentralDirectory {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t count = 0;
};

CentralDirectory find_central_directory(const FileHandle& file, std::uint64_t file_size, const fs::path& path);
std::vector<CentralEntry> read_central_entries(const FileHandle& file, const CentralDirectory& cd,
                                               const fs::path& path);
void check_local_header(const FileHandle& file, const CentralEntry& entry, std::uint64_t directory_offset,
                        const fs::path& path);
bool is_unsafe_entry(const CentralEntry& entry, const std::set<std::string>& seen);

// ------------------------------------------------------------ the archive

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

// An opened backup: our own reading of its directory, checked against the
// library's, which does the decompression and the CRC-32 test.
class PortableArchive {
 public:
  explicit PortableArchive(const fs::path& path) : path_(path), file_(FileHandle::open_read(path)) {
    const std::uint64_t size = file_.size(path);
    const CentralDirectory cd = find_central_directory(file_, size, path);
    if (cd.count > MAX_PORTABLE_MEMBERS) refuse("The portable backup contains too many files.");
    entries_ = read_central_entries(file_, cd, path);
    std::set<std::string> seen;
    for (const CentralEntry& entry : entries_) {
      if (is_unsafe_entry(entry, seen)) refuse(MSG_UNSAFE_ENTRY);
      seen.insert(entry.name);
    }
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      check_local_header(file_, entries_[i], cd.offset, path);
      index_[entries_[i].name] = i;
    }
    open_with_library();
  }

  const std::vector<CentralEntry>& entries() const { return entries_; }
  const CentralEntry* find(const std::string& name) const {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &entries_[it->second];
  }

  // Streams a member in chunks of at most 1 MiB; `sink` sees each chunk. A
  // CRC-32 mismatch or damaged data raises ArchiveReadError at the end.
  template <typename Sink>
  void stream(const std::string& name, std::size_t chunk_size, Sink&& sink) {
    ZipFilePtr member(zip_fopen_index(archive_.get(), index_.at(name), 0));
    if (!member) unreadable_archive();
    std::vector<unsigned char> chunk(chunk_size);
    for (;;) {
      const zip_int64_t n = zip_fread(member.get(), chunk.data(), chunk.size());
      if (n < 0) unreadable_archive();
      if (n == 0) break;
      if (!sink(chunk.data(), static_cast<std::size_t>(n))) return;
    }
  }

 private:
  void open_with_library() {
    int error = 0;
    const int fd = ::dup(file_.get());
    if (fd < 0) raise_os_error("read", path_, errno);
    zip_t* archive = zip_fdopen(fd, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (archive == nullptr) {
      ::close(fd);
      unreadable_archive();
    }
    archive_.reset(archive);
    if (zip_get_num_entries(archive, 0) != static_cast<zip_int64_t>(entries_.size()))
      unreadable_archive();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      zip_stat_t st;
      zip_stat_init(&st);
      const char* raw = zip_get_name(archive, i, ZIP_FL_ENC_RAW);
      if (raw == nullptr || entries_[i].name != raw || zip_stat_index(archive, i, 0, &st) != 0 ||
          (st.valid & ZIP_STAT_SIZE) == 0 || st.size != entries_[i].size)
        unreadable_archive();
    }
  }

  fs::path path_;
  FileHandle file_;
  std::vector<CentralEntry> entries_;
  std::map<std::string, std::size_t> index_;
  ZipPtr archive_;
};

// Reads a JSON member of at most `limit` bytes: the object and its bytes.
std::pair<Json, std::string> read_json_member(PortableArchive& archive, const std::string& name,
                                              std::uint64_t limit);

}  // namespace vantrel::portable_parts
