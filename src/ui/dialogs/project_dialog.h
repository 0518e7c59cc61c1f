#pragma once
// Asks for a project's name, tile count and notes and, in its full form,
// whether to start blank or duplicate an existing project. Used for "Create
// Project", "Duplicate Project" and "Project Settings" (no blank/duplicate
// choice).
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/model/models.h"
#include "ui/dialogs/modal_dialog.h"

class QButtonGroup;
class QCheckBox;
class QDoubleSpinBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;

namespace vantrel {

class IntegerSpinBox;

struct ProjectDialogOptions {
  std::string title;           // window title and heading
  std::string mode = "blank";  // "blank" or "duplicate"
  std::vector<Project> available_projects;
  std::string initial_name;
  int initial_tile_count = DEFAULT_TILE_COUNT;
  std::string initial_notes;
  std::string initial_duplicate_id;
  bool allow_duplicate_choice = true;
  // Project Settings: the "Even loudness" switch and its target.
  bool show_loudness = false;
  std::optional<double> initial_loudness_target;
};

struct ProjectDialogResult {
  std::string mode;                  // "blank" or "duplicate"
  std::string name;                  // trimmed, never empty
  int tile_count = DEFAULT_TILE_COUNT;  // 1..30
  std::string notes;                 // trimmed, at most MAX_NOTES_LENGTH characters
  std::string duplicate_project_id;  // empty in mode "blank"
  std::optional<double> loudness_target_lufs;  // Even loudness off: none
  bool operator==(const ProjectDialogResult&) const = default;
};

class ProjectDialog : public ModalDialog {
  Q_OBJECT
 public:
  static constexpr int WIDTH = 620;
  static constexpr const char* NO_PROJECTS_LABEL = "No projects available";

  ProjectDialog(QWidget* parent, ProjectDialogOptions options);

  // The outcome once closed; empty when cancelled or closed.
  std::optional<ProjectDialogResult> value() const;

  // Validates one field at a time; on a failure shows an error box over the
  // dialog and keeps it open with the input unchanged.
  void submit();

  std::string mode() const { return mode_; }
  // Display label → project id (empty for the "No projects available" entry).
  const std::vector<std::pair<std::string, std::string>>& duplicate_name_map() const {
    return duplicate_name_map_;
  }

  QLineEdit* name_entry() const { return name_entry_; }
  IntegerSpinBox* tile_count_spin() const { return tile_spin_; }
  QPlainTextEdit* notes_text() const { return notes_; }
  QComboBox* duplicate_combo() const { return duplicate_combo_; }    // null without choice
  QLabel* duplicate_label() const { return duplicate_label_; }      // null without choice
  QRadioButton* blank_radio() const { return blank_radio_; }        // null without choice
  QRadioButton* duplicate_radio() const { return duplicate_radio_; }  // null without choice
  QPushButton* save_button() const { return save_button_; }
  QPushButton* cancel_button() const { return cancel_button_; }
  QCheckBox* loudness_check() const { return loudness_check_; }         // null without loudness
  QDoubleSpinBox* loudness_target_spin() const { return loudness_spin_; }  // null without loudness
  QPushButton* broadcast_preset() const { return broadcast_preset_; }
  QPushButton* streaming_preset() const { return streaming_preset_; }

 private:
  void build_source_labels();
  void set_mode(const std::string& mode);
  void update_source_state();
  void show_error(const QString& title, const QString& message);
  std::string selected_label() const;

  ProjectDialogOptions options_;
  std::string mode_;
  std::vector<std::pair<std::string, std::string>> duplicate_name_map_;
  int preselected_ = 0;
  QLineEdit* name_entry_ = nullptr;
  IntegerSpinBox* tile_spin_ = nullptr;
  QPlainTextEdit* notes_ = nullptr;
  QComboBox* duplicate_combo_ = nullptr;
  QLabel* duplicate_label_ = nullptr;
  QRadioButton* blank_radio_ = nullptr;
  QRadioButton* duplicate_radio_ = nullptr;
  QPushButton* save_button_ = nullptr;
  QPushButton* cancel_button_ = nullptr;
  QCheckBox* loudness_check_ = nullptr;
  QDoubleSpinBox* loudness_spin_ = nullptr;
  QPushButton* broadcast_preset_ = nullptr;
  QPushButton* streaming_preset_ = nullptr;
};

// The validation messages, shared with the rename dialog.
inline constexpr const char* NAME_REQUIRED_TITLE = "Project Name Required";
inline constexpr const char* NAME_REQUIRED_MESSAGE = "Please enter a project name.";

}  // namespace vantrel
