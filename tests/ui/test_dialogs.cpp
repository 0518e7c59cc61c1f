// The modal dialog base and the project and rename dialogs, shown for real on
// the offscreen platform. Message boxes and nested dialog loops are answered
// from a timer through QApplication::activeModalWidget.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QToolButton>
#include <memory>

#include "core/model/models.h"
#include "test_app_support.h"
#include "ui/dialogs/integer_spin_box.h"
#include "ui/dialogs/project_dialog.h"
#include "ui/dialogs/rename_dialog.h"
#include "ui/dialogs/tile_edit_dialog.h"
#include "ui/qt_text.h"
#include "ui/theme.h"

namespace vantrel {
namespace {

using testing::ModalScript;
using testing::test_app;
using testing::wait_until;

// Drives the dialogs as a user would: fields are filled, buttons clicked, and the outcome is read
// back from value(), which stays empty unless the input was accepted. The fixture shows a parent
// window of known size, and open_project_dialog() puts a dialog over it without entering a nested
// loop, so the test body keeps control. Where a click opens an error box, or wait_window() blocks,
// a ModalScript has to be filled beforehand, because its steps run while the blocking call is
// still on the stack. The last tests leave the windows aside and check the number field and its
// text parser directly.
Project make_project(const std::string& id, const std::string& name, int tiles) {
  Project project;
  project.project_id = id;
  project.name = name;
  project.tile_count = tiles;
  return project;
}

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The application object has to exist before the first QWidget is built, so this call comes
    // first.
    test_app();
    parent_ = std::make_unique<QWidget>();
    // The position test computes with this width of 1000, so a change here must be carried over to
    // it.
    parent_->setGeometry(100, 80, 1000, 700);
    parent_->show();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // window that never appeared.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(parent_.get()));
  }

  // Takes the options by value, so a test can change its own copy and open another dialog from it.
  // The dialog is a Qt child of parent_ and is also held by the returned pointer, so the pointer
  // must go first. A local in a test body does, since fixture members are destroyed later.
  std::unique_ptr<ProjectDialog> open_project_dialog(ProjectDialogOptions options) {
    auto dialog = std::make_unique<ProjectDialog>(parent_.get(), std::move(options));
    dialog->show();
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    return dialog;
  }

  // Clicks Save with a script that answers the one error box expected, and
  // returns "title: text" of it (empty when none came).
  static std::string save_expecting_error(QPushButton* save) {
    // The answer is queued before the click, since click() does not return until the error box it
    // opened has been closed.
    ModalScript script;
    script.then_answer(QMessageBox::Ok);
    save->click();
    return script.boxes().empty() ? std::string() : script.boxes().front();
  }

  std::unique_ptr<QWidget> parent_;
};

// One row of the refusal table. The rows are filled by position, so the field order here must
// match the order of the values in the table; "what" is used only to name the row in failure
// output.
struct RefusalCase {
  const char* what;
  std::string name;
  std::string tiles;
  std::string notes;
  std::string mode;
  std::string expected_box;
};

// The rows with two bad fields fix the order of the checks: name before tile count, and notes
// before tile count. With an empty name and "abc" as the count, only the name message may come.
TEST_F(DialogTest, EachCheckRefusesWithItsMessageAndKeepsTheInput) {
  // Without the white space this is 20001 characters, one over the limit. The outer spaces and
  // newline also show that a refusal leaves the box untrimmed, at 20004 characters.
  const std::string too_long_notes = "  " + std::string(20001, 'n') + "\n";
  const RefusalCase cases[] = {
      {"blank name", " \t ", "6", "", "blank",
       "Project Name Required: Please enter a project name."},
      {"name checked before tiles", "", "abc", "", "blank",
       "Project Name Required: Please enter a project name."},
      {"notes over the limit", "Show", "6", too_long_notes, "blank",
       "Notes Too Long: Project notes can contain up to 20,000 characters. Shorten or copy your "
       "notes before saving."},
      {"notes checked before tiles", "Show", "x", too_long_notes, "blank",
       "Notes Too Long: Project notes can contain up to 20,000 characters. Shorten or copy your "
       "notes before saving."},
      {"decimal", "Show", "7.5", "", "blank", "Invalid Tile Count: Tile count must be a whole number."},
      {"letters", "Show", "six", "", "blank", "Invalid Tile Count: Tile count must be a whole number."},
      {"empty", "Show", "  ", "", "blank", "Invalid Tile Count: Tile count must be a whole number."},
      {"underscore", "Show", "1_0", "", "blank", "Invalid Tile Count: Tile count must be a whole number."},
      {"zero", "Show", "0", "", "blank", "Tile Count Out of Range: Choose a tile count between 1 and 30."},
      {"above", "Show", "31", "", "blank", "Tile Count Out of Range: Choose a tile count between 1 and 30."},
      {"negative", "Show", "-3", "", "blank", "Tile Count Out of Range: Choose a tile count between 1 and 30."},
      {"huge", "Show", "99999999999999999999999", "", "blank",
       "Tile Count Out of Range: Choose a tile count between 1 and 30."},
      {"no source", "Show", "6", "", "duplicate",
       "Duplicate Source Required: Choose a project to duplicate."},
  };
  for (const auto& c : cases) {
    // Fresh options and a fresh dialog for each row, so no text carries over. No projects are
    // listed, which is what leaves the "duplicate" row without a source.
    ProjectDialogOptions options;
    options.title = "Create Project";
    options.mode = c.mode;
    auto dialog = open_project_dialog(options);
    dialog->name_entry()->setText(to_qstring(c.name));
    // set_text() stores the text as given, even when it is no number, so values such as "six"
    // reach the check behind Save.
    dialog->tile_count_spin()->set_text(to_qstring(c.tiles));
    dialog->notes_text()->setPlainText(to_qstring(c.notes));
    EXPECT_EQ(save_expecting_error(dialog->save_button()), c.expected_box) << c.what;
    EXPECT_TRUE(dialog->isVisible()) << c.what;
    EXPECT_FALSE(dialog->value()) << c.what;
    // Compared with the untrimmed input: a name of space, tab, space must still be there exactly,
    // not as an empty string.
    EXPECT_EQ(to_std_string(dialog->name_entry()->text()), c.name) << c.what;
    EXPECT_EQ(to_std_string(dialog->tile_count_spin()->text()), c.tiles) << c.what;
    EXPECT_EQ(to_std_string(dialog->notes_text()->toPlainText()), c.notes) << c.what;
  }
}

TEST_F(DialogTest, AcceptedInputIsTrimmedAndCountedInCodePoints) {
  // 20000 characters of two bytes each, with white space around them.
  std::string notes;
  for (int i = 0; i < 20000; ++i) notes += "é";
  ProjectDialogOptions options;
  options.title = "Create Project";
  auto dialog = open_project_dialog(options);
  // The leading no-break space has to be trimmed like ordinary white space, while the space
  // between the two words stays.
  dialog->name_entry()->setText(QStringLiteral("\u00A0 Sunday Service \t"));
  dialog->tile_count_spin()->set_text(QStringLiteral(" 12 "));
  // The added white space brings the text to 20006 characters, so it passes only if trimming
  // happens before the length is checked. The é letters alone take 40000 bytes in UTF-8, so a
  // limit counted in bytes would refuse them.
  dialog->notes_text()->setPlainText(to_qstring("\n  " + notes + " \n\n"));
  dialog->save_button()->click();
  ASSERT_TRUE(dialog->value());
  // The mode was not set in the options, so "blank" here also fixes the default. The last field,
  // the source id, stays empty in that mode.
  EXPECT_EQ(*dialog->value(), (ProjectDialogResult{"blank", "Sunday Service", 12, notes, ""}));
  EXPECT_FALSE(dialog->isVisible());

  // Both ends of the range, 1 and 30, are accepted, and so is a leading plus sign.
  for (const auto& [typed, count] : {std::pair{"+5", 5}, std::pair{"30", 30}, std::pair{"1", 1}}) {
    auto again = open_project_dialog(options);
    again->name_entry()->setText(QStringLiteral("x"));
    again->tile_count_spin()->set_text(QString::fromUtf8(typed));
    again->save_button()->click();
    ASSERT_TRUE(again->value()) << typed;
    EXPECT_EQ(again->value()->tile_count, count);
  }
}

TEST_F(DialogTest, SameNamedSourcesGetNumberedLabelsAndTheChosenIdComesBack) {
  ProjectDialogOptions options;
  options.title = "Duplicate Project";
  options.mode = "duplicate";
  options.available_projects = {make_project("aaa", "Show", 6), make_project("bbb", "Show", 6),
                                make_project("ccc", "Show", 8), make_project("ddd", "Show", 6)};
  options.initial_name = "Show Copy";
  auto dialog = open_project_dialog(options);
  // A number is added only when the whole label repeats, not just the name. "ccc" has 8 tiles and
  // so stays plain, while "ddd" is the third "Show (6 tiles)" and gets #3. The list keeps the
  // order of available_projects.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Show (6 tiles)", "aaa"},
      {"Show (6 tiles) #2", "bbb"},
      {"Show (8 tiles)", "ccc"},
      {"Show (6 tiles) #3", "ddd"}};
  EXPECT_EQ(dialog->duplicate_name_map(), expected);
  QComboBox* combo = dialog->duplicate_combo();
  ASSERT_EQ(combo->count(), 4);
  EXPECT_TRUE(combo->isEnabled());
  // No initial id was given, so the first entry is selected.
  EXPECT_EQ(combo->currentText(), QStringLiteral("Show (6 tiles)"));
  // Index 1 is "Show (6 tiles) #2", which the name map ties to "bbb", the id expected after Save.
  combo->setCurrentIndex(1);
  // Choosing a source changes no other field.
  EXPECT_EQ(dialog->name_entry()->text(), QStringLiteral("Show Copy"));
  EXPECT_EQ(dialog->tile_count_spin()->text(), QStringLiteral("6"));
  dialog->save_button()->click();
  ASSERT_TRUE(dialog->value());
  EXPECT_EQ(dialog->value()->mode, "duplicate");
  EXPECT_EQ(dialog->value()->duplicate_project_id, "bbb");
}

TEST_F(DialogTest, InitialDuplicateIdPreselectsItsEntry) {
  ProjectDialogOptions options;
  options.title = "Duplicate Project";
  options.mode = "duplicate";
  options.available_projects = {make_project("aaa", "One", 6), make_project("bbb", "Two", 4)};
  options.initial_duplicate_id = "bbb";
  // The dialog is a temporary that ends with this statement, so the next one opens with no other
  // dialog above the parent.
  EXPECT_EQ(open_project_dialog(options)->duplicate_combo()->currentText(),
            QStringLiteral("Two (4 tiles)"));
  // An id that matches no project falls back to the first entry instead of leaving the list
  // without a selection.
  options.initial_duplicate_id = "unknown";
  EXPECT_EQ(open_project_dialog(options)->duplicate_combo()->currentText(),
            QStringLiteral("One (6 tiles)"));
}

TEST_F(DialogTest, WithoutProjectsTheSourceListIsDisabledAndSaysSo) {
  ProjectDialogOptions options;
  options.title = "Duplicate Project";
  options.mode = "duplicate";
  auto dialog = open_project_dialog(options);
  // The notice is the combo's own current text, so code reading the combo must not take it for a
  // project.
  EXPECT_EQ(dialog->duplicate_combo()->currentText(), QStringLiteral("No projects available"));
  EXPECT_FALSE(dialog->duplicate_combo()->isEnabled());
  // The label's colour follows the state of the list: "subtle" while it is disabled, "muted" while
  // it can be used.
  EXPECT_TRUE(dialog->duplicate_label()->styleSheet().contains(theme_qcolor_text("subtle")));
}

TEST_F(DialogTest, SwitchingToBlankDisablesTheSourceAndReturnsNoSourceId) {
  ProjectDialogOptions options;
  options.title = "Create Project";
  options.mode = "duplicate";
  options.available_projects = {make_project("aaa", "One", 6)};
  auto dialog = open_project_dialog(options);
  EXPECT_TRUE(dialog->duplicate_combo()->isEnabled());
  EXPECT_TRUE(dialog->duplicate_label()->styleSheet().contains(theme_qcolor_text("muted")));
  dialog->blank_radio()->click();
  EXPECT_EQ(dialog->mode(), "blank");
  EXPECT_FALSE(dialog->duplicate_combo()->isEnabled());
  EXPECT_TRUE(dialog->duplicate_label()->styleSheet().contains(theme_qcolor_text("subtle")));
  dialog->name_entry()->setText(QStringLiteral("Fresh"));
  dialog->save_button()->click();
  ASSERT_TRUE(dialog->value());
  EXPECT_EQ(dialog->value()->mode, "blank");
  // The list still holds project "aaa", yet its id must not leak into the result once the mode is
  // "blank".
  EXPECT_EQ(dialog->value()->duplicate_project_id, "");
  dialog = open_project_dialog(options);
  // Going to blank and back must enable the list again, so the switch has to work in both
  // directions.
  dialog->blank_radio()->click();
  dialog->duplicate_radio()->click();
  EXPECT_TRUE(dialog->duplicate_combo()->isEnabled());
}

TEST_F(DialogTest, SettingsFormHasNoChoiceAndReturnsTheCallersMode) {
  ProjectDialogOptions options;
  options.title = "Project Settings";
  // With the choice turned off, the radio buttons and the source list are not built at all and
  // their accessors return null, so callers must check before using them. The projects passed
  // below have no effect on the form.
  options.allow_duplicate_choice = false;
  options.available_projects = {make_project("aaa", "One", 6)};
  options.initial_name = "Evening";
  options.initial_tile_count = 9;
  options.initial_notes = "Cue the choir";
  auto dialog = open_project_dialog(options);
  EXPECT_EQ(dialog->duplicate_combo(), nullptr);
  EXPECT_EQ(dialog->blank_radio(), nullptr);
  // Searching the children as well rules out widgets that exist but are merely hidden.
  EXPECT_TRUE(dialog->findChildren<QRadioButton*>().isEmpty());
  EXPECT_TRUE(dialog->findChildren<QComboBox*>().isEmpty());
  EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Project Settings"));
  dialog->save_button()->click();
  ASSERT_TRUE(dialog->value());
  EXPECT_EQ(*dialog->value(), (ProjectDialogResult{"blank", "Evening", 9, "Cue the choir", ""}));
}

TEST_F(DialogTest, WaitWindowReturnsTheResultOrNothingWhenCancelledOrClosed) {
  ProjectDialogOptions options;
  options.title = "Create Project";
  options.initial_name = "Gala";
  // Save from inside the nested loop.
  {
    // On the stack, although it has a parent: the block ends before parent_ is destroyed, and a
    // destroyed child takes itself off its parent's list.
    ProjectDialog dialog(parent_.get(), options);
    ModalScript script;
    // The step is handed the modal widget that is active when it runs, here the dialog itself. An
    // ASSERT inside it leaves only the lambda, not the test.
    script.then([](QWidget* modal) {
      auto* d = qobject_cast<ProjectDialog*>(modal);
      ASSERT_NE(d, nullptr);
      d->save_button()->click();
    });
    dialog.wait_window();
    // Shows that the loop ended because of the scripted step and not before it could run.
    EXPECT_TRUE(script.all_used());
    ASSERT_TRUE(dialog.value());
    EXPECT_EQ(dialog.value()->name, "Gala");
  }
  // Cancel button, window close button, and a refusal followed by a close.
  const std::function<void(QWidget*)> endings[] = {
      [](QWidget* m) { qobject_cast<ProjectDialog*>(m)->cancel_button()->click(); },
      [](QWidget* m) { m->close(); },
  };
  for (const auto& ending : endings) {
    ProjectDialog dialog(parent_.get(), options);
    ModalScript script;
    script.then(ending);
    dialog.wait_window();
    EXPECT_TRUE(script.all_used());
    // The initial name "Gala" would have been accepted, so the empty result comes from the way the
    // dialog was left and not from a refusal.
    EXPECT_FALSE(dialog.value());
    EXPECT_FALSE(dialog.has_result());
  }
  {
    RenameDialog dialog(parent_.get(), "Old");
    // The three steps run in the order they are queued: blank the name and ask for Save, answer
    // the error box, then find the dialog active again and close it.
    ModalScript script;
    script.then([](QWidget* m) {
      auto* d = qobject_cast<RenameDialog*>(m);
      d->name_entry()->setText(QStringLiteral("   "));
      // Clicked from the event loop, so the script's timer is free to answer
      // the error box that the click opens.
      QTimer::singleShot(0, d->save_button(), &QPushButton::click);
    });
    script.then_answer(QMessageBox::Ok);
    script.then([](QWidget* m) {
      auto* d = qobject_cast<RenameDialog*>(m);
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->name_entry()->text(), QStringLiteral("   "));
      m->close();
    });
    dialog.wait_window();
    EXPECT_TRUE(script.all_used());
    EXPECT_EQ(script.boxes(),
              std::vector<std::string>{"Project Name Required: Please enter a project name."});
    EXPECT_FALSE(dialog.value());
  }
}

// A name longer than its stored limit is refused as it arrives, whole: the
// field never holds a name that saving would cut where nobody sees it.
TEST_F(DialogTest, NameFieldsStopAtTheirLimitAndRefuseALongerPasteWhole) {
  RenameDialog rename(parent_.get(), "Old");
  ProjectDialogOptions project_options;
  project_options.title = "Create Project";
  ProjectDialog project(parent_.get(), project_options);
  TileEditOptions tile_options;
  tile_options.tile_number = 1;
  tile_options.tile_options = {{0, "Tile 1"}};
  TileEditDialog tile(parent_.get(), tile_options);
  const std::pair<const char*, QLineEdit*> fields[] = {
      {"rename", rename.name_entry()}, {"project", project.name_entry()}, {"tile label", tile.label_entry()}};
  // Two-byte letters: the limit counts characters, not bytes.
  const QString eighty = QString(79, QChar(0x00E9)) + QStringLiteral("x");
  for (const auto& [what, entry] : fields) {
    SCOPED_TRACE(what);
    entry->setText(QStringLiteral("Old"));
    // With everything selected the paste would replace the old text, so the 90 characters alone
    // decide whether it fits. A refused paste must also leave the selected text in place.
    entry->selectAll();
    QApplication::clipboard()->setText(QString(90, QChar('N')));
    entry->paste();
    EXPECT_EQ(entry->text(), QStringLiteral("Old")) << "a 90-character paste is refused, not cut";
    QApplication::clipboard()->setText(eighty);
    entry->selectAll();
    entry->paste();
    EXPECT_EQ(entry->text(), eighty) << "80 characters fit";
    entry->setFocus();
    // Moves to the end without selecting, so that the typed letters would be added and not replace
    // anything.
    entry->end(false);
    QTest::keyClicks(entry, QStringLiteral("yz"));
    EXPECT_EQ(entry->text(), eighty) << "typing stops at the limit";
    // Frees one place, the "x" at the end. Of the two letters typed next, "y" fills it and "z" is
    // refused, which brings the length back to 80.
    entry->backspace();
    QTest::keyClicks(entry, QStringLiteral("yz"));
    EXPECT_EQ(entry->text().size(), 80);
  }
}

TEST_F(DialogTest, EscapeAndReturnDoNothing) {
  ProjectDialogOptions options;
  options.title = "Create Project";
  options.initial_name = "Keep me";
  auto dialog = open_project_dialog(options);
  dialog->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
  QTest::keyClick(dialog->name_entry(), Qt::Key_Return);
  QTest::keyClick(dialog->name_entry(), Qt::Key_Enter);
  QTest::keyClick(dialog->name_entry(), Qt::Key_Escape);
  // Sent to the dialog as well as to the field, since a plain QDialog closes on Escape whichever
  // child had the focus.
  QTest::keyClick(dialog.get(), Qt::Key_Escape);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_FALSE(dialog->has_result());
}

TEST_F(DialogTest, DialogsOpenApplicationModalAtTheirWidthAndPlace) {
  ProjectDialogOptions options;
  options.title = "Create Project";
  auto dialog = open_project_dialog(options);
  EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal);
  EXPECT_EQ(dialog->width(), 620);
  EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());  // not resizable
  const QPoint origin = parent_->mapToGlobal(QPoint(0, 0));
  // (1000 - 620) / 2 puts the dialog 190 px in from the parent's left edge, and the top is a fixed
  // 60 px down.
  EXPECT_EQ(dialog->pos(), origin + QPoint((1000 - 620) / 2, 60));
  EXPECT_EQ(QApplication::activeModalWidget(), dialog.get());
  EXPECT_EQ(dialog->parentWidget(), parent_.get());
  // Closed before the next dialog opens, because an application-modal window blocks input to the
  // others.
  dialog->close();

  // Over a parent narrower than the dialog it keeps 40 px from the left edge.
  parent_->resize(400, 500);
  RenameDialog rename(parent_.get(), "Old");
  rename.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&rename));
  EXPECT_EQ(rename.width(), 420);
  EXPECT_EQ(rename.pos(), parent_->mapToGlobal(QPoint(0, 0)) + QPoint(40, 60));
  // (419 - 300) / 2 is 59.5 and is cut to 59. In the next call (100 - 300) / 2 is -100, so the 40
  // px minimum applies and is added to the parent's own position: 10 + 40 and 20 + 60.
  EXPECT_EQ(ModalDialog::centred_position(0, 0, 419, 300), QPoint(59, 60));
  EXPECT_EQ(ModalDialog::centred_position(10, 20, 100, 300), QPoint(50, 80));
}

TEST_F(DialogTest, NameEntryHasTheFocusAndRenameSelectsTheOldName) {
  ProjectDialogOptions options;
  options.title = "Create Project";
  auto dialog = open_project_dialog(options);
  ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
  // Polled, because the focus change arrives through the event loop and may come after the window
  // has become active.
  EXPECT_TRUE(wait_until([&] { return QApplication::focusWidget() == dialog->name_entry(); }));
  dialog->close();

  RenameDialog rename(parent_.get(), "Spring Concert");
  rename.show();
  rename.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&rename));
  EXPECT_TRUE(wait_until([&] { return QApplication::focusWidget() == rename.name_entry(); }));
  EXPECT_EQ(rename.name_entry()->selectedText(), QStringLiteral("Spring Concert"));
  // The old name is selected, so typing replaces it. The spaces around the new one are typed on
  // purpose, and Save trims them.
  QTest::keyClicks(rename.name_entry(), QStringLiteral("  Autumn Gala "));
  rename.save_button()->click();
  EXPECT_EQ(rename.value(), std::optional<std::string>("Autumn Gala"));
}

TEST(IntegerSpinBox, ArrowsStepWithinTheRangeWithoutRewritingTypedText) {
  test_app();
  // Range 1 to 30, starting at 6.
  IntegerSpinBox spin(1, 30, 6);
  spin.up_button()->click();
  EXPECT_EQ(spin.text(), QStringLiteral("7"));
  spin.set_text(QStringLiteral("30"));
  spin.step(1);
  EXPECT_EQ(spin.text(), QStringLiteral("30"));
  spin.set_text(QStringLiteral("abc"));
  // Text that is no whole number gives nothing to step from, so a step goes to the minimum. The
  // same holds upwards: "7.5" becomes 1 on the Up key below.
  spin.down_button()->click();
  EXPECT_EQ(spin.text(), QStringLiteral("1"));
  spin.set_text(QStringLiteral("45"));
  // 45 - 1 is still above the range, so the result is brought down to the maximum, 30.
  spin.step(-1);
  EXPECT_EQ(spin.text(), QStringLiteral("30"));
  spin.set_text(QStringLiteral("7.5"));
  EXPECT_EQ(spin.text(), QStringLiteral("7.5"));
  QTest::keyClick(spin.line_edit(), Qt::Key_Up);
  EXPECT_EQ(spin.text(), QStringLiteral("1"));
}

TEST(IntegerSpinBox, WholeNumberReading) {
  // White space is dropped at the ends but not inside, one sign is allowed, and only ASCII digits
  // count. A number too large for the type gives the largest value instead of nothing, which lets
  // the dialog call a huge tile count out of range and not a malformed number.
  const std::pair<const char*, std::optional<long long>> cases[] = {
      {"12", 12},     {" 12 ", 12},       {"+7", 7},           {"-3", -3},
      {"007", 7},     {"7.5", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {"1 2", std::nullopt}, {"1,000", std::nullopt}, {"\u0663", std::nullopt},
      {"--1", std::nullopt}, {"99999999999999999999", 9223372036854775807LL},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_whole_number(text), expected) << text;
  }
}

}  // namespace
}  // namespace vantrel
