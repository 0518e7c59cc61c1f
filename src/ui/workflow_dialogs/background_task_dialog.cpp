/*
 * Runs one piece of work on its own thread while a modal dialog shows a moving bar. The worker
 * leaves a result or an error text in a mutex-guarded channel, and a timer on the event loop looks
 * there until it finds one. That poll joins the thread, stops the bar and finishes the dialog, so
 * the widgets here are handled outside the worker. Neither the stop button nor cancel() ends the
 * work.
 */
#include "ui/workflow_dialogs/background_task_dialog.h"

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>
#if defined(__linux__)
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif
#include <mutex>
#include <optional>

#include "ui/theme.h"

namespace vantrel {

namespace {
constexpr int BAR_HEIGHT = 14;
// Steps for the block to cross the track once.
constexpr int SWEEP_STEPS = 60;
constexpr const char* UNKNOWN_FAILURE = "The operation stopped with an unexpected error.";
}  // namespace

// Needs a non-null pointer, as rethrowing a null one is undefined. An exception with an empty
// message, or one not derived from std::exception, ends at the general text, so the returned text
// is never empty.
std::string worker_failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& exc) {
    const std::string text = exc.what();
    if (!text.empty()) return text;
  } catch (...) {
  }
  return UNKNOWN_FAILURE;
}

// Acts on the calling thread, so it has to be called from inside the worker. On other platforms it
// does nothing.
void lower_worker_priority() {
#if defined(__linux__)
  // Per-thread on Linux: a nice value and a best-effort I/O priority, both
  // the lowest of their normal class. Failure leaves the defaults.
  const auto thread_id = static_cast<id_t>(::syscall(SYS_gettid));
  (void)::setpriority(PRIO_PROCESS, thread_id, 10);
  // The C library has no wrapper for this call, so its constants are spelled out here. The class
  // sits above bit 13 and the level below it: (2 << 13) | 7 is 16391.
  constexpr int IOPRIO_WHO_PROCESS = 1;
  constexpr int IOPRIO_CLASS_BE = 2;
  constexpr int IOPRIO_CLASS_SHIFT = 13;
  (void)::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, static_cast<int>(thread_id),
                  (IOPRIO_CLASS_BE << IOPRIO_CLASS_SHIFT) | 7);
#endif
}

// ------------------------------------------------------------ IndeterminateBar

IndeterminateBar::IndeterminateBar(QWidget* parent) : QWidget(parent) {
  setFixedHeight(BAR_HEIGHT);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize IndeterminateBar::sizeHint() const { return {200, BAR_HEIGHT}; }

void IndeterminateBar::step() {
  ++steps_;
  update();
}

// The position follows from `steps_` alone. At a width of 200 the track is 199 wide, the block 39
// and the travel 160; step 30 puts the block at 80, and so does step 90 on the way back.
void IndeterminateBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // An outline drawn with a one-pixel pen reaches one pixel past the rectangle's width and height,
  // so the rectangle is shrunk to keep it inside the widget.
  const QRect track = rect().adjusted(0, 0, -1, -1);
  painter.setPen(theme_color("line"));
  painter.setBrush(theme_color("bg"));
  painter.drawRect(track);
  // The lower bounds keep the block visible and the travel positive on a very narrow bar.
  const int block = std::max(track.width() / 5, 8);
  const int travel = std::max(track.width() - block, 1);
  // Back and forth: 0 → SWEEP_STEPS → 0.
  const int phase = steps_ % (2 * SWEEP_STEPS);
  const int along = phase <= SWEEP_STEPS ? phase : 2 * SWEEP_STEPS - phase;
  const int x = track.left() + travel * along / SWEEP_STEPS;
  painter.fillRect(QRect(x + 1, track.top() + 1, block - 1, track.height() - 1),
                   theme_color("accent"));
}

// ------------------------------------------------------- BackgroundTaskDialog

struct BackgroundTaskDialog::Outcome {
  // Work that returns fills `result` and leaves `error` empty; work that throws does the reverse.
  std::any result;
  std::string error;
};

// The hand-over between the worker and the event loop.
struct BackgroundTaskDialog::Channel {
  // Guards `outcome`, which stays empty while the work is running.
  std::mutex mutex;
  std::optional<Outcome> outcome;
};

BackgroundTaskDialog::BackgroundTaskDialog(QWidget* parent, const QString& title,
                                           const QString& message, Work work,
                                           std::function<void()> stop_audio)
    : ModalDialog(parent, title, WIDTH),
      channel_(std::make_shared<Channel>()),
      stop_audio_(std::move(stop_audio)) {
  QVBoxLayout* body = container_layout();
  QLabel* text = make_label(message, body_font(12), "text", container());
  text->setWordWrap(true);
  text->setMaximumWidth(510);
  body->addWidget(text);
  body->addSpacing(20);
  bar_ = new IndeterminateBar(container());
  body->addWidget(bar_);
  body->addSpacing(20);
  QLabel* keep_open = make_label(QStringLiteral("Please keep Vantrel open until this finishes."),
                                 body_font(10), "muted", container());
  keep_open->setWordWrap(true);
  body->addWidget(keep_open);
  body->addSpacing(16);
  stop_button_ =
      make_button(QStringLiteral("Stop live audio and preview"), "secondary", false, container());
  auto* row = new QHBoxLayout();
  row->addWidget(stop_button_);
  row->addStretch(1);
  body->addLayout(row);
  connect(stop_button_, &QPushButton::clicked, this, [this] {
    if (stop_audio_) stop_audio_();
  });

  progress_job_ = new QTimer(this);
  progress_job_->setInterval(PROGRESS_STEP_MS);
  connect(progress_job_, &QTimer::timeout, bar_, &IndeterminateBar::step);
  progress_job_->start();

  // The worker sees only the channel and what `work` captured.
  worker_ = std::thread([channel = channel_, work = std::move(work)] {
    // Called first, so that the work itself already runs at the lower priority.
    lower_worker_priority();
    Outcome outcome;
    try {
      outcome.result = work();
    } catch (...) {
      // Nothing may escape here: an exception leaving a thread's function terminates the program.
      outcome.error = worker_failure_text(std::current_exception());
    }
    // Locked only after the work has ended, so a poll never waits for the work itself.
    std::lock_guard lock(channel->mutex);
    channel->outcome = std::move(outcome);
  });

  poll_job_ = new QTimer(this);
  // Single-shot, so _poll() must rearm it; once an outcome has been found, no further poll
  // follows.
  poll_job_->setSingleShot(true);
  connect(poll_job_, &QTimer::timeout, this, [this] { _poll(); });
  poll_job_->start(POLL_MS);
}

BackgroundTaskDialog::~BackgroundTaskDialog() {
  // The dialog only closes once the work has ended, so this never waits long;
  // a dialog destroyed unshown still lets its work finish.
  if (worker_.joinable()) worker_.join();
}

void BackgroundTaskDialog::_poll() {
  std::optional<Outcome> outcome;
  {
    std::lock_guard lock(channel_->mutex);
    // Takes the outcome out under the lock; everything after runs without it.
    outcome.swap(channel_->outcome);
  }
  if (!outcome) {
    poll_job_->start(POLL_MS);
    return;
  }
  // The worker has already stored its outcome, so this join is brief. It also leaves the
  // destructor nothing to join.
  if (worker_.joinable()) worker_.join();
  progress_job_->stop();
  // Set before finishing, because failed work also finishes the dialog, with an empty result; the
  // error text is what tells the two apart.
  error_ = outcome->error;
  finish(std::move(outcome->result));
}

// Only beeps: the dialog stays open until _poll() finds an outcome.
void BackgroundTaskDialog::cancel() { QApplication::beep(); }

}  // namespace vantrel
