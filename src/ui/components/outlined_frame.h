#pragma once
// A flat frame painted in one colour with a 1-pixel outline just inside its
// edge, the shape of every panel, card and icon box of the screens. Painting
// it directly (not through a style sheet) keeps hover outline changes cheap
// and leaves children's styles alone.
#include <QColor>
#include <QFrame>
#include <QString>
#include <string_view>

class QLabel;
class QVBoxLayout;

namespace vantrel {

// A plain widget rather than a QFrame: QFrame recomputes its contents margins
// from its frame width on every style change, which would drop the padding.
class OutlinedFrame : public QWidget {
  Q_OBJECT
 public:
  // Colours are COLORS keys or "#RRGGBB" literals. The contents margins are
  // set to the padding plus the outline.
  OutlinedFrame(QWidget* parent, std::string_view background, std::string_view outline,
                int padding_x = 0, int padding_y = 0);

  QColor background_color() const { return background_; }
  QColor outline_color() const { return outline_; }
  void set_outline_color(const QColor& color);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor background_;
  QColor outline_;
};

// A 2-pixel horizontal stripe in the gold accent.
QFrame* make_accent_stripe(QWidget* parent);

// A vertical layout for `frame` with no margins or spacing of its own; with a
// `stripe_gap` of 0 or more it starts with an accent stripe and that gap.
QVBoxLayout* flat_column(QWidget* frame, int stripe_gap = -1);

// A small flat badge label: accent (accent_soft on accent_hover) or
// neutral (panel_alt on muted), display face 8, `padding_y` (0 to
// MAX_BADGE_PADDING) above and below and 9 pixels across. Its look comes from
// shared_look_style_sheet() on an ancestor.
enum class BadgeTone { accent, neutral };
QLabel* make_badge(const QString& text, BadgeTone tone, int padding_y, QWidget* parent);

// A resolved COLORS key or literal colour.
QColor resolve_theme_color(std::string_view key_or_literal);

}  // namespace vantrel
