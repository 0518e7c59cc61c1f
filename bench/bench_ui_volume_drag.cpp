// A master-volume drag on the real main window while a cue plays on the live
// output: 80 slider steps, as a pointer drag moves it. Reports
//  1. how many times the settings file was written (target at most 2);
//  2. the longest single event-loop step of the drag, the slider move with
//     everything it runs (target no step over 2 ms);
//  3. the longest gap of a 5 ms heartbeat timer during the drag and the
//     save that follows it.
// Run with the virtual outputs up (tools/run-benchmarks does).
#include <QApplication>
#include <QSlider>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/tone_files.h"
#include "core/audio/audio_outputs.h"
#include "core/audio/routed_audio.h"
#include "core/storage/project_manager.h"
#include "ui/app/vantrel_app.h"
#include "ui/screens/project_editor_screen.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int STEPS = 80;
constexpr int REPETITIONS = 5;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

ino_t inode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const fs::path work = fs::temp_directory_path() / ("vantrel-volume-bench-" + std::to_string(::getpid()));
  fs::create_directories(work / "appdata" / "Vantrel");
  setenv("APPDATA", (work / "appdata").c_str(), 1);
  std::string house;
  for (const vantrel::AudioOutput& device : vantrel::list_output_devices()) {
    if (device.name == "house_speakers") house = device.id;
  }
  if (house.empty()) {
    std::fprintf(stderr, "bench_ui_volume_drag: no house_speakers output (run through tools/run-benchmarks)\n");
    return 1;
  }
  const fs::path settings = work / "appdata" / "Vantrel" / "settings.json";
  {
    std::ofstream out(settings);
    out << R"({"walkthrough_version_seen": 99, "live_output_id": ")" << house << R"("})";
  }
  vantrel::testing::make_tone(work / "cue.wav", 120.0, 2, 44100);

  QApplication qt(argc, argv);
  int status = 0;
  {
    vantrel::VantrelApp app;
    app.show();
    vantrel::Project project = app.project_manager->create_project("Volume", 6, "");
    project.tiles[0].file_path = (work / "cue.wav").string();
    app.project_manager->save_project(project, true);
    app.open_project(project.project_id);
    app.play_tile(0);
    if (!app.audio_manager->is_playing()) {
      std::fprintf(stderr, "bench_ui_volume_drag: the cue did not start\n");
      return 1;
    }
    QSlider* slider = app.editor_screen->volume_slider();

    double longest_gap = 0.0;
    auto last_beat = Clock::now();
    QTimer heartbeat;
    heartbeat.setTimerType(Qt::PreciseTimer);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
      const auto now = Clock::now();
      longest_gap = std::max(longest_gap, ms_between(last_beat, now));
      last_beat = now;
    });

    std::printf("volume drag, %d steps while a cue plays (%d repetitions)\n", STEPS, REPETITIONS);
    std::printf("%-4s %16s %22s %26s\n", "rep", "settings writes", "longest step (ms)", "longest loop gap (ms)");
    int worst_writes = 0;
    double worst_step = 0.0;
    for (int rep = 0; rep < REPETITIONS; ++rep) {
      QTest::qWait(700);  // the previous drag's save is done
      int writes = 0;
      ino_t seen = inode_of(settings);
      double longest_step = 0.0;
      longest_gap = 0.0;
      last_beat = Clock::now();
      heartbeat.start(5);
      slider->setSliderDown(true);
      for (int step = 0; step < STEPS; ++step) {
        const int value = rep % 2 == 0 ? 100 - step : 21 + step;
        const auto before = Clock::now();
        slider->setSliderPosition(value);
        longest_step = std::max(longest_step, ms_between(before, Clock::now()));
        QTest::qWait(8);  // a pointer moves about every 8 ms
        const ino_t now = inode_of(settings);
        if (now != seen) ++writes;
        seen = now;
      }
      slider->setSliderDown(false);
      // The save after the drag, timed in the loop gap.
      QTest::qWait(vantrel::VantrelApp::VOLUME_SAVE_DELAY_MS + 200);
      heartbeat.stop();
      const ino_t now = inode_of(settings);
      if (now != seen) ++writes;
      worst_writes = std::max(worst_writes, writes);
      worst_step = std::max(worst_step, longest_step);
      std::printf("%-4d %16d %22.3f %26.2f\n", rep + 1, writes, longest_step, longest_gap);
    }
    std::printf("worst: %d writes (target at most 2), longest step %.3f ms (target at most 2 ms)\n",
                worst_writes, worst_step);
    if (worst_writes > 2) status = 1;
    app.audio_manager->shutdown();
    app.preview_manager->shutdown();
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return status;
}
