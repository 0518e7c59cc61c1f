// The playback engine on the virtual outputs: what a cue plays to
// house_speakers is recorded from live.monitor and measured, while
// phones.monitor must stay silent.
#include "core/audio/routed_audio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>

#include "audio_support.h"
#include "core/audio/output_stream.h"
#include "core/audio/sound_file.h"

namespace vantrel {
namespace {

using testing::MonitorRecorder;
using testing::Recording;
using testing::TempDir;
using testing::ToneSegment;
using testing::wait_sleeping;

// Drives a real playback engine against virtual outputs and judges it by the recorded sound as
// well as by its reported state. The fixture builds tone files once for the suite, and record_cue
// plays a cue to its natural end while both monitors record. The tests then compare recorded
// levels and lengths with numbers worked out from the known tones. Tests that need no recording
// poll refresh_playback_state, which returns true for an ended playback, and read positions,
// messages and the reservation count. That count must be zero before and after a test, so engines
// are locals that die before TearDown runs.
constexpr int RATE = 44100;
// This is a complete message, while PLAY_FAILED is a prefix: the expected reason is appended to
// it, so its trailing space has to stay.
const std::string NOT_FOUND = "The selected audio file could not be found.";
const std::string PLAY_FAILED = "Vantrel could not play that audio. ";

// The sound files live in one static directory shared by the suite, because encoding them for
// every test would be wasted work. gtest builds a new fixture object per test, so the output ids
// and the recording counter start afresh while the directory stays.
class RoutedAudioTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must come first: path() dereferences dir_, and the calls below use it.
    dir_ = new TempDir();
    // Three levels one second each, so the recorded level tells which part of
    // the file played.
    testing::make_tone_wav(path("steps.wav"), {{1.0, 0.2}, {1.0, 0.8}, {1.0, 0.4}});
    // Two seconds at one level in stereo. The MP3 and Ogg files are encoded from this one, so a
    // test can expect the same 0.8 from all three formats.
    testing::make_tone_wav(path("level.wav"), {{2.0, 0.8}}, RATE, 2);
    testing::encode_mp3(path("level.wav"), path("level.mp3"));
    testing::encode_ogg(path("level.wav"), path("level.ogg"));
    testing::make_tone_wav(path("long.wav"), {{10.0, 0.3}});
    // The MP3's header promises three seconds; half of the file is missing.
    testing::make_tone_wav(path("cut.wav"), {{3.0, 0.5}});
    testing::encode_mp3(path("cut.wav"), path("full.mp3"));
    testing::truncate_copy(path("full.mp3"), path("cut.mp3"), std::filesystem::file_size(path("full.mp3")) / 2);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Valid only between SetUpTestSuite and TearDownTestSuite, while dir_ points to a directory.
  static std::string path(const std::string& name) { return (*dir_ / name).string(); }

  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so without the sandbox no cue is
    // played.
    ASSERT_TRUE(testing::audio_sandbox_running()) << "run through tools/run-tests (virtual audio outputs)";
    house_ = testing::output_id_named("house_speakers");
    phones_ = testing::output_id_named("operator_phones");
    ASSERT_FALSE(house_.empty());
    // Tests compare the count with absolute numbers such as 1, which only works when it starts
    // from zero.
    ASSERT_EQ(detail::stream_reservations(), 0);
  }
  // Many tests never call shutdown, so this also checks that destroying an engine gives its
  // reservation back.
  void TearDown() override { EXPECT_EQ(detail::stream_reservations(), 0) << "a reservation was left behind"; }

  // Plays to house_speakers and waits for the natural end, recording both
  // virtual outputs; returns the live recording. The sink itself drops audio
  // now and then on an overloaded machine; such a recording is made again.
  Recording record_cue(RoutedAudioManager& engine, const std::string& file, double start, std::optional<double> end,
                       double fade_in = 0.0, double fade_out = 0.0, double gain_db = 0.0) {
    // Only a dropout leads to another attempt. The EXPECT failures inside the loop stay on record
    // even if a later attempt is good, so retrying cannot hide a wrong result.
    for (int attempt = 0; attempt < 4; ++attempt) {
      // The counter also advances on a retry, so an attempt never writes over the files of an
      // earlier one in the same test.
      const std::string name = std::to_string(recordings_++);
      // Both recorders are created before play and finished after the end, so the whole cue falls
      // inside their recordings.
      MonitorRecorder live("live.monitor", *dir_ / ("live" + name + ".wav"));
      MonitorRecorder phones("phones.monitor", *dir_ / ("phones" + name + ".wav"));
      const AudioResult r = engine.play("cue", file, start, end, fade_in, fade_out, false, gain_db);
      EXPECT_TRUE(r.ok) << r.message;
      // The poll that returns true also uses up the report of the end, so callers of record_cue
      // must not wait for that end again.
      EXPECT_TRUE(wait_sleeping([&] { return engine.refresh_playback_state(); }, 30.0)) << "the cue never ended";
      EXPECT_EQ(engine.last_playback_error(), "");
      testing::sleep_seconds(0.2);  // what the sink still plays out
      const Recording silent = phones.finish();
      EXPECT_LT(silent.peak(0), 1e-4f) << "operator_phones must stay silent";
      EXPECT_LT(silent.peak(1), 1e-4f);
      Recording rec = live.finish();
      if (!rec.has_dropout(0)) return rec;
      std::cout << "the virtual sink dropped audio; recording again\n";
    }
    // ADD_FAILURE does not leave the function. The test is marked as failed here and the caller
    // goes on with an empty recording.
    ADD_FAILURE() << "every recording had a dropout";
    return {};
  }

  static TempDir* dir_;
  std::string house_, phones_;
  int recordings_ = 0;
};
TempDir* RoutedAudioTest::dir_ = nullptr;

// Start and length (in seconds) of the recorded signal. The recorder loses
// the first few tens of milliseconds of every new stream on the virtual sink
// (aplay loses 60 ms the same way), so checks are anchored on the end.
std::pair<double, double> span_seconds(const Recording& r, float threshold = 0.01f) {
  // Only the first channel is searched. At a rate of 44100, a span from frame 4410 to frame 48510
  // gives a start of 0.1 s and a length of 1.0 s.
  const auto [first, last] = r.active_span(0, threshold);
  return {static_cast<double>(first) / r.rate, static_cast<double>(last - first) / r.rate};
}

TEST_F(RoutedAudioTest, PlaysTheClipRangeAtTheChosenVolume) {
  RoutedAudioManager engine(1.0, house_);
  struct Case {
    double volume;
    double expected_level;
  };
  // The clip is the 0.8 section of steps.wav. At volume 0.5 it should measure 0.4, while its
  // neighbours would measure 0.1 and 0.2, so a leak from either side is far outside the 0.02
  // tolerance.
  for (const Case c : {Case{1.0, 0.8}, Case{0.5, 0.4}}) {
    SCOPED_TRACE(c.volume);
    engine.set_volume(c.volume);
    const Recording rec = record_cue(engine, path("steps.wav"), 1.0, 2.0);
    const auto [start, length] = span_seconds(rec);
    // The upper limit is tight because extra length would mean audio from outside the clip. The
    // lower one is looser because the recorder loses the beginning of a stream.
    EXPECT_LE(length, 1.02) << "only the clip plays";
    EXPECT_GE(length, 0.9);
    const std::size_t from = static_cast<std::size_t>(start * rec.rate);
    const std::size_t to = static_cast<std::size_t>((start + length) * rec.rate);
    // Every 10 ms has the middle second's level: neither neighbour leaks in.
    for (std::size_t w = from + 441; w + 882 < to; w += 441) {
      // A window is 441 frames, 10 ms at 44100. The loop starts one window after the detected
      // start and keeps a window clear before the end, so a partly filled window at either edge is
      // not measured.
      ASSERT_NEAR(rec.amplitude(0, w, w + 441), c.expected_level, 0.02) << "at " << (w - from) / 44100.0 << " s";
      ASSERT_NEAR(rec.amplitude(1, w, w + 441), c.expected_level, 0.02) << "mono reaches both channels";
    }
  }
}

TEST_F(RoutedAudioTest, FadesShapeTheRecordedEnvelope) {
  RoutedAudioManager engine(1.0, house_);
  const Recording rec = record_cue(engine, path("level.wav"), 0.0, std::nullopt, 0.5, 0.5);
  // A fade starts from silence, so the usual threshold would find the edges late. The envelope
  // climbs 0.8 in 0.5 s: it reaches 0.01 after about 6 ms but 0.004 after 2.5 ms, which makes the
  // end a better anchor.
  const auto [start, length] = span_seconds(rec, 0.004f);
  EXPECT_LE(length, 2.02);
  EXPECT_GE(length, 1.9);
  const double end = start + length;
  auto level_at = [&](double t) {  // level over 10 ms around t seconds into the cue
    // The cue's zero is found by counting its two seconds back from the recorded end. With an end
    // at 2.3 s, t = 0.25 is looked up at 0.55 s of the recording.
    const auto centre = static_cast<std::size_t>((end - 2.0 + t) * rec.rate);
    // 220 frames before and 221 from the centre on make a window of 441 frames.
    return rec.amplitude(0, centre - 220, centre + 221);
  };
  // The fades are straight lines. At 0.125 s a quarter of the fade-in is done: 0.25 * 0.8 = 0.2.
  // The fade-out starts at 1.5 s, so at 1.625 s three quarters of the level are left: 0.75 * 0.8 =
  // 0.6.
  const double checkpoints[][2] = {{0.125, 0.2}, {0.25, 0.4}, {0.375, 0.6}, {1.0, 0.8},
                                   {1.625, 0.6}, {1.75, 0.4}, {1.875, 0.2}};
  for (const auto& [t, level] : checkpoints) EXPECT_NEAR(level_at(t), level, 0.03) << "at " << t << " s";
}

// The cue's own level multiplies the samples before the master volume:
// -6 dB is half the amplitude, +6 dB twice it, on top of volume 0.5.
TEST_F(RoutedAudioTest, CueLevelScalesTheRecordedAmplitude) {
  RoutedAudioManager engine(1.0, house_);
  auto level_of = [&](double gain_db) {
    const Recording rec = record_cue(engine, path("level.wav"), 0.0, 1.0, 0.0, 0.0, gain_db);
    const auto [start, length] = span_seconds(rec, 0.004f);
    // Measures a quarter of a second starting 0.3 s into the one-second clip, well away from both
    // of its ends.
    const auto from = static_cast<std::size_t>((start + 0.3) * rec.rate);
    return rec.amplitude(0, from, from + rec.rate / 4);
  };
  // The reference is taken at volume 1.0 and 0 dB. The later checks divide by it, so they test the
  // ratio and not the exact level of the file.
  const double unity = level_of(0.0);
  EXPECT_NEAR(unity, 0.8, 0.03);
  EXPECT_NEAR(level_of(-6.0) / unity, 0.501, 0.02);
  engine.set_volume(0.25);
  // +6 dB is a factor of 10^(6/20) = 1.995, so 0.8 becomes about 1.6, above full scale, before
  // volume 0.25 brings it to 0.4. If the samples were clipped at 1.0 between the two steps, the
  // ratio would be about 0.31 instead of 0.499.
  EXPECT_NEAR(level_of(6.0) / unity, 0.25 * 1.995, 0.02);
}

TEST_F(RoutedAudioTest, EveryFormatPlays) {
  RoutedAudioManager engine(1.0, house_);
  for (const char* name : {"level.wav", "level.mp3", "level.ogg"}) {
    SCOPED_TRACE(name);
    // Starting at 0.5 s makes the compressed formats begin in the middle of the file as well. The
    // clip is half a second long.
    const Recording rec = record_cue(engine, path(name), 0.5, 1.0);
    const auto [start, length] = span_seconds(rec);
    EXPECT_LE(length, 0.52);
    EXPECT_GE(length, 0.4);
    // The measured window ends 0.35 s after the detected start, so it fits even into the shortest
    // length accepted above, 0.4 s.
    const auto from = static_cast<std::size_t>((start + 0.1) * rec.rate);
    EXPECT_NEAR(rec.amplitude(0, from, from + rec.rate / 4), 0.8, 0.03);
    EXPECT_NEAR(rec.amplitude(1, from, from + rec.rate / 4), 0.8, 0.03);
  }
}

TEST_F(RoutedAudioTest, LoopingFadesEveryPassAndNeverEnds) {
  RoutedAudioManager engine(1.0, house_);
  MonitorRecorder live("live.monitor", *dir_ / "loop.wav");
  // A pass lasts 0.4 s: 0.1 s of fade-in, 0.2 s at full level and 0.1 s of fade-out. The dip
  // between two passes is what the count below relies on.
  ASSERT_TRUE(engine.play("loop", path("level.wav"), 0.2, 0.6, 0.1, 0.1, true).ok);
  EXPECT_TRUE(engine.loop_enabled());
  std::vector<double> elapsed;
  // 40 polls of 50 ms take at least two seconds and see a pass about eight times, so a restart is
  // hard to miss.
  for (int i = 0; i < 40; ++i) {
    EXPECT_FALSE(engine.refresh_playback_state()) << "a loop never ends by itself";
    elapsed.push_back(engine.get_segment_elapsed().value_or(-1));
    testing::sleep_seconds(0.05);
  }
  EXPECT_TRUE(engine.is_playing());
  engine.stop();
  const Recording rec = live.finish();
  // Count passes: the level rises from the fade's silence to full each time.
  const auto env = rec.envelope(0, rec.rate / 100);
  int rises = 0;
  // Two thresholds keep a wobble from counting twice. After a rise above 0.7 the level must drop
  // below 0.15 before another rise counts.
  bool low = true;
  for (double level : env) {
    if (low && level > 0.7) {
      ++rises;
      low = false;
    } else if (!low && level < 0.15) {
      low = true;
    }
  }
  EXPECT_GE(rises, 4) << "about five passes of 0.4 s in two seconds";
  int restarts = 0;
  // Elapsed time grows within a pass, so a smaller value than the one before means that a new pass
  // has begun.
  for (std::size_t i = 1; i < elapsed.size(); ++i) restarts += elapsed[i] < elapsed[i - 1] ? 1 : 0;
  EXPECT_GE(restarts, 3) << "elapsed time restarts on every pass";
  // Elapsed time is measured from the segment's start: had it counted from the start of the file,
  // it would run up to 0.6.
  for (double e : elapsed) EXPECT_LE(e, 0.4);
}

TEST_F(RoutedAudioTest, NaturalEndIsReportedOnceAndLeavesTheEngineIdle) {
  RoutedAudioManager engine(0.8, house_);
  // Without an end time the cue runs to the end of the three-second file, here for half a second.
  ASSERT_TRUE(engine.play("p:0", path("steps.wav"), 2.5).ok);
  EXPECT_EQ(engine.current_tile_id(), "p:0");
  EXPECT_EQ(engine.current_file_path(), path("steps.wav"));
  EXPECT_EQ(detail::stream_reservations(), 1);
  ASSERT_TRUE(wait_sleeping([&] { return engine.refresh_playback_state(); }, 10.0));
  EXPECT_EQ(engine.last_playback_error(), "");
  // The wait above already took the report of this end, so a second call must return false.
  EXPECT_FALSE(engine.refresh_playback_state());
  EXPECT_EQ(engine.get_playback_mode(), "stopped");
  EXPECT_EQ(engine.current_tile_id(), "");
  EXPECT_EQ(engine.current_file_path(), "");
  EXPECT_EQ(engine.segment_end_ms(), 0);
  EXPECT_FALSE(engine.get_playback_position().has_value());
  // The output stays open for the next cue until the engine closes.
  EXPECT_TRUE(engine.stream_open());
  EXPECT_EQ(detail::stream_reservations(), 1);
  engine.shutdown();
  EXPECT_FALSE(engine.stream_open());
  EXPECT_EQ(detail::stream_reservations(), 0);
}

// The window is woken by the listener instead of waiting for its next poll.
TEST_F(RoutedAudioTest, FinishedListenerWakesOncePerPlaybackThatEndsByItself) {
  RoutedAudioManager engine(0.8, house_);
  // Atomic because the listener is called on another thread: the wait below only reads this
  // counter, and the count still rises.
  std::atomic<int> calls{0};
  engine.set_finished_listener([&] { calls.fetch_add(1); });
  struct Case {
    std::string file;
    double start;
    bool failed;
  };
  for (const Case& c : {Case{path("steps.wav"), 2.7, false}, Case{path("cut.mp3"), 0.0, true}}) {
    SCOPED_TRACE(c.file);
    calls = 0;
    ASSERT_TRUE(engine.play("cue", c.file, c.start).ok);
    // This wait does not call refresh_playback_state, so the listener has to fire without any
    // polling of the engine.
    ASSERT_TRUE(wait_sleeping([&] { return calls.load() > 0; }, 10.0)) << "the listener was never called";
    // By the time the listener runs, the end is there to be seen.
    EXPECT_TRUE(engine.refresh_playback_state());
    EXPECT_EQ(!engine.last_playback_error().empty(), c.failed) << engine.last_playback_error();
    // Leaves time for a wrong second call to arrive before the count is checked.
    testing::sleep_seconds(0.3);
    EXPECT_EQ(calls.load(), 1);
  }

  // Ends the controller causes itself are not reported.
  calls = 0;
  ASSERT_TRUE(engine.play("cue", path("long.wav")).ok);
  ASSERT_TRUE(engine.play("cue", path("steps.wav")).ok);  // replaces long.wav
  testing::sleep_seconds(0.2);
  engine.stop();
  testing::sleep_seconds(0.3);
  EXPECT_EQ(calls.load(), 0);

  // After shutdown the listener is gone: a later end does not reach it.
  engine.shutdown();
  // An engine can play again after shutdown, but it no longer has the listener. The last 0.2 s of
  // the file are enough to reach a natural end.
  ASSERT_TRUE(engine.play("cue", path("steps.wav"), 2.8).ok);
  ASSERT_TRUE(wait_sleeping([&] { return engine.refresh_playback_state(); }, 10.0));
  testing::sleep_seconds(0.2);
  EXPECT_EQ(calls.load(), 0);
}

// Stops and destruction racing the stream's own end: under ThreadSanitizer
// this shows any unsynchronised hand-over or use after free.
TEST_F(RoutedAudioTest, FinishedListenerIsSafeAgainstStopsAndDestructionRacingTheEnd) {
  // Declared outside the loop so that it outlives every engine whose listener refers to it.
  std::atomic<int> calls{0};
  int plays = 0;
  for (int i = 0; i < 12; ++i) {
    auto engine = std::make_unique<RoutedAudioManager>(0.8, house_);
    engine->set_finished_listener([&] { calls.fetch_add(1); });
    // A 50 ms clip ends around the moment of the stop or the destruction.
    ASSERT_TRUE(engine->play("cue", path("steps.wav"), 2.95).ok);
    ++plays;
    // The delay goes from 0 to 100 ms in steps of 20, on both sides of the clip's 50 ms. Together
    // with i % 3 below, stop comes after 0 or 60 ms, shutdown after 20 or 80 ms, and plain
    // destruction after 40 or 100 ms, each pairing twice.
    testing::sleep_seconds(0.02 * (i % 6));
    if (i % 3 == 0) engine->stop();
    if (i % 3 == 1) engine->shutdown();
    engine.reset();
  }
  // Only an upper bound can be checked: a stop that beats the end means no call, and a playback
  // that ends by itself gives one.
  EXPECT_LE(calls.load(), plays);
}

TEST_F(RoutedAudioTest, PositionsStandStillWhilePaused) {
  RoutedAudioManager engine(0.8, house_);
  EXPECT_EQ(engine.pause().message, "No audio is playing right now.");
  ASSERT_TRUE(engine.play("cue", path("long.wav"), 2.0, 8.0).ok);
  EXPECT_EQ(engine.get_segment_duration(), 6.0);
  // Resume is refused while the cue is playing, just as pause is refused when nothing plays or the
  // cue is already paused.
  EXPECT_EQ(engine.resume().message, "No paused audio is available to resume.");
  ASSERT_TRUE(wait_sleeping([&] { return engine.get_segment_elapsed().value_or(0) > 0.2; }, 5.0));
  ASSERT_TRUE(engine.pause().ok);
  EXPECT_EQ(engine.get_playback_mode(), "paused");
  EXPECT_TRUE(engine.is_paused());
  testing::sleep_seconds(0.1);  // buffers already handed over are counted by now
  const auto position = engine.get_playback_position();
  const auto elapsed = engine.get_segment_elapsed();
  const auto remaining = engine.get_segment_remaining();
  testing::sleep_seconds(0.4);
  EXPECT_EQ(engine.get_playback_position(), position);
  EXPECT_EQ(engine.get_segment_elapsed(), elapsed);
  EXPECT_EQ(engine.get_segment_remaining(), remaining);
  // The tolerance lets the two values differ by one millisecond.
  EXPECT_NEAR(*position, 2.0 + *elapsed, 0.0011) << "position counts from the file's start";
  EXPECT_NEAR(*elapsed + *remaining, 6.0, 0.0011);
  EXPECT_EQ(engine.pause().message, "No audio is playing right now.");
  ASSERT_TRUE(engine.resume().ok);
  // Both sides are optionals. An empty one compares as less than any value, so a playback that
  // ended instead of resuming could not satisfy this wait.
  ASSERT_TRUE(wait_sleeping([&] { return engine.get_segment_elapsed() > elapsed; }, 5.0));
  EXPECT_TRUE(engine.is_playing());
  engine.stop();
  EXPECT_EQ(engine.get_playback_mode(), "stopped");
}

TEST_F(RoutedAudioTest, TimesAreCleanedAndFadesCapped) {
  RoutedAudioManager engine(0.8, house_);
  struct Case {
    std::string file;
    double start;
    std::optional<double> end;
    double fade_in, fade_out;
    int64_t start_ms, end_ms, fade_in_ms, fade_out_ms;
  };
  // In the later rows, a 10 s fade is limited to 4 s although the clip is longer. A start of -2
  // becomes 0, an end of 99 becomes the file's 3 s, and a negative fade becomes 0. Two fades of
  // 0.75 s do not fit into 1 s, so each becomes 500 ms and together they fill the clip.
  const std::vector<Case> cases = {
      {"steps.wav", 1.0, 2.0, 4.0, 4.0, 1000, 2000, 500, 500},  // each capped to 1 s, then halved
      {"long.wav", 0.0, std::nullopt, 10.0, 0.0, 0, 10000, 4000, 0},
      {"steps.wav", -2.0, 99.0, -1.0, 0.25, 0, 3000, 0, 250},
      {"steps.wav", 0.0, 1.0, 0.75, 0.75, 0, 1000, 500, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + std::to_string(c.start));
    const AudioResult r = engine.play("cue", path(c.file), c.start, c.end, c.fade_in, c.fade_out);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(engine.segment_start_ms(), c.start_ms);
    EXPECT_EQ(engine.segment_end_ms(), c.end_ms);
    EXPECT_EQ(engine.fade_in_ms(), c.fade_in_ms);
    EXPECT_EQ(engine.fade_out_ms(), c.fade_out_ms);
    EXPECT_EQ(engine.get_segment_duration(), (c.end_ms - c.start_ms) / 1000.0);
    EXPECT_FALSE(engine.loop_enabled());
  }
  engine.stop();
}

TEST_F(RoutedAudioTest, AFailedStartLeavesThePreviousCuePlaying) {
  TempDir local;
  testing::make_tone_wav(local / "three.wav", {{0.5, 0.5}}, RATE, 3);
  testing::write_file_bytes(local / "notes.wav", "not audio at all\n");
  std::vector<float> nan_samples(RATE, 0.1f);
  // The bad sample is near the beginning, so it is found before play returns. Damage further into
  // a file, as in cut.mp3, shows up only while the cue is running.
  nan_samples[100] = std::numeric_limits<float>::quiet_NaN();
  testing::write_float_wav(local / "nan.wav", nan_samples, RATE, 1);
  // A path that exists but is a directory must give the same message as a missing file.
  std::filesystem::create_directory(local / "folder.wav");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();

  struct Case {
    std::string file;
    double start;
    std::optional<double> end;
    double fade_in;
    std::string message;
  };
  // The boundary values are refused too: a start of 3.0 is exactly the length of steps.wav, and an
  // end equal to the start would leave an empty clip.
  const std::vector<Case> cases = {
      {"", 0, std::nullopt, 0, NOT_FOUND},
      {"   ", 0, std::nullopt, 0, NOT_FOUND},
      {(local / "missing.wav").string(), 0, std::nullopt, 0, NOT_FOUND},
      {(local / "folder.wav").string(), 0, std::nullopt, 0, NOT_FOUND},
      {path("steps.wav"), nan, std::nullopt, 0, PLAY_FAILED + "Cue times and fades must be finite numbers."},
      {path("steps.wav"), 0, inf, 0, PLAY_FAILED + "Cue times and fades must be finite numbers."},
      {path("steps.wav"), 0, std::nullopt, nan, PLAY_FAILED + "Cue times and fades must be finite numbers."},
      {path("steps.wav"), 3.0, std::nullopt, 0, PLAY_FAILED + "The cue start time is beyond the end of the file."},
      {path("steps.wav"), 1.0, 1.0, 0, PLAY_FAILED + "The cue end time must be after the start time."},
      {path("steps.wav"), 2.0, 1.0, 0, PLAY_FAILED + "The cue end time must be after the start time."},
      {(local / "three.wav").string(), 0, std::nullopt, 0,
       PLAY_FAILED + "Please use mono or stereo audio for this cue."},
      {(local / "notes.wav").string(), 0, std::nullopt, 0, PLAY_FAILED + "Format not recognised."},
      {(local / "nan.wav").string(), 0, std::nullopt, 0,
       PLAY_FAILED +
           "Audio playback stopped because the file could not be decoded. The audio file contains invalid samples."},
  };
  RoutedAudioManager engine(0.8, house_);
  // Looped, because the two-second file could otherwise end while the table is worked through and
  // the checks for "first" would fail.
  ASSERT_TRUE(engine.play("first", path("level.wav"), 0.0, std::nullopt, 0.0, 0.0, true).ok);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const AudioResult r = engine.play("second", c.file, c.start, c.end, c.fade_in, 0.0);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(engine.get_playback_mode(), "playing");
    EXPECT_EQ(engine.current_tile_id(), "first");
    EXPECT_EQ(detail::stream_reservations(), 1) << "the failed start released its reservation";
  }
  // The failed starts must not look like an ended playback to a caller that polls.
  EXPECT_FALSE(engine.refresh_playback_state());
  ASSERT_TRUE(engine.play("second", path("steps.wav")).ok);
  EXPECT_EQ(engine.current_tile_id(), "second");
  EXPECT_EQ(detail::stream_reservations(), 1) << "the previous playback was stopped and released";
  engine.shutdown();
  EXPECT_EQ(engine.get_playback_mode(), "stopped");
}

// ALSA hw: devices take one stream at a time; a cue change stays on the one
// stream the engine holds.
TEST_F(RoutedAudioTest, ACueChangeOnAOneStreamDeviceKeepsItsOneStream) {
  // A PCM the server rule cannot read plays through PortAudio, as hw: does.
  testing::AsoundrcAddition plug("pcm.house_asym {\n    type asym\n    playback.pcm \"house_speakers\"\n}");
  const std::string route = detail::device_id("ALSA", "house_asym");
  // Switches the one-stream behaviour on for this test only. The destructor restores it even when
  // an ASSERT returns early, and since it is declared before the engines, they are destroyed while
  // the setting is still on.
  struct SingleStream {
    SingleStream() { detail::set_single_stream_devices(true); }
    ~SingleStream() { detail::set_single_stream_devices(false); }
  } seam;
  const int index = resolve_output_device(route).index;
  RoutedAudioManager engine(0.8, route);
  // A second engine on the same route, used to show that the device really refuses another stream.
  RoutedAudioManager other(0.8, route);
  ASSERT_TRUE(engine.play("first", path("long.wav"), 0.0, std::nullopt, 0.0, 0.0, true).ok);
  EXPECT_EQ(detail::open_streams_on(index), 1);

  // Another engine's cue is not ours to stop: that start fails plainly.
  const AudioResult refused = other.play("elsewhere", path("steps.wav"));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message, PLAY_FAILED + "Device unavailable");
  EXPECT_EQ(engine.current_tile_id(), "first");
  EXPECT_TRUE(engine.is_playing());

  const AudioResult changed = engine.play("second", path("steps.wav"));
  // This start could not succeed by opening a second stream, since the device has just refused one
  // to the other engine. The new cue has to go through the stream already held.
  ASSERT_TRUE(changed.ok) << changed.message;
  EXPECT_EQ(engine.current_tile_id(), "second");
  EXPECT_TRUE(engine.is_playing());
  EXPECT_EQ(detail::open_streams_on(index), 1);
  EXPECT_EQ(detail::stream_reservations(), 1);
  engine.stop();
  EXPECT_EQ(detail::open_streams_on(index), 1) << "the stream stays open for the next cue";
  engine.shutdown();
  EXPECT_EQ(detail::open_streams_on(index), 0);
}

TEST_F(RoutedAudioTest, DamageFoundWhilePlayingEndsTheCueWithItsReason) {
  RoutedAudioManager engine(0.8, house_);
  const AudioResult r = engine.play("cue", path("cut.mp3"));
  // The start succeeds because the first half of the file is intact. The error can only come
  // later, when decoding reaches the cut.
  ASSERT_TRUE(r.ok) << r.message;
  ASSERT_TRUE(wait_sleeping([&] { return engine.refresh_playback_state(); }, 10.0));
  EXPECT_EQ(engine.last_playback_error(),
            "Audio playback stopped because the file could not be decoded. The audio file ended unexpectedly and "
            "may be damaged.");
  EXPECT_EQ(engine.get_playback_mode(), "stopped");
  // A later successful start clears the reported reason.
  ASSERT_TRUE(engine.play("cue", path("steps.wav"), 2.8).ok);
  EXPECT_EQ(engine.last_playback_error(), "");
  engine.stop();
}

TEST_F(RoutedAudioTest, RoutesAreResolvedAndGuarded) {
  // With false as the third argument, an empty route means no output at all. The live engine below
  // leaves it out, and for that one an empty route means the default output.
  RoutedAudioManager preview(0.8, "", false);
  EXPECT_EQ(preview.resolved_output_id(), "");
  EXPECT_EQ(preview.play("preview", path("steps.wav")).message,
            PLAY_FAILED + "Choose a dedicated headphone output before previewing audio.");
  const std::string gone = detail::device_id("ALSA", "unplugged");
  EXPECT_EQ(preview.set_output_device(gone).message,
            "The selected audio output is unavailable. Reconnect it or choose another output in Audio settings.");
  // A refused change leaves the earlier route in place, which here is still the empty one.
  EXPECT_EQ(preview.output_id(), "");
  ASSERT_TRUE(preview.set_output_device(phones_).ok);
  EXPECT_EQ(preview.resolved_output_id(), phones_);
  ASSERT_TRUE(preview.play("preview", path("steps.wav")).ok);
  // The route is fixed while a cue plays. Stop has to come first, as it does before the next
  // change.
  EXPECT_EQ(preview.set_output_device(house_).message, "Stop this player's audio before changing its output.");
  EXPECT_EQ(preview.output_id(), phones_);
  preview.stop();
  EXPECT_TRUE(preview.set_output_device("").ok) << "an empty route switches preview off";
  EXPECT_EQ(preview.output_id(), "");

  // Construction accepts an output that does not exist. The problem is reported by play, and
  // choosing another output afterwards makes the same engine usable.
  RoutedAudioManager live(0.8, gone);
  EXPECT_EQ(live.play("p:1", path("steps.wav")).message,
            PLAY_FAILED +
                "The selected audio output is unavailable. Reconnect it or choose another output in Audio settings.");
  ASSERT_TRUE(live.set_output_device("").ok);
  const AudioOutput fallback = resolve_output_device("", true);
  EXPECT_EQ(live.resolved_output_id(), fallback.id);
  ASSERT_TRUE(live.play("p:1", path("steps.wav")).ok);
  EXPECT_EQ(live.resolved_output_id(), fallback.id);
  live.stop();
}

TEST_F(RoutedAudioTest, VolumeRule) {
  struct Case {
    double initial, set, after_initial, after_set;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Finite values are limited to the range 0 to 1: 2.0 becomes 1.0 and -1.0 becomes 0.0. NaN and
  // infinities are not limited but ignored: at construction the volume becomes 0.8, and in
  // set_volume the current value stays, so inf does not turn into full volume.
  for (const Case c : {Case{0.3, 0.6, 0.3, 0.6}, Case{nan, 2.0, 0.8, 1.0}, Case{-1.0, nan, 0.0, 0.0},
                       Case{inf, -inf, 0.8, 0.8}}) {
    RoutedAudioManager engine(c.initial, house_);
    EXPECT_FLOAT_EQ(engine.volume(), c.after_initial);
    engine.set_volume(c.set);
    EXPECT_FLOAT_EQ(engine.volume(), c.after_set);
  }
}

TEST_F(RoutedAudioTest, AnOutputThatVanishesMidCueEndsThePlaybackWithinASecond) {
  // A paused cue keeps its stream running, so it must notice the loss too.
  for (const bool paused : {false, true}) {
    SCOPED_TRACE(paused ? "paused" : "playing");
    // Kept outside the block so that the device list can be checked for this id after the extra
    // output is gone.
    std::string id;
    {
      // Declared before the engine, so the engine is destroyed first and the extra output outlives
      // it.
      testing::ExtraOutput extra("vanishing_sink", "vanishing_output");
      // The new output has to be in the device list before an engine can resolve its id.
      ASSERT_TRUE(refresh_output_devices().ok);
      id = detail::device_id("ALSA", "vanishing_output");
      RoutedAudioManager engine(0.8, id);
      // Looped, so that the cue cannot reach a natural end and any end seen below comes from the
      // lost output.
      const AudioResult r = engine.play("cue", path("long.wav"), 0.0, std::nullopt, 0.0, 0.0, true);
      ASSERT_TRUE(r.ok) << r.message;
      testing::sleep_seconds(0.3);
      if (paused) ASSERT_TRUE(engine.pause().ok);
      ASSERT_EQ(engine.get_playback_mode(), paused ? "paused" : "playing");
      extra.remove_sink();
      const auto removed = std::chrono::steady_clock::now();
      // Polled as the window's timer does; a second is what an operator can
      // be left wondering whether the audience hears anything.
      const bool noticed = wait_sleeping([&] { return engine.refresh_playback_state(); }, 5.0);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - removed).count();
      ASSERT_TRUE(noticed) << "the playback went on after its output vanished";
      std::cout << "ended " << seconds << " s after the output vanished: " << engine.last_playback_error() << "\n";
      EXPECT_LT(seconds, 1.0);
      // The loss can be noticed in more than one way, so any of these three reasons is accepted,
      // but an empty or different one is not.
      const std::vector<std::string> reasons = {
          "The selected audio output stopped responding. Reconnect it and choose the output again.",
          "Audio playback was interrupted by the output device. Check the connection and try again.",
          "Audio playback repeatedly missed output deadlines. Check the output connection and close other busy "
          "applications.",
      };
      EXPECT_NE(std::find(reasons.begin(), reasons.end(), engine.last_playback_error()), reasons.end())
          << engine.last_playback_error();
      EXPECT_EQ(engine.get_playback_mode(), "stopped");
      // After a natural end the engine keeps its stream for the next cue. After a lost output it
      // must let go of it without waiting for shutdown.
      EXPECT_EQ(detail::stream_reservations(), 0);
      // Nothing else may take over the route: the next cue fails plainly.
      const AudioResult again = engine.play("cue", path("long.wav"));
      EXPECT_FALSE(again.ok);
      EXPECT_EQ(detail::stream_reservations(), 0);
    }
    // The sandbox is as before: the extra device is gone after the refresh.
    for (const AudioOutput& d : list_output_devices()) EXPECT_NE(d.id, id);
  }
}

TEST_F(RoutedAudioTest, StoppingACueCutOffFromTheSoundServerDoesNotHang) {
  testing::ExtraOutput extra("dropped_sink", "dropped_output");
  ASSERT_TRUE(refresh_output_devices().ok);
  RoutedAudioManager engine(0.8, detail::device_id("ALSA", "dropped_output"));
  const AudioResult r = engine.play("cue", path("long.wav"), 0.0, std::nullopt, 0.0, 0.0, true);
  ASSERT_TRUE(r.ok) << r.message;
  testing::sleep_seconds(0.3);
  extra.drop_clients();
  testing::sleep_seconds(0.3);
  // ALSA's pulse plugin may go on taking audio from a dead connection, so
  // the playback need not end by itself; stopping it must still work.
  engine.refresh_playback_state();
  // Has to return and leave the engine stopped in both cases. If it blocked on the dead
  // connection, the test would hang here.
  engine.stop();
  EXPECT_EQ(engine.get_playback_mode(), "stopped");
  engine.shutdown();
  EXPECT_EQ(detail::stream_reservations(), 0);
}

}  // namespace
}  // namespace vantrel
