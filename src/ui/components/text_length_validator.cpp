/*
 * Refuses an edit whose text exceeds the limit, counting a surrogate pair as one code point.
 */
#include "ui/components/text_length_validator.h"

#include <QLineEdit>

namespace vantrel {

TextLengthValidator::TextLengthValidator(std::size_t limit, QObject* parent)
    : QValidator(parent), limit_(limit) {}

QValidator::State TextLengthValidator::validate(QString& input, int&) const {
  return static_cast<std::size_t>(input.toUcs4().size()) <= limit_ ? Acceptable : Invalid;
}

void limit_entry_length(QLineEdit* entry, std::size_t limit) {
  // setValidator() takes no ownership; the entry deletes the validator as its parent.
  entry->setValidator(new TextLengthValidator(limit, entry));
}

}  // namespace vantrel
