// Reading a portable backup's ZIP structure by hand (central directory,
// ZIP64 records, local headers), checked against what libzip sees.
#include "core/backup/portable_backup_parts.h"

#include <algorithm>

namespace vantrel::portable_parts {
namespace {

// Reads the ZIP64 extended-information fields that stand in for saturated
// 32-bit values, in their fixed order.
bool apply_zip64_extra(std::string_view extra, std::uint64_t* size, std::uint64_t* compressed,
                       std::uint64_t* offset) {
  std::size_t pos = 0;
  // Each record is a 2-byte id, a 2-byte length and that many bytes of data. Fewer than four bytes
  // left over at the end are ignored, while a record whose length overruns the field fails the
  // call.
  while (pos + 4 <= extra.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(extra.data() + pos);
    const std::uint32_t id = le16(p);
    const std::uint32_t length = le16(p + 2);
    if (pos + 4 + length > extra.size()) return false;
    if (id == 0x0001) {
      const unsigned char* field = p + 4;
      std::size_t left = length;
      for (std::uint64_t* value : {size, compressed, offset}) {
        // Only a value still at 0xFFFFFFFF takes eight bytes from the record. With size 10,
        // compressed 0xFFFFFFFF and offset 200, the first eight bytes go to compressed. A null
        // pointer means the caller's header has no such field.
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
  // Without a ZIP64 record the values stay as the 32-bit header gave them, and that is no error.
  return true;
}

}  // namespace

// Finds the end record by searching backwards from the end of the file, lets a ZIP64 record
// replace its numbers, and returns a directory range that lies within the file.
// read_central_entries relies on these bounds when it sizes its buffer.
CentralDirectory find_central_directory(const FileHandle& file, std::uint64_t file_size,
                                        const fs::path& path) {
  // The end record is 22 bytes plus a comment whose 16-bit length allows at most 65535, so it must
  // start within this tail.
  const std::uint64_t tail_length = std::min<std::uint64_t>(file_size, 22 + 65535);
  std::vector<unsigned char> tail(tail_length);
  if (file.read_at(tail.data(), tail.size(), file_size - tail_length, path) != tail.size())
    unreadable_archive();
  std::size_t eocd = std::string::npos;
  // The first candidate is the last place where 22 bytes still fit: index 78 in a 100-byte tail. A
  // tail shorter than 22 bytes skips the loop. The record's comment must end exactly at the end of
  // the file, so a chance signature with another length is passed over.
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
  // Only single-volume archives pass: both disk numbers are zero, and the entries on this disk
  // equal the total. This applies to the classic record even when a ZIP64 one follows.
  if (le16(e + 4) != 0 || le16(e + 6) != 0 || le16(e + 8) != le16(e + 10)) unreadable_archive();

  // A ZIP64 end record, announced by its locator just before the classic one.
  if (eocd_offset >= 20) {
    unsigned char locator[20];
    if (file.read_at(locator, 20, eocd_offset - 20, path) == 20 && le32(locator) == 0x07064b50) {
      const std::uint64_t z64 = le64(locator + 8);
      unsigned char record[56];
      if (z64 > eocd_offset || file.read_at(record, 56, z64, path) != 56 ||
          le32(record) != 0x06064b50 || le32(record + 16) != 0 || le32(record + 20) != 0 ||
          le64(record + 24) != le64(record + 32))
        unreadable_archive();
      cd = {le64(record + 48), le64(record + 40), le64(record + 32)};
    }
  }
  // Written as a subtraction so that a huge offset plus size cannot wrap around; the first test
  // keeps the subtraction from going below zero.
  if (cd.offset > file_size || cd.size > file_size - cd.offset) unreadable_archive();
  // The directory of 32 members can never be larger than this; a claim of
  // more must not make us allocate it.
  if (cd.size > MAX_PORTABLE_MEMBERS * (46 + 3 * 65535)) unreadable_archive();
  return cd;
}

std::vector<CentralEntry> read_central_entries(const FileHandle& file, const CentralDirectory& cd,
                                               const fs::path& path) {
  std::vector<unsigned char> bytes(cd.size);
  if (file.read_at(bytes.data(), bytes.size(), cd.offset, path) != bytes.size()) unreadable_archive();
  std::vector<CentralEntry> entries;
  std::size_t pos = 0;
  // The count comes from the file, so nothing is reserved from it. Each pass uses up at least 46
  // bytes, and a count that is too high fails at the bounds check.
  for (std::uint64_t i = 0; i < cd.count; ++i) {
    if (pos + 46 > bytes.size()) unreadable_archive();
    const unsigned char* p = &bytes[pos];
    if (le32(p) != 0x02014b50) unreadable_archive();
    const std::size_t name_length = le16(p + 28);
    const std::size_t extra_length = le16(p + 30);
    const std::size_t comment_length = le16(p + 32);
    // Checked before the name and extra field are touched, as their lengths are the file's own
    // claims.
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
    // Must follow the 32-bit reads, since it replaces only saturated values. The extra field
    // stores size before compressed size, the reverse of the header.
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
  if (entry.local_offset > directory_offset ||
      file.read_at(h, 30, entry.local_offset, path) != 30 || le32(h) != 0x04034b50)
    unreadable_archive();
  const std::size_t name_length = le16(h + 26);
  const std::size_t extra_length = le16(h + 28);
  // Name and extra field lie back to back after the 30 fixed bytes, so one read fetches both.
  std::string rest(name_length + extra_length, '\0');
  if (file.read_at(rest.data(), rest.size(), entry.local_offset + 30, path) != rest.size())
    unreadable_archive();
  if (le16(h + 6) != entry.flags || le16(h + 8) != entry.method ||
      rest.compare(0, name_length, entry.name) != 0)
    unreadable_archive();
  const std::uint64_t data_start = entry.local_offset + 30 + name_length + extra_length;
  // Member data must end before the directory begins. With the directory at 1000, a header at 100,
  // a 13-byte name and no extra field, data starts at 143 and may hold at most 857 bytes.
  if (data_start > directory_offset || entry.compressed_size > directory_offset - data_start)
    unreadable_archive();
  // Flag bit 3 says that CRC and sizes follow the data in a descriptor, so the local fields need
  // not hold them and are compared only when the bit is clear.
  if ((entry.flags & 0x0008) == 0) {
    std::uint64_t size = le32(h + 22);
    std::uint64_t compressed = le32(h + 18);
    if (!apply_zip64_extra(std::string_view(rest).substr(name_length), &size, &compressed, nullptr))
      unreadable_archive();
    if (le32(h + 14) != entry.crc || size != entry.size || compressed != entry.compressed_size)
      unreadable_archive();
  }
}

// True means the entry must be refused. Whatever passes the checks must still be one of the two
// JSON files or a media member name. `seen` is only read here, so the caller has to add each
// accepted name for duplicates to be noticed.
bool is_unsafe_entry(const CentralEntry& entry, const std::set<std::string>& seen) {
  const std::string& name = entry.name;
  if (name.find('\0') != std::string::npos || name.find('\\') != std::string::npos) return true;
  if (seen.count(name) != 0) return true;
  // The empty test comes first because back() is undefined on an empty string. A trailing slash or
  // the DOS attribute 0x10 marks a directory.
  if (name.empty() || name.back() == '/' || (entry.external_attributes & 0x10) != 0) return true;
  if ((entry.flags & 0x0001) != 0) return true;
  // Method 0 is stored and 8 is deflate.
  if (entry.method != 0 && entry.method != 8) return true;
  // The upper 16 bits carry the Unix mode, if the writer set one. For 0x81A40000 that is 0100644,
  // whose type bits 0100000 mean a regular file; a symbolic link has 0120000 and is refused. Zero
  // means no type was recorded and passes.
  const std::uint32_t file_type = (entry.external_attributes >> 16) & 0170000;
  if (file_type != 0 && file_type != 0100000) return true;
  return name != "manifest.json" && name != "project.json" && !is_media_member_name(name);
}

// Reads a JSON member of at most `limit` bytes: the object and its bytes.
std::pair<Json, std::string> read_json_member(PortableArchive& archive, const std::string& name,
                                              std::uint64_t limit) {
  const std::string too_large = "The backup's " + name + " is too large.";
  if (archive.find(name)->size > limit) refuse(too_large);
  std::string bytes;
  archive.stream(name, static_cast<std::size_t>(limit) + 1, [&](const unsigned char* data, std::size_t n) {
    bytes.append(reinterpret_cast<const char*>(data), n);
    return bytes.size() <= limit;
  });
  if (bytes.size() > limit) refuse(too_large);
  Json value = parse_json(bytes, /*allow_bom=*/true);
  if (!value.is_object()) refuse("The backup's " + name + " has an invalid format.");
  return {std::move(value), std::move(bytes)};
}

}  // namespace vantrel::portable_parts
