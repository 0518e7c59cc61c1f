// One rate per output, on the virtual outputs (environment of
// tools/audio-sandbox or the PipeWire sandbox, both at 44.1 kHz):
//   output_rate_bench [rounds]   command to first sample heard for a GO on
//                                a stream that plays a silent cue of the same
//                                rate, or of the other (44.1 / 48 kHz), on the
//                                sink route and on house_speakers. A rising
//                                cue on its own sink stream is the clock (as
//                                in deep_queue_bench).
//   output_rate_bench cpu        converter CPU per minute of stereo audio,
//                                and its delay (frames it holds)
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio_support.h"
#include "rising_clock.h"
#include "chain_match.h"
#include "core/audio/resampler.h"
#include "core/audio/routed_audio.h"

using namespace vantrel;

namespace {
using bench::RATE;
using bench::cue_of;
using bench::median;

// Milliseconds from the clock's heard position at the GO to the first frame
// that leaves the rise; NAN when not found.
double measure(const std::string& clock_route, const std::string& route, const std::string& dir, int round,
               const std::string& before, const std::string& go) {
  RoutedAudioManager clock(1.0, clock_route);
  RoutedAudioManager other(1.0, route);
  testing::MonitorRecorder live("live.monitor", dir + "/rec" + std::to_string(round) + ".wav");
  if (!clock.play(cue_of("clock", dir + "/rise.wav")).ok) return NAN;
  if (!other.play(cue_of("before", before)).ok) return NAN;
  testing::sleep_seconds(1.0);
  const int64_t heard = std::llround(*clock.get_playback_position() * RATE);
  if (!other.play(cue_of("go", go)).ok) return NAN;
  testing::sleep_seconds(0.8);
  clock.stop();
  other.stop();
  testing::sleep_seconds(0.1);
  return bench::ms_after_heard(testing::left_of(live.finish()), heard);
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int run_cpu() {
  std::printf("| conversion | CPU per minute of stereo audio | held after the first block |\n|---|---|---|\n");
  for (const auto& [in_rate, out_rate] : {std::pair{48000, 44100}, {44100, 48000}, {96000, 48000}, {22050, 44100}}) {
    std::vector<float> in(static_cast<std::size_t>(BLOCK_FRAMES) * 2);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.4f * static_cast<float>(std::sin(0.013 * static_cast<double>(i)));
    std::vector<float> out(static_cast<std::size_t>(BLOCK_FRAMES) * 2);
    detail::Resampler r(in_rate, out_rate, 2);
    double held = 0.0;
    const double start = thread_cpu_seconds();
    const int64_t blocks = static_cast<int64_t>(in_rate) * 60 / BLOCK_FRAMES;
    for (int64_t b = 0; b < blocks; ++b) {
      for (std::size_t taken = 0; taken < static_cast<std::size_t>(BLOCK_FRAMES);) {
        taken += r.process(in.data() + taken * 2, BLOCK_FRAMES - taken, out.data(), BLOCK_FRAMES).taken;
      }
      if (b == 0) held = r.held_frames();
    }
    const double cpu = thread_cpu_seconds() - start;
    std::printf("| %d -> %d Hz | %.1f ms | %.0f frames (%.1f ms) |\n", in_rate, out_rate, cpu * 1000.0, held,
                1000.0 * held / out_rate);
  }
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "cpu") return run_cpu();
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  testing::TempDir dir;
  const std::string d = dir.path().string();
  bench::write_rise(dir / "rise.wav");
  for (const int rate : {44100, 48000}) {
    const std::string r = std::to_string(rate);
    testing::make_tone_wav(dir / ("go" + r + ".wav"), {{2.0, 0.3}}, rate, 1);
    testing::write_float_wav(dir / ("silent" + r + ".wav"), std::vector<float>(static_cast<std::size_t>(rate) * 3, 0.0f),
                             rate, 1);
  }
  const std::string live = testing::output_id_named("live", "PulseAudio");
  const std::string house = testing::output_id_named("house_speakers");
  struct Row {
    const char* name;
    const char* before;
    const char* go;
  };
  const Row rows[] = {{"same rate (44.1 after 44.1)", "silent44100", "go44100"},
                      {"same rate (48 after 48)", "silent48000", "go48000"},
                      {"other rate (44.1 after 48)", "silent48000", "go44100"},
                      {"other rate (48 after 44.1)", "silent44100", "go48000"}};
  std::printf("| route | GO | command to first sample: median (min-max) ms | mean of those >= 0 ms | found |\n"
              "|---|---|---|---|---|\n");
  int round = 0;
  for (const auto& [route_name, route] : {std::pair{"sink live", live}, {"house_speakers", house}}) {
    for (const Row& row : rows) {
      std::vector<double> ms;
      for (int i = 0; i < rounds; ++i) {
        const double v = measure(live, route, d, round++, d + "/" + row.before + ".wav", d + "/" + row.go + ".wav");
        if (std::isfinite(v)) ms.push_back(v);
      }
      const auto [lo, hi] = std::minmax_element(ms.begin(), ms.end());
      // PipeWire's figures come in steps of its quantum, so a median flips
      // between two steps: the mean shows the shift. A figure below 0 is a
      // dropout of the clock's own stream read as the GO, left out of it.
      double sum = 0.0;
      int counted = 0;
      for (const double v : ms) {
        if (v >= 0.0) {
          sum += v;
          ++counted;
        }
      }
      std::printf("| %s | %s | %.1f (%.1f-%.1f) | %.1f | %zu of %d |\n", route_name, row.name, median(ms),
                  ms.empty() ? NAN : *lo, ms.empty() ? NAN : *hi, counted ? sum / counted : NAN, ms.size(), rounds);
      std::fflush(stdout);
    }
  }
  return 0;
}
