#pragma once
// One-line texts that shorten themselves with an ellipsis to the width they
// are given, with the full text as their tooltip while shortened. They ask
// for their full width but accept much less, so a long project name never
// widens its window.
#include <QLabel>
#include <QPushButton>
#include <QString>

namespace vantrel {

// `text` cut to `width` pixels in `font`, ending in "…" when cut.
QString elide_text(const QString& text, const QFont& font, int width);

// text() is the whole text; only what is painted is shortened.
class ElidedLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ElidedLabel(const QString& text, QWidget* parent = nullptr);
  QString shown_text() const;
  bool is_elided() const { return shown_text() != text(); }
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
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
  int text_room() const;
  void refit();
  QString full_text_;
  int widest_ = 0;
};

// A themed ElidedLabel, as make_text_label makes a QLabel.
ElidedLabel* make_elided_label(const QString& text, const QFont& font, std::string_view text_color,
                               QWidget* parent);

}  // namespace vantrel
