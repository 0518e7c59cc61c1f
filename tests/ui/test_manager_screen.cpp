// The project manager screen in a real window on the offscreen platform:
// render with 0, 1 and 5 projects, the banner, "Reopen Last", the callbacks
// each control calls, the wheel rule and the timestamp text.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>
#include <QWheelEvent>
#include <QWindow>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "core/model/models.h"
#include "test_app_support.h"
#include "ui/components/clickable_label.h"
#include "ui/components/project_card.h"
#include "ui/components/scrollable_frame.h"
#include "ui/dialogs/help_links.h"
#include "ui/qt_text.h"
#include "ui/screens/project_manager_screen.h"
#include "ui/theme.h"

namespace vantrel {
namespace {

using testing::test_app;

// Sets the process time zone for the life of the object.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may stop being valid once the variable changes. If TZ was not set, previous_ stays empty,
    // which the destructor reads as "remove it" rather than "set it to empty text".
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    // Objects may be nested: they are destroyed in reverse order, so each one puts back the zone
    // that was in force when it was made. tzset must follow, or the C library could go on using
    // the zone just left.
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> previous_;
};

TEST(FriendlyTimestamp, LocalTwelveHourTextOrNotYet) {
  ScopedTimeZone utc("UTC0");
  // The cases cover both ends of the twelve-hour clock: 00:05 is shown as 12:05 AM and 12:00 as
  // 12:00 PM. Seconds are dropped, not rounded, so 00:05:59 stays 12:05. Empty text and text that
  // is not a timestamp both give "Not yet".
  const std::pair<const char*, const char*> cases[] = {
      {"2025-03-05T19:07:00Z", "Mar 05, 2025  07:07 PM"},
      {"2025-12-31T00:05:59Z", "Dec 31, 2025  12:05 AM"},
      {"2024-07-01T12:00:00Z", "Jul 01, 2024  12:00 PM"},
      {"", "Not yet"},
      {"yesterday", "Not yet"},
  };
  for (const auto& [stored, shown] : cases) EXPECT_EQ(friendly_timestamp(stored), shown) << stored;
  // In a POSIX zone string the sign is reversed, so "JST-9" is nine hours ahead of UTC. 19:07 plus
  // 9 hours is 28:07, which is 04:07 on the next day, so the date must change along with the hour.
  ScopedTimeZone tokyo("JST-9");
  EXPECT_EQ(friendly_timestamp("2025-03-05T19:07:00Z"), "Mar 06, 2025  04:07 AM");
}

// Records which callback ran with which arguments.
struct Calls {
  std::vector<std::string> log;
  // The returned callbacks hold this object's address, so it must neither move nor be destroyed
  // while a screen can still call them.
  ProjectManagerCallbacks callbacks() {
    ProjectManagerCallbacks c;
    // The inner lambda keeps only the pointer to the name. That is enough here because each name
    // passed in is a string literal, which lives as long as the program.
    auto plain = [this](const char* name) { return [this, name] { log.push_back(name); }; };
    auto with_id = [this](const char* name) {
      return [this, name](const std::string& id) { log.push_back(std::string(name) + " " + id); };
    };
    c.new_project = plain("new_project");
    c.import_project = plain("import_project");
    c.open_last_project = plain("open_last_project");
    c.show_walkthrough = plain("show_walkthrough");
    c.check_updates = plain("check_updates");
    c.show_about = plain("show_about");
    c.open_project = with_id("open_project");
    c.duplicate_project = with_id("duplicate_project");
    c.rename_project = with_id("rename_project");
    // This callback takes a name as well as an id, so with_id does not fit it. Its entry reads,
    // for example, "delete_project p2 Show 2".
    c.delete_project = [this](const std::string& id, const std::string& name) {
      log.push_back("delete_project " + id + " " + name);
    };
    c.export_project = with_id("export_project");
    c.open_website = plain("open_website");
    c.contact_support = plain("contact_support");
    c.open_donate = plain("open_donate");
    return c;
  }
  // Returns the entries in call order, joined by "; ", and empties the log, so each check sees
  // just the calls made since the previous one. If nothing was called the result is an empty
  // string.
  std::string take() {
    std::string joined;
    for (const auto& entry : log) joined += (joined.empty() ? "" : "; ") + entry;
    log.clear();
    return joined;
  }
};

// The number decides what a card has to show: project 1 has 7 tiles and two-line notes, project 2
// has 8 tiles and no notes. The empty last_opened stands for a project that was never opened.
Project project_named(int n) {
  Project project;
  project.project_id = "p" + std::to_string(n);
  project.name = "Show " + std::to_string(n);
  project.tile_count = 6 + n;
  project.notes = n % 2 == 0 ? "" : "Line one\nline two";
  project.last_modified = "2025-03-05T19:07:00Z";
  project.last_opened = "";
  return project;
}

// Numbering starts at 1, so the card at index i belongs to "Show i+1" with id "p" followed by the
// same number.
std::vector<Project> projects(int count) {
  std::vector<Project> out;
  for (int i = 1; i <= count; ++i) out.push_back(project_named(i));
  return out;
}

std::vector<QString> label_texts(QWidget* root) {
  std::vector<QString> texts;
  for (QLabel* label : root->findChildren<QLabel*>()) {
    // isVisibleTo asks whether the label would show if root were shown. It leaves out labels that
    // are hidden themselves or sit in a hidden part below root, and does not depend on root being
    // on screen.
    if (label->isVisibleTo(root)) texts.push_back(label->text());
  }
  return texts;
}

bool has_label(QWidget* root, const QString& text) {
  for (const QString& t : label_texts(root)) {
    if (t == text) return true;
  }
  return false;
}

class ManagerScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_app();
    // The zone is fixed before the first render, so the timestamps expected on the cards do not
    // depend on the machine running the tests.
    utc_ = std::make_unique<ScopedTimeZone>("UTC0");
    build({});
  }

  // Can be called again within a test. Assigning window_ destroys the earlier stack together with
  // the pages it owns, so any pointer taken from the old screen is dead afterwards; screen_ and
  // other_ are set anew here.
  void build(BrandingImages branding) {
    window_ = std::make_unique<QStackedWidget>();
    screen_ = new ProjectManagerScreen(window_.get(), calls_.callbacks(), std::move(branding));
    other_ = new QWidget();
    // A stacked widget makes the first page added its current one, so the screen must go in before
    // other_ to be the page on show.
    window_->addWidget(screen_);
    window_->addWidget(other_);
    window_->resize(1360, 860);
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  }

  void render(int count, bool has_last = true, std::vector<std::string> errors = {}) {
    const auto list = projects(count);
    // The recent list is the first four projects, or all of them if there are fewer. With a count
    // of 0 both iterators are equal and the list is empty.
    std::vector<Project> recent(list.begin(), list.begin() + std::min(count, 4));
    screen_->render(list, recent, has_last, errors);
    settle();
  }

  static void settle() {
    QApplication::processEvents();
    // processEvents alone can leave objects waiting on deleteLater alive. Sending the deferred
    // deletes for all receivers makes them go now, so that later searches of the widget tree do
    // not find widgets from an earlier render. The short wait after it gives layouts and timers a
    // turn.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTest::qWait(30);
  }

  // Searches the widget tree instead of asking the screen for its own list. A card the screen has
  // dropped from cards() but not destroyed would still be counted here.
  std::vector<ProjectCard*> live_cards() const {
    std::vector<ProjectCard*> out;
    for (auto* card : screen_->project_list()->interior()->findChildren<ProjectCard*>()) {
      out.push_back(card);
    }
    return out;
  }

  // The event goes to the native window, not to a chosen widget, so Qt itself finds the receiver
  // under the point, as it does for a real wheel. A delta of 120 is one notch of an ordinary mouse
  // wheel, and negative values scroll down.
  void wheel(int delta) {
    QWindow* handle = window_->windowHandle();
    const QPointF at(400, 600);
    QWheelEvent event(at, handle->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(handle, &event);
    QApplication::processEvents();
  }

  // The order of these members matters. They are destroyed from last to first, so the window and
  // its screen go while calls_, which the screen's callbacks point into, still exists.
  Calls calls_;
  std::unique_ptr<ScopedTimeZone> utc_;
  std::unique_ptr<QStackedWidget> window_;
  ProjectManagerScreen* screen_ = nullptr;
  QWidget* other_ = nullptr;
};

TEST_F(ManagerScreenTest, NoProjectsShowsOnlyTheEmptyState) {
  render(0, false);
  EXPECT_EQ(screen_->project_count_label()->text(), QStringLiteral("No saved projects"));
  ASSERT_NE(screen_->empty_state(), nullptr);
  EXPECT_TRUE(screen_->empty_state()->isVisible());
  EXPECT_TRUE(screen_->cards().empty());
  EXPECT_TRUE(live_cards().empty());
  QWidget* empty = screen_->empty_state();
  EXPECT_TRUE(has_label(empty, QStringLiteral("No projects yet")));
  EXPECT_TRUE(has_label(empty, QStringLiteral("Create a blank project, import a backup, or duplicate "
                                              "an existing setup when you are ready.")));
  // Padding 24 inside a 1-pixel outline, also once the application style
  // sheet is in force.
  configure_themed_controls(test_app());
  render(0, false);
  // Fetched again because the second render may have put a new widget in place of the one held
  // before.
  empty = screen_->empty_state();
  for (QLabel* label : empty->findChildren<QLabel*>()) EXPECT_EQ(label->x(), 25);
  // The style sheet belongs to the application, not to this window, and would otherwise stay in
  // force for later tests in the same process.
  test_app().setStyleSheet(QString());
  // It spans both columns.
  EXPECT_GT(empty->width(), screen_->project_list()->interior()->width() * 9 / 10);
  EXPECT_TRUE(has_label(screen_->recent_area(),
                        QStringLiteral("No recent projects yet. Open a project and it will appear "
                                       "here.")));
  auto buttons = empty->findChildren<QPushButton*>();
  ASSERT_EQ(buttons.size(), 1);
  EXPECT_EQ(buttons[0]->text(), QStringLiteral("New Project"));
  buttons[0]->click();
  EXPECT_EQ(calls_.take(), "new_project");
}

TEST_F(ManagerScreenTest, CardsFillTwoColumnsRowByRow) {
  struct Expect {
    int count;
    const char* count_text;
  };
  // The counts are out of order on purpose of coverage: the same screen grows from 1 to 5,
  // empties, and fills again, so each render must clear what the one before it left.
  for (const Expect& e : {Expect{1, "1 saved"}, Expect{5, "5 saved"}, Expect{0, "No saved projects"},
                          Expect{2, "2 saved"}}) {
    render(e.count);
    EXPECT_EQ(screen_->project_count_label()->text(), QString::fromUtf8(e.count_text));
    ASSERT_EQ(static_cast<int>(screen_->cards().size()), e.count);
    ASSERT_EQ(static_cast<int>(live_cards().size()), e.count) << "old cards must go";
    EXPECT_EQ(screen_->empty_state() != nullptr, e.count == 0);
    const int interior_width = screen_->project_list()->interior()->width();
    std::vector<QRect> rects;
    for (int i = 0; i < e.count; ++i) {
      ProjectCard* card = screen_->cards()[static_cast<std::size_t>(i)];
      // A card's own x and y are relative to its parent widget, not to the whole list. Mapping to
      // the interior puts all cards in one coordinate system, so rows can be compared.
      const QRect r(card->mapTo(screen_->project_list()->interior(), QPoint(0, 0)), card->size());
      EXPECT_EQ(card->title_label()->text(), QStringLiteral("Show %1").arg(i + 1));
      // Left cards start at 0, right cards end at the right edge; equal widths.
      if (i % 2 == 0) {
        EXPECT_EQ(r.left(), 0) << i;
      } else {
        EXPECT_EQ(r.left(), interior_width - r.width()) << i;
        EXPECT_EQ(r.width(), rects[static_cast<std::size_t>(i - 1)].width());
        EXPECT_EQ(r.top(), rects[static_cast<std::size_t>(i - 1)].top());
        // QRect::right() is the last pixel inside the rectangle, hence the extra 1. A card 100
        // wide at 0 has right() 99; with its neighbour at 116 the gap is 116 - 99 - 1 = 16.
        EXPECT_EQ(r.left() - rects[static_cast<std::size_t>(i - 1)].right() - 1, 16);
      }
      // A lone card keeps to its half: 8 pixels short of the middle.
      EXPECT_NEAR(r.width(), interior_width / 2 - 8, 1) << i;
      if (i >= 2) {
        // The card two places back is the one directly above. bottom() is its last pixel row, so
        // adding 1 gives the edge and 14 is the gap between rows.
        EXPECT_EQ(r.top(), rects[static_cast<std::size_t>(i - 2)].bottom() + 1 + 14) << i;
      }
      rects.push_back(r);
    }
  }
}

TEST_F(ManagerScreenTest, LongListBuildsCardsAsTheViewNearsThemInOrder) {
  // An odd count leaves the last row with a single card, which the position check further down
  // relies on.
  constexpr int count = 61;
  render(count);
  QScrollBar* bar = screen_->project_list()->scrollbar();
  QWidget* interior = screen_->project_list()->interior();
  const auto built = screen_->cards().size();
  EXPECT_GE(built, static_cast<std::size_t>(ProjectManagerScreen::INITIAL_CARDS));
  // If all cards were built at once, the rest of the test would prove nothing about building them
  // later.
  ASSERT_LT(built, static_cast<std::size_t>(count));
  ASSERT_NE(screen_->unbuilt_space(), nullptr);
  // The scroll range already stands for the whole list.
  const int pitch = screen_->cards()[0]->parentWidget()->height() + 14;
  // 61 cards make (61 + 1) / 2 = 31 rows, each taking its height plus the gap of 14. The tolerance
  // of one row covers how the ends of the list are counted.
  EXPECT_NEAR(interior->height(), (count + 1) / 2 * pitch, pitch);

  // Scrolling to the end builds the rest, in list order, with their own
  // projects behind the buttons.
  ASSERT_TRUE(testing::wait_until([&] {
    // The maximum is read afresh on each pass, since building cards can change the height and with
    // it the end of the range, and one jump need not build everything.
    bar->setValue(bar->maximum());
    settle();
    return screen_->cards().size() == static_cast<std::size_t>(count);
  }));
  EXPECT_EQ(screen_->unbuilt_space(), nullptr);
  EXPECT_EQ(live_cards().size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(screen_->cards()[static_cast<std::size_t>(i)]->title_label()->text(),
              QStringLiteral("Show %1").arg(i + 1));
  }
  ProjectCard* last = screen_->cards().back();
  EXPECT_TRUE(last->isVisible());
  EXPECT_EQ(last->mapTo(interior, QPoint(0, 0)).x(), 0) << "an odd last card sits on the left";
  EXPECT_LE(last->mapTo(interior, QPoint(0, last->height())).y(), interior->height());
  // The end of a vertical scroll range is the content height less the viewport height. Equality
  // here shows that no reserved space remains below the last card.
  EXPECT_EQ(interior->height() - bar->maximum(), screen_->project_list()->scroll_area()->viewport()->height());
  // Index 4 is Delete, the last of the five buttons on a card. Its callback carries both id and
  // name, so it shows that a card built late is tied to the right project.
  last->action_buttons()[4]->click();
  EXPECT_EQ(calls_.take(), "delete_project p61 Show 61");

  // A new render starts from its own first cards only.
  render(3);
  EXPECT_EQ(screen_->unbuilt_space(), nullptr);
  EXPECT_EQ(live_cards().size(), 3u);
}

TEST_F(ManagerScreenTest, OneTileIsSaidInTheSingular) {
  // project_named never gives fewer than 7 tiles for the numbers used here, so the counts are set
  // by hand.
  Project single = project_named(1);
  single.tile_count = 1;
  Project two = project_named(2);
  two.tile_count = 2;
  screen_->render({single, two}, {}, false, {});
  settle();
  ASSERT_EQ(screen_->cards().size(), 2u);
  EXPECT_EQ(screen_->cards()[0]->detail_badges()[0]->text(), QStringLiteral("1 tile"));
  EXPECT_EQ(screen_->cards()[1]->detail_badges()[0]->text(), QStringLiteral("2 tiles"));
}

TEST_F(ManagerScreenTest, CardShowsDetailsBadgesNotesAndCallsWithItsProject) {
  render(2);
  ProjectCard* odd = screen_->cards()[0];   // notes, never opened
  ProjectCard* even = screen_->cards()[1];  // no notes
  std::vector<QString> badges;
  for (QLabel* badge : odd->detail_badges()) badges.push_back(badge->text());
  EXPECT_EQ(badges, (std::vector<QString>{QStringLiteral("7 tiles"),
                                          QStringLiteral("Last modified: Mar 05, 2025  07:07 PM"),
                                          QStringLiteral("Last opened: Not yet")}));
  // Two badges on the first line, the third below the first.
  EXPECT_EQ(odd->detail_badges()[0]->y(), odd->detail_badges()[1]->y());
  EXPECT_GT(odd->detail_badges()[2]->y(), odd->detail_badges()[0]->y());
  EXPECT_EQ(odd->detail_badges()[2]->x(), odd->detail_badges()[0]->x());
  EXPECT_EQ(odd->notes_label()->text(), QStringLiteral("Line one line two"));
  EXPECT_EQ(even->notes_label()->text(), QStringLiteral("No notes yet."));
  EXPECT_TRUE(has_label(odd, QStringLiteral("Ready for live playback")));
  EXPECT_TRUE(has_label(odd, QStringLiteral("Live Ready")));
  // Padding 14 across and 12 down inside the outline.
  EXPECT_EQ(odd->contentsRect().topLeft(), QPoint(15, 13));

  std::vector<QString> names;
  // Clicking in list order lets one log check confirm the order of the buttons, the callback
  // behind each, and that all of them carry this card's project.
  for (QPushButton* b : even->action_buttons()) {
    names.push_back(b->text());
    b->click();
  }
  EXPECT_EQ(names, (std::vector<QString>{QStringLiteral("Open"), QStringLiteral("Duplicate"),
                                         QStringLiteral("Rename"), QStringLiteral("Export"),
                                         QStringLiteral("Delete")}));
  EXPECT_EQ(calls_.take(),
            "open_project p2; duplicate_project p2; rename_project p2; export_project p2; "
            "delete_project p2 Show 2");
}

TEST_F(ManagerScreenTest, DeletePassesTheNameFromRenderTimeAndSurvivesARenderFromItsClick) {
  ProjectManagerCallbacks callbacks = calls_.callbacks();
  // The callback needs the screen, and the screen needs the callbacks to be constructed. Capturing
  // this pointer by reference breaks the circle: it is filled in below, before any click can
  // happen.
  ProjectManagerScreen* screen = nullptr;
  callbacks.delete_project = [&](const std::string& id, const std::string& name) {
    calls_.log.push_back("delete_project " + id + " " + name);
    // The controller re-renders from inside the click: the card being
    // clicked must outlive its own handler.
    screen->render({}, {}, false, {});
  };
  QWidget window;
  screen = new ProjectManagerScreen(&window, callbacks);
  window.resize(1200, 800);
  window.show();
  auto list = projects(1);
  screen->render(list, {}, false, {});
  // Changes the caller's list after the render. The click must still report "Show 1", so the card
  // may not depend on the list staying as it was.
  list[0].name = "Renamed since";
  screen->cards()[0]->action_buttons()[4]->click();
  settle();
  EXPECT_EQ(calls_.take(), "delete_project p1 Show 1");
  EXPECT_TRUE(screen->project_list()->interior()->findChildren<ProjectCard*>().isEmpty());
  EXPECT_NE(screen->empty_state(), nullptr);
}

TEST_F(ManagerScreenTest, RecentButtonsOpenTheirProjectsInOrder) {
  render(5);
  std::vector<QPushButton*> recent;
  for (QPushButton* b : screen_->recent_area()->findChildren<QPushButton*>()) {
    if (b->isVisibleTo(screen_->recent_area())) recent.push_back(b);
  }
  ASSERT_EQ(recent.size(), 4u);
  // findChildren returns buttons in object tree order, which need not be their order on screen, so
  // they are sorted from left to right first.
  std::sort(recent.begin(), recent.end(), [](QPushButton* a, QPushButton* b) { return a->x() < b->x(); });
  EXPECT_EQ(recent[0]->text(), QStringLiteral("Show 1"));
  EXPECT_EQ(recent[3]->text(), QStringLiteral("Show 4"));
  EXPECT_EQ(recent[1]->x() - recent[0]->geometry().right() - 1, 8);
  EXPECT_EQ(recent[0]->property("vantrelVariant").toString(), QStringLiteral("ghost"));
  recent[2]->click();
  EXPECT_EQ(calls_.take(), "open_project p3");
}

TEST_F(ManagerScreenTest, HeaderButtonsAndFooterLinksCallTheirOperations) {
  // has_last keeps its default of true, so Reopen Last is enabled even with no projects and its
  // click reaches the log.
  render(0);
  const auto& buttons = screen_->header_buttons();
  ASSERT_EQ(buttons.size(), 6u);
  const char* texts[] = {"+  New Project", "\u21E7  Import Backup", "\u21BA  Reopen Last",
                         "?  Getting Started", "\u21BB  Check Updates", "i  About"};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(buttons[i]->text(), QString::fromUtf8(texts[i]));
    buttons[i]->click();
  }
  EXPECT_EQ(calls_.take(),
            "new_project; import_project; open_last_project; show_walkthrough; check_updates; "
            "show_about");
  // Two rows of three, first row above the second.
  EXPECT_EQ(buttons[0]->y(), buttons[2]->y());
  EXPECT_LT(buttons[0]->y(), buttons[3]->y());
  EXPECT_EQ(buttons[0]->property("vantrelVariant").toString(), QStringLiteral("primary"));

  std::map<QString, ClickableLabel*> links;
  for (ClickableLabel* link : screen_->findChildren<ClickableLabel*>()) links[link->text()] = link;
  ASSERT_EQ(links.size(), 3u) << "website text, support address and Donate";
  for (const std::string& text : {short_website_text(), APP_SUPPORT_EMAIL, std::string("Donate")}) {
    // Indexing a map with a missing key adds a null pointer, which the next check turns into a
    // failure naming the text.
    ClickableLabel* link = links[to_qstring(text)];
    ASSERT_NE(link, nullptr) << text;
    QTest::mouseClick(link, Qt::LeftButton);
  }
  EXPECT_EQ(calls_.take(), "open_website; contact_support; open_donate");
}

TEST_F(ManagerScreenTest, BrandingImagesReplaceTheTextBrandAndTheWebAddress) {
  EXPECT_TRUE(has_label(screen_, QStringLiteral("Vantrel")));
  EXPECT_TRUE(has_label(screen_, QStringLiteral("Sound Cue Manager")));
  EXPECT_TRUE(has_label(screen_, QStringLiteral("by Halberwick")));

  QPixmap wide(330, 74);
  wide.fill(Qt::darkYellow);
  QPixmap tag(190, 42);
  tag.fill(Qt::darkCyan);
  // Replaces the window made in SetUp, so from here on screen_ is the branded screen. The log in
  // calls_ is shared by both.
  build({{"startup_logo", wide}, {"creator_logo", tag}});
  EXPECT_FALSE(has_label(screen_, QStringLiteral("Vantrel")));
  EXPECT_FALSE(has_label(screen_, QStringLiteral("Sound Cue Manager")));
  EXPECT_TRUE(has_label(screen_, QStringLiteral("by Halberwick")));
  ClickableLabel* logo = nullptr;
  for (ClickableLabel* link : screen_->findChildren<ClickableLabel*>()) {
    if (!link->pixmap().isNull()) logo = link;
    EXPECT_NE(link->text(), to_qstring(short_website_text()));
  }
  ASSERT_NE(logo, nullptr);
  QTest::mouseClick(logo, Qt::LeftButton);
  EXPECT_EQ(calls_.take(), "open_website");
}

TEST_F(ManagerScreenTest, BannerShowsWithLoadErrorsAndItsRoomGoesWhenHidden) {
  render(3, true, {});
  // Taken without the banner, as the baseline: the list must move down when the banner appears and
  // return to exactly this position when it goes.
  const int list_top = screen_->project_list()->mapTo(screen_, QPoint(0, 0)).y();
  const int hint_without = screen_->sizeHint().height();
  render(3, true, {"broken.json"});
  EXPECT_TRUE(screen_->load_error_banner()->isVisible());
  EXPECT_EQ(screen_->load_error_banner()->text(),
            QStringLiteral("Some project files could not be loaded. Check backups if needed."));
  EXPECT_EQ(screen_->load_error_banner()->width(), screen_->width());
  EXPECT_GT(screen_->project_list()->mapTo(screen_, QPoint(0, 0)).y(), list_top);
  EXPECT_GT(screen_->sizeHint().height(), hint_without);
  render(3, true, {});
  EXPECT_FALSE(screen_->load_error_banner()->isVisible());
  EXPECT_EQ(screen_->project_list()->mapTo(screen_, QPoint(0, 0)).y(), list_top);
}

TEST_F(ManagerScreenTest, RequestedSizeIgnoresTheProjectList) {
  render(0);
  const QSize empty_hint = screen_->sizeHint();
  render(12);
  // A longer list must be scrolled inside the screen and must not make the screen ask for more
  // height.
  EXPECT_EQ(screen_->sizeHint().height(), empty_hint.height());
}

TEST_F(ManagerScreenTest, ReopenLastDisabledIsGreyedAndIgnoresThePointer) {
  render(1, false);
  QPushButton* reopen = screen_->reopen_last_button();
  EXPECT_FALSE(reopen->isEnabled());
  // The pointer is put over the button before the picture is taken, so any hover colouring would
  // show up in it.
  QTest::mouseMove(reopen, reopen->rect().center());
  QTest::qWait(30);
  const QImage image = reopen->grab().toImage();
  // Three pixels in at half height is past the edge and before the text, so this samples the plain
  // background.
  EXPECT_EQ(image.pixelColor(3, image.height() / 2), theme_color("panel_alt"));
  bool saw_disabled = false;
  bool saw_text = false;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      // Glyph edges are blended with the background, so an exact match is asked of just one pixel
      // in the picture. The normal text colour must not occur at all.
      saw_disabled |= image.pixelColor(x, y) == theme_color("disabled");
      saw_text |= image.pixelColor(x, y) == theme_color("text");
    }
  }
  EXPECT_TRUE(saw_disabled);
  EXPECT_FALSE(saw_text);
  QTest::mouseClick(reopen, Qt::LeftButton);
  EXPECT_EQ(calls_.take(), "");
  render(1, true);
  // The same pointer is used after another render, so the header button must be updated in place
  // and not rebuilt.
  EXPECT_TRUE(reopen->isEnabled());
}

TEST_F(ManagerScreenTest, CardOutlineWarmsWhileThePointerIsOverAnyPart) {
  render(2);
  ProjectCard* card = screen_->cards()[0];
  EXPECT_EQ(card->outline_color(), theme_color("line"));
  // The pointer goes to a child of the card, not to the card itself. The outline must stay warm
  // across its children and cool down once the pointer is over the other card.
  QTest::mouseMove(card->action_buttons()[1], QPoint(3, 3));
  QTest::qWait(30);
  EXPECT_EQ(card->outline_color(), theme_color("accent_deep"));
  QTest::mouseMove(card->title_label(), QPoint(2, 2));
  QTest::qWait(30);
  EXPECT_EQ(card->outline_color(), theme_color("accent_deep"));
  QTest::mouseMove(screen_->cards()[1], QPoint(5, 5));
  QTest::qWait(30);
  EXPECT_EQ(card->outline_color(), theme_color("line"));
  EXPECT_EQ(screen_->cards()[1]->outline_color(), theme_color("accent_deep"));
}

TEST_F(ManagerScreenTest, WheelScrollsOneStepPerNotchOnlyWhileShown) {
  window_->resize(1360, 700);
  render(12);
  QScrollBar* bar = screen_->project_list()->scrollbar();
  // The range must exceed the furthest position used below; otherwise the bar would stop at its
  // end and the step counts would not show.
  ASSERT_GT(bar->maximum(), 3 * ScrollableFrame::SCROLL_STEP_PIXELS);
  EXPECT_EQ(bar->value(), 0);
  wheel(-120);
  EXPECT_EQ(bar->value(), ScrollableFrame::SCROLL_STEP_PIXELS);
  wheel(-240);
  EXPECT_EQ(bar->value(), 3 * ScrollableFrame::SCROLL_STEP_PIXELS);
  // Neither 60 nor -119 is a full notch, so each gives zero steps and the bar stays at 3. The 120
  // that follows goes back one, to 2.
  wheel(60);
  wheel(-119);
  EXPECT_EQ(bar->value(), 3 * ScrollableFrame::SCROLL_STEP_PIXELS);
  wheel(120);
  EXPECT_EQ(bar->value(), 2 * ScrollableFrame::SCROLL_STEP_PIXELS);

  // A render starts again at the top.
  render(12);
  EXPECT_EQ(bar->value(), 0);

  // With the other page on top, a wheel event at the same point of the same window must leave the
  // hidden list alone. Switching back must make it scroll again.
  window_->setCurrentWidget(other_);
  settle();
  wheel(-120);
  EXPECT_EQ(bar->value(), 0);
  window_->setCurrentWidget(screen_);
  settle();
  wheel(-120);
  EXPECT_EQ(bar->value(), ScrollableFrame::SCROLL_STEP_PIXELS);
}

TEST(ManagerScreenConstruction, EveryCallbackMustBeSet) {
  test_app();
  Calls calls;
  ProjectManagerCallbacks callbacks = calls.callbacks();
  // Assigning nullptr empties the std::function, leaving this one callback unset while the others
  // stay valid.
  callbacks.export_project = nullptr;
  try {
    ProjectManagerScreen screen(nullptr, callbacks);
    // FAIL records the failure and returns from the test, so it does not end up in the handler
    // below.
    FAIL() << "constructed without export_project";
  } catch (const std::invalid_argument& e) {
    // The message has to name the missing callback, so that whoever wires up the screen can tell
    // which one was left out.
    EXPECT_NE(std::string(e.what()).find("export_project"), std::string::npos);
  }
}

TEST(ScrollableFrameSteps, WheelDeltaTruncatesTowardZero) {
  // Steps have the opposite sign to the delta, since a positive delta scrolls up and so lowers the
  // bar's value. A part of a notch is dropped in both directions: -239 is almost two notches but
  // gives 1, and -119 gives 0.
  const std::pair<int, int> cases[] = {{120, -1}, {-120, 1}, {240, -2}, {-360, 3},
                                       {60, 0},   {-119, 0}, {-239, 1}, {0, 0}};
  for (const auto& [delta, steps] : cases) {
    EXPECT_EQ(ScrollableFrame::wheel_steps(delta), steps) << delta;
  }
}

}  // namespace
}  // namespace vantrel
