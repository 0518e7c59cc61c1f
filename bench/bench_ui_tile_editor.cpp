// Two figures of the tile editor, each against its bare reference in the same
// run, repetitions interleaved:
//  1. Preview start: "Preview Selection" clicked on a real tile editor of a
//     real main window, until the preview engine has handed the first frames
//     of the tone (non-silent from its first sample) to operator_phones;
//     reference: a bare RoutedAudioManager::play() on that device, until the
//     same moment.
//  2. Opening the tile editor on a 60-minute file, until it is shown with the
//     file's length known; reference: a bare header probe of that file.
// Needs the virtual outputs (tools/run-benchmarks starts them).
#include <QApplication>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/audio/audio_outputs.h"
#include "core/model/json_io.h"
#include "core/audio/routed_audio.h"
#include "ui/app/vantrel_app.h"
#include "ui/dialogs/tile_edit_dialog.h"
#include "bench_timing.h"

namespace {

using vantrel::bench::Clock;
using vantrel::bench::median;
using vantrel::bench::ms_since;
constexpr int REPETITIONS = 15;

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Waits until the engine reports frames handed to the device beyond `start`.
bool wait_for_first_frames(const vantrel::RoutedAudioManager& engine, double start) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    const auto position = engine.get_playback_position();
    if (position && *position > start) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

vantrel::TileEditOptions editor_options(vantrel::VantrelApp& app, const std::string& path) {
  vantrel::TileEditOptions o;
  o.tile.file_path = path;
  o.suggested_label = "Tile 1";
  o.tile_options = {{0, "Tile 1 - Cue"}, {1, "Tile 2 - Next"}};
  o.preview.preview = [&app](const vantrel::AudioSettings& s) {
    return app.preview_tile_audio(s.file_path, s.clip_start, s.clip_end, s.fade_in, s.fade_out, s.loop_playback);
  };
  o.preview.stop_preview = [&app] { app.stop_preview_audio(); };
  o.preview.preview_mode = [&app] { return app.get_preview_playback_mode(); };
  o.preview.preview_position = [&app] { return app.get_preview_playback_position(); };
  o.duration_callback = [&app](const std::string& p) { return app.get_audio_media_length(p); };
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication qt(argc, argv);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "vantrel-bench-tile-editor";
  const auto outputs = vantrel::bench::prepare_window(dir, "bench_ui_tile_editor");
  if (!outputs) return 1;
  const std::string& phones = outputs->phones;
  const std::string tone = (dir / "tone.wav").string();
  const std::string hour = (dir / "hour.wav").string();
  if (!run("sox -D -n -r 44100 -c 2 -b 16 '" + tone + "' synth 5 sine 440 vol 0.5") ||
      !run("sox -D -n -r 22050 -c 1 -b 16 '" + hour + "' synth 3600 sine 440 vol 0.5")) {
    std::cerr << "bench_ui_tile_editor: sox failed\n";
    return 1;
  }

  vantrel::VantrelApp app;
  app.show();
  QTest::qWait(200);
  vantrel::RoutedAudioManager bare(1.0, phones, false);

  std::vector<double> preview_ms, bare_ms;
  for (int i = 0; i < REPETITIONS + 1; ++i) {
    vantrel::TileEditDialog dialog(&app, editor_options(app, tone));
    dialog.show();
    QTest::qWait(30);
    auto start = Clock::now();
    dialog.preview_button()->click();
    if (!wait_for_first_frames(*app.preview_manager, 0.0)) {
      std::cerr << "preview did not start: " << app.get_preview_playback_mode() << "\n";
      return 1;
    }
    const double preview = ms_since(start);
    dialog.cancel();
    QTest::qWait(30);

    start = Clock::now();
    const vantrel::AudioResult r = bare.play("bare", tone);
    if (!r.ok || !wait_for_first_frames(bare, 0.0)) {
      std::cerr << "bare play failed: " << r.message << "\n";
      return 1;
    }
    const double reference = ms_since(start);
    bare.stop();
    QTest::qWait(30);
    if (i == 0) continue;  // warm-up
    preview_ms.push_back(preview);
    bare_ms.push_back(reference);
  }

  std::vector<double> open_ms, probe_ms;
  for (int i = 0; i < REPETITIONS + 1; ++i) {
    auto start = Clock::now();
    bool known = false;
    {
      vantrel::TileEditDialog dialog(&app, editor_options(app, hour));
      dialog.show();
      QApplication::processEvents();
      known = dialog.media_duration_seconds().has_value();
      const double opened = ms_since(start);
      if (i > 0) open_ms.push_back(opened);
      dialog.cancel();
    }
    if (!known) {
      std::cerr << "the editor did not learn the file's length\n";
      return 1;
    }
    QTest::qWait(20);
    start = Clock::now();
    const vantrel::MediaProbeResult probe = vantrel::RoutedAudioManager::get_media_length(hour);
    const double probed = ms_since(start);
    if (!probe.seconds) return 1;
    if (i > 0) probe_ms.push_back(probed);
  }

  std::printf("preview start (click to first frames on operator_phones), median of %d: %.2f ms\n", REPETITIONS,
              median(preview_ms));
  std::printf("bare play() on operator_phones, median of %d: %.2f ms\n", REPETITIONS, median(bare_ms));
  std::printf("ratio preview / bare: %.3f (target <= 1.2)\n", median(preview_ms) / median(bare_ms));
  std::printf("open tile editor on a 60-minute WAV, length known, median of %d: %.2f ms\n", REPETITIONS,
              median(open_ms));
  std::printf("bare header probe of that file, median of %d: %.3f ms\n", REPETITIONS, median(probe_ms));
  std::printf("ratio editor / probe: %.1f\n", median(open_ms) / median(probe_ms));
  app.on_close();
  std::filesystem::remove_all(dir);
  return 0;
}
