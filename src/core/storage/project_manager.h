#pragma once
// The facade the application and the self-test work through: projects and
// settings, with the few rules above the store (new-project defaults, copy
// names, trimmed names, opening, the last-opened setting).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/models.h"
#include "core/storage/storage.h"

namespace vantrel {

class ProjectManager {
 public:
  // Reads the settings once; they live in `settings` for the whole run.
  explicit ProjectManager(StorageManager& storage);

  StorageManager& storage;
  // The application changes its keys directly, then calls save_settings().
  Settings settings;

  std::vector<Project> list_projects();
  std::vector<Project> get_recent_projects(int limit = 4);
  // The last_opened_project_id setting, trimmed.
  std::string get_last_opened_project_id() const;
  // Raises the store's errors.
  void save_settings();

  // A new project (or a copy of `duplicate_from`) saved as a new file. The
  // name is trimmed; an empty one becomes "Untitled Project" (or
  // "{source} Copy"). Raises the store's errors.
  Project create_project(std::string_view name, const Json& tile_count, std::string_view notes = "",
                         const std::optional<Project>& duplicate_from = std::nullopt);
  void save_project(Project& project, bool update_modified = true);
  // Marks the project opened, saves it and the settings. No value when the
  // project cannot be read; save errors are raised.
  std::optional<Project> open_project(std::string_view project_id);
  // An empty name keeps the old one but still saves.
  std::optional<Project> rename_project(std::string_view project_id, std::string_view new_name);
  std::optional<Project> duplicate_project(std::string_view project_id,
                                           const std::optional<std::string>& new_name = std::nullopt);
  // Clears last_opened_project_id when it named this project.
  bool delete_project(std::string_view project_id);
  // The stored version exported, or no value when it cannot be read.
  std::optional<Project> export_project(std::string_view project_id,
                                        const std::filesystem::path& target);
  Project import_project(const std::filesystem::path& source);
  bool can_undo(std::string_view project_id);
  bool can_redo(std::string_view project_id);
  std::optional<Project> undo_project(std::string_view project_id);
  std::optional<Project> redo_project(std::string_view project_id);
  std::vector<RecoveryRow> list_recovery_snapshots(
      const std::optional<std::string>& project_id = std::nullopt) const;
  Project restore_snapshot_as_copy(const std::string& snapshot_id);
};

}  // namespace vantrel
