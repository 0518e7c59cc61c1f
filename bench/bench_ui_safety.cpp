// The show keeps running while the safety net is used. For a 500 MB portable
// export, its import, and a pre-show check of 30 tiles, all driven through
// the real main window and its dialogs:
//  1. the longest gap between the ticks of a 10 ms heartbeat timer on the
//     event loop (target under 50 ms);
//  2. export and import through the dialog against the core calls alone on
//     the same files in the same run, repetitions interleaved (target <= 1.05);
//  3. closing the pre-show dialog during a check: click to return.
// Needs sox on PATH. Big audio files are sparse WAVs of silence; the pre-show
// files are real tones.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "../tests/tone_files.h"
#include "core/storage/project_manager.h"
#include "core/audio/routed_audio.h"
#include "core/storage/storage.h"
#include "ui/app/vantrel_app.h"
#include "ui/workflow_dialogs/background_task_dialog.h"
#include "ui/workflow_dialogs/pre_show_dialog.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// The median of three runs is the middle one, so a single slow run does not move the reported
// time.
constexpr int REPETITIONS = 3;
constexpr int BIG_FILES = 4;
constexpr std::uint32_t BIG_FILE_BYTES = 125u << 20;  // 4 × 125 MiB = 500 MiB

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Takes a copy, so sorting leaves the caller's list in run order. The list must not be empty.
// Three values give index 1 and five give index 2; an even count would give the upper of the two
// middle values.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Ticks every 10 ms on the event loop and keeps the longest gap since reset.
class Heartbeat {
 public:
  Heartbeat() {
    timer_.setInterval(10);
    // Qt's default coarse timer may shift its ticks by some percent to group wake-ups, which would
    // blur the gaps. Even an idle loop shows gaps of about 10 ms, so the 50 ms target includes the
    // timer's own period.
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      const auto now = Clock::now();
      longest_ = std::max(longest_, ms_between(last_, now));
      last_ = now;
    });
  }
  void start() {
    // Set before the timer runs, so the wait for the first tick counts as a gap too.
    last_ = Clock::now();
    longest_ = 0;
    timer_.start();
  }
  double stop() {
    timer_.stop();
    // Counts the stretch since the last tick as well. With a last tick at 100 ms and a stop at 180
    // ms, the 80 ms in between would otherwise go unseen, since no tick came to record it.
    return std::max(longest_, ms_between(last_, Clock::now()));
  }

 private:
  QTimer timer_;
  Clock::time_point last_;
  double longest_ = 0;
};

// Answers the closing message box and notes when the work's dialog ended.
class BoxAnswerer {
 public:
  // The measured call does not return until its message box is answered, so the answer has to come
  // from a timer running in the event loop beneath that call. At 1 ms the recorded end lags the
  // box's appearance by about a tick.
  BoxAnswerer() {
    timer_.setInterval(1);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      QWidget* modal = QApplication::activeModalWidget();
      if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        // The first box fixes the end time, while the text below is taken from the latest box
        // seen. If no box appears, the text stays empty and the caller's search for the success
        // wording fails.
        if (!answered_) ended_ = Clock::now();
        answered_ = true;
        text_ = box->text().toStdString();
        box->accept();
      }
    });
    timer_.start();
  }
  Clock::time_point ended() const { return ended_; }
  const std::string& text() const { return text_; }

 private:
  QTimer timer_;
  bool answered_ = false;
  Clock::time_point ended_;
  std::string text_;
};

}  // namespace

int main(int argc, char** argv) {
  // Has to precede QApplication, which picks its platform plugin on construction.
  if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const fs::path work = fs::temp_directory_path() / ("vantrel-bench-safety-" + std::to_string(getpid()));
  fs::create_directories(work / "appdata" / "Vantrel");
  setenv("APPDATA", (work / "appdata").c_str(), 1);
  // The temporary stream closes at the end of this statement, so the settings are on disk before
  // the window is built.
  std::ofstream(work / "appdata" / "Vantrel" / "settings.json") << R"({"walkthrough_version_seen": 99})";
  QApplication qt(argc, argv);

  int status = 0;
  {
    // Lives in an inner scope so that the window is gone before its data folder is removed at the
    // end.
    vantrel::VantrelApp app;
    app.show();
    QString answer;
    // Stands in for the file chooser. It captures `answer` by reference, so assigning a path
    // before a command decides what that command is given.
    app.choose_path = [&](QWidget*, const vantrel::FileChooserRequest&) { return answer; };

    // ---------------------------------------------------------- the project
    vantrel::Project project = app.project_manager->create_project("Benchmark Show", 30, "");
    // Fills the first four of the 30 tiles; the edits stay in this local project until
    // save_project().
    for (int i = 0; i < BIG_FILES; ++i) {
      const fs::path big = work / ("big" + std::to_string(i) + ".wav");
      vantrel::testing::make_sparse_wav(big, BIG_FILE_BYTES);
      project.tiles[i].file_path = big.string();
    }
    app.project_manager->save_project(project);
    app.open_project(project.project_id);

    Heartbeat heartbeat;
    std::vector<double> export_dialog, export_core, import_dialog, import_core;
    double export_stall = 0, import_stall = 0;
    const fs::path via_dialog = work / "dialog.vantrel.zip";
    const fs::path via_core = work / "core.vantrel.zip";
    // Undoes an import, so repetitions start alike and the copies do not pile up on disk.
    auto forget = [&](const std::string& id) {
      app.project_manager->delete_project(id);
      fs::remove_all(app.storage->media_dir / id);
    };
    for (int rep = 0; rep < REPETITIONS; ++rep) {
      // Both exports start without an existing archive. In the first round there is nothing to
      // remove, which fs::remove reports as false rather than as an error.
      fs::remove(via_dialog);
      fs::remove(via_core);
      {
        // Must exist before the export begins, as nothing else would answer its box.
        BoxAnswerer boxes;
        answer = QString::fromStdString(via_dialog.string());
        heartbeat.start();
        const auto start = Clock::now();
        app.export_project(project.project_id);
        export_stall = std::max(export_stall, heartbeat.stop());
        // Ends at the closing box, not at the return, so answering the box is left out of the
        // comparison with the core call.
        export_dialog.push_back(ms_between(start, boxes.ended()) / 1000.0);
        if (boxes.text().find("exported successfully") == std::string::npos) {
          std::cerr << "export failed: " << boxes.text() << "\n";
          return 1;
        }
      }
      {
        const auto start = Clock::now();
        app.storage->export_project(project, via_core);
        export_core.push_back(ms_between(start, Clock::now()) / 1000.0);
      }
      {
        BoxAnswerer boxes;
        // The same path as the export, so the import reads the archive just written.
        answer = QString::fromStdString(via_dialog.string());
        heartbeat.start();
        const auto start = Clock::now();
        app.import_project();
        import_stall = std::max(import_stall, heartbeat.stop());
        import_dialog.push_back(ms_between(start, boxes.ended()) / 1000.0);
        if (boxes.text().find("Imported") == std::string::npos) {
          std::cerr << "import failed: " << boxes.text() << "\n";
          return 1;
        }
        // After the import the new project is the current one, so its id is taken from there.
        forget(app.current_project->project_id);
      }
      {
        const auto start = Clock::now();
        const vantrel::Project imported = app.project_manager->import_project(via_core);
        import_core.push_back(ms_between(start, Clock::now()) / 1000.0);
        forget(imported.project_id);
      }
      // The project that was open has just been deleted, so the original is opened again for the
      // next round.
      app.open_project(project.project_id);
    }

    // ------------------------------------------------ pre-show of 30 tiles
    for (int i = 0; i < 30; ++i) {
      // Replaces the files of all 30 tiles, the big ones included, with one-minute tones from 200
      // Hz to 490 Hz in steps of 10.
      const fs::path tone = work / ("tone" + std::to_string(i) + ".wav");
      const std::string command = "sox -q -n -r 44100 -c 2 -b 16 '" + tone.string() +
                                  "' synth 60 sine " + std::to_string(200 + 10 * i) + " vol 0.3";
      if (std::system(command.c_str()) != 0) {
        std::cerr << "sox failed\n";
        return 1;
      }
      project.tiles[i].file_path = tone.string();
    }
    app.project_manager->save_project(project);
    app.open_project(project.project_id);

    double check_stall = 0, check_seconds = 0;
    {
      Clock::time_point finished;
      QTimer closer;
      closer.setInterval(5);
      QObject::connect(&closer, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<vantrel::PreShowDialog*>(QApplication::activeModalWidget());
        // Not being busy is not enough: a dialog whose check has not begun has no results yet.
        // Both conditions together mean the check is over, and the click then lets
        // show_pre_show_check() return.
        if (dialog && !dialog->busy() && !dialog->results().empty()) {
          finished = Clock::now();
          dialog->close_button()->click();
        }
      });
      closer.start();
      heartbeat.start();
      const auto start = Clock::now();
      app.show_pre_show_check();
      check_stall = heartbeat.stop();
      check_seconds = ms_between(start, finished) / 1000.0;
    }

    // Close during the check: click to the command's return (worker joined).
    std::vector<double> cancel_ms;
    for (int rep = 0; rep < 5; ++rep) {
      Clock::time_point clicked;
      QTimer closer;
      // One click per round, 400 ms after the timer starts, a span that includes opening the
      // dialog. The figure describes a cancelled check as long as a full check takes longer than
      // that; the check time printed below shows whether it does.
      closer.setSingleShot(true);
      QObject::connect(&closer, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<vantrel::PreShowDialog*>(QApplication::activeModalWidget());
        if (!dialog) return;
        clicked = Clock::now();
        dialog->close_button()->click();
      });
      closer.start(400);
      app.show_pre_show_check();
      cancel_ms.push_back(ms_between(clicked, Clock::now()));
    }

    // 1.0 means the dialog adds nothing; 2.10 s against 2.00 s gives 1.05, the limit of the
    // target.
    const double export_ratio = median(export_dialog) / median(export_core);
    const double import_ratio = median(import_dialog) / median(import_core);
    std::printf("Longest event-loop gap (10 ms heartbeat):\n");
    std::printf("  500 MiB export            %7.1f ms\n", export_stall);
    std::printf("  500 MiB import            %7.1f ms\n", import_stall);
    std::printf("  pre-show, 30 tiles        %7.1f ms (check took %.1f s)\n", check_stall,
                check_seconds);
    std::printf("Through the dialog vs core alone (median of %d, seconds):\n", REPETITIONS);
    std::printf("  export  %6.2f vs %6.2f  ratio %.3f\n", median(export_dialog),
                median(export_core), export_ratio);
    std::printf("  import  %6.2f vs %6.2f  ratio %.3f\n", median(import_dialog),
                median(import_core), import_ratio);
    std::printf("Pre-show close during a check, click to return: median %.1f ms, max %.1f ms\n",
                median(cancel_ms), *std::max_element(cancel_ms.begin(), cancel_ms.end()));
    // The exit status depends on the stalls alone, with exactly 50 ms already failing; the ratios
    // and closing times are just printed.
    if (export_stall >= 50 || import_stall >= 50 || check_stall >= 50) status = 1;
    app.audio_manager->shutdown();
    app.preview_manager->shutdown();
  }
  fs::remove_all(work);
  return status;
}
