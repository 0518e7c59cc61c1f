// The structure checks of audio files that go into or come out of a
// portable backup: a WAV's chunks, an OGG's pages, an MP3's first frame.
#include "core/backup/portable_backup_parts.h"

namespace vantrel {

using namespace portable_parts;

namespace {

// ------------------------------------------------------------ audio structure

bool wav_is_valid(const FileHandle& file, std::uint64_t size, const fs::path& path) {
  bool has_fmt = false;
  bool has_data = false;
  const WavWalk walk = walk_wav_chunks(
      [&](void* out, std::size_t count, std::uint64_t offset) { return file.read_at(out, count, offset, path); },
      [&](const WavChunk& chunk) {
        // Flags accumulate over the walk, so chunk order does not matter; a "fmt " body under 16
        // bytes or an empty "data" chunk does not count.
        has_fmt = has_fmt || (chunk.id == "fmt " && chunk.body_size >= 16);
        has_data = has_data || (chunk.id == "data" && chunk.body_size > 0);
        return true;
      },
      /*within_declared_size=*/true);
  // The walk must stop exactly at the declared end. That end may lie before the file's own, so
  // trailing bytes are accepted.
  return walk.is_wav && !walk.overrun && walk.declared_end >= 12 && walk.declared_end <= size &&
         walk.end == walk.declared_end && has_fmt && has_data;
}

// Hops from page to page by computed length without reading the bodies. The pages must fill the
// file exactly, so trailing bytes or a cut-off last page fail.
bool ogg_is_valid(const FileHandle& file, std::uint64_t size, const fs::path& path) {
  std::uint64_t pos = 0;
  bool any_page = false;
  unsigned char last_flags = 0;
  std::array<unsigned char, 255> table{};
  while (pos < size) {
    unsigned char header[27];
    if (file.read_at(header, 27, pos, path) != 27) return false;
    if (std::memcmp(header, "OggS", 4) != 0 || header[4] != 0) return false;
    const std::size_t segments = header[26];
    // The count comes from a single byte, so it is at most 255 and fits `table`.
    if (file.read_at(table.data(), segments, pos + 27, path) != segments) return false;
    std::uint64_t body = 0;
    for (std::size_t i = 0; i < segments; ++i) body += table[i];
    // With two segments of 255 and 10 bytes, the page takes 27 + 2 + 265 = 294 bytes.
    pos += 27 + segments + body;
    if (pos > size) return false;
    any_page = true;
    last_flags = header[5];
  }
  // The last page must carry the end-of-stream flag, which catches a file cut exactly between
  // pages.
  return any_page && (last_flags & 0x04) != 0;
}

// Reads three bytes, so the caller must have them available. Reserved version, layer and
// sample-rate values fail, as do bitrate indexes 0 and 15.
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
    std::uint64_t tag = 0;
    for (int i = 6; i < 10; ++i) {
      if (head[i] >= 128) return false;
      // Each size byte carries seven bits: 00 00 02 01 gives 2 * 128 + 1 = 257, so audio starts at
      // 267, or at 277 with a footer.
      tag = (tag << 7) | head[i];
    }
    start = 10 + tag + ((head[5] & 0x10) ? 10 : 0);
  }
  if (start >= size) return false;
  std::vector<unsigned char> window(65536);
  const std::size_t n = file.read_at(window.data(), window.size(), start, path);
  // Adding to `i` rather than subtracting from `n` avoids unsigned wrap-around when fewer than
  // three bytes were read.
  for (std::size_t i = 0; i + 3 <= n; ++i) {
    if (is_mp3_frame_header(window.data() + i) && size - (start + i) >= 24) return true;
  }
  return false;
}

}  // namespace

void validate_audio_file(const fs::path& path) {
  const std::string name = quoted_name(path);
  FileHandle file = FileHandle::open_read(path);
  const std::uint64_t size = file.size(path);
  if (size == 0 || size > MAX_AUDIO_BYTES)
    refuse(name + " is empty or exceeds the 512 MiB audio-file limit.");
  unsigned char head[12] = {};
  const std::size_t head_length = file.read_at(head, sizeof head, 0, path);
  const std::string extension = ascii_lower(path.extension().string());
  // Stays false for an unknown extension, which is therefore refused too.
  bool valid = false;
  if (extension == ".wav")
    valid = head_length == 12 && wav_is_valid(file, size, path);
  else if (extension == ".ogg")
    valid = ogg_is_valid(file, size, path);
  else if (extension == ".mp3")
    valid = mp3_is_valid(file, size, head, head_length, path);
  if (!valid) {
    // The empty check comes first because `substr(1)` throws on an empty string.
    const std::string kind = extension.empty() ? "audio" : ascii_upper(path.extension().string().substr(1));
    refuse(name + " does not contain a readable " + kind +
           " file. Replace or repair it before making a portable backup.");
  }
}

}  // namespace vantrel
