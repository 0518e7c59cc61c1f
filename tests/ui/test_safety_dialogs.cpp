// The progress, recovery and pre-show dialogs on their own, with real audio
// files and real worker threads.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTreeWidget>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/model/errors.h"
#include "core/preflight/preflight.h"
#include "core/audio/routed_audio.h"
#include "safety_test_support.h"
#include "tone_files.h"
#include "ui/screens/project_manager_screen.h"
#include "ui/workflow_dialogs/background_task_dialog.h"
#include "ui/workflow_dialogs/pre_show_dialog.h"
#include "ui/workflow_dialogs/recovery_dialog.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::ModalScript;
using testing::wait_until;

class DialogTest : public ::testing::Test {
 protected:
  // test_app() has to come first, because Qt allows no widget before the application object
  // exists. The window is shown so that the dialogs have a visible parent and a screen to fit to.
  void SetUp() override {
    testing::test_app();
    window_ = std::make_unique<QWidget>();
    window_->resize(1000, 700);
    window_->show();
  }
  // Runs after the test body, when the dialogs held there have already been destroyed. The order
  // matters: a Qt parent deletes its children, and a dialog living on the stack must not be
  // deleted that way.
  void TearDown() override { window_.reset(); }
  std::unique_ptr<QWidget> window_;
};

// ------------------------------------------------------------ progress dialog

TEST_F(DialogTest, TaskHandsBackResultOrMessage) {
  struct Case {
    const char* name;
    BackgroundTaskDialog::Work work;
    std::string error;  // "*" any non-empty text
  };
  // An error text that is not empty is the sign of failure, so an exception with an empty message,
  // and a thrown int that is no std::exception, must both end in some text of the dialog's own. A
  // message that says something is passed on word for word.
  const std::vector<Case> cases = {
      {"value", [] { return std::any(42); }, ""},
      {"io error", []() -> std::any { throw IoError("The disk is full."); }, "The disk is full."},
      {"empty message", []() -> std::any { throw std::runtime_error(""); }, "*"},
      {"not an exception", []() -> std::any { throw 7; }, "*"},
  };
  for (const Case& c : cases) {
    BackgroundTaskDialog dialog(window_.get(), "Working", "Doing it", c.work, {});
    dialog.wait_window();
    if (c.error == "*") {
      EXPECT_FALSE(dialog.error().empty()) << c.name;
    } else {
      EXPECT_EQ(dialog.error(), c.error) << c.name;
    }
    if (c.error.empty()) {
      EXPECT_EQ(std::any_cast<int>(dialog.result()), 42);
    }
    EXPECT_FALSE(dialog.isVisible()) << c.name;
  }
}

TEST_F(DialogTest, TaskDialogStaysUntilTheWorkEndsAndKeepsTheLoopRunning) {
  // release and done are atomic because the worker and the test thread both use them. stops can be
  // a plain int: it is raised by the button click, on the test's own thread.
  std::atomic<bool> release{false};
  std::atomic<bool> done{false};
  int stops = 0;
  BackgroundTaskDialog dialog(
      window_.get(), "Exporting Project Backup", "Saving…",
      [&]() -> std::any {
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        done = true;
        return {};
      },
      [&] { ++stops; });
  EXPECT_EQ(dialog.windowTitle(), "Exporting Project Backup");
  EXPECT_EQ(dialog.stop_button()->text(), "Stop live audio and preview");
  bool visible_after_work = false;
  // Queued before wait_window() because that call blocks until the dialog closes. The zero timer
  // fires once the event loop runs, and the whole exchange with the open dialog takes place there.
  QTimer::singleShot(0, [&] {
    EXPECT_TRUE(dialog.isVisible());
    const int steps = dialog.progress_bar()->steps_taken();
    // The bar moves while the work runs: the event loop is free.
    EXPECT_TRUE(wait_until([&] { return dialog.progress_bar()->steps_taken() >= steps + 5; }));
    dialog.close();  // the window's close button: only the bell
    EXPECT_TRUE(dialog.isVisible());
    dialog.stop_button()->click();
    EXPECT_EQ(stops, 1);
    release = true;
    EXPECT_TRUE(wait_until([&] { return done.load(); }));
    // Done, yet shown until the next poll hands the outcome over.
    visible_after_work = dialog.isVisible();
  });
  dialog.wait_window();
  EXPECT_TRUE(visible_after_work);
  EXPECT_TRUE(dialog.error().empty());
  // The work returned an empty std::any, so success without a value shows as no error and no
  // result.
  EXPECT_FALSE(dialog.has_result());
  EXPECT_LE(dialog.width(), window_->screen()->availableGeometry().width());
}

// ------------------------------------------------------------ recovery dialog

RecoveryRow row(const std::string& id, const std::string& name, const std::string& when,
                const std::string& reason) {
  RecoveryRow r;
  r.snapshot_id = id;
  r.project_id = std::string(32, 'a');
  r.project_name = name;
  r.saved_at = when;
  r.reason = reason;
  return r;
}

TEST_F(DialogTest, RecoveryListsSnapshotsAndRestoresTheSelectedOne) {
  std::vector<std::string> asked;
  // Captured by reference, so the same open dialog can meet a failing restore first and a working
  // one later.
  bool fail = true;
  RecoveryDialog dialog(window_.get(),
                        {row("11", "Gala <b>Night</b>", "2026-12-15T08:00:00Z", "edit"),
                         row("22", "Matinee", "2026-12-14T20:00:00Z", "delete"),
                         row("33", "Odd", "yesterday", "edit")},
                        [&](const std::string& id) {
                          // Noted before the throw, so a failed attempt is counted too; hence the
                          // two entries of 22 at the end.
                          asked.push_back(id);
                          if (fail) throw IoError("The snapshot is damaged.");
                          Project p;
                          p.name = "Restored";
                          return p;
                        });
  dialog.show();
  EXPECT_EQ(testing::column_texts(dialog.table(), 0),
            (std::vector<std::string>{"Gala <b>Night</b>", "Matinee", "Odd"}));
  // Times in the local form the project list uses ("Dec 15, 2026  08:00 AM"
  // in UTC); one that cannot be read is shown as stored.
  const std::vector<std::string> times = testing::column_texts(dialog.table(), 1);
  ASSERT_EQ(times.size(), 3u);
  EXPECT_EQ(times[0], friendly_timestamp("2026-12-15T08:00:00Z"));
  EXPECT_EQ(times[1], friendly_timestamp("2026-12-14T20:00:00Z"));
  // The day depends on the local time zone: 08:00 UTC on the 15th is still the 14th twelve hours
  // to the west. "Dec 1" fits both, so the check does not depend on where the test runs.
  EXPECT_EQ(times[0].rfind("Dec 1", 0), 0u) << times[0];
  EXPECT_NE(times[0].find(", 2026"), std::string::npos) << times[0];
  EXPECT_EQ(times[2], "yesterday");
  EXPECT_EQ(testing::column_texts(dialog.table(), 2), (std::vector<std::string>{"edit", "delete", "edit"}));
  EXPECT_FALSE(dialog.empty_label()->isVisible());

  dialog.restore_button()->click();  // nothing selected
  EXPECT_TRUE(asked.empty());

  dialog.table()->setCurrentItem(dialog.table()->topLevelItem(1));
  ModalScript script;
  script.then_answer(QMessageBox::Ok);
  dialog.restore_button()->click();
  // The exception's text ends up in the box and the dialog stays open with row 1 still selected,
  // so the next click can try again without a new selection.
  EXPECT_EQ(script.boxes(), std::vector<std::string>{"Recovery Failed: The snapshot is damaged."});
  EXPECT_TRUE(dialog.isVisible());

  fail = false;
  dialog.restore_button()->click();
  EXPECT_EQ(asked, (std::vector<std::string>{"22", "22"}));
  ASSERT_TRUE(dialog.value());
  EXPECT_EQ(dialog.value()->name, "Restored");
  EXPECT_FALSE(dialog.isVisible());
}

TEST_F(DialogTest, RecoveryWithoutSnapshotsSaysHowOneIsMade) {
  bool called = false;
  RecoveryDialog dialog(window_.get(), {}, [&](const std::string&) {
    called = true;
    return Project{};
  });
  dialog.show();
  EXPECT_TRUE(dialog.empty_label()->isVisible());
  EXPECT_EQ(dialog.empty_label()->text(),
            "No recovery snapshots yet. Editing a saved project creates its first snapshot.");
  dialog.restore_button()->click();
  EXPECT_FALSE(called);
  EXPECT_TRUE(dialog.isVisible());
  dialog.close_button()->click();
  EXPECT_FALSE(dialog.value());
  // Fits the screen it opens on.
  const QRect area = dialog.screen()->availableGeometry();
  EXPECT_LE(dialog.width(), area.width());
  EXPECT_LE(dialog.height(), area.height());
}

// ------------------------------------------------------------ pre-show dialog

std::optional<fs::path> plain_resolve(std::string_view reference) {
  // An empty reference stands for a tile without audio and gives no path. Anything else is taken
  // as a path as it is, whether or not the file exists; finding that out is left to the check.
  if (reference.empty()) return std::nullopt;
  return fs::path(std::string(reference));
}

MediaProbeResult real_probe(const std::string& path, const CancelCheck& cancelled) {
  return RoutedAudioManager::validate_media(path, cancelled);
}

class PreShowTest : public DialogTest {
 protected:
  // Opens the dialog on `project_` and waits for the first check.
  std::unique_ptr<PreShowDialog> open(MediaProbe probe = real_probe) {
    auto dialog = std::make_unique<PreShowDialog>(
        window_.get(), project_, plain_resolve, std::move(probe),
        [this](const std::map<int, std::string>& replacements) {
          // Plays the application's part in a relink. Each request is recorded, refused ones
          // included, but project_ changes just on success, so a refused relink leaves the tile
          // with its old path. The map goes from a tile index, counted from 0, to the new path.
          relinks_.push_back(replacements);
          if (!relink_answer_.first) return relink_answer_;
          for (const auto& [index, path] : replacements) project_.tiles[index].file_path = path;
          return relink_answer_;
        },
        "Live output: house_speakers\nHeadphone preview: Off");
    dialog->choose_path = [this](QWidget*, const FileChooserRequest& request) {
      requests_.push_back(request);
      return chooser_answer_;
    };
    dialog->show();
    EXPECT_EQ(summary(*dialog), "Checking assigned audio…");
    // The check starts once the dialog is up.
    EXPECT_TRUE(wait_until([&] { return dialog->busy(); }));
    return dialog;
  }
  // Depends on open() having waited for the check to start. Before that busy() is false, and
  // waiting for idle would return at once with no results.
  bool wait_idle(PreShowDialog& dialog) {
    return wait_until([&] { return !dialog.busy(); });
  }
  std::string summary(PreShowDialog& dialog) { return to_std_string(dialog.summary_label()->text()); }

  testing::TempDir dir_;
  Project project_;
  std::vector<std::map<int, std::string>> relinks_;
  std::pair<bool, std::string> relink_answer_{true, ""};
  QString chooser_answer_;
  std::vector<FileChooserRequest> requests_;
};

TEST_F(PreShowTest, RowsForEveryKindOfCue) {
  const fs::path good = dir_ / "good.wav";
  testing::make_tone(good, 2.0);
  const fs::path ogg = dir_ / "bed.ogg";
  testing::make_tone(ogg, 2.0);
  const fs::path broken = dir_ / "broken.mp3";
  testing::write_file_bytes(broken, std::string(4096, 'x'));
  project_.set_tile_count(8);
  auto& t = project_.tiles;
  t[0].label = "Opening";
  t[0].file_path = good.string();
  t[1].file_path = (dir_ / "gone" / "Walk In.wav").string();
  t[2].label = "Broken";
  t[2].file_path = broken.string();
  t[3].label = "Too Long";
  t[3].file_path = good.string();
  // The tone lasts 2.0 seconds, so a clip end of 5.0 lies beyond it, and that is an error and not
  // just a warning.
  t[3].clip_end = 5.0;
  t[4].label = "Loop Bed";
  t[4].file_path = ogg.string();
  t[4].loop_enabled = true;
  t[4].next_tile_index = 1;  // a looping tile never follows on
  t[5].label = "Chain";
  t[5].file_path = good.string();
  // The same target as the looping tile above, the missing Walk In at index 1. Here it counts: the
  // cue's own file is fine, but the chain would run into a tile that is not ready, so this row
  // turns into an error while the loop stays Ready.
  t[5].next_tile_index = 1;
  t[6].label = "Fades";
  t[6].file_path = good.string();
  // 1.5 + 1.0 makes 2.5 seconds of fading in a 2.0 second cue. It still plays, with shorter fades,
  // hence a warning.
  t[6].fade_in = 1.5;
  t[6].fade_out = 1.0;

  auto dialog = open();
  EXPECT_EQ(summary(*dialog), "Checking audio and cue timing… Playback is not started by this check.");
  EXPECT_FALSE(dialog->recheck_button()->isEnabled());
  EXPECT_FALSE(dialog->relink_button()->isEnabled());
  EXPECT_FALSE(dialog->find_button()->isEnabled());
  EXPECT_TRUE(dialog->close_button()->isEnabled());
  ASSERT_TRUE(wait_idle(*dialog));
  EXPECT_TRUE(dialog->recheck_button()->isEnabled());

  QTreeWidget* table = dialog->table();
  EXPECT_EQ(testing::column_texts(table, 0),
            (std::vector<std::string>{"1. Opening", "2. Walk In", "3. Broken", "4. Too Long",
                                      "5. Loop Bed", "6. Chain", "7. Fades", "8. Tile 8"}));
  // Adds up to the summary below: Opening and Loop Bed are the 2 ready; Walk In, Broken, Too Long
  // and Chain the 4 problems; Fades the warning; and tile 8, which was given no file, the empty
  // one.
  EXPECT_EQ(testing::column_texts(table, 1),
            (std::vector<std::string>{"Ready", "Error", "Error", "Error", "Ready", "Error",
                                      "Warning", "Empty"}));
  const auto details = testing::column_texts(table, 2);
  EXPECT_EQ(details[0], "Ready · 2.00s cue · 2.00s file");
  EXPECT_EQ(details[1], "Audio file is missing. Choose Relink file or Find in folder.");
  EXPECT_FALSE(details[2].empty());
  EXPECT_EQ(details[3], "Cue trim is outside the audio duration (2.000s). Edit this tile.");
  EXPECT_EQ(details[4], "Ready · 2.00s cue · 2.00s file");
  EXPECT_EQ(details[5], "Follow-up reaches Tile 2 (Walk In), which is not ready: Audio file is "
                        "missing. Choose Relink file or Find in folder.");
  EXPECT_EQ(details[6], "Fades exceed the cue segment and will be shortened during playback.");
  EXPECT_EQ(details[7], "No audio assigned; this tile will not play.");
  EXPECT_EQ(summary(*dialog), "2 ready · 4 problems · 1 warnings · 1 empty tiles");

  EXPECT_EQ(to_std_string(dialog->detail_label()->text()),
            "Select a cue to view its complete details.");
  table->setCurrentItem(table->topLevelItem(1));
  // The row carries its tile index, counted from 0, as hidden data, while the visible number
  // counts from 1: "2. Walk In" holds 1.
  EXPECT_EQ(table->topLevelItem(1)->data(0, Qt::UserRole).toString(), "1");
  EXPECT_EQ(to_std_string(dialog->detail_label()->text()),
            details[1] + "\n" + t[1].file_path);

  // Fits its screen however wide the description asks it to be.
  const QRect area = dialog->screen()->availableGeometry();
  EXPECT_LE(dialog->width(), area.width());
  EXPECT_LE(dialog->height(), area.height());
}

TEST_F(PreShowTest, AllEmptyTilesAndAFailedSearch) {
  project_.set_tile_count(6);
  auto dialog = open();
  ASSERT_TRUE(wait_idle(*dialog));
  EXPECT_EQ(summary(*dialog), "0 ready · 0 problems · 0 warnings · 6 empty tiles");

  // Nothing missing: no walk, no unique match.
  chooser_answer_ = to_qstring(dir_.path().string());
  dialog->find_button()->click();
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].mode, FileChooserRequest::Mode::folder);
  EXPECT_EQ(to_std_string(requests_[0].title), "Find missing cue files");
  ASSERT_TRUE(wait_idle(*dialog));
  EXPECT_EQ(summary(*dialog),
            "No unique matches found. 0 ambiguous names; relink those files individually.");

  // A linked folder is refused; the table keeps its rows.
  project_.tiles[0].file_path = (dir_ / "gone.wav").string();
  const fs::path link = dir_ / "linked";
  // The link leads to a folder that exists and can be read, so the refusal is about the link
  // itself. The tile was given a missing file first, so that there is something to search for.
  fs::create_directory_symlink(dir_.path(), link);
  chooser_answer_ = to_qstring(link.string());
  dialog->find_button()->click();
  ASSERT_TRUE(wait_idle(*dialog));
  EXPECT_EQ(summary(*dialog), "Check could not finish: Choose an accessible folder, not a linked "
                              "folder, to find missing audio.");
  EXPECT_EQ(dialog->table()->topLevelItemCount(), 6);
  EXPECT_TRUE(relinks_.empty());
}

TEST_F(PreShowTest, FolderSearchRelinksOnlyUniqueMatchesAfterConfirming) {
  project_.set_tile_count(3);
  // File names are matched without regard to case: Intro.WAV fits both a/intro.wav and b/Intro.wav
  // and is therefore ambiguous, while outro.wav has one match. The folder in the old path plays no
  // part.
  project_.tiles[0].file_path = "/old/show/Intro.WAV";
  project_.tiles[1].file_path = "/old/show/outro.wav";
  const fs::path search = dir_ / "search";
  for (const fs::path& file : {search / "a" / "intro.wav", search / "b" / "Intro.wav",
                               search / "c" / "outro.wav"}) {
    fs::create_directories(file.parent_path());
    testing::make_tone(file, 0.5);
  }
  auto dialog = open();
  ASSERT_TRUE(wait_idle(*dialog));
  chooser_answer_ = to_qstring(search.string());

  // No comes first and must leave everything as it was, so that the second search finds the same
  // files and asks the same question, word for word.
  for (const QMessageBox::StandardButton answer : {QMessageBox::No, QMessageBox::Yes}) {
    ModalScript script;
    script.then([](QWidget*) {});  // the pre-show dialog itself
    script.then_answer(answer);
    dialog->find_button()->click();
    ASSERT_TRUE(wait_until([&] { return script.all_used(); }));
    ASSERT_EQ(script.boxes().size(), 1u);
    EXPECT_EQ(script.boxes()[0], "Confirm File Relinking: Update 1 missing file(s)?\n\nTile 2: " +
                                     (search / "c" / "outro.wav").string() +
                                     "\n\n1 ambiguous matches will be left unchanged.");
    if (answer == QMessageBox::No) {
      ASSERT_TRUE(wait_idle(*dialog));
      EXPECT_TRUE(relinks_.empty());
      EXPECT_FALSE(dialog->busy());
      EXPECT_EQ(summary(*dialog),
                "Searching filenames. Duplicate matches will require individual selection.");
    }
  }
  ASSERT_EQ(relinks_.size(), 1u);
  // Key 1 is the index, counted from 0, of what the box called Tile 2; the ambiguous Intro is left
  // out of the map.
  EXPECT_EQ(relinks_[0], (std::map<int, std::string>{{1, (search / "c" / "outro.wav").string()}}));
  // A new check follows the relink and sees the file.
  ASSERT_TRUE(wait_idle(*dialog));
  EXPECT_EQ(testing::column_texts(dialog->table(), 1),
            (std::vector<std::string>{"Error", "Ready", "Empty"}));
}

TEST_F(PreShowTest, RelinkSelectedFileByHand) {
  project_.set_tile_count(2);
  project_.tiles[0].file_path = (dir_ / "moved.wav").string();
  auto dialog = open();
  ASSERT_TRUE(wait_idle(*dialog));

  dialog->relink_button()->click();
  EXPECT_EQ(to_std_string(dialog->detail_label()->text()), "Select a cue first.");
  EXPECT_TRUE(requests_.empty());

  const fs::path found = dir_ / "found.wav";
  testing::make_tone(found, 1.0);
  chooser_answer_ = to_qstring(found.string());
  dialog->table()->setCurrentItem(dialog->table()->topLevelItem(0));
  // The refusal comes from the relink callback, so the chooser has been used by then. The
  // callback's message goes into the box, and project_ keeps the missing path, which is why row 0
  // stays at Error.
  relink_answer_ = {false, "Choose an MP3, WAV, or OGG audio file."};
  ModalScript script;
  script.then_answer(QMessageBox::Ok);
  dialog->relink_button()->click();
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(to_std_string(requests_[0].title), "Locate this cue's audio");
  EXPECT_EQ(to_std_strings(requests_[0].filters),
            (std::vector<std::string>{"Audio (*.mp3 *.wav *.ogg)", "All files (*)"}));
  EXPECT_EQ(script.boxes(),
            std::vector<std::string>{"Relink Failed: Choose an MP3, WAV, or OGG audio file."});
  ASSERT_TRUE(wait_idle(*dialog));
  EXPECT_EQ(testing::column_texts(dialog->table(), 1), (std::vector<std::string>{"Error", "Empty"}));

  relink_answer_ = {true, ""};
  dialog->table()->setCurrentItem(dialog->table()->topLevelItem(1));  // any row, even empty
  dialog->relink_button()->click();
  ASSERT_TRUE(wait_idle(*dialog));
  // back() because the refused attempt was recorded as well. The row picked this time is the
  // second, so index 1 gets the file and tile 0 is still missing its own.
  EXPECT_EQ(relinks_.back(), (std::map<int, std::string>{{1, found.string()}}));
  EXPECT_EQ(testing::column_texts(dialog->table(), 1), (std::vector<std::string>{"Error", "Ready"}));
}

TEST_F(PreShowTest, ClosingDuringADecodeStopsTheCheck) {
  const fs::path good = dir_ / "good.wav";
  testing::make_tone(good, 1.0);
  project_.set_tile_count(3);
  for (auto& tile : project_.tiles) tile.file_path = good.string();
  project_.tiles[1].file_path = (dir_ / "other.wav").string();
  testing::make_tone(dir_ / "other.wav", 1.0);
  // The counter and the flag are declared before the dialog, so they outlive the worker that
  // writes to them even if the test leaves early.
  std::atomic<int> decodes{0};
  std::atomic<bool> gave_up{false};
  // The first decode is real, the second hangs on like a huge file would,
  // asking for cancellation as the real decode does between blocks.
  auto dialog = open([&](const std::string& path, const CancelCheck& cancelled) {
    // The increment returns the old value: the first call sees 0 and decodes, the second sees 1
    // and goes on to the loop, which ends when cancelled() turns true.
    if (decodes++ == 0) return RoutedAudioManager::validate_media(path, cancelled);
    while (!cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    gave_up = true;
    return MediaProbeResult{std::nullopt, "cancelled"};
  });
  // Waits until the second decode has begun, so that the close button is pressed in the middle of
  // one and not between two.
  ASSERT_TRUE(wait_until([&] { return decodes.load() == 2; }));
  const auto clicked = std::chrono::steady_clock::now();
  dialog->close_button()->click();
  EXPECT_FALSE(dialog->isVisible());
  dialog.reset();  // joins the worker
  // A generous bound: the figure itself is measured by the benchmark.
  EXPECT_LT(std::chrono::steady_clock::now() - clicked, std::chrono::seconds(5));
  // Read after the worker has been joined, so both values are final. A count that is still 2 shows
  // that no further decode was started after the close.
  EXPECT_TRUE(gave_up.load());
  EXPECT_EQ(decodes.load(), 2);
}

}  // namespace
}  // namespace vantrel
