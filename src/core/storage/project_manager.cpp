/*
 * Applies the rules for names, opening and the last-opened setting on top of StorageManager, and
 * passes listing, undo, redo, import and snapshot calls straight through to it. Opening, renaming,
 * duplicating and exporting start by loading the stored version by id and return no value when
 * there is none to load. The settings are a copy in memory, so a change to them reaches the disk
 * only through save_settings.
 */
#include "core/storage/project_manager.h"

#include "core/model/text.h"

namespace vantrel {

// The manager keeps a reference to the store, so the store must outlive it.
ProjectManager::ProjectManager(StorageManager& store) : storage(store), settings(store.load_settings()) {}

std::vector<Project> ProjectManager::list_projects() { return storage.load_all_projects(); }

std::vector<Project> ProjectManager::get_recent_projects(int limit) {
  return storage.get_recent_projects(limit);
}

std::string ProjectManager::get_last_opened_project_id() const {
  return trim_unicode(settings.last_opened_project_id);
}

void ProjectManager::save_settings() { storage.save_settings(settings); }

Project ProjectManager::create_project(std::string_view name, const Json& tile_count,
                                       std::string_view notes,
                                       const std::optional<Project>& duplicate_from) {
  const std::string trimmed = trim_unicode(name);
  Project project;
  // Tile count and notes come from the arguments even for a copy, because both branches run on
  // into the assignments below.
  if (duplicate_from) {
    project = duplicate_from->duplicate(trimmed.empty() ? Json(duplicate_from->name + " Copy")
                                                        : Json(trimmed));
  } else {
    project.name = trimmed.empty() ? "Untitled Project" : trimmed;
  }
  project.tile_count = static_cast<int>(
      sanitize_int(tile_count, DEFAULT_TILE_COUNT, MIN_TILE_COUNT, MAX_TILE_COUNT));
  project.notes = std::string(notes);
  // Has to follow the assignment of tile_count, which may differ from the count a copied project
  // came with.
  project.ensure_tile_count();
  storage.save_project(project);
  return project;
}

void ProjectManager::save_project(Project& project, bool update_modified) {
  storage.save_project(project, update_modified);
}

std::optional<Project> ProjectManager::open_project(std::string_view project_id) {
  std::optional<Project> project = storage.load_project(project_id);
  if (!project) return std::nullopt;
  project->mark_opened();
  // Opening is not an edit, so the modified time stays as it is. The setting changes only after
  // this save, so if the save throws, last_opened_project_id keeps its old value.
  storage.save_project(*project, /*update_modified=*/false);
  settings.last_opened_project_id = std::string(project_id);
  save_settings();
  return project;
}

std::optional<Project> ProjectManager::rename_project(std::string_view project_id,
                                                      std::string_view new_name) {
  std::optional<Project> project = storage.load_project(project_id);
  if (!project) return std::nullopt;
  const std::string trimmed = trim_unicode(new_name);
  if (!trimmed.empty()) project->name = trimmed;
  storage.save_project(*project);
  return project;
}

std::optional<Project> ProjectManager::duplicate_project(std::string_view project_id,
                                                         const std::optional<std::string>& new_name) {
  std::optional<Project> source = storage.load_project(project_id);
  if (!source) return std::nullopt;
  // Null leaves the choice of name to duplicate(); an empty string is not null and is handed over
  // as given.
  Project copy = source->duplicate(new_name ? Json(*new_name) : Json(nullptr));
  storage.save_project(copy);
  return copy;
}

bool ProjectManager::delete_project(std::string_view project_id) {
  if (!storage.delete_project(project_id)) return false;
  // The stored setting is trimmed for the comparison, as in get_last_opened_project_id, and the
  // settings file is rewritten only on a match.
  if (trim_unicode(settings.last_opened_project_id) == project_id) {
    settings.last_opened_project_id.clear();
    save_settings();
  }
  return true;
}

std::optional<Project> ProjectManager::export_project(std::string_view project_id,
                                                      const std::filesystem::path& target) {
  std::optional<Project> project = storage.load_project(project_id);
  if (!project) return std::nullopt;
  storage.export_project(*project, target);
  return project;
}

Project ProjectManager::import_project(const std::filesystem::path& source) {
  return storage.import_project(source);
}

bool ProjectManager::can_undo(std::string_view project_id) { return storage.can_undo(project_id); }

bool ProjectManager::can_redo(std::string_view project_id) { return storage.can_redo(project_id); }

std::optional<Project> ProjectManager::undo_project(std::string_view project_id) {
  return storage.undo_project(project_id);
}

std::optional<Project> ProjectManager::redo_project(std::string_view project_id) {
  return storage.redo_project(project_id);
}

std::vector<RecoveryRow> ProjectManager::list_recovery_snapshots(
    const std::optional<std::string>& project_id) const {
  return storage.list_recovery_snapshots(project_id);
}

Project ProjectManager::restore_snapshot_as_copy(const std::string& snapshot_id) {
  return storage.restore_snapshot_as_copy(snapshot_id);
}

}  // namespace vantrel
