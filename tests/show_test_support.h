#pragma once
// A real show controller over real engines on the virtual outputs, and a
// project of tone tiles, for the tests that drive the show from a surface.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "audio_support.h"
#include "core/audio/routed_audio.h"
#include "core/show/show_controller.h"

namespace vantrel::testing {

constexpr double TONE_SECONDS = 0.3;

struct TileSpec {
  std::string label;
  std::string file;  // "one", "two", "three" for a tone of the suite, else a path as given
  std::optional<int> next;
  bool loop = false;
  bool layer = false;
};

class ShowFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    make_tone_wav(path("one.wav"), {{TONE_SECONDS, 0.5, 400.0}});
    make_tone_wav(path("two.wav"), {{TONE_SECONDS, 0.5, 1000.0}});
    make_tone_wav(path("three.wav"), {{TONE_SECONDS, 0.5, 2500.0}});
    make_tone_wav(path("steady.wav"), {{6.0, 0.8, 1000.0}});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string path(const std::string& name) { return (*dir_ / name).string(); }

  void SetUp() override {
    ASSERT_TRUE(audio_sandbox_running()) << "run through tools/run-tests (virtual audio outputs)";
    house_ = output_id_named("house_speakers");
    phones_ = output_id_named("operator_phones");
    ASSERT_FALSE(house_.empty());
    ASSERT_FALSE(phones_.empty());
    live_ = std::make_unique<RoutedAudioManager>(1.0, house_, true);
    preview_ = std::make_unique<RoutedAudioManager>(1.0, phones_, false);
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

  inline static TempDir* dir_ = nullptr;
  std::string house_, phones_;
  std::optional<Project> project_;
  std::unique_ptr<RoutedAudioManager> live_;
  std::unique_ptr<RoutedAudioManager> preview_;
  std::unique_ptr<ShowController> show_;
};

}  // namespace vantrel::testing
