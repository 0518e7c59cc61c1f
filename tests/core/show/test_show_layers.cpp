// Layers on the live output: a bed that keeps playing under the cues that
// replace one another, each tile stopped on its own, the limit of eight
// cues and a sum that never wraps, heard on the live sink's monitor.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "core/audio/routed_audio.h"
#include "core/show/show_controller.h"
#include "show_test_support.h"

namespace vantrel {
namespace {

using testing::MonitorRecorder;
using testing::Recording;
using testing::TileSpec;

constexpr double BED_HZ = 550.0;
constexpr double EFFECT_HZ = 880.0;
constexpr double SECOND_HZ = 1320.0;
constexpr double LEVEL = 0.3;

// Amplitude of the sine at `freq` in frames [from, from + n) of channel 0 (Goertzel).
double tone_level(const Recording& r, std::size_t from, std::size_t n, double freq) {
  const double coeff = 2.0 * std::cos(2.0 * std::numbers::pi * freq / r.rate);
  double s1 = 0.0, s2 = 0.0;
  for (std::size_t i = from; i < from + n && i < r.frames(); ++i) {
    const double s = r.at(i, 0) + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return 2.0 * std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - coeff * s1 * s2)) / static_cast<double>(n);
}

class ShowLayersTest : public testing::ShowFixture {
 protected:
  static void SetUpTestSuite() {
    ShowFixture::SetUpTestSuite();
    // Whole periods, so the loop joins without a step.
    testing::make_tone_wav(path("bed.wav"), {{2.0, LEVEL, BED_HZ}});
    testing::make_tone_wav(path("effect.wav"), {{6.0, LEVEL, EFFECT_HZ}});
    testing::make_tone_wav(path("second.wav"), {{6.0, LEVEL, SECOND_HZ}});
    // Slow, so two started tens of milliseconds apart (one GO after the other
    // on a loaded machine) are still nearly in phase: at 5 Hz any start gap
    // under 66 ms sums above full scale.
    testing::make_tone_wav(path("full.wav"), {{6.0, 1.0, 5.0}});
  }

  // The statuses and the tiles shown playing, as a window renders them.
  std::vector<std::string> statuses_;
  std::vector<std::string> shown_playing_;
  void run(ShowCommand command) {
    show_->post(std::move(command));
    show_->process_commands();
    absorb();
  }
  void absorb() {
    for (const ShowEvent& e : show_->take_events()) {
      if (e.kind == ShowEvent::Kind::status) statuses_.push_back(e.text);
      if (e.kind == ShowEvent::Kind::render_tiles) shown_playing_ = e.playing_tile_ids;
    }
  }
  void play_for(double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      show_->poll();
      absorb();
      testing::sleep_seconds(0.02);
    }
  }
  std::string id(int index) const { return show_->live_tile_id(index); }

  // Per window of the recording, the level of each tone.
  struct Levels {
    std::vector<double> bed, effect, second;
  };
  static Levels levels(const Recording& r, std::size_t window) {
    Levels l;
    for (std::size_t at = 0; at + window <= r.frames(); at += window) {
      l.bed.push_back(tone_level(r, at, window, BED_HZ));
      l.effect.push_back(tone_level(r, at, window, EFFECT_HZ));
      l.second.push_back(tone_level(r, at, window, SECOND_HZ));
    }
    return l;
  }
  // First and last window above half the level, or none.
  static std::optional<std::pair<std::size_t, std::size_t>> span(const std::vector<double>& level) {
    std::optional<std::pair<std::size_t, std::size_t>> s;
    for (std::size_t i = 0; i < level.size(); ++i) {
      if (level[i] < LEVEL / 2) continue;
      if (!s) s = {i, i};
      s->second = i;
    }
    return s;
  }
};

// The bed plays on under the effect and under the cue that replaces it, with
// no gap and no step in it; each sounds at its own level; the bed's triple
// click stops it alone; Stop Playback ends what is left.
TEST_F(ShowLayersTest, ABedPlaysOnUnbrokenWhileNormalCuesReplaceOneAnother) {
  set_tiles({{"Rain Bed", path("bed.wav"), {}, true, true},
             {"Thunder", path("effect.wav")},
             {"Wind", path("second.wav")}});
  Recording heard;
  for (int attempt = 0; attempt < 4; ++attempt) {
    statuses_.clear();
    MonitorRecorder live("live.monitor", path("bed" + std::to_string(attempt) + ".wav"));
    run({ShowCommand::Kind::play_tile, 0});
    play_for(0.5);
    run({ShowCommand::Kind::play_tile, 1});
    EXPECT_EQ(statuses_.back(), "Playing: Thunder \u00B7 with Rain Bed");
    EXPECT_EQ(shown_playing_, (std::vector<std::string>{id(1), id(0)}));
    EXPECT_EQ(show_->snapshot().cues_playing, 2);
    play_for(0.8);
    run({ShowCommand::Kind::play_tile, 2});
    EXPECT_EQ(statuses_.back(), "Playing: Wind \u00B7 with Rain Bed");
    EXPECT_EQ(show_->snapshot().cues_playing, 2) << "the normal cue was replaced, not added";
    play_for(0.8);
    run({ShowCommand::Kind::stop_tile, 0});
    EXPECT_EQ(statuses_.back(), "Playing: Wind");
    EXPECT_EQ(shown_playing_, (std::vector<std::string>{id(2)}));
    EXPECT_EQ(live_->current_tile_id(), id(2)) << "the bed's stop left the normal cue alone";
    play_for(0.5);
    run({ShowCommand::Kind::stop});
    EXPECT_EQ(statuses_.back(), STOPPED_STATUS);
    EXPECT_EQ(show_->snapshot().cues_playing, 0);
    testing::sleep_seconds(0.3);
    heard = live.finish();
    if (!heard.has_dropout(0)) break;
    std::cout << "the virtual sink dropped audio; recording again\n";
  }
  const std::size_t window = 2048;  // 46 ms
  const Levels l = levels(heard, window);
  const auto bed = span(l.bed), effect = span(l.effect), second = span(l.second);
  ASSERT_TRUE(bed && effect && second);
  // In order: the bed, the effect over it, the second cue in the effect's place.
  EXPECT_LT(bed->first, effect->first);
  EXPECT_LE(effect->second, second->first);
  EXPECT_LE(second->first, effect->second + 1) << "the replacement leaves no hole";
  EXPECT_LT(second->first, bed->second);
  EXPECT_LT(bed->second, second->second) << "the bed stopped first";
  // Each at its own level while the others sound.
  for (std::size_t i = effect->first + 1; i < effect->second; ++i) {
    EXPECT_NEAR(l.effect[i], LEVEL, 0.05) << i;
    EXPECT_NEAR(l.bed[i], LEVEL, 0.05) << i;
    EXPECT_LT(l.second[i], 0.02) << i;
  }
  for (std::size_t i = second->first + 1; i < bed->second; ++i) {
    EXPECT_NEAR(l.second[i], LEVEL, 0.05) << i;
    EXPECT_LT(l.effect[i], 0.02) << i;
  }
  // The bed unbroken from its first window to its stop, the replacement's
  // moment included, looked at every 6 ms: a gap or a dip would show.
  for (std::size_t at = (bed->first + 1) * window; at + 1024 < bed->second * window; at += 256) {
    ASSERT_NEAR(tone_level(heard, at, 1024, BED_HZ), LEVEL, 0.05) << "the bed broke at frame " << at;
  }
  // No click: no sample steps further than the three tones together can
  // (the replaced cue ramps out beside the one replacing it); a cut in the
  // bed would step by up to its whole level.
  float largest_step = 0.0f;
  for (std::size_t i = (bed->first + 1) * window; i + 1 < bed->second * window; ++i) {
    largest_step = std::max(largest_step, std::fabs(heard.at(i + 1, 0) - heard.at(i, 0)));
  }
  const double smooth = 2.0 * std::numbers::pi * (BED_HZ + EFFECT_HZ + SECOND_HZ) * LEVEL / heard.rate;
  EXPECT_LT(largest_step, smooth * 1.2) << "a step in the sum";
  // After Stop Playback, nothing.
  EXPECT_LT(heard.peak(0, (second->second + 2) * window), 0.01f);
}

// Fade All takes the bed and the normal cue down together; a second one
// during the fade stops both at once. The layer's end starts nothing.
TEST_F(ShowLayersTest, FadeAllAndStopEndEveryCue) {
  set_tiles({{"Rain Bed", path("bed.wav"), 2, false, true},
             {"Thunder", path("effect.wav")},
             {"Wind", path("second.wav"), {}, false, true}});
  for (const bool twice : {false, true}) {
    SCOPED_TRACE(twice ? "second press" : "one fade");
    statuses_.clear();
    show_->set_fade_all_seconds(0.3);
    run({ShowCommand::Kind::play_tile, 0});
    run({ShowCommand::Kind::play_tile, 1});
    play_for(0.3);
    run({ShowCommand::Kind::fade_all});
    EXPECT_EQ(statuses_.back(), FADING_STATUS);
    EXPECT_EQ(show_->snapshot().mode, "fading");
    if (twice) {
      run({ShowCommand::Kind::fade_all});
      EXPECT_EQ(show_->snapshot().cues_playing, 0) << "a second Fade All stops everything";
    }
    ASSERT_TRUE(testing::wait_sleeping(
        [&] {
          show_->poll();
          absorb();
          return show_->snapshot().cues_playing == 0 && !show_->is_fading();
        },
        5.0));
    EXPECT_EQ(statuses_.back(), STOPPED_STATUS);
    EXPECT_TRUE(shown_playing_.empty());
    play_for(0.3);
    EXPECT_EQ(show_->snapshot().cues_playing, 0) << "a faded cue's follow-up never starts";
  }
  // A cue started while the others fade is faded by the next Fade All, not
  // cut: only a press while everything fades stops at once.
  show_->set_fade_all_seconds(1.0);
  run({ShowCommand::Kind::play_tile, 0});
  play_for(0.2);
  run({ShowCommand::Kind::fade_all});
  run({ShowCommand::Kind::play_tile, 1});
  EXPECT_FALSE(show_->is_fading());
  // Heard first: a cue the fade reaches before its first sample ends unheard
  // (as an armed follow-up does), which is not what this case is about.
  play_for(0.1);
  run({ShowCommand::Kind::fade_all});
  play_for(0.1);
  EXPECT_TRUE(show_->is_fading());
  EXPECT_EQ(live_->current_tile_id(), id(1)) << "the new cue fades out";
  ASSERT_TRUE(testing::wait_sleeping(
      [&] {
        show_->poll();
        absorb();
        return show_->snapshot().cues_playing == 0;
      },
      5.0));
  EXPECT_EQ(statuses_.back(), STOPPED_STATUS);
}

// Eight cues sound at once; a ninth start is refused with the status and
// nothing stops, whether it would be a layer or a normal cue. A restart of
// a playing tile is no ninth cue.
TEST_F(ShowLayersTest, ANinthStartIsRefusedAndNothingStops) {
  std::vector<TileSpec> tiles;
  for (int i = 0; i < 9; ++i) tiles.push_back({"Bed " + std::to_string(i + 1), path("bed.wav"), {}, true, true});
  tiles.push_back({"Thunder", path("effect.wav")});
  set_tiles(tiles);
  for (int i = 0; i < 7; ++i) run({ShowCommand::Kind::play_tile, i});
  run({ShowCommand::Kind::play_tile, 9});
  ASSERT_EQ(show_->snapshot().cues_playing, 8);
  std::optional<ShowOutcome> outcome;
  show_->post({ShowCommand::Kind::play_tile, 8, 0.0, false, [&](const ShowOutcome& o) { outcome = o; }});
  show_->process_commands();
  absorb();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->sentence, "Eight cues are already playing. Stop one to start another.");
  EXPECT_EQ(statuses_.back(), "Eight cues are already playing. Stop one to start another.");
  EXPECT_EQ(show_->snapshot().cues_playing, 8);
  EXPECT_FALSE(live_->tile_playing(id(8)));
  EXPECT_EQ(live_->current_tile_id(), id(9)) << "the normal cue goes on";
  // With the normal cue stopped, the room is a layer's; a normal cue then
  // would be the ninth again.
  run({ShowCommand::Kind::stop_tile, 9});
  EXPECT_EQ(show_->snapshot().cues_playing, 7);
  run({ShowCommand::Kind::play_tile, 8});
  EXPECT_EQ(show_->snapshot().cues_playing, 8);
  run({ShowCommand::Kind::play_tile, 9});
  EXPECT_EQ(statuses_.back(), TOO_MANY_CUES_STATUS);
  EXPECT_TRUE(live_->current_tile_id().empty());
  run({ShowCommand::Kind::play_tile, 3});
  EXPECT_EQ(show_->snapshot().cues_playing, 8) << "a restart adds no cue";
  EXPECT_NE(statuses_.back(), TOO_MANY_CUES_STATUS);
  play_for(0.3);
  for (const int i : {0, 1, 2, 3, 4, 5, 6, 8}) EXPECT_TRUE(live_->tile_playing(id(i))) << i;
}

// Auto-follow on every tile, each follow-up as its own tile says: a layer's
// follow-up that is a normal tile takes the normal cue's place; a normal
// cue's follow-up that is a layer starts beside what plays and stays when
// the next normal cue starts.
TEST_F(ShowLayersTest, FollowUpsKeepTheirOwnTilesLayerSetting) {
  set_tiles({{"Bed", path("bed.wav"), {}, true, true},
             {"Sting", "one", 2, false, true},
             {"Answer", "two"},
             {"Music", "steady"},
             {"Intro", "three", 0}});
  run({ShowCommand::Kind::play_tile, 3});
  run({ShowCommand::Kind::play_tile, 1});
  EXPECT_EQ(statuses_.back(), "Playing: Music \u00B7 with Sting");
  ASSERT_TRUE(testing::wait_sleeping(
      [&] {
        show_->poll();
        absorb();
        return live_->current_tile_id() == id(2);
      },
      5.0))
      << "the layer's follow-up took the normal cue's place";
  EXPECT_FALSE(live_->tile_playing(id(3)));
  EXPECT_FALSE(live_->tile_playing(id(1)));
  EXPECT_EQ(statuses_.back(), "Auto cue: Answer");

  run({ShowCommand::Kind::stop});
  run({ShowCommand::Kind::play_tile, 4});
  ASSERT_TRUE(testing::wait_sleeping(
      [&] {
        show_->poll();
        absorb();
        return live_->tile_playing(id(0));
      },
      5.0))
      << "the normal cue's follow-up started";
  EXPECT_TRUE(live_->current_tile_id().empty()) << "it started as a layer";
  EXPECT_EQ(statuses_.back(), "Looping: Bed");
  run({ShowCommand::Kind::play_tile, 3});
  EXPECT_TRUE(live_->tile_playing(id(0)));
  EXPECT_EQ(statuses_.back(), "Playing: Music \u00B7 with Bed");
}

// A change to some tiles stops the cues of those tiles only.
TEST_F(ShowLayersTest, ATileChangeStopsOnlyTheCuesOfTheTilesItTouches) {
  set_tiles({{"Bed", path("bed.wav"), {}, true, true}, {"Music", "steady"}, {"Spare", "one"}});
  run({ShowCommand::Kind::play_tile, 0});
  run({ShowCommand::Kind::play_tile, 1});
  EXPECT_FALSE(show_->stop_project_playback_for_tile_update({2})) << "nothing of tile 3 plays";
  EXPECT_EQ(show_->snapshot().cues_playing, 2);
  EXPECT_TRUE(show_->stop_project_playback_for_tile_update({1}));
  absorb();
  EXPECT_TRUE(live_->tile_playing(id(0)));
  EXPECT_FALSE(live_->tile_playing(id(1)));
  EXPECT_EQ(statuses_.back(), "Looping: Bed");
  // The clock follows the newest layer once no normal cue plays.
  const ShowSnapshot snap = show_->snapshot();
  EXPECT_EQ(snap.tile_number, 1);
  EXPECT_EQ(snap.label, "Bed");
  EXPECT_EQ(snap.remaining, -1.0);
  ASSERT_TRUE(show_->clock_values());
  EXPECT_TRUE(show_->stop_project_playback_for_tile_update({0, 1, 2}));
  EXPECT_EQ(show_->snapshot().cues_playing, 0);
  EXPECT_FALSE(show_->clock_values());
}

// The live device goes away under a bed and a normal cue: both end with the
// failure told, no tile is left shown playing, and no other output carries
// either of them on.
TEST_F(ShowLayersTest, ALostDeviceEndsEveryCueAndNothingElsePlaysThem) {
  set_tiles({{"Bed", path("bed.wav"), {}, true, true}, {"Music", "steady"}});
  MonitorRecorder phones("phones.monitor", path("lost-phones.wav"));
  MonitorRecorder desk("desk.monitor", path("lost-desk.wav"));
  run({ShowCommand::Kind::play_tile, 0});
  run({ShowCommand::Kind::play_tile, 1});
  play_for(0.3);
  ASSERT_EQ(show_->snapshot().cues_playing, 2);
  {
    testing::SandboxSinkRemoved unplugged("live");
    ASSERT_TRUE(testing::wait_sleeping(
        [&] {
          show_->poll();
          absorb();
          return show_->snapshot().cues_playing == 0;
        },
        5.0))
        << "the cues never ended";
    EXPECT_TRUE(shown_playing_.empty());
    EXPECT_FALSE(show_->clock_values());
    ASSERT_FALSE(statuses_.empty());
    EXPECT_NE(statuses_.back().find("stopped responding"), std::string::npos) << statuses_.back();
    testing::sleep_seconds(0.5);
    for (MonitorRecorder* other : {&phones, &desk}) EXPECT_LT(other->finish().peak(0), 1e-4f);
  }
}

// Two full-scale cues nearly in phase sum to twice full scale: the output holds at
// full scale (never wraps to the other sign), and the clipped samples are
// counted in the engine's health.
TEST_F(ShowLayersTest, TwoFullScaleCuesDoNotWrap) {
  set_tiles({{"Loud A", path("full.wav"), {}, false, true}, {"Loud B", path("full.wav"), {}, false, true}});
  Recording heard;
  int64_t clipped = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    MonitorRecorder live("live.monitor", path("full" + std::to_string(attempt) + ".wav"));
    live_->set_volume(1.0);
    run({ShowCommand::Kind::play_tile, 0});
    run({ShowCommand::Kind::play_tile, 1});
    play_for(0.6);
    clipped = live_->playback_health().clipped_samples;
    run({ShowCommand::Kind::stop});
    testing::sleep_seconds(0.2);
    heard = live.finish();
    if (!heard.has_dropout(0)) break;
  }
  EXPECT_LE(heard.peak(0), 1.0f);
  EXPECT_GT(heard.peak(0), 0.99f) << "the sum reached full scale";
  // A wrap would put samples of the wrong sign right next to full scale.
  std::size_t wrapped = 0;
  for (std::size_t i = 1; i < heard.frames(); ++i) {
    if (std::fabs(heard.at(i, 0) - heard.at(i - 1, 0)) > 1.0f) ++wrapped;
  }
  EXPECT_EQ(wrapped, 0u);
  EXPECT_GT(clipped, 0) << "the engine's health counts what it clipped";
}

}  // namespace
}  // namespace vantrel
