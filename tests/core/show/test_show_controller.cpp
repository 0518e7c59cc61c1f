// The show controller without a window: the real engines play real files on
// the virtual outputs, and the controller's events are what a window would
// render.
#include "core/show/show_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

#include "show_test_support.h"
#include "core/audio/routed_audio.h"

namespace vantrel {
namespace {

using testing::MonitorRecorder;
using testing::Recording;
using testing::TempDir;
using testing::TileSpec;

// Drives the controller from the test's own thread: nothing queued runs until process_commands()
// or poll() is called. Tests judge the result by the events taken out and by the state of the
// engines.
class ShowControllerTest : public testing::ShowFixture {
 protected:
  // What the events said, gathered as a window would render them.
  struct Seen {
    // Zero-based tile indexes; -1 stands for a playing id that the current project no longer
    // recognises.
    std::vector<int> played;                   // tiles rendered as playing, in order
    std::vector<std::vector<int>> histories;   // the chain at each start
    std::vector<std::string> statuses;
    bool last_error = false;
    // Tells which clock event came last: true after a clear, false after a clock value. It starts
    // false, so a test expecting true needs an actual clear event.
    bool clock_cleared_last = false;
  };
  // Takes the waiting events and adds them to what seen already holds, so one Seen can follow a
  // show over many polls.
  void absorb(Seen& seen) {
    for (const ShowEvent& e : show_->take_events()) {
      switch (e.kind) {
        case ShowEvent::Kind::render_tiles:
          // A render without a playing tile, as after a stop, is not a start and is left out of
          // both lists.
          if (e.playing_tile_id) {
            const auto index = show_->tile_index_from_id(*e.playing_tile_id);
            seen.played.push_back(index.value_or(-1));
            // The chain is read when the event is absorbed, not when it was raised. The histories
            // are right as long as absorb() runs after each poll; with two starts in one batch
            // both entries would show the later chain.
            seen.histories.push_back(show_->auto_follow_history());
          }
          break;
        case ShowEvent::Kind::status:
          seen.statuses.push_back(e.text);
          seen.last_error = e.is_error;
          break;
        case ShowEvent::Kind::clock:
          seen.clock_cleared_last = false;
          break;
        case ShowEvent::Kind::clear_clock:
          seen.clock_cleared_last = true;
          break;
        case ShowEvent::Kind::volume:
          break;
      }
    }
  }
  // Polls as the window does until the live side is idle (or `limit` passes).
  void poll_until_idle(Seen& seen, double limit = 10.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    absorb(seen);
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      show_->poll();
      absorb(seen);
      if (live_->current_tile_id().empty() && !show_->is_fading()) return;
    }
    ADD_FAILURE() << "the live side never went idle";
  }

};

// ------------------------------------------------------------- chain rules

struct ChainCase {
  const char* name;
  std::vector<TileSpec> tiles;
  std::vector<int> played;
  // One entry for each tile in played: the chain as it stood when that tile started, the tile
  // itself included.
  std::vector<std::vector<int>> histories;
  std::vector<std::string> statuses;
  // Whether the last status is flagged as an error. A chain that simply runs out is not one; a
  // loop or an unusable follow-up is.
  bool ends_in_error;
  // Applied to the project while the first cue plays.
  std::function<void(Project&)> while_playing;
};

const std::string PLAY_ONE_TWO = "Playing: One then Two";

TEST_F(ShowControllerTest, ChainRulesPlayEachTileAtMostOnceAndEndWithTheirStatus) {
  // In the loop case the follow-ups are 1, 2 and 0. When Three ends, the chain is {0, 1, 2} and
  // its follow-up 0 is already in it, so playback stops with the loop status. The same rule
  // catches a tile naming itself: follow-up 0 with the chain {0}.
  const std::vector<ChainCase> cases = {
      {"chain ends at a tile without follow-up",
       {{"One", "one", 1}, {"Two", "two", 2}, {"Three", "three", {}}},
       {0, 1, 2}, {{0}, {0, 1}, {0, 1, 2}},
       {PLAY_ONE_TWO, "Auto cue: Two then Three", "Auto cue: Three", NO_CUE_STATUS}, false, {}},
      {"1 -> 2 -> 3 -> 1 stops before replaying 1",
       {{"One", "one", 1}, {"Two", "two", 2}, {"Three", "three", 0}},
       {0, 1, 2}, {{0}, {0, 1}, {0, 1, 2}},
       {PLAY_ONE_TWO, "Auto cue: Two then Three", "Auto cue: Three then One", CHAIN_LOOP_STATUS}, true, {}},
      {"1 -> 2 -> 1",
       {{"One", "one", 1}, {"Two", "two", 0}},
       {0, 1}, {{0}, {0, 1}},
       {PLAY_ONE_TWO, "Auto cue: Two then One", CHAIN_LOOP_STATUS}, true, {}},
      {"a tile naming itself",
       {{"One", "one", 0}},
       {0}, {{0}},
       {"Playing: One then One", CHAIN_LOOP_STATUS}, true, {}},
      {"follow-up past the grid",
       {{"One", "one", 7}, {"Two", "two", {}}},
       {0}, {{0}},
       {"Playing: One", NEXT_GONE_STATUS}, true, {}},
      {"follow-up with no file",
       {{"One", "one", 1}, {"Two", "", {}}},
       {0}, {{0}},
       {PLAY_ONE_TWO, "Auto-follow stopped: tile 2's audio file could not be found."}, true, {}},
      {"follow-up whose file is missing",
       {{"One", "one", 1}, {"Two", path("gone.wav"), {}}},
       {0}, {{0}},
       {PLAY_ONE_TWO, "Auto-follow stopped: tile 2's audio file could not be found."}, true, {}},
      {"follow-up removed while the first cue plays",
       {{"One", "one", 1}, {"Two", "two", {}}},
       {0}, {{0}},
       {PLAY_ONE_TWO, NEXT_GONE_STATUS}, true,
       [](Project& p) { p.tiles.resize(1); }},
      {"the playing tile itself removed",
       {{"One", "one", {}}, {"Two", "two", 0}},
       {1}, {{1}},
       {"Playing: Two then One", NO_CUE_STATUS}, false,
       [](Project& p) { p.tiles.resize(1); }},
      {"unnamed tiles are announced by file name",
       {{"", "one", 1}, {"", "two", {}}},
       {0, 1}, {{0}, {0, 1}},
       {"Playing: one then two", "Auto cue: two", NO_CUE_STATUS}, false, {}},
  };
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    set_tiles(c.tiles);
    // The first expected tile is also the one to click. The case with the removed playing tile
    // starts at index 1 for this reason.
    const int start = c.played.front();
    show_->post({ShowCommand::Kind::play_tile, start});
    // Runs the command without a poll, so the start and its events are settled before the project
    // is changed below.
    show_->process_commands();
    Seen seen;
    absorb(seen);
    // Changing the project after the announcement shows that the follow-up is looked up again when
    // the cue ends. "One then Two" has been announced, but with tile 2 gone the chain stops. If
    // the playing tile itself is gone, its follow-up is gone with it, and the chain ends without
    // an error.
    if (c.while_playing) c.while_playing(*project_);
    poll_until_idle(seen);
    EXPECT_EQ(seen.played, c.played);
    EXPECT_EQ(seen.histories, c.histories);
    EXPECT_EQ(seen.statuses, c.statuses);
    EXPECT_EQ(seen.last_error, c.ends_in_error);
    EXPECT_TRUE(seen.clock_cleared_last);
    // The chain must be empty at the end, also because the next case runs on the same controller
    // and would otherwise inherit tiles as already played.
    EXPECT_TRUE(show_->auto_follow_history().empty());
  }
}

TEST_F(ShowControllerTest, AStartThatCannotPlayChangesNothingOrSaysWhy) {
  // Tile 0 can play. The others fail in different ways: no file name, a file that doesn't exist,
  // and a file that exists but holds no audio.
  set_tiles({{"Steady", "steady", {}}, {"None", "", {}}, {"Gone", path("gone.wav"), {}},
             {"Broken", path("not-audio.wav"), {}}});
  testing::write_file_bytes(path("not-audio.wav"), "this is not audio");
  // Outside the grid: refused without a word.
  for (int index : {-1, 4, 99}) {
    // -1 and 4 lie just outside the four tiles on either side. No event at all is expected, since
    // there is no tile to report on.
    EXPECT_FALSE(show_->start_tile_playback(index, false));
    EXPECT_TRUE(show_->take_events().empty());
  }
  // An empty status means the text comes from the engine and is only required not to be empty.
  const struct {
    int index;
    std::string status;
  } failures[] = {{1, FILE_NOT_FOUND_STATUS}, {2, FILE_NOT_FOUND_STATUS}, {3, ""}};
  // While a cue plays it goes on, chain and clock included; without one the
  // tiles show nothing playing and the clock is cleared.
  for (const bool playing : {true, false}) {
    SCOPED_TRACE(playing ? "a cue plays" : "nothing plays");
    if (playing) {
      ASSERT_TRUE(show_->start_tile_playback(0, false));
    } else {
      show_->stop_audio();
    }
    // Throws away the events of the start or stop above, so that the statuses counted below belong
    // to the failures.
    show_->take_events();
    for (const auto& f : failures) {
      SCOPED_TRACE(f.index);
      EXPECT_FALSE(show_->start_tile_playback(f.index, false));
      Seen seen;
      absorb(seen);
      // One failure gives exactly one status: the window is told once, not by both the controller
      // and the engine.
      ASSERT_EQ(seen.statuses.size(), 1u);
      if (!f.status.empty()) {
        EXPECT_EQ(seen.statuses[0], f.status);
      }
      EXPECT_FALSE(seen.statuses[0].empty()) << "the engine's refusal is shown";
      EXPECT_TRUE(seen.last_error);
      EXPECT_TRUE(seen.played.empty());
      if (playing) {
        // The running cue's clock must not be cleared by a failed start, as it still has a time to
        // show.
        EXPECT_FALSE(seen.clock_cleared_last);
        EXPECT_EQ(show_->auto_follow_history(), std::vector<int>{0});
        EXPECT_EQ(live_->current_tile_id(), "show-1:0") << "the cue that plays goes on";
        EXPECT_TRUE(live_->is_playing());
      } else {
        EXPECT_TRUE(seen.clock_cleared_last);
        EXPECT_TRUE(show_->auto_follow_history().empty());
        EXPECT_EQ(live_->current_tile_id(), "");
      }
    }
  }
  // No project at all.
  project_.reset();
  // Without a project there is no tile to name, so the call is refused silently, like an index
  // outside the grid.
  EXPECT_FALSE(show_->start_tile_playback(0, false));
  EXPECT_TRUE(show_->take_events().empty());
}

TEST_F(ShowControllerTest, ALoopingTileNeverStartsItsFollowUpAndAClickStartsANewChain) {
  // The stored record drops a follow-up on a looping tile; one in memory must
  // still not run.
  set_tiles({{"One", "one", 1, true}, {"Two", "two", 2}, {"Three", "three", {}}});
  ASSERT_TRUE(show_->start_tile_playback(0, false));
  Seen seen;
  absorb(seen);
  // The announcement still names Two, although the looping tile will not hand over to it.
  EXPECT_EQ(seen.statuses, std::vector<std::string>{"Looping: One then Two"});
  // A hundred polls of 10 ms last at least a second, so the file has passed its end several times
  // and had every chance to trigger the follow-up.
  for (int i = 0; i < 100; ++i) {  // three times the tone's length
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    show_->poll();
  }
  absorb(seen);
  EXPECT_EQ(seen.played, std::vector<int>{0});
  EXPECT_EQ(live_->current_tile_id(), "show-1:0") << "still looping";
  // A click during a chain starts a chain of its own.
  show_->post({ShowCommand::Kind::play_tile, 1});
  show_->process_commands();
  // The chain is {1}, not {0, 1}: a click discards the old chain, which also makes tiles of the
  // old chain playable again.
  EXPECT_EQ(show_->auto_follow_history(), std::vector<int>{1});
  poll_until_idle(seen);
  // seen was not reset, so the 0 is from the looping start and 1 and 2 from the new chain.
  EXPECT_EQ(seen.played, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(seen.statuses.back(), NO_CUE_STATUS);
}

TEST_F(ShowControllerTest, ClockAndTileIdsBelongToTheCurrentProjectOnly) {
  set_tiles({{"One", "steady", {}}, {"Two", "two", {}}});
  // An id is the project id, a colon and an index within the grid. Trailing characters as in 1x, a
  // missing number and an index past the last tile give nothing. show-10:1 guards against
  // comparing just the beginning of the project id.
  const struct {
    std::string id;
    std::optional<int> index;
  } ids[] = {{"show-1:0", 0}, {"show-1:1", 1}, {"show-1:2", std::nullopt}, {"show-1:-1", std::nullopt},
             {"show-1:1x", std::nullopt}, {"show-1:", std::nullopt}, {"other:0", std::nullopt},
             {"preview", std::nullopt}, {"", std::nullopt}, {"show-10:1", std::nullopt}};
  for (const auto& c : ids) EXPECT_EQ(show_->tile_index_from_id(c.id), c.index) << c.id;

  // No cue has started yet, so there is no clock at all, rather than one at zero.
  EXPECT_EQ(show_->clock_values(), std::nullopt);
  ASSERT_TRUE(show_->start_tile_playback(0, false));
  const std::optional<ShowClock> clock = show_->clock_values();
  ASSERT_TRUE(clock);
  EXPECT_EQ(clock->total, "00:06");
  EXPECT_EQ(clock->position, "00:00");
  EXPECT_FALSE(clock->paused);
  // Another project opened while the cue plays: the clock is not its own.
  project_->project_id = "other";
  EXPECT_EQ(show_->clock_values(), std::nullopt);
  // Turns the missing clock into an event: the window is told to clear the display instead of
  // keeping the last time it drew.
  show_->refresh_clock();
  Seen seen;
  absorb(seen);
  EXPECT_TRUE(seen.clock_cleared_last);
  show_->stop_audio();
}

// --------------------------------------------------------------- Fade All

TEST_F(ShowControllerTest, FadeAllLowersTheLiveLevelToSilenceAndLeavesThePreviewPlaying) {
  // The faded tile has a follow-up on purpose, so that the check for no further starts has
  // something to catch.
  set_tiles({{"Loop", "steady", 1, true}, {"Two", "two", {}}});
  show_->set_fade_all_seconds(1.0);
  MonitorRecorder live_rec("live.monitor", *dir_ / "fade_live.wav");
  MonitorRecorder phones_rec("phones.monitor", *dir_ / "fade_phones.wav");
  // The preview loops the same file on its own output, so it can only fall silent if the fade
  // wrongly reaches it.
  ASSERT_TRUE(preview_->play("preview", path("steady.wav"), 0.0, std::nullopt, 0, 0, true).ok);
  ASSERT_TRUE(show_->start_tile_playback(0, false));
  // Half a second at full level gives about ten 50 ms windows to measure the loudness from before
  // the fade begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  show_->take_events();

  show_->post({ShowCommand::Kind::fade_all});
  show_->process_commands();
  EXPECT_TRUE(show_->is_fading());
  Seen seen;
  absorb(seen);
  EXPECT_EQ(seen.statuses, std::vector<std::string>{FADING_STATUS});
  poll_until_idle(seen, 5.0);
  EXPECT_EQ(seen.statuses.back(), STOPPED_STATUS);
  EXPECT_FALSE(seen.last_error);
  EXPECT_TRUE(seen.played.empty()) << "no follow-up after a fade";
  EXPECT_NEAR(live_->volume(), 1.0, 1e-6) << "the operator's volume is back for the next cue";
  EXPECT_EQ(preview_->current_tile_id(), "preview") << "the preview is not faded";
  // Recorded after the stop, so the live file ends with silence; the check on last_sounding needs
  // at least one quiet window after the fade.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Recording live = live_rec.finish();
  const Recording phones = phones_rec.finish();
  preview_->stop();

  // Level in 50 ms windows: full, then falling over about a second to
  // silence. The sink may drop a window now and then under load, so the fade
  // is measured from the last full window to the last sounding one.
  const auto env = live.envelope(0, static_cast<std::size_t>(live.rate / 20));
  const double loud = *std::max_element(env.begin(), env.end());
  ASSERT_GT(loud, 0.6);
  std::ptrdiff_t last_full = -1, last_sounding = -1;
  // Both indexes keep the latest match. A dropped window before the fade is therefore passed over,
  // as louder windows after it move last_full on.
  for (std::size_t i = 0; i < env.size(); ++i) {
    if (env[i] >= loud * 0.9) last_full = static_cast<std::ptrdiff_t>(i);
    if (env[i] >= 0.01) last_sounding = static_cast<std::ptrdiff_t>(i);
  }
  ASSERT_GE(last_full, 0);
  ASSERT_LT(last_sounding + 1, static_cast<std::ptrdiff_t>(env.size())) << "the fade ends in silence";
  // Windows to seconds, at 20 windows a second: with last_full 12 and last_sounding 31 the fade
  // took 19 / 20 = 0.95 s.
  const double fade_seconds = static_cast<double>(last_sounding - last_full) / 20.0;
  EXPECT_GE(fade_seconds, 0.6);
  EXPECT_LE(fade_seconds, 1.6);
  // Halfway through, the level is about half: a ramp, not a late cut.
  const double middle = env[static_cast<std::size_t>((last_full + last_sounding) / 2)];
  EXPECT_GT(middle, loud * 0.2);
  EXPECT_LT(middle, loud * 0.8);
  // The preview played through the whole fade at its full level.
  const auto [p_first, p_last] = phones.active_span(0, 0.1f);
  // The half second before the fade and the one-second fade make 1.5 s that the preview has to
  // sound.
  EXPECT_GE(static_cast<double>(p_last - p_first) / phones.rate, 1.5);
}

TEST_F(ShowControllerTest, ASecondFadeAllStopsAtOnceAndACueAfterItPlaysAtFullVolume) {
  set_tiles({{"Loop", "steady", {}, true}, {"Two", "two", {}}});
  // A ten-second fade cannot finish within the short waits here, so the stop further down must
  // come from the second Fade All.
  show_->set_fade_all_seconds(10.0);
  show_->set_live_volume(0.7);
  ASSERT_TRUE(show_->start_tile_playback(0, false));
  // Faded once it is heard (a cue faded before its first sample just ends).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  show_->fade_all();
  ASSERT_TRUE(show_->is_fading());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  show_->poll();
  EXPECT_TRUE(live_->is_fading()) << "the engine fades the voices";
  // The operator's volume and the fade are separate levels. If the fade lowered this one, the next
  // cue would start too quietly or the slider would move.
  EXPECT_NEAR(live_->volume(), 0.7, 1e-6) << "the operator's volume is not the fade";
  // Removes the fading status, so that the stopped status can be checked as the one and only event
  // text after the second command.
  show_->take_events();
  show_->post({ShowCommand::Kind::fade_all});
  show_->process_commands();
  EXPECT_FALSE(show_->is_fading());
  EXPECT_EQ(live_->current_tile_id(), "");
  EXPECT_NEAR(live_->volume(), 0.7, 1e-6);
  Seen seen;
  absorb(seen);
  EXPECT_EQ(seen.statuses, std::vector<std::string>{STOPPED_STATUS});

  // A click during a fade cancels it: the new cue plays at the operator's volume.
  ASSERT_TRUE(show_->start_tile_playback(0, false));
  show_->fade_all();
  // The new value must survive the end of the fade: a fade that put back the 0.7 it began with
  // would undo the operator's move.
  show_->set_live_volume(0.5);  // the slider moved during the fade
  // Starting a tile directly is enough to end the fade; no stop is needed before it.
  ASSERT_TRUE(show_->start_tile_playback(1, false));
  EXPECT_FALSE(show_->is_fading());
  EXPECT_NEAR(live_->volume(), 0.5, 1e-6);
  poll_until_idle(seen);
  EXPECT_EQ(seen.statuses.back(), NO_CUE_STATUS);

  // Fade All with nothing playing ends as Stop does, without touching the preview.
  show_->fade_all();
  EXPECT_FALSE(show_->is_fading());
  seen = {};
  absorb(seen);
  EXPECT_EQ(seen.statuses, std::vector<std::string>{STOPPED_STATUS});
}

TEST_F(ShowControllerTest, FadeAllSecondsAreKeptWithinTheirLimits) {
  // The limits are 0.1 and 10 seconds. NaN needs its own treatment, because its comparisons are
  // false and an ordinary clamp would let it through; it ends at 10, as infinity does.
  const struct {
    double in;
    double out;
  } cases[] = {{2.5, 2.5}, {0.01, 0.1}, {-3, 0.1}, {60, 10.0}, {std::nan(""), 10.0},
               {INFINITY, 10.0}};
  for (const auto& c : cases) {
    show_->set_fade_all_seconds(c.in);
    EXPECT_DOUBLE_EQ(show_->fade_all_seconds(), c.out) << c.in;
  }
}

// ------------------------------------------------------------- the queue

TEST_F(ShowControllerTest, CommandsPostedFromOtherThreadsRunOnTheLoopThreadInOrder) {
  set_tiles({{"Loop", "steady", {}, true}, {"Two", "two", {}}, {"Three", "three", {}}});
  std::mutex m;
  std::condition_variable cv;
  int wakes = 0;
  // post() calls this on the thread that posts, so the counter is guarded by the mutex and the
  // test waits on the condition variable.
  show_->set_wake([&] {
    std::lock_guard lock(m);
    ++wakes;
    cv.notify_all();
  });
  const std::thread::id loop_thread = std::this_thread::get_id();
  std::atomic<bool> ran_elsewhere{false};
  // The engine's calls happen where process_commands runs: the poster only queues.
  std::thread remote([&] {
    show_->post({ShowCommand::Kind::play_tile, 0});
    show_->post({ShowCommand::Kind::play_tile, 2});
    show_->post({ShowCommand::Kind::play_tile, 1});
    // Read on the posting thread right after the posts. A tile id here would mean that post() had
    // started playback itself instead of queuing it.
    if (!live_->current_tile_id().empty()) ran_elsewhere = true;
  });
  remote.join();
  {
    std::unique_lock lock(m);
    // One wake-up is expected per post, so none of the three commands can be left waiting for a
    // later one.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return wakes == 3; }));
  }
  EXPECT_FALSE(ran_elsewhere);
  // The wake-ups alone start nothing; playback waits for process_commands() on the loop's thread.
  EXPECT_EQ(live_->current_tile_id(), "");
  ASSERT_EQ(std::this_thread::get_id(), loop_thread);
  show_->process_commands();
  Seen seen;
  absorb(seen);
  EXPECT_EQ(seen.played, (std::vector<int>{0, 2, 1})) << "in the order posted";
  // Tile 1 was posted last, so it is the current one after the whole queue has run.
  EXPECT_EQ(live_->current_tile_id(), "show-1:1");

  // Many posters at once: every command runs exactly once; a stop posted by
  // each after its own plays leaves the show stopped.
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, because the loop changes it while the threads already started are
    // still running.
    posters.emplace_back([&, t] {
      // Gives each thread another order of tiles: for t = 1 it is 1, 2, 0, 1, 2.
      for (int i = 0; i < 5; ++i) show_->post({ShowCommand::Kind::play_tile, (t + i) % 3});
      show_->post({ShowCommand::Kind::stop});
    });
  }
  for (auto& p : posters) p.join();
  show_->process_commands();
  seen = {};
  absorb(seen);
  // Four threads with five plays each make 20 starts, however the threads interleave. Fewer would
  // mean a lost command, more a repeated one.
  EXPECT_EQ(seen.played.size(), 20u) << ::testing::PrintToString(seen.statuses);
  // Each thread posts its stop after its plays, so the last command in the queue is a stop
  // whichever thread finishes last.
  EXPECT_EQ(seen.statuses.back(), STOPPED_STATUS);
  EXPECT_EQ(live_->current_tile_id(), "");
  // The wake function refers to the mutex, condition variable and counter on this stack, so it
  // must be removed before they go out of scope.
  show_->set_wake({});
}

TEST_F(ShowControllerTest, TheEnginesEndOfPlaybackWakesTheLoopBeforeThePoll) {
  set_tiles({{"One", "one", 1}, {"Two", "two", {}}});
  std::mutex m;
  std::condition_variable cv;
  bool woken = false;
  show_->set_wake([&] {
    std::lock_guard lock(m);
    woken = true;
    cv.notify_all();
  });
  // Asks for a wake-up when the engine reaches the end of the cue, so a follow-up needn't wait for
  // the next regular poll.
  show_->set_early_wake(true);
  ASSERT_TRUE(show_->start_tile_playback(0, false));
  {
    std::unique_lock lock(m);
    // The tile is started directly, without post(), so the wake-up waited for here comes from the
    // end of the cue.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return woken; }));
  }
  // Only the posted command runs: no poll.
  show_->process_commands();
  EXPECT_EQ(live_->current_tile_id(), "show-1:1") << "the follow-up started from the wake-up";
  // Started by the wake-up, the follow-up still joins the chain like one found by a poll, which
  // keeps the loop rule intact.
  EXPECT_EQ(show_->auto_follow_history(), (std::vector<int>{0, 1}));
  show_->set_early_wake(false);
  show_->stop_audio();
}

// ------------------------------------------------------------- even loudness

// Integrated loudness of what the monitor heard, over its sounding part.
double recorded_lufs(const Recording& rec) {
  // Cuts off the silence before and after the cue, so that the recorder's own lead-in and tail
  // don't take part in the measurement.
  const auto [first, last] = rec.active_span(0, 1e-4f);
  // Minus infinity for silence fails any EXPECT_NEAR against a real level, so a tile that was not
  // heard cannot pass.
  if (last <= first) return -HUGE_VAL;
  LoudnessMeter meter(rec.channels, rec.rate, ClipSpan{}, static_cast<std::int64_t>(rec.frames()));
  // The samples are interleaved, so a frame index has to be multiplied by the channel count: frame
  // 100 of a stereo recording begins at sample 200.
  meter.add(rec.samples.data() + first * rec.channels, 0, static_cast<std::int64_t>(last - first));
  const LoudnessMeasurement m = meter.finish();
  return m.measured() ? m.integrated_lufs : -HUGE_VAL;
}

// Two tiles made at -30 and -12 LUFS, measured, then played through the controller and recorded from the
// live monitor: with Even loudness on both land on the target.
TEST_F(ShowControllerTest, EvenLoudnessPlaysQuietAndLoudTilesAtTheTarget) {
  // A 1 kHz sine in both channels reads about its peak level in LUFS, so -30 dBFS gives a file
  // near -30 LUFS. -D turns off dithering, which would add noise of its own.
  const auto sine = [](const std::string& name, double dbfs) {
    testing::must_run({"sox", "-D", "-n", "-r", "44100", "-c", "2", "-b", "24", path(name), "synth", "2.5", "sine",
                       "1000", "vol", std::to_string(dbfs) + "dB"});
    return path(name);
  };
  const std::string quiet = sine("minus30.wav", -30.0);
  const std::string loud = sine("minus12.wav", -12.0);
  std::map<std::string, LoudnessMeasurement> measured;
  for (const std::string& file : {quiet, loud}) {
    const LoudnessResult result = measure_loudness(file, ClipSpan{});
    ASSERT_TRUE(result.loudness) << result.message;
    measured[file] = *result.loudness;
  }

  // The old controller is destroyed before its successor is built, as both work on the same two
  // engines.
  show_.reset();
  ShowEnvironment environment{[this]() -> const Project* { return project_ ? &*project_ : nullptr; },
                              [](const std::string& file) -> std::optional<std::string> { return file; },
                              [] { return true; }, {}};
  // Hands back the loudness measured above. at() throws for a file that was not measured, so a
  // wrong path shows up instead of playing without a correction.
  environment.tile_loudness = [&measured](const AudioTile&, const std::string& file) {
    return std::optional<LoudnessMeasurement>(measured.at(file));
  };
  show_ = std::make_unique<ShowController>(*live_, *preview_, std::move(environment));

  struct Case {
    const char* name;
    std::optional<double> target;
    double quiet_lufs;
    double loud_lufs;
  };
  // At -18 the quiet tile needs 12 dB more and the loud one 6 dB less; at -23 it is 7 dB more and
  // 11 dB less. With no target the levels stay 18 dB apart, which shows that the files really
  // differ.
  for (const Case& c : {Case{"off: each at its own level", std::nullopt, -30.0, -12.0},
                        Case{"on at -18 LUFS", -18.0, -18.0, -18.0},
                        Case{"on at -23 LUFS (broadcast)", -23.0, -23.0, -23.0}}) {
    SCOPED_TRACE(c.name);
    set_tiles({{"Quiet", quiet, {}}, {"Loud", loud, {}}});
    project_->loudness_target_lufs = c.target;
    std::vector<double> heard;
    for (int index : {0, 1}) {
      // A separate recording for each tile, so that each can be measured on its own.
      MonitorRecorder live_rec("live.monitor", *dir_ / ("even-" + std::to_string(index) + ".wav"));
      show_->post({ShowCommand::Kind::play_tile, index});
      show_->process_commands();
      Seen seen;
      poll_until_idle(seen);
      testing::sleep_seconds(0.1);
      heard.push_back(recorded_lufs(live_rec.finish()));
    }
    EXPECT_NEAR(heard[0], c.quiet_lufs, 0.5);
    EXPECT_NEAR(heard[1], c.loud_lufs, 0.5);
    if (c.target) EXPECT_NEAR(heard[0], heard[1], 0.5);
  }
}

}  // namespace
}  // namespace vantrel
