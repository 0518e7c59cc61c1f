#include "ui/dialogs/modal_dialog.h"

#include <QEventLoop>

#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLayout>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/theme.h"

namespace vantrel {

namespace {
// The container's 20 px inner margin sits inside its 1 px outline.
constexpr int CONTAINER_MARGIN = 20;
}  // namespace

ModalDialog::ModalDialog(QWidget* parent, const QString& title, int width)
    : QDialog(parent), dialog_width_(width) {
  setWindowTitle(title);
  setWindowModality(Qt::ApplicationModal);
  setSizeGripEnabled(false);
  setObjectName(QStringLiteral("vantrelDialog"));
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

ModalDialog::~ModalDialog() = default;

void ModalDialog::wait_window() {
  if (closing_) return;
  if (windowModality() != Qt::NonModal) {
    exec();
    return;
  }
  // Made non-modal by its caller, which then keeps the rest of its window
  // from the operator itself; the call still returns only once it closes.
  QEventLoop loop;
  connect(this, &QDialog::finished, &loop, &QEventLoop::quit);
  show();
  if (isVisible() && !closing_) loop.exec(QEventLoop::DialogExec);
}

void ModalDialog::cancel() {
  result_.reset();
  closing_ = true;
  QDialog::done(QDialog::Rejected);
}

void ModalDialog::finish(std::any value) {
  result_ = std::move(value);
  closing_ = true;
  QDialog::done(QDialog::Accepted);
}

QPoint ModalDialog::centred_position(int parent_x, int parent_y, int parent_width,
                                     int dialog_width) {
  const int difference = parent_width - dialog_width;
  // Floor division, also for a parent narrower than the dialog.
  const int half = difference >= 0 ? difference / 2 : -((-difference + 1) / 2);
  return {parent_x + std::max(half, MIN_LEFT_OFFSET), parent_y + TOP_OFFSET};
}

void ModalDialog::center_window() {
  if (QLayout* lay = layout()) lay->activate();
  int height = sizeHint().height();
  if (QLayout* lay = layout(); lay != nullptr && lay->hasHeightForWidth()) {
    height = std::max(height, lay->totalHeightForWidth(dialog_width_));
  }
  height = std::max(height, minimumSizeHint().height());
  setFixedSize(dialog_width_, height);
  QWidget* parent = parentWidget();
  if (parent == nullptr) return;
  const QPoint origin = parent->mapToGlobal(QPoint(0, 0));
  move(centred_position(origin.x(), origin.y(), parent->width(), dialog_width_));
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
