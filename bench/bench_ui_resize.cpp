// Resizing the editor with 30 tiles: bursts of 50 window size changes, as a
// window manager delivers them while the operator drags a corner. Reports per
// burst the tile widgets rebuilt, the apply_size calls, the size applications
// (relayouts) and the event-loop time: all of the burst, and the one
// relayout 140 ms after the last change, each with its repaint.
//
//   bench_ui_resize [bursts]     (QT_QPA_PLATFORM=offscreen is set if unset)
#include <QApplication>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QThread>

#include <algorithm>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <vector>

#include "ui/editor_fixture.h"
#include "ui/screens/project_editor_screen.h"
#include "ui/theme.h"

using namespace vantrel;

namespace {

Project thirty_tiles() {
  Project project;
  project.name = "Resize benchmark";
  project.tile_count = 30;
  project.tiles.assign(30, AudioTile{});
  const char* names[] = {"Walk-in Music", "Thunder Storm", "Door Slam", "Scene Change", "Applause", "Bell"};
  for (int i = 0; i < 30; ++i) {
    AudioTile& tile = project.tiles[static_cast<std::size_t>(i)];
    tile.label = std::string(names[i % 6]) + " " + std::to_string(i + 1);
    tile.file_path = "bundle://assets/sounds/welcome.mp3";
    tile.color_key = TILE_COLOR_PRESETS[static_cast<std::size_t>(i % 6)].key;
    tile.fade_in = i % 3 == 0 ? 1.5 : 0.0;
  }
  return project;
}

// Runs the event loop until nothing is pending; returns the busy time (ms).
double drain() {
  QElapsedTimer timer;
  timer.start();
  QApplication::sendPostedEvents();
  QApplication::processEvents(QEventLoop::AllEvents);
  return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  configure_themed_controls(app);
  const int bursts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;

  QMainWindow window;
  auto* screen = new ProjectEditorScreen(&window, testing::no_op_editor_callbacks());
  window.setCentralWidget(screen);
  window.resize(1600, 1000);
  window.show();
  screen->set_project(thirty_tiles(), std::nullopt, 0.8);
  QThread::msleep(200);
  drain();
  TileGrid* grid = screen->tile_grid();

  struct Kind {
    const char* name;
    int from_width, to_width;
  };
  // Within six columns; and across the width where the grid drops to five.
  const Kind kinds[] = {{"same columns (1600 -> 1850 px)", 1600, 1850},
                        {"five to six columns (1250 -> 1600 px)", 1250, 1600}};
  std::cout << std::fixed << std::setprecision(2);
  for (const Kind& kind : kinds) {
    std::vector<double> burst_ms, relayout_ms, per_event_ms;
    int rebuilds = 0, applications = 0, apply_calls = 0;
    for (int b = 0; b < bursts; ++b) {
      // Start each burst from the same size, settled.
      window.resize(kind.from_width, 1000);
      QThread::msleep(TileGrid::RESIZE_DELAY_MS + 40);
      drain();
      QThread::msleep(TileGrid::RESIZE_DELAY_MS + 40);
      drain();
      grid->reset_stats();
      double busy = 0.0;
      double worst_event = 0.0;
      for (int i = 1; i <= 50; ++i) {
        const int width = kind.from_width + (kind.to_width - kind.from_width) * i / 50;
        window.resize(width, 1000 - i);
        const double step = drain();
        busy += step;
        worst_event = std::max(worst_event, step);
        QThread::msleep(8);  // about 120 size events a second
      }
      // The coalesced size application fires 140 ms after the last change.
      double relayout = 0.0;
      QElapsedTimer wait;
      wait.start();
      while (grid->tile_resize_pending() || wait.elapsed() < TileGrid::RESIZE_DELAY_MS + 60) {
        const double step = drain();
        relayout = std::max(relayout, step);
        QThread::msleep(1);
      }
      busy += relayout;
      burst_ms.push_back(busy);
      relayout_ms.push_back(relayout);
      per_event_ms.push_back(worst_event);
      rebuilds += grid->stats().rebuilds;
      applications += grid->stats().size_applications;
      apply_calls += grid->stats().apply_size_calls;
    }
    std::cout << kind.name << ", " << bursts << " bursts of 50 size changes:\n"
              << "  per burst: rebuilds " << static_cast<double>(rebuilds) / bursts << ", size applications "
              << static_cast<double>(applications) / bursts << ", apply_size calls "
              << static_cast<double>(apply_calls) / bursts << "\n"
              << "  event-loop time per burst (median): " << median(burst_ms) << " ms\n"
              << "  the relayout with its repaint (median / worst): " << median(relayout_ms) << " / "
              << *std::max_element(relayout_ms.begin(), relayout_ms.end()) << " ms\n"
              << "  worst single size change in the burst (median over bursts): " << median(per_event_ms)
              << " ms\n";
  }
  return 0;
}
