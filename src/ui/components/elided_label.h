#pragma once
// A one-line label that never widens its window: text that does not fit is
// cut with an ellipsis when painted, and the whole text shows as a tooltip.
// text() keeps the full text.
#include <QLabel>

namespace vantrel {

class ElidedLabel : public QLabel {
  Q_OBJECT

 public:
  explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);

  // True when the last paint or resize had to cut the text.
  bool is_elided() const { return elided_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void _update_elision();
  bool elided_ = false;
};

}  // namespace vantrel
