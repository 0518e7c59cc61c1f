/*
 * Turns a path into a checked descriptor and then into a libsndfile handle, throwing one exception
 * type with a reason when a path is turned away. open_audio_file makes the checks, and both
 * audio_file_refusal and open_audio_sndfile go through it, so they judge a path alike. The WAV
 * header's frame count is read before the handover, while the descriptor is still owned here.
 */
#include "core/audio/audio_file_gate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/model/file_io.h"

namespace vantrel {

namespace {

const char* NOT_FOUND_TEXT = "The file could not be found.";
const char* NOT_REGULAR_TEXT = "That path is not an ordinary file.";
const char* UNREADABLE_TEXT = "The file could not be opened for reading.";

[[noreturn]] void refuse(AudioFileRefusal reason) {
  switch (reason) {
    case AudioFileRefusal::missing:
      throw AudioFileRefused(reason, NOT_FOUND_TEXT);
    case AudioFileRefusal::not_regular_file:
      throw AudioFileRefused(reason, NOT_REGULAR_TEXT);
    case AudioFileRefusal::unreadable:
      break;
  }
  throw AudioFileRefused(AudioFileRefusal::unreadable, UNREADABLE_TEXT);
}

// The four listed codes mean the name leads to no file, such as a symbolic link loop; anything
// else, such as EACCES, counts as unreadable.
AudioFileRefusal refusal_of_errno(int error) {
  return error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG
             ? AudioFileRefusal::missing
             : AudioFileRefusal::unreadable;
}

// libsndfile keeps the reason of a failed open in process-wide state, so
// opening and reading that reason are kept together.
std::mutex& sndfile_open_mutex() {
  static std::mutex m;
  return m;
}

// Reads with pread, which leaves the descriptor's offset alone, so libsndfile still starts at the
// beginning afterwards.
std::optional<int64_t> read_declared_wav_frames(int fd) {
  const ReadAt read = [fd](void* out, std::size_t count, std::uint64_t offset) -> std::size_t {
    const ssize_t got = ::pread(fd, out, count, static_cast<off_t>(offset));
    return got < 0 ? 0 : static_cast<std::size_t>(got);
  };
  uint32_t block_align = 0;
  std::optional<int64_t> frames;
  walk_wav_chunks(
      read,
      [&](const WavChunk& chunk) {
        if (chunk.id == "fmt " && chunk.body_size >= 16) {
          unsigned char fmt[16];
          if (read(fmt, 16, chunk.body_offset) != 16) return false;
          block_align = static_cast<uint32_t>(fmt[12]) | static_cast<uint32_t>(fmt[13]) << 8;
          return true;
        }
        if (chunk.id != "data") return true;
        // Without a block size from an earlier fmt chunk there is no count. A data size of 1002
        // with 4-byte blocks gives 250 frames, the partial one dropped.
        if (block_align != 0 && chunk.body_size != 0 && chunk.body_size < 0x7fffffffu) {
          frames = static_cast<int64_t>(chunk.body_size / block_align);
        }
        return false;
      },
      /*within_declared_size=*/false, /*max_chunks=*/64);
  return frames;
}

}  // namespace

AudioFileDescriptor& AudioFileDescriptor::operator=(AudioFileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

AudioFileDescriptor::~AudioFileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

AudioFileDescriptor open_audio_file(const std::string& path) {
  // A C string ends at its first NUL, so a longer name would be checked and opened as its shorter
  // beginning.
  if (path.empty() || path.find('\0') != std::string::npos) refuse(AudioFileRefusal::missing);
  // A device is never opened at all: for some, opening alone has effects.
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) refuse(refusal_of_errno(errno));
  if (!S_ISREG(before.st_mode)) refuse(AudioFileRefusal::not_regular_file);
  // Non-blocking, should the path have been swapped for a FIFO since.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) refuse(refusal_of_errno(errno));
  AudioFileDescriptor file(fd);
  struct stat opened {};
  // The path may name another file by now, so the check is repeated on the descriptor itself;
  // `file` closes it if a refusal throws.
  if (::fstat(fd, &opened) != 0) refuse(AudioFileRefusal::unreadable);
  if (!S_ISREG(opened.st_mode)) refuse(AudioFileRefusal::not_regular_file);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) refuse(AudioFileRefusal::unreadable);
  return file;
}

std::optional<AudioFileRefusal> audio_file_refusal(const std::string& path) {
  try {
    open_audio_file(path);
  } catch (const AudioFileRefused& refused) {
    return refused.reason();
  }
  return std::nullopt;
}

SNDFILE* open_audio_sndfile(const std::string& path, SF_INFO& info,
                            std::optional<int64_t>* declared_wav_frames) {
  AudioFileDescriptor file = open_audio_file(path);
  if (declared_wav_frames) *declared_wav_frames = read_declared_wav_frames(file.get());
  info = SF_INFO{};
  // Held until sf_strerror has been read, or another thread's failed open could replace the text.
  std::lock_guard guard(sndfile_open_mutex());
  // With close_desc set, libsndfile owns the descriptor from here on, and
  // closes it on a failed open too.
  SNDFILE* opened = sf_open_fd(file.release(), SFM_READ, &info, SF_TRUE);
  if (!opened) throw std::runtime_error(sf_strerror(nullptr));
  // The chunk walk ran before the type was known, so its count is dropped unless libsndfile
  // reports plain WAV.
  if (declared_wav_frames && (info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_WAV) {
    declared_wav_frames->reset();
  }
  return opened;
}

}  // namespace vantrel
