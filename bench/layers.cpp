// Layers on the sound server's live sink (environment of tools/audio-sandbox
// or the PipeWire sandbox):
//   layers_bench go [rounds]      GO to its first sample heard with 7 layers
//                                 playing on the same engine, against none
//   layers_bench cpu [seconds]    CPU per minute with 8 cues playing, against 1
// The clock of a GO is a rising cue on an engine of its own (every frame a
// distinct level); its heard position right before the GO and the first
// recorded frame that leaves the rise give the delay. The layers under the
// GO are digital silence so the rise stays readable: they are decoded and
// mixed like any other cue.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "audio_support.h"
#include "rising_clock.h"
#include "chain_match.h"
#include "core/audio/routed_audio.h"

using namespace vantrel;

namespace {
using bench::RATE;
using bench::cue_of;
using bench::median;
using bench::process_cpu_seconds;

// Milliseconds from the GO to its first frame heard; NAN when not found.
double go_delay(const std::string& route, const std::string& dir, int round, int layers) {
  RoutedAudioManager clock(1.0, route);
  RoutedAudioManager show(1.0, route);
  show.open_stream();
  for (int i = 0; i < layers; ++i) {
    if (!show.play_layer(cue_of("layer" + std::to_string(i), dir + "/silence.wav", true)).ok) return NAN;
  }
  const CueRequest go = cue_of("go", dir + "/go.wav");
  show.preroll({go});
  testing::wait_sleeping([&] { return show.has_preroll(go.file_path, 0.0); }, 10.0);
  testing::MonitorRecorder live("live.monitor", dir + "/rec" + std::to_string(round) + ".wav");
  if (!clock.play(cue_of("clock", dir + "/rise.wav")).ok) return NAN;
  testing::sleep_seconds(1.0);
  const int64_t heard = std::llround(*clock.get_playback_position() * RATE);
  if (!show.play(go).ok) return NAN;
  testing::sleep_seconds(0.8);
  clock.stop();
  show.stop();
  testing::sleep_seconds(0.1);
  return bench::ms_after_heard(testing::left_of(live.finish()), heard);
}

int run_go(int rounds) {
  testing::TempDir dir;
  const std::string d = dir.path().string();
  bench::write_rise(dir / "rise.wav");
  testing::make_tone_wav(dir / "go.wav", {{2.0, 0.3}}, RATE, 1);
  testing::make_tone_wav(dir / "silence.wav", {{5.0, 0.0}}, RATE, 1);
  const std::string route = testing::output_id_named("live", "PulseAudio");
  std::vector<double> none, seven;
  for (int r = 0; r < rounds; ++r) {
    // Alternated, so the machine's load falls on both alike.
    const double a = go_delay(route, d, 2 * r, 0);
    const double b = go_delay(route, d, 2 * r + 1, 7);
    if (std::isfinite(a)) none.push_back(a);
    if (std::isfinite(b)) seven.push_back(b);
    std::fprintf(stderr, "round %d: none %.1f ms, 7 layers %.1f ms\n", r + 1, a, b);
  }
  const double m0 = median(none), m7 = median(seven);
  std::printf("| GO to first sample, median of %zu / %zu | no layers: %.1f ms | 7 layers: %.1f ms | %.2fx |\n",
              none.size(), seven.size(), m0, m7, m7 / m0);
  return 0;
}

double cpu_per_minute(const std::string& route, const std::string& dir, int cues, double seconds) {
  RoutedAudioManager engine(0.5, route);
  // Each cue a file of its own, as on a show's tiles: each decodes alone.
  for (int i = 0; i < cues; ++i) {
    const CueRequest c = cue_of("cue" + std::to_string(i), dir + "/loop" + std::to_string(i) + ".wav", true);
    if (!(i == 0 ? engine.play(c) : engine.play_layer(c)).ok) return NAN;
  }
  testing::sleep_seconds(1.0);
  const double before = process_cpu_seconds();
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    engine.refresh_playback_state();  // as the window polls
    testing::sleep_seconds(0.06);
  }
  const double cpu = process_cpu_seconds() - before;
  if (engine.cues_playing() != cues) return NAN;
  engine.shutdown();
  return cpu * 60.0 / seconds;
}

int run_cpu(double seconds) {
  testing::TempDir dir;
  const std::string d = dir.path().string();
  for (int i = 0; i < 8; ++i) {
    // Ten seconds each, so the loops decode throughout the run.
    testing::make_tone_wav(dir / ("loop" + std::to_string(i) + ".wav"), {{10.0, 0.1, 300.0 + 70.0 * i}}, 44100, 2);
  }
  const std::string route = testing::output_id_named("live", "PulseAudio");
  const double one = cpu_per_minute(route, d, 1, seconds);
  const double eight = cpu_per_minute(route, d, 8, seconds);
  std::printf("| CPU per minute | 1 cue: %.2f s | 8 cues: %.2f s | %.2fx |\n", one, eight, eight / one);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "go";
  if (mode == "cpu") return run_cpu(argc > 2 ? std::atof(argv[2]) : 30.0);
  return run_go(argc > 2 ? std::atoi(argv[2]) : 7);
}
