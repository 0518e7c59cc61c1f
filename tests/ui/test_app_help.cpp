// The help side of the main window: the walkthrough at first start and from
// the menu, the maker's links (caught through QDesktopServices' URL
// handlers), and the update check against the loopback HTTPS server, with
// every result box.
#include <gtest/gtest.h>

#include <QAction>
#include <QDesktopServices>
#include <QMenu>
#include <QPushButton>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/model/json_io.h"
#include "core/storage/project_manager.h"
#include "https_server.h"
#include "test_app_support.h"
#include "ui/app/vantrel_app.h"
#include "ui/dialogs/about_dialog.h"
#include "ui/dialogs/walkthrough_dialog.h"
#include "url_recorder.h"

namespace vantrel {
namespace {

using testing::ModalScript;
using testing::TempAppData;
using testing::wait_until;

// Each test gets its own data folder, URL recorder and window, while the HTTPS server is shared,
// so served files and logged requests carry over from test to test and file names have to stay
// distinct. A test calls start() first, because trigger() and use_server() reach through app_.
// Dialogs are answered by a ModalScript whose timer fires while the window's code or wait_until()
// runs the event loop.
class AppHelpTest : public ::testing::Test {
 protected:
  // One server for the suite: making its certificates takes seconds.
  static void SetUpTestSuite() { server = new testing::LoopbackHttpsServer(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    // Creates the process's one QApplication on the first call; start() cannot build a window
    // without it.
    testing::test_app();
  }
  void TearDown() override {
    // app_ is null when a test never called start(). A result that is already waiting ends the
    // wait too, because the worker has delivered it even if no box has shown it.
    if (app_) {
      // Leave no worker waiting on a window that is gone.
      wait_until([this] { return !app_->update_check_in_progress || app_->update_result_waiting(); });
    }
    app_.reset();
  }

  // The settings file is written before the window is constructed, so the window starts with the
  // wanted walkthrough state. The default of 1 keeps the walkthrough closed; otherwise it would be
  // the first dialog a ModalScript sees and would use up a handler meant for another one.
  VantrelApp& start(int walkthrough_seen = 1) {
    std::filesystem::create_directories(data_.data_folder());
    testing::write_file_bytes(data_.data_folder() / "settings.json",
                              dump_json(Json{{"walkthrough_version_seen", walkthrough_seen}}));
    app_ = std::make_unique<VantrelApp>();
    app_->show();
    return *app_;
  }
  Json read_settings() { return read_json_file(data_.data_folder() / "settings.json"); }
  // Matches the item's exact text. FAIL() returns from this helper only, so the calling test
  // carries on after a missing item.
  void trigger(const QString& menu, const QString& item) {
    for (QAction* action : app_->menu(menu)->actions()) {
      if (action->text() == item) {
        action->trigger();
        return;
      }
    }
    FAIL() << "no menu item " << item.toStdString();
  }
  // Points the window's update check at the loopback server.
  void use_server(const std::string& path) {
    // Both values are set on the live window, so this goes after start() and before the check. The
    // server makes its own certificates, so the fetch needs their CA file to accept the
    // connection.
    app_->update_manifest_url = server->url(path);
    app_->update_fetch_options.extra_ca_file = server->ca_file();
  }

  // Declared first and so destroyed last: APPDATA points to the temporary folder until the
  // recorder and the window are gone.
  TempAppData data_;
  testing::UrlRecorder recorder_;
  static inline testing::LoopbackHttpsServer* server = nullptr;
  std::unique_ptr<VantrelApp> app_;
};

TEST_F(AppHelpTest, WalkthroughOpensOnFirstStartAndCountsAsSeenHoweverClosed) {
  // Closed with the window's close button.
  ModalScript script;
  bool shown = false;
  script.then([&](QWidget* modal) {
    shown = qobject_cast<WalkthroughDialog*>(modal) != nullptr;
    modal->close();
  });
  // The script is set up before this call because the walkthrough opens by itself, after a delay,
  // once events are processed.
  VantrelApp& app = start(/*walkthrough_seen=*/0);
  ASSERT_TRUE(wait_until([&] { return script.all_used(); }));
  EXPECT_TRUE(shown);
  // Polls the file on disk, since the save may come after the dialog closes. The fallback of 0
  // makes a missing key count as not saved yet.
  ASSERT_TRUE(wait_until([&] { return read_settings().value("walkthrough_version_seen", 0) == 1; }));
  EXPECT_EQ(app.project_manager->settings.walkthrough_version_seen, 1);
}

TEST_F(AppHelpTest, WalkthroughStaysAwayOnceSeenAndOpensFromTheMenu) {
  VantrelApp& app = start(/*walkthrough_seen=*/1);
  // Well past the first-start delay, nothing has opened.
  QTest::qWait(VantrelApp::WALKTHROUGH_DELAY_MS * 3);
  EXPECT_EQ(vantrel::testing::front_dialog(), nullptr);

  // Settings say "not seen" again; finishing it from the menu records it.
  app.project_manager->settings.walkthrough_version_seen = 0;
  ModalScript script;
  script.then([](QWidget* modal) {
    auto* dialog = qobject_cast<WalkthroughDialog*>(modal);
    ASSERT_NE(dialog, nullptr);
    for (int i = 0; i < 4; ++i) dialog->next_button()->click();  // ... Finish
  });
  // The dialog runs its own event loop inside this call, which lets the script's timer click
  // through it, so the next line needs no wait.
  trigger("Help", "Getting Started");
  EXPECT_TRUE(script.all_used());
  EXPECT_EQ(read_settings()["walkthrough_version_seen"], 1);
}

TEST_F(AppHelpTest, LinksOpenTheMakersAddresses) {
  VantrelApp& app = start();
  app.open_website();
  app.contact_support();
  app.open_donate();
  trigger("Help", "Donate to Halberwick");
  // The About dialog hands the controller's links on.
  ModalScript script;
  script.then([](QWidget* modal) {
    auto* about = qobject_cast<AboutDialog*>(modal);
    ASSERT_NE(about, nullptr);
    about->website_button()->click();
    about->close_button()->click();
  });
  trigger("Help", "About Vantrel");
  // The order follows the calls above. The donate address appears twice, once from the direct call
  // and once from the menu, and the last website address comes from the About button.
  EXPECT_EQ(recorder_.urls,
            (std::vector<std::string>{"https://vantrel.example.org", "mailto:support@vantrel.example.org",
                                      "https://vantrel.example.org/donate.html",
                                      "https://vantrel.example.org/donate.html",
                                      "https://vantrel.example.org"}));
}

// With no browser or mail program to start, the link says so and shows
// its address instead of doing nothing visible.
TEST_F(AppHelpTest, ALinkWithNoBrowserToOpenItSaysSoAndShowsTheAddress) {
  VantrelApp& app = start();
  // Removes the handlers that would catch these schemes, so opening a link is left to the
  // platform.
  for (const char* scheme : {"https", "http", "mailto"}) QDesktopServices::unsetUrlHandler(scheme);
  ModalScript script;
  script.then_answer(QMessageBox::Ok);
  script.then_answer(QMessageBox::Ok);
  app.open_website();
  app.contact_support();
  // The web box shows the full address, while the mail box drops the "mailto:" scheme.
  EXPECT_EQ(script.boxes(),
            (std::vector<std::string>{
                "Link Not Opened: No web browser could be started. Open this address in a browser:\n\n"
                "https://vantrel.example.org",
                "Link Not Opened: No email program could be started. Write to this address:\n\n"
                "support@vantrel.example.org"}));
}

// One run of the update check: what the server returns, the button pressed in the result box, the
// box as "title: text", and the addresses opened afterwards.
struct UpdateCase {
  const char* name;
  std::string manifest;  // served as the file; empty: the path below as is
  std::string path;
  QMessageBox::StandardButton answer;
  std::string box;
  std::vector<std::string> opened;
};

TEST_F(AppHelpTest, UpdateCheckShowsEveryResult) {
  const std::string dl = R"("download_url": "https://example.org/vantrel-2.2.zip")";
  // The boxes name 2.1.0 as the running version, so a version change has to be carried into these
  // cases. Version "3" shows that a single number compares as newer than 2.1.0, and that the
  // published and notes parts vanish when the manifest lacks them. Inside the raw strings \n stays
  // an escape for the JSON parser, while in the expected boxes it is a real line break.
  const std::vector<UpdateCase> cases = {
      {"up_to_date", R"({"version": "2.1.0", )" + dl + "}", "", QMessageBox::Ok,
       "Vantrel is Up to Date: You already have the latest Vantrel version installed (2.1.0).", {}},
      {"newer_with_notes_and_date",
       R"({"version": "2.2.0", )" + dl + R"(, "notes": "Faster start.\nSafer fades.", "published_at": "2026-12-01"})",
       "", QMessageBox::Yes,
       "Vantrel Update Available: Current version: 2.1.0\nLatest version: 2.2.0\nPublished: "
       "2026-12-01\n\nWhat's new:\nFaster start.\nSafer fades.\n\nOpen the download page now?",
       {"https://example.org/vantrel-2.2.zip"}},
      {"newer_bare_declined", R"({"version": "3", )" + dl + "}", "", QMessageBox::No,
       "Vantrel Update Available: Current version: 2.1.0\nLatest version: 3\n\nOpen the download "
       "page now?",
       {}},
      {"server_error", "", "/status/503", QMessageBox::Ok,
       "Update Check Unavailable: Vantrel could not reach the update feed. The server returned 503.", {}},
      {"not_json", "<html>maintenance</html>", "", QMessageBox::Ok,
       "Update Check Unavailable: Vantrel found the update feed, but it could not read the response.", {}},
  };
  VantrelApp& app = start();
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // One window and one recorder serve all the cases, so addresses from the previous case have to
    // go.
    recorder_.urls.clear();
    std::string path = c.path;
    if (!c.manifest.empty()) {
      server->serve(std::string(c.name) + ".json", c.manifest);
      path = "/file/" + std::string(c.name) + ".json";
    }
    use_server(path);
    // A new script for each case, so boxes() holds that case's box alone.
    ModalScript script;
    script.then_answer(c.answer);
    app.check_for_updates();
    EXPECT_TRUE(app.update_check_in_progress);
    // With no override cursor the arrow stands in, so the comparison fails instead of reading
    // through a null pointer.
    EXPECT_EQ(QApplication::overrideCursor() ? QApplication::overrideCursor()->shape() : Qt::ArrowCursor,
              Qt::WaitCursor);
    // The script counts a handler as used before running it, so the wait also asks that no dialog
    // is left in front.
    ASSERT_TRUE(wait_until([&] { return script.all_used() && !vantrel::testing::front_dialog(); }));
    EXPECT_EQ(script.boxes(), std::vector<std::string>{c.box});
    EXPECT_EQ(recorder_.urls, c.opened);
    EXPECT_FALSE(app.update_check_in_progress);
    // Null means that each override cursor set during the check was restored.
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  }
}

TEST_F(AppHelpTest, NewerVersionWithoutDownloadAddressOpensTheWebsite) {
  // The feed check itself refuses a manifest without a safe link, so such a
  // result is handed to the poll directly.
  VantrelApp& app = start();
  UpdateCheckResult result;
  result.success = true;
  result.update_available = true;
  result.current_version = "2.1.0";
  result.latest_version = "2.2.0";
  result.message = "Vantrel 2.2.0 is available.";
  ModalScript script;
  script.then_answer(QMessageBox::Yes);
  // Takes the place of a finished fetch, so no request is made. The result carries no download
  // address, and answering Yes falls back to the website.
  app.push_update_result(result);
  ASSERT_TRUE(wait_until([&] { return script.all_used() && !vantrel::testing::front_dialog(); }));
  EXPECT_EQ(recorder_.urls, std::vector<std::string>{"https://vantrel.example.org"});
}

TEST_F(AppHelpTest, TwoQuickChecksMakeOneRequest) {
  VantrelApp& app = start();
  server->serve("same.json", R"({"version": "2.1.0", "download_url": "https://example.org/d"})");
  use_server("/file/same.json");
  ModalScript script;
  script.then_answer(QMessageBox::Ok);  // "already checking"
  script.then_answer(QMessageBox::Ok);  // the one result
  app.check_for_updates();
  // Runs before the test returns to the event loop, so the first check still counts as in progress
  // and the "already checking" box comes first.
  trigger("Help", "Check for Updates");
  ASSERT_TRUE(wait_until([&] { return script.all_used() && !vantrel::testing::front_dialog(); }));
  EXPECT_EQ(script.boxes(),
            (std::vector<std::string>{
                "Checking for Updates: Vantrel is already checking for updates.",
                "Vantrel is Up to Date: You already have the latest Vantrel version installed (2.1.0)."}));
  const auto requests = server->requests();
  // The server's log covers the whole suite, so only this path, which no other test uses, is
  // counted.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "/file/same.json"), 1);
}

TEST_F(AppHelpTest, ResultOfACheckFromAboutWaitsUntilAboutCloses) {
  VantrelApp& app = start();
  server->serve("newer.json", R"({"version": "2.3.0", "download_url": "https://example.org/d"})");
  use_server("/file/newer.json");
  bool waited_behind_about = false;
  ModalScript script;
  script.then([&](QWidget* modal) {
    auto* about = qobject_cast<AboutDialog*>(modal);
    ASSERT_NE(about, nullptr);
    about->check_updates_button()->click();
    EXPECT_TRUE(about->isVisible());
    // The result arrives while About is open and is not shown over it.
    ASSERT_TRUE(wait_until([&] { return app.update_result_waiting(); }));
    QTest::qWait(200);  // a few polls
    // Both halves matter: About is still the front dialog, and the result has been kept rather
    // than dropped.
    waited_behind_about = vantrel::testing::front_dialog() == about && app.update_result_waiting();
    about->close_button()->click();
  });
  script.then_answer(QMessageBox::No);
  app.show_about();
  ASSERT_TRUE(wait_until([&] { return script.all_used() && !vantrel::testing::front_dialog(); }));
  EXPECT_TRUE(waited_behind_about);
  // About is not a message box and is not recorded, so the one entry is the update box. This also
  // guards the index below, where rfind with position 0 tests for a prefix.
  ASSERT_EQ(script.boxes().size(), 1u);
  EXPECT_EQ(script.boxes()[0].rfind("Vantrel Update Available: ", 0), 0u);
}

}  // namespace
}  // namespace vantrel

#include "moc_url_recorder.cpp"
