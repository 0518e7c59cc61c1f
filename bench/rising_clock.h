#pragma once
// The rising clock the engine benchmarks measure against: a ramp on the live
// sink whose level says which of its frames sounds, so the first frame a
// command changes is read from the recording, not from the client's count.
#include <cmath>
#include <cstdint>
#include <vector>

#include <sys/resource.h>

namespace vantrel::bench {

constexpr int RATE = 44100;
constexpr int64_t RISE = RATE * 8;

inline float rise_level(int64_t f) { return 0.1f + 0.8f * static_cast<float>(f) / static_cast<float>(RISE); }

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
