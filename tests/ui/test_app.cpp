// The main window: start-up, menu, close, and the project actions, driven
// through real windows on the offscreen platform with a throw-away data
// folder.
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>

#include <algorithm>
#include <limits>
#include <cerrno>
#include <iterator>
#include <cstdlib>
#include <sys/wait.h>
#include <memory>

#include "core/model/json_io.h"
#include "core/storage/project_manager.h"
#include "core/audio/routed_audio.h"
#include "core/show/show_controller.h"
#include "core/storage/storage.h"
#include "core/model/text.h"
#include "test_app_support.h"
#include "ui/app/vantrel_app.h"
#include "ui/dialogs/integer_spin_box.h"
#include "ui/dialogs/project_dialog.h"
#include "ui/screens/project_editor_screen.h"
#include "ui/screens/project_manager_screen.h"

namespace vantrel {
namespace {

using testing::ModalScript;
using testing::TempAppData;

// Drives the main window as a user would, through its menus, buttons, dialogs and close path, and
// checks both what the window shows and what reached the disk. The fixture gives each test its own
// data folder. A test may write settings first, then builds the window with start(), and only
// after that may it use the helpers that go through app_. Dialog answers are queued in a
// ModalScript before the action that opens the dialogs. Failed writes are produced by swapping the
// storage's rename function. The tests at the end run the built program as a separate process.
class AppTest : public ::testing::Test {
 protected:
  // Qt allows no widget before the application object exists, so this comes ahead of start(),
  // which builds the window.
  void SetUp() override { testing::test_app(); }

  // Settings a test has written are kept; otherwise a minimal file is made. Because an existing
  // file is left alone, a second start() in the same test sees what the first window saved on
  // closing.
  VantrelApp& start() {
    // The first-start walkthrough would cover the window.
    if (!std::filesystem::exists(data_.data_folder() / "settings.json")) write_settings(Json::object());
    app_ = std::make_unique<VantrelApp>();
    app_->show();
    // Taken before the test can make projects, since make_project() needs app_. Whatever is listed
    // now is later subtracted by stored_names().
    starters_ = all_names();
    return *app_;
  }
  // Marks the walkthrough seen unless the settings say otherwise.
  void write_settings(Json settings) {
    if (!settings.contains("walkthrough_version_seen")) settings["walkthrough_version_seen"] = 1;
    std::filesystem::create_directories(data_.data_folder());
    testing::write_file_bytes(data_.data_folder() / "settings.json", dump_json(settings));
  }
  // Reads the file on disk rather than the window's settings in memory, so a test can tell whether
  // a write has happened yet.
  Json read_settings() { return read_json_file(data_.data_folder() / "settings.json"); }
  // Stores the project without opening it. It goes through app_, so start() must have run.
  Project make_project(const std::string& name, int tiles = 6) {
    return app_->project_manager->create_project(name, tiles, "");
  }
  // Sorted because stored_names() feeds the result to set_difference, which needs both ranges in
  // the same order.
  std::vector<std::string> all_names() {
    std::vector<std::string> names;
    for (const Project& p : app_->project_manager->list_projects()) names.push_back(p.name);
    std::sort(names.begin(), names.end());
    return names;
  }
  // Projects the test made (the starter projects installed at start aside).
  std::vector<std::string> stored_names() {
    std::vector<std::string> names;
    // The difference counts duplicates: a test project that shares a starter's name still comes
    // out once, because only one of the two equal names is cancelled.
    std::ranges::set_difference(all_names(), starters_, std::back_inserter(names));
    return names;
  }
  // Every later atomic rename fails as a full disk would.
  void break_writes() {
    // Stays in force for this window's storage until file_ops is put back, so whatever must be
    // stored has to be stored before the call. errno is set as well because a real rename reports
    // its cause there.
    app_->storage->file_ops.rename = [](const char*, const char*) {
      errno = ENOSPC;
      return -1;
    };
  }
  // setPlainText replaces the whole text but sends no key event. The End key adds a real one and
  // moves only the cursor, so the text stays exactly as given.
  void type_notes(const QString& text) {
    QPlainTextEdit* editor = app_->editor_screen->notes_editor();
    editor->setPlainText(text);
    QTest::keyClick(editor, Qt::Key_End);
  }

  // Members are destroyed in reverse order, so the window goes before the data folder it works in,
  // even if a test never resets app_.
  TempAppData data_;
  std::unique_ptr<VantrelApp> app_;
  std::vector<std::string> starters_;
};

// Separators become "---" so that one comparison covers the order, the texts and the grouping of a
// menu.
std::vector<std::string> menu_items(QMenu* menu) {
  std::vector<std::string> items;
  for (QAction* action : menu->actions()) {
    items.push_back(action->isSeparator() ? "---" : to_std_string(action->text()));
  }
  return items;
}

TEST_F(AppTest, WindowTitleMenusAndAcceleratorTexts) {
  VantrelApp& app = start();
  EXPECT_EQ(to_std_string(app.windowTitle()), "Vantrel 2.1.0 - Sound Cue Manager");
  // A doubled ampersand is Qt's way to write a literal one, since a single one marks the mnemonic.
  // The part after the tab is what Qt shows in the shortcut column.
  const std::vector<std::pair<QString, std::vector<std::string>>> expected = {
      {"File",
       {"Project Manager", "New Project", "Import Backup", "Export Current Project",
        "Recovery History", "---", "Exit"}},
      {"Project && Audio",
       {"Undo Project Change\tCtrl+Z", "Redo Project Change\tCtrl+Y", "---",
        "Pre-show Audio Check / Relink", "Audio Outputs && Headphone Preview", "Remote Control",
        "MIDI Controllers"}},
      {"View", {"Toggle Fullscreen", "Toggle Operator Mode", "Toggle Compact View"}},
      {"Help", {"Getting Started", "Check for Updates", "About Vantrel", "Donate to Halberwick"}},
  };
  for (const auto& [title, items] : expected) {
    QMenu* menu = app.menu(title);
    ASSERT_NE(menu, nullptr) << to_std_string(title);
    EXPECT_EQ(menu_items(menu), items) << to_std_string(title);
    EXPECT_FALSE(menu->isTearOffEnabled());
    for (QAction* action : menu->actions()) EXPECT_TRUE(action->isEnabled());
  }
  // Manager screen first, in the plain windowed view at the default size.
  EXPECT_EQ(app.screen_container->currentWidget(), app.manager_screen);
  EXPECT_FALSE(app.editor_active);
  EXPECT_EQ(app.size(), QSize(1360, 860));
}

TEST_F(AppTest, ViewModesFromEarlierRunAreNotRestoredAndCloseWritesThemOff) {
  // All three view modes are stored as on, so a window that comes up plain shows that they were
  // ignored, not that they were absent.
  write_settings({{"volume", 0.6},
                  {"window_geometry", "1300x820+40+30"},
                  {"fullscreen", true},
                  {"operator_mode", true},
                  {"compact_mode", true},
                  {"walkthrough_version_seen", 1}});
  VantrelApp& app = start();
  EXPECT_FALSE(app.isFullScreen());
  EXPECT_FALSE(app.is_fullscreen || app.operator_mode || app.compact_mode);
  // The settings in memory already say off while the file still says on, as the check of
  // compact_mode below shows. Only on_close() brings the two together.
  EXPECT_FALSE(app.project_manager->settings.fullscreen);
  EXPECT_EQ(app.size(), QSize(1300, 820));
  // Nothing is written before the close.
  EXPECT_TRUE(read_settings()["compact_mode"].get<bool>());

  app.on_close();
  EXPECT_TRUE(app.window_closed());
  const Json saved = read_settings();
  EXPECT_FALSE(saved["fullscreen"].get<bool>());
  EXPECT_FALSE(saved["operator_mode"].get<bool>());
  EXPECT_FALSE(saved["compact_mode"].get<bool>());
  EXPECT_DOUBLE_EQ(saved["volume"].get<double>(), 0.6);
  // The text is parsed instead of compared because this test asks only that some position was
  // stored; the round-trip test below checks exact coordinates.
  const auto geometry = parse_window_geometry(saved["window_geometry"].get<std::string>());
  ASSERT_TRUE(geometry) << saved["window_geometry"];
  EXPECT_EQ(geometry->width, 1300);
  EXPECT_EQ(geometry->height, 820);
  EXPECT_TRUE(geometry->position.has_value());
}

// A window narrower than the project list's comfortable 1260 pixels comes
// back as it was left, not widened at start or on close: twice round.
TEST_F(AppTest, SavedWindowGeometryRoundTripsExactlyAcrossRestarts) {
  write_settings({{"window_geometry", "1200x800+40+30"}});
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("start " + std::to_string(run + 1));
    VantrelApp& app = start();
    // Three rounds of event processing, at least 90 ms in total, give late layout work the chance
    // to resize or move the window before it is measured.
    for (int settle = 0; settle < 3; ++settle) {
      QApplication::processEvents();
      QTest::qWait(30);
    }
    EXPECT_EQ(app.size(), QSize(1200, 800));
    EXPECT_EQ(app.frameGeometry().topLeft(), QPoint(40, 30));
    app.on_close();
    ASSERT_TRUE(app.window_closed());
    EXPECT_EQ(read_settings()["window_geometry"].get<std::string>(), "1200x800+40+30");
    // The old window has to be gone before the next pass builds its own over the same folder. That
    // pass starts from the geometry this one saved, so a drift of even one pixel shows up.
    app_.reset();
  }
}

TEST_F(AppTest, RejectedStoredGeometryFallsBackToDefaultSize) {
  write_settings({{"window_geometry", "huge"}});
  EXPECT_EQ(start().size(), QSize(1360, 860));
}

TEST(WindowGeometryText, ParsesAndRejects) {
  // An empty outer optional means the text must be rejected. An empty inner one means a size
  // without a position, which is valid.
  struct Case {
    std::string text;
    std::optional<std::tuple<int, int, std::optional<std::pair<int, int>>>> expected;
  };
  // A coordinate may be negative in two spellings: "+-5" and "-7" are both read as below zero. A
  // position needs both numbers, so "+1" alone rejects the whole text, as do a zero side, an
  // oversized width and trailing characters.
  const std::vector<Case> cases = {
      {"1360x860+40+30", std::make_tuple(1360, 860, std::make_optional(std::make_pair(40, 30)))},
      {"1360x860", std::make_tuple(1360, 860, std::nullopt)},
      {"800x600+-5+-12", std::make_tuple(800, 600, std::make_optional(std::make_pair(-5, -12)))},
      {"800x600-7+3", std::make_tuple(800, 600, std::make_optional(std::make_pair(-7, 3)))},
      {"", std::nullopt},
      {"0x600", std::nullopt},
      {"800x0+1+1", std::nullopt},
      {"800x600+1", std::nullopt},
      {"800 x 600", std::nullopt},
      {"99999999x600", std::nullopt},
      {"800x600+1+1junk", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_window_geometry(c.text);
    // Fatal on purpose: if the two disagreed, the lines below could dereference an empty optional.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
    if (!parsed) continue;
    EXPECT_EQ(parsed->width, std::get<0>(*c.expected)) << c.text;
    EXPECT_EQ(parsed->height, std::get<1>(*c.expected)) << c.text;
    EXPECT_EQ(parsed->position, std::get<2>(*c.expected)) << c.text;
  }
  EXPECT_EQ(format_window_geometry(1360, 860, 40, 30), "1360x860+40+30");
  // Formatting a negative x must give a text the parser takes back, otherwise a window left partly
  // off the screen's left edge would lose its place.
  EXPECT_EQ(parse_window_geometry(format_window_geometry(640, 480, -8, 0))->position,
            std::make_optional(std::make_pair(-8, 0)));
}

// The clock counts the remaining time up, as players do: "00:00" only once
// nothing is left, never during the last second of a cue.
TEST(RemainingTime, RoundsUpToWholeSeconds) {
  // 29.2 rounds up to 30 and 59.5 carries into the minutes, while 3599.1 becomes 3600 and gains an
  // hours field. A tiny excess is not rounded up: 29.0000001 stays 29 and 0.0004 counts as nothing
  // left. An unknown time or NaN shows dashes, and a negative one shows zero.
  const std::pair<std::optional<double>, const char*> cases[] = {
      {30.0, "00:30"},     {29.2, "00:30"}, {0.3, "00:01"},   {0.0004, "00:00"},
      {0.0, "00:00"},      {59.5, "01:00"}, {3599.1, "1:00:00"}, {29.0000001, "00:29"},
      {std::nullopt, "--:--"}, {std::numeric_limits<double>::quiet_NaN(), "--:--"}, {-2.0, "00:00"},
  };
  for (const auto& [seconds, shown] : cases) {
    EXPECT_EQ(remaining_timecode(seconds), shown) << (seconds ? std::to_string(*seconds) : "none");
  }
}

TEST(BrandingImages, IntegerSubsamplingKeepsEveryFactorthPixel) {
  testing::test_app();
  // Each row is width, height, the largest allowed width and height, and the factor. The factor is
  // the larger of the two ratios, rounded up: 331 / 330 gives 2, and 400 / 64 = 6.25 gives 7
  // although the width already fits. It does not drop below 1, so small and empty images are not
  // enlarged.
  const std::vector<std::tuple<int, int, int, int, int>> factors = {
      {660, 148, 330, 74, 2}, {331, 74, 330, 74, 2}, {330, 74, 330, 74, 1},
      {100, 20, 330, 74, 1},  {64, 400, 64, 64, 7},  {0, 0, 64, 64, 1},
  };
  for (const auto& [w, h, mw, mh, factor] : factors) {
    EXPECT_EQ(image_reduction_factor(w, h, mw, mh), factor) << w << "x" << h;
  }

  testing::TempDir dir;
  QImage source(660, 148, QImage::Format_ARGB32);
  for (int y = 0; y < source.height(); ++y) {
    // Red and green carry the pixel's own column and row, so a reduced pixel tells which source
    // pixel it came from. With factor 2, pixel (5, 7) must be the source's (10, 14).
    for (int x = 0; x < source.width(); ++x) source.setPixel(x, y, qRgba(x % 256, y, 0, 255));
  }
  const QString path = to_qstring((dir / "logo.png").string());
  ASSERT_TRUE(source.save(path));
  const auto reduced = VantrelApp::_load_photo_image(path, 330, 74);
  ASSERT_TRUE(reduced);
  EXPECT_EQ(reduced->size(), QSize(330, 74));
  EXPECT_EQ(reduced->pixel(5, 7), source.pixel(10, 14));
  const auto same = VantrelApp::_load_photo_image(path, 1000, 1000);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->size(), QSize(660, 148));

  testing::write_file_bytes(dir / "broken.png", "not an image");
  EXPECT_FALSE(VantrelApp::_load_photo_image(to_qstring((dir / "broken.png").string()), 64, 64));
  EXPECT_FALSE(VantrelApp::_load_photo_image(to_qstring((dir / "absent.png").string()), 64, 64));
}

TEST_F(AppTest, CreateProjectOpensItAtOnce) {
  VantrelApp& app = start();
  ModalScript script;
  // The handler is queued first because create_project() returns only once the dialog is done. An
  // ASSERT inside it leaves the handler alone, not the test, which is why the test checks
  // all_used() afterwards.
  script.then([](QWidget* widget) {
    auto* dialog = qobject_cast<ProjectDialog*>(widget);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(to_std_string(dialog->windowTitle()), "Create Project");
    EXPECT_EQ(to_std_string(dialog->name_entry()->text()), "New Project");
    EXPECT_EQ(to_std_string(dialog->tile_count_spin()->text()), "6");
    // The surrounding spaces are there to be trimmed; the stored name is checked without them.
    dialog->name_entry()->setText("  Sunday Service  ");
    dialog->tile_count_spin()->set_text("9");
    dialog->save_button()->click();
  });
  app.create_project();
  ASSERT_TRUE(script.all_used());
  ASSERT_TRUE(app.current_project);
  EXPECT_EQ(app.current_project->name, "Sunday Service");
  EXPECT_EQ(app.current_project->tile_count, 9);
  EXPECT_TRUE(app.editor_active);
  EXPECT_EQ(app.screen_container->currentWidget(), app.editor_screen);
  EXPECT_EQ(to_std_string(app.editor_screen->title_label()->text()), "Active project: Sunday Service");
  EXPECT_EQ(app.project_manager->get_last_opened_project_id(), app.current_project->project_id);
}

TEST_F(AppTest, DuplicateWhoseSourceVanishedWhileTheDialogWasOpenCreatesNothing) {
  VantrelApp& app = start();
  const Project source = make_project("Gala");
  ModalScript script;
  script.then([&](QWidget* widget) {
    auto* dialog = qobject_cast<ProjectDialog*>(widget);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(to_std_string(dialog->windowTitle()), "Duplicate Project");
    EXPECT_EQ(to_std_string(dialog->name_entry()->text()), "Gala Copy");
    // The source disappears after the dialog has opened, so the check made before opening has
    // already passed and only the one made on saving can catch it. The two checks have different
    // messages, which lets the test tell them apart.
    ASSERT_TRUE(app.project_manager->delete_project(source.project_id));
    dialog->save_button()->click();
  });
  script.then_answer(QMessageBox::Ok);
  app.duplicate_project(source.project_id);
  EXPECT_EQ(script.boxes(),
            std::vector<std::string>{"Duplicate Source Missing: Choose a project to duplicate."});
  EXPECT_TRUE(stored_names().empty());
  EXPECT_FALSE(app.current_project);

  // A project that is already gone is reported before any dialog opens.
  ModalScript missing;
  missing.then_answer(QMessageBox::Ok);
  app.duplicate_project(source.project_id);
  EXPECT_EQ(missing.boxes(),
            std::vector<std::string>{"Project Not Found: Vantrel could not find that project."});
  EXPECT_EQ(app.screen_container->currentWidget(), app.manager_screen);
}

TEST_F(AppTest, DeletingTheOpenProjectForgetsItDeletingAnotherKeepsIt) {
  VantrelApp& app = start();
  const Project open = make_project("Open One");
  const Project other = make_project("Other");
  app.open_project(open.project_id);
  ASSERT_TRUE(app.current_project);

  ModalScript keep;
  keep.then_answer(QMessageBox::Yes);
  app.delete_project(other.project_id, "Other");
  EXPECT_EQ(keep.boxes(), std::vector<std::string>{
                              "Delete Project: Delete 'Other'?\n\nThis removes the saved project "
                              "from Vantrel."});
  ASSERT_TRUE(app.current_project);
  EXPECT_EQ(app.current_project->project_id, open.project_id);

  ModalScript refuse;
  refuse.then_answer(QMessageBox::No);
  app.delete_project(open.project_id, "Open One");
  // "Other" went in the first step, so the refused deletion must leave exactly this one.
  EXPECT_EQ(stored_names(), std::vector<std::string>{"Open One"});

  ModalScript confirm;
  confirm.then_answer(QMessageBox::Yes);
  app.delete_project(open.project_id, "Open One");
  EXPECT_FALSE(app.current_project);
  EXPECT_TRUE(stored_names().empty());
  EXPECT_EQ(app.screen_container->currentWidget(), app.manager_screen);
  // The remembered id has to go with the project, or reopening the last project would point at one
  // that no longer exists.
  EXPECT_TRUE(app.project_manager->get_last_opened_project_id().empty());
}

TEST_F(AppTest, LoweringTileCountAsksWithBothLinesAndNoChangesNothing) {
  VantrelApp& app = start();
  Project project = make_project("Twelve", 12);
  // Indices count from 0, so a limit of 6 keeps tiles 0 to 5. Tiles 7 and 10 lie beyond it, one
  // configured by its label and one by its file, which makes the question's 2; tile 0's link to 8
  // makes its 1.
  project.tiles[7].label = "Walk-in";
  project.tiles[10].file_path = "/music/outro.wav";
  project.tiles[0].next_tile_index = 8;
  // The edits above are on a local copy. They must be saved before open_project(), which takes
  // only an id.
  app.project_manager->save_project(project);
  app.open_project(project.project_id);

  // Returns a handler so that the same dialog steps serve three different runs. The count is
  // captured by value because the handler runs after this call has returned.
  auto set_count = [](int count) {
    return [count](QWidget* widget) {
      auto* dialog = qobject_cast<ProjectDialog*>(widget);
      ASSERT_NE(dialog, nullptr);
      EXPECT_EQ(to_std_string(dialog->windowTitle()), "Project Settings");
      EXPECT_EQ(dialog->duplicate_combo(), nullptr);
      dialog->tile_count_spin()->set_text(QString::number(count));
      dialog->save_button()->click();
    };
  };
  const std::string question =
      "Reduce Tile Count: 2 configured tile(s) are beyond the new tile count and will be "
      "removed.\n1 tile(s) point to follow-up cues beyond the new limit and those links will be "
      "cleared.\n\nDo you want to continue?";

  ModalScript decline;
  decline.then(set_count(6));
  decline.then_answer(QMessageBox::No);
  app.open_project_settings();
  EXPECT_EQ(decline.boxes(), std::vector<std::string>{question});
  EXPECT_EQ(app.current_project->tile_count, 12);
  // Looks at the stored project too, since a refusal that kept only the open copy intact would
  // still lose tiles on disk.
  EXPECT_EQ(app.project_manager->open_project(project.project_id)->tile_count, 12);

  ModalScript accept;
  accept.then(set_count(6));
  accept.then_answer(QMessageBox::Yes);
  app.open_project_settings();
  EXPECT_EQ(accept.boxes(), std::vector<std::string>{question});
  EXPECT_EQ(app.current_project->tile_count, 6);
  EXPECT_FALSE(app.current_project->tiles[0].next_tile_index);
  EXPECT_EQ(to_std_string(app.editor_screen->notes_status_label()->text()), "Project settings saved");

  // Only empty tiles beyond the new end: no question.
  ModalScript quiet;
  // Depends on the step before: with the link from tile 0 already cleared and tiles 3 to 5 empty,
  // nothing is lost. Had the link survived, this reduction would ask again.
  quiet.then(set_count(3));
  app.open_project_settings();
  EXPECT_TRUE(quiet.boxes().empty());
  EXPECT_EQ(app.current_project->tile_count, 3);
}

TEST_F(AppTest, NotesAtTheLimitAreSavedOneMoreIsRefusedAndLeavingStays) {
  VantrelApp& app = start();
  const Project project = make_project("Notes");
  app.open_project(project.project_id);
  ProjectEditorScreen& editor = *app.editor_screen;

  // Non-ASCII on purpose: the limit counts characters, not bytes.
  const QString at_limit(MAX_NOTES_LENGTH, QChar(0x00E9));
  type_notes(at_limit);
  // Notes are saved by a delayed job, not on the keystroke, so the status label is polled until
  // the save has been reported.
  ASSERT_TRUE(testing::wait_until([&] { return editor.notes_status_label()->text() == "Notes saved"; }));
  EXPECT_EQ(utf8_length(app.project_manager->open_project(project.project_id)->notes),
            static_cast<std::size_t>(MAX_NOTES_LENGTH));

  type_notes(at_limit + "x");
  const QString refused =
      "Not saved: notes exceed 20,000 characters. Shorten or copy them before leaving.";
  ASSERT_TRUE(testing::wait_until([&] { return editor.notes_status_label()->text() == refused; }));
  EXPECT_TRUE(editor.notes_status_is_error());

  ModalScript script;
  script.then_answer(QMessageBox::Ok);
  // Leaving the editor tries to save first. The notes are still one character too long, so the box
  // appears and the editor keeps both the screen and the unsaved text.
  app.show_manager_screen();
  ASSERT_EQ(script.boxes().size(), 1u);
  EXPECT_EQ(script.boxes()[0].rfind("Notes Not Saved: Vantrel could not save your notes.", 0), 0u);
  EXPECT_TRUE(app.editor_active);
  EXPECT_EQ(app.screen_container->currentWidget(), app.editor_screen);
  EXPECT_EQ(editor.notes_editor()->toPlainText(), at_limit + "x");

  // Notes that differ only by surrounding white space are not saved again.
  type_notes("  \n" + at_limit + "\n ");
  // Drops the delayed save that typing has just scheduled, so that leaving the screen is the only
  // thing that can decide whether to store these notes.
  editor.cancel_notes_change_job();
  const std::string before = app.current_project->last_modified;
  // Makes the check strict: an attempt to save the notes would now fail and hold the editor open,
  // so reaching the manager screen shows that none was made.
  break_writes();
  app.show_manager_screen();
  EXPECT_FALSE(app.editor_active);
  EXPECT_EQ(app.current_project->last_modified, before);
}

TEST_F(AppTest, CloseIsRefusedWhileNotesCannotBeSavedAndAudioHasStopped) {
  VantrelApp& app = start();
  const Project project = make_project("Show");
  app.open_project(project.project_id);
  break_writes();
  type_notes("Cue 4 after the reading");
  ModalScript script;
  script.then_answer(QMessageBox::Ok);
  app.on_close();
  ASSERT_EQ(script.boxes().size(), 1u);
  EXPECT_EQ(script.boxes()[0].rfind("Notes Not Saved:", 0), 0u);
  EXPECT_FALSE(app.window_closed());
  EXPECT_TRUE(app.isVisible());
  EXPECT_EQ(to_std_string(app.editor_screen->notes_editor()->toPlainText()), "Cue 4 after the reading");
  EXPECT_EQ(to_std_string(app.editor_screen->notes_status_label()->text()), "Could not save notes");
  // The failed text lives only in the editor. The open project keeps its old notes, so memory and
  // disk still agree.
  EXPECT_TRUE(app.current_project->notes.empty());
  EXPECT_TRUE(app.audio_manager->current_tile_id().empty());

  // The window manager's close request takes the same path.
  ModalScript again;
  again.then_answer(QMessageBox::Ok);
  // Goes through Qt's close event instead of calling on_close() directly. The notes are still
  // unsaved, so a second box must appear and the event must not close the window.
  app.close();
  EXPECT_EQ(again.boxes().size(), 1u);
  EXPECT_TRUE(app.isVisible());
}

TEST_F(AppTest, SettingsThatCannotBeWrittenKeepTheWindowOpenForARetry) {
  VantrelApp& app = start();
  // A copy of the working functions, taken before they are replaced, so that the retry can run
  // with them.
  const auto ops = app.storage->file_ops;
  break_writes();
  ModalScript script;
  script.then_answer(QMessageBox::Ok);
  app.on_close();
  ASSERT_EQ(script.boxes().size(), 1u);
  // Only the start is compared, because the text after the blank line is left open. No project is
  // open here, so unsaved notes cannot be what stops the close.
  EXPECT_EQ(script.boxes()[0].rfind("Settings Not Saved: Audio is stopped. Vantrel could not save "
                                    "settings; the window will stay open so you can retry.\n\n",
                                    0),
            0u);
  EXPECT_FALSE(app.window_closed());

  app.storage->file_ops = ops;
  app.on_close();
  EXPECT_TRUE(app.window_closed());
  EXPECT_FALSE(app.isVisible());
  EXPECT_TRUE(read_settings().contains("window_geometry")) << "the retry wrote the settings";
}

TEST_F(AppTest, StoreFailureInsideAnActionIsReportedAndTheLoopGoesOn) {
  VantrelApp& app = start();
  const Project project = make_project("Broken Disk");
  std::vector<std::string> reported;
  // Collects the messages so that the test can count them and carry on after the error.
  app.report_callback_exception = [&](const std::string& message) { reported.push_back(message); };
  app.show_manager_screen();
  break_writes();
  // Opening stores the opened time; the failing write escapes the action.
  QPushButton* open = nullptr;
  for (QPushButton* b : app.manager_screen->findChildren<QPushButton*>()) {
    // Each match replaces the one before, so the last "Open" button is used. Which project it
    // belongs to is not important, as opening one writes to the store.
    if (b->text() == "Open") open = b;
  }
  ASSERT_NE(open, nullptr);
  // click() runs the connected action before it returns, so the report must be there on the next
  // line.
  open->click();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_FALSE(app.current_project);
  EXPECT_EQ(app.screen_container->currentWidget(), app.manager_screen);
  // The timers still run.
  const std::size_t before = reported.size();
  // Keeps the event loop turning for 200 ms. A timer that failed in that time would add a second
  // report.
  QTest::qWait(200);
  EXPECT_EQ(reported.size(), before);
  EXPECT_FALSE(app.window_closed());
  (void)project;
}

TEST_F(AppTest, OpenLastWithNothingStoredSaysSoAndMissingProjectShowsTheList) {
  VantrelApp& app = start();
  ModalScript script;
  // One answer for each call below, used in order; each call must show exactly one box.
  script.then_answer(QMessageBox::Ok);
  script.then_answer(QMessageBox::Ok);
  app.open_last_project();
  app.open_project("0123456789abcdef0123456789abcdef");
  EXPECT_EQ(script.boxes(),
            (std::vector<std::string>{
                "No Recent Project: There is no recently opened project to reopen.",
                "Project Missing: Vantrel could not open that project. It may have been removed "
                "or damaged."}));
  EXPECT_EQ(app.screen_container->currentWidget(), app.manager_screen);
}

// Runs the built program with `args` on the offscreen platform and a fresh
// data folder; gives its exit status and standard output.
std::pair<int, std::string> run_program(const std::vector<std::string>& args) {
  const char* build = std::getenv("VANTREL_BUILD_DIR");
  const std::filesystem::path binary = std::filesystem::path(build ? build : ".") / "vantrel";
  testing::TempDir dir;
  // The command changes into the temporary folder first, so a relative report path lands there and
  // is removed with it. Paths and arguments are wrapped in single quotes, so none of them may
  // contain one. Leak reports are switched off because they would change the exit status the test
  // compares.
  std::string command = "cd '" + dir.path().string() + "' && APPDATA='" + dir.path().string() +
                        "' QT_QPA_PLATFORM=offscreen VANTREL_EXIT_WHEN_IDLE=1 ASAN_OPTIONS=detect_leaks=0 '" +
                        binary.string() + "'";
  for (const std::string& arg : args) command += " '" + arg + "'";
  command += " > out.txt 2> err.txt";
  const int status = std::system(command.c_str());
  // The output is read while the folder still exists: the return value is built before dir is
  // destroyed. Standard error went to its own file and is not part of the result.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testing::read_file_bytes(dir / "out.txt")};
}

TEST(ProgramEntry, OnlyExactlySelfTestAndAPathSkipTheWindow) {
  const char* build = std::getenv("VANTREL_BUILD_DIR");
  if (!std::filesystem::exists(std::filesystem::path(build ? build : ".") / "vantrel")) {
    GTEST_SKIP() << "the vantrel program is not built in this tree";
  }
  struct Case {
    std::vector<std::string> args;
    int status;
    bool window;
  };
  // The number of arguments matters as much as the flag: a second path after --self-test opens the
  // window, and so does an unknown flag followed by a path.
  const std::vector<Case> cases = {
      {{}, 0, true},
      // Without its report path the self-test prints its usage instead.
      {{"--self-test"}, 2, false},
      {{"--self-test", "a.json", "b.json"}, 0, true},
      {{"--other", "a.json"}, 0, true},
      // The self-test runs instead of the window (and passes here).
      {{"--self-test", "report.json"}, 0, false},
  };
  for (const Case& c : cases) {
    const auto [status, out] = run_program(c.args);
    const std::string where = c.args.empty() ? "(none)" : c.args[0] + " +" + std::to_string(c.args.size());
    EXPECT_EQ(status, c.status) << where;
    // The idle line on standard output is the sign that the window was started, so it must appear
    // in exactly the cases marked for a window.
    EXPECT_EQ(out.find("vantrel: idle") != std::string::npos, c.window) << where;
  }
}

}  // namespace
}  // namespace vantrel
