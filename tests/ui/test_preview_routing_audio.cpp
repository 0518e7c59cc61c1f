// The promise that a headphone preview never reaches the audience, checked on
// the virtual outputs: live = house_speakers (recorded from live.monitor),
// preview = operator_phones (phones.monitor). Also the outputs dialog, the
// save with its roll-back (engines refused through the controller's seam,
// settings writes failed through the store's write seam), and tile changes
// that stop a playing cue.
#include <gtest/gtest.h>

#include <QDoubleSpinBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QStandardItemModel>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>
#include <sstream>
#include <memory>

#include "audio_support.h"
#include "core/model/json_io.h"
#include "core/storage/project_manager.h"
#include "core/audio/pulse_host.h"
#include "core/audio/routed_audio.h"
#include "core/storage/storage.h"
// Both helper headers define the sanitizer hooks; the audio helpers' (the
// same list) are the ones kept here.
#define __lsan_default_suppressions app_support_lsan_suppressions_unused
// Both renames last only while test_app_support.h is being read, and the two #undef lines after it
// give the names back. Without them this source file would hold two definitions of each hook and
// would not compile.
#define __asan_default_options app_support_asan_options_unused
#include "test_app_support.h"
#undef __lsan_default_suppressions
#undef __asan_default_options
#include "core/show/show_controller.h"
#include "ui/app/vantrel_app.h"
#include "ui/dialogs/tile_edit_dialog.h"
#include "ui/screens/project_editor_screen.h"
#include "ui/workflow_dialogs/audio_outputs_dialog.h"

namespace vantrel {
namespace {

using testing::ModalScript;
using testing::MonitorRecorder;
using testing::Recording;

// The wording given when starting or resuming a preview is refused. save_audio_outputs() refuses
// the same clash in other words, so the tests compare the two texts separately and in full.
constexpr const char* SAME_OUTPUT =
    "Headphone preview must use a different output from the live cue. Choose it in Project & "
    "Audio → Audio Outputs.";

// Takes the first listed device whose name and host API both match. The host API matters because
// the ALSA names and the sound server's sinks are looked up from one list. With no match the id
// comes back empty, and an empty id is also used as a route setting in these tests, so a test that
// needs the device has to check for it before passing it on.
std::string device_id_named(const std::string& name, const std::string& hostapi = "ALSA") {
  for (const AudioOutput& d : list_output_devices()) {
    if (d.name == name && d.hostapi == hostapi) return d.id;
  }
  return {};
}

// The tone files are made once and shared by the whole suite, while the data folder, the settings
// and the app belong to a single test. A test calls start() first, since preview() and the app
// reference work on the app it creates.
class PreviewRoutingTest : public ::testing::Test {
 protected:
  // The two tones differ in level and in pitch, so a recording shows which one it caught: the
  // preview at amplitude 0.3 and 440 Hz, the live cue at 0.6 and 660 Hz. Both last 3 seconds,
  // longer than the short waits in the level tests, so those never run into the end of a file.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    testing::make_tone_wav(*dir_ / "preview.wav", {{3.0, 0.3, 440.0}});
    testing::make_tone_wav(*dir_ / "live.wav", {{3.0, 0.6, 660.0}});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string file(const char* name) { return (*dir_ / name).string(); }

  void SetUp() override {
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs without the
    // virtual outputs. TearDown still runs then, with app_ still null, which reset() accepts.
    ASSERT_TRUE(testing::audio_sandbox_running()) << "run through tools/run-tests (virtual audio outputs)";
    testing::test_app();
    house_ = device_id_named("house_speakers");
    phones_ = device_id_named("operator_phones");
    ASSERT_FALSE(house_.empty());
    ASSERT_FALSE(phones_.empty());
  }
  // The app is destroyed before the count is read, because reservations it still holds would be
  // counted too. Anything other than zero is then a reservation that outlived the app.
  void TearDown() override {
    app_.reset();
    EXPECT_EQ(detail::stream_reservations(), 0);
  }

  // Writes the settings file before constructing the app, which takes its routes from there. Both
  // volumes are 1.0, so recorded levels can be compared directly with the amplitudes in the tone
  // files. The reference is valid until app_ is reset. Calling this again without a reset would
  // build the second app while the first still exists, which is why tests that loop over routes
  // reset app_ at the end of each round.
  VantrelApp& start(const std::string& live, const std::string& preview) {
    std::filesystem::create_directories(data_.data_folder());
    const Json settings = {{"walkthrough_version_seen", 1}, {"volume", 1.0},
                           {"live_output_id", live},        {"preview_output_id", preview},
                           {"preview_volume", 1.0}};
    testing::write_file_bytes(data_.data_folder() / "settings.json", dump_json(settings));
    app_ = std::make_unique<VantrelApp>();
    app_->show();
    return *app_;
  }
  Json settings_on_disk() { return read_json_file(data_.data_folder() / "settings.json"); }

  // Dereferences app_, so start() has to come first. Tests that need the preview to keep going
  // pass loop, otherwise it would end by itself after the 3 second file and a later silence would
  // prove nothing.
  std::pair<bool, std::string> preview(const std::string& path, bool loop = false) {
    return app_->preview_tile_audio(path, 0.0, std::nullopt, 0.0, 0.0, loop);
  }

  // Declared before app_ and therefore destroyed after it, so the data folder object outlives the
  // app that uses it.
  testing::TempAppData data_;
  std::unique_ptr<VantrelApp> app_;
  std::string house_, phones_;
  static testing::TempDir* dir_;
};
testing::TempDir* PreviewRoutingTest::dir_ = nullptr;

TEST_F(PreviewRoutingTest, PreviewSoundsOnThePhonesOnlyAndALiveCueOnTheHouseOnly) {
  VantrelApp& app = start(house_, phones_);
  struct Run {
    const char* what;
    bool preview;
    bool live;
  };
  for (const Run run : {Run{"preview alone", true, false}, Run{"live alone", false, true},
                        Run{"both at once", true, true}}) {
    // Both outputs are recorded in every run, including the one expected to be silent, and
    // recording starts before playback so that a stray sound at the very beginning is caught as
    // well. The file names include the run's name to keep the rounds apart.
    MonitorRecorder live_rec("live.monitor", *dir_ / (std::string(run.what) + "-live.wav"));
    MonitorRecorder phones_rec("phones.monitor", *dir_ / (std::string(run.what) + "-phones.wav"));
    if (run.preview) {
      const auto [ok, message] = preview(file("preview.wav"));
      ASSERT_TRUE(ok) << message;
      EXPECT_EQ(app.get_preview_playback_mode(), "playing");
    }
    if (run.live) {
      const AudioResult r = app.audio_manager->play("live-cue", file("live.wav"));
      ASSERT_TRUE(r.ok) << r.message;
    }
    // The cues sound for about 1.2 of their 3 seconds, so the stop below ends them and not the end
    // of the file. The further 0.2 seconds after the stop keep the recorders running for whatever
    // still comes out late.
    testing::sleep_seconds(1.2);
    app.stop_preview_audio();
    app.audio_manager->stop();
    testing::sleep_seconds(0.2);
    const Recording phones = phones_rec.finish();
    const Recording live = live_rec.finish();
    // Measures channel 0 between the first and last sample above 0.01, with an eighth of a second
    // cut from each end. At a rate of 48000, for example, more than 24000 frames must have sounded
    // and 6000 are cut at either side. Anything shorter gives 0.0, which then fails the comparison
    // with the expected level.
    const auto level = [](const Recording& r) {
      const auto [first, last] = r.active_span(0, 0.01f);
      // The middle of what sounded, away from stream start and stop.
      return last > first + r.rate / 2 ? r.amplitude(0, first + r.rate / 8, last - r.rate / 8) : 0.0;
    };
    if (run.preview) {
      EXPECT_NEAR(level(phones), 0.3, 0.04) << run.what;
    } else {
      // Uses the peak of the recording and not level(), because level() returns 0.0 for a sound
      // shorter than half a second and would let a brief click pass as silence.
      EXPECT_LT(phones.peak(0), 1e-4f) << run.what << ": the phones must stay silent";
    }
    if (run.live) {
      EXPECT_NEAR(level(live), 0.6, 0.06) << run.what;
    } else {
      EXPECT_LT(live.peak(0), 1e-4f) << run.what << ": the audience must hear nothing";
    }
  }
}

// The preview plays the level the operator set, on the phones only.
TEST_F(PreviewRoutingTest, PreviewUsesTheCuesLevel) {
  VantrelApp& app = start(house_, phones_);
  // Makes one recording per gain and measures it like the routing test does. The check on the span
  // guards the trimming below it: with half a second or less of sound there would be too little
  // left to measure.
  const auto level_of = [&](double gain_db) {
    MonitorRecorder phones_rec("phones.monitor", *dir_ / ("gain" + std::to_string(gain_db) + ".wav"));
    const auto [ok, message] = app.preview_tile_audio(file("preview.wav"), 0.0, std::nullopt, 0.0, 0.0, false, gain_db);
    EXPECT_TRUE(ok) << message;
    testing::sleep_seconds(1.0);
    app.stop_preview_audio();
    testing::sleep_seconds(0.2);
    const Recording r = phones_rec.finish();
    const auto [first, last] = r.active_span(0, 0.01f);
    EXPECT_GT(last, first + r.rate / 2);
    return r.amplitude(0, first + r.rate / 8, last - r.rate / 8);
  };
  const double unity = level_of(0.0);
  EXPECT_NEAR(unity, 0.3, 0.04);
  // A gain of -6 dB is a factor of 10^(-6/20), about 0.501, so a preview heard at 0.3 should drop
  // to about 0.15. Dividing by the measured unity level cancels any scaling common to both
  // recordings.
  EXPECT_NEAR(level_of(-6.0) / unity, 0.501, 0.03);
}

TEST_F(PreviewRoutingTest, DefaultAliasesCountAsTheLiveOutputWhenLiveIsTheDefault) {
  // Live on the system default, preview on ALSA names that reach the same
  // sound server default: every one is refused and nothing sounds.
  for (const char* alias : {"default", "pulse"}) {
    const std::string alias_id = device_id_named(alias);
    // An alias that is not in the device list is passed over, so a setup with only one of the two
    // names still tests that one.
    if (alias_id.empty()) continue;
    VantrelApp& app = start("", alias_id);
    MonitorRecorder live_rec("live.monitor", *dir_ / (std::string(alias) + "-alias-live.wav"));
    EXPECT_EQ(app._preview_route_allowed(), (std::pair<bool, std::string>{false, SAME_OUTPUT})) << alias;
    EXPECT_EQ(preview(file("preview.wav")), (std::pair<bool, std::string>{false, SAME_OUTPUT})) << alias;
    EXPECT_EQ(app.get_preview_playback_mode(), "stopped");
    // The save must refuse the pair as well, in its own words. Otherwise the outputs dialog could
    // store a pair of routes on which no preview would be allowed.
    EXPECT_EQ(app.save_audio_outputs("", alias_id, 0.5),
              (std::pair<bool, std::string>{false, "Live and headphone preview must use different outputs."}))
        << alias;
    // The recorder has been running through all the refused attempts, and this wait leaves time
    // for a sound that starts late to show up.
    testing::sleep_seconds(0.3);
    EXPECT_LT(live_rec.finish().peak(0), 1e-4f) << alias;
    // Ends this app before the next alias, so that start() writes new settings for a fresh app and
    // two apps never exist side by side.
    app_.reset();
  }
}

// Moves the sound server's default sink for one test; desk again after.
class DefaultSink {
 public:
  // The default sink is state of the server and not of the app, so it outlives a test. Restoring
  // it in the destructor also covers a test that leaves early through a failed ASSERT. Copying is
  // deleted because each copy would put the default back when it goes.
  explicit DefaultSink(const std::string& sink) { set(sink); }
  ~DefaultSink() { set("desk"); }
  DefaultSink(const DefaultSink&) = delete;
  DefaultSink& operator=(const DefaultSink&) = delete;
  // Static so that a test can move the default again midway while its guard object still restores
  // it at the end.
  static void set(const std::string& sink) { testing::must_run({"pactl", "set-default-sink", sink}); }
};

// Routes with different identities that the server plays on one sink are
// one output, for the preview rule and for the save alike.
TEST_F(PreviewRoutingTest, RoutesThatTheServerPlaysOnOneSinkAreOneOutput) {
  const std::string alsa_default = device_id_named("default");
  const std::string live_sink = device_id_named("live", "PulseAudio");
  const std::string phones_sink = device_id_named("phones", "PulseAudio");
  ASSERT_FALSE(alsa_default.empty());
  ASSERT_FALSE(live_sink.empty());
  struct Case {
    const char* what;
    std::string live, preview, default_sink;
    bool refused;
  };
  // The first two cases use the same pair of ids and differ only in the server's default: with it
  // on live, the default PCM ends on the same sink as house_speakers and is refused; with it on
  // phones the pair is allowed. So comparing ids is not enough, and neither is refusing every
  // default route.
  const std::vector<Case> cases = {
      {"named PCM and the default moved onto its sink", house_, alsa_default, "live", true},
      {"named PCM and the default elsewhere", house_, alsa_default, "phones", false},
      {"a sink and a PCM of type pulse naming it", live_sink, house_, "desk", true},
      {"the default sink and the default PCM", "", live_sink, "live", true},
      {"a sink beside another sink", live_sink, phones_sink, "desk", false},
      {"a sink beside a PCM of another sink", live_sink, phones_, "desk", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set before the app starts, so the app meets the routing of this case from the beginning. The
    // app is reset at the end of the round, before this guard goes out of scope and moves the
    // default back.
    DefaultSink default_sink(c.default_sink);
    VantrelApp& app = start(c.live, c.preview);
    const auto expected_rule = c.refused ? std::pair<bool, std::string>{false, SAME_OUTPUT}
                                         : std::pair<bool, std::string>{true, ""};
    EXPECT_EQ(app._preview_route_allowed(), expected_rule);
    const auto expected_save =
        c.refused ? std::pair<bool, std::string>{false, "Live and headphone preview must use different outputs."}
                  : std::pair<bool, std::string>{true, ""};
    // Nothing is playing here, so a refusal can only come from the two routes. An allowed pair
    // returns true with an empty message.
    EXPECT_EQ(app.save_audio_outputs(c.live, c.preview, 0.5), expected_save);
    app_.reset();
  }
}

// The desktop's default sink moved onto the live sink during a preview on
// ALSA's default: the preview stops at once, says why, and the audience
// never hears it, even though the server moves streams that follow the
// default.
TEST_F(PreviewRoutingTest, ADefaultSinkMovedOntoTheLiveSinkStopsThePreview) {
  // Starting with the default on phones makes the ALSA default a permitted preview route, which it
  // has to be for the preview to start at all.
  DefaultSink default_sink("phones");
  VantrelApp& app = start(house_, device_id_named("default"));
  MonitorRecorder live_rec("live.monitor", *dir_ / "moved-live.wav");
  MonitorRecorder phones_rec("phones.monitor", *dir_ / "moved-phones.wav");
  const auto [ok, message] = preview(file("preview.wav"), true);
  ASSERT_TRUE(ok) << message;
  // QTest::qWait keeps Qt's event loop running while it waits, so the app can go on handling
  // events during the preview.
  QTest::qWait(600);
  EXPECT_EQ(app.get_preview_playback_mode(), "playing");
  EXPECT_EQ(app.preview_stop_reason(), "");
  DefaultSink::set("live");
  ASSERT_TRUE(testing::wait_until([&] { return app.get_preview_playback_mode() == "stopped"; }));
  EXPECT_EQ(app.preview_stop_reason(),
            "Preview stopped because the desktop sound server now sends it to the live output.");
  // A stopped mode alone would not be enough. A stream left open on the default route would follow
  // the default onto the live sink, so it must be closed too.
  EXPECT_FALSE(app.preview_manager->stream_open());
  // Trying again must fail while the default stays on live, this time through the check made
  // before a preview starts.
  EXPECT_EQ(preview(file("preview.wav")), (std::pair<bool, std::string>{false, SAME_OUTPUT}));
  QTest::qWait(300);
  const Recording live = live_rec.finish();
  EXPECT_LT(live.peak(0), 1e-4f) << "the preview reached the audience";
  EXPECT_LT(live.peak(1), 1e-4f);
  const Recording phones = phones_rec.finish();
  // Shows that there was a sound to leak: the preview has amplitude 0.3, so a peak above 0.2
  // proves it played. Without this, a preview that never sounded would pass the silence checks on
  // the live side.
  EXPECT_GT(phones.peak(0), 0.2f) << "the preview sounded on the phones until then";
}

// Headphones unplugged mid-preview while the live sink is the server's
// default: the server's stock rescue moves a stranded stream to the
// default sink, so the preview must end instead, and none of it may be heard
// on the live sink, then or after the headphones come back.
TEST_F(PreviewRoutingTest, HeadphonesUnpluggedMidPreviewNeverReachTheLiveSink) {
  DefaultSink default_sink("live");
  VantrelApp& app = start(house_, phones_);
  MonitorRecorder live_rec("live.monitor", *dir_ / "unplugged-live.wav");
  ASSERT_TRUE(preview(file("preview.wav"), true).first);
  QTest::qWait(500);
  ASSERT_EQ(app.get_preview_playback_mode(), "playing");
  {
    // The phones sink is gone only for the length of this block and returns at its closing brace.
    // The live sink is the default throughout it, so a stream rescued by the server would land in
    // the live recording.
    testing::SandboxSinkRemoved unplugged("phones");
    // Asks only that the mode is no longer playing, and does not tie the test to a stop reason,
    // unlike the test in which the default sink moves.
    EXPECT_TRUE(testing::wait_until([&] { return app.get_preview_playback_mode() != "playing"; }))
        << "the preview went on without its headphones";
    // What a rescued stream would play meanwhile.
    QTest::qWait(1500);
  }
  // The phones are back now and the default is still live, so this wait covers a stream that wakes
  // up again on their return. Only afterwards does the default move to desk, with the recording
  // still running.
  QTest::qWait(500);
  DefaultSink::set("desk");
  QTest::qWait(300);
  const Recording live = live_rec.finish();
  EXPECT_LT(live.peak(0), 1e-4f) << "the preview reached the audience";
  EXPECT_LT(live.peak(1), 1e-4f);
  EXPECT_FALSE(app.preview_manager->is_playing());
}

// Someone moves the preview's stream onto the live sink in the desktop's
// sound settings. A server that honours the stream's wish never to be moved
// refuses; one that moves it anyway has the preview stopped at once, by what
// the server says of the stream, with the reason given.
TEST_F(PreviewRoutingTest, APreviewStreamMovedOntoTheLiveSinkIsStoppedAtOnce) {
  VantrelApp& app = start(house_, phones_);
  ASSERT_TRUE(preview(file("preview.wav"), true).first);
  QTest::qWait(400);
  ASSERT_EQ(app.preview_manager->server_sink(), "phones") << "the preview plays on a stream of its own";
  std::string phones_index, stream;
  // Finds the preview's stream in two steps, because the short list of streams names their sink by
  // index and not by name. If the sinks list has a line starting "3 phones", phones_index becomes
  // 3, and a stream line starting "17 3" then makes stream 17. The first two columns are all that
  // is read.
  std::istringstream sinks(testing::run_command({"pactl", "list", "short", "sinks"}).output);
  for (std::string line; std::getline(sinks, line);) {
    std::istringstream fields(line);
    std::string index, name;
    fields >> index >> name;
    if (name == "phones") phones_index = index;
  }
  std::istringstream inputs(testing::run_command({"pactl", "list", "short", "sink-inputs"}).output);
  for (std::string line; std::getline(inputs, line);) {
    std::istringstream fields(line);
    std::string index, sink;
    fields >> index >> sink;
    if (sink == phones_index) stream = index;
  }
  ASSERT_FALSE(stream.empty()) << "no stream on the phones sink";
  // Run without demanding success, because a server that refuses the move is one of the two
  // accepted outcomes.
  const auto moved = testing::run_command({"pactl", "move-sink-input", stream, "live"});
  const bool on_live = testing::wait_until([&] { return app.preview_manager->server_sink() != "phones"; }, 1000);
  // The exit code alone does not decide the branch. A command that succeeds while the stream stays
  // on phones counts as kept, and then the preview must still be playing there.
  if (moved.exit_code != 0 || !on_live) {
    std::cout << "the server kept the preview where it was\n";
    EXPECT_EQ(app.get_preview_playback_mode(), "playing");
    EXPECT_EQ(app.preview_manager->server_sink(), "phones");
  } else {
    std::cout << "the server moved the preview's stream\n";
    // A stream that did move has to be stopped by the app on its own; nothing in the test stops it
    // before this check.
    ASSERT_TRUE(testing::wait_until([&] { return app.get_preview_playback_mode() == "stopped"; }, 2000));
    EXPECT_EQ(app.preview_stop_reason(),
              "Preview stopped because the desktop sound server now sends it to the live output.");
  }
  app.stop_preview_audio();
}

TEST_F(PreviewRoutingTest, SavingTheSameOutputTwiceIsRefusedAndChangesNothing) {
  VantrelApp& app = start(house_, phones_);
  const Json before = settings_on_disk();
  EXPECT_EQ(app.save_audio_outputs(house_, house_, 0.7),
            (std::pair<bool, std::string>{false, "Live and headphone preview must use different outputs."}));
  EXPECT_EQ(settings_on_disk(), before);
  EXPECT_EQ(app.preview_manager->output_id(), phones_);

  // Saving while audio plays is refused too.
  ASSERT_TRUE(preview(file("preview.wav")).first);
  // The swapped pair is valid in itself, as the save further down shows, so this refusal comes
  // from the running preview and not from the routes.
  EXPECT_EQ(app.save_audio_outputs(phones_, house_, 0.7),
            (std::pair<bool, std::string>{false, "Stop live playback and preview before changing outputs."}));
  app.stop_preview_audio();

  // A good save swaps the routes, in the engines, the map and the file.
  EXPECT_EQ(app.save_audio_outputs(phones_, house_, 0.25), (std::pair<bool, std::string>{true, ""}));
  EXPECT_EQ(app.audio_manager->output_id(), phones_);
  EXPECT_EQ(app.preview_manager->output_id(), house_);
  EXPECT_DOUBLE_EQ(app.preview_manager->volume(), 0.25);
  EXPECT_EQ(settings_on_disk()["preview_output_id"], house_);
  EXPECT_EQ(app.project_manager->settings.live_output_id, phones_);
}

TEST_F(PreviewRoutingTest, EmptyPreviewRouteRefusesEveryPreview) {
  VantrelApp& app = start(house_, "");
  EXPECT_EQ(preview(file("preview.wav")),
            (std::pair<bool, std::string>{false, "Preview is unavailable. Choose connected headphones in "
                                                 "Audio Outputs. Choose a dedicated headphone output "
                                                 "before previewing audio."}));
  // Pausing and resuming without a preview are refused with texts of their own, not with the one
  // about the missing output.
  EXPECT_EQ(app.pause_preview_audio(),
            (std::pair<bool, std::string>{false, "Start a preview before trying to pause it."}));
  EXPECT_EQ(app.resume_preview_audio(),
            (std::pair<bool, std::string>{false, "Start a preview before trying to resume it."}));
  // No value, as distinct from 0.0, lets a caller tell that there is no preview from a preview at
  // its very beginning.
  EXPECT_EQ(app.get_preview_playback_position(), std::nullopt);
  EXPECT_EQ(app._audio_route_description(),
            "Live output: house_speakers (ALSA)\nHeadphone preview: Off\nReadiness checks validate files "
            "and cue settings. Confirm the connected speakers and listening level before the show.");
}

TEST_F(PreviewRoutingTest, ResumeIsRefusedOnceALiveCuePlaysOnThePreviewDevice) {
  VantrelApp& app = start(house_, phones_);
  ASSERT_TRUE(preview(file("preview.wav"), true).first);
  ASSERT_TRUE(app.pause_preview_audio().first);
  EXPECT_EQ(app.get_preview_playback_mode(), "paused");
  EXPECT_TRUE(app.get_preview_playback_position().has_value());
  // The live engine is pointed at the phones behind the settings' back and
  // starts a cue there: the device in use is what counts.
  ASSERT_TRUE(app.audio_manager->set_output_device(phones_).ok);
  ASSERT_TRUE(app.audio_manager->play("live-cue", file("live.wav")).ok);
  // The refusal also ends the paused preview: its tile id is cleared and the mode becomes stopped,
  // so no later resume can bring it back onto the live device.
  EXPECT_EQ(app.resume_preview_audio(), (std::pair<bool, std::string>{false, SAME_OUTPUT}));
  EXPECT_EQ(app.preview_manager->current_tile_id(), "");
  EXPECT_EQ(app.get_preview_playback_mode(), "stopped");
  app.audio_manager->stop();
}

// The isolation check a GO makes while a preview plays reads the kept device
// list and the preview's sink as the server last told it: the GO asks the
// server nothing (a live route whose stream is open needs nothing of it).
TEST_F(PreviewRoutingTest, AGoWhileAPreviewPlaysAsksTheServerNothing) {
  VantrelApp& app = start(house_, phones_);
  Project project = app.project_manager->create_project("Show", 2);
  project.tiles[0].file_path = file("live.wav");
  project.tiles[1].file_path = file("live.wav");
  app.project_manager->save_project(project);
  app.open_project(project.project_id);
  ASSERT_TRUE(preview(file("preview.wav"), true).first);
  app.play_tile(0);  // opens the live stream
  // A tile's cue id is the project id, a colon and the tile's index from zero, so the first tile
  // is ":0" and the second ":1".
  ASSERT_EQ(app.audio_manager->current_tile_id(), project.project_id + ":0");
  // Read after the first GO, whose opening of the live stream may need the server. The counter
  // belongs to the calling thread, so it has to be compared on the thread that runs play_tile().
  const int asked = detail::server_connections_on_this_thread();
  app.play_tile(1);
  EXPECT_EQ(detail::server_connections_on_this_thread(), asked) << "the GO listed the devices afresh";
  EXPECT_EQ(app.audio_manager->current_tile_id(), project.project_id + ":1");
  EXPECT_EQ(app.get_preview_playback_mode(), "playing") << "the preview is on its own output";
  app.stop_audio();
  app.stop_preview_audio();
}

// Level of a sine of `freq` Hz in frames [from, from + window) of channel
// 0, Hann-windowed so the other tone does not leak in.
double tone_level(const Recording& r, double freq, std::size_t from, std::size_t window) {
  const double pi = std::acos(-1.0);
  double re = 0.0, im = 0.0, weight = 0.0;
  for (std::size_t i = 0; i < window && from + i < r.frames(); ++i) {
    // The Hann weight rises from 0 at the first frame to 1 in the middle and falls back to 0 at
    // the last. It divides by window - 1, so the window must be longer than one frame.
    const double w = 0.5 - 0.5 * std::cos(2.0 * pi * static_cast<double>(i) / static_cast<double>(window - 1));
    const double phase = 2.0 * pi * freq * static_cast<double>(from + i) / r.rate;
    re += w * r.at(from + i, 0) * std::cos(phase);
    im -= w * r.at(from + i, 0) * std::sin(phase);
    weight += w;
  }
  // A sine of amplitude A that fills the window gives a correlation of A times half the weight, so
  // doubling and dividing by the weight returns A itself: the preview reads about 0.3 and the live
  // cue about 0.6. A start beyond the recording adds no weight and gives 0.0 instead of a division
  // by zero.
  return weight > 0.0 ? 2.0 * std::hypot(re, im) / weight : 0.0;
}

TEST_F(PreviewRoutingTest, PreviewStopsBeforeALiveCueSoundsOnItsDevice) {
  // Preview 440 Hz and live 660 Hz on the same phones: the recording must
  // show the preview's tone end before the live tone's first sample.
  VantrelApp& app = start(house_, phones_);
  Project project = app.project_manager->create_project("Show", 2);
  project.tiles[0].file_path = file("live.wav");
  app.project_manager->save_project(project);
  app.open_project(project.project_id);
  MonitorRecorder phones_rec("phones.monitor", *dir_ / "preview-then-live-phones.wav");
  ASSERT_TRUE(preview(file("preview.wav"), true).first);
  testing::sleep_seconds(0.6);
  // The live engine is pointed at the phones behind the settings' back.
  ASSERT_TRUE(app.audio_manager->set_output_device(phones_).ok);
  // Goes through the app, which has to clear the preview off the device before starting the cue.
  // By the time this call returns the preview must already be gone, as the checks below ask
  // without waiting.
  app.play_tile(0);
  EXPECT_EQ(app.audio_manager->current_tile_id(), project.project_id + ":0");
  EXPECT_EQ(app.preview_manager->current_tile_id(), "");
  EXPECT_EQ(app.get_preview_playback_mode(), "stopped");
  testing::sleep_seconds(0.8);
  app.stop_audio();
  testing::sleep_seconds(0.2);
  const Recording phones = phones_rec.finish();

  // At 48000 Hz, for example, 1024 frames resolve about 47 Hz, so the tones, 220 Hz apart, stay
  // well separated. Windows overlap, each starting 128 frames after the last, to place the change
  // from one tone to the other more finely than a whole window would.
  const std::size_t window = 1024, hop = 128;
  std::optional<std::size_t> last_preview, first_live;
  for (std::size_t at = 0; at + window <= phones.frames(); at += hop) {
    // Both limits are a third of the tone's full level, 0.1 of 0.3 and 0.2 of 0.6, so a window
    // that holds only part of a tone can still count as hearing it.
    const bool preview_heard = tone_level(phones, 440.0, at, window) > 0.1;
    const bool live_heard = tone_level(phones, 660.0, at, window) > 0.2;
    EXPECT_FALSE(preview_heard && live_heard) << "both tones at frame " << at;
    // Overwritten by each window that hears the preview, so it ends on the last one, whereas
    // first_live is set only once. Both are the starting frames of their windows, not the exact
    // edges of the tones.
    if (preview_heard) last_preview = at;
    if (live_heard && !first_live) first_live = at;
  }
  ASSERT_TRUE(last_preview.has_value()) << "the preview was never heard";
  ASSERT_TRUE(first_live.has_value()) << "the live cue was never heard";
  ASSERT_LT(*last_preview, *first_live) << "the preview went on after the live cue began";
  // Between the two, a stretch of silence: the preview's last sample comes
  // before the live tone's first.
  std::size_t quiet = 0, longest = 0;
  // Searches from the start of the last preview window to the end of the first live window, which
  // takes in the whole change between the tones, and keeps the longest run of samples below 0.001.
  // A tone crossing zero does not make such a run: at 48000 Hz the preview moves by about 0.017
  // per sample there, so it stays below the limit for about one sample, while 48 in a row are
  // required.
  for (std::size_t i = *last_preview; i < *first_live + window && i < phones.frames(); ++i) {
    quiet = std::fabs(phones.at(i, 0)) < 1e-3f ? quiet + 1 : 0;
    longest = std::max(longest, quiet);
  }
  EXPECT_GE(longest, static_cast<std::size_t>(phones.rate / 1000)) << "no silence between the two tones";
}

TEST_F(PreviewRoutingTest, MissingFilesAndFailedPreviewsReportThemselves) {
  VantrelApp& app = start(house_, phones_);
  EXPECT_EQ(preview(file("nothing-here.wav")),
            (std::pair<bool, std::string>{false, "The selected audio file could not be found."}));
  EXPECT_EQ(app.get_audio_media_length(file("nothing-here.wav")),
            (std::pair<std::optional<double>, std::string>{std::nullopt, "The selected audio file could not be found."}));
  EXPECT_NEAR(*app.get_audio_media_length(file("preview.wav")).first, 3.0, 0.01);
  // A refused start leaves an earlier preview playing.
  ASSERT_TRUE(preview(file("preview.wav"), true).first);
  // 5.0 lies past the end of the 3 second file. The refusal has to be decided before the running
  // preview is touched, or the operator would lose it to a failed attempt.
  EXPECT_FALSE(app.preview_tile_audio(file("preview.wav"), 5.0, std::nullopt, 0, 0, false).first);
  EXPECT_EQ(app.get_preview_playback_mode(), "playing");
  app.stop_preview_audio();
}

// --------------------------------------------------------------- roll-back

TEST_F(PreviewRoutingTest, EngineRefusalRollsBackEnginesMapAndFile) {
  VantrelApp& app = start(house_, phones_);
  const Settings map_before = app.project_manager->settings;
  // Only the engine that does not allow the default output, the preview one, is made to refuse.
  // The live engine still goes through to its real device change, so the checks below show that it
  // ends on its old output even though its own change could succeed.
  app.set_engine_output = [](RoutedAudioManager& engine, const std::string& id) {
    if (!engine.allow_default_output()) return std::pair<bool, std::string>{false, "The preview output refused."};
    const AudioResult r = engine.set_output_device(id);
    return std::pair<bool, std::string>{r.ok, r.message};
  };
  EXPECT_EQ(app.save_audio_outputs(phones_, "", 0.3),
            (std::pair<bool, std::string>{false, "The preview output refused."}));
  EXPECT_EQ(app.audio_manager->output_id(), house_);
  EXPECT_EQ(app.preview_manager->output_id(), phones_);
  EXPECT_EQ(app.project_manager->settings, map_before);
  EXPECT_EQ(app.storage->load_settings(), map_before) << "the file is written back as it was";

  // The settings cannot be written back either: both messages, engines and
  // map as before; the file holds the new values.
  int writes = 0;
  // The first rename puts the new settings in place and later ones fail, so the save itself gets
  // through and only the attempt to write the old settings back is refused.
  app.storage->file_ops.rename = [&writes](const char* from, const char* to) {
    if (++writes == 1) return ::rename(from, to);
    errno = EACCES;
    return -1;
  };
  // Replaces the store's waiting with nothing, so that pauses around the failing writes do not
  // slow the test.
  app.storage->file_ops.sleep = [](std::chrono::milliseconds) {};
  const auto [ok, message] = app.save_audio_outputs(phones_, "", 0.3);
  EXPECT_FALSE(ok);
  // rfind() with position 0 can match only at the beginning, so this tests for a prefix. The
  // system's error text follows it and is left out of the comparison.
  EXPECT_EQ(message.rfind("The preview output refused. Previous audio settings could not be restored on disk: ", 0), 0u)
      << message;
  EXPECT_TRUE(message.ends_with(". Reopen Audio Outputs before playback.")) << message;
  // The error text is set between two sentences, and this catches a doubled full stop where they
  // are joined.
  EXPECT_EQ(message.find(".."), std::string::npos) << message;
  EXPECT_EQ(app.audio_manager->output_id(), house_);
  EXPECT_EQ(app.preview_manager->output_id(), phones_);
  EXPECT_EQ(app.project_manager->settings, map_before);
  // Reads the file itself, which now disagrees with the settings in memory: the first rename
  // stored phones_ as the live output and the write back failed. That difference is why the
  // message asks for the dialog to be opened again.
  EXPECT_EQ(settings_on_disk()["live_output_id"], phones_);
}

TEST_F(PreviewRoutingTest, FailedSettingsWriteChangesNothing) {
  VantrelApp& app = start(house_, phones_);
  const Settings map_before = app.project_manager->settings;
  const Json file_before = settings_on_disk();
  // The new settings never replace the file, so the save has to give up before the engines or the
  // settings in memory have taken the new values.
  app.storage->file_ops.rename = [](const char*, const char*) {
    errno = ENOSPC;
    return -1;
  };
  const auto [ok, message] = app.save_audio_outputs(phones_, house_, 0.9);
  EXPECT_FALSE(ok);
  EXPECT_EQ(message.rfind("Audio settings could not be saved. ", 0), 0u) << message;
  EXPECT_EQ(app.project_manager->settings, map_before);
  EXPECT_EQ(settings_on_disk(), file_before);
  EXPECT_EQ(app.audio_manager->output_id(), house_);
  EXPECT_EQ(app.preview_manager->output_id(), phones_);

  const auto [fade_ok, fade_message] = app.save_fade_all_seconds(3.0);
  EXPECT_FALSE(fade_ok);
  EXPECT_EQ(fade_message.rfind("Audio settings could not be saved. ", 0), 0u) << fade_message;
  EXPECT_EQ(app.project_manager->settings, map_before);
  // The controller keeps 1.0, the time it had from the start, since start() writes no fade time
  // into the settings. The refused 3.0 must not reach it.
  EXPECT_DOUBLE_EQ(app.show_controller->fade_all_seconds(), 1.0);
}

// ------------------------------------------------------------- the dialog

TEST_F(PreviewRoutingTest, OutputsDialogPreselectsSavesAndShowsRefusals) {
  // An id that no connected device has, standing for headphones saved earlier and since removed.
  // The dialog must say so and not quietly select some other output.
  const std::string gone = "audio-v1-0123456789abcdef0123456789abcdef";
  VantrelApp& app = start(house_, gone);
  ModalScript script;
  std::string live_text, preview_text, refusal, after_valid_choice;
  double fade_shown = 0.0, fade_after_refusal = 0.0;
  // Runs while show_audio_outputs() is waiting on the dialog, so it has to be queued beforehand.
  // What the dialog shows is copied into locals and checked once the call has returned.
  script.then([&](QWidget* widget) {
    auto* dialog = qobject_cast<AudioOutputsDialog*>(widget);
    // A failed ASSERT inside a lambda leaves only the lambda, so the rest of the test still runs
    // afterwards.
    ASSERT_NE(dialog, nullptr);
    live_text = to_std_string(dialog->live_combo()->currentText());
    preview_text = to_std_string(dialog->preview_combo()->currentText());
    EXPECT_EQ(dialog->live_choices().front().first, "System default output");
    EXPECT_EQ(dialog->preview_choices().front().first, "Preview off");
    // The server's sinks under their heading first, by description, then
    // the rest under theirs; headings cannot be chosen.
    const auto& choices = dialog->live_choices();
    // Six rows are the least that the expected list needs: the default entry, two headings and
    // three sinks.
    ASSERT_GE(choices.size(), 6u);
    EXPECT_EQ(choices[1].first, "Desktop sound server");
    std::vector<std::string> sinks;
    std::size_t row = 2;
    // Rows 0 and 1 are the default entry and the first heading, so the sinks begin at 2. The loop
    // stops on the second heading and leaves its index in row: with desk, live and phones at 2, 3
    // and 4, row is 5. The checks below use it both to look for devices after that heading and to
    // test the heading itself.
    for (; row < choices.size() && choices[row].first != "Other audio outputs"; ++row) {
      sinks.push_back(choices[row].first);
      EXPECT_EQ(choices[row].second, device_id_named(choices[row].first, "PulseAudio"));
    }
    EXPECT_EQ(sinks, (std::vector<std::string>{"desk", "live", "phones"}));
    ASSERT_LT(row, choices.size());
    EXPECT_NE(std::find(choices.begin() + static_cast<std::ptrdiff_t>(row), choices.end(),
                        std::pair<std::string, std::string>{"house_speakers (ALSA)", house_}),
              choices.end());
    const auto* model = qobject_cast<QStandardItemModel*>(dialog->live_combo()->model());
    ASSERT_NE(model, nullptr);
    EXPECT_FALSE(model->item(1)->isEnabled());
    EXPECT_FALSE(model->item(static_cast<int>(row))->isEnabled());
    EXPECT_TRUE(model->item(2)->isEnabled());
    fade_shown = dialog->fade_all_box()->value();
    dialog->fade_all_box()->setValue(2.5);
    dialog->preview_combo()->setCurrentText("house_speakers (ALSA)");
    dialog->save_button()->click();
    refusal = to_std_string(dialog->status_label()->text());
    // Has to be read here, between the refused save and the good one, since the second save stores
    // 2.5 and would hide a change made by the first.
    fade_after_refusal = app.project_manager->settings.fade_all_seconds;
    dialog->preview_combo()->setCurrentText("operator_phones (ALSA)");
    // The refusal spoke of the pair no longer chosen.
    after_valid_choice = to_std_string(dialog->status_label()->text());
    // A quarter of the range has to come out as exactly 0.25, which needs a maximum that divides
    // by 4: 100 gives 25. start() had set the volume to 1.0, so the value cannot be left over.
    dialog->volume_slider()->setValue(dialog->volume_slider()->maximum() / 4);
    dialog->save_button()->click();
  });
  app.show_audio_outputs();
  EXPECT_EQ(live_text, "house_speakers (ALSA)");
  EXPECT_EQ(preview_text, "Unavailable saved output — select a connected device");
  EXPECT_EQ(refusal, "Live and headphone preview must use different outputs.");
  EXPECT_EQ(after_valid_choice, "");
  EXPECT_EQ(app.preview_manager->output_id(), phones_);
  EXPECT_DOUBLE_EQ(app.project_manager->settings.preview_volume, 0.25);
  EXPECT_DOUBLE_EQ(fade_shown, 1.0);
  EXPECT_DOUBLE_EQ(fade_after_refusal, 1.0) << "a refused save keeps the old Fade All time";
  EXPECT_DOUBLE_EQ(app.project_manager->settings.fade_all_seconds, 2.5);
  EXPECT_DOUBLE_EQ(app.show_controller->fade_all_seconds(), 2.5);
  // The file written by start() has no fade time, and the fallback of 0.0 turns a key that is
  // still absent into a failed comparison.
  EXPECT_DOUBLE_EQ(settings_on_disk().value("fade_all_seconds", 0.0), 2.5);
}

// ------------------------------------------------- tile changes and playback

TEST_F(PreviewRoutingTest, TileChangesStopThePlayingCueOfTheirTilesButEditingDoesNot) {
  VantrelApp& app = start(house_, phones_);
  Project project = app.project_manager->create_project("Show", 3);
  project.tiles[0].file_path = file("live.wav");
  app.project_manager->save_project(project);
  app.open_project(project.project_id);
  const std::string live_id = project.project_id + ":0";
  // Plays the live cue directly on the engine under the first tile's id, in a loop, so that it can
  // stop only because of a tile change and not by reaching its end. A looping preview on the
  // phones runs beside it.
  const auto play = [&] {
    ASSERT_TRUE(app.audio_manager->play(live_id, file("live.wav"), 0, std::nullopt, 0, 0, true).ok);
    ASSERT_TRUE(preview(file("preview.wav"), true).first);
  };

  play();
  ModalScript edit;
  // Queued before edit_tile() because that call waits on its dialog. Saving at once, with no field
  // touched, still goes through the whole edit.
  edit.then([](QWidget* w) { qobject_cast<TileEditDialog*>(w)->save_button()->click(); });
  app.edit_tile(1);
  EXPECT_EQ(app.audio_manager->current_tile_id(), live_id) << "editing leaves the cue running";

  // A failed store leaves everything playing.
  app.storage->file_ops.rename = [](const char*, const char*) {
    errno = ENOSPC;
    return -1;
  };
  ModalScript failed;
  failed.then_answer(QMessageBox::Ok);
  app.clear_tile(2);
  EXPECT_EQ(app.audio_manager->current_tile_id(), live_id);
  // Puts the default file operations back, so that the changes from here on are stored.
  app.storage->file_ops = {};

  app.clear_tile(2);
  EXPECT_EQ(app.audio_manager->current_tile_id(), live_id) << "another tile's change leaves it playing";
  app.clear_tile(0);
  EXPECT_EQ(app.audio_manager->current_tile_id(), "");
  // Clearing the playing tile ends the preview as well, although the preview was started from a
  // file and not from that tile.
  EXPECT_EQ(app.preview_manager->current_tile_id(), "");
  EXPECT_EQ(to_std_string(app.editor_screen->status_label()->text()), "Playback stopped. Cleared Tile 1")
      << "the stop is said first, then the change";
  app.assign_file_to_tile(0, file("live.wav"));

  // Each change stops the cue of a tile it touches, and leaves the others.
  play();
  app.move_tile(1, 2);
  EXPECT_EQ(app.audio_manager->current_tile_id(), live_id);
  // The playing tile is the destination here, not the one being moved, and that is enough to stop
  // its cue.
  app.move_tile(1, 0);
  EXPECT_EQ(app.audio_manager->current_tile_id(), "");
  app.move_tile(0, 1);
  play();
  app.assign_file_to_tile(1, file("preview.wav"));
  EXPECT_EQ(app.audio_manager->current_tile_id(), live_id);
  // Assigns the very file the cue is playing and still stops it: what counts is that the tile is
  // touched, not whether the sound would differ.
  app.assign_file_to_tile(0, file("live.wav"));
  EXPECT_EQ(app.audio_manager->current_tile_id(), "");
  play();
  app.copy_tile(0);
  EXPECT_EQ(app.audio_manager->current_tile_id(), live_id) << "copying changes nothing";
  app.paste_tile(2);
  EXPECT_EQ(app.audio_manager->current_tile_id(), live_id);
  // Pastes onto the first tile what was copied from it, and the cue stops all the same, while the
  // paste onto the third tile just before left it running.
  app.paste_tile(0);
  EXPECT_EQ(app.audio_manager->current_tile_id(), "");
}

}  // namespace
}  // namespace vantrel
