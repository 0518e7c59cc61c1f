#pragma once
// The one way an audio path is opened. A cue path can come from a
// hand-edited or imported project, a drop or the editor's "All Files"
// filter, so it may name a FIFO or a device: opening such a path for
// decoding blocks the caller for good (or, for some devices, changes their
// state). The gate never opens anything but a regular file (symbolic links
// are followed, as for every audio reference), opens it without waiting, and
// hands libsndfile the very descriptor it checked.
#include <sndfile.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace vantrel {

// Why a path did not pass the gate.
enum class AudioFileRefusal { missing, not_regular_file, unreadable };

class AudioFileRefused : public std::runtime_error {
 public:
  AudioFileRefused(AudioFileRefusal reason, const std::string& message)
      : std::runtime_error(message), reason_(reason) {}
  AudioFileRefusal reason() const { return reason_; }

 private:
  AudioFileRefusal reason_;
};

// An open read-only descriptor of a regular file; closed on destruction.
class AudioFileDescriptor {
 public:
  explicit AudioFileDescriptor(int fd = -1) : fd_(fd) {}
  AudioFileDescriptor(AudioFileDescriptor&& other) noexcept : fd_(other.release()) {}
  AudioFileDescriptor& operator=(AudioFileDescriptor&& other) noexcept;
  AudioFileDescriptor(const AudioFileDescriptor&) = delete;
  AudioFileDescriptor& operator=(const AudioFileDescriptor&) = delete;
  ~AudioFileDescriptor();
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Opens `path` for reading when it is a regular file; never blocks on a FIFO
// or a device and never opens one. Throws AudioFileRefused.
AudioFileDescriptor open_audio_file(const std::string& path);

// No value when `path` passes the gate (nothing stays open), otherwise why not.
std::optional<AudioFileRefusal> audio_file_refusal(const std::string& path);
inline bool is_usable_audio_file(const std::string& path) { return !audio_file_refusal(path); }

// The gate, then libsndfile on the same descriptor (which it then owns).
// With `declared_wav_frames`, the frame count a plain RIFF/WAVE header
// declares is read from that descriptor first (absent for other files and
// for the sizes streaming writers leave behind). Throws AudioFileRefused, or
// runtime_error with libsndfile's text.
SNDFILE* open_audio_sndfile(const std::string& path, SF_INFO& info,
                            std::optional<int64_t>* declared_wav_frames = nullptr);

}  // namespace vantrel
