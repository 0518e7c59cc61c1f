#pragma once
// Judging a chain of cues recorded from a monitor: the recording must be the
// files back to back, sample for sample.
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "audio_support.h"

namespace vantrel::testing {

// Left channel of a file as the engine plays it (mono duplicated, stereo kept).
inline std::vector<float> decoded_left(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  std::vector<float> all(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(f, all.data(), info.frames);
  sf_close(f);
  std::vector<float> left;
  for (sf_count_t i = 0; i < info.frames; ++i) left.push_back(all[static_cast<std::size_t>(i * info.channels)]);
  return left;
}

// The files of a chain back to back (each as `decode` gives its left
// channel), and where each join lies in it.
struct Chain {
  std::vector<float> expected;
  std::vector<std::size_t> joins;
};
inline Chain chain_of(const std::vector<std::string>& paths,
                      const std::function<std::vector<float>(const std::string&)>& decode = decoded_left) {
  Chain chain;
  for (const std::string& path : paths) {
    if (!chain.expected.empty()) chain.joins.push_back(chain.expected.size());
    const std::vector<float> part = decode(path);
    chain.expected.insert(chain.expected.end(), part.begin(), part.end());
  }
  return chain;
}

inline std::vector<float> left_of(const Recording& r) {
  std::vector<float> left;
  for (std::size_t i = 0; i < r.frames(); ++i) left.push_back(r.at(i, 0));
  return left;
}

// The recording cut into sounding runs at dropouts of the virtual sink
// (exact silence of 2 ms or more, which shifts what follows): each run must be
// a piece of `expected` sample for sample, and together the runs must cover
// both sides of every join.
struct ChainMatch {
  bool matched = true;
  bool joins_heard = false;
  std::string why;
};

inline ChainMatch match_runs(const std::vector<float>& heard, const std::vector<float>& expected,
                             const std::vector<std::size_t>& joins, int rate) {
  ChainMatch result;
  constexpr float TOLERANCE = 0.002f;  // the sink's 16-bit samples
  const std::size_t gap = static_cast<std::size_t>(rate) / 500;
  std::vector<bool> covered(joins.size(), false);
  std::size_t i = 0;
  while (i < heard.size()) {
    while (i < heard.size() && std::fabs(heard[i]) < 1e-6f) ++i;
    std::size_t end = i;
    for (std::size_t zeros = 0; end < heard.size() && zeros < gap; ++end) {
      zeros = std::fabs(heard[end]) < 1e-6f ? zeros + 1 : 0;
    }
    while (end > i && std::fabs(heard[end - 1]) < 1e-6f) --end;
    if (end - i >= 64) {
      // Where does this run lie in the expected signal? Anchored on its first
      // loud stretch: quiet frames (a compressed file's padding) fit anywhere.
      std::size_t loud = i;
      while (loud + 64 < end && std::fabs(heard[loud]) < 0.05f) ++loud;
      std::size_t at = expected.size();
      for (std::size_t k = loud - i; k + 64 <= expected.size() && at == expected.size(); ++k) {
        bool fits = true;
        for (std::size_t j = 0; j < 64 && fits; ++j) {
          fits = std::fabs(heard[loud + j] - expected[k + j]) < TOLERANCE;
        }
        if (fits) at = k - (loud - i);
      }
      if (at == expected.size()) {
        result.matched = false;
        result.why += "a run of " + std::to_string(end - i) + " frames fits nowhere; ";
      } else {
        const std::size_t n = std::min(end - i, expected.size() - at);
        // From the anchor on: an MP3's first decoded frames are not repeatable
        // in their quietest bits.
        for (std::size_t j = loud - i; j < n; ++j) {
          if (std::fabs(heard[i + j] - expected[at + j]) >= TOLERANCE) {
            result.matched = false;
            result.why += "differs " + std::to_string(j) + " frames into a run placed at " + std::to_string(at) +
                          " (joins at " + std::to_string(joins[0]) + ", " + std::to_string(joins[1]) + "); ";
            break;
          }
        }
        for (std::size_t q = 0; q < joins.size(); ++q) {
          if (at + 100 < joins[q] && joins[q] + 100 < at + n) covered[q] = true;
        }
      }
    }
    i = end;
  }
  result.joins_heard = std::all_of(covered.begin(), covered.end(), [](bool c) { return c; });
  return result;
}

}  // namespace vantrel::testing
