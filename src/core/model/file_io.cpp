/*
 * Gives the data folder its low-level tools: capped file reads, randomly named temporary files,
 * folder syncs, a walk over RIFF chunks and SHA-256. The pieces meet when a file is replaced:
 * create_temp_beside opens a new file under a name from random_name_part, and once the caller has
 * renamed it into place, fsync_folder makes that rename durable. The chunk walker does no input of
 * its own; it pulls bytes through a callback and hands chunk positions to another. System failures
 * leave as exceptions carrying a finished sentence, so callers need not look at errno.
 */
#include "core/model/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace vantrel {
namespace fs = std::filesystem;

namespace {

// Messages show just the last path component, so "/data/shows/a.json" reads as 'a.json'.
std::string quoted(const fs::path& path) { return "'" + path.filename().string() + "'"; }

// Closes the descriptor on each way out of the scope, so the throws that follow an open need no
// cleanup of their own.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Two digits per byte, high half first: 0xA3 becomes "a3".
std::string lower_hex(const unsigned char* bytes, std::size_t count) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(HEX[bytes[i] >> 4]);
    out.push_back(HEX[bytes[i] & 0xF]);
  }
  return out;
}

}  // namespace

std::string read_regular_file(const fs::path& path, std::size_t max_bytes, bool follow_links, struct stat* info) {
  // With O_NONBLOCK, opening a FIFO that has no writer returns at once, which lets the type check
  // below turn it down. O_NOFOLLOW covers the last path component only; links among the parent
  // folders are still followed.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    // errno is copied first because building the message calls library functions that may change
    // it.
    const int err = errno;
    if (err == ELOOP && !follow_links) {
      throw FileReadError(quoted(path) + " is a link, which Vantrel does not follow here.", FileReadRefusal::link);
    }
    throw FileReadError(quoted(path) + " could not be opened (" + std::strerror(err) + ").",
                        FileReadRefusal::system_error, err);
  }
  FdCloser closer{fd};
  struct stat st {};
  // Asks the open descriptor rather than the path, so type and size belong to the very file that
  // is read, even if the path is renamed or replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    throw FileReadError(quoted(path) + " could not be read (" + std::strerror(err) + ").",
                        FileReadRefusal::system_error, err);
  }
  if (S_ISDIR(st.st_mode)) {
    throw FileReadError(quoted(path) + " is a folder, not a file.", FileReadRefusal::not_regular);
  }
  if (!S_ISREG(st.st_mode)) {
    throw FileReadError(quoted(path) + " is not a regular file.", FileReadRefusal::not_regular);
  }
  const auto too_large = [&] {
    // A cap of whole mebibytes is shown in MiB (2097152 gives "2 MiB"), any other in bytes (1000
    // gives "1000 bytes").
    const std::string limit = max_bytes % (1024 * 1024) == 0 ? std::to_string(max_bytes / (1024 * 1024)) + " MiB"
                                                             : std::to_string(max_bytes) + " bytes";
    return FileReadError(quoted(path) + " is too large to read safely (more than " + limit + ").",
                         FileReadRefusal::too_large);
  };
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) throw too_large();
  if (info) *info = st;
  // One byte past the stated size: a file that grew since fstat is caught.
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    // For a file of 10 bytes the buffer holds 11: the first read normally returns 10 and the next
    // returns 0, which ends the loop. A short read just goes round again.
    const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      throw FileReadError(quoted(path) + " could not be read (" + std::strerror(err) + ").",
                          FileReadRefusal::system_error, err);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    // Must come before the resize. The buffer never exceeds max_bytes + 1, so a full buffer of
    // that size throws here and any smaller one can still grow. Otherwise read would be asked for
    // 0 bytes, and its 0 would pass for the end of the file.
    if (used > max_bytes) throw too_large();
    if (used == text.size()) text.resize(std::min(text.size() * 2, max_bytes + 1));
  }
  text.resize(used);
  return text;
}

// A count of 0 succeeds without touching `out`. OpenSSL takes the count as an int, so it has to
// fit in one.
void random_bytes(unsigned char* out, std::size_t count) {
  if (count > 0 && RAND_bytes(out, static_cast<int>(count)) != 1) {
    // Without the system's random source names and ids could collide and
    // overwrite another file; stopping is the only safe answer.
    throw IoError("Vantrel could not obtain random bytes from the system.");
  }
}

// The alphabet has 37 characters, so LIMIT is 256 - 34 = 222, six full rounds. Byte 40 gives 40 %
// 37 = 3, a 'd'; bytes 222 to 255 are skipped. Random bytes are drawn 32 at a time until the name
// is long enough.
std::string random_name_part(std::size_t length) {
  static constexpr std::string_view ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789_";
  // Bytes at or above the largest multiple of the alphabet are drawn again,
  // so every character is equally likely.
  constexpr unsigned LIMIT = 256 - 256 % ALPHABET.size();
  std::string out;
  out.reserve(length);
  std::array<unsigned char, 32> pool{};
  while (out.size() < length) {
    random_bytes(pool.data(), pool.size());
    for (unsigned char b : pool) {
      if (b < LIMIT && out.size() < length) out.push_back(ALPHABET[b % ALPHABET.size()]);
    }
  }
  return out;
}

// The caller owns the returned descriptor and the file it names. `temp_out` is set on success
// only. Sharing the target's folder keeps a later rename on one file system, where it can replace
// the target in a single step.
int create_temp_beside(const fs::path& target, fs::path* temp_out) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path temp = target.parent_path() / ("." + target.filename().string() + "." + random_name_part(8) + ".tmp");
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      *temp_out = std::move(temp);
      return fd;
    }
    // O_EXCL reports a taken name as EEXIST, and just that is worth another random name. Errors
    // such as a missing folder or a full disk would repeat, so they end the attempt at once.
    if (errno != EEXIST) {
      throw IoError("Vantrel could not create a temporary file for " + quoted(target) + " (" +
                    std::strerror(errno) + ").");
    }
  }
  throw IoError("Vantrel could not create a temporary file for " + quoted(target) + " (no free name).");
}

void fsync_folder(const fs::path& folder, const std::function<int(int)>& sync) {
  // A bare file name has an empty parent_path, which stands for the current folder.
  const fs::path dir = folder.empty() ? fs::path(".") : folder;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    throw IoError("Vantrel could not open the folder of '" + dir.filename().string() + "' to secure a save (" +
                  std::strerror(errno) + ").");
  }
  FdCloser closer{fd};
  // A replacement `sync` has to report like fsync: non-zero on failure, with the reason in errno.
  if ((sync ? sync(fd) : ::fsync(fd)) != 0) {
    const int err = errno;
    // Some file systems cannot sync a folder at all; nothing more can be done there.
    if (err == EINVAL || err == ENOTSUP) return;
    throw IoError("Vantrel could not secure the folder '" + dir.filename().string() + "' on disk (" +
                  std::strerror(err) + ").");
  }
}

// Chunk bodies are never read, only the 8-byte headers, so large audio data costs nothing here.
// When `visit` stops the walk or a chunk overruns, `end` stays at the header of that chunk, after
// the last one fully walked.
WavWalk walk_wav_chunks(const ReadAt& read, const std::function<bool(const WavChunk&)>& visit,
                        bool within_declared_size, std::size_t max_chunks) {
  // Assembles the little-endian field byte by byte, independent of the host's byte order and of
  // alignment.
  const auto le32 = [](const unsigned char* b) {
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  };
  WavWalk walk;
  unsigned char head[12];
  if (read(head, 12, 0) != 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) {
    return walk;
  }
  walk.is_wav = true;
  // Widened to 64 bits before adding, so a size field of all ones does not wrap round.
  walk.declared_end = static_cast<std::uint64_t>(le32(head + 4)) + 8;
  walk.end = 12;
  for (std::size_t chunks = 0; chunks < max_chunks; ++chunks) {
    // With a size field of 36 the declared end is 44: a header at 36 just fits, one at 37 does
    // not. The first comparison keeps the unsigned subtraction from wrapping.
    if (within_declared_size && (walk.end > walk.declared_end || walk.declared_end - walk.end < 8)) break;
    unsigned char header[8];
    if (read(header, 8, walk.end) != 8) break;
    // The id is a view into the local `header`, so `visit` must copy it if it is needed after the
    // call.
    const WavChunk chunk{std::string_view(reinterpret_cast<const char*>(header), 4), walk.end + 8, le32(header + 4)};
    if (!visit(chunk)) {
      walk.stopped = true;
      break;
    }
    // Bodies are padded to an even length: a body of 5 bytes at offset 20 puts the next header at
    // 26.
    const std::uint64_t next = chunk.body_offset + chunk.body_size + (chunk.body_size & 1);
    // Checked after `visit`, so the callback has already been given the chunk that overruns.
    if (within_declared_size && next > walk.declared_end) {
      walk.overrun = true;
      break;
    }
    walk.end = next;
  }
  return walk;
}

// Keeps the OpenSSL types out of the header and frees the digest context with its owner.
struct Sha256::Context {
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  // EVP_MD_CTX_new returns null when it fails, so the pointer is tested before it is initialised.
  if (!context_->ctx || EVP_DigestInit_ex(context_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw ValueError("The SHA-256 digest could not be computed.");
  }
}

// Defined here because unique_ptr needs the complete Context to delete it.
Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
  if (size > 0 && EVP_DigestUpdate(context_->ctx.get(), data, size) != 1) {
    throw ValueError("The SHA-256 digest could not be computed.");
  }
}

// Finishes the digest, so call it once and after the last update; the context is not initialised
// again. The 32 bytes of SHA-256 become 64 characters.
std::string Sha256::hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->ctx.get(), digest.data(), &length) != 1) {
    throw ValueError("The SHA-256 digest could not be computed.");
  }
  return lower_hex(digest.data(), length);
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw ValueError("The SHA-256 digest could not be computed.");
  }
  return lower_hex(digest.data(), length);
}

}  // namespace vantrel
