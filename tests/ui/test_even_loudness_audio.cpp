// Even loudness in the window: the tile editor's sentence through the real
// dialog and the real peak cache, Project Settings turning it on with a
// preset, and a cue and its preview recorded from the virtual outputs at the
// target (files made by sox, loudness judged by libebur128).
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <cmath>
#include <memory>
#include <optional>

#include "audio_support.h"
#include "core/audio/loudness.h"
#include "core/audio/routed_audio.h"
#include "core/model/json_io.h"
#include "core/storage/peak_cache.h"
#include "core/storage/project_manager.h"
#include "core/storage/storage.h"
// Both helper headers define the sanitizer hooks; the audio helpers' (the
// same list) are the ones kept here.
#define __lsan_default_suppressions app_support_lsan_suppressions_unused
// The macro renames the hook only while the second helper header is being read, so this file
// doesn't define the same function twice; both macros are undefined straight after.
#define __asan_default_options app_support_asan_options_unused
#include "test_app_support.h"
#undef __lsan_default_suppressions
#undef __asan_default_options
#include "core/show/show_controller.h"
#include "tile_editor_host.h"
#include "ui/app/vantrel_app.h"
#include "ui/dialogs/project_dialog.h"
#include "ui/dialogs/tile_edit_dialog.h"
#include "ui/qt_text.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::ModalScript;
using testing::MonitorRecorder;
using testing::Recording;

// The dialog's sentences use the typographic minus U+2212, so an expected text written with an
// ASCII hyphen would never match.
const std::string MINUS = "\u2212";

// A 1 kHz sine at `dbfs` (peak), 24-bit, with sox.
fs::path make_sine(const fs::path& path, double seconds, double dbfs, int channels = 2) {
  // -D turns off dither, which keeps the samples at the requested level. With the default two
  // channels, a 1 kHz sine peaking at -30 dBFS also measures about -30 LUFS, so the level passed
  // in doubles as the loudness the tests expect.
  testing::must_run({"sox", "-D", "-n", "-r", "44100", "-c", std::to_string(channels), "-b", "24", path.string(),
                     "synth", std::to_string(seconds), "sine", "1000", "vol", std::to_string(dbfs) + "dB"});
  return path;
}

// Integrated loudness of the part of a recording that holds sound, so the quiet before and after
// playback stays out of the measurement. A recording with no sound, or one too short to measure,
// gives minus infinity, which fails any EXPECT_NEAR against a finite target.
double recorded_lufs(const Recording& rec) {
  const auto [first, last] = rec.active_span(0, 1e-4f);
  if (last <= first) return -HUGE_VAL;
  LoudnessMeter meter(rec.channels, rec.rate, ClipSpan{}, static_cast<std::int64_t>(rec.frames()));
  // The samples are interleaved, so the frame index is multiplied by the channel count to reach
  // the first sample, while the length is passed in frames.
  meter.add(rec.samples.data() + first * rec.channels, 0, static_cast<std::int64_t>(last - first));
  const LoudnessMeasurement m = meter.finish();
  return m.measured() ? m.integrated_lufs : -HUGE_VAL;
}

// The audio files are made once for the suite and only read by the tests; the peak cache belongs
// to each test, so no test sees measurements left by another.
class EvenLoudnessEditorTest : public testing::TileEditorHostTest {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    make_sine(*dir_ / "quiet.wav", 4.0, -27.3);
    testing::make_tone_wav(*dir_ / "silence.wav", {{3.0, 0.0}});
    // A quiet bed with one loud burst: its boost is held back by the peak.
    make_sine(*dir_ / "bed.wav", 2.0, -32.0);
    // The burst is too short to lift the loudness far from the bed's, yet its -4 dBFS peak sets
    // the limit: the +3.0 dB expected below brings that peak to -1 dBFS.
    make_sine(*dir_ / "burst.wav", 0.02, -4.0);
    // Given several inputs, sox joins them end to end in the order listed, which needs matching
    // rates and channel counts; make_sine gives both.
    testing::must_run({"sox", path("bed.wav"), path("burst.wav"), path("bed.wav"), path("peaky.wav")});
    // Three seconds at -30 dBFS, then three at -12 dBFS.
    make_sine(*dir_ / "low.wav", 3.0, -30.0);
    make_sine(*dir_ / "high.wav", 3.0, -12.0);
    testing::must_run({"sox", path("low.wav"), path("high.wav"), path("two-levels.wav")});
    testing::write_file_bytes(*dir_ / "not-audio.wav", "RIFF and nothing else");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Dereferences dir_, so it may only be called between SetUpTestSuite and TearDownTestSuite.
  static std::string path(const std::string& name) { return (*dir_ / name).string(); }

  // The callbacks capture the fixture and use its cache, so a dialog opened with these options
  // must not call them after the fixture is gone.
  TileEditOptions options(const std::string& file, std::optional<double> target) {
    TileEditOptions o;
    o.tile.file_path = file;
    o.tile_options = {{0, "Tile 1 - Cue"}};
    o.duration_callback = [](const std::string& p) -> MediaLength {
      const MediaProbeResult r = RoutedAudioManager::get_media_length(p);
      return {r.seconds, r.message};
    };
    o.peaks_callback = [this](const std::string& reference, const std::function<bool()>& cancelled) {
      return cache_.load_or_compute(reference, cancelled);
    };
    o.loudness_callback = [this](const std::string& reference, const ClipSpan& clip,
                                 const std::function<bool()>& cancelled) {
      // Passing the clip limits the loudness to the chosen part of the file; the waveform callback
      // above asks for the same file without one.
      const PeaksResult r = cache_.load_or_compute(reference, cancelled, clip);
      return LoudnessResult{r.loudness, r.message, r.cancelled};
    };
    o.loudness_target_lufs = target;
    return o;
  }
  static std::string settled_text(TileEditDialog& dialog) {
    // A timeout is recorded with EXPECT because ASSERT can't be used in a function that returns a
    // value; the text is still returned, so the caller's comparison shows what the label said.
    EXPECT_TRUE(testing::wait_until([&] { return !dialog.loudness_pending() && dialog.loudness_label()->isVisible() &&
                                                 !dialog.loudness_label()->text().startsWith("Measuring"); }));
    return to_std_string(dialog.loudness_label()->text());
  }

  static testing::TempDir* dir_;
  testing::TempDir cache_dir_;
  // Declared after cache_dir_, so the folder exists before the cache is built and outlasts it on
  // destruction.
  PeakCache cache_{PeakCache::folder_in(cache_dir_.path())};
};
testing::TempDir* EvenLoudnessEditorTest::dir_ = nullptr;

TEST_F(EvenLoudnessEditorTest, TheEditorSaysWhatWasMeasuredAndWhatTheCuePlaysWith) {
  struct Case {
    const char* file;
    std::optional<double> target;
    std::string sentence;  // the whole sentence, or its end after "…"
  };
  // The gain is the target minus the measured loudness: -18 - (-27.3) = +9.3 dB. Without a target
  // only the measurement is shown, and silence has no loudness to start from.
  const std::vector<Case> cases = {
      {"quiet.wav", -18.0, "Measured " + MINUS + "27.3 LUFS \u00b7 plays +9.3 dB to reach " + MINUS + "18"},
      {"quiet.wav", std::nullopt, "Measured " + MINUS + "27.3 LUFS"},
      {"peaky.wav", -18.0, "\u2026dB to reach " + MINUS + "18 (limited to +3.0 dB by its peak)"},
      {"silence.wav", -18.0, "This clip is silent, so its loudness cannot be matched."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto dialog = open(options(path(c.file), c.target));
    const std::string text = settled_text(*dialog);
    // A leading ellipsis means only the end is compared, because the burst makes the measured
    // figure of peaky.wav awkward to state exactly. The ellipsis takes several bytes in UTF-8, so
    // its string size is skipped, not one character.
    if (c.sentence.rfind("\u2026", 0) == 0) {
      const std::string tail = c.sentence.substr(std::string("\u2026").size());
      EXPECT_TRUE(text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0)
          << text;
    } else {
      EXPECT_EQ(text, c.sentence);
    }
    dialog->cancel();
  }
}

TEST_F(EvenLoudnessEditorTest, AChangedClipIsMeasuredAgainAndNoFileShowsNoLine) {
  TileEditOptions o = options(path("two-levels.wav"), -18.0);
  // Ending the clip at three seconds leaves only the -30 dBFS half, hence +12.0 dB to reach -18.
  o.tile.clip_end = 3.0;
  auto dialog = open(std::move(o));
  EXPECT_EQ(settled_text(*dialog),
            "Measured " + MINUS + "30.0 LUFS \u00b7 plays +12.0 dB to reach " + MINUS + "18");
  // The second half only, typed as an operator would.
  dialog->end_entry()->setText(QString());
  // The end is cleared first, since a start of 00:03 against an end of 3.0 would leave an empty
  // clip. The louder half then needs a cut: -18 - (-12) = -6 dB.
  dialog->start_entry()->setText(QStringLiteral("00:03"));
  EXPECT_EQ(settled_text(*dialog), "Measured " + MINUS + "12.0 LUFS \u00b7 plays " + MINUS + "6.0 dB to reach " +
                                       MINUS + "18");
  dialog->clear_file();
  // Checked without waiting, so clearing the file has to hide the line at once.
  EXPECT_FALSE(dialog->loudness_label()->isVisible());
  dialog->cancel();

  // A file that cannot be read has the duration badge's error, and no line.
  auto broken = open(options(path("not-audio.wav"), -18.0));
  // Nothing signals that a line will not appear, so a fixed pause gives a wrong one time to show
  // up.
  QTest::qWait(200);
  EXPECT_FALSE(broken->loudness_label()->isVisible()) << "no duration, nothing to measure";
  broken->cancel();
}

// The whole program: Project Settings turns Even loudness on with a preset,
// the project's tiles are measured in the background, and the live cue and
// the editor's preview both sound at the target.
class EvenLoudnessAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::audio_sandbox_running()) << "run through tools/run-tests (virtual audio outputs)";
    testing::test_app();
    std::string house, phones;
    // The settings hold device ids, so the two virtual outputs are looked up by name, and only
    // under ALSA in case another host API lists the same name.
    for (const AudioOutput& d : list_output_devices()) {
      if (d.hostapi != "ALSA") continue;
      if (d.name == "house_speakers") house = d.id;
      if (d.name == "operator_phones") phones = d.id;
    }
    ASSERT_FALSE(house.empty());
    ASSERT_FALSE(phones.empty());
    fs::create_directories(data_.data_folder());
    // Both volumes are at full, so the recorded level differs from the file's only by the loudness
    // gain. The file must be written before VantrelApp is constructed below.
    const Json settings = {{"walkthrough_version_seen", 1}, {"volume", 1.0}, {"live_output_id", house},
                           {"preview_output_id", phones},   {"preview_volume", 1.0}};
    testing::write_file_bytes(data_.data_folder() / "settings.json", dump_json(settings));
    app_ = std::make_unique<VantrelApp>();
    app_->show();
  }
  // Closes the app while its data folders still exist. This also runs when SetUp stops early,
  // where resetting an empty pointer does nothing.
  void TearDown() override { app_.reset(); }

  testing::TempDir dir_;
  testing::TempAppData data_;
  std::unique_ptr<VantrelApp> app_;
};

TEST_F(EvenLoudnessAppTest, OnWithAPresetTheCueAndItsPreviewSoundAtTheTarget) {
  VantrelApp& app = *app_;
  const std::string quiet = make_sine(dir_ / "quiet.wav", 3.0, -30.0).string();
  Project project = app.project_manager->create_project("Gala", 2, "");
  project.tiles[0].file_path = quiet;
  app.project_manager->save_project(project);
  app.open_project(project.project_id);
  const fs::path stored = app.storage->get_project_path(project.project_id);
  EXPECT_FALSE(read_json_file(stored).contains("loudness_target_lufs")) << "off by default";

  // Runs one visit to Project Settings. The script is queued before the dialog opens because
  // open_project_settings returns only once the dialog has closed; all_used then confirms that the
  // dialog really appeared.
  const auto settings = [&](std::function<void(ProjectDialog&)> change) {
    ModalScript script;
    script.then([change](QWidget* widget) {
      auto* dialog = qobject_cast<ProjectDialog*>(widget);
      ASSERT_NE(dialog, nullptr);
      ASSERT_NE(dialog->loudness_check(), nullptr);
      change(*dialog);
      dialog->save_button()->click();
    });
    app.open_project_settings();
    EXPECT_TRUE(script.all_used());
  };
  settings([](ProjectDialog& d) {
    EXPECT_FALSE(d.loudness_check()->isChecked());
    EXPECT_FALSE(d.loudness_target_spin()->isEnabled());
    EXPECT_EQ(d.loudness_target_spin()->value(), -18.0);
    // The box is ticked before the preset is pressed, as the target field starts out disabled.
    d.loudness_check()->click();
    d.broadcast_preset()->click();
  });
  // An empty optional compares unequal to a number, so this also fails if no target was set.
  EXPECT_EQ(app.current_project->loudness_target_lufs, -23.0);
  EXPECT_EQ(read_json_file(stored)["loudness_target_lufs"], -23.0);

  // Measured in the background once the project changed.
  ASSERT_TRUE(testing::wait_until([&] { return !app.measuring_loudness(); }));
  const auto measured = app.tile_loudness(app.current_project->tiles[0], quiet);
  ASSERT_TRUE(measured && measured->measured());
  EXPECT_NEAR(measured->integrated_lufs, -30.0, 0.1);

  {
    // Recording starts before the cue so that its beginning is caught, and the short sleep after
    // it ends lets the last audio reach the monitor. The gain is -23 - (-30) = +7 dB.
    MonitorRecorder live("live.monitor", dir_ / "live.wav");
    app.play_tile(0);
    ASSERT_TRUE(testing::wait_until([&] { return app.audio_manager->current_tile_id().empty(); }));
    testing::sleep_seconds(0.1);
    EXPECT_NEAR(recorded_lufs(live.finish()), -23.0, 0.5) << "the live cue";
  }
  {
    MonitorRecorder phones("phones.monitor", dir_ / "phones.wav");
    ModalScript script;
    std::string sentence;
    // These steps run inside edit_tile below, while the editor is open, so capturing the locals by
    // reference is sound.
    script.then([&](QWidget* widget) {
      auto* dialog = qobject_cast<TileEditDialog*>(widget);
      ASSERT_NE(dialog, nullptr);
      ASSERT_TRUE(testing::wait_until([&] {
        return !dialog->loudness_pending() && dialog->loudness_label()->text().startsWith("Measured");
      }));
      sentence = to_std_string(dialog->loudness_label()->text());
      dialog->preview_button()->click();
      // The limit leaves ample room for the three-second file. Cancelling only after the preview
      // has stopped keeps the recording whole and leaves the tile unchanged.
      testing::wait_until([&] { return dialog->preview_mode() == "stopped" && !dialog->preview_active(); }, 8000);
      dialog->cancel_button()->click();
    });
    app.edit_tile(0);
    testing::sleep_seconds(0.1);
    EXPECT_EQ(sentence, "Measured " + MINUS + "30.0 LUFS \u00b7 plays +7.0 dB to reach " + MINUS + "23");
    EXPECT_NEAR(recorded_lufs(phones.finish()), -23.0, 0.5) << "the preview plays what the live output would";
  }

  settings([](ProjectDialog& d) {
    EXPECT_TRUE(d.loudness_check()->isChecked());
    EXPECT_EQ(d.loudness_target_spin()->value(), -23.0);
    // The preset moves the target to -16 before the box is unticked, which shows that switching
    // off wins over whatever number the field holds.
    d.streaming_preset()->click();
    EXPECT_EQ(d.loudness_target_spin()->value(), -16.0);
    d.loudness_check()->click();
  });
  EXPECT_FALSE(app.current_project->loudness_target_lufs);
  // Off is stored as a missing key, just as in a project that never had the setting on.
  EXPECT_FALSE(read_json_file(stored).contains("loudness_target_lufs"));
}

}  // namespace
}  // namespace vantrel
