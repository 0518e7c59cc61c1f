/*
 * Packs a project with its audio into one ZIP file and turns such a file back into a new project.
 * Export checks and hashes the audio, points the cues at members named by hash, and writes a
 * temporary file that is renamed over the target. Import reads the ZIP directory by hand, compares
 * it with libzip's view, then checks manifest, project and cue references before touching the
 * media store. Audio is then extracted into a staging folder, which is renamed into place before
 * the project is saved. Failures travel as exceptions, and each direction removes what it had
 * made.
 */
#include "core/portable_backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>


#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <system_error>

#include "core/file_io.h"
#include "core/text.h"

namespace vantrel {

namespace fs = std::filesystem;

namespace {

// ------------------------------------------------------------ messages

const std::string MSG_IMPORT_GENERIC =
    "Vantrel could not read that portable backup. It may be damaged or unsupported.";
const std::string MSG_EXPORT_GENERIC = "Vantrel could not create that portable backup.";
const std::string MSG_UNSAFE_ENTRY =
    "The portable backup contains an unsafe, duplicated, or unsupported entry.";
const std::string MSG_BAD_AUDIO_ENTRY = "The portable backup has an invalid audio entry.";

// The message is complete text for the operator; with_import_errors lets it through unchanged.
[[noreturn]] void refuse(const std::string& message) { throw PortableBackupError(message); }

// Uses the last path component alone, so messages do not show the folders above it.
std::string quoted_name(const fs::path& path) { return "'" + path.filename().string() + "'"; }

// An operating-system failure as an input/output error the operator can read.
[[noreturn]] void raise_os_error(std::string_view action, const fs::path& path, int error) {
  // With "open", a file show.wav and ENOENT this reads: Vantrel could not open 'show.wav' (No such
  // file or directory). Callers pass errno as an argument, so it is captured before any of this
  // text is built.
  throw IoError("Vantrel could not " + std::string(action) + " " + quoted_name(path) + " (" +
                std::strerror(error) + ").");
}

// Lets a reader failure surface as the import's generic refusal.
struct ArchiveReadError : std::runtime_error {
  ArchiveReadError() : std::runtime_error("archive read failed") {}
};

// Carries no detail because with_import_errors replaces it with the generic sentence.
[[noreturn]] void unreadable_archive() { throw ArchiveReadError(); }

// ------------------------------------------------------------ plain files

class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  // The source is left at -1, so one handle alone closes the descriptor.
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep.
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
    // The descriptor is given up before close, so the destructor cannot close the same number
    // again when this throws.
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
      // pread takes its own offset and leaves the file position alone. PortableArchive relies on
      // that, because the descriptor it duplicates for libzip shares one position with this one.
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
    // Repeats only when a signal interrupted the read. A short read is normal here; just 0 means
    // the end.
    for (;;) {
      ssize_t n = ::read(fd_, buffer, count);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) raise_os_error("read", path, errno);
    }
  }

  void write_all(const void* buffer, std::size_t count, const fs::path& path) const {
    const auto* in = static_cast<const unsigned char*>(buffer);
    // write may accept fewer bytes than asked, so the loop goes on from where it stopped.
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

// ------------------------------------------------------------ hashing

struct FileDigest {
  std::string sha256;
  std::uint64_t size = 0;
};

// Returns the digest and the number of bytes actually read, so both describe the same pass over
// the file. The limit is tested per chunk, which stops a file that grows while it is read.
FileDigest hash_audio_file(const fs::path& path) {
  FileHandle file = FileHandle::open_read(path);
  std::vector<unsigned char> chunk(PORTABLE_CHUNK_BYTES);
  Sha256 sha;
  std::uint64_t count = 0;
  for (;;) {
    std::size_t n = file.read_some(chunk.data(), chunk.size(), path);
    if (n == 0) break;
    count += n;
    if (count > MAX_AUDIO_BYTES)
      refuse(quoted_name(path) + " is too large for a portable backup (512 MiB per audio file).");
    sha.update(chunk.data(), n);
  }
  return {sha.hex(), count};
}

// ------------------------------------------------------------ small rules

std::uint32_t le16(const unsigned char* p) { return p[0] | (p[1] << 8); }
std::uint32_t le32(const unsigned char* p) {
  // The casts come before the shifts because a byte of 128 or more shifted by 24 would overflow a
  // signed int.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const unsigned char* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// media/ + 64 lower-case hexadecimal digits + .wav/.mp3/.ogg
bool is_media_member_name(std::string_view name) {
  static constexpr std::string_view prefix = "media/";
  // The exact length, 6 + 64 + 4 = 74, is tested first, so the substr calls stay in range and
  // nothing can follow the extension. A further slash cannot pass either.
  if (name.size() != prefix.size() + 64 + 4 || name.substr(0, prefix.size()) != prefix) return false;
  std::string_view ext = name.substr(prefix.size() + 64);
  return is_lower_hex(name.substr(prefix.size(), 64)) &&
         (ext == ".wav" || ext == ".mp3" || ext == ".ogg");
}

// Position 6 is the length of "media/". Call this and member_base_name only with a name that
// is_media_member_name accepted or that export built.
std::string member_digest(std::string_view media_name) { return std::string(media_name.substr(6, 64)); }
std::string member_base_name(std::string_view media_name) { return std::string(media_name.substr(6)); }

std::string ascii_upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// `value` is nullptr when the key is missing, which counts as empty text.
bool text_within(const Json* value, std::size_t limit) {
  if (value == nullptr) return true;
  // The limit counts code points, not bytes, and a present value that is not text fails whatever
  // its length.
  return value->is_string() && utf8_length(value->get_ref<const std::string&>()) <= limit;
}

// The texts must travel whole: a longer name, notes or label would be cut
// silently when the project is read on the other computer.
void check_text_limits(const Json* name, const Json* notes, const std::vector<const Json*>& labels) {
  if (!text_within(name, PROJECT_NAME_MAX_LENGTH))
    refuse("Portable project name must be text with no more than 80 characters.");
  if (!text_within(notes, MAX_NOTES_LENGTH))
    refuse("Portable project notes must be text with no more than 20,000 characters.");
  for (const Json* label : labels)
    if (!text_within(label, TILE_LABEL_MAX_LENGTH))
      refuse("Portable cue labels must be text with no more than 80 characters.");
}

// The pointer leads into the object and is valid only while that object lives unchanged.
const Json* find_key(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const Json& member_or_null(const Json& object, const char* key) {
  // A shared null stands in for a missing key, so callers can test the type at once without a
  // separate check for presence.
  static const Json null_value;
  const Json* found = find_key(object, key);
  return found ? *found : null_value;
}

// A real such as 1.0 is refused even though its value is whole.
bool is_json_integer(const Json& value) { return value.is_number_integer(); }

// ------------------------------------------------------------ audio structure

bool wav_is_valid(const FileHandle& file, std::uint64_t size, const unsigned char* head,
                  const fs::path& path) {
  // Reads 12 bytes of head, so the caller must have confirmed that many were read.
  if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) return false;
  // The RIFF size leaves out its own 8-byte header: a stored 38 means the content ends at byte 46.
  // Bytes after that end are tolerated, but a file shorter than it is not.
  const std::uint64_t declared_end = static_cast<std::uint64_t>(le32(head + 4)) + 8;
  if (declared_end < 12 || declared_end > size) return false;
  bool has_fmt = false;
  bool has_data = false;
  std::uint64_t pos = 12;
  // pos never exceeds declared_end here, so the unsigned subtraction cannot wrap. With the end at
  // 46, a 16-byte "fmt " chunk moves pos from 12 to 36 and a 2-byte "data" chunk moves it to 46.
  while (declared_end - pos >= 8) {
    unsigned char chunk[8];
    if (file.read_at(chunk, 8, pos, path) != 8) return false;
    const std::uint64_t body = le32(chunk + 4);
    const std::uint64_t body_end = pos + 8 + body;
    if (body_end > declared_end) return false;
    if (std::memcmp(chunk, "fmt ", 4) == 0 && body >= 16) has_fmt = true;
    if (std::memcmp(chunk, "data", 4) == 0 && body > 0) has_data = true;
    // Chunks are padded to an even length: a 3-byte body that ends at 47 puts the next chunk at
    // 48.
    pos = body_end + (body & 1);
    if (pos > declared_end) return false;  // the pad byte passes the end
  }
  // One to seven leftover bytes cannot hold a chunk header; they end the loop but fail this
  // comparison.
  return pos == declared_end && has_fmt && has_data;
}

// Walks the pages from byte 0 to the end without decoding audio or testing page checksums. A gap,
// or bytes after the last page, make the next "OggS" test fail.
bool ogg_is_valid(const FileHandle& file, std::uint64_t size, const fs::path& path) {
  std::uint64_t pos = 0;
  bool any_page = false;
  unsigned char last_flags = 0;
  std::array<unsigned char, 255> table{};
  while (pos < size) {
    unsigned char header[27];
    if (file.read_at(header, 27, pos, path) != 27) return false;
    if (std::memcmp(header, "OggS", 4) != 0 || header[4] != 0) return false;
    // One byte holds the count, so the table of 255 entries always has room for it.
    const std::size_t segments = header[26];
    if (file.read_at(table.data(), segments, pos + 27, path) != segments) return false;
    std::uint64_t body = 0;
    for (std::size_t i = 0; i < segments; ++i) body += table[i];
    // A page is its 27-byte header, the segment table and the sum of the table: two segments of
    // 255 and 10 advance pos by 27 + 2 + 265 = 294.
    pos += 27 + segments + body;
    if (pos > size) return false;
    any_page = true;
    last_flags = header[5];
  }
  // The last page must carry the end-of-stream flag, which rejects a file cut off at a page
  // boundary. An empty file has no page and fails too.
  return any_page && (last_flags & 0x04) != 0;
}

// Wants eleven set sync bits, then rejects the reserved version, layer and sample rate, and
// bitrate indexes 0 and 15. FF FB 90 passes with bitrate index 9. Reads three bytes at p.
bool is_mp3_frame_header(const unsigned char* p) {
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return false;
  if (((p[1] >> 3) & 0x03) == 0x01 || ((p[1] >> 1) & 0x03) == 0x00) return false;
  const int bitrate = p[2] >> 4;
  return bitrate >= 1 && bitrate <= 14 && ((p[2] >> 2) & 0x03) != 0x03;
}

bool mp3_is_valid(const FileHandle& file, std::uint64_t size, const unsigned char* head,
                  std::size_t head_length, const fs::path& path) {
  std::uint64_t start = 0;
  if (head_length >= 3 && std::memcmp(head, "ID3", 3) == 0) {
    if (head_length < 10) return false;
    // The tag size uses seven bits per byte, so a byte of 128 or more is malformed. Bytes 0, 0, 2,
    // 1 give 2 * 128 + 1 = 257.
    std::uint64_t tag = 0;
    for (int i = 6; i < 10; ++i) {
      if (head[i] >= 128) return false;
      tag = (tag << 7) | head[i];
    }
    // Skips the 10-byte header, the tag and the footer if flagged: a tag of 257 puts the start at
    // 267, or at 277 with a footer.
    start = 10 + tag + ((head[5] & 0x10) ? 10 : 0);
  }
  if (start >= size) return false;
  std::vector<unsigned char> window(65536);
  const std::size_t n = file.read_at(window.data(), window.size(), start, path);
  // Searches byte by byte, since padding may precede the first frame, but only within the first
  // 65536 bytes after the tag. One plausible header is enough; later frames are not followed.
  for (std::size_t i = 0; i + 3 <= n; ++i) {
    if (is_mp3_frame_header(window.data() + i) && size - (start + i) >= 24) return true;
  }
  return false;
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

// The fields are filled by position in find_central_directory, so their order must stay offset,
// size, count.
struct CentralDirectory {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t count = 0;
};

// Reads the ZIP64 extended-information fields that stand in for saturated
// 32-bit values, in their fixed order.
bool apply_zip64_extra(std::string_view extra, std::uint64_t* size, std::uint64_t* compressed,
                       std::uint64_t* offset) {
  // Walks the extra area as a list of id, length and body. Returns false for a field that runs
  // past the area or a ZIP64 field too short for the values it must supply; true without any
  // change when there is none.
  std::size_t pos = 0;
  while (pos + 4 <= extra.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(extra.data() + pos);
    const std::uint32_t id = le16(p);
    const std::uint32_t length = le16(p + 2);
    if (pos + 4 + length > extra.size()) return false;
    if (id == 0x0001) {
      const unsigned char* field = p + 4;
      std::size_t left = length;
      for (std::uint64_t* value : {size, compressed, offset}) {
        // A value that is not saturated takes no space in the field, so the next one reads from
        // the same place. If only the compressed size is saturated, the first 8 bytes belong to
        // it. A null pointer means the caller has no such value.
        if (value == nullptr || *value != 0xFFFFFFFFu) continue;
        if (left < 8) return false;
        *value = le64(field);
        field += 8;
        left -= 8;
      }
      return true;
    }
    pos += 4 + length;
  }
  return true;
}

CentralDirectory find_central_directory(const FileHandle& file, std::uint64_t file_size,
                                        const fs::path& path) {
  // The end record is 22 bytes plus a comment whose length is a 16-bit number, so it must begin
  // within this tail.
  const std::uint64_t tail_length = std::min<std::uint64_t>(file_size, 22 + 65535);
  std::vector<unsigned char> tail(tail_length);
  if (file.read_at(tail.data(), tail.size(), file_size - tail_length, path) != tail.size())
    unreadable_archive();
  std::size_t eocd = std::string::npos;
  // Searches backwards and accepts a signature only if its comment ends exactly at the end of the
  // file, so the same four bytes inside a comment are unlikely to match. In a 100-byte tail with a
  // 5-byte comment the record is found at 73. A tail under 22 bytes skips the loop.
  for (std::size_t i = tail.size() >= 22 ? tail.size() - 22 + 1 : 0; i-- > 0;) {
    if (le32(&tail[i]) == 0x06054b50 && i + 22 + le16(&tail[i + 20]) == tail.size()) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string::npos) unreadable_archive();
  const unsigned char* e = &tail[eocd];
  const std::uint64_t eocd_offset = file_size - tail_length + eocd;
  CentralDirectory cd{le32(e + 16), le32(e + 12), le16(e + 10)};
  // An archive split over several disks is refused: the disk numbers must be 0 and the count for
  // this disk must equal the total.
  if (le16(e + 4) != 0 || le16(e + 6) != 0 || le16(e + 8) != le16(e + 10)) unreadable_archive();

  // A ZIP64 end record, announced by its locator just before the classic one.
  if (eocd_offset >= 20) {
    // The locator has a fixed size of 20 bytes. If its signature is absent, the classic values
    // stand.
    unsigned char locator[20];
    if (file.read_at(locator, 20, eocd_offset - 20, path) == 20 && le32(locator) == 0x07064b50) {
      const std::uint64_t z64 = le64(locator + 8);
      unsigned char record[56];
      if (z64 > eocd_offset || file.read_at(record, 56, z64, path) != 56 ||
          le32(record) != 0x06064b50 || le32(record + 16) != 0 || le32(record + 20) != 0 ||
          le64(record + 24) != le64(record + 32))
        unreadable_archive();
      // The ZIP64 record replaces all three values together, whether or not the classic ones were
      // saturated.
      cd = {le64(record + 48), le64(record + 40), le64(record + 32)};
    }
  }
  // Written as a subtraction after the offset test because offset plus size could overflow 64
  // bits.
  if (cd.offset > file_size || cd.size > file_size - cd.offset) unreadable_archive();
  // The directory of 32 members can never be larger than this; a claim of
  // more must not make us allocate it.
  if (cd.size > MAX_PORTABLE_MEMBERS * (46 + 3 * 65535)) unreadable_archive();
  return cd;
}

std::vector<CentralEntry> read_central_entries(const FileHandle& file, const CentralDirectory& cd,
                                               const fs::path& path) {
  // find_central_directory has already bounded cd.size, and the constructor has bounded the count,
  // so neither the allocation nor the loop is steered by an unchecked claim.
  std::vector<unsigned char> bytes(cd.size);
  if (file.read_at(bytes.data(), bytes.size(), cd.offset, path) != bytes.size()) unreadable_archive();
  std::vector<CentralEntry> entries;
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < cd.count; ++i) {
    if (pos + 46 > bytes.size()) unreadable_archive();
    const unsigned char* p = &bytes[pos];
    if (le32(p) != 0x02014b50) unreadable_archive();
    const std::size_t name_length = le16(p + 28);
    const std::size_t extra_length = le16(p + 30);
    const std::size_t comment_length = le16(p + 32);
    // Covers all three variable parts before any is read, so the name and extra views below stay
    // inside the buffer.
    if (pos + 46 + name_length + extra_length + comment_length > bytes.size()) unreadable_archive();
    CentralEntry entry;
    entry.flags = static_cast<std::uint16_t>(le16(p + 8));
    entry.method = static_cast<std::uint16_t>(le16(p + 10));
    entry.crc = le32(p + 16);
    entry.compressed_size = le32(p + 20);
    entry.size = le32(p + 24);
    entry.external_attributes = le32(p + 38);
    entry.local_offset = le32(p + 42);
    entry.name.assign(reinterpret_cast<const char*>(p + 46), name_length);
    std::string_view extra(reinterpret_cast<const char*>(p + 46 + name_length), extra_length);
    // Must run before the entry is used, because the sizes and the offset may still be saturated
    // placeholders.
    if (!apply_zip64_extra(extra, &entry.size, &entry.compressed_size, &entry.local_offset))
      unreadable_archive();
    if (le16(p + 34) != 0 && le16(p + 34) != 0xFFFF) unreadable_archive();  // multi-disk
    entries.push_back(std::move(entry));
    pos += 46 + name_length + extra_length + comment_length;
  }
  return entries;
}

// The local header must tell the same story as the directory: a reader that
// trusts local headers would otherwise see other names, methods or sizes.
void check_local_header(const FileHandle& file, const CentralEntry& entry,
                        std::uint64_t directory_offset, const fs::path& path) {
  unsigned char h[30];
  // Members must lie before the directory, so a local header that starts past it is refused
  // without being read.
  if (entry.local_offset > directory_offset ||
      file.read_at(h, 30, entry.local_offset, path) != 30 || le32(h) != 0x04034b50)
    unreadable_archive();
  const std::size_t name_length = le16(h + 26);
  const std::size_t extra_length = le16(h + 28);
  std::string rest(name_length + extra_length, '\0');
  if (file.read_at(rest.data(), rest.size(), entry.local_offset + 30, path) != rest.size())
    unreadable_archive();
  // The name is compared as raw bytes over its exact length, so a name that is merely a prefix
  // does not match.
  if (le16(h + 6) != entry.flags || le16(h + 8) != entry.method ||
      rest.compare(0, name_length, entry.name) != 0)
    unreadable_archive();
  const std::uint64_t data_start = entry.local_offset + 30 + name_length + extra_length;
  // The compressed data must end before the directory starts; the first test keeps the subtraction
  // from wrapping.
  if (data_start > directory_offset || entry.compressed_size > directory_offset - data_start)
    unreadable_archive();
  // With flag bit 3 set, the checksum and sizes follow the data in a descriptor and the header
  // fields need not hold them, so they are compared only when the bit is clear.
  if ((entry.flags & 0x0008) == 0) {
    std::uint64_t size = le32(h + 22);
    std::uint64_t compressed = le32(h + 18);
    // A local header records no offset of its own, so that slot is null.
    if (!apply_zip64_extra(std::string_view(rest).substr(name_length), &size, &compressed, nullptr))
      unreadable_archive();
    if (le32(h + 14) != entry.crc || size != entry.size || compressed != entry.compressed_size)
      unreadable_archive();
  }
}

// Says whether the whole archive must be refused because of this entry. The format is a closed
// list: two JSON names and media members, and anything else counts as unexpected.
bool is_unsafe_entry(const CentralEntry& entry, const std::set<std::string>& seen) {
  const std::string& name = entry.name;
  if (name.find('\0') != std::string::npos || name.find('\\') != std::string::npos) return true;
  // A repeated name would leave it to each reader which of the two members it sees.
  if (seen.count(name) != 0) return true;
  // Folders show up either as a trailing slash or as the DOS directory attribute.
  if (name.empty() || name.back() == '/' || (entry.external_attributes & 0x10) != 0) return true;
  if ((entry.flags & 0x0001) != 0) return true;
  // Only stored and deflated members are accepted.
  if (entry.method != 0 && entry.method != 8) return true;
  // The upper half of the attributes holds the Unix mode. Type 0 means none was recorded;
  // otherwise it must be a regular file, so a symbolic link, 0120000, is refused.
  const std::uint32_t file_type = (entry.external_attributes >> 16) & 0170000;
  if (file_type != 0 && file_type != 0100000) return true;
  return name != "manifest.json" && name != "project.json" && !is_media_member_name(name);
}

// ------------------------------------------------------------ the archive

struct ZipCloser {
  // Discarding never writes, so an exception while an archive is being built leaves its pending
  // changes unwritten.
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
  // The steps build on one another: directory, count, names, local headers, then the library.
  // After construction the entries and the index do not change.
  explicit PortableArchive(const fs::path& path) : path_(path), file_(FileHandle::open_read(path)) {
    const std::uint64_t size = file_.size(path);
    const CentralDirectory cd = find_central_directory(file_, size, path);
    // Comes before read_central_entries because that loop runs as often as the count says.
    if (cd.count > MAX_PORTABLE_MEMBERS) refuse("The portable backup contains too many files.");
    entries_ = read_central_entries(file_, cd, path);
    std::set<std::string> seen;
    for (const CentralEntry& entry : entries_) {
      if (is_unsafe_entry(entry, seen)) refuse(MSG_UNSAFE_ENTRY);
      // Added after the test, or each entry would look like its own duplicate.
      seen.insert(entry.name);
    }
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      check_local_header(file_, entries_[i], cd.offset, path);
      index_[entries_[i].name] = i;
    }
    open_with_library();
  }

  const std::vector<CentralEntry>& entries() const { return entries_; }
  // Null means there is no such member. The pointer stays valid as long as the archive object.
  const CentralEntry* find(const std::string& name) const {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &entries_[it->second];
  }

  // Streams a member in chunks of at most 1 MiB; `sink` sees each chunk. A
  // CRC-32 mismatch or damaged data raises ArchiveReadError at the end.
  template <typename Sink>
  void stream(const std::string& name, std::size_t chunk_size, Sink&& sink) {
    // Uses our own position as the library's index, which open_with_library has shown to be the
    // same. The name must exist, as at() throws otherwise.
    ZipFilePtr member(zip_fopen_index(archive_.get(), index_.at(name), 0));
    if (!member) unreadable_archive();
    std::vector<unsigned char> chunk(chunk_size);
    for (;;) {
      const zip_int64_t n = zip_fread(member.get(), chunk.data(), chunk.size());
      if (n < 0) unreadable_archive();
      if (n == 0) break;
      // A sink that returns false ends the reading early, so the checksum at the end is not
      // reached. Use that only when the data will be refused.
      if (!sink(chunk.data(), static_cast<std::size_t>(n))) return;
    }
  }

 private:
  void open_with_library() {
    int error = 0;
    // The library closes the descriptor it is given, so it gets a duplicate and file_ keeps its
    // own. If zip_fdopen fails, the duplicate still belongs to us and is closed below.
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
    // Compares name and size position by position, so both readings must list the same members in
    // the same order.
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      zip_stat_t st;
      zip_stat_init(&st);
      // The raw form is needed because the library would otherwise convert the name's encoding. It
      // ends at a NUL, which is_unsafe_entry has already ruled out inside names.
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
                                              std::uint64_t limit) {
  const std::string too_large = "The backup's " + name + " is too large.";
  // The caller must have checked that the member exists. This refuses on the declared size before
  // anything is decompressed.
  if (archive.find(name)->size > limit) refuse(too_large);
  std::string bytes;
  // The declared size is not relied on: a chunk of limit + 1 bytes lets an oversized member show
  // itself, and the sink then stops the stream.
  archive.stream(name, static_cast<std::size_t>(limit) + 1, [&](const unsigned char* data, std::size_t n) {
    bytes.append(reinterpret_cast<const char*>(data), n);
    return bytes.size() <= limit;
  });
  if (bytes.size() > limit) refuse(too_large);
  Json value = parse_json(bytes, /*allow_bom=*/true);
  if (!value.is_object()) refuse("The backup's " + name + " has an invalid format.");
  // The raw bytes go back with the object because the digest in the manifest covers them, not a
  // rewritten form of the JSON.
  return {std::move(value), std::move(bytes)};
}

// Checks from the outside in: manifest, project digest, audio list, cue references, then the
// record itself. Audio contents are not read here; extract_media compares them with their digests
// later.
detail::ValidatedPortableBackup validate_archive(PortableArchive& archive) {
  if (!archive.find("manifest.json") || !archive.find("project.json"))
    refuse("The portable backup is missing its project or manifest.");

  const Json manifest = read_json_member(archive, "manifest.json", MAX_MANIFEST_BYTES).first;
  const Json& format = member_or_null(manifest, "format");
  const Json& version = member_or_null(manifest, "version");
  // The types are tested before the values because get would throw on a wrong type and turn this
  // message into the generic one.
  if (!(format.is_string() && format.get<std::string>() == PORTABLE_FORMAT &&
        is_json_integer(version) && version.get<std::int64_t>() == PORTABLE_VERSION))
    refuse("This portable-backup version is not supported by Vantrel.");

  const Json& project_record = member_or_null(manifest, "project");
  if (!project_record.is_object() || member_or_null(project_record, "path") != Json("project.json"))
    refuse("The portable backup has an invalid project manifest.");

  auto [project_object, project_bytes] =
      read_json_member(archive, "project.json", MAX_PROJECT_BYTES);
  const Json& project_sha = member_or_null(project_record, "sha256");
  const Json& project_size = member_or_null(project_record, "size");
  // Size and digest are both taken over the exact bytes of the member, so even a change of white
  // space in project.json is refused.
  if (!(project_sha.is_string() && project_sha.get<std::string>() == sha256_hex(project_bytes) &&
        is_json_integer(project_size) && project_size.is_number_unsigned() &&
        project_size.get<std::uint64_t>() == project_bytes.size()))
    refuse("The portable project's integrity check failed. The backup may be damaged.");

  const Json& media = member_or_null(manifest, "media");
  if (!media.is_array() || media.size() > MAX_PORTABLE_MEDIA)
    refuse("The portable backup has an invalid audio manifest.");

  detail::ValidatedPortableBackup result;
  std::set<std::string> media_paths;
  std::uint64_t total = 0;
  for (const Json& item : media) {
    // Confirms that the path exists and is text, which the item["path"] lookup on a constant
    // object below requires.
    if (!item.is_object() || !member_or_null(item, "path").is_string()) refuse(MSG_BAD_AUDIO_ENTRY);
    const std::string path = item["path"].get<std::string>();
    const Json& sha = member_or_null(item, "sha256");
    const Json& size = member_or_null(item, "size");
    // The digest is stated twice, in the member name and in the entry, and the two must agree.
    // Empty audio and repeated paths are refused as well.
    if (!is_media_member_name(path) || media_paths.count(path) != 0 || !sha.is_string() ||
        sha.get<std::string>() != member_digest(path) || !size.is_number_unsigned() ||
        size.get<std::uint64_t>() == 0 || size.get<std::uint64_t>() > MAX_AUDIO_BYTES)
      refuse(MSG_BAD_AUDIO_ENTRY);
    // The size in the manifest must equal the one in the ZIP directory, so later steps can use
    // either.
    const CentralEntry* member = archive.find(path);
    if (member == nullptr || member->size != size.get<std::uint64_t>())
      refuse("An audio file is missing or has the wrong size in this portable backup.");
    total += member->size;
    media_paths.insert(path);
    result.media.push_back({path, member_digest(path), member->size});
  }
  // The extra 2 are manifest.json and project.json: three audio files mean exactly five members.
  // As listed paths are distinct and present, equal counts leave no unlisted member.
  if (total > MAX_TOTAL_AUDIO_BYTES || archive.entries().size() != media_paths.size() + 2)
    refuse("The portable backup contains too much audio or unexpected files.");

  const Json& tiles = member_or_null(project_object, "tiles");
  if (!tiles.is_array() || tiles.size() > static_cast<std::size_t>(MAX_TILE_COUNT))
    refuse("The portable project's cues are invalid.");
  std::vector<const Json*> labels;
  for (const Json& tile : tiles) {
    if (!tile.is_object()) refuse("The portable project's cues are invalid.");
    // A missing label is stored as null, which check_text_limits treats as empty text.
    labels.push_back(find_key(tile, "label"));
  }
  // Runs on the raw JSON, before Project::from_dict applies the reading rules to these texts.
  check_text_limits(find_key(project_object, "name"), find_key(project_object, "notes"), labels);

  std::set<std::string> used;
  for (const Json& tile : tiles) {
    const Json* file_path = find_key(tile, "file_path");
    if (file_path == nullptr) continue;
    if (!file_path->is_string()) refuse("A portable cue refers to audio outside this backup.");
    const std::string& reference = file_path->get_ref<const std::string&>();
    // An empty reference is a cue without audio and needs no member.
    if (reference.empty()) continue;
    if (media_paths.count(reference) == 0) refuse("A portable cue refers to audio outside this backup.");
    used.insert(reference);
  }
  // Each reference was found in media_paths, so a difference here can only be audio that no cue
  // uses.
  if (used != media_paths) refuse("The portable backup contains audio not assigned to its project.");

  result.project = Project::from_dict(project_object);
  // tiles is the stored array, while tile_count is what the record ended up with. Five stored cues
  // against a count of 6 are refused rather than padded without notice.
  if (static_cast<std::size_t>(result.project.tile_count) != tiles.size())
    refuse("The portable project's tile count does not match its cues.");
  return result;
}

// Runs `body` with the import's error rules: refusals and file-system errors
// pass unchanged, anything the reader or parser raises becomes one sentence.
template <typename Body>
auto with_import_errors(Body&& body) -> decltype(body()) {
  // The specific handlers must stay above the one for std::exception, which would otherwise
  // swallow them. Running out of memory also passes unchanged, because it says nothing about the
  // backup.
  try {
    return body();
  } catch (const PortableBackupError&) {
    throw;
  } catch (const IoError&) {
    throw;
  } catch (const ValueError&) {
    throw;
  } catch (const fs::filesystem_error& error) {
    throw IoError("Vantrel could not import that portable backup (" + error.code().message() + ").");
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    throw PortableBackupError(MSG_IMPORT_GENERIC);
  }
}

// Deletes a folder the import made, but only a real folder directly inside
// the media store, so a swapped-in link can never steer the deletion.
void remove_import_folder(const fs::path& folder, const fs::path& media_root) noexcept {
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link to a folder is not taken for a folder.
  const fs::file_status status = fs::symlink_status(folder, ec);
  if (ec || status.type() != fs::file_type::directory) return;
  // Both sides are made canonical, so different spellings of the same media root compare equal.
  // Any error simply leaves the folder where it is.
  const fs::path parent = fs::canonical(folder.parent_path(), ec);
  if (ec) return;
  const fs::path root = fs::canonical(media_root, ec);
  if (ec || parent != root) return;
  fs::remove_all(folder, ec);
}

// Extracts one verified member into `target` (created exclusively).
void extract_media(PortableArchive& archive, const detail::PortableMediaEntry& entry,
                   const fs::path& target) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) raise_os_error("create", target, errno);
  FileHandle out(fd);
  Sha256 sha;
  std::uint64_t count = 0;
  archive.stream(entry.path, PORTABLE_CHUNK_BYTES, [&](const unsigned char* data, std::size_t n) {
    count += n;
    // Checked before writing, so a member that expands too far never puts more than its declared
    // size on disk.
    if (count > entry.size) refuse("An audio file expanded beyond its declared size.");
    sha.update(data, n);
    out.write_all(data, n, target);
    return true;
  });
  // Synced before closing, and the close is checked, so a late write error stops the import before
  // the project is saved.
  out.sync(target);
  out.close_checked(target);
  // The digest covers the decompressed bytes and is the first comparison of the audio itself with
  // the manifest. A mismatch throws, and the importer's cleanup removes the file.
  if (count != entry.size || sha.hex() != entry.sha256)
    refuse("An audio file failed its integrity check. The backup may be damaged.");
  // The target keeps the member's extension, which selects the structure check. Matching digests
  // show only that the data travelled intact, not that it is audio.
  validate_audio_file(target);
}

fs::path make_staging_folder(const fs::path& media_root) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    // Created inside the media root so that the later rename stays within one file system. Only a
    // name that is already taken is tried again; any other error ends the import.
    fs::path staging = media_root / (".import-" + random_name_part(16));
    if (::mkdir(staging.c_str(), 0700) == 0) return staging;
    if (errno != EEXIST) raise_os_error("create", staging, errno);
  }
  throw IoError("Vantrel could not create a staging folder for the import.");
}

// ------------------------------------------------------------ export

thread_local detail::PortableExportHook export_hook;

// One distinct audio member. The digest and size come from hash_audio_file and are what
// AudioMemberSource holds the file to when it reads it again.
struct ExportSource {
  fs::path path;
  std::string member;
  std::string sha256;
  std::uint64_t size = 0;
};

// Feeds one audio file to the ZIP writer in 1 MiB reads, hashing it again on
// the way so a file that changed after it was hashed is caught.
class AudioMemberSource {
 public:
  // Keeps a reference, so the source must outlive this object.
  explicit AudioMemberSource(const ExportSource& source) : source_(source) {
    zip_error_init(&error_);
  }
  ~AudioMemberSource() { zip_error_fini(&error_); }

  bool changed() const { return changed_; }
  const std::optional<IoError>& io_failure() const { return io_failure_; }

  static zip_int64_t callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
    auto* self = static_cast<AudioMemberSource*>(state);
    try {
      return self->handle(data, length, cmd);
    } catch (...) {  // nothing may unwind through the C library
      return self->fail(ZIP_ER_INTERNAL);
    }
  }

 private:
  zip_int64_t fail(int zip_error, int system_error = 0) {
    // The error is stored because the library asks for it afterwards through ZIP_SOURCE_ERROR; -1
    // alone tells it only that something failed.
    zip_error_set(&error_, zip_error, system_error);
    return -1;
  }

  zip_int64_t handle(void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN: {
        int fd = ::open(source_.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
          io_failure_ = IoError("Vantrel could not read " + quoted_name(source_.path) + " (" +
                                std::strerror(errno) + ").");
          return fail(ZIP_ER_OPEN, errno);
        }
        // Opening resets the counters, the buffer and the hash, so a second open reads the file
        // from its beginning.
        file_ = FileHandle(fd);
        buffer_.assign(PORTABLE_CHUNK_BYTES, 0);
        buffered_ = consumed_ = 0;
        count_ = 0;
        at_end_ = false;
        sha_ = std::make_unique<Sha256>();
        return 0;
      }
      case ZIP_SOURCE_READ:
        return read(static_cast<unsigned char*>(data), length);
      case ZIP_SOURCE_CLOSE:
        file_.reset();
        buffer_.clear();
        buffer_.shrink_to_fit();
        return 0;
      case ZIP_SOURCE_STAT: {
        // No size is given: the writer then prepares ZIP64 headers for the
        // member, which keeps every audio member in one layout.
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &error_);
        if (st == nullptr) return -1;
        zip_stat_init(st);
        st->mtime = ::time(nullptr);
        st->valid |= ZIP_STAT_MTIME;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, length);
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        // The -1 marks the end of the variable argument list and must stay last.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              static_cast<zip_source_cmd_t>(-1));
      default:
        return fail(ZIP_ER_OPNOTSUPP);
    }
  }

  zip_int64_t read(unsigned char* out, zip_uint64_t length) {
    // Repeats the end for any further call without touching the file or the finished hash.
    if (at_end_) return 0;
    // True at the start, when both are 0, and whenever the buffer is used up. With 1 MiB buffered
    // and requests of 8192 bytes, one file read serves 128 calls.
    if (consumed_ == buffered_) {
      ssize_t n;
      do {
        n = ::read(file_.get(), buffer_.data(), buffer_.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        io_failure_ = IoError("Vantrel could not read " + quoted_name(source_.path) + " (" +
                              std::strerror(errno) + ").");
        return fail(ZIP_ER_READ, errno);
      }
      buffered_ = static_cast<std::size_t>(n);
      consumed_ = 0;
      count_ += buffered_;
      // A file that has grown is caught as soon as it passes the recorded size, before the surplus
      // is handed to the writer.
      if (count_ > source_.size) {
        changed_ = true;
        return fail(ZIP_ER_CHANGED);
      }
      if (n == 0) {
        // The end of the file settles the comparison: the size catches a shortened file, and the
        // digest catches one of equal length with other contents.
        if (count_ != source_.size || sha_->hex() != source_.sha256) {
          changed_ = true;
          return fail(ZIP_ER_CHANGED);
        }
        at_end_ = true;
        return 0;
      }
      sha_->update(buffer_.data(), buffered_);
    }
    // The library may ask for less than is buffered; the rest waits for the next call.
    const std::size_t n = std::min<std::size_t>(length, buffered_ - consumed_);
    std::memcpy(out, buffer_.data() + consumed_, n);
    consumed_ += n;
    return static_cast<zip_int64_t>(n);
  }

  const ExportSource& source_;
  zip_error_t error_;
  FileHandle file_;
  std::vector<unsigned char> buffer_;
  std::size_t buffered_ = 0;
  std::size_t consumed_ = 0;
  std::uint64_t count_ = 0;
  std::unique_ptr<Sha256> sha_;
  bool at_end_ = false;
  bool changed_ = false;
  std::optional<IoError> io_failure_;
};

struct ZipWriteFailure : std::runtime_error {
  ZipWriteFailure() : std::runtime_error("zip writer failed") {}
};

void add_member(zip_t* archive, const std::string& name, zip_source_t* source) {
  if (source == nullptr) throw ZipWriteFailure();
  // On success the archive owns the source; on failure it still belongs to us and must be freed.
  // The name is marked as UTF-8.
  const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    throw ZipWriteFailure();
  }
  const auto i = static_cast<zip_uint64_t>(index);
  // Members are stored without compression. The mode 0100644 marks a regular file, which is what
  // is_unsafe_entry looks for when the backup is read.
  if (zip_set_file_compression(archive, i, ZIP_CM_STORE, 0) != 0 ||
      zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, 0100644u << 16) != 0)
    throw ZipWriteFailure();
}

void write_archive(const fs::path& temporary, const std::string& manifest_bytes,
                   const std::string& project_bytes, const std::vector<ExportSource>& sources) {
  int error = 0;
  // The caller has already created the temporary file, and ZIP_TRUNCATE makes the library ignore
  // its current contents.
  ZipPtr archive(zip_open(temporary.c_str(), ZIP_TRUNCATE, &error));
  if (!archive) throw ZipWriteFailure();
  // The final 0 leaves the buffer with the caller. The library reads it during zip_close, so both
  // byte strings must stay alive and unchanged until then.
  add_member(archive.get(), "manifest.json",
             zip_source_buffer(archive.get(), manifest_bytes.data(), manifest_bytes.size(), 0));
  add_member(archive.get(), "project.json",
             zip_source_buffer(archive.get(), project_bytes.data(), project_bytes.size(), 0));
  std::vector<std::unique_ptr<AudioMemberSource>> feeders;
  for (const ExportSource& source : sources) {
    feeders.push_back(std::make_unique<AudioMemberSource>(source));
    add_member(archive.get(), source.member,
               zip_source_function(archive.get(), &AudioMemberSource::callback, feeders.back().get()));
  }
  // The real writing happens here, including the callbacks that read the audio. A successful close
  // frees the archive, so the pointer is released to keep ZipCloser from discarding it again.
  if (zip_close(archive.get()) == 0) {
    archive.release();
    return;
  }
  // The library reports just that the close failed. Feeder i was made from source i, so the shared
  // index tells which file was involved.
  for (std::size_t i = 0; i < feeders.size(); ++i) {
    if (feeders[i]->changed())
      refuse(quoted_name(sources[i].path) + " changed while exporting. Try the backup again.");
    if (feeders[i]->io_failure()) throw *feeders[i]->io_failure();
  }
  throw ZipWriteFailure();
}

}  // namespace

// ------------------------------------------------------------ public

void validate_audio_file(const fs::path& path) {
  const std::string name = quoted_name(path);
  FileHandle file = FileHandle::open_read(path);
  const std::uint64_t size = file.size(path);
  // Tested first, so the structure checks below never see an empty or oversized file.
  if (size == 0 || size > MAX_AUDIO_BYTES)
    refuse(name + " is empty or exceeds the 512 MiB audio-file limit.");
  unsigned char head[12] = {};
  const std::size_t head_length = file.read_at(head, sizeof head, 0, path);
  // The extension alone selects the check, in either case of letters; one outside the three leaves
  // valid false. The contents must then match the extension.
  const std::string extension = ascii_lower(path.extension().string());
  bool valid = false;
  if (extension == ".wav")
    valid = head_length == 12 && wav_is_valid(file, size, head, path);
  else if (extension == ".ogg")
    valid = ogg_is_valid(file, size, path);
  else if (extension == ".mp3")
    valid = mp3_is_valid(file, size, head, head_length, path);
  if (!valid) {
    // Drops the dot and uses capitals, so .flac is reported as FLAC.
    const std::string kind = extension.empty() ? "audio" : ascii_upper(path.extension().string().substr(1));
    refuse(name + " does not contain a readable " + kind +
           " file. Replace or repair it before making a portable backup.");
  }
}

void export_portable_project(const Project& project, const fs::path& target,
                             const PortableAudioResolver& resolve_audio) {
  const Json name(project.name);
  const Json notes(project.notes);
  std::vector<Json> label_values;
  for (const AudioTile& tile : project.tiles) label_values.emplace_back(tile.label);
  std::vector<const Json*> labels;
  // Pointers are taken only after label_values is complete, because a growing vector would move
  // its elements.
  for (const Json& label : label_values) labels.push_back(&label);
  // Checks the project's own texts before to_dict cleans them, while an overlong one can still be
  // noticed.
  check_text_limits(&name, &notes, labels);

  // to_dict may change the record to restore its invariants, so it works on a copy and the
  // caller's project stays as it is.
  Project copy = project;
  Json object = copy.to_dict();

  std::map<std::string, std::string> member_by_file;  // resolved path → member
  std::set<std::string> members;
  std::vector<ExportSource> sources;
  std::uint64_t total = 0;
  for (Json& tile : object["tiles"]) {
    const std::string reference = tile["file_path"].get<std::string>();
    if (reference.empty()) continue;
    // The label is filled in while the original path is still known; afterwards the path is a
    // digest that tells the operator nothing.
    if (tile["label"].get<std::string>().empty())
      tile["label"] = suggested_tile_label_from_path(Json(reference));
    const std::string label = tile["label"].get<std::string>();

    const std::optional<fs::path> resolved = resolve_audio(reference);
    std::error_code ec;
    if (!resolved || !fs::is_regular_file(*resolved, ec))
      refuse("Audio for '" + (label.empty() ? std::string("an unnamed cue") : label) +
             "' could not be found. Relink the file before making a portable backup.");
    // The canonical path is the key below, so cues that reach one file through different links or
    // spellings share one check and one hash.
    const fs::path file = fs::canonical(*resolved, ec);
    if (ec) raise_os_error("read", *resolved, ec.value());

    auto known = member_by_file.find(file.string());
    if (known == member_by_file.end()) {
      validate_audio_file(file);
      const FileDigest digest = hash_audio_file(file);
      const std::string member = "media/" + digest.sha256 + ascii_lower(file.extension().string());
      // Different files with the same contents and extension get the same member name. Only the
      // first is stored and counted: two identical 10 MiB files add 10 MiB to the total.
      if (members.insert(member).second) {
        total += digest.size;
        if (total > MAX_TOTAL_AUDIO_BYTES)
          refuse("The project's audio exceeds the 2 GiB portable-backup limit.");
        sources.push_back({file, member, digest.sha256, digest.size});
      }
      known = member_by_file.emplace(file.string(), member).first;
    }
    // The cue now holds the member name itself, which validate_archive later looks up in the
    // manifest's audio list.
    tile["file_path"] = known->second;
  }

  // Must follow the rewriting of all cues. The manifest records the digest of exactly these bytes,
  // so they are written as they are and not produced again.
  const std::string project_bytes = dump_json(object);
  if (project_bytes.size() > MAX_PROJECT_BYTES)
    refuse("This project's settings are too large for a portable backup.");

  Json manifest = Json::object();
  manifest["format"] = PORTABLE_FORMAT;
  manifest["version"] = PORTABLE_VERSION;
  manifest["created_at"] = utc_now_iso();
  manifest["project"] = Json::object();
  manifest["project"]["path"] = "project.json";
  manifest["project"]["sha256"] = sha256_hex(project_bytes);
  manifest["project"]["size"] = project_bytes.size();
  manifest["media"] = Json::array();
  for (const ExportSource& source : sources) {
    Json entry = Json::object();
    entry["path"] = source.member;
    entry["sha256"] = source.sha256;
    entry["size"] = source.size;
    manifest["media"].push_back(std::move(entry));
  }
  const std::string manifest_bytes = dump_json(manifest);

  // Runs after hashing and before writing, the moment at which a change to an audio file must be
  // noticed. The hook is per thread, so it has to be set on the exporting thread.
  if (export_hook) export_hook();

  // Made absolute first because a bare file name has an empty parent path, which could not be
  // created or synced.
  const fs::path absolute_target = fs::absolute(target);
  const fs::path folder = absolute_target.parent_path();
  fs::path temporary;
  try {
    fs::create_directories(folder);
    ::close(create_temp_beside(absolute_target, &temporary));
    write_archive(temporary, manifest_bytes, project_bytes, sources);
    // The library has closed the file by now, so it is opened again just to be synced.
    FileHandle written(::open(temporary.c_str(), O_RDONLY | O_CLOEXEC));
    if (written.get() < 0) raise_os_error("write", temporary, errno);
    written.sync(temporary);
    written.reset();
    // The temporary file lies beside the target, so the rename replaces an existing backup in one
    // step. Syncing comes first so the final name does not point to contents that are not yet on
    // disk.
    if (::rename(temporary.c_str(), absolute_target.c_str()) != 0)
      raise_os_error("write", absolute_target, errno);
    // An empty path tells the handler below that there is nothing left to remove. If syncing the
    // folder then fails, the finished backup stays in place.
    temporary.clear();
    fsync_folder(folder);
  } catch (...) {
    std::error_code ec;
    if (!temporary.empty()) fs::remove(temporary, ec);
    try {
      throw;
    } catch (const IoError&) {
      throw;
    } catch (const fs::filesystem_error& error) {
      throw IoError("Vantrel could not write " + quoted_name(absolute_target) + " (" +
                    error.code().message() + ").");
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
      throw PortableBackupError(MSG_EXPORT_GENERIC);
    }
  }
}

Project import_portable_project(const fs::path& source_path, const fs::path& media_root,
                                const PortableProjectSaver& save_project,
                                const PortableProjectExists& project_exists) {
  return with_import_errors([&]() -> Project {
    // Checked before the archive is opened. A file that cannot be examined raises a
    // filesystem_error, which the wrapper turns into an IoError.
    if (fs::file_size(source_path) > MAX_PORTABLE_ARCHIVE_BYTES)
      refuse("This portable backup exceeds Vantrel's size limit.");
    PortableArchive archive(source_path);
    detail::ValidatedPortableBackup backup = validate_archive(archive);

    // The copy gets a new id, so importing the same backup twice gives two projects. Passing the
    // name keeps it from becoming "{name} Copy".
    Project project = backup.project.duplicate(Json(backup.project.name));
    if (project_exists(project.project_id))
      refuse("Vantrel could not allocate a new project identity. Please try again.");

    fs::create_directories(media_root);
    // These two paths record how far the import has come: staging is set while its folder exists,
    // final_folder once it has been renamed. The handler below deletes accordingly.
    fs::path staging;
    fs::path final_folder;
    bool complete = false;
    try {
      staging = make_staging_folder(media_root);
      for (const detail::PortableMediaEntry& entry : backup.media)
        extract_media(archive, entry, staging / member_base_name(entry.path));

      const fs::path destination = media_root / project.project_id;
      std::error_code ec;
      // symlink_status also finds a link whose target is missing, so such a name counts as taken.
      if (fs::exists(fs::symlink_status(destination, ec)))
        refuse("Vantrel could not allocate a new media folder. Please try again.");
      // rename() would replace an empty folder that appeared meanwhile, so
      // the claim on the name is exclusive.
      int moved = ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE);
      // Without the flag, rename still fails on a folder that has contents. errno then comes from
      // this second call, which the tests below examine.
      if (moved != 0 && (errno == EINVAL || errno == ENOSYS))  // a file system without the flag
        moved = ::rename(staging.c_str(), destination.c_str());
      if (moved != 0) {
        if (errno == EEXIST || errno == ENOTEMPTY)
          refuse("Vantrel could not allocate a new media folder. Please try again.");
        raise_os_error("create", destination, errno);
      }
      // Responsibility for cleanup passes from the staging folder to the final one.
      final_folder = destination;
      staging.clear();
      // Syncs the media root so that the new folder name is on disk before a project refers to it.
      fsync_folder(media_root);

      for (AudioTile& tile : project.tiles)
        if (!tile.file_path.empty())
          tile.file_path = "managed://" + project.project_id + "/" + member_base_name(tile.file_path);
      // Saved last, so a stored project never refers to audio that is not yet in place. If saving
      // throws, the final folder is removed again.
      save_project(project);
      complete = true;
    } catch (...) {
      if (!staging.empty()) remove_import_folder(staging, media_root);
      if (!final_folder.empty() && !complete) remove_import_folder(final_folder, media_root);
      throw;
    }
    return project;
  });
}

namespace detail {

// Runs the same archive checks as an import but extracts and saves nothing, and it does not apply
// the import's limit on the size of the whole file.
ValidatedPortableBackup validate_portable_archive(const fs::path& source_path) {
  return with_import_errors([&] {
    PortableArchive archive(source_path);
    return validate_archive(archive);
  });
}

PortableExportHook set_portable_export_hook(PortableExportHook hook) {
  // Hands back the previous hook so that the caller can put it back afterwards.
  return std::exchange(export_hook, std::move(hook));
}

}  // namespace detail

}  // namespace vantrel
