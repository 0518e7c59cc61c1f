// The engine as a show runs it, on the virtual outputs: one kept-open stream,
// follow-ups on the next sample, ramped stops and replacements, Fade All, the
// preview beside it, pre-rolled heads, and a device that goes and comes back.
// What reaches house_speakers is recorded from live.monitor and compared with
// the files sample by sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "audio_support.h"
#include "chain_match.h"
#include "core/audio/routed_audio.h"
#include "core/audio/output_stream.h"
#include "core/audio/sound_file.h"
#include "show_test_support.h"

namespace vantrel {
namespace {

using testing::MonitorRecorder;
using testing::Recording;
using testing::TempDir;
using testing::wait_sleeping;
using testing::ChainMatch;
using testing::left_of;

constexpr int RATE = 44100;
using testing::NOT_RESPONDING;

std::size_t first_above(const std::vector<float>& x, float threshold) {
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::fabs(x[i]) > threshold) return i;
  }
  return x.size();
}

// The signal from 50 ms after it first sounds. The sound server sometimes
// drops the first fraction of a millisecond of a newly connected stream from
// its monitor, which looks like a click at the start; the tests that use this
// judge how a cue ends.
std::vector<float> after_start(const std::vector<float>& x) {
  auto first = std::find_if(x.begin(), x.end(), [](float v) { return std::fabs(v) > 1e-3f; });
  const std::ptrdiff_t settle = RATE / 20;
  return {x.end() - first > settle ? first + settle : x.end(), x.end()};
}

float max_jump(const std::vector<float>& x) {
  float jump = 0.0f;
  for (std::size_t i = 1; i < x.size(); ++i) jump = std::max(jump, std::fabs(x[i] - x[i - 1]));
  return jump;
}

class ShowEngineTest : public testing::VirtualOutputsSuite {
 protected:
  static void SetUpTestSuite() {
    VirtualOutputsSuite::SetUpTestSuite();
    // Three distinct signals: a silence at a join or one signal over another
    // shows as a mismatch against their plain concatenation. Noise, unlike a
    // tone, has one place only where a piece of the recording fits.
    const float levels[] = {0.3f, 0.5f, 0.4f};
    uint32_t seed = 12345;
    for (int i = 0; i < 3; ++i) {
      const std::string wav = path("tone" + std::to_string(i + 1) + ".wav");
      const std::vector<float> noise = testing::noise(static_cast<std::size_t>(RATE * 0.6) * 2, levels[i], seed);
      testing::write_float_wav(wav, noise, RATE, 2);
      testing::encode_ogg(wav, path("tone" + std::to_string(i + 1) + ".ogg"));
      const std::string pcm = path("tone" + std::to_string(i + 1) + "-16.wav");
      testing::write_float_wav(pcm, noise, RATE, 2, SF_FORMAT_PCM_16);
      testing::encode_mp3(pcm, path("tone" + std::to_string(i + 1) + ".mp3"));
    }
    testing::make_tone_wav(path("full.wav"), {{10.0, 1.0, 1000.0}}, RATE, 1);
    testing::make_tone_wav(path("level.wav"), {{10.0, 0.8, 1000.0}}, RATE, 1);
    testing::write_float_wav(path("dc6.wav"), std::vector<float>(RATE * 5, 0.6f), RATE, 1);
    testing::write_float_wav(path("dc3.wav"), std::vector<float>(RATE * 5, 0.3f), RATE, 1);
  }
  void SetUp() override {
    VirtualOutputsSuite::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(phones_.empty());
  }

  // Records live.monitor while `act` runs; an overloaded machine makes the
  // virtual sink drop audio now and then, and such a recording is made again.
  template <class Act>
  Recording record(Act act, bool allow_silence_inside = false) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      const std::filesystem::path file = recording("rec");
      MonitorRecorder live("live.monitor", file);
      act();
      testing::sleep_seconds(0.2);
      Recording rec = live.finish();
      if (const char* keep = std::getenv("VANTREL_KEEP_RECORDINGS")) {
        std::filesystem::copy_file(file, std::filesystem::path(keep) / file.filename(),
                                   std::filesystem::copy_options::overwrite_existing);
      }
      if (allow_silence_inside || !rec.has_dropout(0)) return rec;
      std::cout << "the virtual sink dropped audio; recording again\n";
    }
    ADD_FAILURE() << "every recording had a dropout";
    return {};
  }
};

// 1 -> 2 -> 3 as follow-ups: the recording is the three files back to back,
// sample for sample (no silence, no overlap, nothing cut), pre-rolled or not.
TEST_F(ShowEngineTest, AChainPlaysAsOneSignal) {
  struct Case {
    std::string ext;
    bool preroll;
  };
  for (const Case& c : {Case{"wav", false}, Case{"wav", true}, Case{"ogg", false}, Case{"ogg", true},
                        Case{"mp3", false}, Case{"mp3", true}}) {
    SCOPED_TRACE(c.ext + (c.preroll ? " pre-rolled" : ""));
    std::vector<CueRequest> cues;
    std::vector<std::string> files;
    for (int i = 1; i <= 3; ++i) {
      cues.push_back(cue("t" + std::to_string(i), "tone" + std::to_string(i) + "." + c.ext));
      files.push_back(cues.back().file_path);
    }
    const ChainMatch m = match_chain(testing::chain_of(files), RATE, [&](std::vector<float>& heard) {
      RoutedAudioManager engine(1.0, house_);
      if (c.preroll) {
        engine.preroll(cues);
        ASSERT_TRUE(wait_sleeping([&] { return engine.has_preroll(cues[2].file_path, 0.0); }, 10.0));
      }
      std::vector<PlaybackEvent> events;
      int ends = 0;
      const Recording rec = record(
          [&] {
            ASSERT_TRUE(engine.play(cues[0]).ok);
            ASSERT_TRUE(engine.queue_follow_up(cues[1]).ok);
            // The controller arms the next follow-up once it learns of a hand-over.
            bool armed_third = false;
            ASSERT_TRUE(wait_sleeping(
                [&] {
                  const bool ended = engine.refresh_playback_state();
                  for (auto& e : engine.take_events()) events.push_back(e);
                  if (!armed_third && engine.current_tile_id() == "t2") {
                    EXPECT_TRUE(engine.queue_follow_up(cues[2]).ok);
                    armed_third = true;
                  }
                  ends += ended ? 1 : 0;
                  return ended;
                },
                10.0));
          },
          /*allow_silence_inside=*/true);
      EXPECT_EQ(ends, 1);
      EXPECT_EQ(engine.last_playback_error(), "");
      ASSERT_EQ(events.size(), 3u);
      EXPECT_EQ(events[0].kind, PlaybackEvent::Kind::HandedOver);
      EXPECT_EQ(events[0].previous_tile_id, "t1");
      EXPECT_EQ(events[0].tile_id, "t2");
      EXPECT_EQ(events[1].tile_id, "t3");
      EXPECT_EQ(events[2].kind, PlaybackEvent::Kind::Ended);
      EXPECT_EQ(events[2].tile_id, "t3");
      heard = left_of(rec);
    });
    if (HasFatalFailure()) return;
    EXPECT_TRUE(m.matched) << m.why;
    EXPECT_TRUE(m.joins_heard) << m.why << "a dropout of the virtual sink hid a join in every recording";
  }
}

// A click on another tile: the new cue sounds at once beside the old one's
// 5 ms ramp. Constant levels make both readable: 0.6, then 0.6 + 0.3 falling
// to 0.3 over the ramp, with never a gap.
TEST_F(ShowEngineTest, AReplacedCueRampsOutWhileTheNewOneStarts) {
  const Recording rec = record([&] {
    RoutedAudioManager engine(1.0, house_);
    ASSERT_TRUE(engine.play(cue("a", "dc6.wav", true)).ok);
    testing::sleep_seconds(0.5);
    ASSERT_TRUE(engine.play(cue("b", "dc3.wav", true)).ok);
    testing::sleep_seconds(0.5);
    engine.stop();
  });
  const std::vector<float> heard = left_of(rec);
  const std::size_t first_b = [&] {
    for (std::size_t i = first_above(heard, 0.5f); i < heard.size(); ++i) {
      if (heard[i] > 0.7f) return i;
    }
    return heard.size();
  }();
  ASSERT_LT(first_b, heard.size()) << "the two cues never sounded together";
  EXPECT_NEAR(heard[first_b - 1], 0.6f, 0.01f) << "the old cue played until the new one came";
  EXPECT_NEAR(heard[first_b], 0.9f, 0.02f) << "the new cue came in whole on the next sample";
  std::size_t ramp = 0;
  while (first_b + ramp < heard.size() && heard[first_b + ramp] > 0.31f) ++ramp;
  EXPECT_GE(ramp, 200u);
  EXPECT_LE(ramp, 230u) << "a 5 ms ramp is 221 frames";
  for (std::size_t i = first_b + 1; i < first_b + ramp; ++i) {
    ASSERT_LT(std::fabs(heard[i] - heard[i - 1]), 0.01f) << "the ramp jumps at " << i - first_b;
  }
  EXPECT_NEAR(heard[first_b + ramp + 1000], 0.3f, 0.01f);
}

TEST_F(ShowEngineTest, StoppingAFullScaleToneLeavesNoClick) {
  const Recording rec = record([&] {
    RoutedAudioManager engine(1.0, house_);
    ASSERT_TRUE(engine.play(cue("a", "full.wav")).ok);
    testing::sleep_seconds(0.5);
    engine.stop();
    EXPECT_EQ(engine.get_playback_mode(), "stopped");
  });
  const std::vector<float> heard = left_of(rec);
  EXPECT_GT(rec.peak(0), 0.6f);
  // A 1 kHz full-scale sine moves at most 0.143 between samples; a cut would
  // jump by up to 1.
  EXPECT_LT(max_jump(after_start(heard)), 0.16f);
  EXPECT_LT(rec.peak(0, rec.frames() - RATE / 10), 1e-4f) << "silent after the stop";
}

TEST_F(ShowEngineTest, FadeAllFallsOverItsTimeAndASecondOneStopsAtOnce) {
  for (const bool second : {false, true}) {
    SCOPED_TRACE(second ? "pressed twice" : "pressed once");
    bool reported_end = false;
    std::string mode, error;
    const Recording rec = record([&] {
      RoutedAudioManager engine(1.0, house_);
      ASSERT_TRUE(engine.play(cue("loop", "level.wav", true)).ok);
      testing::sleep_seconds(0.5);
      engine.fade_all(1.0);
      EXPECT_TRUE(engine.is_fading());
      EXPECT_EQ(engine.get_playback_mode(), "playing") << "a fading cue still plays";
      if (second) {
        testing::sleep_seconds(0.3);
        engine.fade_all(1.0);
      }
      reported_end = wait_sleeping([&] { return engine.refresh_playback_state(); }, 3.0);
      EXPECT_FALSE(engine.is_fading());
      mode = engine.get_playback_mode();
      error = engine.last_playback_error();
    });
    EXPECT_TRUE(reported_end);
    EXPECT_EQ(error, "");
    EXPECT_EQ(mode, "stopped");
    // Level in 10 ms windows: full, then falling, then silent.
    const auto env = rec.envelope(0, RATE / 100);
    std::size_t full_end = 0, silent = 0;
    for (std::size_t i = 0; i < env.size(); ++i) {
      if (env[i] > 0.78) full_end = i;
    }
    for (std::size_t i = full_end; i < env.size(); ++i) {
      if (env[i] < 0.005) {
        silent = i;
        break;
      }
    }
    ASSERT_GT(silent, full_end);
    const double fall_seconds = static_cast<double>(silent - full_end) / 100.0;
    if (!second) {
      EXPECT_NEAR(fall_seconds, 1.0, 0.05);
      // Halfway through, half the level.
      EXPECT_NEAR(env[full_end + 50], 0.4, 0.05);
    } else {
      EXPECT_NEAR(fall_seconds, 0.3, 0.1) << "the second press ends the fade";
      if (std::fabs(fall_seconds - 0.3) > 0.1) {
        for (std::size_t i = 0; i < env.size(); ++i) std::cout << env[i] << (i % 20 == 19 ? "\n" : " ");
      }
      // The last windows before silence still carry most of the 0.3 s level:
      // the stop was a ramp of a few milliseconds, not a continued fade.
      EXPECT_GT(env[silent - 2], 0.4);
    }
    EXPECT_LT(max_jump(after_start(left_of(rec))), 0.16f) << "the fade and the stop do not click";
  }
}

TEST_F(ShowEngineTest, ThePreviewPlaysOnThroughALiveFadeAll) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    MonitorRecorder phones("phones.monitor", recording("phones"));
    MonitorRecorder house("live.monitor", recording("live"));
    {
      RoutedAudioManager live(1.0, house_);
      RoutedAudioManager preview(1.0, phones_, false);
      ASSERT_TRUE(preview.play(cue("p", "level.wav", true)).ok);
      ASSERT_TRUE(live.play(cue("l", "level.wav", true)).ok);
      testing::sleep_seconds(0.3);
      live.fade_all(0.2);
      EXPECT_FALSE(preview.is_fading());
      testing::sleep_seconds(0.6);
      EXPECT_TRUE(live.refresh_playback_state());
      EXPECT_FALSE(preview.refresh_playback_state());
      EXPECT_TRUE(preview.is_playing());
      testing::sleep_seconds(0.2);
    }
    const Recording heard = phones.finish();
    const Recording rec = house.finish();
    if (heard.has_dropout(0) || rec.has_dropout(0)) {
      std::cout << "the virtual sink dropped audio; recording again\n";
      continue;
    }
    const auto [first, last] = rec.active_span(0, 0.001f);
    const auto [p_first, p_last] = heard.active_span(0, 0.001f);
    // The two recorders start at different moments, so each is judged alone.
    EXPECT_GT(last - first, RATE / 5);
    EXPECT_LT(last - first, RATE * 0.65) << "the live output faded out";
    EXPECT_GT(p_last - p_first, RATE * 0.95) << "the preview played on throughout";
    const auto env = heard.envelope(0, RATE / 100);
    for (std::size_t w = p_first / (RATE / 100) + 1; w + 1 < p_last / (RATE / 100); ++w) {
      ASSERT_GT(env[w], 0.7) << "the preview dipped at " << w * 10 << " ms";
    }
    return;
  }
  ADD_FAILURE() << "every recording had a dropout";
}

TEST_F(ShowEngineTest, FollowUpsAreRefusedOrClearedAsTheShowRequires) {
  RoutedAudioManager engine(1.0, house_);
  EXPECT_FALSE(engine.queue_follow_up(cue("b", "tone2.wav")).ok) << "nothing plays";
  ASSERT_TRUE(engine.play(cue("loop", "level.wav", true)).ok);
  EXPECT_FALSE(engine.queue_follow_up(cue("b", "tone2.wav")).ok) << "a loop has no end";
  ASSERT_TRUE(engine.play(cue("a", "tone1.wav")).ok);
  const AudioResult missing = engine.queue_follow_up(cue("b", "nothing-here.wav"));
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.message, "The selected audio file could not be found.");
  // A queued follow-up is dropped by a new click and by a stop.
  ASSERT_TRUE(engine.queue_follow_up(cue("b", "tone2.wav")).ok);
  ASSERT_TRUE(engine.play(cue("c", "tone3.wav")).ok);
  ASSERT_TRUE(wait_sleeping([&] { return engine.refresh_playback_state(); }, 5.0));
  std::vector<PlaybackEvent> events = engine.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, PlaybackEvent::Kind::Ended);
  EXPECT_EQ(events[0].tile_id, "c");
  ASSERT_TRUE(engine.play(cue("a", "tone1.wav")).ok);
  ASSERT_TRUE(engine.queue_follow_up(cue("b", "tone2.wav")).ok);
  engine.stop();
  testing::sleep_seconds(1.0);
  EXPECT_FALSE(engine.refresh_playback_state());
  EXPECT_TRUE(engine.take_events().empty());
  EXPECT_EQ(engine.current_tile_id(), "");
}

TEST_F(ShowEngineTest, CueGainIsAppliedBeforeTheVolume) {
  RoutedAudioManager engine(0.5, house_);
  struct Case {
    double db;
    double volume;
    double level;  // of the 0.8 tone
  };
  // Above the tile's own +6 dB the gain reaches +18 dB (Even loudness adds up
  // to +12 dB), no further: +30 dB plays as +18 dB.
  for (const Case c : {Case{0.0, 0.5, 0.4}, Case{-6.0206, 0.5, 0.2}, Case{-80.0, 0.5, 0.004},
                       Case{30.0, 0.01, 0.8 * 0.01 * 7.943}}) {
    SCOPED_TRACE(c.db);
    engine.set_volume(c.volume);
    CueRequest request = cue("g", "level.wav");
    request.gain_db = c.db;
    const Recording rec = record([&] {
      ASSERT_TRUE(engine.play(request).ok);
      testing::sleep_seconds(0.4);
      engine.stop();
    });
    const auto [first, last] = rec.active_span(0, 0.001f);
    ASSERT_GT(last, first + RATE / 5);
    EXPECT_NEAR(rec.amplitude(0, first + RATE / 20, first + RATE / 5), c.level, 0.01);
    EXPECT_NEAR(engine.gain_db(), 0.0, 1e-9) << "idle after the stop";
  }
}

// Decoder threads of this process, by their kernel name.
int decoder_threads() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "Vantrel decoder") ++count;
  }
  return count;
}

TEST_F(ShowEngineTest, ReplacedAndStoppedLoopsLeaveNoDecoderBehind) {
  // A looping cue's decoder never runs out of file: unless it is told to
  // stop, every replaced loop keeps its thread and ring for the whole show.
  RoutedAudioManager engine(1.0, house_);
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(engine.play(cue("loop" + std::to_string(i), "level.wav", true)).ok);
    testing::sleep_seconds(0.05);
    if (i % 3 == 2) engine.stop();
  }
  engine.stop();
  ASSERT_TRUE(engine.play(cue("last", "level.wav", true)).ok);
  // The poll retires what has ramped out.
  EXPECT_TRUE(wait_sleeping(
      [&] {
        engine.refresh_playback_state();
        return decoder_threads() <= 1;
      },
      5.0))
      << decoder_threads() << " decoders run for one playing cue";
  engine.stop();
}

TEST_F(ShowEngineTest, PreRollKeepsThirtyHeadsUnderFourMebibytes) {
  TempDir local;
  std::vector<CueRequest> cues;
  for (int i = 0; i < 30; ++i) {
    const std::string file = (local / ("t" + std::to_string(i) + ".wav")).string();
    std::filesystem::copy_file(path(i % 2 ? "tone1.wav" : "level.wav"), file);
    cues.push_back({"t" + std::to_string(i), file, 0.1 * (i % 3)});
  }
  RoutedAudioManager engine(1.0, house_);
  engine.preroll(cues);
  ASSERT_TRUE(wait_sleeping([&] {
    return std::all_of(cues.begin(), cues.end(),
                       [&](const CueRequest& c) { return engine.has_preroll(c.file_path, c.start_seconds); });
  }, 20.0));
  std::cout << "30 heads hold " << engine.preroll_bytes() << " bytes\n";
  EXPECT_LT(engine.preroll_bytes(), 4u * 1024 * 1024);
  EXPECT_GT(engine.preroll_bytes(), 30u * 32 * 1024);

  // An edited tile (another start) and a replaced file are rolled again; the
  // rest are kept.
  std::filesystem::remove(cues[0].file_path);
  testing::make_tone_wav(cues[0].file_path, {{0.5, 0.2}}, RATE, 1);
  EXPECT_FALSE(engine.has_preroll(cues[0].file_path, 0.0)) << "a changed file's head is not used";
  cues[1].start_seconds = 0.3;
  engine.preroll(cues);
  ASSERT_TRUE(wait_sleeping([&] {
    return engine.has_preroll(cues[0].file_path, 0.0) && engine.has_preroll(cues[1].file_path, 0.3);
  }, 10.0));
  EXPECT_FALSE(engine.has_preroll(cues[1].file_path, 0.1));

  // A pre-rolled cue plays as any other.
  ASSERT_TRUE(engine.play(cues[2]).ok);
  EXPECT_TRUE(engine.is_playing());
  engine.drop_preroll();
  EXPECT_EQ(engine.preroll_bytes(), 0u);
  EXPECT_FALSE(engine.has_preroll(cues[3].file_path, cues[3].start_seconds));
}

// The stream an engine keeps open while idle does not block a device
// refresh; one that plays still does.
TEST_F(ShowEngineTest, ARefreshClosesIdleStreamsOnly) {
  RoutedAudioManager engine(1.0, house_);
  ASSERT_TRUE(engine.play(cue("a", "tone1.wav", true)).ok);
  const AudioResult refused = refresh_output_devices();
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message, "Stop live playback and preview before refreshing audio outputs.");
  engine.stop();
  EXPECT_TRUE(engine.stream_open());
  const AudioResult refreshed = refresh_output_devices();
  EXPECT_TRUE(refreshed.ok) << refreshed.message;
  EXPECT_FALSE(engine.stream_open());
  EXPECT_EQ(detail::stream_reservations(), 0);
  EXPECT_TRUE(engine.play(cue("a", "tone1.wav")).ok) << "the next cue opens the route again";
}

TEST_F(ShowEngineTest, AnOutputThatGoesAndComesBackIsReopenedByTheNextCue) {
  testing::ExtraOutput extra("returning_sink", "returning_output");
  ASSERT_TRUE(refresh_output_devices().ok);
  const std::string id = detail::device_id("ALSA", "returning_output");
  RoutedAudioManager engine(0.8, id);
  ASSERT_TRUE(engine.open_stream().ok);
  EXPECT_TRUE(engine.stream_open());
  ASSERT_TRUE(engine.play(cue("a", "level.wav", true)).ok);
  testing::sleep_seconds(0.3);
  extra.remove_sink();
  const auto removed = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_sleeping([&] { return engine.refresh_playback_state(); }, 5.0));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - removed).count(), 1.0);
  const std::vector<std::string> reasons = {
      NOT_RESPONDING,
      "Audio playback was interrupted by the output device. Check the connection and try again.",
      "Audio playback repeatedly missed output deadlines. Check the output connection and close other busy "
      "applications.",
  };
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), engine.last_playback_error()), reasons.end())
      << engine.last_playback_error();
  const std::vector<PlaybackEvent> events = engine.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, PlaybackEvent::Kind::Failed);
  EXPECT_EQ(events[0].message, engine.last_playback_error());
  EXPECT_FALSE(engine.stream_open());
  EXPECT_FALSE(engine.play(cue("a", "level.wav", true)).ok) << "nothing to play to";

  const auto r = testing::run_command({"pactl", "load-module", "module-null-sink", "sink_name=returning_sink"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  const std::string module = r.output.substr(0, r.output.find_first_of("\r\n"));
  const AudioResult again = engine.play(cue("a", "level.wav", true));
  EXPECT_TRUE(again.ok) << again.message;
  testing::sleep_seconds(0.3);
  EXPECT_FALSE(engine.refresh_playback_state()) << engine.last_playback_error();
  EXPECT_TRUE(engine.is_playing());
  engine.shutdown();
  testing::run_command({"pactl", "unload-module", module});
}

}  // namespace
}  // namespace vantrel
