#pragma once
// Wall-clock helpers shared by the window-level benchmarks.
#include <algorithm>
#include <chrono>
#include <vector>

namespace vantrel::bench {

using Clock = std::chrono::steady_clock;

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace vantrel::bench
