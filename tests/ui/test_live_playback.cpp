// Live playback from the main window on the virtual outputs: what the cues
// really played is recorded from live.monitor and told apart by frequency,
// while phones.monitor must stay silent.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include <cmath>
#include <iostream>
#include <numbers>

#include "audio_support.h"
#include "chain_match.h"
#include "core/storage/project_manager.h"
#include "core/audio/routed_audio.h"
#include "core/show/show_controller.h"
#include "core/storage/storage.h"
#include "test_app_support.h"
#include "ui/app/vantrel_app.h"
#include "ui/components/elided_label.h"
#include "ui/screens/project_editor_screen.h"

namespace vantrel {
namespace {

using testing::MonitorRecorder;
using testing::Recording;
using testing::TempDir;

constexpr double TONE_SECONDS = 0.5;
// One tone per tile, far enough apart to tell in 20 ms windows.
constexpr double FREQUENCIES[] = {400.0, 1000.0, 2500.0};
constexpr const char* NOT_FOUND = "The selected audio file could not be found.";
constexpr const char* LOOP_STOP = "Auto-follow stopped: the linked cues create a loop.";
constexpr const char* NEXT_GONE = "Auto-follow stopped: the next tile is no longer available.";

// Power of `freq` in a window of channel 0 (Goertzel).
double tone_power(const Recording& r, std::size_t from, std::size_t count, double freq) {
  const double w = 2.0 * std::numbers::pi * freq / r.rate;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0.0, s2 = 0.0;
  for (std::size_t i = from; i < from + count && i < r.frames(); ++i) {
    const double s0 = r.at(i, 0) + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

struct Heard {
  int tone;        // index into FREQUENCIES
  double seconds;  // how long it sounded
};

// The tones of a recording in order, each run merged across short silences
// (the sink drops a few milliseconds now and then); runs under 60 ms are
// noise at a boundary.
std::vector<Heard> tones_heard(const Recording& r) {
  const std::size_t window = static_cast<std::size_t>(r.rate / 50);
  std::vector<Heard> heard;
  for (std::size_t at = 0; at + window <= r.frames(); at += window) {
    if (r.amplitude(0, at, at + window) < 0.05) continue;
    int best = 0;
    for (int t = 1; t < 3; ++t) {
      if (tone_power(r, at, window, FREQUENCIES[t]) > tone_power(r, at, window, FREQUENCIES[best])) best = t;
    }
    if (!heard.empty() && heard.back().tone == best) {
      heard.back().seconds += 0.02;
    } else {
      heard.push_back({best, 0.02});
    }
  }
  std::erase_if(heard, [](const Heard& h) { return h.seconds < 0.06; });
  // Runs split by a removed blip join again.
  std::vector<Heard> merged;
  for (const Heard& h : heard) {
    if (!merged.empty() && merged.back().tone == h.tone) {
      merged.back().seconds += h.seconds;
    } else {
      merged.push_back(h);
    }
  }
  return merged;
}

std::vector<int> tone_order(const std::vector<Heard>& heard) {
  std::vector<int> order;
  for (const Heard& h : heard) order.push_back(h.tone);
  return order;
}

struct TileSpec {
  std::string label;
  std::string file;  // absolute path, or "" for none
  std::optional<int> next;
  bool loop = false;
};

class LivePlaybackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    for (int t = 0; t < 3; ++t) {
      testing::make_tone_wav(tone_path(t), {{TONE_SECONDS, 0.5, FREQUENCIES[t]}});
    }
    testing::make_tone_wav(path("long.wav"), {{8.0, 0.8, 1000.0}});
    // Distinct noises: a piece of a recording fits in one place only, so a
    // silence or an overlap at a join shows against their concatenation.
    uint32_t seed = 777;
    for (int t = 0; t < 3; ++t) {
      const float level = 0.3f + 0.1f * static_cast<float>(t);
      testing::write_float_wav(noise_path(t),
                               testing::noise(static_cast<std::size_t>(NOISE_RATE * 0.6) * 2, level, seed),
                               NOISE_RATE, 2);
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string path(const std::string& name) { return (*dir_ / name).string(); }
  static std::string tone_path(int t) { return path("tone" + std::to_string(t) + ".wav"); }
  static std::string noise_path(int t) { return path("noise" + std::to_string(t) + ".wav"); }
  static constexpr int NOISE_RATE = 44100;

  void SetUp() override {
    testing::test_app();
    ASSERT_TRUE(testing::audio_sandbox_running()) << "run through tools/run-tests (virtual audio outputs)";
    const std::string house = testing::output_id_named("house_speakers");
    ASSERT_FALSE(house.empty());
    testing::write_live_settings(data_.data_folder(), house);
    app_ = std::make_unique<VantrelApp>();
    app_->show();
  }
  void TearDown() override { app_.reset(); }

  // Stores a project with these tiles and opens it in the editor.
  Project& open(const std::vector<TileSpec>& specs) {
    Project project = app_->project_manager->create_project("Show", static_cast<int>(specs.size()), "");
    for (std::size_t i = 0; i < specs.size(); ++i) {
      AudioTile& tile = project.tiles[i];
      tile.label = specs[i].label;
      tile.file_path = specs[i].file;
      tile.next_tile_index = specs[i].next;
      tile.loop_enabled = specs[i].loop;
    }
    app_->project_manager->save_project(project);
    app_->open_project(project.project_id);
    EXPECT_TRUE(app_->editor_active);
    return *app_->current_project;
  }
  std::vector<TileSpec> three_tones(std::optional<int> n0, std::optional<int> n1, std::optional<int> n2) {
    return {{"One", tone_path(0), n0}, {"Two", tone_path(1), n1}, {"Three", tone_path(2), n2}};
  }

  std::string status() const { return to_std_string(app_->editor_screen->status_label()->text()); }
  bool status_is_error() const {
    return app_->editor_screen->status_label()->styleSheet().contains("#F4BBC1", Qt::CaseInsensitive);
  }
  bool wait_for_status(const std::string& text) {
    return testing::wait_until([&] { return status() == text; });
  }
  std::string tile_id(int index) const { return app_->current_project->project_id + ":" + std::to_string(index); }
  // A voice the output has not pulled a buffer of yet ends at once on a Fade
  // All (nothing heard, nothing to fade), and a busy sound server can take
  // half a second to ask for the first buffer: fade tests wait for sound.
  bool wait_until_heard() {
    return testing::wait_until([&] {
      const auto elapsed = app_->audio_manager->get_segment_elapsed();
      return elapsed && *elapsed > 0.0;
    });
  }

  // Records both outputs around `action`; fails the test when the phones
  // output heard anything.
  Recording record(const std::function<void()>& action) {
    const std::string name = std::to_string(recordings_++);
    MonitorRecorder live("live.monitor", *dir_ / ("live" + name + ".wav"));
    MonitorRecorder phones("phones.monitor", *dir_ / ("phones" + name + ".wav"));
    action();
    QTest::qWait(250);  // what the sink still plays out
    const Recording silent = phones.finish();
    EXPECT_LT(silent.peak(0), 1e-4f) << "operator_phones must stay silent";
    EXPECT_LT(silent.peak(1), 1e-4f);
    return live.finish();
  }

  // The virtual sink loses audio now and then while the machine is busy
  // (other test programs start their own sound clients beside this one): a
  // scenario whose recording misses what `good` looks for is run again, a
  // few times at most; the last recording is checked by the test.
  Recording record_until(const std::function<void()>& action,
                         const std::function<bool(const Recording&)>& good) {
    Recording rec;
    for (int attempt = 0; attempt < 3; ++attempt) {
      rec = record(action);
      if (::testing::Test::HasFatalFailure() || good(rec)) break;
      std::cout << "the virtual sink lost audio; playing the scenario again\n";
    }
    return rec;
  }
  static std::function<bool(const Recording&)> heard_in_order(std::vector<int> order) {
    return [order](const Recording& r) { return tone_order(tones_heard(r)) == order; };
  }

  static TempDir* dir_;
  testing::TempAppData data_;
  std::unique_ptr<VantrelApp> app_;
  int recordings_ = 0;
};
TempDir* LivePlaybackTest::dir_ = nullptr;

// The status card keeps its height whatever the sentence, so no tile moves
// while a chain with long names plays, errs and stops; the whole sentence
// reaches a screen reader and the tooltip.
TEST_F(LivePlaybackTest, ALongStatusNeverMovesTheTilesAndReachesAssistiveTechnology) {
  const std::string first = "Walk in music for the evening service with the full choir and organ";
  const std::string second = "Closing hymn with the brass quartet and the congregation standing";
  struct Size {
    int width, height;
  };
  for (const Size size : {Size{1360, 860}, Size{820, 560}}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    app_->resize(size.width, size.height);
    open({{first, path("long.wav"), 1}, {second, tone_path(1), std::nullopt}, {"Three", "", std::nullopt},
          {"Four", "", std::nullopt}, {"Five", "", std::nullopt}, {"Six", "", std::nullopt}});
    ProjectEditorScreen* editor = app_->editor_screen;
    QTest::qWait(TileGrid::RESIZE_DELAY_MS + 60);
    QApplication::processEvents();
    auto geometries = [&] {
      std::vector<QRect> rects;
      for (AudioTileWidget* tile : editor->tile_widgets()) {
        rects.emplace_back(tile->mapTo(editor, QPoint(0, 0)), tile->size());
      }
      return rects;
    };
    const std::vector<QRect> before = geometries();
    ASSERT_EQ(before.size(), 6u);
    const int card_height = editor->status_label()->height();

    app_->play_tile(0);
    const std::string playing = "Playing: " + first + " then " + second;
    ASSERT_EQ(status(), playing);
    ASSERT_TRUE(testing::wait_until([&] {
      return editor->clock_label()->text().startsWith("Playing: 00:01");
    })) << to_std_string(editor->clock_label()->text());
    QTest::qWait(TileGrid::RESIZE_DELAY_MS + 60);
    EXPECT_EQ(geometries(), before) << "a tile moved while the chain played";
    EXPECT_EQ(editor->status_label()->height(), card_height);
    auto* shown = qobject_cast<ElidedLabel*>(editor->status_label());
    ASSERT_NE(shown, nullptr);
    // A fixed number of lines: three beside the controls, two under them.
    EXPECT_LE(shown->shown_text().count('\n'), shown->line_limit() - 1);
    EXPECT_EQ(shown->line_limit(), size.width >= 1260 ? 3 : 2);
    if (shown->is_elided()) EXPECT_EQ(to_std_string(shown->toolTip()), playing);

    // A screen reader hears the sentence and the clock, not only the names.
    QAccessibleInterface* status_ai = QAccessible::queryAccessibleInterface(editor->status_label());
    ASSERT_NE(status_ai, nullptr);
    EXPECT_EQ(to_std_string(status_ai->text(QAccessible::Name)), "Playback status");
    EXPECT_EQ(to_std_string(status_ai->text(QAccessible::Description)), playing);
    const QString clock = QAccessible::queryAccessibleInterface(editor->clock_label())->text(QAccessible::Description);
    EXPECT_TRUE(clock.startsWith("Playing: 00:01")) << to_std_string(clock);
    // An error sentence and the stop keep the tiles where they were too.
    editor->update_playback_status(
        "Vantrel could not play that audio. The selected audio file could not be found on this "
        "computer, and the follow-up cue was not started either: " + second,
        true);
    QTest::qWait(TileGrid::RESIZE_DELAY_MS + 60);
    EXPECT_EQ(geometries(), before) << "a tile moved for an error";
    app_->stop_audio();
    QTest::qWait(TileGrid::RESIZE_DELAY_MS + 60);
    EXPECT_EQ(geometries(), before) << "a tile moved after the stop";
    EXPECT_EQ(to_std_string(status_ai->text(QAccessible::Description)), "Playback stopped");
  }
}

// A tile change (but editing and copying) stops the cues of the tiles it
// touches, and only those; the status says so and then what the change was.
TEST_F(LivePlaybackTest, APasteThatStopsTheLiveCueSaysBoth) {
  open(three_tones(std::nullopt, std::nullopt, std::nullopt));
  app_->copy_tile(1);
  app_->paste_tile(2);
  EXPECT_EQ(status(), "Pasted tile settings onto Two") << "nothing was playing: nothing stopped";
  app_->current_project->tiles[0].file_path = path("long.wav");
  app_->project_manager->save_project(*app_->current_project);
  app_->play_tile(0);
  ASSERT_EQ(app_->audio_manager->current_tile_id(), tile_id(0));
  app_->paste_tile(2);
  EXPECT_EQ(app_->audio_manager->current_tile_id(), tile_id(0)) << "another tile's change leaves it playing";
  EXPECT_EQ(status(), "Pasted tile settings onto Two");
  app_->paste_tile(0);
  EXPECT_EQ(app_->audio_manager->current_tile_id(), "");
  EXPECT_EQ(status(), "Playback stopped. Pasted tile settings onto Two");
}

TEST_F(LivePlaybackTest, ChainsPlayEachTileOnceInOrderAndEndWithTheirStatus) {
  struct Case {
    const char* name;
    std::optional<int> n0, n1, n2;
    std::vector<int> heard;
    std::string final_status;
    bool error;
  };
  const Case cases[] = {
      {"1>2>3", 1, 2, std::nullopt, {0, 1, 2}, "No cue playing", false},
      {"1>2>3>1", 1, 2, 0, {0, 1, 2}, LOOP_STOP, true},
      {"1>2>1", 1, 0, std::nullopt, {0, 1}, LOOP_STOP, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open(three_tones(c.n0, c.n1, c.n2));
    std::vector<std::string> statuses;
    const Recording rec = record_until([&] {
      statuses.clear();
      app_->play_tile(0);
      statuses.push_back(status());
      ASSERT_TRUE(testing::wait_until([&] {
        if (statuses.back() != status()) statuses.push_back(status());
        return status() == c.final_status;
      })) << status();
    }, heard_in_order(c.heard));
    EXPECT_EQ(status_is_error(), c.error);
    EXPECT_TRUE(app_->show_controller->auto_follow_history().empty());
    EXPECT_EQ(app_->audio_manager->current_tile_id(), "");
    const auto heard = tones_heard(rec);
    EXPECT_EQ(tone_order(heard), c.heard);
    for (const Heard& h : heard) EXPECT_NEAR(h.seconds, TONE_SECONDS, 0.12) << "tone " << h.tone << " played once";
    // The status names the follow-up; automatic starts say so.
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(statuses[0], "Playing: One then Two");
    EXPECT_EQ(statuses[1], c.n1 == 0 ? "Auto cue: Two then One" : "Auto cue: Two then Three");
  }
}

// A chain started by a click plays as one signal: each follow-up's first
// sample comes right after its predecessor's last one, nothing cut, nothing
// doubled, while the window still learns of every hand-over.
TEST_F(LivePlaybackTest, AClickedChainIsRecordedAsItsFilesBackToBack) {
  open({{"One", noise_path(0), 1}, {"Two", noise_path(1), 2}, {"Three", noise_path(2), {}}});
  std::vector<float> expected;
  std::vector<std::size_t> joins;
  for (int t = 0; t < 3; ++t) {
    if (t > 0) joins.push_back(expected.size());
    const auto part = testing::decoded_left(noise_path(t));
    expected.insert(expected.end(), part.begin(), part.end());
  }
  testing::ChainMatch m;
  for (int attempt = 0; attempt < 6 && m.matched && !m.joins_heard; ++attempt) {
    std::vector<std::string> statuses;
    const Recording rec = record([&] {
      app_->play_tile(0);
      statuses.push_back(status());
      ASSERT_TRUE(testing::wait_until([&] {
        if (statuses.back() != status()) statuses.push_back(status());
        return status() == "No cue playing";
      })) << status();
    });
    EXPECT_EQ(statuses, (std::vector<std::string>{"Playing: One then Two", "Auto cue: Two then Three",
                                                  "Auto cue: Three", "No cue playing"}));
    ASSERT_EQ(rec.rate, NOISE_RATE);
    m = testing::match_runs(testing::left_of(rec), expected, joins, rec.rate);
    if (!m.joins_heard) std::cout << "a dropout of the virtual sink hid a join; playing the chain again\n";
  }
  EXPECT_TRUE(m.matched) << m.why;
  EXPECT_TRUE(m.joins_heard) << m.why << "a dropout of the virtual sink hid a join in every recording";
}

// The open editor keeps the live stream open and every assigned tile's head
// decoded; an assignment decodes the new file's head; leaving drops them.
TEST_F(LivePlaybackTest, TheOpenEditorHoldsTheStreamAndEveryTilesHead) {
  RoutedAudioManager& live = *app_->audio_manager;
  open({{"One", noise_path(0), {}}, {"None", "", {}}, {"Three", tone_path(2), {}}});
  EXPECT_TRUE(live.stream_open()) << "opened with the editor, before any click";
  ASSERT_TRUE(testing::wait_until([&] { return live.has_preroll(noise_path(0), 0.0); }));
  ASSERT_TRUE(testing::wait_until([&] { return live.has_preroll(tone_path(2), 0.0); }));
  EXPECT_GT(live.preroll_bytes(), 0u);

  ASSERT_TRUE(app_->assign_file_to_tile(1, noise_path(1)).first);
  EXPECT_TRUE(testing::wait_until([&] { return live.has_preroll(noise_path(1), 0.0); }));
  EXPECT_TRUE(live.has_preroll(noise_path(0), 0.0)) << "an unchanged tile keeps its head";

  app_->show_manager_screen();
  EXPECT_EQ(live.preroll_bytes(), 0u);
  EXPECT_FALSE(live.has_preroll(noise_path(0), 0.0));
}

TEST_F(LivePlaybackTest, AClickOnATileOfTheOpenEditorPlaysItsToneOnTheLiveOutputOnly) {
  open(three_tones(std::nullopt, std::nullopt, std::nullopt));
  QTest::qWait(TileGrid::RESIZE_DELAY_MS + 60);  // the grid has its sizes
  ASSERT_EQ(app_->editor_screen->tile_widgets().size(), 3u);
  AudioTileWidget* tile = app_->editor_screen->tile_widgets()[1];
  ASSERT_TRUE(tile->isVisible());
  ASSERT_FALSE(tile->face_rect().isEmpty());
  const Recording rec = record_until([&] {
    QTest::mouseClick(tile, Qt::LeftButton, Qt::NoModifier, tile->face_rect().center());
    EXPECT_EQ(app_->audio_manager->current_tile_id(), tile_id(1));
    EXPECT_EQ(status(), "Playing: Two");
    ASSERT_TRUE(wait_for_status("No cue playing")) << status();
  }, heard_in_order({1}));
  const auto heard = tones_heard(rec);
  ASSERT_EQ(tone_order(heard), std::vector<int>{1});
  EXPECT_NEAR(heard[0].seconds, TONE_SECONDS, 0.12) << "played once, whole";
}

TEST_F(LivePlaybackTest, FollowUpWithMissingFileStopsTheChainAfterTheFirstCue) {
  const std::string gone = path("gone.wav");
  std::filesystem::copy_file(tone_path(1), gone);
  open({{"One", tone_path(0), 1}, {"Gone", gone, std::nullopt}});
  std::filesystem::remove(gone);
  const Recording rec = record_until([&] {
    app_->play_tile(0);
    ASSERT_TRUE(wait_for_status("Auto-follow stopped: tile 2's audio file could not be found.")) << status();
  }, heard_in_order({0}));
  EXPECT_TRUE(status_is_error());
  EXPECT_TRUE(app_->show_controller->auto_follow_history().empty());
  EXPECT_EQ(tone_order(tones_heard(rec)), std::vector<int>{0});
}

TEST_F(LivePlaybackTest, LoopingTileNeverStartsItsFollowUpAndStopSilencesWithinOneBuffer) {
  open(three_tones(std::nullopt, std::nullopt, std::nullopt));
  // The stored record drops a follow-up on a looping tile; a project changed
  // in memory can still hold one, and the chain must not go on.
  app_->current_project->tiles[0].loop_enabled = true;
  app_->current_project->tiles[0].next_tile_index = 1;
  double played_for = 0.0;
  const Recording rec = record_until([&] {
    const auto started = std::chrono::steady_clock::now();
    app_->play_tile(0);
    EXPECT_EQ(status(), "Looping: One then Two");
    QTest::qWait(static_cast<int>(TONE_SECONDS * 3 * 1000));
    EXPECT_EQ(app_->audio_manager->current_tile_id(), tile_id(0)) << "still looping";
    QPushButton* stop = app_->editor_screen->button(QString::fromUtf8("\u25A0  Stop Playback"));
    ASSERT_NE(stop, nullptr);
    stop->click();
    played_for = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(app_->audio_manager->current_tile_id(), "");
  }, heard_in_order({0}));
  EXPECT_EQ(status(), "Playback stopped");
  EXPECT_FALSE(status_is_error());
  const auto heard = tones_heard(rec);
  EXPECT_EQ(tone_order(heard), std::vector<int>{0}) << "the follow-up never starts";
  // Sound after Stop is at most one buffer of 2048 frames and the stream's
  // latency beyond the time the cue had.
  const auto [first, last] = rec.active_span(0, 0.01f);
  const double sounded = static_cast<double>(last - first) / rec.rate;
  EXPECT_LE(sounded, played_for + BLOCK_FRAMES / 44100.0 + STREAM_LATENCY_SECONDS);
}

TEST_F(LivePlaybackTest, VolumeSliderChangesTheRecordedLevelAndTheSetting) {
  open({{"Long", path("long.wav"), std::nullopt}});
  QSlider* slider = app_->editor_screen->volume_slider();
  // In 50 ms windows: full level (0.8 at volume 1) somewhere before the
  // move, then 40 % of it (0.32) up to the end.
  const auto levels_follow_the_slider = [](const Recording& r) {
    const std::vector<double> env = r.envelope(0, 2205);
    std::size_t loud = env.size(), quiet = env.size();
    for (std::size_t i = 0; i < env.size(); ++i) {
      if (loud == env.size() && std::abs(env[i] - 0.8) < 0.05) loud = i;
      if (std::abs(env[i] - 0.32) < 0.03 && quiet == env.size()) quiet = i;
    }
    if (loud >= quiet || quiet == env.size()) return false;
    // From the first quiet window on, nothing loud any more.
    for (std::size_t i = quiet; i < env.size(); ++i) {
      if (env[i] > 0.35) return false;
    }
    return true;
  };
  const Recording rec = record_until([&] {
    slider->setValue(100);
    app_->play_tile(0);
    QTest::qWait(1200);
    slider->setValue(40);
    QTest::qWait(1200);
    app_->stop_audio();
  }, levels_follow_the_slider);
  EXPECT_TRUE(levels_follow_the_slider(rec));
  EXPECT_NEAR(app_->audio_manager->volume(), 0.4, 1e-6);
  EXPECT_NEAR(app_->project_manager->settings.volume, 0.4, 1e-6);
}

TEST_F(LivePlaybackTest, PlayingATileWhileAChainRunsStartsANewChain) {
  open(three_tones(1, 2, std::nullopt));
  const Recording rec = record_until([&] {
    app_->play_tile(0);
    QTest::qWait(320);  // well inside tile 1's half second
    app_->play_tile(2);
    EXPECT_EQ(app_->show_controller->auto_follow_history(), std::vector<int>{2});
    EXPECT_EQ(status(), "Playing: Three");
    ASSERT_TRUE(wait_for_status("No cue playing"));
  }, heard_in_order({0, 2}));
  // Stopping tile 1 drops what the sound server still held of it, all of it
  // on a busy machine; tile 2 (index 1) must never sound.
  const std::vector<int> heard = tone_order(tones_heard(rec));
  EXPECT_TRUE(heard == (std::vector<int>{0, 2}) || heard == std::vector<int>{2}) << ::testing::PrintToString(heard);
}

TEST_F(LivePlaybackTest, BadTilesEndInTheirStatusAndNothingCrashes) {
  const std::string folder = path("a-folder");
  std::filesystem::create_directories(folder);
  const std::string text = path("notes.txt");
  testing::write_file_bytes(text, "not audio at all\n");
  const std::string fake = path("fake.wav");
  testing::write_file_bytes(fake, std::string(4096, '\x5a'));
  const std::string locked = path("locked.wav");
  std::filesystem::copy_file(tone_path(0), locked);
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  const bool root = ::geteuid() == 0;  // root reads it anyway

  open({{"Missing", path("missing.wav"), std::nullopt},
        {"Folder", folder, std::nullopt},
        {"Text", text, std::nullopt},
        {"Fake", fake, std::nullopt},
        {"Locked", locked, std::nullopt},
        {"Empty", "", std::nullopt},
        {"Short", tone_path(0), std::nullopt}});
  // A link past the grid only exists in memory (the store drops it).
  app_->current_project->tiles[6].next_tile_index = 12;
  ASSERT_NE(app_->editor_screen->status_label(), nullptr);

  struct Case {
    int tile;
    std::string status;  // exact, or a prefix ending in a space
    bool prefix;
  };
  const std::string play_failed = "Vantrel could not play that audio. ";
  std::vector<Case> cases = {
      {0, NOT_FOUND, false}, {1, NOT_FOUND, false}, {2, play_failed, true},
      {3, play_failed, true}, {5, NOT_FOUND, false},
  };
  if (!root) cases.push_back({4, play_failed, true});
  const Recording rec = record_until([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.tile);
      app_->play_tile(c.tile);
      if (c.prefix) {
        EXPECT_EQ(status().rfind(c.status, 0), 0u) << status();
        EXPECT_GT(status().size(), c.status.size()) << "the engine's reason follows";
      } else {
        EXPECT_EQ(status(), c.status);
      }
      EXPECT_TRUE(status_is_error());
      EXPECT_TRUE(app_->show_controller->auto_follow_history().empty());
      EXPECT_EQ(app_->audio_manager->current_tile_id(), "");
    }
    app_->play_tile(6);
    EXPECT_TRUE(wait_for_status(NEXT_GONE)) << status();
    EXPECT_TRUE(status_is_error());
    // Indexes outside the grid change nothing.
    app_->play_tile(-1);
    app_->play_tile(30);
    EXPECT_EQ(status(), NEXT_GONE);
  }, heard_in_order({0}));
  EXPECT_EQ(tone_order(tones_heard(rec)), std::vector<int>{0});
}

TEST_F(LivePlaybackTest, AltThreePlaysTileThreeAlsoFromTheNotesAndFromADialog) {
  open(three_tones(std::nullopt, std::nullopt, std::nullopt));
  record([&] {
    QPlainTextEdit* notes = app_->editor_screen->notes_editor();
    notes->setFocus();
    const QString before = notes->toPlainText();
    QTest::keyClick(notes, Qt::Key_3, Qt::AltModifier);
    EXPECT_EQ(app_->audio_manager->current_tile_id(), tile_id(2));
    EXPECT_EQ(status(), "Playing: Three");
    EXPECT_EQ(notes->toPlainText(), before) << "nothing typed";
    app_->stop_audio();

    QTest::keyClick(app_->editor_screen, Qt::Key_1, Qt::AltModifier);
    EXPECT_EQ(app_->audio_manager->current_tile_id(), tile_id(0));
    app_->stop_audio();

    // In a dialog's field too the cue plays (the operator chose to fire it)
    // and nothing is typed.
    QDialog dialog(app_.get());
    auto* field = new QLineEdit(&dialog);
    (new QVBoxLayout(&dialog))->addWidget(field);
    dialog.setModal(true);
    dialog.show();
    QTest::qWait(20);
    field->setFocus();
    QTest::keyClick(field, Qt::Key_3, Qt::AltModifier);
    QTest::keyClick(field, Qt::Key_X);
    EXPECT_EQ(field->text(), "x");
    EXPECT_EQ(app_->audio_manager->current_tile_id(), tile_id(2));
    app_->stop_audio();
    dialog.close();
  });
}

// The visible one of the buttons with this text (the playback row's Fade All
// and the compact strip's are never shown together).
QPushButton* visible_button(VantrelApp& app, const QString& text) {
  for (QPushButton* b : app.editor_screen->findChildren<QPushButton*>()) {
    if (b->text() == text && b->isVisible()) return b;
  }
  return nullptr;
}

// Seconds from the last window at full level to the last sounding one, in
// 50 ms windows; negative when the recording has no full level.
double fade_length(const Recording& r, double full) {
  const std::vector<double> env = r.envelope(0, static_cast<std::size_t>(r.rate / 20));
  std::ptrdiff_t last_full = -1, last_sounding = -1;
  for (std::size_t i = 0; i < env.size(); ++i) {
    if (env[i] >= full * 0.9) last_full = static_cast<std::ptrdiff_t>(i);
    if (env[i] >= 0.01) last_sounding = static_cast<std::ptrdiff_t>(i);
  }
  if (last_full < 0) return -1.0;
  return static_cast<double>(last_sounding - last_full) / 20.0;
}

// A tone of level 0.8 faded out over the default second.
bool faded_over_a_second(const Recording& r) {
  const double seconds = fade_length(r, 0.8);
  return seconds >= 0.6 && seconds <= 1.6;
}

TEST_F(LivePlaybackTest, FadeAllButtonFadesTheLiveCueOverTheSettingAndLeavesNoFollowUp) {
  open({{"Long", path("long.wav"), 1, true}, {"One", tone_path(0), std::nullopt}});
  app_->current_project->tiles[0].next_tile_index = 1;  // only in memory: must never start
  const Recording rec = record_until([&] {
    app_->play_tile(0);
    ASSERT_TRUE(wait_until_heard());
    QTest::qWait(500);
    QPushButton* fade = visible_button(*app_, "Fade All");
    ASSERT_NE(fade, nullptr);
    EXPECT_EQ(fade->accessibleName(), "Fade all live cues out");
    fade->click();
    EXPECT_EQ(status(), FADING_STATUS);
    EXPECT_FALSE(status_is_error());
    EXPECT_EQ(app_->audio_manager->current_tile_id(), tile_id(0)) << "still sounding while it fades";
    ASSERT_TRUE(wait_for_status(STOPPED_STATUS));
    EXPECT_EQ(app_->audio_manager->current_tile_id(), "");
    QTest::qWait(300);
    EXPECT_EQ(app_->audio_manager->current_tile_id(), "") << "no follow-up after a fade";
  }, faded_over_a_second);
  EXPECT_TRUE(faded_over_a_second(rec)) << fade_length(rec, 0.8) << " peak " << rec.peak(0) << " frames " << rec.frames();
  EXPECT_FALSE(status_is_error());
  EXPECT_NEAR(app_->audio_manager->volume(), 1.0, 1e-6) << "the next cue plays at the operator's volume";
  EXPECT_NEAR(app_->project_manager->settings.volume, 1.0, 1e-6);
}

TEST_F(LivePlaybackTest, ShiftEscapeFadesASecondPressStopsAtOnceAndPlainEscapeDoesNot) {
  open({{"Long", path("long.wav"), std::nullopt, true}});
  record([&] {
    app_->play_tile(0);
    ASSERT_TRUE(wait_until_heard());
    QTest::qWait(300);
    // No view mode is on: plain Escape leaves the cue alone.
    QTest::keyClick(app_->editor_screen, Qt::Key_Escape);
    EXPECT_EQ(app_->audio_manager->current_tile_id(), tile_id(0));
    EXPECT_EQ(status(), "Looping: Long");

    QTest::keyClick(app_->editor_screen, Qt::Key_Escape, Qt::ShiftModifier);
    EXPECT_EQ(status(), FADING_STATUS);
    QTest::qWait(200);
    EXPECT_EQ(app_->audio_manager->current_tile_id(), tile_id(0))
        << "a 1 s fade over after 200 ms; status \"" << status() << "\", engine error \""
        << app_->audio_manager->last_playback_error() << "\"";
    QTest::keyClick(app_->editor_screen, Qt::Key_Escape, Qt::ShiftModifier);
    EXPECT_EQ(app_->audio_manager->current_tile_id(), "") << "the second press stops at once";
    EXPECT_EQ(status(), STOPPED_STATUS);
    EXPECT_FALSE(app_->show_controller->is_fading());
  });

  // In operator mode plain Escape still returns to the default view and
  // Shift+Escape does not.
  app_->toggle_operator_mode();
  app_->play_tile(0);
  QTest::keyClick(app_->editor_screen, Qt::Key_Escape, Qt::ShiftModifier);
  EXPECT_TRUE(app_->operator_mode);
  EXPECT_EQ(status(), FADING_STATUS);
  QTest::keyClick(app_->editor_screen, Qt::Key_Escape);
  EXPECT_FALSE(app_->operator_mode);
  app_->stop_audio();
}

TEST_F(LivePlaybackTest, TheCompactStripHasAFadeAllThatSilencesTheLiveOutput) {
  open({{"Long", path("long.wav"), std::nullopt, true}});
  app_->toggle_compact_mode();
  QTest::qWait(50);
  QPushButton* stop_button = app_->editor_screen->button(QString::fromUtf8("\u25A0  Stop Playback"));
  ASSERT_NE(stop_button, nullptr);
  EXPECT_FALSE(stop_button->isVisible()) << "the playback row is hidden on the strip";
  QPushButton* fade = visible_button(*app_, "Fade All");
  ASSERT_NE(fade, nullptr);
  EXPECT_TRUE(fade->isEnabled());
  EXPECT_LE(fade->sizeHint().height(), app_->editor_screen->hint_row()->sizeHint().height());
  const Recording rec = record_until([&] {
    app_->play_tile(0);
    ASSERT_TRUE(wait_until_heard());
    QTest::qWait(400);
    fade->click();
    ASSERT_TRUE(wait_for_status(STOPPED_STATUS));
  }, faded_over_a_second);
  EXPECT_TRUE(faded_over_a_second(rec)) << fade_length(rec, 0.8);
  app_->toggle_compact_mode();
  EXPECT_FALSE(fade->isVisible());
  EXPECT_NE(visible_button(*app_, "Fade All"), nullptr) << "the playback row has its own";
}

// A click on a tile that cannot play while a cue sounds: the cue plays on
// without a gap, its tile and clock stay, and the status says why.
TEST_F(LivePlaybackTest, AClickOnAnUnplayableTileLeavesTheLiveCueSounding) {
  testing::write_file_bytes(path("not-audio.wav"), "this is not audio");
  open({{"Long", path("long.wav"), std::nullopt},
        {"Gone", path("gone.wav"), std::nullopt},
        {"Broken", path("not-audio.wav"), std::nullopt}});
  const Recording rec = record([&] {
    app_->play_tile(0);
    ASSERT_TRUE(wait_until_heard());
    QTest::qWait(300);
    for (const int bad : {1, 2}) {
      app_->play_tile(bad);
      EXPECT_TRUE(status_is_error()) << status();
      EXPECT_NE(status(), "Playing: Long");
      EXPECT_EQ(app_->audio_manager->current_tile_id(), tile_id(0)) << "the live cue goes on";
      QTest::qWait(300);
    }
    EXPECT_TRUE(app_->audio_manager->is_playing());
    EXPECT_TRUE(to_std_string(app_->editor_screen->clock_label()->text()).rfind("Playing: 00:0", 0) == 0)
        << to_std_string(app_->editor_screen->clock_label()->text());
    app_->stop_audio();
  });
  const auto [first, last] = rec.active_span(0, 0.01f);
  EXPECT_GT(static_cast<double>(last - first) / rec.rate, 0.85) << "heard through both clicks";
  const auto env = rec.envelope(0, static_cast<std::size_t>(rec.rate / 100));
  for (std::size_t w = first / (rec.rate / 100) + 1; w + 1 < last / (rec.rate / 100); ++w) {
    ASSERT_GT(env[w], 0.7) << "the cue dipped at " << w * 10 << " ms";
  }
}

}  // namespace
}  // namespace vantrel
