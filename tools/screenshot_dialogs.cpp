// Opens one of the safety dialogs over a running main window, with real
// files behind it, and leaves it open for tools/screenshot to capture:
//   screenshot_dialogs pre-show | recovery | progress
// It works in the data folder named by APPDATA and makes its audio beside it.
#include <QApplication>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "../tests/tone_files.h"
#include "core/storage/project_manager.h"
#include "core/storage/storage.h"
#include "ui/app/vantrel_app.h"

namespace fs = std::filesystem;

namespace {

// Runs sox through the shell to write a stereo 16-bit tone of the given length, and reports
// success only for exit status 0. The single quotes keep a path with spaces as one argument.
bool sox_tone(const fs::path& path, double seconds) {
  const std::string command = "sox -q -n -r 44100 -c 2 -b 16 '" + path.string() + "' synth " +
                              std::to_string(seconds) + " sine 440 vol 0.3";
  return std::system(command.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The mode and APPDATA are both checked before any folder or window is made, so a wrong call
  // exits with 2 and leaves nothing behind.
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "pre-show" && mode != "recovery" && mode != "progress") {
    std::cerr << "usage: screenshot_dialogs pre-show | recovery | progress\n";
    return 2;
  }
  const char* appdata = std::getenv("APPDATA");
  if (!appdata) {
    std::cerr << "screenshot_dialogs: APPDATA must name a throw-away folder\n";
    return 2;
  }
  const fs::path media = fs::path(appdata) / "screenshot-audio";
  fs::create_directories(media);
  // Qt needs the application object before any widget, so this comes ahead of the main window.
  QApplication qt(argc, argv);
  vantrel::VantrelApp app;
  app.show();
  vantrel::ProjectManager& manager = *app.project_manager;

  vantrel::Project project = manager.create_project("Sunday Evening Service", 8, "");
  auto& tiles = project.tiles;
  const char* labels[] = {"Walk-in Music", "Welcome Sting", "Offering", "Video Bed",
                          "Prayer Pad", "Closing Song", "", ""};
  for (int i = 0; i < 8; ++i) tiles[i].label = labels[i];
  if (!sox_tone(media / "walk-in.wav", 30) || !sox_tone(media / "sting.wav", 4) ||
      !sox_tone(media / "pad.wav", 20)) {
    std::cerr << "screenshot_dialogs: sox failed\n";
    return 1;
  }
  // The file exists but holds 8192 letters instead of audio. The temporary stream closes at the
  // end of the statement, so the bytes are written before anything reads them.
  std::ofstream(media / "video bed.mp3") << std::string(8192, 'x');
  tiles[0].file_path = (media / "walk-in.wav").string();
  tiles[1].file_path = (media / "sting.wav").string();
  tiles[1].next_tile_index = 2;
  // Nothing creates the "moved" folder, so this cue points at a missing file.
  tiles[2].file_path = (media / "moved" / "offering.ogg").string();
  tiles[3].file_path = (media / "video bed.mp3").string();
  tiles[4].file_path = (media / "pad.wav").string();
  tiles[4].loop_enabled = true;
  tiles[5].file_path = (media / "sting.wav").string();
  // The sting lasts 4 seconds, so this clip end lies 5 seconds past the end of its file.
  tiles[5].clip_end = 9.0;
  tiles[6].file_path = (media / "walk-in.wav").string();
  tiles[6].fade_in = 4.0;
  tiles[6].fade_out = 4.0;
  // Starting at 25 in a 30-second file leaves 5 seconds, less than the 4 + 4 seconds of fades.
  tiles[6].clip_start = 25.0;
  manager.save_project(project);

  if (mode == "recovery") {
    // A few stored edits and a deleted project leave snapshots behind.
    for (const char* name : {"Sunday Evening Service (draft)", "Sunday Evening Service"}) {
      project.name = name;
      manager.save_project(project);
    }
    vantrel::Project gala = manager.create_project("Christmas Gala 2026", 12, "");
    gala.notes = "Doors 18:30";
    manager.save_project(gala);
    manager.delete_project(gala.project_id);
  }
  if (mode == "progress") {
    // A backup refuses missing and undecodable cues, so this show has none.
    project.tiles[2].file_path = (media / "pad.wav").string();
    project.tiles[3].file_path = (media / "sting.wav").string();
    // Fills tiles 7, 6 and 5 in that order. Each file is 500 × 2^20 = 524,288,000 bytes, which
    // gives the export a lot to go through.
    for (int i = 0; i < 3; ++i) {
      const fs::path big = media / ("choir" + std::to_string(i) + ".wav");
      vantrel::testing::make_sparse_wav(big, 500u << 20);
      project.tiles[7 - i].file_path = big.string();
    }
    manager.save_project(project);
    // Answers the file chooser with a fixed path, so the export runs without waiting for someone
    // to pick one.
    app.choose_path = [media](QWidget*, const vantrel::FileChooserRequest&) {
      return QString::fromStdString((media / "Sunday_Evening_Service.vantrel.zip").string());
    };
  }

  // The zero timer fires once qt.exec() runs, so the dialog opens inside the event loop. The
  // project is reopened by its id, so the edits above must be saved first.
  QTimer::singleShot(0, &app, [&app, &project, mode] {
    app.open_project(project.project_id);
    if (mode == "pre-show") app.show_pre_show_check();
    if (mode == "recovery") app.show_recovery_history();
    if (mode == "progress") app.export_current_project();
  });
  return qt.exec();
}
