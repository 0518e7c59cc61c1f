/*
 * Cuts text with an ellipsis in two ways that share elide_text(). The label leaves its text()
 * whole and shortens it at paint time, while the button swaps its own text() for a cut copy and
 * keeps the original in full_text_, because QPushButton paints whatever text() holds. Resize,
 * show, font and style events lead the button to refit(), which measures again from full_text_.
 * Size hints are worked out from the full text, so a cut never feeds back into the width asked
 * for.
 */
#include "ui/components/elided_text.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>

#include <algorithm>

#include "ui/theme.h"

namespace vantrel {

namespace {
// Room a shortened text keeps at least: a few letters and the ellipsis.
constexpr int MIN_TEXT_CHARS = 4;
}  // namespace

// A negative width, as when margins exceed the widget, counts as 0.
QString elide_text(const QString& text, const QFont& font, int width) {
  return QFontMetrics(font).elidedText(text, Qt::ElideRight, std::max(width, 0));
}

// ------------------------------------------------------------------ label

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  // Markup in a name shows as typed, and QLabel measures the same plain characters that
  // paintEvent() draws.
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  // Preferred lets a layout shrink the label below its size hint, down to minimumSizeHint().
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// The room is the contents width less the margin on both sides, the same rectangle paintEvent()
// draws in; change the two together.
QString ElidedLabel::shown_text() const {
  return elide_text(text(), font(), contentsRect().width() - 2 * margin());
}

QSize ElidedLabel::minimumSizeHint() const {
  const QMargins m = contentsMargins();
  const QFontMetrics fm(font());
  // A text shorter than the reserve asks only for its own width. With 7-pixel average characters
  // and a 10-pixel ellipsis the reserve is 4 * 7 + 10 = 38, so a 20-pixel text asks 20 and a
  // 150-pixel one 38.
  const int least = std::min(fm.horizontalAdvance(text()),
                             fm.averageCharWidth() * MIN_TEXT_CHARS + fm.horizontalAdvance(QChar(0x2026)));
  return {least + m.left() + m.right() + 2 * margin(), sizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  setToolTip(is_elided() ? text() : QString());
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  // text() keeps the whole name; only the painting is shortened.
  QPainter painter(this);
  // Replaces QLabel's own painting, which would draw the uncut text(). The alignment is mirrored
  // for right-to-left layouts.
  style()->drawItemText(&painter, contentsRect().marginsRemoved(QMargins(margin(), margin(), margin(), margin())),
                        QStyle::visualAlignment(layoutDirection(), alignment()), palette(), isEnabled(),
                        shown_text(), foregroundRole());
}

// ----------------------------------------------------------------- button

ElidedButton::ElidedButton(const QString& text, QWidget* parent, int widest)
    : QPushButton(text, parent), full_text_(text), widest_(widest) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

int ElidedButton::text_room() const {
  QStyleOptionButton option;
  initStyleOption(&option);
  return style()->subElementRect(QStyle::SE_PushButtonContents, &option, this).width();
}

QSize ElidedButton::sizeHint() const {
  // The shown text may be shortened; ask for the full one.
  const QFontMetrics fm(font());
  // The base hint is measured from the shown text, so swapping its width for the full one keeps
  // frame and padding: hint 90, shown 60, full 150 gives 180, then 120 if widest_ is 120.
  QSize hint = QPushButton::sizeHint();
  hint.rwidth() += fm.horizontalAdvance(full_text_) - fm.horizontalAdvance(text());
  if (widest_ > 0) hint.setWidth(std::min(hint.width(), widest_));
  return hint;
}

QSize ElidedButton::minimumSizeHint() const {
  const QFontMetrics fm(font());
  const int shown = fm.horizontalAdvance(text());
  const int least = std::min(fm.horizontalAdvance(full_text_),
                             fm.averageCharWidth() * MIN_TEXT_CHARS + fm.horizontalAdvance(QChar(0x2026)));
  QSize hint = QPushButton::sizeHint();
  // Same swap as in sizeHint(), but down to the smallest useful text width.
  hint.rwidth() += least - shown;
  return hint;
}

void ElidedButton::resizeEvent(QResizeEvent* event) {
  QPushButton::resizeEvent(event);
  refit();
}

void ElidedButton::changeEvent(QEvent* event) {
  QPushButton::changeEvent(event);
  // Both changes alter the text's width or the room inside the frame, with no resize needed to
  // follow.
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) refit();
}

void ElidedButton::showEvent(QShowEvent* event) {
  QPushButton::showEvent(event);
  refit();
}

void ElidedButton::refit() {
  // Laid out only once shown; until then the whole name stands.
  if (!isVisible()) {
    if (text() != full_text_) setText(full_text_);
    return;
  }
  const QString shown = elide_text(full_text_, font(), text_room());
  // setText() makes the layout ask for sizes again, which can resize the button and come back
  // here; the comparison ends that round.
  if (shown != text()) setText(shown);
  setToolTip(shown == full_text_ ? QString() : full_text_);
}

ElidedLabel* make_elided_label(const QString& text, const QFont& font, std::string_view text_color,
                               QWidget* parent) {
  auto* label = new ElidedLabel(text, parent);
  label->setFont(font);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, theme_color(text_color));
  label->setPalette(palette);
  return label;
}

}  // namespace vantrel
