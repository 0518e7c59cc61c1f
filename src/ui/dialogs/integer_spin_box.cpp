/*
 * Reads typed text as a whole number and builds on that a line edit with two arrow buttons. Clicks
 * and the Up and Down keys both end in step(), which parses the field afresh and writes the result
 * back, so the text is the only record of the current value. Typing and set_text() go in
 * unchecked; the range is enforced only when stepping.
 */
#include "ui/dialogs/integer_spin_box.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>

#include "core/model/text.h"
#include "ui/qt_text.h"
#include "ui/theme.h"

namespace vantrel {

std::optional<long long> parse_whole_number(const std::string& text) {
  const std::string trimmed = trim_unicode(text);
  std::string_view digits = trimmed;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  constexpr long long limit = std::numeric_limits<long long>::max();
  long long value = 0;
  bool saturated = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    if (!saturated) {
      const int digit = c - '0';
      // Tested before multiplying, so value cannot overflow: with 922337203685477580 held, a 7
      // still fits and gives exactly the limit, while an 8 saturates. The loop goes on after that,
      // so a letter behind a huge number is still refused.
      if (value > (limit - digit) / 10) {
        saturated = true;
        value = limit;
      } else {
        value = value * 10 + digit;
      }
    }
  }
  // Saturation stops at the largest long long, whose negative is representable, so the negation
  // cannot overflow.
  return negative ? -value : value;
}

IntegerSpinBox::IntegerSpinBox(int minimum, int maximum, int value, QWidget* parent)
    : QWidget(parent), minimum_(minimum), maximum_(maximum) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  edit_ = new QLineEdit(QString::number(value), this);
  edit_->setFont(body_font(10));
  // Room for six characters plus the field's padding and outline.
  edit_->setFixedWidth(QFontMetrics(edit_->font()).horizontalAdvance(QLatin1Char('0')) * 6 + 14);
  edit_->installEventFilter(this);
  row->addWidget(edit_);

  auto* arrows = new QVBoxLayout();
  arrows->setContentsMargins(0, 0, 0, 0);
  arrows->setSpacing(0);
  up_ = new QToolButton(this);
  down_ = new QToolButton(this);
  up_->setText(QStringLiteral("\u25B4"));
  down_->setText(QStringLiteral("\u25BE"));
  for (QToolButton* button : {up_, down_}) {
    button->setFont(body_font(7));
    button->setFixedWidth(18);
    // A click on an arrow leaves the keyboard focus where it was.
    button->setFocusPolicy(Qt::NoFocus);
    button->setAutoRepeat(true);
    button->setCursor(Qt::PointingHandCursor);
    arrows->addWidget(button);
  }
  row->addLayout(arrows);
  connect(up_, &QToolButton::clicked, this, [this] { step(1); });
  connect(down_, &QToolButton::clicked, this, [this] { step(-1); });
  setFocusProxy(edit_);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QString IntegerSpinBox::text() const { return edit_->text(); }

void IntegerSpinBox::set_text(const QString& text) { edit_->setText(text); }

// With a range of 1 to 100, stepping up turns 12 into 13 and leaves 100 alone. 250 becomes 100 in
// either direction, and text that is no number becomes 1 without delta being added.
void IntegerSpinBox::step(int delta) {
  const auto current = parse_whole_number(to_std_string(edit_->text()));
  long long next = minimum_;
  if (current) {
    next = std::clamp(*current, static_cast<long long>(minimum_), static_cast<long long>(maximum_));
    // A value that was out of range lands on the nearest bound first.
    if (next == *current) next += delta;
  }
  next = std::clamp(next, static_cast<long long>(minimum_), static_cast<long long>(maximum_));
  edit_->setText(QString::number(next));
}

bool IntegerSpinBox::eventFilter(QObject* watched, QEvent* event) {
  if (watched == edit_ && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Up || key == Qt::Key_Down) {
      step(key == Qt::Key_Up ? 1 : -1);
      // Swallows the key, so the line edit does not act on it as well.
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace vantrel
