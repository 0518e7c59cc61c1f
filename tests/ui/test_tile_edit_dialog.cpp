// The tile editor: its time-field grammar, the follow-up choices, the file
// box and label rules, every validation message, the Save record, and the
// preview row's state machine. The dialog is shown for real on the
// offscreen platform; the controller's callbacks are plain functions here
// (the real preview engine is driven in test_preview_routing_audio).
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QUrl>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <memory>

#include "test_app_support.h"
#include "tile_editor_host.h"
#include "ui/dialogs/clip_range_selector.h"
#include "ui/dialogs/integer_spin_box.h"
#include "ui/dialogs/tile_edit_dialog.h"
#include "ui/qt_text.h"

namespace vantrel {
namespace {

using testing::ModalScript;

// ------------------------------------------------------------- grammar

struct TimeCase {
  const char* text;
  // A double is the value the reader must return; a string is the exact message it must give
  // instead. The fade test uses the same type.
  std::variant<double, std::string> expected;
};

TEST(TimeFieldGrammar, StartFieldReadsOrExplains) {
  const std::string format = TIME_FORMAT_MESSAGE;
  const std::string finite = TIME_FINITE_MESSAGE;
  // Parts are weighted and summed, so 1:02:03 is 3600 + 120 + 3 = 3723 and 1:75 is 60 + 75 = 135.
  // Signs count per part: 1:-30 is 60 - 30 = 30, while 0:-1 sums to -1 and is refused as negative.
  // Results round to milliseconds, so 0.0004 becomes 0 and 1.23456 becomes 1.235. Only the last
  // part may have a fraction. A single 1e309 overflows to infinity and gets the finite message,
  // whereas an oversized whole-number part before a colon gets the format message.
  const TimeCase cases[] = {
      {"", 0.0},
      {"   ", 0.0},
      {"23", 23.0},
      {"00:23", 23.0},
      {"1:02:03", 3723.0},
      {"1:75", 135.0},
      {"0.5", 0.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"2e1", 20.0},
      {" 1 : 02.5 ", 62.5},
      {"1:-30", 30.0},
      {"+7", 7.0},
      {"-0", 0.0},
      {"0.0004", 0.0},
      {"1.23456", 1.235},
      {"99:99:99", 99 * 3600 + 99 * 60 + 99.0},
      {"1:2:3:4", format},
      {"1:", format},
      {":30", format},
      {"::", format},
      {"abc", format},
      {"1_0", format},
      {"1.5:30", format},
      {"1:2.5:3", format},
      {"1e", format},
      {"--1", format},
      {"\u0663", format},  // Arabic-Indic digit three
      {"1e309", finite},
      {"inf", finite},
      {"-Infinity", finite},
      {"nan", finite},
      {"-5", finite},
      {"0:-1", finite},
      // A whole-number part that does not fit a real.
      {"1" "000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000:00",
       format},
  };
  for (const TimeCase& c : cases) {
    const TimeParse got = parse_time_value(c.text);
    // The expected alternative decides which branch is checked. The streamed text is evaluated
    // only when the assertion fails, so reading the string alternative there cannot throw for a
    // good result.
    if (const double* want = std::get_if<double>(&c.expected)) {
      ASSERT_TRUE(std::holds_alternative<double>(got)) << c.text << " -> " << std::get<std::string>(got);
      EXPECT_DOUBLE_EQ(std::get<double>(got), *want) << c.text;
      // EXPECT_DOUBLE_EQ treats -0.0 and 0.0 as equal, so the sign needs its own check. Without it
      // "-0" could come back as negative zero.
      EXPECT_FALSE(std::signbit(std::get<double>(got))) << c.text;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.text;
      EXPECT_EQ(std::get<std::string>(got), std::get<std::string>(c.expected)) << c.text;
    }
  }
}

TEST(TimeFieldGrammar, EmptyEndMeansToTheEndAndOtherwiseReadsLikeStart) {
  // Blank text gives nullopt here, where the start field reads it as 0. std::get throws if the
  // other alternative is held, so a message in place of a value fails the test as well.
  EXPECT_EQ(std::get<std::optional<double>>(parse_optional_time_value(" \t")), std::nullopt);
  EXPECT_EQ(std::get<std::optional<double>>(parse_optional_time_value("1:0")), 60.0);
  EXPECT_EQ(std::get<std::string>(parse_optional_time_value("nan")), TIME_FINITE_MESSAGE);
  EXPECT_EQ(std::get<std::string>(parse_optional_time_value("1:")), TIME_FORMAT_MESSAGE);
}

TEST(TimeFieldGrammar, FadeFieldReadsOneNumberFromZeroToFour) {
  const std::string number = FADE_NUMBER_MESSAGE;
  const std::string range = FADE_RANGE_MESSAGE;
  // The fade field takes one plain number, so 0:01 and the comma in 1,5 are not numbers at all.
  // Infinity, nan and the overflowing 1e309 do read as numbers and fail the range instead. 2.0004
  // rounds to 2.0 at milliseconds, and both ends, 0 and 4, are allowed.
  const TimeCase cases[] = {
      {"", 0.0},     {"0", 0.0},      {"4", 4.0},      {" 1.5 ", 1.5},  {"2.0004", 2.0},
      {"-0", 0.0},   {"4.01", range}, {"-0.1", range}, {"inf", range},  {"nan", range},
      {"1e309", range}, {"0:01", number}, {"two", number}, {"1,5", number},
  };
  for (const TimeCase& c : cases) {
    const TimeParse got = parse_fade_value(c.text);
    if (const double* want = std::get_if<double>(&c.expected)) {
      ASSERT_TRUE(std::holds_alternative<double>(got)) << c.text;
      EXPECT_DOUBLE_EQ(std::get<double>(got), *want) << c.text;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.text;
      EXPECT_EQ(std::get<std::string>(got), std::get<std::string>(c.expected)) << c.text;
    }
  }
}

TEST(TimeFieldGrammar, FormatsWriteWhatTheReadersReadBack) {
  // Rounding happens before the split into parts, so 59.9996 becomes 60.000 and carries to 01:00
  // instead of showing 60 seconds. Hours appear only when needed, as in 10:00:00. Negative and nan
  // inputs are written as 00:00.
  const std::pair<double, const char*> inputs[] = {
      {0, "00:00"},          {23, "00:23"},        {83.5, "01:23.5"},   {0.25, "00:00.25"},
      {0.001, "00:00.001"},  {59.9996, "01:00"},   {36000, "10:00:00"}, {-3, "00:00"},
      {NAN, "00:00"},        {1.0625, "00:01.062"},  // 62.5 ms: ties go to even
  };
  for (const auto& [seconds, text] : inputs) {
    EXPECT_EQ(format_time_input(seconds), text) << seconds;
    // Negative and nan inputs are left out because their text 00:00 cannot give them back. For the
    // others the reader must return the value rounded to milliseconds: 1.0625 s is exactly 1062.5
    // ms, which nearbyint takes to the even 1062, matching the written 00:01.062.
    if (std::isfinite(seconds) && seconds >= 0) {
      EXPECT_NEAR(std::get<double>(parse_time_value(text)), std::nearbyint(seconds * 1000) / 1000, 1e-9)
          << text;
    }
  }
  // Fades are written without minutes and without trailing zeros, so 1 stays "1" and 2.25 keeps
  // both decimals. A negative value is written as 0.
  const std::pair<double, const char*> fades[] = {
      {0, "0"}, {-1, "0"}, {0.5, "0.5"}, {1, "1"}, {2.25, "2.25"}, {0.001, "0.001"}, {4, "4"}};
  for (const auto& [seconds, text] : fades) EXPECT_EQ(format_seconds(seconds), text) << seconds;
}

// --------------------------------------------------------------- dialog

// Records what the dialog asks of the controller and answers as told.
struct FakeController {
  std::vector<AudioSettings> previews;
  int stops = 0;
  // The three answers are what the dialog hears when it starts, pauses or resumes. Tests change
  // them between clicks; an answer of false with an empty text makes the dialog fall back to its
  // own wording.
  OkMessage start_answer{true, ""};
  OkMessage pause_answer{true, ""};
  OkMessage resume_answer{true, ""};
  // Mode, stop reason and position stand for the engine's state. The dialog learns of changes by
  // polling, so a test sets them and then waits for the dialog to react.
  std::string mode = "playing";
  std::string stop_reason;
  std::optional<double> position = 0.0;
  std::map<std::string, MediaLength> lengths;

  // The lambdas capture this and read the fields when called, so a change to the fake takes effect
  // on an already open dialog. The fake therefore has to outlive every dialog that uses it.
  TilePreviewCallbacks callbacks() {
    TilePreviewCallbacks c;
    c.preview = [this](const AudioSettings& s) {
      // The request is recorded before the answer is returned, so a start that the fake refuses is
      // in the list too. An empty list means that the dialog itself held the request back.
      previews.push_back(s);
      return start_answer;
    };
    c.stop_preview = [this] { ++stops; };
    c.pause_preview = [this] { return pause_answer; };
    c.resume_preview = [this] { return resume_answer; };
    c.preview_position = [this] { return position; };
    c.preview_mode = [this] { return mode; };
    c.preview_stop_reason = [this] { return stop_reason; };
    return c;
  }
  std::function<MediaLength(const std::string&)> durations() {
    return [this](const std::string& path) -> MediaLength {
      // A path without an entry is answered as a missing file, which gives tests a missing file
      // without touching the disk.
      auto it = lengths.find(path);
      if (it != lengths.end()) return it->second;
      return {std::nullopt, "The selected audio file could not be found."};
    };
  }
};

// fake_ is a member of the fixture, while the dialogs are locals of the test bodies. They are gone
// before the fake that their callbacks point to.
class TileEditDialogTest : public testing::TileEditorHostTest {
 protected:
  void SetUp() override {
    testing::TileEditorHostTest::SetUp();
    // The lengths come from this table and no audio is decoded, so these paths need not exist.
    // broken.wav has a text but no length, which stands for a file that is there but cannot be
    // read.
    fake_.lengths["/show/Intro.mp3"] = {12.0, ""};
    fake_.lengths["/show/Outro.wav"] = {90.0, ""};
    fake_.lengths["/show/ten.wav"] = {10.0, ""};
    fake_.lengths["/show/broken.wav"] = {std::nullopt, "The audio header is damaged."};
  }

  // index counts from zero and gives both the one-based tile number and the suggested label, so
  // index 0 is "Tile 1". The option list includes the edited tile as well; leaving it out is the
  // dialog's job.
  TileEditOptions options(AudioTile tile = {}, int tiles = 4, int index = 0) {
    TileEditOptions o;
    o.tile_number = index + 1;
    o.current_tile_index = index;
    o.tile = std::move(tile);
    o.suggested_label = "Tile " + std::to_string(index + 1);
    for (int i = 0; i < tiles; ++i) o.tile_options.emplace_back(i, "Tile " + std::to_string(i + 1) + " - Cue");
    o.preview = fake_.callbacks();
    o.duration_callback = fake_.durations();
    return o;
  }

  static AudioTile tile_with(const std::string& path, const std::string& label = "") {
    AudioTile tile;
    tile.file_path = path;
    tile.label = label;
    return tile;
  }

  static void choose(TileEditDialog& dialog, const std::string& path) {
    // The replaced chooser returns the path at once, so the click runs the dialog's normal
    // handling of a chosen file without opening a file window.
    dialog.file_chooser = [path](QWidget*) { return std::optional<std::string>(path); };
    dialog.choose_button()->click();
  }

  // Clicks Save expecting one error box; returns "title: text".
  static std::string save_refused(TileEditDialog& dialog) {
    // The answer is queued before the click because the box blocks until it is closed. If no box
    // appears the result is an empty string, which then shows up as a plain mismatch in the
    // caller.
    ModalScript script;
    script.then_answer(QMessageBox::Ok);
    dialog.save_button()->click();
    return script.boxes().empty() ? std::string() : script.boxes().front();
  }

  // Takes out zero-width spaces (U+200B), which are invisible on screen but would make a
  // comparison with the plain path fail.
  static std::string text(const QLabel* label) { return to_std_string(label->text().remove(QChar(0x200B))); }

  FakeController fake_;
};

// Escape acts as Cancel, also from inside a field, and keeps nothing typed.
TEST_F(TileEditDialogTest, EscapeCancelsWithoutAResult) {
  for (const bool from_field : {true, false}) {
    SCOPED_TRACE(from_field ? "from the label field" : "from the dialog");
    auto dialog = open(options(tile_with("/show/Intro.mp3", "Intro")));
    dialog->activateWindow();
    // The window has to be active before the key is sent, since keyboard handling in Qt depends on
    // the active window and its focus.
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    dialog->label_entry()->setText(QStringLiteral("Changed"));
    // The cast gives both branches of the conditional the common type QWidget*.
    QTest::keyClick(from_field ? static_cast<QWidget*>(dialog->label_entry()) : dialog.get(), Qt::Key_Escape);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_FALSE(dialog->value());
  }
  // Return still does nothing: a stray key never saves.
  auto dialog = open(options(tile_with("/show/Intro.mp3", "Intro")));
  // A QDialog normally clicks its default button on Return, so this guards against a button
  // becoming the default.
  QTest::keyClick(dialog->label_entry(), Qt::Key_Return);
  EXPECT_TRUE(dialog->isVisible());
}

TEST_F(TileEditDialogTest, FollowUpChoicesSkipTheTileAndNumberRepeatedTexts) {
  // Asks for no generated options because the next line supplies its own list, in which two
  // entries have the same text. The edited tile is index 1.
  TileEditOptions o = options(tile_with(""), 0, 1);
  o.tile_options = {{0, "Tile 1 - Bell"}, {1, "Tile 2 - Self"}, {2, "Tile 3 - Bell"}, {3, "Tile 1 - Bell"}};
  o.tile.next_tile_index = 2;
  auto dialog = open(o);
  const auto& map = dialog->follow_up_name_map();
  // Four rows remain: the do-nothing choice and the three other tiles. Rows are not tile indexes,
  // since row 1 stands for tile 0. The second "Tile 1 - Bell" gets " #2", because equal texts
  // could not be told apart in the list.
  ASSERT_EQ(map.size(), 4u);
  EXPECT_EQ(map[0], (std::pair<std::string, std::optional<int>>{"Do nothing after this cue", std::nullopt}));
  EXPECT_EQ(map[1], (std::pair<std::string, std::optional<int>>{"Tile 1 - Bell", 0}));
  EXPECT_EQ(map[2], (std::pair<std::string, std::optional<int>>{"Tile 3 - Bell", 2}));
  EXPECT_EQ(map[3], (std::pair<std::string, std::optional<int>>{"Tile 1 - Bell #2", 3}));
  EXPECT_EQ(dialog->follow_up_combo()->currentText(), "Tile 3 - Bell");
  EXPECT_TRUE(dialog->follow_up_combo()->isEnabled());

  // Looping greys the list but keeps its choice; Save then drops it.
  dialog->loop_check()->setChecked(true);
  EXPECT_FALSE(dialog->follow_up_combo()->isEnabled());
  EXPECT_EQ(dialog->follow_up_combo()->currentText(), "Tile 3 - Bell");
  // A looping cue does not finish by itself, so the saved record holds no follow-up although the
  // greyed list still shows one.
  dialog->save_button()->click();
  ASSERT_TRUE(dialog->value());
  EXPECT_EQ(dialog->value()->next_tile_index, std::nullopt);
  EXPECT_TRUE(dialog->value()->loop_enabled);
}

// The layer option shows the tile's setting, keeps the follow-up usable
// (a layer may still hand over) and is what Save gives back.
TEST_F(TileEditDialogTest, PlayOverOtherCuesShowsAndSavesTheLayerSetting) {
  for (const bool layer : {false, true}) {
    SCOPED_TRACE(layer);
    AudioTile tile = tile_with("");
    tile.layer = layer;
    auto dialog = open(options(tile, 3, 0));
    QCheckBox* check = dialog->layer_check();
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->text(), "Play over other cues");
    EXPECT_EQ(check->isChecked(), layer);
    // The explanation has no accessor of its own, so it is looked up by its text among the
    // dialog's labels.
    const auto labels = dialog->findChildren<QLabel*>();
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel* l) {
      return l->text() ==
             "Keeps playing when other tiles start, and starts without stopping them. Use it for beds, rain, "
             "room tone or music under effects.";
    }));
    // Saving the opposite of the loaded value shows that the result comes from the check box and
    // is not simply passed through from the tile.
    check->setChecked(!layer);
    EXPECT_TRUE(dialog->follow_up_combo()->isEnabled());
    dialog->save_button()->click();
    ASSERT_TRUE(dialog->value());
    EXPECT_EQ(dialog->value()->layer, !layer);
  }
}

TEST_F(TileEditDialogTest, FollowUpToItselfOrNowhereShowsDoNothingAndOneTileDisablesTheList) {
  // The edited tile is index 0, so 0 is a link to itself, and 9 lies beyond the four tiles.
  // Neither has a row in the list, so the first row is shown.
  for (int target : {0, 9}) {
    AudioTile tile;
    tile.next_tile_index = target;
    auto dialog = open(options(tile, 4, 0));
    EXPECT_EQ(dialog->follow_up_combo()->currentText(), "Do nothing after this cue") << target;
  }
  // With one tile there is nothing else to follow, which leaves the do-nothing row alone in a
  // disabled list.
  auto single = open(options({}, 1, 0));
  EXPECT_EQ(single->follow_up_combo()->count(), 1);
  EXPECT_FALSE(single->follow_up_combo()->isEnabled());
  single->follow_up_combo()->setCurrentIndex(0);
  single->save_button()->click();
  EXPECT_EQ(single->value()->next_tile_index, std::nullopt);
}

TEST_F(TileEditDialogTest, FileBoxTextsAndDurationBadge) {
  auto none = open(options());
  EXPECT_EQ(text(none->file_box()), "No cue file assigned.");
  EXPECT_EQ(text(none->duration_badge()), "Duration: Choose a file to preview timing options.");
  EXPECT_FALSE(none->preview_button()->isEnabled());
  EXPECT_EQ(to_std_string(none->drop_hint()->text()),
            "Drag and drop an MP3, WAV, or OGG file onto the cue file box.");

  // The bundled path is not in the fake's table, so its length is reported as missing while the
  // file box still shows the short name.
  auto bundled = open(options(tile_with("bundle://assets/sounds/Chime.wav")));
  EXPECT_EQ(text(bundled->file_box()), "Bundled demo audio: Chime.wav");
  EXPECT_EQ(text(bundled->duration_badge()), "The selected audio file could not be found.");
  EXPECT_EQ(to_std_string(bundled->selector()->hint_label()->text()),
            "The visual cue selector is unavailable because the file could not be found.");
  // indexOf returns -1 when the colour is not in the style sheet, so this checks that the badge is
  // drawn in its error colour.
  EXPECT_NE(bundled->duration_badge()->styleSheet().indexOf("#4A2424"), -1);
  // A missing length does not block Preview; it is disabled when no file is assigned.
  EXPECT_TRUE(bundled->preview_button()->isEnabled());

  auto known = open(options(tile_with("/show/Outro.wav")));
  EXPECT_EQ(text(known->file_box()), "/show/Outro.wav");
  EXPECT_EQ(text(known->duration_badge()), "Duration: 01:30");
  EXPECT_EQ(known->selector()->duration_seconds(), 90.0);
  // A trimmed cue: its own length beside the file's, as it is typed.
  known->start_entry()->setText("00:10");
  EXPECT_EQ(text(known->duration_badge()), "Duration: 01:20 (file 01:30)");
  known->end_entry()->setText("00:40.5");
  EXPECT_EQ(text(known->duration_badge()), "Duration: 00:30.5 (file 01:30)");
  known->start_entry()->setText("");
  known->end_entry()->setText("");
  EXPECT_EQ(text(known->duration_badge()), "Duration: 01:30");

  // The badge passes on the reader's own text, while the selector's hint uses a fixed sentence
  // that differs from the one for a missing file.
  auto damaged = open(options(tile_with("/show/broken.wav")));
  EXPECT_EQ(text(damaged->duration_badge()), "The audio header is damaged.");
  EXPECT_EQ(to_std_string(damaged->selector()->hint_label()->text()),
            "Vantrel could not load the visual cue selector for this file.");
}

TEST_F(TileEditDialogTest, LongAndUnusualTextsNeverWidenTheDialog) {
  const std::string rtl = "/show/\u05E9\u05DC\u05D5\u05DD \u0645\u0631\u062D\u0628\u0627/cue.wav";
  const std::string long_path = "/" + std::string(3000, 'x') + "/cue.wav";
  // The paths cover right-to-left text, 3000 characters without a natural break, and a tab with a
  // control character. Each could push a label, and with it the dialog, beyond its fixed width.
  for (const std::string& path : {rtl, long_path, std::string("/show/tab\there\x01.wav")}) {
    AudioTile tile = tile_with(path, std::string(10000, 'L'));
    auto dialog = open(options(tile));
    // Lets the event loop run briefly, so that pending layout work is done before the width is
    // read.
    QTest::qWait(20);
    EXPECT_EQ(dialog->width(), TileEditDialog::WIDTH) << path.size();
    // The tooltip and the saved record must hold the exact path and label, whatever the box does
    // to make the text fit.
    EXPECT_EQ(to_std_string(dialog->file_box()->toolTip()), path);
    dialog->save_button()->click();
    ASSERT_TRUE(dialog->value());
    EXPECT_EQ(dialog->value()->label, std::string(10000, 'L'));
    EXPECT_EQ(dialog->value()->file_path, path);
  }
}

TEST_F(TileEditDialogTest, FitsASmallScreenByScrollingTheForm) {
  auto dialog = open(options(tile_with("/show/Outro.wav")));
  // Whatever the screen, the buttons stay inside the dialog and the form
  // scrolls rather than pushing them off.
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  // The limit is 560 or the screen height, whichever is larger, so the dialog may be taller than a
  // screen lower than 560.
  EXPECT_LE(dialog->height(), std::max(screen.height(), 560));
  // Maps a point just inside the Save button's top-left corner into dialog coordinates; if the
  // form pushed the buttons down, that point would lie outside the rectangle.
  EXPECT_TRUE(dialog->rect().contains(dialog->save_button()->mapTo(dialog.get(), QPoint(1, 1))));
}

TEST_F(TileEditDialogTest, ChoosingFilesRenamesAutomaticLabelsOnly) {
  // The tile has a file but no label, so the dialog fills in the file's name. That makes the label
  // automatic, and the next file replaces it.
  auto dialog = open(options(tile_with("/show/Intro.mp3")));
  EXPECT_EQ(dialog->label_entry()->text(), "Intro");
  choose(*dialog, "/show/Outro.wav");
  EXPECT_EQ(dialog->label_entry()->text(), "Outro");
  // "Walk-in" is neither empty, nor the generic name, nor the current file's name, so it counts as
  // typed and the next file leaves it alone.
  dialog->label_entry()->setText("Walk-in");
  choose(*dialog, "/show/Intro.mp3");
  EXPECT_EQ(dialog->label_entry()->text(), "Walk-in");

  // The generic name counts as not chosen when a file arrives, but stays
  // when the file is cleared.
  auto generic = open(options(tile_with("", "Tile 1")));
  choose(*generic, "/show/Intro.mp3");
  EXPECT_EQ(generic->label_entry()->text(), "Intro");
  generic->label_entry()->setText("Tile 1");
  generic->clear_button()->click();
  EXPECT_EQ(generic->label_entry()->text(), "Tile 1");
  EXPECT_EQ(text(generic->file_box()), "No cue file assigned.");

  // The label Intro came from the file, so it goes away with the file. Compare the generic "Tile
  // 1" above, which stays.
  auto automatic = open(options(tile_with("/show/Intro.mp3")));
  automatic->clear_button()->click();
  EXPECT_EQ(automatic->label_entry()->text(), "");

  // A cancelled chooser changes nothing.
  automatic->file_chooser = [](QWidget*) { return std::optional<std::string>(); };
  automatic->choose_button()->click();
  EXPECT_EQ(automatic->file_path(), "");
}

TEST_F(TileEditDialogTest, SameFileKeepsTimingAnotherResetsIt) {
  AudioTile tile = tile_with("/show/Outro.wav", "Outro");
  tile.clip_start = 5;
  tile.clip_end = 20.5;
  tile.fade_in = 1.5;
  tile.fade_out = 2;
  auto dialog = open(options(tile));
  EXPECT_EQ(dialog->start_entry()->text(), "00:05");
  EXPECT_EQ(dialog->end_entry()->text(), "00:20.5");
  EXPECT_EQ(dialog->fade_in_spin()->text(), "1.5");
  // Choosing the current file again must not throw away the trimming; only a different path resets
  // it.
  choose(*dialog, "/show/Outro.wav");
  EXPECT_EQ(dialog->start_entry()->text(), "00:05");
  EXPECT_EQ(dialog->end_entry()->text(), "00:20.5");
  EXPECT_EQ(dialog->fade_out_spin()->text(), "2");
  choose(*dialog, "/show/Intro.mp3");
  // The reset start is written out as 00:00, but the reset end is left blank because a blank end
  // means to the end of the file.
  EXPECT_EQ(dialog->start_entry()->text(), "00:00");
  EXPECT_EQ(dialog->end_entry()->text(), "");
  EXPECT_EQ(dialog->fade_in_spin()->text(), "0");
  EXPECT_EQ(dialog->fade_out_spin()->text(), "0");
}

// The fields hold the typed text and not numbers, so a case can also contain input that cannot be
// read.
struct SaveCase {
  const char* start;
  const char* end;
  const char* fade_in;
  const char* fade_out;
  const char* message;  // empty: accepted
};

TEST_F(TileEditDialogTest, SaveValidatesTimingAgainstATenSecondFile) {
  // The start must lie before 10 s while the end may equal it, so 00:10 is refused as a start and
  // accepted as an end. From 2 to 6 the segment is 4 s: fades of 2 + 2 just fit and 2 + 2.001 do
  // not. 99:99:99 is well formed and reads as 362439 s, so it fails against the file's length and
  // not against the format.
  const SaveCase cases[] = {
      {"00:10", "", "0", "0", "Start time must be inside the selected audio file."},
      {"0", "00:10", "0", "0", ""},
      {"0", "00:10.001", "0", "0", "End time cannot be longer than the selected audio file."},
      {"00:10", "00:10", "0", "0", "End time must be after the start time."},
      {"2", "6", "2", "2", ""},
      {"2", "6", "2", "2.001", "Fade in and fade out together cannot be longer than the selected cue segment."},
      {"0", "", "4", "0", ""},
      {"0", "", "4.01", "0", "Fade values must stay between 0 and 4 seconds."},
      {"0", "", "x", "0", "Fade values must be numbers between 0 and 4 seconds."},
      {"1e309", "", "0", "0", "Time values must be finite, non-negative numbers."},
      {"nan", "", "0", "0", "Time values must be finite, non-negative numbers."},
      {"::", "", "0", "0", "Use time formats like 23, 00:23, or 1:02:03."},
      {"99:99:99", "", "0", "0", "Start time must be inside the selected audio file."},
      {"-0", "", "0", "0", ""},
      // Checked in order: the start's failure is reported before the end's.
      {"abc", "nan", "9", "0", "Use time formats like 23, 00:23, or 1:02:03."},
  };
  for (const SaveCase& c : cases) {
    // Each case gets its own dialog, since an accepted Save closes it and leaves a result behind.
    auto dialog = open(options(tile_with("/show/ten.wav", "Ten")));
    dialog->start_entry()->setText(c.start);
    dialog->end_entry()->setText(c.end);
    dialog->fade_in_spin()->set_text(c.fade_in);
    dialog->fade_out_spin()->set_text(c.fade_out);
    if (std::string(c.message).empty()) {
      dialog->save_button()->click();
      EXPECT_TRUE(dialog->value()) << c.start << " " << c.end;
      continue;
    }
    EXPECT_EQ(save_refused(*dialog), std::string("Cue Timing Invalid: ") + c.message) << c.start << " " << c.end;
    // A refusal leaves no result, and the dialog stays open with the typed text untouched, so that
    // the user can correct it.
    EXPECT_FALSE(dialog->value());
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->start_entry()->text(), c.start);
    EXPECT_EQ(dialog->fade_in_spin()->text(), c.fade_in);
  }
}

TEST_F(TileEditDialogTest, WithoutALengthOnlyTheFieldsOwnRulesApply) {
  auto dialog = open(options(tile_with("/show/broken.wav", "Broken")));
  // 5:00 is 300 s. Without a file length and with an empty end there is no segment to compare
  // with, so fades of 4 + 4 pass; each is still held to its own limit of 4.
  dialog->start_entry()->setText("5:00");
  dialog->fade_in_spin()->set_text("4");
  dialog->fade_out_spin()->set_text("4");
  dialog->save_button()->click();
  ASSERT_TRUE(dialog->value());
  EXPECT_EQ(dialog->value()->clip_start, 300.0);
  EXPECT_EQ(dialog->value()->fade_in, 4.0);
}

TEST_F(TileEditDialogTest, SaveRecordCarriesEveryField) {
  // The spaces around path and label must be gone in the saved record. The length lookup needs the
  // trimmed path too, since the fake's table holds it without spaces.
  AudioTile tile = tile_with("  /show/Outro.wav  ", "  Outro bed ");
  tile.color_key = "Teal";
  auto dialog = open(options(tile, 4, 0));
  dialog->start_entry()->setText("1:02.5");
  dialog->end_entry()->setText("01:20");
  dialog->fade_in_spin()->set_text("0.5");
  dialog->fade_out_spin()->set_text("1.25");
  // The edited tile is index 0 and is left out, so after the do-nothing row the rows happen to
  // match the tile indexes, and row 2 gives index 2.
  dialog->follow_up_combo()->setCurrentIndex(2);  // "Tile 3 - Cue"
  dialog->save_button()->click();
  ASSERT_TRUE(dialog->value());
  // The times are 1:02.5 = 62.5 and 01:20 = 80. The initialiser stops after the follow-up, so the
  // members behind it keep their defaults and must match those in the result.
  const TileEditResult want{"Outro bed", "/show/Outro.wav", "Teal", 62.5, 80.0, 0.5, 1.25, false, 2};
  EXPECT_EQ(*dialog->value(), want);
  // At least one stop is asked for instead of an exact number, because other steps of the dialog
  // may stop the preview as well.
  EXPECT_GE(fake_.stops, 1);  // Save stops any preview first.
}

// The cue's level: read from the tile, stepped in half decibels within
// -40..+6 by the arrows, heard in the preview and handed back on Save, also
// for a tile without a file (copy/paste and undo carry whole tiles).
TEST_F(TileEditDialogTest, LevelTravelsFromTheTileToPreviewAndSave) {
  AudioTile tile = tile_with("/show/Outro.wav", "Outro");
  tile.gain_db = -6.0;
  auto dialog = open(options(tile));
  QDoubleSpinBox* level = dialog->level_spin();
  ASSERT_TRUE(level);
  EXPECT_EQ(level->accessibleName(), "Level");
  EXPECT_EQ(level->value(), -6.0);
  EXPECT_EQ(level->text(), "-6.0 dB");
  level->setFocus();
  // One press moves by a single step, from -6.0 to -5.5.
  QTest::keyClick(level, Qt::Key_Up);
  EXPECT_EQ(level->value(), -5.5);
  // Values outside the range are clamped to the nearest end instead of being refused.
  level->setValue(99.0);
  EXPECT_EQ(level->value(), 6.0);
  level->setValue(-99.0);
  EXPECT_EQ(level->value(), -40.0);
  // -3.3 lies 0.2 from -3.5 and 0.3 from -3.0, so -3.5 is used. Preview and Save must round alike,
  // or the user would hear a level other than the one that is stored.
  level->setValue(-3.3);  // typed between the steps: the nearest step counts
  dialog->preview_button()->click();
  ASSERT_EQ(fake_.previews.size(), 1u);
  EXPECT_EQ(fake_.previews[0].gain_db, -3.5);
  dialog->save_button()->click();
  ASSERT_TRUE(dialog->value());
  EXPECT_EQ(dialog->value()->gain_db, -3.5);

  AudioTile empty;
  empty.gain_db = 3.0;
  // A tile without a file loses its timing on Save but keeps its level.
  auto without_file = open(options(empty));
  without_file->save_button()->click();
  ASSERT_TRUE(without_file->value());
  EXPECT_EQ(without_file->value()->gain_db, 3.0);
}

TEST_F(TileEditDialogTest, WithoutAFileSaveIgnoresTheTimingFieldsAndUnknownColoursBecomeSlate) {
  AudioTile tile;
  tile.color_key = "Mauve";
  auto dialog = open(options(tile));
  // None of these three entries would pass with a file: the start is unreadable and the fade is
  // above 4. Without a file they are not checked, and the record holds a zero start, no end and
  // zero fades, with no error box.
  dialog->start_entry()->setText("garbage");
  dialog->end_entry()->setText("1:00");
  dialog->fade_in_spin()->set_text("9");
  dialog->save_button()->click();
  ASSERT_TRUE(dialog->value());
  const TileEditResult want{"", "", "Slate", 0.0, std::nullopt, 0.0, 0.0, false, std::nullopt};
  EXPECT_EQ(*dialog->value(), want);
}

TEST_F(TileEditDialogTest, FieldsAndSelectorFollowEachOther) {
  auto dialog = open(options(tile_with("/show/Outro.wav", "Outro")));
  ClipRangeSelector* selector = dialog->selector();
  dialog->end_entry()->setText("1:0");
  EXPECT_EQ(selector->end_seconds(), 60.0);
  // 1:30 is 90 s and the end stands at 60 s, so passing it on would turn the range inside out.
  dialog->start_entry()->setText("1:30");  // after the end: the selector keeps its range
  EXPECT_EQ(selector->start_seconds(), 0.0);
  dialog->start_entry()->setText("1:");  // unreadable while typing: nothing changes, no box
  EXPECT_EQ(selector->start_seconds(), 0.0);
  // Readable again and before the end, so the selector takes it. An earlier bad entry does not
  // stop the link between field and selector.
  dialog->start_entry()->setText("10");
  EXPECT_EQ(selector->start_seconds(), 10.0);

  // A drag writes the fields in the time-input format.
  QWidget* canvas = selector->canvas();
  // Asks the selector where 60 s lies instead of using a fixed pixel, so the press hits the end
  // handle whatever the width of the track.
  const int end_x = selector->seconds_to_x(60.0);
  QTest::mousePress(canvas, Qt::LeftButton, {}, QPoint(end_x, 40));
  QTest::mouseMove(canvas, QPoint(selector->track_right(), 40));
  QTest::mouseRelease(canvas, Qt::LeftButton, {}, QPoint(selector->track_right(), 40));
  // At the right edge the end equals the file's length and is written as blank, which means to the
  // end. The start typed as "10" is rewritten as 00:10 although its handle did not move.
  EXPECT_EQ(dialog->end_entry()->text(), "");
  EXPECT_EQ(dialog->start_entry()->text(), "00:10");
}

TEST_F(TileEditDialogTest, ControlsCarryTheirVisibleTextsAsAccessibleNames) {
  auto dialog = open(options(tile_with("/show/Outro.wav")));
  for (QPushButton* button : {dialog->preview_button(), dialog->pause_button(), dialog->stop_button(),
                              dialog->choose_button(), dialog->clear_button(), dialog->save_button(),
                              dialog->cancel_button()}) {
    EXPECT_EQ(button->accessibleName(), button->text());
  }
  EXPECT_EQ(dialog->label_entry()->accessibleName(), "Tile label");
  EXPECT_EQ(dialog->start_entry()->accessibleName(), "Start");
  EXPECT_EQ(dialog->end_entry()->accessibleName(), "End");
  // The name is set on the inner line edit of the fade control, because that is the part that
  // takes the keyboard focus.
  EXPECT_EQ(dialog->fade_in_spin()->line_edit()->accessibleName(), "Fade in");
  EXPECT_EQ(dialog->follow_up_combo()->accessibleName(), "When finished");
}

TEST_F(TileEditDialogTest, FadeArrowsStepTenthsWithinRange) {
  auto dialog = open(options(tile_with("/show/Outro.wav")));
  IntegerSpinBox* spin = dialog->fade_in_spin();
  // The arrows work on whatever text is in the field. 3.95 plus a tenth would pass the limit, so
  // it is held at 4, and the second click changes nothing. Unreadable text ends at 0 after a step
  // down instead of blocking the arrows. A stepped value is written with one decimal, so 4.0 and
  // not 4.
  spin->set_text("1.4");
  spin->up_button()->click();
  EXPECT_EQ(spin->text(), "1.5");
  spin->set_text("3.95");
  spin->up_button()->click();
  spin->up_button()->click();
  EXPECT_EQ(spin->text(), "4.0");
  spin->set_text("junk");
  spin->down_button()->click();
  EXPECT_EQ(spin->text(), "0.0");
}

// Drops a list of local files onto the file box as a file manager would.
void drop_files(QWidget* target, const std::vector<std::string>& paths) {
  // The events keep a pointer to this local object. sendEvent delivers them before it returns, so
  // the data is still alive when the file box reads it.
  QMimeData data;
  QList<QUrl> urls;
  for (const std::string& path : paths) urls.append(QUrl::fromLocalFile(to_qstring(path)));
  data.setUrls(urls);
  const QPoint at = target->rect().center();
  QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  // Real drags deliver a drop only to a widget that accepted the enter event, so this comes first.
  // A failing ASSERT leaves this helper but not the calling test.
  ASSERT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);
  EXPECT_TRUE(drop.isAccepted());
}

TEST_F(TileEditDialogTest, DropsOntoTheFileBoxTakeTheFirstAudioFileOrExplain) {
  testing::TempDir dir;
  const std::string empty_wav = (dir / "Empty Cue.wav").string();
  testing::write_file_bytes(empty_wav, "");
  const std::string notes = (dir / "notes.txt").string();
  testing::write_file_bytes(notes, "not audio");
  const std::string rtl_wav = (dir / "\u05E9\u05D9\u05E8.wav").string();
  testing::write_file_bytes(rtl_wav, "RIFF");

  struct Case {
    std::vector<std::string> paths;
    std::string box;   // empty: taken
    std::string taken;
  };
  // The first path with an audio extension decides. notes.txt is skipped in favour of the wav
  // behind it, but a missing gone.mp3 is reported and the existing file after it is not tried.
  const Case cases[] = {
      {{notes}, "Unsupported Audio Drop: Drop an MP3, WAV, or OGG file onto the cue file box.", ""},
      {{(dir / "gone.mp3").string(), empty_wav}, "Unsupported Audio Drop: The dropped file could not be found.", ""},
      {{notes, empty_wav}, "", empty_wav},
      {{rtl_wav}, "", rtl_wav},
  };
  for (const Case& c : cases) {
    auto dialog = open(options(tile_with("", "")));
    ModalScript script;
    if (!c.box.empty()) script.then_answer(QMessageBox::Ok);
    drop_files(dialog->file_box(), c.paths);
    if (!c.box.empty()) {
      // The box may open after the drop has returned, hence the wait. The second wait makes sure
      // that the box has closed and the editor is the active modal window again before the dialog
      // is destroyed.
      ASSERT_TRUE(testing::wait_until([&] { return script.all_used(); }));
      ASSERT_TRUE(testing::wait_until([&] { return QApplication::activeModalWidget() == dialog.get(); }));
      EXPECT_EQ(script.boxes(), std::vector<std::string>{c.box});
      EXPECT_EQ(dialog->file_path(), "");
      continue;
    }
    ASSERT_TRUE(testing::wait_until([&] { return dialog->file_path() == c.taken; }));
    // A 0-byte or unreadable file is taken, but its length cannot be read.
    EXPECT_EQ(dialog->media_duration_seconds(), std::nullopt);
    // The tile had no label, so the dropped file must have supplied one.
    EXPECT_EQ(dialog->label_entry()->text().isEmpty(), false);
  }
}

// ----------------------------------------------------------------- preview

TEST_F(TileEditDialogTest, PreviewStartsTheEnteredSegmentAndFollowsItToItsEnd) {
  auto dialog = open(options(tile_with("/show/Outro.wav", "Outro")));
  EXPECT_EQ(to_std_string(dialog->preview_status()->text()),
            "Preview the selected cue segment before saving. Pause it when you want to fine-tune the handles.");
  dialog->start_entry()->setText("5");
  dialog->loop_check()->setChecked(true);
  dialog->preview_button()->click();
  ASSERT_EQ(fake_.previews.size(), 1u);
  // The typed 5 arrives as a start of 5.0, the blank end as nullopt and the loop check as true,
  // although nothing has been saved yet.
  EXPECT_EQ(fake_.previews[0], (AudioSettings{"/show/Outro.wav", 5.0, std::nullopt, 0.0, 0.0, true}));
  EXPECT_EQ(to_std_string(dialog->preview_status()->text()),
            "Previewing 00:05 to end. Pause the preview to adjust the cue handles.");
  EXPECT_TRUE(dialog->preview_active());
  EXPECT_TRUE(dialog->stop_button()->isEnabled());
  // The playhead stands at the segment's start right away, even though the fake still reports
  // position 0; the engine's position takes over with the next poll.
  EXPECT_EQ(dialog->selector()->playhead_seconds(), 5.0);

  fake_.position = 7.25;
  ASSERT_TRUE(testing::wait_until([&] { return dialog->selector()->playhead_seconds() == 7.25; }));
  EXPECT_TRUE(dialog->preview_poll_pending());

  // The stop reason is empty, so a stopped engine counts as the normal end and is not shown as a
  // failure.
  fake_.mode = "stopped";
  ASSERT_TRUE(testing::wait_until([&] { return !dialog->preview_active(); }));
  EXPECT_EQ(to_std_string(dialog->preview_status()->text()),
            "Preview finished. Adjust the cue handles if you want to tighten the segment.");
  EXPECT_FALSE(dialog->preview_status_is_failure());
  EXPECT_FALSE(dialog->pause_button()->isEnabled());
  EXPECT_FALSE(dialog->stop_button()->isEnabled());
  EXPECT_EQ(dialog->selector()->playhead_seconds(), 7.25);  // left where it was
  EXPECT_FALSE(dialog->preview_poll_pending());
}

TEST_F(TileEditDialogTest, PauseResumeAndOutsidePauseShowTheirTexts) {
  auto dialog = open(options(tile_with("/show/Outro.wav", "Outro")));
  dialog->preview_button()->click();
  // 83.5 s is 60 + 23.5, shown as 01:23.5 in the pause text, which takes the position from the
  // controller.
  fake_.position = 83.5;
  dialog->pause_button()->click();
  EXPECT_EQ(to_std_string(dialog->preview_status()->text()),
            "Preview paused at 01:23.5. Drag the handles to fine-tune the cue.");
  EXPECT_EQ(dialog->pause_button()->text(), "Resume Preview");
  EXPECT_TRUE(dialog->selector()->playhead_paused());

  // A refused resume without a text brings up the dialog's own sentence. The state must stay
  // paused, so that the same button can try again.
  fake_.resume_answer = {false, ""};
  dialog->pause_button()->click();
  EXPECT_EQ(to_std_string(dialog->preview_status()->text()), "Vantrel could not resume this preview.");
  EXPECT_TRUE(dialog->preview_status_is_failure());
  EXPECT_TRUE(dialog->preview_paused());

  fake_.mode = "paused";
  fake_.resume_answer = {true, ""};
  dialog->pause_button()->click();
  // Read straight after the click, before the event loop runs again, so a timed poll has had no
  // chance to replace the text.
  EXPECT_EQ(to_std_string(dialog->preview_status()->text()), "Preview resumed.");
  // Something else paused the engine: the next poll notices.
  fake_.mode = "paused";
  fake_.position = 20.0;
  ASSERT_TRUE(testing::wait_until([&] { return dialog->preview_paused(); }));
  EXPECT_EQ(dialog->pause_button()->text(), "Resume Preview");
  EXPECT_EQ(to_std_string(dialog->preview_status()->text()),
            "Preview paused at 00:20. Drag the handles to fine-tune the cue.");

  // Unlike "stopped", this mode ends the preview with a failure text, even from the paused state.
  fake_.mode = "error";
  ASSERT_TRUE(testing::wait_until([&] { return !dialog->preview_active(); }));
  EXPECT_EQ(to_std_string(dialog->preview_status()->text()),
            "Preview stopped because its audio output is unavailable. Check Audio Outputs.");
  EXPECT_TRUE(dialog->preview_status_is_failure());
}

// The controller stopped the preview (the sound server moved it onto the
// live sink): the editor says so instead of "finished".
TEST_F(TileEditDialogTest, APreviewStoppedFromOutsideSaysWhy) {
  auto dialog = open(options(tile_with("/show/Outro.wav", "Outro")));
  dialog->preview_button()->click();
  ASSERT_TRUE(dialog->preview_active());
  // A reason that is not empty turns the same "stopped" mode into a failure, and its text is shown
  // as it stands.
  fake_.stop_reason = "Preview stopped because the desktop sound server now sends it to the live output.";
  fake_.mode = "stopped";
  ASSERT_TRUE(testing::wait_until([&] { return !dialog->preview_active(); }));
  EXPECT_EQ(to_std_string(dialog->preview_status()->text()), fake_.stop_reason);
  EXPECT_TRUE(dialog->preview_status_is_failure());
  EXPECT_FALSE(dialog->stop_button()->isEnabled());
}

TEST_F(TileEditDialogTest, RefusedPreviewsNeverReachOrLeaveAStateBehind) {
  auto dialog = open(options(tile_with("/show/Outro.wav", "Outro")));
  // The end at 5 s lies before the start at 10 s, so the dialog refuses by itself and the
  // controller is not called. The text goes to the status line instead of a box.
  dialog->start_entry()->setText("00:10");
  dialog->end_entry()->setText("00:05");
  dialog->preview_button()->click();
  EXPECT_TRUE(fake_.previews.empty());
  EXPECT_EQ(to_std_string(dialog->preview_status()->text()), "End time must be after the start time.");
  EXPECT_TRUE(dialog->preview_status_is_failure());

  dialog->end_entry()->clear();
  // Now the fields are valid and the controller refuses. Its text is shown in full, and neither a
  // running poll nor a playhead may remain from the attempt.
  fake_.start_answer = {false, "Preview is unavailable. Choose connected headphones in Audio Outputs. x"};
  dialog->preview_button()->click();
  EXPECT_FALSE(dialog->preview_active());
  EXPECT_FALSE(dialog->preview_poll_pending());
  EXPECT_EQ(dialog->selector()->playhead_seconds(), std::nullopt);
  EXPECT_EQ(to_std_string(dialog->preview_status()->text()),
            "Preview is unavailable. Choose connected headphones in Audio Outputs. x");
  fake_.start_answer = {false, ""};
  dialog->preview_button()->click();
  EXPECT_EQ(to_std_string(dialog->preview_status()->text()), "Vantrel could not preview this cue.");
}

TEST_F(TileEditDialogTest, ChangingTheFileSavingOrCancellingStopsThePreview) {
  using Step = std::function<void(TileEditDialog&)>;
  const std::pair<const char*, Step> steps[] = {
      {"change", [this](TileEditDialog& d) { choose(d, "/show/Intro.mp3"); }},
      {"clear", [](TileEditDialog& d) { d.clear_button()->click(); }},
      {"save", [](TileEditDialog& d) { d.save_button()->click(); }},
      {"cancel", [](TileEditDialog& d) { d.cancel_button()->click(); }},
      {"close", [](TileEditDialog& d) { d.close(); }},
  };
  for (const auto& [what, step] : steps) {
    auto dialog = open(options(tile_with("/show/Outro.wav", "Outro")));
    dialog->preview_button()->click();
    // Checks that a preview really is being polled; otherwise the checks after the step would pass
    // without showing anything.
    ASSERT_TRUE(dialog->preview_poll_pending()) << what;
    // The count is taken after the preview has started, so that only stops caused by the step
    // itself are measured.
    const int stops = fake_.stops;
    step(*dialog);
    EXPECT_GT(fake_.stops, stops) << what;
    EXPECT_FALSE(dialog->preview_active()) << what;
    // A poll left pending would go on asking about a preview that no longer belongs to the dialog.
    EXPECT_FALSE(dialog->preview_poll_pending()) << what;
  }
}

TEST_F(TileEditDialogTest, WindowCloseButtonCancelsLikeCancel) {
  auto dialog = open(options(tile_with("/show/Outro.wav", "Outro")));
  dialog->label_entry()->setText("Changed");
  // The typed label must be dropped: closing the window gives no result, so the caller has nothing
  // to save.
  dialog->close();
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_FALSE(dialog->value());
}

}  // namespace
}  // namespace vantrel
