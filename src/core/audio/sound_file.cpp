#include "core/audio/sound_file.h"

#include "core/audio/audio_file_gate.h"
#include "core/audio/engine_messages.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vantrel::detail {

SNDFILE* open_checked(const std::string& path, SF_INFO& info, std::optional<int64_t>* declared_wav_frames) {
  SNDFILE* file = open_audio_sndfile(path, info, declared_wav_frames);
  try {
    validate_header(info);
  } catch (...) {
    sf_close(file);
    throw;
  }
  return file;
}

void validate_header(const SF_INFO& info) {
  if (info.frames <= 0 || info.samplerate <= 0) throw std::runtime_error("The file does not contain playable audio.");
  // libsndfile reports the largest count when it cannot find the length,
  // which happens for cut-off Ogg files; a length of millions of years is
  // not one to offer or play.
  if (info.frames == SF_COUNT_MAX) throw std::runtime_error(SHORT_READ);
  if (info.channels != 1 && info.channels != 2) {
    throw std::runtime_error("Please use mono or stereo audio for this cue.");
  }
}

bool all_finite(const float* samples, std::size_t count) {
  // Exponent bits all set means NaN or infinity. OR-ing a whole-lane mask
  // per sample keeps the loop branch-free, so it vectorises with the
  // compare feeding the OR directly; it runs over every decoded sample of a
  // pre-show check, so its cost shows beside the decoder's.
  uint32_t bad = 0;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 4
#endif
  for (std::size_t i = 0; i < count; ++i) {
    uint32_t bits;
    std::memcpy(&bits, &samples[i], sizeof bits);
    bad |= (bits & 0x7f800000u) == 0x7f800000u ? ~0u : 0u;
  }
  return bad == 0;
}

bool clamp_finite(float* samples, std::size_t count) {
  if (!all_finite(samples, count)) return false;
  // The block is in the cache from the check.
  for (std::size_t i = 0; i < count; ++i) samples[i] = std::clamp(samples[i], -1.0f, 1.0f);
  return true;
}
}  // namespace vantrel::detail
