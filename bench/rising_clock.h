#pragma once
// The rising clock the engine benchmarks measure against: a ramp on the live
// sink whose level says which of its frames sounds, so the first frame a
// command changes is read from the recording, not from the client's count.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "audio_support.h"
#include "bench_timing.h"
#include "core/audio/routed_audio.h"

namespace vantrel::bench {

constexpr int RATE = 44100;
constexpr int64_t RISE = RATE * 8;

inline float rise_level(int64_t f) { return 0.1f + 0.8f * static_cast<float>(f) / static_cast<float>(RISE); }

// The rise as a mono float WAV.
inline void write_rise(const std::filesystem::path& path) {
  std::vector<float> rise(static_cast<std::size_t>(RISE));
  for (std::size_t i = 0; i < rise.size(); ++i) rise[i] = rise_level(static_cast<int64_t>(i));
  testing::write_float_wav(path, rise, RATE, 1);
}

inline CueRequest cue_of(const std::string& id, const std::string& path, bool loop = false) {
  CueRequest c;
  c.tile_id = id;
  c.file_path = path;
  c.loop = loop;
  return c;
}

// Milliseconds from the clock's frame `heard` to the first recorded frame that
// leaves the ramp; NAN when the ramp is never left.
inline double ms_after_heard(const std::vector<float>& rec, int64_t heard) {
  std::size_t i = 1;
  while (i < rec.size() && rec[i] < 0.1f) ++i;
  for (++i; i < rec.size(); ++i) {
    const float d = rec[i] - rec[i - 1];
    if (d < -1e-6f || d > 1e-4f) break;
  }
  if (i >= rec.size()) return NAN;
  const auto at = static_cast<int64_t>(std::llround((rec[i - 1] - 0.1f) / 0.8f * RISE)) + 1;
  return 1000.0 * static_cast<double>(at - heard) / RATE;
}

inline double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace vantrel::bench
