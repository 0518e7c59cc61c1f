#pragma once
// Recovery snapshots on disk (bounded, verified by digest) and the per-project
// undo and redo stacks kept in memory for the run.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/json_io.h"
#include "core/model/models.h"

namespace vantrel {

inline constexpr std::size_t MAX_PROJECT_SNAPSHOTS = 30;
inline constexpr std::size_t MAX_TOTAL_SNAPSHOTS = 200;
inline constexpr std::uintmax_t MAX_HISTORY_BYTES = 16777216;
inline constexpr std::uintmax_t MAX_SNAPSHOT_BYTES = 1048576;

inline constexpr std::string_view SNAPSHOT_FORMAT = "VantrelRecovery";
inline constexpr int SNAPSHOT_VERSION = 1;
inline constexpr std::array<std::string_view, 4> SNAPSHOT_REASONS = {"edit", "undo", "redo",
                                                                     "delete"};

bool is_snapshot_reason(std::string_view reason);

// The four keys that make an edit: name, tile_count, notes, tiles (a missing
// key counts as null). Ids and timestamps are not content.
Json project_content(const Json& payload);

// Lower-case hex SHA-256 of the canonical JSON of a project object. Raises
// ValueError for a non-finite number.
std::string project_digest(const Json& project);

namespace detail {
// Identity and change marks of a file: a replaced or rewritten file gets a new
// inode or ctime, so an equal stamp means the content verified before.
struct SnapshotFileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const SnapshotFileStamp&) const = default;
};
}  // namespace detail

// Writes one JSON file; the store passes its atomic write.
using JsonFileWriter = std::function<void(const std::filesystem::path&, const Json&)>;

class ProjectHistory {
 public:
  // Creates `root` with any missing parents (raises IoError when it cannot).
  ProjectHistory(std::filesystem::path root, JsonFileWriter write_json);

  const std::filesystem::path& root() const { return root_; }

  // Writes text the history has already serialised (with dump_json) instead
  // of handing the record to `write_json`, which would serialise it again.
  void set_text_writer(std::function<void(const std::filesystem::path&, const std::string&)> write_text) {
    write_text_ = std::move(write_text);
  }

  // The verified snapshot record. Raises IoError with one of the messages
  // "That recovery snapshot identifier is invalid.", "That recovery snapshot
  // is outside Vantrel's history folder.", "That recovery snapshot is too
  // large to read safely.", "That recovery snapshot is damaged and could not
  // be restored." or the file system's own error.
  Json read(const std::string& snapshot_id) const;

  // Valid snapshot records, newest first (saved_at, sequence_ns, snapshot_id
  // descending); only those of `project_id` when given. Invalid files are
  // skipped silently. Raises IoError only when the folder cannot be listed.
  std::vector<Json> list(const std::optional<std::string>& project_id = std::nullopt) const;

  // Writes a snapshot of the project with the given reason, then prunes.
  // Raises ValueError("Invalid recovery snapshot reason.") and IoError (among
  // them "This project is too large to save a recovery snapshot safely.").
  void capture(const Project& project, std::string_view reason);
  // The same for a project's JSON form (its to_dict()) already at hand.
  void capture_form(Json project_form, std::string_view reason);

  // Pushes (before, after) on before's undo stack (30 deep) and drops its
  // redo stack.
  void record_edit(const Project& before, const Project& after);
  // The same for the two JSON forms already at hand.
  void record_edit_forms(Json before, Json after);

  // The project JSON an undo (or redo) of the stored version `current` would
  // store, or no value. Stale stacks (their expected content differs from
  // current's) are dropped.
  std::optional<Json> peek(const Project& current, bool redo = false);

  // Moves the top entry to the other stack, after a successful peek.
  void advance(const std::string& project_id, bool redo = false);

  void clear_session(const std::string& project_id);

  // Applies the limits now: newest first, at most 30 per project, 200 in all
  // and 16 MiB; invalid files are left alone. capture() runs it after every
  // write. Raises IoError when a file cannot be deleted.
  void prune();

  std::size_t undo_depth(const std::string& project_id) const;
  std::size_t redo_depth(const std::string& project_id) const;

  // "{id}.json" in the history folder after the id and location checks.
  std::filesystem::path snapshot_path(const std::string& snapshot_id) const;

 private:
  struct Entry {
    Json before;
    Json after;
  };
  using FileStamp = detail::SnapshotFileStamp;
  // What pruning needs to know of one file of the folder.
  struct Summary {
    FileStamp stamp;
    bool valid = false;
    std::string project_id;
    std::string saved_at;
    std::uint64_t sequence_ns = 0;
    std::string snapshot_id;
  };

  Json read_verified(const std::string& snapshot_id, FileStamp* stamp) const;
  // prune(), with the snapshot `keep` (when given) counted first.
  void prune_keeping(const std::string* keep);
  Summary summarize(const std::string& snapshot_id, const FileStamp& seen) const;

  std::filesystem::path root_;
  JsonFileWriter write_json_;
  std::function<void(const std::filesystem::path&, const std::string&)> write_text_;
  std::map<std::string, std::vector<Entry>> undo_;
  std::map<std::string, std::vector<Entry>> redo_;
  // Pruning runs after every capture; files it has verified before are not
  // parsed again while their stamp is unchanged.
  std::map<std::string, Summary> prune_cache_;
};

}  // namespace vantrel
