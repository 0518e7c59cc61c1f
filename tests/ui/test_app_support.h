#pragma once
// Helpers for tests of the main window and its screens: one QApplication for
// the process, a throw-away data folder (APPDATA points into it while the
// object lives), and a script of answers for modal dialogs and message boxes,
// driven from a timer while the code under test waits in its nested loop.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QMenu>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "leak_suppressions.h"
#include "test_support.h"
#include "ui/qt_text.h"

// Weak, so a test that also includes the audio helpers gets theirs (the same
// list).
#ifndef VANTREL_ASAN_HOOKS_DEFINED
#define VANTREL_ASAN_HOOKS_DEFINED
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() {
  return VANTREL_LSAN_SUPPRESSIONS;
}
extern "C" __attribute__((weak)) const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}
#endif

namespace vantrel::testing {

inline QApplication& test_app() {
  static int argc = 1;
  static char name[] = "vantrel-ui-test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    return new QApplication(argc, argv);
  }();
  return *app;
}

// A data folder of its own: APPDATA is set to a temporary folder for as long
// as the object lives, so the real one is never touched.
class TempAppData {
 public:
  TempAppData() {
    const char* old = std::getenv("APPDATA");
    if (old) previous_ = old;
    ::setenv("APPDATA", dir_.path().c_str(), 1);
  }
  ~TempAppData() {
    if (previous_) {
      ::setenv("APPDATA", previous_->c_str(), 1);
    } else {
      ::unsetenv("APPDATA");
    }
  }
  std::filesystem::path data_folder() const { return dir_ / "Vantrel"; }

 private:
  TempDir dir_;
  std::optional<std::string> previous_;
};

// The dialog in front: a modal one, or a dialog opened without modality over
// the main window (which then holds the rest of itself from the operator).
inline QWidget* front_dialog() {
  if (QWidget* modal = QApplication::activeModalWidget()) return modal;
  QWidget* open = nullptr;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top->isVisible() && top->inherits("vantrel::ModalDialog")) open = top;
  }
  return open;
}

// Answers modal windows in the order they open. Each handler receives the
// modal widget; every message box seen is recorded as "title: text".
class ModalScript {
 public:
  using Handler = std::function<void(QWidget*)>;

  ModalScript() {
    timer_.setInterval(15);
    QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
    timer_.start();
  }

  void then(Handler handler) { handlers_.push_back(std::move(handler)); }
  // Presses the message box button with this standard role.
  void then_answer(QMessageBox::StandardButton button) {
    then([button](QWidget* widget) {
      auto* box = qobject_cast<QMessageBox*>(widget);
      if (!box) return;
      if (QAbstractButton* b = box->button(button)) {
        b->click();
      } else {
        box->close();
      }
    });
  }
  bool all_used() const { return handlers_.empty(); }
  const std::vector<std::string>& boxes() const { return boxes_; }

 private:
  void poll() {
    QWidget* modal = front_dialog();
    if (!modal || modal == last_.data() || handlers_.empty()) return;
    last_ = modal;
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      boxes_.push_back(to_std_string(box->windowTitle()) + ": " + to_std_string(box->text()));
    }
    Handler handler = std::move(handlers_.front());
    handlers_.pop_front();
    handler(modal);
  }

  QTimer timer_;
  std::deque<Handler> handlers_;
  QPointer<QWidget> last_;
  std::vector<std::string> boxes_;
};

// Opens the dialog that `item` of the window's `menu` shows and hands it to
// `use` while it is open; closes it after unless `use` did.
template <class Dialog, class App>
void with_menu_dialog(App& app, const QString& menu, const QString& item, const std::function<void(Dialog&)>& use) {
  ModalScript script;
  script.then([&](QWidget* widget) {
    auto* dialog = qobject_cast<Dialog*>(widget);
    ASSERT_NE(dialog, nullptr);
    use(*dialog);
    if (dialog->isVisible()) dialog->close_button()->click();
  });
  QAction* action = nullptr;
  for (QAction* a : app.menu(menu)->actions()) {
    if (a->text() == item) action = a;
  }
  ASSERT_NE(action, nullptr);
  action->trigger();
  EXPECT_TRUE(script.all_used());
}

// Processes events until `done` holds or a generous limit passes (a guard
// against hangs, not a speed check).
inline bool wait_until(const std::function<bool()>& done, int limit_ms = 20000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > limit_ms) return false;
    QTest::qWait(10);
  }
  return true;
}

}  // namespace vantrel::testing
