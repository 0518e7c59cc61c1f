// A sound server that stops answering mid-cue (SIGSTOP of the virtual
// outputs' own server): the cue must end with the not-responding sentence
// instead of "playing" on with a frozen clock, on an ALSA route through the
// server and on a sink route; once the server answers again the route plays.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include <sys/types.h>

#include "audio_support.h"
#include "core/audio/pulse_host.h"
#include "core/audio/routed_audio.h"

namespace vantrel {
namespace {

using testing::TempDir;
using testing::wait_sleeping;

const std::string NOT_RESPONDING =
    "The selected audio output stopped responding. Reconnect it and choose the output again.";

// Stops the sandbox's sound server for its lifetime.
class HungServer {
 public:
  HungServer() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::ifstream in(std::string(runtime ? runtime : "") + "/pulse/pid");
    in >> pid_;
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  ~HungServer() { resume(); }
  HungServer(const HungServer&) = delete;
  HungServer& operator=(const HungServer&) = delete;
  bool stopped() const { return pid_ > 0; }
  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

class HungServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    testing::make_tone_wav(*dir_ / "long.wav", {{5.0, 0.5}}, 44100, 1);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(testing::audio_sandbox_running()) << "run through tools/run-tests (virtual audio outputs)";
  }
  static CueRequest loop_cue() {
    CueRequest c;
    c.tile_id = "a";
    c.file_path = (*dir_ / "long.wav").string();
    c.loop = true;
    return c;
  }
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

}  // namespace
}  // namespace vantrel
