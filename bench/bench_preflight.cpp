// The pre-show check's cost over the bare full decodes it is built on, and how
// fast a cancel takes effect during a long decode.
//
//   BM_BareValidateMedia     validate_media once on each of 10 distinct 3-minute
//                            files (4 WAV, 3 MP3, 3 OGG): the reference
//   BM_CheckProject30Tiles   check_project on 30 tiles using those 10 files
//                            (target: at most 1.05x the reference)
//   BM_CancelLatency/<fmt>   time from setting the cancel flag during the decode
//                            of a 5-minute file to check_project returning
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "../tests/test_support.h"
#include "../tests/tone_files.h"
#include "core/preflight/preflight.h"
#include "core/storage/storage.h"

namespace {

namespace fs = std::filesystem;
using namespace vantrel;

struct Fixtures {
  testing::TempDir dir;
  std::vector<fs::path> show_files;
  fs::path long_wav;
  fs::path long_mp3;
  std::unique_ptr<StorageManager> storage;

  Fixtures() {
    ::setenv("APPDATA", (dir / "appdata").c_str(), 1);
    fs::create_directories(dir / "appdata");
    fs::create_directories(dir / "program");
    storage = std::make_unique<StorageManager>(dir / "program");
    const char* kinds[] = {".wav", ".mp3", ".ogg", ".wav", ".mp3", ".ogg", ".wav", ".mp3", ".ogg", ".wav"};
    for (int i = 0; i < 10; ++i) {
      fs::path file = dir / ("cue" + std::to_string(i) + kinds[i]);
      testing::make_tone(file, 180.0, 1 + i % 2, 44100);
      show_files.push_back(file);
    }
    long_wav = dir / "long.wav";
    long_mp3 = dir / "long.mp3";
    testing::make_tone(long_wav, 300.0, 2, 44100);
    testing::make_tone(long_mp3, 300.0, 2, 44100);
  }

  AudioResolver resolver() const {
    return [this](std::string_view ref) { return storage->resolve_audio_path(ref); };
  }
};

Fixtures& fixtures() {
  static Fixtures f;
  return f;
}

void BM_BareValidateMedia(benchmark::State& state) {
  auto& f = fixtures();
  for (auto _ : state) {
    for (const auto& file : f.show_files) {
      benchmark::DoNotOptimize(RoutedAudioManager::validate_media(file.string()));
    }
  }
}
BENCHMARK(BM_BareValidateMedia)->Unit(benchmark::kMillisecond)->MinTime(5.0);

void BM_CheckProject30Tiles(benchmark::State& state) {
  auto& f = fixtures();
  Project project;
  project.tiles.clear();
  for (int i = 0; i < MAX_TILE_COUNT; ++i) {
    AudioTile tile;
    tile.file_path = f.show_files[i % 10].string();
    tile.clip_start = i % 3;
    tile.fade_in = 0.5;
    if (i + 1 < MAX_TILE_COUNT && i % 4 == 0) tile.next_tile_index = i + 1;
    project.tiles.push_back(tile);
  }
  project.tile_count = MAX_TILE_COUNT;
  const AudioResolver resolve = f.resolver();
  for (auto _ : state) {
    auto rows = check_project(project, resolve);
    if (rows.size() != project.tiles.size() || rows[0].status != "ready") {
      const std::string why = rows.empty() ? "no rows" : rows[0].status + ": " + rows[0].detail;
      state.SkipWithError(("the show did not check as ready: " + why).c_str());
      break;
    }
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_CheckProject30Tiles)->Unit(benchmark::kMillisecond)->MinTime(5.0);

void BM_CancelLatency(benchmark::State& state) {
  auto& f = fixtures();
  Project project;
  AudioTile tile;
  tile.file_path = (state.range(0) == 0 ? f.long_wav : f.long_mp3).string();
  project.tiles = {tile};
  project.tile_count = 1;
  const AudioResolver resolve = f.resolver();

  for (auto _ : state) {
    std::atomic<bool> cancel{false};
    std::atomic<int> polls{0};
    std::chrono::steady_clock::time_point returned;
    std::size_t rows = 0;
    std::thread worker([&] {
      rows = check_project(project, resolve, full_decode_probe, [&] {
                       polls.fetch_add(1);
                       return cancel.load();
                     }).size();
      returned = std::chrono::steady_clock::now();
    });
    // One poll comes before the tile; wait until the decode is a few blocks in.
    while (polls.load() < 6) std::this_thread::yield();
    const auto set_at = std::chrono::steady_clock::now();
    cancel.store(true);
    worker.join();
    if (rows != 0) {
      state.SkipWithError("the decode finished before the cancel");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(returned - set_at).count());
  }
}
BENCHMARK(BM_CancelLatency)->Arg(0)->Arg(1)->ArgName("wav0_mp3_1")->UseManualTime()
    ->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
