// A sound server that stops answering mid-cue (SIGSTOP of the virtual
// outputs' own server): the cue must end with the not-responding sentence
// instead of "playing" on with a frozen clock, on an ALSA route through the
// server and on a sink route; once the server answers again the route plays.
// A GO on a route away from the server (the test run's JACK server) never
// waits for it, and one through it fails in the server's time limit instead
// of hanging; closing a hung stream leaves every other output free.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include <sys/types.h>

#include "audio_support.h"
#include "core/audio/pulse_host.h"
#include "core/audio/routed_audio.h"
#include "midi_test_support.h"

namespace vantrel {
namespace {

using testing::TempDir;
using testing::wait_sleeping;

using testing::NOT_RESPONDING;

// Before PortAudio's first scan: its JACK host then offers the test run's
// server ("system"), a route that never touches the sound server.
const bool JACK_ROUTE = testing::use_test_jack_server();

// Stops the sandbox's sound server for its lifetime.
class HungServer {
 public:
  HungServer() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::ifstream in(std::string(runtime ? runtime : "") + "/pulse/pid");
    in >> pid_;
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  ~HungServer() {
    stop_guard_.store(true);
    if (guard_.joinable()) guard_.join();
    resume();
  }
  HungServer(const HungServer&) = delete;
  HungServer& operator=(const HungServer&) = delete;
  bool stopped() const { return pid_ > 0; }
  // Lets the server go on after `seconds` from another thread, so a call
  // that would wait until then still returns; `resumed()` tells whether it
  // returned only because of that.
  void resume_after(double seconds) {
    guard_ = std::thread([this, seconds] {
      for (int i = 0; i < seconds * 100 && !stop_guard_.load(); ++i) testing::sleep_seconds(0.01);
      if (!stop_guard_.load()) {
        resumed_.store(true);
        ::kill(pid_, SIGCONT);
      }
    });
  }
  bool resumed() const { return resumed_.load(); }
  void resume() {
    stop_guard_.store(true);
    if (guard_.joinable()) guard_.join();
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
  std::thread guard_;
  std::atomic<bool> stop_guard_{false};
  std::atomic<bool> resumed_{false};
};

class HungServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    testing::make_tone_wav(*dir_ / "long.wav", {{5.0, 0.5}}, 44100, 1);
    // The JACK server's own rate: a stream there opens at the file's.
    testing::make_tone_wav(*dir_ / "long48.wav", {{5.0, 0.5}}, 48000, 1);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(testing::audio_sandbox_running()) << "run through tools/run-tests (virtual audio outputs)";
  }
  static CueRequest loop_cue(const char* file = "long.wav") {
    CueRequest c;
    c.tile_id = "a";
    c.file_path = (*dir_ / file).string();
    c.loop = true;
    return c;
  }
  static std::string jack_route() { return JACK_ROUTE ? testing::output_id_named("system") : std::string(); }
  inline static TempDir* dir_ = nullptr;
};

TEST_F(HungServerTest, ACueOnAHungServerEndsAsNotRespondingAndTheRoutePlaysOnceItAnswers) {
  for (const std::string route : {"house_speakers", "sink live"}) {
    SCOPED_TRACE(route);
    const std::string id = route == "house_speakers" ? testing::output_id_named("house_speakers")
                                                     : detail::device_id("PulseAudio", "live");
    ASSERT_FALSE(id.empty());
    RoutedAudioManager engine(1.0, id);
    ASSERT_TRUE(engine.play(loop_cue()).ok);
    // Heard for a while first (a fresh stream on the virtual sinks may wait
    // a second or two before it flows): a healthy output never trips the
    // watchdog.
    bool failed = false;
    ASSERT_TRUE(wait_sleeping(
        [&] {
          failed = failed || engine.refresh_playback_state();
          return failed || engine.get_segment_elapsed().value_or(0.0) > 1.0;
        },
        6.0));
    ASSERT_FALSE(failed) << engine.last_playback_error();
    {
      HungServer hung;
      ASSERT_TRUE(hung.stopped()) << "no pid file of the sandbox's server";
      ASSERT_TRUE(wait_sleeping([&] { return engine.refresh_playback_state(); }, 6.0))
          << "the cue still \"plays\" on a server that takes no audio";
      EXPECT_EQ(engine.last_playback_error(), NOT_RESPONDING);
      const auto events = engine.take_events();
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].kind, PlaybackEvent::Kind::Failed);
      EXPECT_EQ(events[0].message, NOT_RESPONDING);
      EXPECT_EQ(engine.get_playback_mode(), "stopped");
      EXPECT_FALSE(engine.stream_open());
    }
    // The server answers again: the next cue plays on a fresh stream.
    ASSERT_TRUE(engine.play(loop_cue()).ok);
    EXPECT_TRUE(wait_sleeping([&] { return engine.get_segment_elapsed().value_or(0.0) > 0.2; }, 5.0));
    EXPECT_FALSE(engine.refresh_playback_state()) << engine.last_playback_error();
    engine.stop();
  }
}

TEST_F(HungServerTest, AGoOnARouteAwayFromAHungServerStartsWithoutAskingIt) {
  const std::string jack = jack_route();
  if (jack.empty()) GTEST_SKIP() << "no JACK server for the test run (tools/run-tests starts one)";
  RoutedAudioManager engine(1.0, jack);
  HungServer hung;
  ASSERT_TRUE(hung.stopped()) << "no pid file of the sandbox's server";
  const int asked = detail::server_connections_on_this_thread();
  // The first GO opens the route: it looks the device up as well.
  const AudioResult r = engine.play(loop_cue("long48.wav"));
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(detail::server_connections_on_this_thread(), asked) << "the GO waited on a server its route does not use";
  // Heard through its own route while the server is still stopped.
  EXPECT_TRUE(wait_sleeping([&] { return engine.get_segment_elapsed().value_or(0.0) > 0.3; }, 3.0));
  EXPECT_FALSE(engine.refresh_playback_state()) << engine.last_playback_error();
  engine.stop();
}

TEST_F(HungServerTest, AGoThroughAHungServerFailsAsNotRespondingInsteadOfWaiting) {
  // A named sink, and the default sink the route follows (which the server
  // is asked for first).
  for (const char* route : {"house_speakers", "default"}) {
    SCOPED_TRACE(route);
    const std::string id = testing::output_id_named(route, "ALSA");
    ASSERT_FALSE(id.empty());
    RoutedAudioManager engine(1.0, id);
    HungServer hung;
    ASSERT_TRUE(hung.stopped()) << "no pid file of the sandbox's server";
    hung.resume_after(10.0);
    const AudioResult r = engine.play(loop_cue());
    EXPECT_FALSE(hung.resumed()) << "the GO waited until the server answered again";
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, NOT_RESPONDING);
    EXPECT_FALSE(engine.stream_open());
  }
}

TEST_F(HungServerTest, ClosingAStreamOnAHungServerLeavesEveryOtherOutputFree) {
  const std::string jack = jack_route();
  if (jack.empty()) GTEST_SKIP() << "no JACK server for the test run (tools/run-tests starts one)";
  // ALSA's plug-in to the sandbox's server named outright: a PortAudio
  // stream, whose stop waits for the server.
  testing::AsoundrcAddition far("pcm.far_speakers {\n    type pulse\n    server \"" +
                                std::string(std::getenv("PULSE_SERVER")) + "\"\n    device \"live\"\n}\n");
  const std::string far_id = testing::output_id_named("far_speakers", "ALSA");
  ASSERT_FALSE(far_id.empty());
  auto hung_engine = std::make_unique<RoutedAudioManager>(1.0, far_id);
  ASSERT_TRUE(hung_engine->play(loop_cue()).ok);
  ASSERT_TRUE(wait_sleeping([&] { return hung_engine->get_segment_elapsed().value_or(0.0) > 0.5; }, 5.0));
  RoutedAudioManager other(1.0, jack);
  std::atomic<bool> closed{false};
  {
    HungServer hung;
    ASSERT_TRUE(hung.stopped()) << "no pid file of the sandbox's server";
    hung.resume_after(10.0);
    // The engine goes away as a hung output's stream does, on a thread of
    // its own.
    std::thread closer([&] {
      hung_engine.reset();
      closed.store(true);
    });
    testing::sleep_seconds(0.3);
    const AudioResult r = other.play(loop_cue("long48.wav"));
    const bool close_pending = !closed.load();
    EXPECT_FALSE(hung.resumed()) << "the GO waited for the hung stream's close";
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_TRUE(close_pending) << "the hung stream closed at once: nothing shown";
    EXPECT_TRUE(wait_sleeping([&] { return other.get_segment_elapsed().value_or(0.0) > 0.3; }, 3.0));
    hung.resume();
    closer.join();
  }
  other.stop();
}

}  // namespace
}  // namespace vantrel
