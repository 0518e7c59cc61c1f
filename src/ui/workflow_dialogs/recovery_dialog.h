#pragma once
// Lists the recovery snapshots of every project and restores one of them as a
// new project; nothing existing is ever overwritten.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/model/models.h"
#include "core/storage/storage.h"
#include "ui/dialogs/modal_dialog.h"

class QLabel;
class QPushButton;
class QTreeWidget;

namespace vantrel {

class RecoveryDialog : public ModalDialog {
  Q_OBJECT
 public:
  static constexpr int WIDTH = 820;
  static constexpr int VISIBLE_ROWS = 12;

  // The copy made from a snapshot id; throws IoError or ValueError.
  using Restore = std::function<Project(const std::string& snapshot_id)>;

  RecoveryDialog(QWidget* parent, std::vector<RecoveryRow> snapshots, Restore restore);

  // The restored copy; empty after Close.
  std::optional<Project> value() const;

  void restore_selected();

  QTreeWidget* table() const { return table_; }
  QPushButton* restore_button() const { return restore_button_; }
  QPushButton* close_button() const { return close_button_; }
  // Shown only when there is no snapshot.
  QLabel* empty_label() const { return empty_label_; }

 private:
  std::vector<RecoveryRow> snapshots_;
  Restore restore_;
  QTreeWidget* table_ = nullptr;
  QLabel* empty_label_ = nullptr;
  QPushButton* restore_button_ = nullptr;
  QPushButton* close_button_ = nullptr;
};

}  // namespace vantrel
