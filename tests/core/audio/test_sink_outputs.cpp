// The sound server's sinks as outputs, on the virtual outputs of
// tools/audio-sandbox (sinks desk = default, live, phones; ALSA PCMs
// house_speakers -> live, operator_phones -> phones): listing, identities,
// which sink a route reaches, and cues played straight to a sink, recorded
// from the sinks' monitors.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio_support.h"
#include "chain_match.h"
#include "core/audio/pulse_host.h"
#include "core/audio/routed_audio.h"
#include "core/audio/output_stream.h"
#include "core/audio/sound_file.h"
#include "show_test_support.h"

#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vantrel {
namespace {

using testing::MonitorRecorder;
using testing::Recording;
using testing::TempDir;
using testing::wait_sleeping;

constexpr int RATE = 44100;
const std::string UNAVAILABLE =
    "The selected audio output is unavailable. Reconnect it or choose another output in Audio settings.";
using testing::NOT_RESPONDING;

std::string sink_id(const std::string& name) { return detail::device_id("PulseAudio", name); }

const AudioOutput* find(const std::vector<AudioOutput>& list, const std::string& hostapi, const std::string& name) {
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const AudioOutput& d) { return d.hostapi == hostapi && d.name == name; });
  return it == list.end() ? nullptr : &*it;
}

// A null sink loaded for one test and unloaded at its end.
class ExtraSink {
 public:
  explicit ExtraSink(const std::string& name, const std::string& description = "") {
    std::vector<std::string> argv = {"pactl", "load-module", "module-null-sink", "sink_name=" + name};
    if (!description.empty()) argv.push_back("sink_properties=device.description=" + description);
    const auto r = testing::run_command(argv);
    if (r.exit_code != 0) throw std::runtime_error("pactl load-module failed: " + r.output);
    module_ = r.output.substr(0, r.output.find_first_of("\r\n"));
  }
  ~ExtraSink() { unload(); }
  ExtraSink(const ExtraSink&) = delete;
  ExtraSink& operator=(const ExtraSink&) = delete;
  void unload() {
    if (module_.empty()) return;
    testing::run_command({"pactl", "unload-module", module_});
    module_.clear();
  }

 private:
  std::string module_;
};

class SinkOutputs : public testing::VirtualOutputsSuite {
 protected:
  static void SetUpTestSuite() {
    VirtualOutputsSuite::SetUpTestSuite();
    testing::make_tone_wav(path("level.wav"), {{2.0, 0.8}}, RATE, 2);
    testing::make_tone_wav(path("long.wav"), {{10.0, 0.5}}, RATE, 1);
    // Noise has one place only where a piece of a recording fits, so a gap
    // or an overlap at a join shows against the plain concatenation.
    const float levels[] = {0.3f, 0.5f, 0.4f};
    uint32_t seed = 777;
    for (int i = 0; i < 3; ++i) {
      const std::vector<float> noise = testing::noise(static_cast<std::size_t>(RATE * 0.6) * 2, levels[i], seed);
      const std::string wav = path("part" + std::to_string(i + 1) + ".wav");
      testing::write_float_wav(wav, noise, RATE, 2);
      testing::encode_ogg(wav, path("part" + std::to_string(i + 1) + ".ogg"));
      const std::string pcm = path("part" + std::to_string(i + 1) + "-16.wav");
      testing::write_float_wav(pcm, noise, RATE, 2, SF_FORMAT_PCM_16);
      testing::encode_mp3(pcm, path("part" + std::to_string(i + 1) + ".mp3"));
    }
    // A slow rise: every frame's level names its place in the file.
    std::vector<float> rise(static_cast<std::size_t>(RISE_FRAMES));
    for (std::size_t i = 0; i < rise.size(); ++i) rise[i] = rise_level(static_cast<int64_t>(i));
    testing::write_float_wav(path("rise.wav"), rise, RATE, 1);
    testing::write_float_wav(path("step.wav"), std::vector<float>(RATE * 2, 0.05f), RATE, 1);
  }
  static constexpr int64_t RISE_FRAMES = RATE * 6;
  static float rise_level(int64_t frame) {
    return 0.1f + 0.8f * static_cast<float>(frame) / static_cast<float>(RISE_FRAMES);
  }

  void SetUp() override {
    VirtualOutputsSuite::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(detail::stream_reservations(), 0);
    // To try the sample-exact checks at another re-render margin.
    if (const char* margin = std::getenv("VANTREL_TEST_SINK_MARGIN_MS")) {
      detail::set_sink_queue(detail::SINK_QUEUE_SECONDS, std::atof(margin) / 1000.0);
    }
  }
  void TearDown() override { EXPECT_EQ(detail::stream_reservations(), 0) << "a reservation was left behind"; }
};

TEST_F(SinkOutputs, SinksComeFirstWithTheirDescriptionsAndStableIdentities) {
  ExtraSink stage("stage_left", "Stage_Left_Interface");
  const auto devices = list_output_devices();
  std::size_t sinks = 0;
  while (sinks < devices.size() && devices[sinks].hostapi == "PulseAudio") ++sinks;
  for (std::size_t i = sinks; i < devices.size(); ++i) {
    EXPECT_NE(devices[i].hostapi, "PulseAudio") << "every sink before PortAudio's outputs";
  }
  for (const char* name : {"desk", "live", "phones", "stage_left"}) {
    const AudioOutput* d = find(devices, "PulseAudio", name);
    ASSERT_NE(d, nullptr) << name;
    EXPECT_EQ(d->id, sink_id(name)) << "identity from the host name and the sink's name";
    EXPECT_EQ(d->max_output_channels, 2);
    EXPECT_GT(d->default_samplerate, 0.0);
    EXPECT_EQ(d->server_default, std::string(name) == "desk");
    EXPECT_FALSE(d->is_default) << "an empty live route stays PortAudio's default";
  }
  EXPECT_EQ(find(devices, "PulseAudio", "stage_left")->label, "Stage_Left_Interface");
  EXPECT_EQ(resolve_output_device(sink_id("stage_left"), false).name, "stage_left");
  ASSERT_NE(find(devices, "ALSA", "house_speakers"), nullptr) << "PortAudio's outputs follow";
  EXPECT_EQ(resolve_output_device("", true).hostapi, "ALSA");

  stage.unload();
  EXPECT_EQ(find(list_output_devices(), "PulseAudio", "stage_left"), nullptr);
  try {
    resolve_output_device(sink_id("stage_left"), true);
    ADD_FAILURE() << "an absent sink resolved";
  } catch (const AudioOutputError& e) {
    EXPECT_EQ(std::string(e.what()), UNAVAILABLE) << "refused even though a default exists";
  }
}

TEST_F(SinkOutputs, WithoutAServerOnlyPortAudiosOutputsAreListed) {
  const std::string saved = std::getenv("PULSE_SERVER");
  setenv("PULSE_SERVER", ("unix:" + (*dir_ / "no-server-here").string()).c_str(), 1);
  std::vector<AudioOutput> devices;
  EXPECT_NO_THROW(devices = list_output_devices());
  setenv("PULSE_SERVER", saved.c_str(), 1);
  EXPECT_TRUE(std::none_of(devices.begin(), devices.end(),
                           [](const AudioOutput& d) { return d.hostapi == "PulseAudio"; }));
  EXPECT_NE(find(devices, "ALSA", "house_speakers"), nullptr);
  EXPECT_FALSE(detail::query_pulse_server().sinks.empty()) << "the server is seen again";
}

TEST_F(SinkOutputs, EachRouteReachesTheSinkTheServerPlaysItOn) {
  const auto devices = list_output_devices();
  struct Case {
    std::string hostapi, name;
    std::optional<std::string> sink;  // with default sink "phones"
  };
  const std::vector<Case> cases = {
      {"PulseAudio", "live", "live"},        {"ALSA", "house_speakers", "live"},
      {"ALSA", "operator_phones", "phones"}, {"ALSA", "default", "phones"},
      {"ALSA", "pulse", "phones"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AudioOutput* d = find(devices, c.hostapi, c.name);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(detail::sink_reached(*d, "phones"), c.sink);
  }
  AudioOutput host_default;
  host_default.hostapi = "ALSA";
  host_default.name = "some card";
  host_default.is_default = true;
  EXPECT_EQ(detail::sink_reached(host_default, "phones"), "phones");
  AudioOutput hardware;
  hardware.hostapi = "ALSA";
  hardware.name = "HDA Intel PCH: ALC257 Analog (hw:0,0)";
  EXPECT_EQ(detail::sink_reached(hardware, "phones"), std::nullopt) << "not the server's";
  EXPECT_EQ(detail::sink_reached(*find(devices, "ALSA", "default"), ""), std::nullopt) << "no server";
  EXPECT_EQ(detail::query_pulse_server().default_sink, "desk");
}

// Which routes the program opens on the server itself, where the server
// never moves them (the sink as the server reports the stream's place), and
// which keep PortAudio: a definition the rule cannot read, or one that names
// a server of its own (here the same socket, spelled out, so it still plays).
TEST_F(SinkOutputs, RoutesThatEndInTheServerPlayOnAStreamOfTheirOwnThere) {
  const std::string socket = std::getenv("PULSE_SERVER");
  testing::AsoundrcAddition extra("pcm.house_asym {\n    type asym\n    playback.pcm \"house_speakers\"\n}\n"
                                  "pcm.house_named_server {\n    type pulse\n    device \"live\"\n"
                                  "    server \"" + socket + "\"\n}");
  testing::must_run({"pactl", "set-default-sink", "phones"});
  struct Case {
    std::string hostapi, name;
    std::optional<std::string> sink;  // where the server has the stream; none on PortAudio
  };
  const std::vector<Case> cases = {
      {"ALSA", "house_speakers", "live"}, {"ALSA", "operator_phones", "phones"},
      {"ALSA", "default", "phones"},      {"ALSA", "pulse", "phones"},
      {"PulseAudio", "desk", "desk"},     {"ALSA", "house_asym", std::nullopt},
      {"ALSA", "house_named_server", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoutedAudioManager engine(1.0, detail::device_id(c.hostapi, c.name));
    MonitorRecorder live("live.monitor", recording("route"));
    const AudioResult r = engine.play(cue("a", "level.wav"));
    ASSERT_TRUE(r.ok) << r.message;
    testing::sleep_seconds(0.3);
    EXPECT_EQ(engine.server_sink(), c.sink);
    EXPECT_EQ(engine.resolved_output_id(), detail::device_id(c.hostapi, c.name)) << "the route keeps its identity";
    engine.stop();
    if (c.name.starts_with("house_")) EXPECT_GT(live.finish().peak(0), 0.5f) << "it sounded on the live sink";
  }
  testing::must_run({"pactl", "set-default-sink", "desk"});
}

TEST_F(SinkOutputs, ACueOnASinkSoundsThereOnly) {
  RoutedAudioManager engine(1.0, sink_id("live"));
  Recording live, phones, desk;
  for (int attempt = 0; attempt < 4; ++attempt) {
    MonitorRecorder live_rec("live.monitor", recording("live"));
    MonitorRecorder phones_rec("phones.monitor", recording("phones"));
    MonitorRecorder desk_rec("desk.monitor", recording("desk"));
    const AudioResult r = engine.play(cue("a", "level.wav"));
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_TRUE(wait_sleeping([&] { return engine.refresh_playback_state(); }, 30.0)) << "the cue never ended";
    EXPECT_EQ(engine.last_playback_error(), "");
    testing::sleep_seconds(0.2);
    phones = phones_rec.finish();
    desk = desk_rec.finish();
    live = live_rec.finish();
    if (!live.has_dropout(0)) break;
    std::cout << "the virtual sink dropped audio; recording again\n";
  }
  for (const Recording* silent : {&phones, &desk}) {
    EXPECT_LT(silent->peak(0), 1e-4f);
    EXPECT_LT(silent->peak(1), 1e-4f);
  }
  const auto [first, last] = live.active_span(0, 0.01f);
  EXPECT_NEAR(static_cast<double>(last - first) / RATE, 2.0, 0.06);
  const std::size_t middle = (first + last) / 2;
  EXPECT_NEAR(live.amplitude(0, middle - 4410, middle + 4410), 0.8, 0.02);
  EXPECT_NEAR(live.amplitude(1, middle - 4410, middle + 4410), 0.8, 0.02);
}

// On the deep queue each follow-up is armed while its predecessor's end is
// already queued, and the third while the second plays (a rewrite of the
// queue with the second cue playing on through it): still sample for sample.
TEST_F(SinkOutputs, AFollowUpChainOnASinkJoinsSampleForSample) {
  struct Case {
    std::string ext;
    bool preroll;
  };
  for (const Case& c : {Case{"wav", false}, Case{"ogg", true}, Case{"mp3", false}, Case{"mp3", true}}) {
    SCOPED_TRACE(c.ext + (c.preroll ? " pre-rolled" : ""));
    std::vector<CueRequest> cues;
    std::vector<std::string> files;
    for (int i = 1; i <= 3; ++i) {
      cues.push_back(cue("t" + std::to_string(i), "part" + std::to_string(i) + "." + c.ext));
      files.push_back(cues.back().file_path);
    }
    const testing::ChainMatch m = match_chain(testing::chain_of(files), RATE, [&](std::vector<float>& heard) {
      RoutedAudioManager engine(1.0, sink_id("live"));
      if (c.preroll) {
        engine.preroll(cues);
        ASSERT_TRUE(wait_sleeping([&] { return engine.has_preroll(cues[2].file_path, 0.0); }, 10.0));
      }
      MonitorRecorder live("live.monitor", recording("chain"));
      ASSERT_TRUE(engine.play(cues[0]).ok);
      ASSERT_TRUE(engine.queue_follow_up(cues[1]).ok);
      bool armed_third = false;
      ASSERT_TRUE(wait_sleeping(
          [&] {
            const bool ended = engine.refresh_playback_state();
            engine.take_events();
            if (!armed_third && engine.current_tile_id() == "t2") {
              EXPECT_TRUE(engine.queue_follow_up(cues[2]).ok);
              armed_third = true;
            }
            return ended;
          },
          10.0));
      EXPECT_EQ(engine.last_playback_error(), "");
      testing::sleep_seconds(0.2);
      heard = testing::left_of(live.finish());
    });
    if (HasFatalFailure()) return;
    EXPECT_TRUE(m.matched) << m.why;
    EXPECT_TRUE(m.joins_heard) << m.why;
  }
}

// The deep queue: what the command changes is heard from just after the
// command (the margin plus one refill), not after the ~400 ms queued ahead.
// The rising cue's level tells where in it the change was heard; the
// engine's heard position before the command and the time the command took
// bound where it should be.
TEST_F(SinkOutputs, ACommandIsHeardFromJustAfterItNotAfterTheQueue) {
  struct Case {
    std::string name;
    std::function<void(RoutedAudioManager&)> command;
    float after;  // the level left once the change is done
    double settle_seconds;
    // Of the rise, this much is left (a level change) and it gets there in
    // a 5 ms glide, never in a step.
    float keep = 0.0f;
    bool glides = false;
  };
  const std::vector<Case> cases = {
      {"GO", [&](RoutedAudioManager& e) { ASSERT_TRUE(e.play(cue("b", "step.wav")).ok); }, 0.05f, 0.01},
      {"Stop", [](RoutedAudioManager& e) { e.stop(); }, 0.0f, 0.01},
      {"second Fade All", [](RoutedAudioManager& e) { e.fade_all(5.0); e.fade_all(5.0); }, 0.0f, 0.01},
      {"volume 0", [](RoutedAudioManager& e) { e.set_volume(0.0); }, 0.0f, 0.01, 0.0f, true},
      {"the cue's level -6 dB",
       [](RoutedAudioManager& e) {
         ASSERT_FALSE(e.set_cue_gain("b", 0.0).ok) << "no cue of that tile plays";
         ASSERT_TRUE(e.set_cue_gain("a", -20.0 * std::log10(2.0)).ok);
       },
       0.0f, 0.01, 0.5f, true},
      {"the cue's level +6 dB", [](RoutedAudioManager& e) { ASSERT_TRUE(e.set_cue_gain("a", 20.0 * std::log10(2.0)).ok); },
       0.0f, 0.01, 2.0f, true},
  };
  const double bound = detail::SINK_MARGIN_SECONDS + 0.05;  // appended, it would be ~0.39 s
  const double ramp = std::ceil(detail::VOLUME_RAMP_SECONDS * RATE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoutedAudioManager engine(1.0, sink_id("live"));
    MonitorRecorder live("live.monitor", recording("command"));
    ASSERT_TRUE(engine.play(cue("a", "rise.wav")).ok);
    testing::sleep_seconds(1.0);
    const auto before = std::chrono::steady_clock::now();
    const int64_t heard = std::llround(*engine.get_playback_position() * RATE);
    c.command(engine);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    testing::sleep_seconds(0.8);
    engine.stop();
    testing::sleep_seconds(0.1);
    const std::vector<float> rec = testing::left_of(live.finish());
    // The first frame that leaves the rise.
    std::size_t i = 1;
    while (i < rec.size() && rec[i] < 0.1f) ++i;
    for (++i; i < rec.size(); ++i) {
      const float d = rec[i] - rec[i - 1];
      if (d < -1e-6f || d > 1e-4f) break;
    }
    ASSERT_LT(i, rec.size()) << "the change was never heard";
    const auto at = static_cast<int64_t>(std::llround((rec[i - 1] - 0.1f) / 0.8f * RISE_FRAMES)) + 1;
    const double late = static_cast<double>(at - heard) / RATE;
    std::cout << c.name << ": heard " << late * 1000 << " ms after the engine's position at the command ("
              << took * 1000 << " ms to call)\n";
    EXPECT_GE(late, -0.005);
    EXPECT_LE(late, took + bound) << "the change waited for the queue";
    if (c.glides) {
      // A step (or a rewrite joined at the wrong frame) jumps by far more
      // than the glide moves in one frame.
      const float from = rec[i - 1];
      const float slope = std::fabs(from * (c.keep - 1.0f)) / static_cast<float>(ramp);
      float jump = 0.0f;
      for (std::size_t k = i - 50; k < i + static_cast<std::size_t>(2 * ramp) && k < rec.size(); ++k) {
        jump = std::max(jump, std::fabs(rec[k] - rec[k - 1]));
      }
      EXPECT_LE(jump, slope * 1.25f + 1e-5f) << "a click where the level changed";
    }
    // Nothing of the rise once the 5 ms ramp (or glide) is over, or for a
    // level change the rise at its new level.
    const std::size_t done = i + static_cast<std::size_t>(RATE * c.settle_seconds) + 2;
    for (std::size_t k = done; k < done + RATE / 4 && k < rec.size(); ++k) {
      const float want = c.after + c.keep * rise_level(at - 1 + static_cast<int64_t>(k - (i - 1)));
      ASSERT_NEAR(rec[k], want, 1e-4f) << "frame " << k - i << " after the change";
    }
  }
}

// A level change for a tile whose cue is armed to follow: the follow-up
// sounds at the new level from its first frame (nothing to glide from) and
// the engine reports that level once it has taken over.
TEST_F(SinkOutputs, ALevelChangeReachesAnArmedFollowUp) {
  RoutedAudioManager engine(1.0, sink_id("live"));
  MonitorRecorder live("live.monitor", recording("follow"));
  ASSERT_TRUE(engine.play(cue("a", "part1.wav")).ok);
  ASSERT_TRUE(engine.queue_follow_up(cue("b", "step.wav")).ok);
  ASSERT_TRUE(engine.set_cue_gain("b", 20.0 * std::log10(2.0)).ok);
  ASSERT_TRUE(wait_sleeping(
      [&] {
        engine.refresh_playback_state();
        engine.take_events();
        return engine.current_tile_id() == "b";
      },
      5.0));
  EXPECT_NEAR(engine.gain_db(), 20.0 * std::log10(2.0), 1e-9);
  testing::sleep_seconds(0.6);
  engine.stop();
  testing::sleep_seconds(0.1);
  const std::vector<float> rec = testing::left_of(live.finish());
  auto longest_run_at = [&](float level) {
    std::size_t run = 0, longest = 0;
    for (const float x : rec) {
      run = std::fabs(x - level) < 1e-4f ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    return longest;
  };
  EXPECT_GT(longest_run_at(0.1f), static_cast<std::size_t>(RATE / 4)) << "the follow-up at its new level";
  EXPECT_LT(longest_run_at(0.05f), 10u) << "the follow-up at its old level";
}

// The loop the stall check below runs in a process of its own (it is
// stopped as a whole, as a machine that stops scheduling it would).
TEST_F(SinkOutputs, DISABLED_ALoopForTheStallCheck) {
  RoutedAudioManager engine(1.0, sink_id("live"));
  ASSERT_TRUE(engine.play(cue("a", "long.wav", true)).ok);
  testing::sleep_seconds(0.3);
  std::printf("playing\n");
  std::fflush(stdout);
  // No poll meanwhile: the output watchdog would take a long stall for a
  // hung server.
  testing::sleep_seconds(3.5);
  EXPECT_FALSE(engine.refresh_playback_state()) << engine.last_playback_error();
  std::printf("server underflows %lld\n", static_cast<long long>(engine.playback_health().server_underflows));
  std::fflush(stdout);
  engine.stop();
}

// A client held still for longer than its queue leaves the server nothing
// to play: the stream's health counts the server's underflow. Undisturbed,
// the deep queue never runs dry.
TEST_F(SinkOutputs, AServerUnderflowIsCountedWhenTheClientStalls) {
  struct Case {
    const char* what;
    double stall_seconds;  // longer than the queue
  };
  for (const Case& c : {Case{"stopped for 1.2 s", 1.2}, Case{"left alone", 0.0}}) {
    SCOPED_TRACE(c.what);
    // Recorded as every check here is: the recorder keeps the sink's own
    // latency as short as a desktop's.
    MonitorRecorder live("live.monitor", recording("stall"));
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execl("/proc/self/exe", "test_sink_outputs", "--gtest_also_run_disabled_tests",
              "--gtest_filter=SinkOutputs.DISABLED_ALoopForTheStallCheck", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    auto read_some = [&] {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
      return n > 0;
    };
    while (text.find("playing\n") == std::string::npos && read_some()) {
    }
    ASSERT_NE(text.find("playing\n"), std::string::npos) << text;
    testing::sleep_seconds(0.5);
    if (c.stall_seconds > 0) {
      ::kill(child, SIGSTOP);
      testing::sleep_seconds(c.stall_seconds);
      ::kill(child, SIGCONT);
    }
    while (read_some()) {
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    const std::size_t at = text.find("server underflows ");
    ASSERT_NE(at, std::string::npos) << text;
    const long long underflows = std::atoll(text.c_str() + at + 18);
    std::cout << c.what << ": " << underflows << " server underflows\n";
    if (c.stall_seconds > 0) {
      EXPECT_GE(underflows, 1) << text;
    } else {
      EXPECT_EQ(underflows, 0) << text;
    }
  }
}

// A pulled interface, with the server's stock stream rescue on: the cue
// ends with the device-lost sentence and no other sink carries it on, on a
// sink route and on an ALSA PCM of type pulse naming the sink alike.
TEST_F(SinkOutputs, ASinkThatGoesAwayEndsTheCueAndNothingElsePlaysIt) {
  struct Case {
    const char* what;
    std::string route;
  };
  for (const Case& c : {Case{"a sink route", sink_id("live")},
                        Case{"house_speakers", detail::device_id("ALSA", "house_speakers")}}) {
    SCOPED_TRACE(c.what);
    RoutedAudioManager engine(1.0, c.route);
    MonitorRecorder phones("phones.monitor", recording("phones"));
    MonitorRecorder desk("desk.monitor", recording("desk"));
    ASSERT_TRUE(engine.play(cue("a", "long.wav", true)).ok);
    testing::sleep_seconds(0.3);
    EXPECT_FALSE(engine.refresh_playback_state()) << engine.last_playback_error();
    {
      testing::SandboxSinkRemoved unplugged("live");
      ASSERT_TRUE(wait_sleeping([&] { return engine.refresh_playback_state(); }, 5.0)) << "the cue never ended";
      EXPECT_EQ(engine.last_playback_error(), NOT_RESPONDING);
      const auto events = engine.take_events();
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].kind, PlaybackEvent::Kind::Failed);
      EXPECT_FALSE(engine.stream_open());
      // What a rescued stream would go on playing meanwhile.
      testing::sleep_seconds(1.0);
      for (MonitorRecorder* other : {&phones, &desk}) {
        const Recording rec = other->finish();
        EXPECT_LT(rec.peak(0), 1e-4f);
        EXPECT_LT(rec.peak(1), 1e-4f);
      }
      const AudioResult again = engine.play(cue("a", "long.wav"));
      EXPECT_FALSE(again.ok) << "nothing else may take over the route";
    }
    EXPECT_EQ(detail::stream_reservations(), 0);
  }
  const AudioResult gone = RoutedAudioManager(1.0, sink_id("usb_interface")).play(cue("a", "long.wav"));
  EXPECT_NE(gone.message.find(UNAVAILABLE), std::string::npos) << gone.message;
}

// The server's default sink moved onto the live sink and back while the
// route's stream stayed open between cues: the next GO sounds on the sink the
// route names, never on the new default; a route that follows the default
// plays where the default is at the cue's start.
TEST_F(SinkOutputs, TheNextGoAfterTheDefaultSinkMovesPlaysWhereTheRouteLeads) {
  struct Case {
    const char* what;
    std::string route;
    std::string heard_on, silent_on;
  };
  for (const Case& c : {Case{"house_speakers", detail::device_id("ALSA", "house_speakers"), "live", "desk"},
                        Case{"a sink route", sink_id("live"), "live", "desk"},
                        Case{"ALSA's default", detail::device_id("ALSA", "default"), "desk", "live"}}) {
    SCOPED_TRACE(c.what);
    testing::must_run({"pactl", "set-default-sink", "live"});
    RoutedAudioManager engine(1.0, c.route);
    ASSERT_TRUE(engine.play(cue("a", "level.wav")).ok);
    testing::sleep_seconds(0.3);
    engine.stop();
    testing::must_run({"pactl", "set-default-sink", "desk"});
    testing::sleep_seconds(0.3);
    ASSERT_TRUE(engine.stream_open()) << "the stream stays open for the next cue";
    MonitorRecorder heard(c.heard_on + ".monitor", recording(c.heard_on));
    MonitorRecorder silent(c.silent_on + ".monitor", recording(c.silent_on));
    ASSERT_TRUE(engine.play(cue("b", "level.wav")).ok);
    EXPECT_TRUE(wait_sleeping([&] { return engine.refresh_playback_state(); }, 30.0)) << "the cue never ended";
    EXPECT_EQ(engine.last_playback_error(), "");
    testing::sleep_seconds(0.2);
    const Recording quiet = silent.finish();
    const Recording sounded = heard.finish();
    EXPECT_LT(quiet.peak(0), 1e-4f) << "the GO went to " << c.silent_on;
    const auto [first, last] = sounded.active_span(0, 0.01f);
    EXPECT_NEAR(static_cast<double>(last - first) / sounded.rate, 2.0, 0.06) << "on " << c.heard_on;
  }
}

// Threads of this process scheduled round-robin real-time, as the kernel has
// them (not as the engine believes).
std::vector<pid_t> round_robin_threads() {
  std::vector<pid_t> found;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const pid_t tid = std::stoi(task.path().filename().string());
    sched_param param{};
    const int policy = sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK;
    if (policy == SCHED_RR && sched_getparam(tid, &param) == 0 && param.sched_priority > 0) {
      found.push_back(tid);
    }
  }
  return found;
}

// Takes the right to raise any thread's scheduling from the calling thread
// (and what it starts): the world of a user outside the audio group.
bool give_up_sys_nice() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
  data[CAP_SYS_NICE / 32].permitted &= ~(1u << (CAP_SYS_NICE % 32));
  return syscall(SYS_capset, &header, data) == 0;
}

// The thread that mixes into a sink's stream runs real-time where the
// process may have it (CI runs as root), as PortAudio's callback does; where
// it is refused (no right, and no rtkit on a system bus) the stream plays on
// without it.
TEST_F(SinkOutputs, TheThreadThatMixesIsRealTimeWhereAllowedAndPlaysOnWhereRefused) {
  rlimit rtprio{};
  getrlimit(RLIMIT_RTPRIO, &rtprio);
  if (geteuid() != 0 && rtprio.rlim_cur < 20) GTEST_SKIP() << "this process may not run real-time threads";
  const bool system_bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS") ||
                          std::filesystem::exists("/run/dbus/system_bus_socket") ||
                          std::filesystem::exists("/var/run/dbus/system_bus_socket");
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "allowed");
    ASSERT_TRUE(round_robin_threads().empty());
    std::unique_ptr<detail::OutputStream> stream;
    std::thread opener([&] {
      if (refused && !give_up_sys_nice()) return;
      stream = std::make_unique<detail::OutputStream>(resolve_output_device(sink_id("live")), RATE, 2,
                                                      std::make_shared<std::atomic<float>>(1.0f), nullptr);
    });
    opener.join();
    ASSERT_TRUE(stream) << "the stream did not open";
    EXPECT_TRUE(wait_sleeping([&] { return stream->mixed_frames() >= static_cast<uint64_t>(RATE); }, 10.0))
        << "the stream did not play on";
    EXPECT_TRUE(stream->active());
    if (!refused) {
      EXPECT_TRUE(wait_sleeping([&] { return stream->realtime(); }, 5.0));
      const std::vector<pid_t> rr = round_robin_threads();
      ASSERT_EQ(rr.size(), 1u) << "only the thread that mixes";
      sched_param param{};
      sched_getparam(rr[0], &param);
      EXPECT_EQ(param.sched_priority, 20) << "below the sound server's own threads";
    } else if (!system_bus) {
      testing::sleep_seconds(0.5);  // the request is made off the opening thread
      EXPECT_FALSE(stream->realtime());
      EXPECT_TRUE(round_robin_threads().empty());
    }
    stream.reset();
  }
}

// The routing watch hears the server again after it restarts, says so once
// (anything may have moved meanwhile), and goes on delivering events.
TEST_F(SinkOutputs, TheRoutingWatchReconnectsAfterTheServerRestarts) {
  std::atomic<int> calls{0};
  detail::PulseEvents watch([&] { ++calls; });
  ASSERT_TRUE(watch.connected());
  testing::restart_audio_sandbox();
  ASSERT_TRUE(wait_sleeping([&] { return watch.connected() && calls.load() > 0; }, 10.0))
      << "the watch never connected again";
  ASSERT_TRUE(wait_sleeping([&] { return detail::query_pulse_server().default_sink == "desk"; }, 10.0));
  testing::sleep_seconds(0.3);
  const int before = calls.load();
  ExtraSink plugged("watch_probe");
  EXPECT_TRUE(wait_sleeping([&] { return calls.load() > before; }, 5.0)) << "no event after the restart";
}

}  // namespace
}  // namespace vantrel
