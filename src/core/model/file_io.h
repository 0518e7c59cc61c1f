#pragma once
// File-system and byte helpers every writer and reader of the data folder
// shares: bounded reads that cannot block or balloon, temporary files beside
// a target, folder fsync, random names from the system's CSPRNG and SHA-256.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/model/errors.h"

namespace vantrel {

// Why read_regular_file refused a path.
enum class FileReadRefusal { system_error, link, not_regular, too_large };

class FileReadError : public IoError {
 public:
  FileReadError(const std::string& message, FileReadRefusal refusal, int error = 0)
      : IoError(message), refusal(refusal), error(error) {}
  FileReadRefusal refusal;
  int error;  // errno for system_error
};

// Reads a whole regular file of at most `max_bytes`. The open never blocks
// (a FIFO is refused, not waited on), a final link is refused unless
// `follow_links`, and the size is checked both before and while reading, so
// a file that grows cannot slip past the cap. `info` receives the fstat of
// the opened file. Raises FileReadError.
std::string read_regular_file(const std::filesystem::path& path, std::size_t max_bytes, bool follow_links,
                              struct stat* info = nullptr);

// Fills `out` from the system's CSPRNG; raises IoError when it cannot.
void random_bytes(unsigned char* out, std::size_t count);
// `length` random characters of [a-z0-9_], as temporary names use.
std::string random_name_part(std::size_t length);

// Creates ".{target name}.{8 random}.tmp" beside `target`: exclusive, owner
// only, never through a link. Returns the open descriptor. Raises IoError.
int create_temp_beside(const std::filesystem::path& target, std::filesystem::path* temp_out);

// Forces the folder's entries (a rename into it) to the storage device, so a
// file renamed into place survives a power cut. `sync` replaces fsync for
// tests. Raises IoError; a file system that cannot sync folders is accepted.
void fsync_folder(const std::filesystem::path& folder, const std::function<int(int)>& sync = {});

// One chunk of a RIFF/WAVE file: its four-character id and where its body lies.
struct WavChunk {
  std::string_view id;
  std::uint64_t body_offset = 0;
  std::uint64_t body_size = 0;
};

// Where a walk of the chunks ended.
struct WavWalk {
  bool is_wav = false;             // the file starts with a RIFF/WAVE header
  std::uint64_t declared_end = 0;  // the RIFF size field plus its 8 header bytes
  std::uint64_t end = 0;           // just after the last chunk walked, pad byte included
  bool stopped = false;            // `visit` ended the walk
  bool overrun = false;            // a chunk (or its pad byte) passed the RIFF size
};

// Reads up to `count` bytes at `offset`; fewer only at the end of the file.
using ReadAt = std::function<std::size_t(void* out, std::size_t count, std::uint64_t offset)>;

// Walks the chunks of a RIFF/WAVE file in order, handing each to `visit`
// (false stops the walk), for at most `max_chunks`. With
// `within_declared_size` the walk stays inside the RIFF size (a chunk header
// must fit before it, and a chunk that passes it ends the walk as an
// overrun); otherwise it goes on until a chunk header cannot be
// read, as streaming writers leave that size at 0 or all ones.
WavWalk walk_wav_chunks(const ReadAt& read, const std::function<bool(const WavChunk&)>& visit,
                        bool within_declared_size, std::size_t max_chunks = SIZE_MAX);

// Streaming SHA-256 with a lower-case hexadecimal result.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  std::string hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// Lower-case hexadecimal SHA-256 of bytes.
std::string sha256_hex(std::string_view bytes);

}  // namespace vantrel
