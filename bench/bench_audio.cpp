// Playback engine and media probe benchmarks on the virtual outputs (run with
// the environment of tools/audio-sandbox). References are measured in the same
// run: opening and starting a bare PortAudio stream on the same device, and a
// bare sf_readf_float loop over the same files.
#include <benchmark/benchmark.h>
#include <portaudio.h>
#include <sndfile.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "../tests/audio_support.h"
#include "core/audio/routed_audio.h"

namespace {

using namespace vantrel;

struct Fixture {
  testing::TempDir dir;
  std::string house;
  int house_index = -1;

  Fixture() {
    for (const AudioOutput& d : list_output_devices()) {
      if (d.name == "house_speakers") {
        house = d.id;
        house_index = d.index;
      }
    }
    // Short cues for start times, ten-minute stereo files for decoding.
    testing::make_tone_wav(dir / "cue.wav", {{5.0, 0.5}}, 44100, 2);
    testing::encode_mp3(dir / "cue.wav", dir / "cue.mp3");
    testing::encode_ogg(dir / "cue.wav", dir / "cue.ogg");
    testing::make_tone_wav(dir / "long.wav", {{600.0, 0.5, 440.0}}, 44100, 2);
    testing::encode_mp3(dir / "long.wav", dir / "long.mp3");
    testing::encode_ogg(dir / "long.wav", dir / "long.ogg");
  }
  std::string path(const std::string& name) const { return (dir / name).string(); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

const char* const FORMATS[] = {"wav", "mp3", "ogg"};

// play(): header, decoder start, wait for 4 blocks, stream open and start.
void BM_PlayStart(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string file = f.path(std::string("cue.") + FORMATS[state.range(0)]);
  state.SetLabel(FORMATS[state.range(0)]);
  RoutedAudioManager engine(0.8, f.house);
  engine.play("cue", file);  // warm-up: file in the page cache, device opened once
  engine.stop();
  for (auto _ : state) {
    const AudioResult r = engine.play("cue", file);
    if (!r.ok) state.SkipWithError(r.message.c_str());
    state.PauseTiming();
    engine.stop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PlayStart)->DenseRange(0, 2)->Iterations(15)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A click in a shown project: the stream is open and the cue's head was
// decoded ahead, so play() only arms a voice.
void BM_PlayStartPreRolled(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string file = f.path(std::string("cue.") + FORMATS[state.range(0)]);
  state.SetLabel(FORMATS[state.range(0)]);
  RoutedAudioManager engine(0.8, f.house);
  CueRequest cue;
  cue.tile_id = "cue";
  cue.file_path = file;
  engine.preroll({cue});
  if (!testing::wait_sleeping([&] { return engine.has_preroll(file, 0.0); }, 10.0)) {
    state.SkipWithError("the head was never decoded");
    return;
  }
  engine.open_stream();
  for (auto _ : state) {
    const AudioResult r = engine.play(cue);
    if (!r.ok) state.SkipWithError(r.message.c_str());
    state.PauseTiming();
    engine.stop();
    testing::sleep_seconds(0.02);  // the ramp ends and the voice is retired, as between real clicks
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PlayStartPreRolled)->DenseRange(0, 2)->Iterations(15)->Repetitions(3)->Unit(benchmark::kMicrosecond)->UseRealTime();

int silence_callback(const void*, void* out, unsigned long frames, const PaStreamCallbackTimeInfo*,
                     PaStreamCallbackFlags, void*) {
  std::fill_n(static_cast<float*>(out), frames * 2, 0.0f);
  return paContinue;
}

// What the engine asks of PortAudio for a stereo cue on house_speakers.
PaStreamParameters bare_stream_parameters(const Fixture& f) {
  PaStreamParameters out{};
  out.device = f.house_index;
  out.channelCount = 2;
  out.sampleFormat = paFloat32;
  out.suggestedLatency = STREAM_LATENCY_SECONDS;
  return out;
}

// The reference: open and start a PortAudio stream on the same device with the
// same parameters.
void BM_BareStreamStart(benchmark::State& state) {
  Fixture& f = fixture();
  const PaStreamParameters out = bare_stream_parameters(f);
  for (auto _ : state) {
    PaStream* stream = nullptr;
    if (Pa_OpenStream(&stream, nullptr, &out, 44100, paFramesPerBufferUnspecified, paNoFlag, silence_callback,
                      nullptr) != paNoError ||
        Pa_StartStream(stream) != paNoError) {
      state.SkipWithError("PortAudio refused the stream");
      break;
    }
    state.PauseTiming();
    Pa_AbortStream(stream);
    Pa_CloseStream(stream);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BareStreamStart)->Iterations(15)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ValidateMedia(benchmark::State& state) {
  const std::string file = fixture().path(std::string("long.") + FORMATS[state.range(0)]);
  state.SetLabel(FORMATS[state.range(0)]);
  for (auto _ : state) {
    const MediaProbeResult r = RoutedAudioManager::validate_media(file);
    if (!r.seconds) state.SkipWithError(r.message.c_str());
  }
  state.counters["audio_seconds_per_second"] =
      benchmark::Counter(600.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ValidateMedia)->DenseRange(0, 2)->Iterations(2)->Repetitions(5)->Unit(benchmark::kMillisecond);

void BM_BareSfRead(benchmark::State& state) {
  const std::string file = fixture().path(std::string("long.") + FORMATS[state.range(0)]);
  state.SetLabel(FORMATS[state.range(0)]);
  std::vector<float> buffer(static_cast<std::size_t>(VALIDATE_BLOCK_FRAMES) * 2);
  for (auto _ : state) {
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    sf_count_t total = 0;
    for (sf_count_t n; (n = sf_readf_float(f, buffer.data(), VALIDATE_BLOCK_FRAMES)) > 0;) total += n;
    benchmark::DoNotOptimize(total);
    sf_close(f);
  }
  state.counters["audio_seconds_per_second"] =
      benchmark::Counter(600.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareSfRead)->DenseRange(0, 2)->Iterations(2)->Repetitions(5)->Unit(benchmark::kMillisecond);

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// 30 s of the controller's 60 ms poll.
void poll_half_a_minute(RoutedAudioManager& engine) {
  for (int i = 0; i < 500; ++i) {
    engine.refresh_playback_state();
    testing::sleep_seconds(0.06);
  }
}

// CPU of the whole process (decoder, callback, PortAudio and the ALSA plugin)
// over 30 s, scaled to one minute: with the stream open and idle (what
// keeping the output open between cues costs), and while the WAV cue plays
// in a loop.
void BM_EngineCpuPerMinute(benchmark::State& state) {
  Fixture& f = fixture();
  const bool playing = state.range(0) == 1;
  state.SetLabel(playing ? "one cue playing" : "stream open, idle");
  RoutedAudioManager engine(0.8, f.house);
  double cpu = 0.0;
  for (auto _ : state) {
    const double before = process_cpu_seconds();
    const AudioResult r = playing ? engine.play("cue", f.path("cue.wav"), 0.0, std::nullopt, 0.0, 0.0, true)
                                  : engine.open_stream();
    if (!r.ok) state.SkipWithError(r.message.c_str());
    poll_half_a_minute(engine);
    engine.stop();
    cpu = process_cpu_seconds() - before;
  }
  state.counters["cpu_seconds_per_minute"] = cpu * 60.0 / 30.0;
}
BENCHMARK(BM_EngineCpuPerMinute)->DenseRange(0, 1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The reference for the figure above: a bare PortAudio stream with the same
// device and settings (50 ms latency, buffer size left to PortAudio) that
// only writes silence, for 30 s, scaled to one minute.
void BM_BareStreamCpuPerMinute(benchmark::State& state) {
  Fixture& f = fixture();
  const PaStreamParameters out = bare_stream_parameters(f);
  double cpu = 0.0;
  for (auto _ : state) {
    PaStream* stream = nullptr;
    const double before = process_cpu_seconds();
    Pa_OpenStream(&stream, nullptr, &out, 44100, paFramesPerBufferUnspecified, paNoFlag, silence_callback, nullptr);
    Pa_StartStream(stream);
    testing::sleep_seconds(30.0);
    Pa_AbortStream(stream);
    Pa_CloseStream(stream);
    cpu = process_cpu_seconds() - before;
  }
  state.counters["cpu_seconds_per_minute"] = cpu * 60.0 / 30.0;
}
BENCHMARK(BM_BareStreamCpuPerMinute)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Resident memory while a 60-minute file plays for 60 s: growth after the
// first five seconds (stream and decoder warmed up).
void BM_PlaybackRssGrowth(benchmark::State& state) {
  Fixture& f = fixture();
  testing::make_tone_wav(f.dir / "hour.wav", {{3600.0, 0.3}}, 22050, 1);
  RoutedAudioManager engine(0.8, f.house);
  long growth = 0;
  for (auto _ : state) {
    engine.play("cue", f.path("hour.wav"));
    testing::sleep_seconds(5.0);
    const long start = rss_kib();
    for (int i = 0; i < 917; ++i) {
      engine.refresh_playback_state();
      testing::sleep_seconds(0.06);
    }
    growth = rss_kib() - start;
    engine.stop();
  }
  std::filesystem::remove(f.dir / "hour.wav");
  state.counters["rss_growth_kib"] = static_cast<double>(growth);
}
BENCHMARK(BM_PlaybackRssGrowth)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Silence in the recording of live.monitor when cue B starts while cue A
// plays (both continuous tones), in milliseconds; the longest of 5 changes.
void BM_CueChangeGap(benchmark::State& state) {
  Fixture& f = fixture();
  testing::make_tone_wav(f.dir / "a.wav", {{10.0, 0.5}}, 44100, 2);
  testing::make_tone_wav(f.dir / "b.wav", {{10.0, 0.5, 700.0}}, 44100, 2);
  RoutedAudioManager engine(1.0, f.house);
  double worst = 0.0, total = 0.0;
  int changes = 0;
  for (auto _ : state) {
    for (int i = 0; i < 5; ++i) {
      testing::MonitorRecorder rec("live.monitor", f.dir / "gap.wav");
      engine.play("a", f.path("a.wav"));
      testing::sleep_seconds(1.0);
      engine.play("b", f.path("b.wav"));
      testing::sleep_seconds(1.0);
      engine.stop();
      const testing::Recording r = rec.finish();
      const auto [first, last] = r.active_span(0, 0.01f);
      // Longest run below 1% of the tone's level inside the sounding span,
      // not counting the sine's own zero crossings (a few samples). The
      // span starts half a second in: the recording may open on the last
      // milliseconds of the previous round's stopped cue, still on their way
      // through the output when the recorder started.
      std::size_t run = 0, longest = 0;
      for (std::size_t k = first + static_cast<std::size_t>(r.rate / 2); k < last; ++k) {
        run = std::fabs(r.at(k, 0)) < 0.005f ? run + 1 : 0;
        longest = std::max(longest, run);
      }
      const double ms = longest * 1000.0 / r.rate;
      worst = std::max(worst, ms);
      total += ms;
      ++changes;
    }
  }
  state.counters["gap_ms_mean"] = total / changes;
  state.counters["gap_ms_worst"] = worst;
}
BENCHMARK(BM_CueChangeGap)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
