#pragma once
// Where Vantrel keeps things on disk: the program folder, the per-user data
// folder, settings, the atomic JSON write, audio references and the project
// store with its recovery snapshots and session undo.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "core/model/json_io.h"
#include "core/model/models.h"
#include "core/storage/project_history.h"

namespace vantrel {

// The operator's choices, written whole to settings.json in this key order.
struct Settings {
  std::string last_opened_project_id;
  double volume = 0.8;
  std::string live_output_id;
  std::string preview_output_id;
  double preview_volume = 0.5;
  std::string window_geometry;
  bool fullscreen = false;
  bool operator_mode = false;
  bool compact_mode = false;
  std::int64_t walkthrough_version_seen = 0;
  double fade_all_seconds = 1.0;
  // Remote control: off, loopback only, until the operator turns it on.
  bool remote_enabled = false;
  std::int64_t remote_port = 53100;
  bool remote_allow_network = false;
  std::string remote_passcode;  // six digits, or empty
  // MIDI controllers' mappings and layouts as stored; read strictly by the
  // MIDI component (MidiSettings), which says what it left out.
  Json midi = Json::object();
  // "Ignore a second GO of the same tile within … ms": 0 (off) or 50..1000.
  std::int64_t double_go_guard_ms = 0;

  Json to_json() const;
  bool operator==(const Settings&) const = default;
};

// One row of the recovery list, newest first.
struct RecoveryRow {
  std::string snapshot_id;
  std::string project_id;
  std::string project_name;
  std::string saved_at;
  std::string reason;
  bool deleted = false;

  Json to_json() const;
  bool operator==(const RecoveryRow&) const = default;
};

// The file operations of the atomic write. An empty member means the system
// call itself; tests put failing ones in to reach the retry and error paths.
// Each returns like the system call (-1 with errno set on failure).
struct AtomicWriteOps {
  std::function<ssize_t(int fd, const void* data, std::size_t size)> write;
  std::function<int(int fd)> fsync;
  std::function<int(const char* from, const char* to)> rename;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// How long an entry must be left untouched before the sweep takes it for a
// leftover of a crash.
inline constexpr std::chrono::minutes LEFTOVER_MIN_AGE{10};

namespace detail {
// Serialise (ValueError before touching disk for a non-finite number), write
// ".{name}.XXXXXXXX.tmp" beside the target exclusively with mode 0600, fsync,
// rename over the target (5 attempts on a permission error, waits 20/40/60/80
// ms); the temporary file is removed on every path. Raises IoError.
void write_json_atomic(const std::filesystem::path& path, const Json& payload,
                       const AtomicWriteOps& ops = {});
// The same for text already serialised by dump_json.
void write_text_atomic(const std::filesystem::path& path, const std::string& text, const AtomicWriteOps& ops = {});
}  // namespace detail

// The folder holding data/ and assets/ for the executable at `executable`:
// its own folder when data/ lies beside it (the build tree, a copied
// folder), else PREFIX/share/vantrel for an executable installed as
// PREFIX/bin/vantrel when that holds data/, else its own folder.
std::filesystem::path program_folder_for(const std::filesystem::path& executable);
// program_folder_for the running executable (the working folder when the
// executable cannot be found).
std::filesystem::path find_program_folder();
// $APPDATA/Vantrel, else ~/AppData/Roaming/Vantrel when that exists, else
// ~/.vantrel. Reads the environment at each call.
std::filesystem::path find_data_folder();

// The opened projects among `projects` (listed as load_all_projects lists
// them), last opened first, at most `limit`: get_recent_projects without
// reading the files again.
std::vector<Project> recent_projects_of(std::vector<Project> projects, int limit = 4);

// True when `path` is `root` or lies below it; both must already be resolved.
bool path_lies_inside(const std::filesystem::path& path, const std::filesystem::path& root);

class StorageManager {
 public:
  static constexpr std::string_view BUNDLE_PATH_PREFIX = "bundle://";
  static constexpr std::string_view MANAGED_PATH_PREFIX = "managed://";

  // Determines both roots (the program folder from the executable unless one
  // is given), creates the folders, installs starter projects and opens the
  // history. Raises IoError/ValueError when the data folder cannot be set up.
  explicit StorageManager(std::optional<std::filesystem::path> bundle_root = std::nullopt);
  StorageManager(const StorageManager&) = delete;
  StorageManager& operator=(const StorageManager&) = delete;

  // Set before `history`: it is initialised from them.
  std::filesystem::path bundle_root;
  std::filesystem::path runtime_root;
  std::filesystem::path projects_dir;
  std::filesystem::path exports_dir;
  std::filesystem::path settings_path;
  std::filesystem::path starter_projects_path;
  std::filesystem::path media_dir;
  std::filesystem::path history_dir;
  std::filesystem::path default_projects_dir;
  std::vector<std::string> load_errors;
  // The seam of every write this store makes, snapshots included.
  AtomicWriteOps file_ops;
  ProjectHistory history;

  // ---- roots, settings, paths, atomic write

  void initialize_storage();
  // Never fails: unreadable or damaged files give the defaults.
  Settings load_settings() const;
  // Raises IoError, or ValueError for a non-finite number.
  void save_settings(const Settings& settings) const;
  // Raises ValueError("Invalid project identifier.") or ValueError("Project
  // path must remain inside the projects folder.").
  std::filesystem::path get_project_path(std::string_view project_id) const;
  // bundle://, managed:// or a plain path → a path, or no path when it would
  // leave its root or is malformed. Never raises.
  std::optional<std::filesystem::path> resolve_audio_path(std::string_view file_path) const;
  void _write_json_atomic(const std::filesystem::path& path, const Json& payload) const;

  // ---- project store

  // Newest change first; failures are named in load_errors.
  std::vector<Project> load_all_projects();
  // No value for any failure.
  std::optional<Project> load_project(std::string_view project_id) const;
  // Sets last_modified (when asked), snapshots a changed stored version and
  // records the undo entry. On failure the project keeps its old
  // last_modified and the file is unchanged. Raises IoError, ValueError.
  void save_project(Project& project, bool update_modified = true);
  void _save_project(Project& project, bool update_modified = true,
                     std::string_view reason = "edit", bool record_session = true);
  bool delete_project(std::string_view project_id);
  // ".zip" → portable backup; anything else → the project's JSON form.
  void export_project(const Project& project, const std::filesystem::path& target) const;
  // ".zip", or ".vantrel" starting with the ZIP signature → portable import;
  // otherwise a JSON project saved under a new id.
  Project import_project(const std::filesystem::path& source);
  bool can_undo(std::string_view project_id);
  bool can_redo(std::string_view project_id);
  std::optional<Project> undo_project(std::string_view project_id);
  std::optional<Project> redo_project(std::string_view project_id);
  std::vector<RecoveryRow> list_recovery_snapshots(
      const std::optional<std::string>& project_id = std::nullopt) const;
  Project restore_snapshot_as_copy(const std::string& snapshot_id);
  std::vector<Project> get_recent_projects(int limit = 4);

  // ---- crash leftovers

  // Removes what a crash can leave behind in the data folder, and nothing
  // else: temporary files of the atomic write (".{name}.XXXXXXXX.tmp") in
  // the data folder, projects, history and exports; import staging folders
  // (media/.import-XXXXXXXXXXXXXXXX); and media/{32 hex} folders that no
  // project file and no snapshot mentions. Links are never followed or
  // removed, and entries touched within LEFTOVER_MIN_AGE are left (another
  // running copy may still be writing them). Reads only the folder paths,
  // so it may run on a worker while the window works; `cancelled` is asked
  // between entries. Returns what it removed; never raises.
  std::vector<std::filesystem::path> sweep_crash_leftovers(const std::function<bool()>& cancelled = {}) const;
  // Runs the sweep once on a worker of this store (removing an import's
  // 2 GiB must not hold up the window); the destructor stops and joins it.
  void start_leftover_sweep();
  ~StorageManager();

 private:
  // The stored version: no value when missing; `unreadable` set when the file
  // exists but cannot be read as a project.
  std::optional<Project> read_stored(std::string_view project_id, bool* unreadable) const;
  std::optional<Project> undo_or_redo(std::string_view project_id, bool redo);
  bool has_session_entry(std::string_view project_id, bool redo);

  std::thread sweep_thread_;
  std::atomic<bool> sweep_cancelled_{false};
};

}  // namespace vantrel
