/*
 * Shortens text that does not fit and offers the whole of it as a tooltip. The label keeps its
 * full text in QLabel and works out the shortened form at each paint, while the button swaps its
 * own text for the shortened one and keeps the original in full_text_. Both size hints are
 * measured from the full text, so a widget that has been shortened can still ask for its room
 * back.
 */
#include "ui/components/elided_label.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTextLayout>

#include <algorithm>

#include "ui/theme.h"

namespace vantrel {

namespace {

// The least a shortened text keeps: a few letters and the ellipsis.
int least_text_width(const QFontMetrics& metrics, const QString& text) {
  // A text narrower than four average letters and an ellipsis asks only for its own width.
  return std::min(metrics.horizontalAdvance(text),
                  metrics.averageCharWidth() * 4 + metrics.horizontalAdvance(QChar(0x2026)));
}

}  // namespace

// ------------------------------------------------------------------ label

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setTextFormat(Qt::PlainText);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setWordWrap(false);
}

QRect ElidedLabel::_text_area() const {
  const int m = margin();
  return contentsRect().marginsRemoved(QMargins(m, m, m, m));
}

QString ElidedLabel::shown_text() const {
  // Margins wider than the label would give a negative width, hence the floor of 0.
  const int width = std::max(_text_area().width(), 0);
  QString flat = text();
  if (line_limit_ <= 1) return fontMetrics().elidedText(flat, Qt::ElideRight, width);
  flat.replace(QChar('\n'), QChar(' '));
  // Word-boundary wrapping; a word wider than the line is cut, never split.
  QTextOption option;
  option.setWrapMode(QTextOption::WordWrap);
  QTextLayout layout(flat, font());
  layout.setTextOption(option);
  QStringList lines;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    // The last permitted line takes all the remaining text, so the ellipsis stands for everything
    // left over. With a limit of 3 this happens once two lines are stored.
    if (lines.size() + 1 == line_limit_) {
      lines << fontMetrics().elidedText(flat.mid(line.textStart()).trimmed(), Qt::ElideRight, width);
      break;
    }
    lines << fontMetrics().elidedText(flat.mid(line.textStart(), line.textLength()).trimmed(),
                                      Qt::ElideRight, width);
  }
  layout.endLayout();
  return lines.join(QChar('\n'));
}

void ElidedLabel::set_line_limit(int lines) {
  line_limit_ = std::max(1, lines);
  updateGeometry();
  _update_elision();
  update();
}

// Height is reserved for the full line limit even when the text is short: a limit of 3 gives two
// line spacings plus one font height.
QSize ElidedLabel::sizeHint() const {
  const QMargins m = contentsMargins();
  const int extra = 2 * margin();
  // Several lines: the width is the layout's to give, not the text's to ask.
  const int text_width = line_limit_ > 1 ? least_text_width(fontMetrics(), text())
                                         : fontMetrics().horizontalAdvance(text());
  return {text_width + m.left() + m.right() + extra + 2,
          fontMetrics().lineSpacing() * (line_limit_ - 1) + fontMetrics().height() + m.top() +
              m.bottom() + extra};
}

QSize ElidedLabel::minimumSizeHint() const {
  const QMargins m = contentsMargins();
  const int extra = 2 * margin();
  return {least_text_width(fontMetrics(), text()) + m.left() + m.right() + extra,
          fontMetrics().lineSpacing() * (line_limit_ - 1) + fontMetrics().height() + m.top() +
              m.bottom() + extra};
}

bool ElidedLabel::event(QEvent* event) {
  const bool handled = QLabel::event(event);
  // These events can change the font's measurements without a resize. The base class has handled
  // them by now, so the new font is the one measured.
  if (event->type() == QEvent::FontChange || event->type() == QEvent::DynamicPropertyChange ||
      event->type() == QEvent::PolishRequest) {
    _update_elision();
  }
  return handled;
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  _update_elision();
}

void ElidedLabel::_update_elision() {
  QString shown = shown_text();
  shown.replace(QChar('\n'), QChar(' '));
  QString whole = text();
  whole.replace(QChar('\n'), QChar(' '));
  // Wrapping trims spaces and adds line breaks, so both texts are compared with their whitespace
  // evened out; only lost characters count as elision. The tooltip belongs to this method: one set
  // from elsewhere is replaced at the next call.
  elided_ = shown.simplified() != whole.simplified();
  const QString tip = elided_ ? text() : QString();
  if (toolTip() != tip) setToolTip(tip);
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QString shown = shown_text();
  // setText() does not resize, so a new text is first judged here.
  _update_elision();
  style()->drawItemText(&painter, _text_area(), QStyle::visualAlignment(layoutDirection(), alignment()),
                        palette(), isEnabled(), shown, foregroundRole());
}

ElidedLabel* make_elided_label(const QString& text, const QFont& font, std::string_view text_color,
                               QWidget* parent) {
  auto* label = new ElidedLabel(text, parent);
  label->setFont(font);
  set_label_colors(label, text_color);
  return label;
}

// ----------------------------------------------------------------- button

ElidedButton::ElidedButton(const QString& text, QWidget* parent, int widest)
    : QPushButton(text, parent), full_text_(text), widest_(widest) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// Asks the style for the room inside the button's frame and padding, which a style sheet can
// change.
int ElidedButton::_text_room() const {
  QStyleOptionButton option;
  initStyleOption(&option);
  return style()->subElementRect(QStyle::SE_PushButtonContents, &option, this).width();
}

QSize ElidedButton::sizeHint() const {
  // The shown text may be shortened; ask for the full one.
  const QFontMetrics metrics(font());
  QSize hint = QPushButton::sizeHint();
  // The base hint measures the text now set, so its width is exchanged for the full one. With a
  // hint of 150, a shown text of 120 and a full text of 200 this gives 230; a widest_ of 180 then
  // caps it, and 0 means no cap.
  hint.rwidth() += metrics.horizontalAdvance(full_text_) - metrics.horizontalAdvance(text());
  if (widest_ > 0) hint.setWidth(std::min(hint.width(), widest_));
  return hint;
}

QSize ElidedButton::minimumSizeHint() const {
  const QFontMetrics metrics(font());
  QSize hint = QPushButton::sizeHint();
  // The same exchange with the least width: 150 - 120 + 50 gives 80. widest_ is not applied here.
  hint.rwidth() += least_text_width(metrics, full_text_) - metrics.horizontalAdvance(text());
  return hint;
}

void ElidedButton::resizeEvent(QResizeEvent* event) {
  QPushButton::resizeEvent(event);
  _refit();
}

void ElidedButton::changeEvent(QEvent* event) {
  QPushButton::changeEvent(event);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) _refit();
}

void ElidedButton::showEvent(QShowEvent* event) {
  QPushButton::showEvent(event);
  _refit();
}

// Fits the button's text to its present width, always starting from full_text_, so a button that
// grows regains its letters. Changing the text does not alter the size hints, which keeps resizing
// and refitting from driving each other in a loop.
void ElidedButton::_refit() {
  // Laid out only once shown; until then the whole name stands.
  if (!isVisible()) {
    if (text() != full_text_) setText(full_text_);
    return;
  }
  const QString shown = fontMetrics().elidedText(full_text_, Qt::ElideRight, _text_room());
  if (shown != text()) setText(shown);
  setToolTip(shown == full_text_ ? QString() : full_text_);
}

}  // namespace vantrel
