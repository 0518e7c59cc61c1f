// Help, updates and links: the walkthrough, About, the maker's links and the
// update check, which runs on a worker thread and reports through the poll.
#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QUrl>

#include <mutex>
#include <thread>

#include "core/storage/project_manager.h"
#include "ui/dialogs/help_links.h"
#include "ui/app/vantrel_app.h"
#include "ui/dialogs/about_dialog.h"
#include "ui/dialogs/walkthrough_dialog.h"
#include "ui/qt_text.h"

namespace vantrel {

// Shows the walkthrough and About dialogs, opens the links and runs the update check on a detached
// thread. The worker holds this shared link rather than the window itself: it hands its result
// over through the app pointer while holding the mutex, and once _detach_update_worker has cleared
// the pointer a late result is dropped. A delivered result waits in a queue until
// _deliver_update_result takes it and _finish_update_check resets the busy state that
// check_for_updates set.
struct VantrelApp::UpdateWorkerLink {
  std::mutex mutex;
  VantrelApp* app = nullptr;  // cleared when the window goes
};

void VantrelApp::show_walkthrough() {
  {
    WalkthroughDialog dialog(this, branding_images,
                             {[this] { run_guarded("website", [this] { open_website(); }); },
                              [this] { run_guarded("support", [this] { contact_support(); }); },
                              [this] { run_guarded("donate", [this] { open_donate(); }); }});
    dialog.wait_window();
  }
  // However it was closed, this version counts as seen.
  project_manager->settings.walkthrough_version_seen = APP_WALKTHROUGH_VERSION;
  project_manager->save_settings();
}

void VantrelApp::show_about() {
  AboutDialog dialog(this, branding_images,
                     {[this] { run_guarded("website", [this] { open_website(); }); },
                      [this] { run_guarded("support", [this] { contact_support(); }); },
                      [this] { run_guarded("donate", [this] { open_donate(); }); }},
                     [this] { run_guarded("check updates", [this] { check_for_updates(); }); });
  dialog.wait_window();
}

void VantrelApp::open_website() { open_link(this, APP_WEBSITE); }
void VantrelApp::contact_support() { open_link(this, "mailto:" + APP_SUPPORT_EMAIL); }
void VantrelApp::open_donate() { open_link(this, APP_DONATE_URL); }

void VantrelApp::check_for_updates() {
  // The flag stays set until _finish_update_check runs, so a second request starts no second
  // thread, even when a result has arrived but still waits to be shown.
  if (update_check_in_progress) {
    _show_info("Checking for Updates", "Vantrel is already checking for updates.");
    return;
  }
  update_check_in_progress = true;
  _set_busy_cursor(true);
  // One link serves every later check. The worker copies the shared pointer, so the mutex still
  // exists for it after the window has gone.
  if (!update_worker_link_) {
    update_worker_link_ = std::make_shared<UpdateWorkerLink>();
    update_worker_link_->app = this;
  }
  try {
    // Detached: a slow feed never keeps the program from closing.
    std::thread([link = update_worker_link_, url = update_manifest_url, options = update_fetch_options] {
      // The fetch runs without the lock, so closing the window never waits for the network, at
      // most for a handover already under way.
      UpdateCheckResult result =
          ::vantrel::check_for_updates(APP_VERSION, url, UPDATE_CHECK_TIMEOUT_SECONDS, options);
      std::lock_guard lock(link->mutex);
      if (link->app) link->app->push_update_result(std::move(result));
    }).detach();
  } catch (...) {
    // No thread was started, so no result will come to reset the flag and the cursor.
    update_check_in_progress = false;
    _set_busy_cursor(false);
    throw;
  }
}

void VantrelApp::_detach_update_worker() {
  if (!update_worker_link_) return;
  std::lock_guard lock(update_worker_link_->mutex);
  update_worker_link_->app = nullptr;
}

void VantrelApp::_deliver_update_result() {
  // Returning before the take leaves the result queued for a later call.
  if (_dialog_open()) return;
  if (auto result = take_update_result()) _finish_update_check(*result);
}

bool VantrelApp::update_result_waiting() {
  std::lock_guard lock(update_results_mutex_);
  return !update_results_.empty();
}

void VantrelApp::_finish_update_check(const UpdateCheckResult& result) {
  if (window_closed()) return;
  update_check_in_progress = false;
  _set_busy_cursor(false);
  if (!result.success) {
    QMessageBox::warning(this, QStringLiteral("Update Check Unavailable"), to_qstring(result.message));
    return;
  }
  if (!result.update_available) {
    _show_info("Vantrel is Up to Date", result.message);
    return;
  }
  std::string text = "Current version: " + result.current_version + "\nLatest version: " +
                     result.latest_version;
  if (!result.published_at.empty()) text += "\nPublished: " + result.published_at;
  if (!result.release_notes.empty()) text += "\n\nWhat's new:\n" + result.release_notes;
  text += "\n\nOpen the download page now?";
  if (_ask_yes_no("Vantrel Update Available", text)) {
    // A result without a download address falls back to the website.
    open_link(this, result.download_url.empty() ? APP_WEBSITE : result.download_url);
  }
}

}  // namespace vantrel
