// A GO in the real main window while the headphone preview plays: the time
// play_tile() takes on the controller's thread, tiles alternating on an open
// live stream (house_speakers), with the preview looping on operator_phones;
// reference: the same GOs with no preview playing. Needs the virtual outputs
// (tools/run-benchmarks starts them).
#include <QApplication>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "core/audio/audio_outputs.h"
#include "core/audio/routed_audio.h"
#include "core/model/json_io.h"
#include "core/storage/project_manager.h"
#include "ui/app/vantrel_app.h"

namespace {

using vantrel::bench::Clock;
using vantrel::bench::median;
using vantrel::bench::ms_since;
constexpr int GOS = 30;

// Times GOS GOs after two of warm-up; tiles alternate.
std::vector<double> time_gos(vantrel::VantrelApp& app) {
  std::vector<double> ms;
  for (int i = 0; i < GOS + 2; ++i) {
    const auto start = Clock::now();
    app.play_tile(i % 2);
    const double took = ms_since(start);
    if (i >= 2) ms.push_back(took);
    QTest::qWait(60);
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication qt(argc, argv);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "vantrel-bench-go-preview";
  if (!vantrel::bench::prepare_window(dir, "bench_ui_go_preview")) return 1;
  const std::string tone = (dir / "tone.wav").string();
  if (std::system(("sox -D -n -r 44100 -c 2 -b 16 '" + tone + "' synth 10 sine 440 vol 0.5").c_str()) != 0) {
    std::cerr << "bench_ui_go_preview: sox failed\n";
    return 1;
  }
  vantrel::VantrelApp app;
  app.show();
  QTest::qWait(200);
  vantrel::Project project = app.project_manager->create_project("Bench", 2);
  project.tiles[0].file_path = tone;
  project.tiles[1].file_path = tone;
  app.project_manager->save_project(project);
  app.open_project(project.project_id);
  QTest::qWait(200);

  const std::vector<double> alone = time_gos(app);
  if (!app.preview_tile_audio(tone, 0.0, std::nullopt, 0.0, 0.0, true).first) {
    std::cerr << "bench_ui_go_preview: the preview did not start\n";
    return 1;
  }
  QTest::qWait(300);
  const std::vector<double> with_preview = time_gos(app);
  const bool preview_kept = app.get_preview_playback_mode() == "playing";
  app.stop_audio();
  app.stop_preview_audio();

  const auto worst = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  std::printf("GO with the preview playing, median of %d: %.2f ms (longest %.2f ms)\n", GOS, median(with_preview),
              worst(with_preview));
  std::printf("GO with no preview, median of %d: %.2f ms (longest %.2f ms)\n", GOS, median(alone), worst(alone));
  std::printf("preview still playing after the GOs: %s\n", preview_kept ? "yes" : "no");
  app.on_close();
  std::filesystem::remove_all(dir);
  return 0;
}
