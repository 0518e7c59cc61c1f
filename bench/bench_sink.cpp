// Sound-server sinks against the same sink reached through ALSA's pulse PCM,
// measured in one run on the virtual outputs (environment of
// tools/audio-sandbox): a cue start that opens the stream, a follow-up armed
// on a playing cue, and the time from a change of the default sink to a
// preview on it stopped.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "../tests/audio_support.h"
#include "core/audio/pulse_host.h"
#include "core/audio/routed_audio.h"

namespace {

using namespace vantrel;

struct Fixture {
  testing::TempDir dir;
  std::string routes[2];  // sink live, house_speakers (ALSA pulse PCM to live)

  Fixture() {
    routes[0] = testing::output_id_named("live", "PulseAudio");
    routes[1] = testing::output_id_named("house_speakers", "ALSA");
    testing::make_tone_wav(dir / "cue.wav", {{5.0, 0.5}}, 44100, 2);
  }
  std::string path(const std::string& name) const { return (dir / name).string(); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

const char* const ROUTES[] = {"sink live", "house_speakers (ALSA pulse PCM)"};

// play() on a closed engine: decoder start and stream open and start.
void BM_CueStartOpeningTheStream(benchmark::State& state) {
  Fixture& f = fixture();
  state.SetLabel(ROUTES[state.range(0)]);
  RoutedAudioManager engine(0.8, f.routes[state.range(0)]);
  engine.play("cue", f.path("cue.wav"));  // warm-up: page cache, device opened once
  engine.stop_and_close();
  for (auto _ : state) {
    const AudioResult r = engine.play("cue", f.path("cue.wav"));
    if (!r.ok) state.SkipWithError(r.message.c_str());
    state.PauseTiming();
    engine.stop_and_close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CueStartOpeningTheStream)
    ->DenseRange(0, 1)
    ->Iterations(15)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// play() on the open stream of a show, then the follow-up armed behind it.
void BM_CueStartAndFollowUpOnAnOpenStream(benchmark::State& state) {
  Fixture& f = fixture();
  state.SetLabel(ROUTES[state.range(0)]);
  RoutedAudioManager engine(0.8, f.routes[state.range(0)]);
  CueRequest cue{"a", f.path("cue.wav")};
  CueRequest next{"b", f.path("cue.wav")};
  engine.preroll({cue});
  testing::wait_sleeping([&] { return engine.has_preroll(cue.file_path, 0.0); }, 10.0);
  engine.play(cue);
  for (auto _ : state) {
    AudioResult r = engine.play(cue);
    if (r.ok) r = engine.queue_follow_up(next);
    if (!r.ok) state.SkipWithError(r.message.c_str());
  }
  engine.stop_and_close();
}
BENCHMARK(BM_CueStartAndFollowUpOnAnOpenStream)
    ->DenseRange(0, 1)
    ->Iterations(30)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// From `pactl set-default-sink` (its own process start included) to the
// preview stopped: the server's event, then the engine closed, as the
// window does it. Median and worst of 20 are reported as counters.
void BM_DefaultSinkChangeToPreviewStopped(benchmark::State& state) {
  Fixture& f = fixture();
  std::mutex mutex;
  std::condition_variable changed;
  int events = 0;
  detail::PulseEvents watch([&] {
    std::lock_guard guard(mutex);
    ++events;
    changed.notify_all();
  });
  if (!watch.connected()) state.SkipWithError("no sound server");
  std::vector<double> ms;
  for (auto _ : state) {
    RoutedAudioManager preview(0.8, "", /*allow_default_output=*/false);
    preview.set_pin_to_sink(true);
    testing::must_run({"pactl", "set-default-sink", "phones"});
    std::string alsa_default;
    for (const AudioOutput& d : list_output_devices()) {
      if (d.hostapi == "ALSA" && d.name == "default") alsa_default = d.id;
    }
    preview.set_output_device(alsa_default);
    preview.play("preview", f.path("cue.wav"));
    testing::sleep_seconds(0.1);
    int seen;
    {
      std::lock_guard guard(mutex);
      seen = events;
    }
    const auto start = std::chrono::steady_clock::now();
    testing::must_run({"pactl", "set-default-sink", "live"});
    {
      std::unique_lock guard(mutex);
      changed.wait_for(guard, std::chrono::seconds(2), [&] { return events > seen; });
    }
    preview.stop_and_close();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  testing::must_run({"pactl", "set-default-sink", "desk"});
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["worst_ms"] = ms.back();
}
BENCHMARK(BM_DefaultSinkChangeToPreviewStopped)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
