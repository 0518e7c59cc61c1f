#pragma once
// Runs one long operation (a portable export or import) on a worker thread
// behind an animated bar. The operator cannot close it before the work ends,
// but can still silence all audio from it, since it holds the input grab.
#include <any>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "ui/dialogs/modal_dialog.h"

class QLabel;
class QPushButton;
class QTimer;

namespace vantrel {

// A bar that sweeps a block back and forth, one step per tick: the operator
// sees the window is alive although no fraction of the work is known.
class IndeterminateBar : public QWidget {
  Q_OBJECT
 public:
  explicit IndeterminateBar(QWidget* parent);
  void step();
  int steps_taken() const { return steps_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int steps_ = 0;
};

class BackgroundTaskDialog : public ModalDialog {
  Q_OBJECT
 public:
  static constexpr int WIDTH = 560;
  static constexpr int POLL_MS = 80;
  static constexpr int PROGRESS_STEP_MS = 20;

  // What the work returns; it fails by throwing (std::exception's text is
  // the message).
  using Work = std::function<std::any()>;

  // The work starts at once. `stop_audio` backs the button that silences the
  // live cue and the preview.
  BackgroundTaskDialog(QWidget* parent, const QString& title, const QString& message, Work work,
                       std::function<void()> stop_audio);
  ~BackgroundTaskDialog() override;

  // Non-empty when the work failed. Read it first.
  const std::string& error() const { return error_; }
  // The window's close button only sounds the bell.
  void cancel() override;

  QPushButton* stop_button() const { return stop_button_; }
  IndeterminateBar* progress_bar() const { return bar_; }

 private:
  struct Outcome;
  struct Channel;
  void _poll();

  std::shared_ptr<Channel> channel_;
  std::thread worker_;
  std::string error_;
  std::function<void()> stop_audio_;
  IndeterminateBar* bar_ = nullptr;
  QPushButton* stop_button_ = nullptr;
  QTimer* poll_job_ = nullptr;
  QTimer* progress_job_ = nullptr;
};

// The message of a failed worker; never empty.
std::string worker_failure_text(const std::exception_ptr& failure);

// Called first on a worker thread: its CPU and disk work yields to the
// playback threads and the event loop, so long file work cannot starve the
// live cue on a machine with few cores.
void lower_worker_priority();

}  // namespace vantrel
