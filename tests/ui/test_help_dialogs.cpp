// The walkthrough and About dialogs on the offscreen platform: paging, the
// support card, the links (handed in, or the browser as fall-back, caught
// through QDesktopServices' URL handlers), and sizes that fit the screen.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/model/models.h"
#include "test_app_support.h"
#include "ui/components/clickable_label.h"
#include "ui/dialogs/about_dialog.h"
#include "ui/dialogs/walkthrough_dialog.h"
#include "ui/qt_text.h"
#include "ui/theme.h"
#include "url_recorder.h"

namespace vantrel {
namespace {

// Every test here runs on the smallest screen the program supports, 820 x
// 560, set before the one QApplication of the process exists.
const bool SMALL_SCREEN = [] {
  // Qt's offscreen platform reads its screen list from a JSON file named in the platform string,
  // so the file has to be written before the variable points to it. The file name is fixed, so
  // repeated runs share one path.
  const auto config = std::filesystem::temp_directory_path() / "vantrel-test-screen-820x560.json";
  testing::write_file_bytes(config, R"({"screens": [{"name": "small", "x": 0, "y": 0, )"
                                    R"("width": 820, "height": 560, "logicalDpi": 96, "dpr": 1}]})");
  ::setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config.string()).c_str(), 1);
  // The value carries no information. Initializing the constant is what runs the lambda, early
  // enough to matter.
  return true;
}();

// Tests get the application through here so that a screen of the wrong size shows up as its own
// failure, not as odd heights later on. Both checks are non-fatal, so the reference is returned
// either way.
QApplication& small_screen_app() {
  QApplication& app = testing::test_app();
  // A namespace-scope constant reads as false until its initializer has run, so this fails if the
  // application is requested too early.
  EXPECT_TRUE(SMALL_SCREEN);
  EXPECT_EQ(QGuiApplication::primaryScreen()->geometry().size(), QSize(820, 560));
  return app;
}

// Tests create their dialogs as locals with parent_ as parent. Such a dialog is destroyed at the
// end of the test body and leaves the parent's child list before parent_ goes, so nothing is
// deleted twice.
class HelpDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    small_screen_app();
    parent_ = std::make_unique<QWidget>();
    parent_->setGeometry(0, 0, 820, 520);
    parent_->show();
    // A fatal failure in SetUp makes gtest skip the test body, so no dialog is opened over a
    // parent that never appeared.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(parent_.get()));
  }

  // Shows the dialog and lets its deferred re-layout run.
  template <typename Dialog>
  void show(Dialog& dialog) {
    dialog.show();
    // The assertion returns from this helper only; the calling test carries on after a failure.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QTest::qWait(30);
  }

  // Returns the texts in findChildren order, which the About test relies on. isVisibleTo asks
  // whether the link would show if the dialog did, so links on hidden parts are left out, as are
  // links without text.
  static std::vector<std::string> link_texts(QWidget* dialog) {
    std::vector<std::string> texts;
    for (auto* link : dialog->findChildren<ClickableLabel*>()) {
      if (!link->text().isEmpty() && link->isVisibleTo(dialog)) texts.push_back(to_std_string(link->text()));
    }
    return texts;
  }
  // Matches the whole text and ignores visibility, so a link on another page can be returned too.
  // The result is null when nothing matches.
  static ClickableLabel* link_with_text(QWidget* dialog, const std::string& text) {
    for (auto* link : dialog->findChildren<ClickableLabel*>()) {
      if (to_std_string(link->text()) == text) return link;
    }
    return nullptr;
  }
  static QPushButton* button_with_text(QWidget* dialog, const QString& text) {
    for (auto* button : dialog->findChildren<QPushButton*>()) {
      if (button->text() == text) return button;
    }
    return nullptr;
  }

  // Filled in SetUp, not in the constructor, because a QWidget may only be created once the
  // QApplication exists.
  std::unique_ptr<QWidget> parent_;
  // gtest builds a new fixture for each test, so the recorded addresses start with that test's own
  // clicks.
  testing::UrlRecorder recorder_;
};

TEST_F(HelpDialogTest, WalkthroughPagesForwardAndBack) {
  WalkthroughDialog dialog(parent_.get(), BrandingImages{});
  show(dialog);
  const auto pages = walkthrough_pages();
  // Fatal because the page list and the four-row table below are both indexed by page number.
  ASSERT_EQ(pages.size(), 4u);
  EXPECT_EQ(dialog.windowTitle(), "Vantrel Getting Started");
  EXPECT_EQ(dialog.width(), 760);

  struct Expect {
    const char* step;
    const char* title;
    bool back_enabled;
    const char* forward;
    bool support;
  };
  const Expect expected[] = {
      {"Step 1 of 4", "Welcome to Vantrel", false, "Next", false},
      {"Step 2 of 4", "Build Your Cue Project", true, "Next", false},
      {"Step 3 of 4", "Run It Live", true, "Next", false},
      {"Step 4 of 4", "Created by Halberwick", true, "Finish", true},
  };
  // Compares the dialog with the literal table and with the page data it should display. The
  // support card check uses isVisible, which is true only while the dialog itself is on screen.
  auto check_page = [&](int index) {
    SCOPED_TRACE(index);
    const Expect& e = expected[index];
    EXPECT_EQ(dialog.page_index(), index);
    EXPECT_EQ(dialog.step_label()->text(), e.step);
    EXPECT_EQ(dialog.title_label()->text(), e.title);
    EXPECT_EQ(to_std_string(dialog.intro_label()->text()), pages[index].intro);
    EXPECT_EQ(dialog.bullet_texts(), std::vector<std::string>(pages[index].bullets.begin(),
                                                              pages[index].bullets.end()));
    EXPECT_EQ(dialog.back_button()->isEnabled(), e.back_enabled);
    EXPECT_EQ(dialog.next_button()->text(), e.forward);
    EXPECT_EQ(dialog.support_card()->isVisible(), e.support);
  };
  check_page(0);
  // Back on the first page stays there.
  dialog.go_back();
  check_page(0);
  for (int i = 1; i < 4; ++i) {
    QTest::mouseClick(dialog.next_button(), Qt::LeftButton);
    QTest::qWait(30);
    check_page(i);
  }
  // check_page takes its bullets from walkthrough_pages, so a changed wording would pass there;
  // this pins the text itself.
  EXPECT_EQ(pages[3].bullets[3], "You can visit vantrel.example.org, contact support, or open the "
                                 "donation page from this screen at any time.");
  // Measured on the last page with the support card showing, as the baseline for the shrink check
  // after going back.
  const int last_height = dialog.height();

  QTest::mouseClick(dialog.back_button(), Qt::LeftButton);
  QTest::qWait(30);
  check_page(2);
  EXPECT_LT(dialog.height(), last_height) << "the window shrinks to the page without the card";

  for (int i = 0; i < 2; ++i) QTest::mouseClick(dialog.next_button(), Qt::LeftButton);
  ASSERT_EQ(dialog.page_index(), 3);
  QTest::mouseClick(dialog.next_button(), Qt::LeftButton);  // Finish
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_FALSE(dialog.has_result());
}

TEST_F(HelpDialogTest, WalkthroughSupportCardRunsTheLinksItWasGiven) {
  std::vector<std::string> calls;
  HelpLinks links{[&] { calls.push_back("website"); }, [&] { calls.push_back("support"); },
                  [&] { calls.push_back("donate"); }};
  WalkthroughDialog dialog(parent_.get(), BrandingImages{}, links);
  show(dialog);
  // Three steps lead from index 0 to index 3, the page whose support card holds these buttons and
  // links.
  for (int i = 0; i < 3; ++i) dialog.go_next();
  QTest::qWait(30);
  for (const char* text : {"Visit vantrel.example.org", "Email Support", "Donate"}) {
    QPushButton* button = button_with_text(&dialog, text);
    ASSERT_NE(button, nullptr) << text;
    QTest::mouseClick(button, Qt::LeftButton);
  }
  for (const char* text : {"vantrel.example.org", "support@vantrel.example.org",
                           "vantrel.example.org/donate.html"}) {
    ClickableLabel* link = link_with_text(&dialog, text);
    ASSERT_NE(link, nullptr) << text;
    QTest::mouseClick(link, Qt::LeftButton);
  }
  // Three buttons and then three links give six entries. A click that ran its action twice would
  // make the list longer and fail.
  EXPECT_EQ(calls, (std::vector<std::string>{"website", "support", "donate", "website", "support",
                                             "donate"}));
  EXPECT_TRUE(recorder_.urls.empty()) << "the handed-in actions replace the browser";
}

TEST_F(HelpDialogTest, DialogsWithoutActionsOpenTheAddressesThemselves) {
  {
    WalkthroughDialog dialog(parent_.get(), BrandingImages{});
    show(dialog);
    for (int i = 0; i < 3; ++i) dialog.go_next();
    QTest::qWait(30);
    for (const char* text : {"Visit vantrel.example.org", "Email Support", "Donate"}) {
      QTest::mouseClick(button_with_text(&dialog, text), Qt::LeftButton);
    }
  }
  {
    AboutDialog dialog(parent_.get(), BrandingImages{});
    show(dialog);
    QTest::mouseClick(link_with_text(&dialog, "support@vantrel.example.org"), Qt::LeftButton);
    QTest::mouseClick(dialog.website_button(), Qt::LeftButton);
    QTest::mouseClick(dialog.donate_button(), Qt::LeftButton);
  }
  // The walkthrough is clicked in the order website, support, donate, but the About dialog starts
  // with the support link, so the mail address comes third from the end.
  EXPECT_EQ(recorder_.urls,
            (std::vector<std::string>{APP_WEBSITE, "mailto:" + APP_SUPPORT_EMAIL, APP_DONATE_URL,
                                      "mailto:" + APP_SUPPORT_EMAIL, APP_WEBSITE, APP_DONATE_URL}));
}

// Only a leading http or https scheme is removed. In the fourth case the scheme stands at the end,
// so just its two slashes go and "https:" remains; the ftp address comes back unchanged.
TEST(ShortWebAddress, DropsTheSchemeAndTrailingSlashesOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://vantrel.example.org/", "vantrel.example.org"},
      {"http://vantrel.example.org//", "vantrel.example.org"},
      {"https://vantrel.example.org/donate.html", "vantrel.example.org/donate.html"},
      {"vantrel.example.org/https://", "vantrel.example.org/https:"},
      {"ftp://vantrel.example.org", "ftp://vantrel.example.org"},
  };
  for (const auto& [address, shown] : cases) EXPECT_EQ(short_web_address(address), shown) << address;
  EXPECT_EQ(short_website_text(), "vantrel.example.org");
  EXPECT_EQ(short_donate_text(), "vantrel.example.org/donate.html");
}

TEST_F(HelpDialogTest, AboutShowsTheMakerAndStaysOpenForAnUpdateCheck) {
  int checks = 0;
  // The callback holds a reference to checks, so the counter is declared before the dialog and
  // outlives it.
  AboutDialog dialog(parent_.get(), BrandingImages{}, {}, [&] { ++checks; });
  show(dialog);
  EXPECT_EQ(dialog.windowTitle(), "About Vantrel");
  EXPECT_EQ(dialog.width(), 620);
  // Without images the maker is named in text.
  auto* creator = qobject_cast<QLabel*>(dialog.creator_value());
  ASSERT_NE(creator, nullptr);
  EXPECT_EQ(creator->text(), "Halberwick");
  EXPECT_TRUE(creator->pixmap().isNull());
  EXPECT_EQ(link_texts(&dialog),
            (std::vector<std::string>{"vantrel.example.org", "support@vantrel.example.org",
                                      "vantrel.example.org/donate.html"}));
  bool version_shown = false;
  // Looks through every label for one whose whole text is the version, so this literal has to
  // change with the program's version.
  for (auto* label : dialog.findChildren<QLabel*>()) version_shown |= label->text() == "2.1.0";
  EXPECT_TRUE(version_shown);

  QTest::mouseClick(dialog.check_updates_button(), Qt::LeftButton);
  EXPECT_EQ(checks, 1);
  EXPECT_TRUE(dialog.isVisible());
  QTest::mouseClick(dialog.close_button(), Qt::LeftButton);
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_FALSE(dialog.has_result());
}

TEST_F(HelpDialogTest, BrandingImagesShowWhenGiven) {
  BrandingImages branding;
  QPixmap logo(120, 30);
  logo.fill(Qt::red);
  QPixmap tag(60, 20);
  tag.fill(Qt::blue);
  branding["startup_logo"] = logo;
  branding["about_logo"] = logo;
  branding["creator_logo"] = tag;  // the large tag missing: the small one stands in

  WalkthroughDialog walkthrough(parent_.get(), branding);
  bool logo_shown = false;
  // Copies of a QPixmap share one cacheKey, so this finds the very image handed in, not a
  // lookalike. Labels without a picture give a null pixmap, whose key cannot match.
  for (auto* label : walkthrough.findChildren<QLabel*>()) {
    logo_shown |= label->pixmap().cacheKey() == logo.cacheKey();
  }
  EXPECT_TRUE(logo_shown);

  int opened = 0;
  // Only the first action, the website one, is supplied, so the count shows where a click on the
  // maker's picture leads.
  AboutDialog about(parent_.get(), branding, {[&] { ++opened; }, {}, {}});
  show(about);
  auto* creator = qobject_cast<ClickableLabel*>(about.creator_value());
  ASSERT_NE(creator, nullptr);
  EXPECT_EQ(creator->pixmap().cacheKey(), tag.cacheKey());
  QTest::mouseClick(creator, Qt::LeftButton);
  EXPECT_EQ(opened, 1);
}

TEST_F(HelpDialogTest, EveryPageFitsTheSmallestScreenWithItsButtonsInView) {
  // The fatal check that follows makes sure the limit really is 560, since a larger screen would
  // let the height checks pass without proving anything.
  const int screen_height = parent_->screen()->availableGeometry().height();
  ASSERT_EQ(screen_height, 560);
  WalkthroughDialog walkthrough(parent_.get(), BrandingImages{});
  show(walkthrough);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(walkthrough.height(), screen_height);
    // The footer lies inside the dialog.
    const QPoint bottom = walkthrough.next_button()->mapTo(&walkthrough, QPoint(0, walkthrough.next_button()->height()));
    // mapTo gives the button's lower edge in dialog coordinates, so this fails if the footer is
    // pushed below the window's edge.
    EXPECT_LE(bottom.y(), walkthrough.height());
    // Leaves before another step forward, because the scroll bar check after the loop needs the
    // last page still on screen.
    if (i == 3) break;
    walkthrough.go_next();
    QTest::qWait(30);
  }
  // The last page is taller than the screen allows: its body scrolls.
  EXPECT_TRUE(walkthrough.scroll_area()->verticalScrollBar()->isVisible());
  AboutDialog about(parent_.get(), BrandingImages{});
  show(about);
  EXPECT_LE(about.height(), screen_height);
}

}  // namespace
}  // namespace vantrel

#include "moc_url_recorder.cpp"
