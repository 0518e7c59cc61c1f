/*
 * Decodes the opening stretch of a clip into memory and later tells whether that copy still
 * matches the file. A head is returned only when complete; each failure gives nullptr instead of
 * an exception.
 */
#include "core/audio/cue_head.h"

#include "core/audio/routed_audio.h"
#include "core/audio/sound_file.h"

#include <algorithm>
#include <cmath>

namespace vantrel::detail {

// The byte budget is fixed, so a stereo head holds half the frames of a mono one.
int64_t head_frames_for(int channels) {
  return static_cast<int64_t>(PREROLL_BYTES_PER_TILE / (sizeof(float) * static_cast<std::size_t>(channels)));
}

bool head_is_current(const Head& head) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(head.path, ec);
  if (ec || size != head.file_size) return false;
  const auto modified = std::filesystem::last_write_time(head.path, ec);
  return !ec && modified == head.modified;
}

std::shared_ptr<const Head> decode_head(const std::string& path, double start_seconds) {
  auto head = std::make_shared<Head>();
  head->path = path;
  head->start_seconds = start_seconds;
  std::error_code ec;
  // Size and time are taken before decoding, so a file changed meanwhile fails head_is_current()
  // later.
  head->file_size = std::filesystem::file_size(path, ec);
  if (ec) return nullptr;
  head->modified = std::filesystem::last_write_time(path, ec);
  if (ec || !std::isfinite(start_seconds)) return nullptr;
  try {
    SF_INFO info;
    SNDFILE* file = open_checked(path, info);
    struct Closer {
      SNDFILE* f;
      ~Closer() { sf_close(f); }
    } closer{file};
    head->file_frames = info.frames;
    head->rate = info.samplerate;
    head->channels = info.channels;
    // The same rounding as a cue start, so the head begins where the cue does.
    head->start = std::min<int64_t>(static_cast<int64_t>(std::floor(std::max(0.0, start_seconds) * info.samplerate)),
                                    info.frames);
    if (head->start >= info.frames) return nullptr;
    if (head->start > 0 && sf_seek(file, head->start, SEEK_SET) < 0) return nullptr;
    const int64_t want = std::min(head_frames_for(info.channels), info.frames - head->start);
    head->samples.resize(static_cast<std::size_t>(want * info.channels));
    const sf_count_t got = sf_readf_float(file, head->samples.data(), want);
    // A short read would leave zeros at the tail of `samples`, so it discards the whole head.
    if (got != want || !all_finite(head->samples.data(), head->samples.size())) return nullptr;
    head->frames = want;
  } catch (const std::exception&) {
    return nullptr;
  }
  return head;
}
}  // namespace vantrel::detail
