#pragma once
// Loops over a buffer of samples that the compiler turns into vector code.
// GCC at -O2 vectorises a loop only when its trip count is known, so the
// body runs over fixed runs of LANES samples and then over what is left.
// Each sample is computed exactly as a plain loop would (no reordering).
#include <cstddef>

namespace vantrel::detail {

inline constexpr std::size_t LANES = 8;

template <typename Body>
inline void for_each_sample(std::size_t count, Body body) {
  std::size_t i = 0;
  for (; i + LANES <= count; i += LANES) {
    for (std::size_t j = 0; j < LANES; ++j) body(i + j);
  }
  for (; i < count; ++i) body(i);
}

}  // namespace vantrel::detail
