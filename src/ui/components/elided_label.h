#pragma once
// One-line texts that never widen their window: a label or a button whose
// text does not fit is cut with an ellipsis, and the whole text shows as its
// tooltip. Both ask for their full width but accept much less.
#include <QLabel>
#include <QPushButton>
#include <QString>

#include <string_view>

namespace vantrel {

// text() keeps the full text; only the painting is shortened.
class ElidedLabel : public QLabel {
  Q_OBJECT

 public:
  explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);

  // What is painted at the current width.
  QString shown_text() const;
  // Lets the text wrap at word boundaries over up to `lines` lines, the last
  // one cut; the label's height stays that of `lines` lines whatever the text,
  // so a longer text never moves what lies below it.
  void set_line_limit(int lines);
  int line_limit() const { return line_limit_; }
  // True when the last paint or resize had to cut the text.
  bool is_elided() const { return elided_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  QRect _text_area() const;
  void _update_elision();
  bool elided_ = false;
  int line_limit_ = 1;
};

// text() is what shows; full_text() the whole.
class ElidedButton : public QPushButton {
  Q_OBJECT

 public:
  // `widest` caps the width the button asks for (0: its full text).
  explicit ElidedButton(const QString& text, QWidget* parent = nullptr, int widest = 0);
  const QString& full_text() const { return full_text_; }
  bool is_elided() const { return text() != full_text_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  int _text_room() const;
  void _refit();
  QString full_text_;
  int widest_ = 0;
};

// A themed ElidedLabel, as make_text_label makes a QLabel.
ElidedLabel* make_elided_label(const QString& text, const QFont& font, std::string_view text_color,
                               QWidget* parent);

}  // namespace vantrel
