// The editor screen's frame on its own: notes autosave, the status card and
// clock, the project details and the view-mode layout, with recording
// callbacks standing in for the controller.
#include <gtest/gtest.h>
#include <QTest>
#include <QSignalBlocker>
#include <QSpinBox>

#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>

#include "test_app_support.h"
#include "ui/screens/project_editor_screen.h"
#include "ui/theme.h"

namespace vantrel {
namespace {

// Exercises the editor screen with no controller behind it. Recorder supplies the callbacks and
// keeps what they were called with, the fixture builds a visible screen around them, and each test
// feeds the screen through its setters or through simulated input, then compares labels, colours
// and the recorded calls. The screen starts without a project, so a test that needs one calls
// set_project() itself. Tests of the autosave and of the notes chip wait in real time, by the
// screen's own constants.
struct Recorder {
  std::vector<std::string> saved_notes;
  std::vector<double> volumes;
  // Names of the simple callbacks in the order they ran, so a test can see both a wrong call and a
  // repeated one.
  std::vector<std::string> calls;

  // The callbacks hold a pointer to this Recorder, so it must neither move nor be destroyed while
  // a screen is using them.
  EditorCallbacks callbacks() {
    EditorCallbacks cb;
    using Simple = std::function<void()> EditorCallbacks::*;
    // Pairs each plain callback member with the name it records, so a new callback without
    // arguments needs one more row here.
    const std::pair<Simple, const char*> simple[] = {
        {&EditorCallbacks::back_to_manager, "back_to_manager"},
        {&EditorCallbacks::project_settings, "project_settings"},
        {&EditorCallbacks::toggle_operator_mode, "toggle_operator_mode"},
        {&EditorCallbacks::toggle_compact_mode, "toggle_compact_mode"},
        {&EditorCallbacks::toggle_fullscreen, "toggle_fullscreen"},
        {&EditorCallbacks::pre_show_check, "pre_show_check"},
        {&EditorCallbacks::audio_outputs, "audio_outputs"},
        {&EditorCallbacks::export_current, "export_current"},
        {&EditorCallbacks::undo, "undo"},
        {&EditorCallbacks::redo, "redo"},
        {&EditorCallbacks::recovery, "recovery"},
        {&EditorCallbacks::stop_audio, "stop_audio"},
    };
    for (const auto& [member, name] : simple) {
      // The name is copied through an init capture because a structured binding could not be
      // captured directly before C++20.
      cb.*member = [this, name = name] { calls.push_back(name); };
    }
    cb.volume_changed = [this](double v) { volumes.push_back(v); };
    // The tile callbacks are not under test; they do nothing but are set, because calling an empty
    // std::function throws.
    cb.play_tile = [](int) {};
    cb.edit_tile = [](int) {};
    cb.save_notes = [this](const std::string& text) { saved_notes.push_back(text); };
    // Reports success with no message, so a drop on a tile would count as accepted.
    cb.assign_file_to_tile = [](int, const std::string&) { return std::make_pair(true, std::string()); };
    cb.copy_tile = [](int) {};
    cb.paste_tile = [](int) {};
    cb.clear_tile = [](int) {};
    cb.move_tile = [](int, int) {};
    return cb;
  }
};

class EditorFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::test_app();
    // No parent is given, so the unique_ptr is the only owner of the screen.
    screen_ = std::make_unique<ProjectEditorScreen>(nullptr, recorder_.callbacks());
    screen_->resize(1360, 820);
    screen_->show();
    project_.name = "Evening Gala";
    project_.notes = "Doors at seven";
    project_.tile_count = 8;
    project_.ensure_tile_count();
    // An empty value is what the details text shows as "Not yet".
    project_.last_opened = "";
  }
  std::string text(QLabel* label) { return to_std_string(label->text()); }

  // Declared before the screen so that it is destroyed after it: the screen's callbacks point into
  // the recorder.
  Recorder recorder_;
  std::unique_ptr<ProjectEditorScreen> screen_;
  Project project_;
};

TEST_F(EditorFrameTest, SetProjectShowsTitleVolumeDetailsAndNotes) {
  // These first checks fix what the screen shows before it has been given a project.
  EXPECT_EQ(text(screen_->title_label()), "");
  EXPECT_EQ(text(screen_->volume_label()), "80%");
  EXPECT_EQ(text(screen_->status_label()), "No cue playing");
  EXPECT_EQ(text(screen_->clock_label()), "Elapsed: --:--      Remaining: --:--");
  EXPECT_EQ(text(screen_->notes_status_label()), "Notes save automatically");

  // 0.579 is 57.9 %, and the expected 57 shows that the fraction is cut off, not rounded.
  screen_->set_project(project_, std::nullopt, 0.579);
  EXPECT_EQ(text(screen_->title_label()), "Active project: Evening Gala");
  EXPECT_EQ(text(screen_->volume_label()), "57%");
  EXPECT_EQ(screen_->volume_slider()->value(), 57);
  EXPECT_EQ(screen_->notes_text(), "Doors at seven");
  const std::string details = text(screen_->details_label());
  // rfind with position 0 tests for a prefix. Only the start is compared, since the modification
  // time differs from run to run.
  EXPECT_EQ(details.rfind("Tiles: 8\nLast modified: ", 0), 0u) << details;
  EXPECT_NE(details.find("\nLast opened: Not yet"), std::string::npos) << details;
  EXPECT_TRUE(recorder_.volumes.empty()) << "showing a project is not a volume change";

  // Moving the slider reports the new volume.
  screen_->volume_slider()->setValue(25);
  // The slider works in whole percent while the callback gets a fraction, so 25 is reported as
  // 0.25.
  EXPECT_EQ(text(screen_->volume_label()), "25%");
  ASSERT_EQ(recorder_.volumes.size(), 1u);
  EXPECT_DOUBLE_EQ(recorder_.volumes[0], 0.25);
}

// The master volume is set by hand, by key and by a typed value, and each
// shows in the others: arrow keys 1 % a step, Page keys 10 %, a number typed
// with Enter, and a quiet move (the remote's) shown in the entry too.
TEST_F(EditorFrameTest, MasterVolumeTakesArrowKeysAndATypedValue) {
  screen_->resize(1360, 860);
  screen_->show();
  screen_->set_project(project_, std::nullopt, 0.5);
  // Lets the pending layout run, without which the slider's width would not be its final one.
  QApplication::processEvents();
  QSlider* slider = screen_->volume_slider();
  QSpinBox* entry = screen_->volume_entry();
  EXPECT_GE(slider->width(), 160) << "wide enough to set by hand";
  EXPECT_EQ(entry->value(), 50);
  struct Step {
    Qt::Key key;
    int expected;
  };
  // Starting from 50, each key builds on the step before. End goes to 100, and one more Right has
  // to stay there.
  for (const Step step : {Step{Qt::Key_Right, 51}, Step{Qt::Key_Right, 52}, Step{Qt::Key_Left, 51},
                          Step{Qt::Key_PageUp, 61}, Step{Qt::Key_End, 100}, Step{Qt::Key_Right, 100}}) {
    QTest::keyClick(slider, step.key);
    EXPECT_EQ(slider->value(), step.expected);
    EXPECT_EQ(entry->value(), step.expected);
  }
  // Drops what the arrow keys reported, so that the typed number is counted alone.
  recorder_.volumes.clear();
  entry->selectAll();
  QTest::keyClicks(entry, "37");
  // The typed digits must not be reported one at a time: "3" on its way to "37" would set the
  // volume to 3 % for a moment.
  EXPECT_TRUE(recorder_.volumes.empty()) << "nothing before Enter";
  QTest::keyClick(entry, Qt::Key_Return);
  EXPECT_EQ(slider->value(), 37);
  EXPECT_EQ(text(screen_->volume_label()), "37%");
  ASSERT_EQ(recorder_.volumes.size(), 1u);
  EXPECT_DOUBLE_EQ(recorder_.volumes[0], 0.37);
  {
    // With the slider's signals blocked nothing is reported as a user's change, yet the entry has
    // to follow. It therefore cannot rely on the slider's valueChanged signal alone.
    const QSignalBlocker quiet(slider);
    slider->setValue(64);
  }
  EXPECT_EQ(entry->value(), 64);
}

TEST_F(EditorFrameTest, NotesKeepTheirTextAndUndoUnlessReset) {
  screen_->set_project(project_, std::nullopt, 0.8);
  QPlainTextEdit* editor = screen_->notes_editor();
  // Loading the notes is no editing step, so Undo cannot take the user back to an empty box.
  EXPECT_FALSE(editor->document()->isUndoAvailable());
  editor->moveCursor(QTextCursor::End);
  QTest::keyClicks(editor, " sharp");
  // Stops the autosave that the typing started, so it cannot run during the rest of the test.
  screen_->cancel_notes_change_job();
  // project_ still holds the old notes, so the typed word survives only because the text is left
  // alone. With reset_notes true the project's text is loaded again and the undo history goes with
  // it.
  screen_->set_project(project_, std::nullopt, 0.8, /*reset_notes=*/false);
  EXPECT_EQ(screen_->notes_text(), "Doors at seven sharp");
  EXPECT_TRUE(editor->document()->isUndoAvailable());
  screen_->set_project(project_, std::nullopt, 0.8, /*reset_notes=*/true);
  EXPECT_EQ(screen_->notes_text(), "Doors at seven");
  EXPECT_FALSE(editor->document()->isUndoAvailable());
}

TEST_F(EditorFrameTest, TypingQuicklySavesOnceAfterTheLastKeyWithTrimmedText) {
  screen_->set_project(project_, std::nullopt, 0.8);
  QPlainTextEdit* editor = screen_->notes_editor();
  editor->setFocus();
  editor->moveCursor(QTextCursor::End);
  QTest::keyClicks(editor, "abcde");
  // Adds a line break at the end, which the saved text must not contain.
  QTest::keyClick(editor, Qt::Key_Return);
  EXPECT_EQ(text(screen_->notes_status_label()), "Saving notes...");
  EXPECT_FALSE(screen_->notes_status_is_error());
  // The job is set while a save is waiting and empty once it has run or been cancelled.
  EXPECT_TRUE(screen_->notes_change_job);
  EXPECT_TRUE(recorder_.saved_notes.empty());

  ASSERT_TRUE(testing::wait_until([&] { return !recorder_.saved_notes.empty(); }));
  // Waits one more full period after the first save, so that a second one from an earlier key
  // would show up in the list.
  QTest::qWait(ProjectEditorScreen::NOTES_AUTOSAVE_MS + 200);
  EXPECT_EQ(recorder_.saved_notes, std::vector<std::string>{"Doors at sevenabcde"});
  EXPECT_FALSE(screen_->notes_change_job);

  // A cursor key alone restarts the wait as well; a cancelled job never saves.
  QTest::keyClick(editor, Qt::Key_Left);
  ASSERT_TRUE(screen_->notes_change_job);
  screen_->cancel_notes_change_job();
  QTest::qWait(ProjectEditorScreen::NOTES_AUTOSAVE_MS + 200);
  EXPECT_EQ(recorder_.saved_notes.size(), 1u);
}

TEST_F(EditorFrameTest, NotesChipColoursFollowTheErrorFlag) {
  screen_->set_notes_saved_state("Could not save notes", true);
  EXPECT_TRUE(screen_->notes_status_is_error());
  // The error look is recognised by its colours in the style sheet; the ordinary look uses
  // "accent_soft" in place of "danger_soft".
  EXPECT_NE(screen_->notes_status_label()->styleSheet().indexOf("#F4BBC1"), -1);
  EXPECT_NE(screen_->notes_status_label()->styleSheet().indexOf(theme_qcolor_text("danger_soft")), -1);
  // The error flag defaults to false, so an ordinary message also ends an earlier error.
  screen_->set_notes_saved_state("Notes saved");
  EXPECT_FALSE(screen_->notes_status_is_error());
  EXPECT_NE(screen_->notes_status_label()->styleSheet().indexOf(theme_qcolor_text("accent_soft")), -1);
}

// "Project change undone" and the like go after a few seconds; an error
// stays until the next notes action says something else.
TEST_F(EditorFrameTest, NotesChipReportsClearAfterAWhileButErrorsStay) {
  QLabel* chip = screen_->notes_status_label();
  screen_->set_notes_saved_state("Project change undone");
  QTest::qWait(ProjectEditorScreen::NOTES_CHIP_CLEAR_MS / 2);
  EXPECT_EQ(text(chip), "Project change undone") << "still there to read";
  // Polled rather than timed exactly, so a slow machine does not fail the test.
  EXPECT_TRUE(testing::wait_until([&] { return text(chip) == "Notes save automatically"; }));
  screen_->set_notes_saved_state("Could not save notes", true);
  // Longer than the clearing time, so a clear that was still pending from the message before would
  // be caught too.
  QTest::qWait(ProjectEditorScreen::NOTES_CHIP_CLEAR_MS + 500);
  EXPECT_EQ(text(chip), "Could not save notes");
  EXPECT_TRUE(screen_->notes_status_is_error());
  // The next action's word replaces it, and goes in its turn.
  screen_->set_notes_saved_state("Notes saved");
  EXPECT_FALSE(screen_->notes_status_is_error());
  EXPECT_TRUE(testing::wait_until([&] { return text(chip) == "Notes save automatically"; }));
}

TEST(TimecodeReading, WholeSecondsOrUnknown) {
  // Two or three parts are needed, each made of digits only: 1:02:03 is 3600 + 120 + 3 = 3723
  // seconds. A lone "90" is unknown and not 90 seconds, and so is a time with an empty or negative
  // part.
  const std::vector<std::pair<std::string, std::optional<long long>>> cases = {
      {"01:30", 90},   {"3:00", 180},    {"1:02:03", 3723}, {"00:00", 0},
      {"--:--", {}},   {"", {}},         {"90", {}},        {"1:2:3:4", {}},
      {"1:x0", {}},    {"1.5:00", {}},   {":30", {}},       {"-1:30", {}},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(read_timecode_seconds(input), expected) << input;
}

TEST_F(EditorFrameTest, ClockFillsTheTrackByElapsedOverTotal) {
  const QString success = theme_qcolor_text("success");
  const QString warning = theme_qcolor_text("warning");
  struct Case {
    std::string position, elapsed, remaining, total;
    bool paused;
    double fraction;
    QString colour;
    std::string clock;
  };
  // The fraction comes from elapsed and total, not from the position: 90 / 180 gives 0.5 although
  // the position reads 01:40. With the total unknown, a running cue gets a fixed 0.16 and one with
  // no elapsed time gets 0. 300 / 240 would be 1.25 and is held at 1.
  const std::vector<Case> cases = {
      {"01:40", "01:30", "01:30", "03:00", false, 0.5, success,
       "Playing: 01:40      Elapsed: 01:30 / 03:00      Remaining: 01:30"},
      {"00:12", "00:12", "--:--", "--:--", false, 0.16, success,
       "Playing: 00:12      Elapsed: 00:12 / --:--      Remaining: --:--"},
      {"--:--", "--:--", "--:--", "--:--", false, 0.0, success,
       "Playing: --:--      Elapsed: --:-- / --:--      Remaining: --:--"},
      {"00:50", "00:45", "00:15", "01:00", true, 0.75, warning,
       "Paused: 00:50      Elapsed: 00:45 / 01:00      Remaining: 00:15"},
      {"05:00", "05:00", "00:00", "04:00", false, 1.0, success,
       "Playing: 05:00      Elapsed: 05:00 / 04:00      Remaining: 00:00"},
  };
  for (const Case& c : cases) {
    screen_->update_playback_clock(c.position, c.elapsed, c.remaining, c.total, c.paused);
    EXPECT_DOUBLE_EQ(screen_->progress_fraction(), c.fraction) << c.clock;
    EXPECT_EQ(screen_->progress_color(), c.colour) << c.clock;
    // The icon takes the same colour as the track, so the two cannot disagree about playing and
    // paused.
    EXPECT_EQ(screen_->status_icon_color(), c.colour) << c.clock;
    EXPECT_EQ(text(screen_->clock_label()), c.clock);
  }
}

TEST_F(EditorFrameTest, ErrorStatusFillsTheTrackUntilTheNextClock) {
  screen_->update_playback_clock("00:30", "00:30", "00:30", "01:00");
  // The error takes over the half-filled track from the clock above, filling it in the danger
  // colour.
  screen_->update_playback_status("The selected audio file could not be found.", true);
  EXPECT_DOUBLE_EQ(screen_->progress_fraction(), 1.0);
  EXPECT_EQ(screen_->progress_color(), theme_qcolor_text("danger"));
  EXPECT_EQ(screen_->status_icon_color(), theme_qcolor_text("danger"));
  EXPECT_NE(screen_->status_label()->styleSheet().indexOf("#F4BBC1"), -1);

  // The next clock update replaces the error look without any reset: 45 / 60 gives 0.75 in the
  // ordinary colour.
  screen_->update_playback_clock("00:45", "00:45", "00:15", "01:00");
  EXPECT_DOUBLE_EQ(screen_->progress_fraction(), 0.75);
  EXPECT_EQ(screen_->progress_color(), theme_qcolor_text("success"));

  screen_->update_playback_status("Cue playing");
  // A status that is no error changes the words only and leaves the track where the clock put it.
  EXPECT_DOUBLE_EQ(screen_->progress_fraction(), 0.75);
  screen_->clear_playback_clock();
  EXPECT_DOUBLE_EQ(screen_->progress_fraction(), 0.0);
  EXPECT_EQ(screen_->status_icon_color(), theme_qcolor_text("subtle"));
  EXPECT_EQ(text(screen_->clock_label()), "Elapsed: --:--      Remaining: --:--");
}

TEST_F(EditorFrameTest, ViewModesShowAndHideTheirParts) {
  screen_->set_project(project_, std::nullopt, 0.8);
  // The panel has no accessor of its own here, so it is reached as the parent of the notes editor.
  QWidget* notes_panel = screen_->notes_editor()->parentWidget();
  struct Case {
    bool op, compact;
    bool notes_visible, hint_visible, top_visible;
    const char* operator_text;
    const char* compact_text;
  };
  // The rows run in order on one screen, so each also tests the change from the row before. The
  // notes show only with both modes off, the hint shows with either on, and the title row is
  // hidden by compact alone.
  const std::vector<Case> cases = {
      {false, false, true, false, true, "Operator Mode", "Compact View"},
      {true, false, false, true, true, "Exit Operator", "Compact View"},
      {true, true, false, true, false, "Exit Operator", "Exit Compact"},
      // Leaving compact with operator on gives the operator layout.
      {true, false, false, true, true, "Exit Operator", "Compact View"},
      {false, true, false, true, false, "Operator Mode", "Exit Compact"},
  };
  for (const Case& c : cases) {
    screen_->set_operator_mode(c.op);
    screen_->set_compact_mode(c.compact);
    const std::string where = std::to_string(c.op) + "/" + std::to_string(c.compact);
    // isVisible() is true only if every ancestor is shown as well, which is why the fixture shows
    // the screen.
    EXPECT_EQ(notes_panel->isVisible(), c.notes_visible) << where;
    EXPECT_EQ(screen_->exit_hint_banner()->isVisible(), c.hint_visible) << where;
    EXPECT_EQ(screen_->title_label()->isVisible(), c.top_visible) << where;
    // Buttons are looked up by their caption, so finding one proves that its text has changed with
    // the mode.
    EXPECT_NE(screen_->button(c.operator_text), nullptr) << where;
    EXPECT_NE(screen_->button(c.compact_text), nullptr) << where;
  }
  EXPECT_EQ(text(screen_->exit_hint_banner()),
            "1 click plays  |  triple click stops  |  Esc returns to the default view");
}

TEST_F(EditorFrameTest, ButtonsAndFooterLinksCallTheirCallbacks) {
  // The captions must match exactly, including the symbols and the double spaces, or the lookup
  // returns null.
  const std::vector<std::pair<QString, std::string>> buttons = {
      {"<  Project Manager", "back_to_manager"},
      {QString::fromUtf8("\u2699  Project Settings"), "project_settings"},
      {"Operator Mode", "toggle_operator_mode"},
      {"Compact View", "toggle_compact_mode"},
      {"Fullscreen", "toggle_fullscreen"},
      {"Pre-show Check / Relink", "pre_show_check"},
      {"Audio Outputs", "audio_outputs"},
      {"Portable Backup", "export_current"},
      {"Undo", "undo"},
      {"Redo", "redo"},
      {"Recovery History", "recovery"},
      {QString::fromUtf8("\u25A0  Stop Playback"), "stop_audio"},
  };
  for (const auto& [label, name] : buttons) {
    QPushButton* b = screen_->button(label);
    ASSERT_NE(b, nullptr) << to_std_string(label);
    // Cleared for each button, so the comparison below demands exactly one call and the right one.
    recorder_.calls.clear();
    b->click();
    EXPECT_EQ(recorder_.calls, std::vector<std::string>{name}) << to_std_string(label);
  }
  // Without the optional link callbacks the footer links do nothing.
  for (QLabel* label : screen_->findChildren<QLabel*>()) {
    // The property marks the labels that act as links. On a label without it, property() gives an
    // invalid QVariant, which reads as false.
    if (label->property("vantrelLink").toBool()) QTest::mouseClick(label, Qt::LeftButton);
  }
}

TEST_F(EditorFrameTest, RenderTilesBeforeAnyProjectDoesNothing) {
  screen_->render_tiles(std::string("abc:1"));
  // The id passed before any project was set is not remembered either.
  EXPECT_FALSE(screen_->playing_tile_id());
  // A tile id is the project's id, a colon and the tile number. The wrapping std::string makes the
  // value for the optional parameter.
  screen_->set_project(project_, std::string(project_.project_id + ":2"), 0.8);
  EXPECT_EQ(screen_->playing_tile_id(), project_.project_id + ":2");
}

}  // namespace
}  // namespace vantrel
