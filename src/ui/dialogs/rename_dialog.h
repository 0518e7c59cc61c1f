#pragma once
// Asks for a project's new name; the entry starts with the current name,
// wholly selected, so typing replaces it.
#include <optional>
#include <string>

#include "ui/dialogs/modal_dialog.h"

class QLineEdit;
class QPushButton;

namespace vantrel {

class RenameDialog : public ModalDialog {
  Q_OBJECT
 public:
  static constexpr int WIDTH = 420;

  RenameDialog(QWidget* parent, const std::string& current_name);

  // The trimmed new name once saved; empty when cancelled or closed.
  std::optional<std::string> value() const;

  void submit();

  QLineEdit* name_entry() const { return entry_; }
  QPushButton* save_button() const { return save_button_; }
  QPushButton* cancel_button() const { return cancel_button_; }

 private:
  QLineEdit* entry_ = nullptr;
  QPushButton* save_button_ = nullptr;
  QPushButton* cancel_button_ = nullptr;
};

}  // namespace vantrel
