#pragma once
// Keeps a one-line entry within a stored length limit (counted in code
// points, as the records count them). Typing past the limit does nothing and
// a paste that would pass it is refused whole, leaving the field as it was,
// so a name is never cut short where the operator cannot see it.
#include <QValidator>

#include <cstddef>

class QLineEdit;

namespace vantrel {

class TextLengthValidator : public QValidator {
  Q_OBJECT

 public:
  TextLengthValidator(std::size_t limit, QObject* parent);
  State validate(QString& input, int& position) const override;
  std::size_t limit() const { return limit_; }

 private:
  std::size_t limit_;
};

// Installs a TextLengthValidator on `entry`.
void limit_entry_length(QLineEdit* entry, std::size_t limit);

}  // namespace vantrel
