/*
 * Shows a fixed-width dialog, blocks the caller in a nested event loop and keeps one std::any as
 * the outcome. Every way out leads to cancel() or finish(), which set the result and closing_
 * before QDialog::done() ends the loop. closing_ is never reset, so an object serves for one
 * showing. Dialogs shown non-modally are also kept in a shared list, which open_over() searches by
 * window.
 */
#include "ui/dialogs/modal_dialog.h"

#include <QEventLoop>
#include <QVariant>

#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLayout>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/theme.h"

namespace vantrel {

namespace {
// The container's 20 px inner margin sits inside its 1 px outline.
constexpr int CONTAINER_MARGIN = 20;

// Event-loop thread only, like every widget.
std::vector<ModalDialog*>& open_non_modal() {
  static std::vector<ModalDialog*> open;
  return open;
}

// Does nothing for a dialog that is not listed, so both wait_window() and the destructor may call
// it.
void forget_open(ModalDialog* dialog) {
  auto& open = open_non_modal();
  open.erase(std::remove(open.begin(), open.end(), dialog), open.end());
}
}  // namespace

ModalDialog::ModalDialog(QWidget* parent, const QString& title, int width)
    : QDialog(parent), dialog_width_(width) {
  setWindowTitle(title);
  setWindowModality(Qt::ApplicationModal);
  setSizeGripEnabled(false);
  setObjectName(QStringLiteral("vantrelDialog"));
  // The selector names this object, so the background does not spread to other dialogs parented to
  // this one, such as message boxes.
  setStyleSheet(QStringLiteral("QDialog#vantrelDialog { background-color: %1; }")
                    .arg(theme_qcolor_text("bg")));

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  container_ = new QFrame(this);
  container_->setObjectName(QStringLiteral("dialogContainer"));
  container_->setStyleSheet(QStringLiteral("QFrame#dialogContainer { background-color: %1;"
                                           " border: 1px solid %2; }")
                                .arg(theme_qcolor_text("panel"), theme_qcolor_text("line")));
  container_layout_ = new QVBoxLayout(container_);
  container_layout_->setContentsMargins(CONTAINER_MARGIN, CONTAINER_MARGIN, CONTAINER_MARGIN,
                                        CONTAINER_MARGIN);
  container_layout_->setSpacing(0);
  outer->addWidget(container_);
  setFixedWidth(width);
}

ModalDialog::~ModalDialog() { forget_open(this); }

std::vector<ModalDialog*> ModalDialog::open_over(const QWidget* window) {
  std::vector<ModalDialog*> over;
  for (ModalDialog* dialog : open_non_modal()) {
    const QWidget* parent = dialog->parentWidget();
    // Compares top-level windows, so a dialog whose parent is a widget deep inside `window` counts
    // too, while one opened over another dialog does not.
    if (parent && parent->window() == window) over.push_back(dialog);
  }
  return over;
}

void ModalDialog::wait_window() {
  // A dialog finished or cancelled before it was shown returns at once and keeps its result.
  if (closing_) return;
  const QWidget* parent = parentWidget();
  // A live cue must stay within reach of Stop and Fade All behind any
  // dialog; a dialog over another dialog keeps the usual modality.
  if (windowModality() == Qt::ApplicationModal && parent &&
      parent->window()->property(LETS_SHOW_CONTROLS_THROUGH).toBool()) {
    setWindowModality(Qt::NonModal);
  }
  if (windowModality() != Qt::NonModal) {
    exec();
    return;
  }
  // Non-modal: the window behind keeps the rest of itself from the operator;
  // the call still returns only once the dialog closes.
  QEventLoop loop;
  connect(this, &QDialog::finished, &loop, &QEventLoop::quit);
  // Listed before show(), so code that runs while the dialog appears already finds it in
  // open_over().
  open_non_modal().push_back(this);
  show();
  // If the dialog closed during show(), finished has already fired and nothing would quit the loop
  // any more, so it must not be started.
  if (isVisible() && !closing_) loop.exec(QEventLoop::DialogExec);
  forget_open(this);
}

void ModalDialog::cancel() {
  result_.reset();
  closing_ = true;
  QDialog::done(QDialog::Rejected);
}

void ModalDialog::finish(std::any value) {
  result_ = std::move(value);
  // Set before done(), so that a close event or reject() caused by the closing does not run
  // cancel() and wipe the result.
  closing_ = true;
  QDialog::done(QDialog::Accepted);
}

// A parent 1000 wide and a dialog of 560 give an offset of 220. A parent of 620 gives 30, which is
// raised to 40, and a narrower parent than the dialog also ends at 40.
QPoint ModalDialog::centred_position(int parent_x, int parent_y, int parent_width,
                                     int dialog_width) {
  const int difference = parent_width - dialog_width;
  // Floor division, also for a parent narrower than the dialog.
  const int half = difference >= 0 ? difference / 2 : -((-difference + 1) / 2);
  return {parent_x + std::max(half, MIN_LEFT_OFFSET), parent_y + TOP_OFFSET};
}

void ModalDialog::fit_height() {
  // Brings the layout up to date first, so the size hint reflects content that has just changed.
  if (QLayout* lay = layout()) lay->activate();
  int height = sizeHint().height();
  if (QLayout* lay = layout(); lay != nullptr && lay->hasHeightForWidth()) {
    // Wrapped text needs more height at a narrow width than the plain size hint tells, so the
    // larger of the two counts.
    height = std::max(height, lay->totalHeightForWidth(dialog_width_));
  }
  height = std::max(height, minimumSizeHint().height());
  setFixedSize(dialog_width_, height);
  if (isVisible()) move(_on_screen(pos()));
}

void ModalDialog::center_window() {
  fit_height();
  QWidget* parent = parentWidget();
  if (parent == nullptr) return;
  const QPoint origin = parent->mapToGlobal(QPoint(0, 0));
  move(_on_screen(centred_position(origin.x(), origin.y(), parent->width(), dialog_width_)));
}

QPoint ModalDialog::_on_screen(QPoint at) const {
  // A tall dialog rises rather than hang below the screen's edge.
  const QWidget* over = parentWidget() ? parentWidget() : this;
  if (const QScreen* screen = over->screen()) {
    const QRect area = screen->availableGeometry();
    const int frame = isVisible() ? frameGeometry().height() - height() : 0;
    // bottom() is the last row inside the area, hence the + 1. On an area from 0 to 1079, a dialog
    // 900 high asked to stand at 300 moves up to 180; one 1200 high would land at -120 and is held
    // at 0, keeping its top in view.
    at.setY(std::max(area.top(), std::min(at.y(), area.bottom() + 1 - height() - frame)));
  }
  return at;
}

std::pair<QPushButton*, QPushButton*> ModalDialog::add_cancel_save_row(
    std::function<void()> on_save) {
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(8);
  buttons->addStretch(1);
  QPushButton* cancel_button = make_button(QStringLiteral("Cancel"), "secondary", false, container_);
  QPushButton* save_button = make_button(QStringLiteral("Save"), "primary", false, container_);
  buttons->addWidget(cancel_button);
  buttons->addWidget(save_button);
  container_layout_->addLayout(buttons);
  connect(cancel_button, &QPushButton::clicked, this, [this] { cancel(); });
  connect(save_button, &QPushButton::clicked, this, std::move(on_save));
  return {cancel_button, save_button};
}

void ModalDialog::showEvent(QShowEvent* event) {
  // Spontaneous show events come from the window system, for example on restoring, and must not
  // move a dialog the user has placed elsewhere.
  if (!event->spontaneous()) center_window();
  QDialog::showEvent(event);
}

void ModalDialog::closeEvent(QCloseEvent* event) {
  if (closing_ || !isVisible()) {
    event->accept();
    return;
  }
  // The window's close button counts as Cancel; a dialog that refuses to be
  // cancelled stays open.
  event->ignore();
  cancel();
}

void ModalDialog::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Escape:
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // Deliberately unbound: a stray key must not close a dialog mid-show.
      event->accept();
      return;
    default:
      QDialog::keyPressEvent(event);
  }
}

void ModalDialog::reject() {
  if (!closing_) cancel();
}

}  // namespace vantrel
