// Figures of the live window on the virtual outputs (run under
// tools/run-benchmarks, or with tools/audio-sandbox's environment):
//  - auto-follow gap: silence between the last sample of cue A and the first
//    of its follow-up B in a recording of live.monitor, with the 60 ms poll
//    alone and with the engine's early wake-up, and the floor of the
//    one-stream-per-cue design (the bare engine polled every millisecond);
//  - a click on a tile to its first sound, against the bare engine's play(),
//    and a remote /vantrel/cue/N/go over UDP against the click;
//  - opening a 30-tile project against a bare window with 30 push buttons.
#include <QApplication>
#include <QGridLayout>
#include <QPushButton>
#include <QEventLoop>
#include <QTimer>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>

#include "audio_support.h"
#include "osc_test_support.h"
#include "core/storage/project_manager.h"
#include "core/audio/routed_audio.h"
#include "ui/app/vantrel_app.h"
#include "ui/components/audio_tile_widget.h"
#include "ui/screens/project_editor_screen.h"

using namespace vantrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double TONE_SECONDS = 0.4;
constexpr double FREQ_A = 1000.0;
constexpr double FREQ_B = 2500.0;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Gap between A's last sounding sample and B's first, and how long A sounded;
// negative when the recording does not hold both.
struct Gap {
  double gap_ms = -1;
  double a_ms = 0;
};

Gap measure_gap(const testing::Recording& r) {
  const float threshold = 0.01f;
  const auto [first, last] = r.active_span(0, threshold);
  if (last <= first) return {};
  // Silence inside the active span: the longest run of quiet samples is the
  // hole between the cues (the tones themselves never rest that long).
  std::size_t best_from = 0, best_len = 0, run_from = 0, run = 0;
  for (std::size_t i = first; i < last; ++i) {
    if (std::fabs(r.at(i, 0)) <= threshold) {
      if (run == 0) run_from = i;
      ++run;
      if (run > best_len) {
        best_len = run;
        best_from = run_from;
      }
    } else {
      run = 0;
    }
  }
  // Zero crossings make runs of a few samples inside a tone; a hole is longer.
  if (best_len < 8) return {0.0, 1000.0 * static_cast<double>(last - first) / r.rate};
  return {1000.0 * static_cast<double>(best_len) / r.rate,
          1000.0 * static_cast<double>(best_from - first) / r.rate};
}

std::string house_id() { return testing::output_id_named("house_speakers"); }

void report_gaps(const char* what, const std::vector<Gap>& gaps) {
  std::vector<double> g, a;
  for (const Gap& x : gaps) {
    if (x.gap_ms < 0) continue;
    g.push_back(x.gap_ms);
    a.push_back(x.a_ms);
  }
  std::printf("%-44s runs %2zu  gap median %6.1f ms  worst %6.1f ms  cue A heard median %5.0f ms (of %.0f)\n", what,
              g.size(), median(g), g.empty() ? 0.0 : *std::max_element(g.begin(), g.end()), median(a),
              TONE_SECONDS * 1000);
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication qt(argc, argv);
  if (!testing::audio_sandbox_running()) {
    std::cerr << "window_live: needs the virtual outputs (tools/run-benchmarks)\n";
    return 1;
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  testing::TempDir dir;
  ::setenv("APPDATA", dir.path().c_str(), 1);
  const std::string house = house_id();
  std::filesystem::create_directories(dir / "Vantrel");
  // The remote control on, on loopback, as an operator switches it on.
  const int remote_port = testing::free_udp_port();
  testing::write_file_bytes(dir / "Vantrel" / "settings.json",
                            "{\"live_output_id\": \"" + house + "\", \"volume\": 1.0, \"walkthrough_version_seen\": 1, "
                            "\"remote_enabled\": true, \"remote_port\": " + std::to_string(remote_port) + "}");
  const std::string a = (dir / "a.wav").string();
  const std::string b = (dir / "b.wav").string();
  testing::make_tone_wav(a, {{TONE_SECONDS, 0.5, FREQ_A}});
  testing::make_tone_wav(b, {{TONE_SECONDS, 0.5, FREQ_B}});

  auto app = std::make_unique<VantrelApp>();
  app->show();
  Project project = app->project_manager->create_project("Gap", 30, "");
  for (int i = 0; i < 30; ++i) project.tiles[static_cast<std::size_t>(i)].file_path = i % 2 ? b : a;
  project.tiles[0].next_tile_index = 1;
  app->project_manager->save_project(project);
  app->open_project(project.project_id);

  // ---------------------------------------------------------- follow gap
  std::printf("Auto-follow gap, %d runs each (tones of %.0f ms, A then B)\n", runs, TONE_SECONDS * 1000);
  for (const bool wake : {false, true}) {
    app->set_early_playback_wake(wake);
    std::vector<Gap> gaps;
    for (int run = 0; run < runs; ++run) {
      testing::MonitorRecorder live("live.monitor", dir / "gap.wav");
      app->play_tile(0);
      // The event loop must run meanwhile: it starts the follow-up.
      for (int i = 0; i < 1000 && !app->audio_manager->current_tile_id().ends_with(":1"); ++i) QTest::qWait(5);
      QTest::qWait(static_cast<int>(TONE_SECONDS * 1000) + 40);
      while (!app->audio_manager->current_tile_id().empty()) QTest::qWait(5);
      QTest::qWait(150);
      gaps.push_back(measure_gap(live.finish()));
    }
    report_gaps(wake ? "window, poll + early wake-up" : "window, 60 ms poll alone", gaps);
  }
  app->set_early_playback_wake(true);

  {
    RoutedAudioManager engine(1.0, house);
    std::vector<Gap> gaps;
    for (int run = 0; run < runs; ++run) {
      testing::MonitorRecorder live("live.monitor", dir / "floor.wav");
      engine.play("a", a);
      while (!engine.refresh_playback_state()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      engine.play("b", b);
      while (!engine.refresh_playback_state()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      testing::sleep_seconds(0.15);
      gaps.push_back(measure_gap(live.finish()));
    }
    report_gaps("bare engine, polled every 1 ms (floor)", gaps);
  }

  // ------------------------------------------------------ click to sound
  // One recording per run holds a tile clicked in the window, the same tile
  // started by a remote GO, and then the bare engine's play() of the same
  // file. The recorder's own start-up delay is the same for all three
  // sounds, so it cancels in the differences.
  {
    testing::OscClient remote(remote_port);
    std::vector<double> remote_extra_ms;
    QTest::qWait(TileGrid::RESIZE_DELAY_MS + 60);
    AudioTileWidget* tile = app->editor_screen->tile_widgets().at(2);
    RoutedAudioManager engine(1.0, house);
    std::vector<double> extra_ms, window_call_ms, bare_call_ms;
    for (int run = 0; run < runs; ++run) {
      testing::MonitorRecorder live("live.monitor", dir / "start.wav");
      const auto t0 = Clock::now();
      QTest::qWait(300);
      const double click_at = ms_since(t0);
      auto start = Clock::now();
      QTest::mouseClick(tile, Qt::LeftButton, Qt::NoModifier, tile->face_rect().center());
      window_call_ms.push_back(ms_since(start));
      QTest::qWait(250);
      app->stop_audio();
      QTest::qWait(400);
      const double go_at = ms_since(t0);
      remote.send("/vantrel/cue/3/go");
      // A real event loop, as the program runs: QTest::qWait sleeps in
      // 10 ms steps between turns and would add up to that to the remote
      // path, which waits for the loop to take the posted command.
      {
        QEventLoop loop;
        QTimer::singleShot(250, &loop, &QEventLoop::quit);
        loop.exec();
      }
      app->stop_audio();
      QTest::qWait(400);
      const double bare_at = ms_since(t0);
      start = Clock::now();
      engine.play("bare", a);
      bare_call_ms.push_back(ms_since(start));
      testing::sleep_seconds(0.25);
      engine.stop();
      testing::sleep_seconds(0.2);
      const testing::Recording r = live.finish();
      // Each sound's first loud sample: the first of all, then each after
      // at least 200 ms of quiet.
      std::vector<std::size_t> onsets;
      std::size_t quiet = static_cast<std::size_t>(r.rate);
      for (std::size_t i = 0; i < r.frames(); ++i) {
        const bool loud = std::fabs(r.at(i, 0)) > 0.05f;
        if (loud && quiet >= static_cast<std::size_t>(r.rate / 5)) onsets.push_back(i);
        quiet = loud ? 0 : quiet + 1;
      }
      if (onsets.size() != 3) continue;  // the sink lost one of the three
      const auto at_ms = [&](std::size_t frame) { return 1000.0 * static_cast<double>(frame) / r.rate; };
      const double window_ms = at_ms(onsets[0]) - click_at;
      const double go_ms = at_ms(onsets[1]) - go_at;
      const double bare_ms = at_ms(onsets[2]) - bare_at;
      extra_ms.push_back(window_ms - bare_ms);
      remote_extra_ms.push_back(go_ms - window_ms);
    }
    const double bare_call = median(bare_call_ms);
    const double extra = median(extra_ms);
    std::printf("Click to first sound on live.monitor, median of %zu runs: %.1f ms later than bare play(); "
                "click handled in %.1f ms, bare play() returns in %.1f ms (ratio %.2f)\n",
                extra_ms.size(), extra, median(window_call_ms), bare_call, median(window_call_ms) / bare_call);
    std::printf("Remote GO to first sound on live.monitor, median of %zu runs: %.1f ms later than a click "
                "(worst %.1f ms)\n",
                remote_extra_ms.size(), median(remote_extra_ms),
                remote_extra_ms.empty() ? 0.0 : *std::max_element(remote_extra_ms.begin(), remote_extra_ms.end()));
  }

  // ------------------------------------------------- opening 30 tiles
  {
    std::vector<double> open_ms, bare_ms;
    for (int run = 0; run < std::max(runs / 2, 3); ++run) {
      app->show_manager_screen();
      QTest::qWait(30);
      auto start = Clock::now();
      app->open_project(project.project_id);
      app->repaint();
      QCoreApplication::processEvents();
      open_ms.push_back(ms_since(start));

      start = Clock::now();
      {
        QWidget bare;
        auto* grid = new QGridLayout(&bare);
        for (int i = 0; i < 30; ++i) grid->addWidget(new QPushButton(QString("Tile %1").arg(i + 1)), i / 6, i % 6);
        bare.resize(1360, 860);
        bare.show();
        bare.repaint();
        QCoreApplication::processEvents();
        bare_ms.push_back(ms_since(start));
      }
    }
    std::printf("Open a 30-tile project, median: %.1f ms; bare window with 30 buttons %.1f ms; ratio %.2f\n",
                median(open_ms), median(bare_ms), median(open_ms) / median(bare_ms));
  }
  app.reset();
  return 0;
}
