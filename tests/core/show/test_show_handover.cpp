// The show at the moments a chain hands over, on the virtual outputs and
// judged from what live.monitor recorded: a middle cue too short for the
// controller to learn of it before it ends, commands that arrive after the
// engine's hand-over but before the controller has heard of it, and a click
// on a tile that cannot play while a cue sounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "chain_match.h"
#include "core/audio/pulse_host.h"
#include "show_test_support.h"

namespace vantrel {
namespace {

using testing::MonitorRecorder;
using testing::Recording;

constexpr int RATE = 44100;
const std::string NOTHING_PLAYS = "No audio is playing right now.";

float max_jump(const std::vector<float>& x, std::size_t from) {
  float jump = 0.0f;
  for (std::size_t i = std::max<std::size_t>(from, 1); i < x.size(); ++i) {
    jump = std::max(jump, std::fabs(x[i] - x[i - 1]));
  }
  return jump;
}

class ShowHandoverTest : public testing::ShowFixture {
 protected:
  static void SetUpTestSuite() {
    ShowFixture::SetUpTestSuite();
    uint32_t seed = 4242;
    testing::write_noise_wav(path("a.wav"), 0.4, 0.3f, seed, RATE);
    testing::write_noise_wav(path("b5.wav"), 0.005, 0.5f, seed, RATE);
    testing::write_noise_wav(path("b80.wav"), 0.08, 0.5f, seed, RATE);
    testing::write_noise_wav(path("c.wav"), 0.4, 0.4f, seed, RATE);
    testing::write_float_wav(path("silent.wav"), std::vector<float>(RATE * 3 / 10, 0.0f), RATE, 1);
    testing::write_float_wav(path("dc.wav"), std::vector<float>(RATE * 3, 0.5f), RATE, 1);
  }

  // The live engine on another route, the controller over it.
  void use_live_route(const std::string& id) {
    show_.reset();
    live_ = std::make_unique<RoutedAudioManager>(1.0, id, true);
    make_show();
  }

  struct Heard {
    std::vector<int> played;
    std::vector<std::string> statuses;
    bool last_error = false;
  };
  void absorb(Heard& heard) {
    for (const ShowEvent& e : show_->take_events()) {
      if (e.kind == ShowEvent::Kind::render_tiles && e.playing_tile_id) {
        heard.played.push_back(show_->tile_index_from_id(*e.playing_tile_id).value_or(-1));
      } else if (e.kind == ShowEvent::Kind::status) {
        heard.statuses.push_back(e.text);
        heard.last_error = e.is_error;
      }
    }
  }
  // Polls every 10 ms until the live side is idle. `busy`: the event loop
  // does not poll from the start until 150 ms after the engine has handed
  // the first cue over.
  void poll_until_idle(Heard& heard, bool busy = false) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    absorb(heard);
    if (busy) {
      EXPECT_TRUE(testing::wait_sleeping([&] { return live_->get_playback_mode() == "stopped"; }, 5.0));
      testing::sleep_seconds(0.15);
    }
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      show_->poll();
      absorb(heard);
      if (live_->current_tile_id().empty() && !show_->is_fading()) return;
    }
    ADD_FAILURE() << "the live side never went idle";
  }
};

// A -> B -> C with a B shorter than a poll, or one that has played out
// before a busy event loop polls again after A's end: C follows B on the
// next sample, on an ALSA route and on a sink route alike.
TEST_F(ShowHandoverTest, AShortMiddleCueHandsOverToTheNextOnTheNextSample) {
  struct Case {
    const char* route;
    const char* middle;
    bool busy;  // no poll until B has played out
  };
  const Case cases[] = {{"house_speakers", "b5.wav", false}, {"sink live", "b5.wav", false},
                        {"sink live", "b5.wav", true},       {"house_speakers", "b80.wav", true},
                        {"sink live", "b80.wav", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.route) + ", " + c.middle + (c.busy ? ", the loop busy at the hand-over" : ""));
    use_live_route(route(c.route));
    set_tiles({{"A", path("a.wav"), 1}, {"B", path(c.middle), 2}, {"C", path("c.wav"), {}}});
    Heard heard;
    const auto chain = testing::chain_of({path("a.wav"), path(c.middle), path("c.wav")});
    const testing::ChainMatch m = match_chain(chain, RATE, [&](std::vector<float>& recorded) {
      heard = {};
      MonitorRecorder live("live.monitor", recording("chain"));
      show_->post({ShowCommand::Kind::play_tile, 0});
      show_->process_commands();
      poll_until_idle(heard, c.busy);
      testing::sleep_seconds(0.2);
      recorded = testing::left_of(live.finish());
    });
    EXPECT_EQ(heard.played, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(std::count(heard.statuses.begin(), heard.statuses.end(), NOTHING_PLAYS), 0);
    ASSERT_FALSE(heard.statuses.empty());
    EXPECT_EQ(heard.statuses.back(), NO_CUE_STATUS);
    EXPECT_FALSE(heard.last_error);
    EXPECT_TRUE(m.matched) << m.why;
    EXPECT_TRUE(m.joins_heard) << m.why;
  }
}

// The engine has handed A over to B (A is silent, B a steady 0.5), and the
// controller has not polled since: Fade All fades B, Stop and a GO ramp it
// out. A cut shows as a step of 0.5 in the recording.
TEST_F(ShowHandoverTest, CommandsAtTheHandOverActOnTheFollowUpThatSounds) {
  enum class Command { fade_all, stop, go };
  struct Case {
    const char* name;
    Command command;
    double min_fall_seconds;  // from the first frame below full level to silence
    double max_fall_seconds;
  };
  const Case cases[] = {{"Fade All", Command::fade_all, 0.4, 0.6},
                        {"Stop", Command::stop, 0.0, 0.02},
                        {"GO", Command::go, 0.0, 0.02}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_tiles({{"A", path("silent.wav"), 1}, {"B", path("dc.wav"), {}}, {"Quiet", path("silent.wav"), {}}});
    show_->set_fade_all_seconds(0.5);
    Recording rec;
    Heard heard;
    for (int attempt = 0; attempt < 8; ++attempt) {
      heard = {};
      MonitorRecorder live("live.monitor", path("cmd" + std::to_string(attempt) + ".wav"));
      ASSERT_TRUE(show_->start_tile_playback(0, false));
      // No poll: the engine hands over on its own, unheard by the controller.
      ASSERT_TRUE(testing::wait_sleeping([&] { return live_->get_playback_mode() == "stopped"; }, 5.0));
      testing::sleep_seconds(0.2);
      ASSERT_EQ(live_->current_tile_id(), show_->live_tile_id(0)) << "the controller has not learned of it";
      switch (c.command) {
        case Command::fade_all:
          show_->post({ShowCommand::Kind::fade_all});
          break;
        case Command::stop:
          show_->post({ShowCommand::Kind::stop});
          break;
        case Command::go:
          show_->post({ShowCommand::Kind::play_tile, 2});
          break;
      }
      show_->process_commands();
      poll_until_idle(heard);
      testing::sleep_seconds(0.2);
      rec = live.finish();
      if (!rec.has_dropout(0)) break;
      std::cout << "the virtual sink dropped audio; recording again\n";
    }
    const std::vector<float> x = testing::left_of(rec);
    const auto [first, last] = rec.active_span(0, 0.01f);
    ASSERT_GT(last, first + RATE / 10) << "B sounded";
    EXPECT_LT(max_jump(x, first + RATE / 20), 0.02f) << "B ends without a step";
    std::size_t below = first;
    while (below < last && x[below] > 0.49f) ++below;
    const double fall = static_cast<double>(last - below) / RATE;
    EXPECT_GE(fall, c.min_fall_seconds);
    EXPECT_LE(fall, c.max_fall_seconds);
    if (c.command == Command::fade_all) {
      EXPECT_NE(std::find(heard.statuses.begin(), heard.statuses.end(), FADING_STATUS), heard.statuses.end());
    }
    show_->stop_audio();
    show_->take_events();
  }
}

// A click on a tile whose file is missing or not audio while a cue plays: the
// cue sounds on without a gap and the status says why nothing new started.
TEST_F(ShowHandoverTest, AClickOnATileThatCannotPlayLeavesTheCueSounding) {
  testing::write_file_bytes(path("not-audio.wav"), "this is not audio");
  for (const std::string& file : {path("gone.wav"), path("not-audio.wav")}) {
    SCOPED_TRACE(file);
    set_tiles({{"Steady", "steady", {}}, {"Bad", file, {}}});
    Recording rec;
    Heard heard;
    for (int attempt = 0; attempt < 8; ++attempt) {
      heard = {};
      show_->take_events();
      MonitorRecorder live("live.monitor", path("bad" + std::to_string(attempt) + ".wav"));
      ASSERT_TRUE(show_->start_tile_playback(0, false));
      testing::sleep_seconds(0.4);
      show_->poll();
      absorb(heard);
      show_->post({ShowCommand::Kind::play_tile, 1});
      show_->process_commands();
      absorb(heard);
      EXPECT_EQ(live_->current_tile_id(), show_->live_tile_id(0));
      testing::sleep_seconds(0.4);
      show_->poll();
      show_->stop_audio();
      testing::sleep_seconds(0.2);
      rec = live.finish();
      if (!rec.has_dropout(0)) break;
      std::cout << "the virtual sink dropped audio; recording again\n";
    }
    ASSERT_GE(heard.statuses.size(), 2u);
    EXPECT_EQ(heard.statuses[0], "Playing: Steady");
    EXPECT_TRUE(heard.last_error);
    EXPECT_FALSE(heard.statuses[1].empty());
    EXPECT_EQ(heard.played, std::vector<int>{0}) << "the tile still shows as playing";
    const auto [first, last] = rec.active_span(0, 0.01f);
    EXPECT_GT(static_cast<double>(last - first) / RATE, 0.75) << "the cue played on through the click";
    const auto env = rec.envelope(0, RATE / 100);
    for (std::size_t w = first / (RATE / 100) + 1; w + 1 < last / (RATE / 100); ++w) {
      ASSERT_GT(env[w], 0.7) << "the cue dipped at " << w * 10 << " ms";
    }
  }
}

}  // namespace
}  // namespace vantrel
