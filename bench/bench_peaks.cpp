// Waveform peaks against a bare sf_readf_float decode of the same 5-minute
// WAV, MP3 and OGG files in the same run, and re-opening the cached peaks of
// a 60-minute file.
#include <benchmark/benchmark.h>
#include <ebur128.h>
#include <sndfile.h>

#include <algorithm>

#include <string>
#include <vector>

#include "../tests/audio_support.h"
#include "core/audio/peaks.h"
#include "core/storage/peak_cache.h"

namespace {

using namespace vantrel;

struct Fixture {
  testing::TempDir dir;
  Fixture() {
    testing::make_tone_wav(dir / "five.wav", {{300.0, 0.5, 440.0}}, 44100, 2);
    testing::encode_mp3(dir / "five.wav", dir / "five.mp3");
    testing::encode_ogg(dir / "five.wav", dir / "five.ogg");
    testing::make_tone_wav(dir / "hour.wav", {{3600.0, 0.5, 440.0}}, 44100, 2);
  }
  std::string path(const std::string& name) const { return (dir / name).string(); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

const char* const FORMATS[] = {"wav", "mp3", "ogg"};

void BM_BareDecode(benchmark::State& state) {
  const std::string file = fixture().path(std::string("five.") + FORMATS[state.range(0)]);
  state.SetLabel(FORMATS[state.range(0)]);
  std::vector<float> buffer(16384 * 2);
  for (auto _ : state) {
    SF_INFO info{};
    SNDFILE* sf = sf_open(file.c_str(), SFM_READ, &info);
    sf_count_t total = 0;
    for (sf_count_t got; (got = sf_readf_float(sf, buffer.data(), 16384)) > 0;) total += got;
    sf_close(sf);
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_BareDecode)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_ComputePeaks(benchmark::State& state) {
  const std::string file = fixture().path(std::string("five.") + FORMATS[state.range(0)]);
  state.SetLabel(FORMATS[state.range(0)]);
  for (auto _ : state) {
    PeaksResult result = compute_peaks(file);
    if (!result.peaks) state.SkipWithError(result.message.c_str());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ComputePeaks)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// Peaks and the whole file's loudness (integrated and true peak) in one decode,
// as a tile's file is first read.
void BM_PeaksAndLoudness(benchmark::State& state) {
  const std::string file = fixture().path(std::string("five.") + FORMATS[state.range(0)]);
  state.SetLabel(FORMATS[state.range(0)]);
  for (auto _ : state) {
    PeaksResult result = compute_peaks(file, {}, ClipSpan{});
    if (!result.peaks || !result.loudness) state.SkipWithError(result.message.c_str());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_PeaksAndLoudness)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// libebur128 alone over the decoded samples of the 5-minute WAV, integrated
// loudness only and with true peak: where the time of a measurement goes.
void BM_Ebur128Alone(benchmark::State& state) {
  const bool true_peak = state.range(0) == 1;
  state.SetLabel(true_peak ? "integrated + true peak" : "integrated only");
  SF_INFO info{};
  SNDFILE* sf = sf_open(fixture().path("five.wav").c_str(), SFM_READ, &info);
  std::vector<float> samples(static_cast<std::size_t>(info.frames) * info.channels);
  sf_readf_float(sf, samples.data(), info.frames);
  sf_close(sf);
  for (auto _ : state) {
    ebur128_state* meter = ebur128_init(static_cast<unsigned>(info.channels), static_cast<unsigned long>(info.samplerate),
                                        true_peak ? EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK : EBUR128_MODE_I);
    for (std::size_t at = 0; at < static_cast<std::size_t>(info.frames); at += 16384) {
      const std::size_t n = std::min<std::size_t>(16384, static_cast<std::size_t>(info.frames) - at);
      ebur128_add_frames_float(meter, samples.data() + at * info.channels, n);
    }
    double lufs = 0.0;
    ebur128_loudness_global(meter, &lufs);
    benchmark::DoNotOptimize(lufs);
    ebur128_destroy(&meter);
  }
}
BENCHMARK(BM_Ebur128Alone)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// Key, bounded read, header and value checks of a 60-minute stereo file's entry.
void BM_CachedHourLoad(benchmark::State& state) {
  Fixture& f = fixture();
  const PeakCache cache(PeakCache::folder_in(f.dir.path()));
  const auto warm = cache.load_or_compute(f.path("hour.wav"));
  if (!warm.peaks) state.SkipWithError(warm.message.c_str());
  for (auto _ : state) {
    auto peaks = cache.load(f.path("hour.wav"));
    if (!peaks) state.SkipWithError("cache miss");
    benchmark::DoNotOptimize(peaks);
  }
  state.SetLabel(std::to_string(encode_peaks(*warm.peaks).size() / 1024) + " KiB entry");
}
BENCHMARK(BM_CachedHourLoad)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
