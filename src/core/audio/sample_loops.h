#pragma once
// Loops over a buffer of samples that the compiler turns into vector code.
// GCC at -O2 vectorises a loop only when its trip count is known, so each
// runs over fixed runs of LANES samples and then over what is left. Each
// sample comes out exactly as from a plain loop, and an unoptimised build
// (the sanitizer trees) makes no call per sample.
#include <cstddef>

namespace vantrel::detail {

inline constexpr std::size_t LANES = 8;

// dst += src * gain (a voice adds into the mix: never the same buffer).
inline void add_scaled(float* __restrict dst, const float* __restrict src, std::size_t count, float gain) {
  std::size_t i = 0;
  for (; i + LANES <= count; i += LANES) {
    for (std::size_t j = i; j < i + LANES; ++j) dst[j] += src[j] * gain;
  }
  for (; i < count; ++i) dst[i] += src[i] * gain;
}

// out = out * gain limited to full scale; returns the samples that were beyond it.
inline int scale_and_limit(float* out, std::size_t count, float gain) {
  int beyond = 0;
  std::size_t i = 0;
  for (; i + LANES <= count; i += LANES) {
    for (std::size_t j = i; j < i + LANES; ++j) {
      const float x = out[j] * gain;
      beyond += (x > 1.0f) | (x < -1.0f);
      out[j] = x > 1.0f ? 1.0f : (x < -1.0f ? -1.0f : x);
    }
  }
  for (; i < count; ++i) {
    const float x = out[i] * gain;
    beyond += (x > 1.0f) | (x < -1.0f);
    out[i] = x > 1.0f ? 1.0f : (x < -1.0f ? -1.0f : x);
  }
  return beyond;
}

}  // namespace vantrel::detail
