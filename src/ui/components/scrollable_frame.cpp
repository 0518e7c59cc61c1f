#include "ui/components/scrollable_frame.h"

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWindow>

#include "ui/theme.h"

namespace vantrel {

ScrollableFrame::ScrollableFrame(QWidget* parent) : QFrame(parent) {
  setFrameShape(QFrame::NoFrame);
  fill_background(this, "bg");

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  area_ = new QScrollArea(this);
  area_->setFrameShape(QFrame::NoFrame);
  area_->setWidgetResizable(true);
  area_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  fill_background(area_->viewport(), "bg");
  interior_ = new QWidget();
  fill_background(interior_, "bg");
  area_->setWidget(interior_);
  layout->addWidget(area_);

  // The list scrolls only by this container's own wheel rule: swallow the
  // scroll area's built-in wheel handling and listen at window level.
  area_->viewport()->installEventFilter(this);
  area_->verticalScrollBar()->installEventFilter(this);
  qApp->installEventFilter(this);
}

ScrollableFrame::~ScrollableFrame() { qApp->removeEventFilter(this); }

QScrollBar* ScrollableFrame::scrollbar() const { return area_->verticalScrollBar(); }

void ScrollableFrame::scroll_to_top() { area_->verticalScrollBar()->setValue(0); }

int ScrollableFrame::wheel_steps(int angle_delta) { return -angle_delta / 120; }

void ScrollableFrame::apply_wheel(const QWheelEvent& event) {
  const int steps = wheel_steps(event.angleDelta().y());
  if (steps == 0) return;
  QScrollBar* bar = area_->verticalScrollBar();
  bar->setValue(bar->value() + steps * SCROLL_STEP_PIXELS);
}

bool ScrollableFrame::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::Wheel) return QFrame::eventFilter(watched, event);
  if (watched == area_->viewport() || watched == area_->verticalScrollBar()) return true;
  // Every wheel event reaches its top-level window once before it is handed
  // to the widget under the pointer; act there, and only for our own window
  // while this container is on screen (not while the editor is raised, and
  // not for a dialog's own scrolling).
  auto* window = qobject_cast<QWindow*>(watched);
  if (window != nullptr && isVisible() && window == this->window()->windowHandle()) {
    apply_wheel(*static_cast<QWheelEvent*>(event));
  }
  return false;
}

}  // namespace vantrel
