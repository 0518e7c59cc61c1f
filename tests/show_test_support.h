#pragma once
// Suites that play real engines on the virtual outputs: their folder of
// files, cues and recordings in it, the routes; and a real show controller
// over real engines with a project of tone tiles, for the tests that drive
// the show from a surface.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>

#include "audio_support.h"
#include "chain_match.h"
#include "core/audio/pulse_host.h"
#include "core/audio/routed_audio.h"
#include "core/show/show_controller.h"

namespace vantrel::testing {

// The files a suite plays are made once, in SetUpTestSuite (which calls
// this class's first).
class VirtualOutputsSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = new TempDir(); }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string path(const std::string& name) { return (*dir_ / name).string(); }
  static CueRequest cue(const std::string& tile, const std::string& file, bool loop = false) {
    CueRequest c;
    c.tile_id = tile;
    c.file_path = path(file);
    c.loop = loop;
    return c;
  }
  // A file for one more recording; names stay unique across the suite.
  static std::filesystem::path recording(const std::string& what) {
    return *dir_ / (what + std::to_string(recordings_++) + ".wav");
  }

  void SetUp() override {
    ASSERT_TRUE(audio_sandbox_running()) << "run through tools/run-tests (virtual audio outputs)";
    house_ = output_id_named("house_speakers");
    phones_ = output_id_named("operator_phones");
    ASSERT_FALSE(house_.empty());
  }
  // Plays `chain` until a recording hears all its joins (a dropout of the
  // virtual sink may hide one): `play(heard)` makes one recording and leaves
  // its left channel in `heard`. Callers return on a fatal failure inside.
  template <class Play>
  static ChainMatch match_chain(const Chain& chain, int rate, Play play) {
    ChainMatch m;
    for (int attempt = 0; attempt < 8 && !m.joins_heard && m.matched; ++attempt) {
      std::vector<float> heard;
      play(heard);
      if (HasFatalFailure()) break;
      m = match_runs(heard, chain.expected, chain.joins, rate);
      if (!m.joins_heard) std::cout << "a dropout of the virtual sink hid a join; recording again\n";
    }
    return m;
  }

  // The two ways to the live sink: "house_speakers" (ALSA) or the sink itself.
  std::string route(const std::string& name) const {
    return name == "house_speakers" ? house_ : detail::device_id("PulseAudio", "live");
  }

  inline static TempDir* dir_ = nullptr;
  inline static int recordings_ = 0;
  std::string house_, phones_;
};

constexpr double TONE_SECONDS = 0.3;

// The tone heard in frames [from, to), from the time between its first and
// last zero crossing (a window may hold only part of a tone); 0 for silence.
inline double tone_hz(const Recording& r, std::size_t from, std::size_t to) {
  to = std::min(to, r.frames());
  if (r.peak(0, from, to) < 0.05f) return 0.0;
  std::size_t first = 0, last = 0;
  int crossings = 0;
  for (std::size_t i = from + 1; i < to; ++i) {
    if ((r.at(i - 1, 0) < 0) != (r.at(i, 0) < 0)) {
      if (crossings++ == 0) first = i;
      last = i;
    }
  }
  if (crossings < 4) return 0.0;
  return (crossings - 1) / 2.0 / (static_cast<double>(last - first) / r.rate);
}

// The distinct tones of the suite ("one", "two", "three": 400, 1000 and
// 2500 Hz) heard, in order, judged in 50 ms windows.
inline std::vector<int> tones_heard(const Recording& r) {
  std::vector<int> tones;
  const std::size_t window = static_cast<std::size_t>(r.rate / 20);
  for (std::size_t i = 0; i + window <= r.frames(); i += window) {
    const double hz = tone_hz(r, i, i + window);
    if (hz == 0.0) continue;
    const int tone = hz < 700 ? 400 : hz < 1700 ? 1000 : 2500;
    if (tones.empty() || tones.back() != tone) tones.push_back(tone);
  }
  return tones;
}

struct TileSpec {
  std::string label;
  std::string file;  // "one", "two", "three" for a tone of the suite, else a path as given
  std::optional<int> next;
  bool loop = false;
  bool layer = false;
};

class ShowFixture : public VirtualOutputsSuite {
 protected:
  static void SetUpTestSuite() {
    VirtualOutputsSuite::SetUpTestSuite();
    make_tone_wav(path("one.wav"), {{TONE_SECONDS, 0.5, 400.0}});
    make_tone_wav(path("two.wav"), {{TONE_SECONDS, 0.5, 1000.0}});
    make_tone_wav(path("three.wav"), {{TONE_SECONDS, 0.5, 2500.0}});
    make_tone_wav(path("steady.wav"), {{6.0, 0.8, 1000.0}});
  }
  void SetUp() override {
    VirtualOutputsSuite::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(phones_.empty());
    live_ = std::make_unique<RoutedAudioManager>(1.0, house_, true);
    preview_ = std::make_unique<RoutedAudioManager>(1.0, phones_, false);
    make_show();
  }
  // The controller over live_ and preview_, on the suite's project.
  void make_show() {
    show_ = std::make_unique<ShowController>(
        *live_, *preview_,
        ShowEnvironment{[this]() -> const Project* { return project_ ? &*project_ : nullptr; },
                        [](const std::string& file) -> std::optional<std::string> {
                          if (file.empty()) return std::nullopt;
                          return file;
                        },
                        [] { return true; }, {}});
  }
  void TearDown() override {
    show_.reset();
    live_.reset();
    preview_.reset();
  }

  void set_tiles(const std::vector<TileSpec>& specs) {
    project_.emplace();
    project_->project_id = "show-1";
    project_->name = "Sunday Service";
    project_->tile_count = static_cast<int>(specs.size());
    project_->tiles.assign(specs.size(), AudioTile{});
    for (std::size_t i = 0; i < specs.size(); ++i) {
      AudioTile& tile = project_->tiles[i];
      tile.label = specs[i].label;
      const std::string& f = specs[i].file;
      tile.file_path = (f == "one" || f == "two" || f == "three" || f == "steady") ? path(f + ".wav") : f;
      tile.next_tile_index = specs[i].next;
      tile.loop_enabled = specs[i].loop;
      tile.layer = specs[i].layer;
    }
  }

  std::optional<Project> project_;
  std::unique_ptr<RoutedAudioManager> live_;
  std::unique_ptr<RoutedAudioManager> preview_;
  std::unique_ptr<ShowController> show_;
};

}  // namespace vantrel::testing
