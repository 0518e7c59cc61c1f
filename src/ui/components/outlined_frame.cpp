/*
 * Paints flat outlined frames and builds the small pieces that go with them: accent stripes, bare
 * columns and badges. A frame resolves its two colours once, when built, and paints from those
 * stored values; later only the outline can change. Badges carry their tone and padding as
 * properties for a style sheet to match.
 */
#include "ui/components/outlined_frame.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/qt_text.h"
#include "ui/theme.h"

namespace vantrel {

// A leading '#' marks a literal such as "#102030"; other input, the empty string included, goes to
// theme_color() as a key.
QColor resolve_theme_color(std::string_view key_or_literal) {
  if (!key_or_literal.empty() && key_or_literal.front() == '#') {
    return QColor(to_qstring(key_or_literal));
  }
  return theme_color(key_or_literal);
}

OutlinedFrame::OutlinedFrame(QWidget* parent, std::string_view background,
                             std::string_view outline, int padding_x, int padding_y)
    : QWidget(parent),
      background_(resolve_theme_color(background)),
      outline_(resolve_theme_color(outline)) {
  // The extra pixel keeps children off the outline: padding 14 by 12 gives margins of 15 and 13.
  setContentsMargins(padding_x + 1, padding_y + 1, padding_x + 1, padding_y + 1);
}

void OutlinedFrame::set_outline_color(const QColor& color) {
  // An unchanged colour costs no repaint.
  if (color == outline_) return;
  outline_ = color;
  update();
}

void OutlinedFrame::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), background_);
  painter.setPen(QPen(outline_, 1));
  painter.setBrush(Qt::NoBrush);
  // A 1-pixel pen draws one pixel beyond the rectangle's width and height, so a 100 by 50 widget
  // needs 99 by 49 or its right and bottom edges are clipped.
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

QFrame* make_accent_stripe(QWidget* parent) {
  auto* stripe = new QFrame(parent);
  stripe->setFixedHeight(2);
  // A child widget does not fill itself with its palette's Window colour unless this is on.
  stripe->setAutoFillBackground(true);
  QPalette palette = stripe->palette();
  palette.setColor(QPalette::Window, theme_color("accent"));
  stripe->setPalette(palette);
  stripe->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  return stripe;
}

QVBoxLayout* flat_column(QWidget* frame, int stripe_gap) {
  auto* column = new QVBoxLayout(frame);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // The default of -1 gives a bare column; 0 still adds the stripe, with no gap below it.
  if (stripe_gap >= 0) {
    column->addWidget(make_accent_stripe(frame));
    column->addSpacing(stripe_gap);
  }
  return column;
}

QLabel* make_badge(const QString& text, BadgeTone tone, int padding_y, QWidget* parent) {
  auto* badge = new QLabel(text, parent);
  badge->setFont(display_font(8));
  badge->setProperty("vantrelBadge", tone == BadgeTone::accent ? QStringLiteral("accent")
                                                               : QStringLiteral("neutral"));
  // Clamped so that the value stays within 0 to MAX_BADGE_PADDING, and stored as text like the
  // tone.
  badge->setProperty("vantrelBadgePadding",
                    QString::number(std::clamp(padding_y, 0, MAX_BADGE_PADDING)));
  badge->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  return badge;
}

}  // namespace vantrel
