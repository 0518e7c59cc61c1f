// Undo and redo, recovery, backup export and import, and relinking, driven
// through the main window with real files on disk.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>

#include <unistd.h>

#include <functional>
#include <memory>

#include "core/audio/routed_audio.h"
#include "safety_test_support.h"
#include "tone_files.h"
#include "ui/dialogs/tile_edit_dialog.h"
#include "ui/screens/project_editor_screen.h"
#include "ui/screens/project_manager_screen.h"
#include "ui/workflow_dialogs/background_task_dialog.h"
#include "ui/workflow_dialogs/pre_show_dialog.h"
#include "ui/workflow_dialogs/recovery_dialog.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::ModalScript;
using testing::SafetyFixture;

// An edit lives in two places, the stored project and app().current_project. The tests below look
// at both, because an undo or restore that updated one alone would leave the window and the disk
// telling different stories.
class SafetyCommandsTest : public SafetyFixture {
 protected:
  // Focus moves first because the same key means different things to different widgets: a text
  // control takes Ctrl+Z as its own undo, while a slider has none and leaves the key to the
  // window.
  void press(QWidget* target, Qt::Key key) {
    target->setFocus(Qt::OtherFocusReason);
    QTest::keyClick(target, key, Qt::ControlModifier);
  }
  std::string stored_label(const std::string& id, int tile = 0) {
    return stored(id)["tiles"][tile]["label"].get<std::string>();
  }
  std::string status_text() { return to_std_string(app().editor_screen->status_label()->text()); }
};

TEST_F(SafetyCommandsTest, UndoAndRedoKeysWalkThroughStoredVersions) {
  const Project project = open_new_project("Evening Show");
  // Three edits on a new project give four versions of the label: empty, Edit 1, Edit 2, Edit 3.
  // That fixes the walk below at three steps back and three forward; the fourth press in either
  // direction has nowhere to go.
  for (const char* label : {"Edit 1", "Edit 2", "Edit 3"}) {
    store_edit([&](Project& p) { p.tiles[0].label = label; });
  }
  QWidget* slider = app().editor_screen->volume_slider();
  for (const char* expected : {"Edit 2", "Edit 1", ""}) {
    press(slider, Qt::Key_Z);
    EXPECT_EQ(stored_label(project.project_id), expected);
    EXPECT_EQ(app().current_project->tiles[0].label, expected);
    EXPECT_EQ(to_std_string(app().editor_screen->notes_status_label()->text()),
              "Project change undone");
  }
  press(slider, Qt::Key_Z);
  EXPECT_EQ(status_text(), "Nothing to undo. Older saved versions are in Recovery History.");
  EXPECT_EQ(stored_label(project.project_id), "");

  for (const char* expected : {"Edit 1", "Edit 2", "Edit 3"}) {
    press(slider, Qt::Key_Y);
    EXPECT_EQ(stored_label(project.project_id), expected);
    EXPECT_EQ(to_std_string(app().editor_screen->notes_status_label()->text()),
              "Project change redone");
  }
  press(slider, Qt::Key_Y);
  EXPECT_EQ(status_text(), "Nothing to redo.");
  EXPECT_EQ(app().current_project->tiles[0].label, "Edit 3");

  // The project list is no place for project undo.
  app().show_manager_screen();
  // After the redo steps an undo to Edit 2 is possible again, so an unchanged label here means
  // that the key was ignored on this screen, not that the history was empty.
  press(app().manager_screen, Qt::Key_Z);
  EXPECT_EQ(stored_label(project.project_id), "Edit 3");
}

TEST_F(SafetyCommandsTest, TextControlsKeepTheirOwnUndo) {
  const Project project = open_new_project("Matinee");
  // One stored edit sets the trap: if a Ctrl+Z meant for a text control reached the project undo,
  // the label would fall from Stored back to empty and the checks in the loop would see it.
  store_edit([](Project& p) { p.tiles[0].label = "Stored"; });

  // Controls inside the main window, as the editor and its panels hold them.
  auto* line = new QLineEdit(app().editor_screen);
  auto* spin = new QSpinBox(app().editor_screen);
  auto* combo = new QComboBox(app().editor_screen);
  combo->addItems({"One", "Two"});
  // Each control takes some typing (the combo box none: it has no undo);
  // Ctrl+Z then takes the typing back inside the control.
  struct Case {
    const char* name;
    QWidget* widget;
    const char* typing;
    std::function<QString()> value;
  };
  const std::vector<Case> cases = {
      {"notes", app().editor_screen->notes_editor(), "cue",
       [&] { return app().editor_screen->notes_editor()->toPlainText(); }},
      {"line edit", line, "abc", [&] { return line->text(); }},
      {"spin box", spin, "7", [&] { return spin->text(); }},
      {"combo box", combo, "", [&] { return combo->currentText(); }},
  };
  for (const Case& c : cases) {
    c.widget->setFocus(Qt::OtherFocusReason);
    // The starting text is kept because it need not be empty: a new spin box shows 0, and a
    // comparison with an empty string would pass there without a key having arrived.
    const QString untouched = c.value();
    QTest::keyClicks(c.widget, c.typing);
    const QString typed = c.value();
    QTest::keyClick(c.widget, Qt::Key_Z, Qt::ControlModifier);
    // An empty typing string starts with its terminating zero, so the combo box skips the two text
    // checks and is tested just for leaving the project alone. For the others the first check
    // proves that the keys arrived, since otherwise the undo check would say nothing; the second
    // asks that the text changed, not that it returned to its start.
    if (*c.typing) {
      EXPECT_NE(typed, untouched) << c.name;
      EXPECT_NE(c.value(), typed) << c.name;
    }
    QTest::keyClick(c.widget, Qt::Key_Y, Qt::ControlModifier);
    EXPECT_EQ(stored_label(project.project_id), "Stored") << c.name;
    EXPECT_EQ(app().current_project->tiles[0].label, "Stored") << c.name;
  }
  app().editor_screen->notes_editor()->clear();
  // Away from the text controls the key undoes the stored change.
  press(app().editor_screen->volume_slider(), Qt::Key_Z);
  // The same edit that outlived eight presses inside the controls, Ctrl+Z and Ctrl+Y in four of
  // them, goes on the first press outside. So an undo step was there all along and the controls
  // kept the key from it.
  EXPECT_EQ(stored_label(project.project_id), "");
}

TEST_F(SafetyCommandsTest, UndoThatCannotBeStoredKeepsTheProject) {
  const Project project = open_new_project("Gala");
  store_edit([](Project& p) { p.tiles[0].label = "Kept"; });
  // Fails the way the system call does, with -1 and errno set to ENOSPC, as on a full disk. It is
  // installed after the edit was stored, so the undo is what meets the failure.
  app().storage->file_ops.rename = [](const char*, const char*) {
    errno = ENOSPC;
    return -1;
  };
  ModalScript script;
  script.then_answer(QMessageBox::Ok);
  app().undo_project_change();
  ASSERT_EQ(script.boxes().size(), 1u);
  // rfind with start position 0 can match at the very beginning alone, so a result of 0 means
  // "starts with". The reason after the prefix depends on the failure and is left open; the same
  // idiom checks other boxes below.
  EXPECT_EQ(script.boxes()[0].rfind("Project Change Not Restored: ", 0), 0u) << script.boxes()[0];
  EXPECT_EQ(app().current_project->tiles[0].label, "Kept");
  app().storage->file_ops.rename = nullptr;
  EXPECT_EQ(stored_label(project.project_id), "Kept");
}

TEST_F(SafetyCommandsTest, RecoveryRestoresACopyAndNeverOverwrites) {
  const Project project = open_new_project("Spring Concert");
  store_edit([](Project& p) { p.tiles[0].label = "First"; });
  store_edit([](Project& p) { p.tiles[0].label = "Second"; });
  const std::size_t before = project_count();

  ModalScript script;
  std::vector<std::string> names;
  script.then([&](QWidget* widget) {
    auto* dialog = qobject_cast<RecoveryDialog*>(widget);
    // A failed ASSERT in this lambda leaves the lambda, not the test. The check after
    // show_recovery_history() that names is not empty stops the test in that case, before names[0]
    // is read.
    ASSERT_NE(dialog, nullptr);
    names = testing::column_texts(dialog->table(), 0);
    // Newest first: the version before "Second" was stored.
    dialog->table()->setCurrentItem(dialog->table()->topLevelItem(0));
    dialog->restore_button()->click();
  });
  app().show_recovery_history();
  ASSERT_TRUE(script.all_used());
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], "Spring Concert");

  EXPECT_EQ(project_count(), before + 1);
  ASSERT_TRUE(app().current_project);
  EXPECT_NE(app().current_project->project_id, project.project_id);
  EXPECT_EQ(app().current_project->tiles[0].label, "First");
  EXPECT_TRUE(app().editor_active);
  EXPECT_EQ(stored_label(project.project_id), "Second");
}

TEST_F(SafetyCommandsTest, UnreadableHistoryFolderGivesRecoveryUnavailable) {
  open_new_project("Recital");
  // A file where the folder should be cannot be listed, root or not.
  fs::remove_all(app().storage->history_dir);
  testing::write_file_bytes(app().storage->history_dir, "not a folder");
  ModalScript script;
  script.then_answer(QMessageBox::Ok);
  app().show_recovery_history();
  ASSERT_EQ(script.boxes().size(), 1u);
  EXPECT_EQ(script.boxes()[0].rfind("Recovery Unavailable: Vantrel could not read its history", 0),
            0u)
      << script.boxes()[0];
}

TEST(SuggestedBackupName, PunctuationBlanksAndOtherScripts) {
  // In "Main Show: Act 1/2" the colon and the blank after it become one underscore each, hence the
  // double one, and the slash becomes another. Blanks at the ends are dropped, hyphens and
  // underscores stay, and so do letters outside ASCII. "!!!" still yields three underscores; the
  // fallback name Vantrel is for names that are empty or all blanks. In the last case the dots and
  // slashes of "../../" give six underscores.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Main Show: Act 1/2", "Main_Show__Act_1_2.vantrel.zip"},
      {"!!!", "___.vantrel.zip"},
      {"   ", "Vantrel.vantrel.zip"},
      {"", "Vantrel.vantrel.zip"},
      {"  Gala-Night_2 ", "Gala-Night_2.vantrel.zip"},
      {"Café Ölberg 演出", "Café_Ölberg_演出.vantrel.zip"},
      {"../../etc/passwd", "______etc_passwd.vantrel.zip"},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(VantrelApp::_suggested_backup_name(name), expected) << name;
  }
}

// A project whose tiles name a real WAV, MP3 and OGG file.
class BackupCommandsTest : public SafetyCommandsTest {
 protected:
  // Four tiles are made and three get audio, leaving the last one empty. The return value is taken
  // from the application after the edit, since the local copy was made before it and does not have
  // the file paths.
  Project open_project_with_audio(const std::string& name) {
    const Project project = open_new_project(name, 4);
    store_edit([&](Project& p) {
      int index = 0;
      for (const char* ext : {".wav", ".mp3", ".ogg"}) {
        const fs::path file = audio_dir_ / (std::string("cue") + ext);
        testing::make_tone(file, 1.0, 2, 44100);
        p.tiles[index].file_path = file.string();
        p.tiles[index].label = std::string("Cue ") + ext;
        ++index;
      }
    });
    return *app().current_project;
  }
  // Exports through the window; returns the boxes shown.
  std::vector<std::string> export_to(const fs::path& target, const std::string& project_id) {
    // Everything the export will ask for is lined up before it starts: the chooser's answer, then
    // the progress dialog, then OK on the result box. The script steps are used in that order, so
    // the one that does nothing has to stay; without it the OK would be spent on the progress
    // dialog.
    answer_chooser(target);
    ModalScript script;
    script.then([](QWidget*) {});  // the progress dialog closes by itself
    script.then_answer(QMessageBox::Ok);
    app().export_project(project_id);
    return script.boxes();
  }
  std::vector<std::string> import_from(const fs::path& source) {
    answer_chooser(source);
    ModalScript script;
    script.then([](QWidget*) {});
    script.then_answer(QMessageBox::Ok);
    app().import_project();
    return script.boxes();
  }
  // Sources and results sit in separate temporary folders because some tests count the entries in
  // out_dir_, and a tone file there would spoil the count.
  testing::TempDir audio_dir_;
  testing::TempDir out_dir_;
};

TEST_F(BackupCommandsTest, PortableBackupOfRealAudioExportsAndImportsAsNewProject) {
  const Project project = open_project_with_audio("Main Show: Act 1/2");
  const fs::path target = out_dir_ / "show.vantrel.zip";
  EXPECT_EQ(export_to(target, project.project_id),
            std::vector<std::string>{"Export Complete: Project and audio exported successfully."});

  ASSERT_EQ(requests_.size(), 1u);
  const FileChooserRequest& asked = requests_[0];
  EXPECT_EQ(asked.mode, FileChooserRequest::Mode::save_file);
  EXPECT_EQ(to_std_string(asked.title), "Export Project Backup");
  EXPECT_EQ(to_std_string(asked.suggested_name), "Main_Show__Act_1_2.vantrel.zip");
  EXPECT_EQ(to_std_string(asked.default_suffix), "zip");
  EXPECT_EQ(to_std_strings(asked.filters),
            (std::vector<std::string>{"Portable Vantrel Backup (includes audio) (*.vantrel.zip)",
                                      "Project settings only (no audio) (*.json)"}));
  const auto unzip = testing::run_python(
      "import subprocess,sys; r=subprocess.run(['unzip','-t',sys.argv[1]]); sys.exit(r.returncode)",
      {target.string()});
  EXPECT_EQ(unzip.exit_code, 0) << unzip.out;

  const std::size_t before = project_count();
  // The original is still here under the same name, and the result says so.
  EXPECT_EQ(import_from(target),
            std::vector<std::string>{"Import Complete: Imported 'Main Show: Act 1/2'. A project named "
                                     "'Main Show: Act 1/2' already exists; both are kept under that name, so "
                                     "rename one to tell them apart."});
  EXPECT_EQ(to_std_string(requests_.back().title), "Import Vantrel Backup");
  EXPECT_EQ(to_std_strings(requests_.back().filters),
            (std::vector<std::string>{
                "Vantrel Backups (*.vantrel.zip *.zip *.vantrel *.vantrel.json *.json)",
                "All Files (*)"}));
  EXPECT_EQ(project_count(), before + 1);
  ASSERT_TRUE(app().current_project);
  const Project& imported = *app().current_project;
  EXPECT_NE(imported.project_id, project.project_id);
  EXPECT_TRUE(app().editor_active);
  // Its audio now lives in the data folder and decodes in full.
  for (int i = 0; i < 3; ++i) {
    // A managed reference is built from the project id, so it must carry the new id and not the
    // original's. It is no path in itself and has to go through resolve_audio_path before a
    // decoder can open it.
    EXPECT_EQ(imported.tiles[i].file_path.rfind("managed://" + imported.project_id + "/", 0), 0u);
    const auto path = app().resolve_audio_path(imported.tiles[i].file_path);
    ASSERT_TRUE(path);
    const MediaProbeResult probe = RoutedAudioManager::validate_media(*path);
    ASSERT_TRUE(probe.seconds) << probe.message;
    EXPECT_NEAR(*probe.seconds, 1.0, 0.1);
  }
  // The operator reads the names the files had, not their digests: on the
  // tiles and in the tile editor's file box.
  const std::vector<std::string> names = {"cue.wav", "cue.mp3", "cue.ogg"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(to_std_string(app().editor_screen->tile_widgets().at(i)->footer_text()), "Ready to play\n" + names[i])
        << i;
  }
  std::string file_box;
  ModalScript edit;
  // The editor opens as a modal dialog inside edit_tile, so its text is read from within the
  // script and copied out, and cancelling lets edit_tile return. Index 1 is the second tile,
  // cue.mp3.
  edit.then([&](QWidget* widget) {
    auto* editor = qobject_cast<TileEditDialog*>(widget);
    ASSERT_NE(editor, nullptr);
    file_box = to_std_string(editor->file_box()->toolTip());
    editor->cancel();
  });
  app().edit_tile(1);
  EXPECT_EQ(file_box, "Imported audio: cue.mp3");

  // A name no other project has gets the plain sentence.
  const std::string imported_id = imported.project_id;
  // Both projects have to give up the name, the original and the first import, or it would still
  // be taken. The id is copied beforehand because `imported` refers into the open project, which
  // the next import replaces. The archive keeps the old name, and that is the one reported.
  ASSERT_TRUE(app().project_manager->rename_project(project.project_id, "Main Show (old)"));
  ASSERT_TRUE(app().project_manager->rename_project(imported_id, "Main Show (kept)"));
  EXPECT_EQ(import_from(target),
            std::vector<std::string>{"Import Complete: Imported 'Main Show: Act 1/2'."});
}

TEST_F(BackupCommandsTest, JsonTypeExportsSettingsOnly) {
  const Project project = open_project_with_audio("Quiz Night");
  const fs::path target = out_dir_ / "quiz.json";
  EXPECT_EQ(
      export_to(target, project.project_id),
      std::vector<std::string>{
          "Export Complete: Project settings (audio not included) exported successfully."});
  const Json written = read_json_file(target);
  EXPECT_EQ(written["project_id"], project.project_id);
  EXPECT_EQ(written["tiles"][0]["file_path"], project.tiles[0].file_path);
  // Nothing but the one JSON file was written.
  EXPECT_EQ(std::distance(fs::directory_iterator(out_dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(BackupCommandsTest, CancelledChooserOrNoProjectDoesNothing) {
  ModalScript script;
  script.then_answer(QMessageBox::Ok);
  app().export_current_project();
  EXPECT_EQ(script.boxes(),
            std::vector<std::string>{"No Project Open: Open a project before exporting a backup."});
  EXPECT_TRUE(requests_.empty());

  const Project project = open_new_project("Rehearsal");
  app().export_project(project.project_id);  // chooser answers "" (cancel)
  app().import_project();
  EXPECT_EQ(requests_.size(), 2u);
  EXPECT_EQ(std::distance(fs::directory_iterator(out_dir_.path()), fs::directory_iterator()), 0);

  ModalScript missing;
  missing.then_answer(QMessageBox::Ok);
  app().export_project("0123456789abcdef0123456789abcdef");
  EXPECT_EQ(missing.boxes(),
            std::vector<std::string>{"Project Missing: Vantrel could not find that project."});
}

TEST_F(BackupCommandsTest, FailedExportAndHostileImportChangeNothing) {
  const Project project = open_project_with_audio("Awards");
  // A folder that cannot take the file: read-only, or (as root, who may
  // write anyway) not a folder at all.
  const fs::path folder = out_dir_ / "locked";
  fs::path target = folder / "awards.vantrel.zip";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  // access() reports what the process may do, not what the mode bits say, so root gets 0 here even
  // on a read-only folder. In that case a plain file takes the folder's place, and a path below
  // something that is no directory cannot be created by root either.
  if (::access(folder.c_str(), W_OK) == 0) {
    fs::permissions(folder, fs::perms::owner_all);
    fs::remove(folder);
    testing::write_file_bytes(folder, "in the way");
  }
  const auto export_boxes = export_to(target, project.project_id);
  ASSERT_EQ(export_boxes.size(), 1u);
  EXPECT_EQ(export_boxes[0].rfind("Export Failed: ", 0), 0u) << export_boxes[0];
  EXPECT_FALSE(fs::exists(target));
  if (fs::is_directory(folder)) fs::permissions(folder, fs::perms::owner_all);

  // An archive whose member climbs out of its folder.
  const fs::path hostile = out_dir_ / "hostile.vantrel.zip";
  const auto made = testing::run_python(
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "    z.writestr('manifest.json', '{\"format\": \"VantrelPortable\", \"version\": 1}')\n"
      "    z.writestr('../../escaped.wav', b'RIFF')\n",
      {hostile.string()});
  ASSERT_EQ(made.exit_code, 0) << made.out;
  const std::size_t before = project_count();
  // Counts entries at any depth below the media folder. The error_code overload yields an end
  // iterator when the folder does not exist, so the count is 0 there and nothing is thrown.
  const auto media_files = [&] {
    std::error_code error;
    return std::distance(fs::recursive_directory_iterator(app().storage->media_dir, error),
                         fs::recursive_directory_iterator());
  };
  const auto media_before = media_files();
  const auto import_boxes = import_from(hostile);
  ASSERT_EQ(import_boxes.size(), 1u);
  EXPECT_EQ(import_boxes[0].rfind("Import Failed: ", 0), 0u) << import_boxes[0];
  EXPECT_EQ(project_count(), before);
  EXPECT_EQ(app().current_project->project_id, project.project_id);
  EXPECT_EQ(media_files(), media_before);
  EXPECT_FALSE(fs::exists(out_dir_.path().parent_path() / "escaped.wav"));
}

TEST_F(BackupCommandsTest, RelinkStoresAllOrNothing) {
  const Project project = open_new_project("Festival", 4);
  store_edit([&](Project& p) {
    p.tiles[0].file_path = (audio_dir_ / "gone" / "Intro Music.wav").string();
    p.tiles[1].file_path = (audio_dir_ / "gone" / "outro.wav").string();
    p.tiles[1].label = "Outro";
  });
  const fs::path first = audio_dir_ / "Intro Music.wav";
  const fs::path second = audio_dir_ / "outro.wav";
  testing::make_tone(first, 0.5);
  testing::make_tone(second, 0.5);
  const Json before = stored(project.project_id);

  fs::remove(second);  // vanished after it was picked
  // Tile 0's replacement is good and tile 1's is gone. One bad entry has to hold back the good one
  // as well, so tile 0 keeps its old path both in the store and in memory.
  auto [ok, message] = app().relink_project_files({{0, first.string()}, {1, second.string()}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(message, "A selected file or tile is no longer available.");
  EXPECT_EQ(stored(project.project_id), before);
  EXPECT_EQ(app().current_project->tiles[0].file_path,
            before["tiles"][0]["file_path"].get<std::string>());

  // Three ways to be refused: tile index 9 in a project of four tiles, a folder instead of a file,
  // and a file with the wrong ending. notes.txt is written before the loop starts, so the last
  // case fails on its type and not for being absent.
  const std::vector<std::pair<std::map<int, std::string>, std::string>> refusals = {
      {{{9, first.string()}}, "A selected file or tile is no longer available."},
      {{{0, audio_dir_.path().string()}}, "A selected file or tile is no longer available."},
      {{{0, (audio_dir_ / "notes.txt").string()}}, "Choose an MP3, WAV, or OGG audio file."},
  };
  testing::write_file_bytes(audio_dir_ / "notes.txt", "text");
  for (const auto& [replacements, expected] : refusals) {
    std::tie(ok, message) = app().relink_project_files(replacements);
    EXPECT_FALSE(ok);
    EXPECT_EQ(message, expected);
    EXPECT_EQ(stored(project.project_id), before);
  }

  // A link to the file is stored as the file itself; the unnamed tile keeps
  // the name it showed, its old file's name.
  const fs::path link = audio_dir_ / "link.WAV";
  // The tile's old file and the link's target are both called Intro Music, so a label of "link"
  // would mean that it was taken from the path picked. The expected path goes through
  // fs::canonical because the temporary folder may itself lie behind a link.
  fs::create_symlink(first, link);
  std::tie(ok, message) = app().relink_project_files({{0, link.string()}});
  ASSERT_TRUE(ok) << message;
  const Json after = stored(project.project_id);
  EXPECT_EQ(after["tiles"][0]["file_path"], fs::canonical(first).string());
  EXPECT_EQ(after["tiles"][0]["label"], "Intro Music");
  EXPECT_EQ(after["tiles"][1]["label"], "Outro");
  EXPECT_EQ(app().current_project->tiles[0].file_path, fs::canonical(first).string());
  EXPECT_EQ(app().current_project->tiles[0].label, "Intro Music");
}

// Imported audio is stored under its digest; the operator knows it by the
// name it had. The pre-show check names it so, and Find in folder finds the
// operator's own copy by that name once the stored one is gone.
TEST_F(BackupCommandsTest, PreShowAndRelinkKnowImportedAudioByItsOriginalName) {
  open_new_project("Gala", 3);
  store_edit([&](Project& p) {
    testing::make_tone(audio_dir_ / "Intro Music.wav", 0.5);
    testing::make_tone(audio_dir_ / "bell.ogg", 0.5);
    p.tiles[0].file_path = (audio_dir_ / "Intro Music.wav").string();  // unlabelled
    p.tiles[1].file_path = (audio_dir_ / "bell.ogg").string();
    p.tiles[1].label = "Bell";
  });
  const fs::path backup = out_dir_ / "gala.vantrel.zip";
  export_to(backup, app().current_project->project_id);
  import_from(backup);
  ASSERT_TRUE(app().current_project);
  const std::string stored_intro = app().current_project->tiles[0].file_path;
  ASSERT_EQ(stored_intro.rfind("managed://", 0), 0u);
  EXPECT_EQ(to_std_string(app().editor_screen->tile_widgets().at(0)->title_text()), "Intro Music")
      << "an unlabelled imported tile is named after its file, not its digest";

  // The operator's own copy, somewhere below the folder they will pick.
  const fs::path found = out_dir_ / "show" / "audio" / "Intro Music.wav";
  // The copy lies one folder below the one the chooser returns, so the search has to descend to
  // find it. The answer is set now because the button that asks for it is pressed inside the modal
  // handler.
  fs::create_directories(found.parent_path());
  fs::copy_file(audio_dir_ / "Intro Music.wav", found);
  answer_chooser(out_dir_ / "show");

  std::vector<std::string> cues, details, tips;
  std::string detail_after_loss, relinked_cue, confirmation;
  ModalScript script;
  script.then([&](QWidget* widget) {
    auto* dialog = qobject_cast<PreShowDialog*>(widget);
    ASSERT_NE(dialog, nullptr);
    // A scope guard built from unique_ptr: its deleter runs on any way out of the handler, a
    // failed ASSERT included, and closes the dialog if it is still up. Without it
    // show_pre_show_check() would wait on the open dialog and the test would hang.
    const std::unique_ptr<void, std::function<void(void*)>> closer(
        dialog, [dialog](void*) { if (dialog->isVisible()) dialog->close_button()->click(); });
    ASSERT_TRUE(testing::wait_until([&] { return !dialog->busy() && dialog->results().size() == 3; }));
    QTreeWidget* table = dialog->table();
    for (int row = 0; row < 2; ++row) {
      table->setCurrentItem(table->topLevelItem(row));
      cues.push_back(to_std_string(table->topLevelItem(row)->text(0)));
      details.push_back(to_std_string(dialog->detail_label()->text()));
      tips.push_back(to_std_string(dialog->detail_label()->toolTip()));
    }
    // The stored copy is lost: the check names the missing file the same way.
    fs::remove(*app().resolve_audio_path(stored_intro));
    dialog->recheck_button()->click();
    // Waits for the new status as well as for idle, because the results of the first check would
    // satisfy the idle test alone if the recheck had not yet begun.
    ASSERT_TRUE(testing::wait_until([&] { return !dialog->busy() && dialog->results()[0].status == "error"; }));
    table->setCurrentItem(table->topLevelItem(0));
    detail_after_loss = to_std_string(dialog->detail_label()->text());
    // The confirmation opens inside this handler: answered from a timer here.
    QTimer answer;
    // The script is busy running this handler, so the nested box needs another answerer. The timer
    // looks every 20 ms and passes over the pre-show dialog, which fails the cast to QMessageBox,
    // until the confirmation is visible. It stops when it goes out of scope at the end of the
    // handler.
    QObject::connect(&answer, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || !box->isVisible()) return;
      confirmation = to_std_string(box->windowTitle()) + ": " + to_std_string(box->text());
      box->button(QMessageBox::Yes)->click();
    });
    answer.start(20);
    dialog->find_button()->click();
    ASSERT_TRUE(testing::wait_until([&] { return !dialog->busy() && dialog->results()[0].status == "ready"; }));
    relinked_cue = to_std_string(table->topLevelItem(0)->text(0));
  });
  app().show_pre_show_check();
  ASSERT_TRUE(script.all_used());

  EXPECT_EQ(cues, (std::vector<std::string>{"1. Intro Music", "2. Bell"}));
  ASSERT_EQ(details.size(), 2u);
  // The detail text is a status line, a newline, then the file. The status line is cut off here:
  // with the newline at position 5, for instance, substr starts at 6.
  EXPECT_EQ(details[0].substr(details[0].find('\n') + 1), "Imported audio: Intro Music.wav");
  EXPECT_EQ(details[1].substr(details[1].find('\n') + 1), "Imported audio: bell.ogg");
  for (const std::string& text : details) EXPECT_EQ(text.find("managed://"), std::string::npos) << text;
  for (const std::string& tip : tips) {
    EXPECT_EQ(tip.find("managed://"), std::string::npos) << tip;
    EXPECT_EQ(tip.rfind(app().storage->media_dir.string(), 0), 0u) << "the real path: " << tip;
  }
  EXPECT_EQ(detail_after_loss,
            "Audio file is missing. Choose Relink file or Find in folder.\nImported audio: Intro Music.wav");
  EXPECT_EQ(confirmation.rfind("Confirm File Relinking: ", 0), 0u) << confirmation;
  EXPECT_NE(confirmation.find("Tile 1: " + found.string()), std::string::npos) << confirmation;
  // The tile now points at the operator's copy where it lies, by its plain path, and no longer
  // holds a managed reference.
  EXPECT_EQ(app().current_project->tiles[0].file_path, fs::canonical(found).string());
  EXPECT_EQ(app().current_project->tiles[0].label, "Intro Music") << "the name it showed, not the digest";
  EXPECT_EQ(relinked_cue, "1. Intro Music");
}

TEST_F(SafetyCommandsTest, PreShowNeedsAnOpenProject) {
  ModalScript script;
  script.then_answer(QMessageBox::Ok);
  app().show_pre_show_check();
  EXPECT_EQ(script.boxes(),
            std::vector<std::string>{
                "Open a Project: Open a project to check its audio and relink missing files."});
}

}  // namespace
}  // namespace vantrel
