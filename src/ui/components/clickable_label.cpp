/*
 * A label that behaves like a link: the two factories build it with text or a picture and store an
 * action, and the two mouse handlers turn a left press and release on it into one click. The press
 * only sets pressed_; the release decides.
 */
#include "ui/components/clickable_label.h"

#include <QMouseEvent>

#include "ui/theme.h"

namespace vantrel {

ClickableLabel::ClickableLabel(QWidget* parent) : QLabel(parent) {
  setCursor(Qt::PointingHandCursor);
}

ClickableLabel* ClickableLabel::text_link(const QString& text, std::function<void()> action,
                                          QWidget* parent, std::string_view background) {
  auto* link = new ClickableLabel(parent);
  link->setText(text);
  link->setTextFormat(Qt::PlainText);
  link->setFont(body_font(10, true));
  set_label_colors(link, "accent_hover", background);
  link->set_action(std::move(action));
  return link;
}

ClickableLabel* ClickableLabel::image_link(const QPixmap& image, std::function<void()> action,
                                           QWidget* parent) {
  auto* link = new ClickableLabel(parent);
  link->setPixmap(image);
  link->set_action(std::move(action));
  return link;
}

void ClickableLabel::mousePressEvent(QMouseEvent* event) {
  // Another button pressed while the left is held clears the flag and so cancels the click.
  pressed_ = event->button() == Qt::LeftButton;
  event->accept();
}

void ClickableLabel::mouseReleaseEvent(QMouseEvent* event) {
  const bool was_pressed = pressed_;
  pressed_ = false;
  // Letting go outside the label cancels the click.
  if (!was_pressed || event->button() != Qt::LeftButton || !rect().contains(event->pos())) {
    return;
  }
  emit clicked();
  if (action_) action_();
}

}  // namespace vantrel
