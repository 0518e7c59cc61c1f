// Two figures of the tile editor's waveform, each beside its reference in
// the same run:
//  1. Peaks on screen for a 60-minute file whose peaks are cached: the cache
//     read (key, bounded read, checks) plus handing the peaks to the clip
//     selector and painting it; target under 5 ms.
//  2. The event loop while the editor reads the peaks of a 60-minute file on
//     its worker: the longest gap between ticks of a 1 ms timer; reference:
//     the same timer on the idle event loop for the same time. Target: no
//     gap over 16 ms.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/tone_files.h"
#include "core/audio/routed_audio.h"
#include "core/storage/peak_cache.h"
#include "ui/dialogs/clip_range_selector.h"
#include "ui/dialogs/tile_edit_dialog.h"
#include "bench_timing.h"

namespace {

using vantrel::bench::Clock;
using vantrel::bench::median;
using vantrel::bench::ms_since;
constexpr int REPETITIONS = 15;

// Longest gap between 1 ms timer ticks until `done` or `limit_ms` passes.
template <typename Done>
double longest_gap_ms(Done done, double limit_ms) {
  double longest = 0.0;
  auto last = Clock::now();
  const auto start = last;
  QTimer tick;
  tick.setInterval(1);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const auto now = Clock::now();
    longest = std::max(longest, std::chrono::duration<double, std::milli>(now - last).count());
    last = now;
  });
  tick.start();
  while (!done() && ms_since(start) < limit_ms) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  return longest;
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication qt(argc, argv);
  char pattern[] = "/tmp/vantrel-bench-wave-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(pattern);
  const std::filesystem::path hour = dir / "hour.wav";
  vantrel::testing::run_program({"sox", "-q", "-n", "-r", "44100", "-c", "2", "-b", "16", hour.string(), "synth",
                                 "3600", "sine", "440", "vol", "0.5"});
  const vantrel::PeakCache cache(vantrel::PeakCache::folder_in(dir));

  // 1. Cached peaks on screen.
  {
    QWidget host;
    auto* selector = new vantrel::ClipRangeSelector(&host, {});
    selector->setGeometry(0, 0, 636, 120);
    host.resize(636, 120);
    host.show();
    selector->set_duration(3600.0);
    if (!cache.load_or_compute(hour).peaks) return 1;
    std::vector<double> on_screen, paint_only;
    for (int i = 0; i < REPETITIONS; ++i) {
      selector->set_waveform_state(vantrel::ClipRangeSelector::Waveform::reading);
      selector->canvas()->repaint();
      auto start = Clock::now();
      auto peaks = cache.load(hour);
      selector->set_peaks(std::make_shared<const vantrel::WaveformPeaks>(std::move(*peaks)));
      selector->canvas()->repaint();
      on_screen.push_back(ms_since(start));
      start = Clock::now();
      selector->canvas()->repaint();
      paint_only.push_back(ms_since(start));
    }
    std::printf("cached 60-min peaks on screen: median %.2f ms (paint alone %.2f ms) over %d runs\n",
                median(on_screen), median(paint_only), REPETITIONS);
  }

  // 2. Event-loop gaps while the editor reads an hour of peaks (no cache).
  {
    QWidget parent;
    parent.resize(1100, 760);
    parent.show();
    std::vector<double> busy, idle, run_ms;
    for (int i = 0; i < 3; ++i) {
      std::filesystem::remove_all(cache.folder());
      vantrel::TileEditOptions options;
      options.tile.file_path = hour.string();
      options.duration_callback = [](const std::string& p) -> vantrel::MediaLength {
        const vantrel::MediaProbeResult r = vantrel::RoutedAudioManager::get_media_length(p);
        return {r.seconds, r.message};
      };
      options.peaks_callback = [&cache](const std::string& ref, const std::function<bool()>& cancelled) {
        return cache.load_or_compute(ref, cancelled);
      };
      const auto start = Clock::now();
      vantrel::TileEditDialog dialog(&parent, std::move(options));
      dialog.show();
      busy.push_back(longest_gap_ms(
          [&] { return dialog.selector()->waveform_state() != vantrel::ClipRangeSelector::Waveform::reading; },
          120000.0));
      run_ms.push_back(ms_since(start));
      idle.push_back(longest_gap_ms([] { return false; }, run_ms.back()));
    }
    std::printf("longest event-loop gap during a 60-min peak run: median %.1f ms (idle loop, same time: %.1f ms); "
                "run took %.0f ms\n",
                median(busy), median(idle), median(run_ms));
  }
  std::filesystem::remove_all(dir);
  return 0;
}
