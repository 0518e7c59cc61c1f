/*
 * Builds a one-field modal dialog whose submit() trims the entered name, refuses a blank one and
 * passes the rest to finish(), from where value() hands it to the caller.
 */
#include "ui/dialogs/rename_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <tuple>

#include "core/model/models.h"
#include "ui/components/text_length_validator.h"
#include "core/model/text.h"
#include "ui/dialogs/project_dialog.h"
#include "ui/qt_text.h"
#include "ui/theme.h"

namespace vantrel {

RenameDialog::RenameDialog(QWidget* parent, const std::string& current_name)
    : ModalDialog(parent, QStringLiteral("Rename Project"), WIDTH) {
  QVBoxLayout* body = container_layout();
  body->addWidget(make_label(QStringLiteral("Project name"), display_font(11), "muted", container()));
  body->addSpacing(8);
  entry_ = new QLineEdit(to_qstring(current_name), container());
  entry_->setFont(body_font(10));
  limit_entry_length(entry_, PROJECT_NAME_MAX_LENGTH);
  apply_entry_style(entry_);
  body->addWidget(entry_);
  body->addSpacing(14);

  std::tie(cancel_button_, save_button_) = add_cancel_save_row([this] { submit(); });

  entry_->selectAll();
  entry_->setFocus(Qt::OtherFocusReason);
}

void RenameDialog::submit() {
  // Trimming comes before the test, so a name of blanks alone is refused; after the error box the
  // dialog stays open with the text as typed.
  const std::string name = trim_unicode(to_std_string(entry_->text()));
  if (name.empty()) {
    QMessageBox::critical(this, QString::fromUtf8(NAME_REQUIRED_TITLE),
                          QString::fromUtf8(NAME_REQUIRED_MESSAGE));
    return;
  }
  finish(name);
}

std::optional<std::string> RenameDialog::value() const {
  if (!has_result()) return std::nullopt;
  // The cast needs the exact type submit() gave finish(), a std::string; another type would throw
  // std::bad_any_cast.
  return std::any_cast<std::string>(result());
}

}  // namespace vantrel
