#pragma once
// A spin box whose text the user may type freely: the arrows (and the Up and
// Down keys) step a whole number within its range, but nothing rewrites or
// refuses typed text; the owner validates it when the form is submitted.
#include <QWidget>
#include <optional>
#include <string>

class QLineEdit;
class QToolButton;

namespace vantrel {

class IntegerSpinBox : public QWidget {
  Q_OBJECT
 public:
  IntegerSpinBox(int minimum, int maximum, int value, QWidget* parent = nullptr);

  QString text() const;
  void set_text(const QString& text);
  QLineEdit* line_edit() const { return edit_; }
  QToolButton* up_button() const { return up_; }
  QToolButton* down_button() const { return down_; }

  // Steps by `delta`: from the typed whole number, or from the minimum when
  // the text is not one; the result stays within the range. Boxes of other
  // units step their own way.
  virtual void step(int delta);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  int minimum_;
  int maximum_;
  QLineEdit* edit_ = nullptr;
  QToolButton* up_ = nullptr;
  QToolButton* down_ = nullptr;
};

// Reads a whole decimal number: surrounding blanks and one leading sign are
// allowed; digits must be ASCII; no decimal point, separators or letters.
// Values beyond the int range saturate (they are out of any tile range).
std::optional<long long> parse_whole_number(const std::string& text);

}  // namespace vantrel
