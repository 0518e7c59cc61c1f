/*
 * Keeps recovery copies of projects as JSON files on disk and, apart from them, undo and redo
 * stacks in memory. A capture wraps the project with its digest, writes it and then prunes old
 * files; reading goes through read_verified, which accepts a record only when its fields and
 * digest agree. Pruning remembers a summary per file and parses a file again only when its stamp
 * differs. On the memory side, peek offers a state after checking that the current project still
 * matches, and advance then moves that entry to the other stack.
 */
#include "core/storage/project_history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <tuple>
#include <utility>

#include "core/model/errors.h"
#include "core/model/text.h"

namespace vantrel {
namespace fs = std::filesystem;

namespace {

const char* const MSG_INVALID_ID = "That recovery snapshot identifier is invalid.";
const char* const MSG_OUTSIDE = "That recovery snapshot is outside Vantrel's history folder.";
const char* const MSG_TOO_LARGE_READ = "That recovery snapshot is too large to read safely.";
const char* const MSG_DAMAGED = "That recovery snapshot is damaged and could not be restored.";
const char* const MSG_TOO_LARGE_SAVE =
    "This project is too large to save a recovery snapshot safely.";

// A file-system failure as one sentence, keeping the system's own reason.
IoError snapshot_fs_error(const std::string& snapshot_id, int err) {
  return IoError("The recovery snapshot '" + snapshot_id + "' could not be read (" +
                 std::strerror(err) + ").");
}

// Bytes of the record written on one line with ", " and ": " separators and
// non-ASCII as itself: the compact form plus one space per separator.
std::size_t one_line_size(const Json& record) {
  std::size_t extra = 0;
  // The lambda is handed itself as an argument, since it has no name it could call from inside.
  auto walk = [&extra](const Json& value, auto& self) -> void {
    if (value.is_object()) {
      // An object of n members has n colons and n - 1 commas: {"a":1,"b":2} is 13 bytes plus 3, so
      // 16. Empty ones are skipped because 2 * 0 - 1 would wrap to a huge unsigned number.
      if (!value.empty()) extra += 2 * value.size() - 1;
      for (const auto& item : value.items()) self(item.value(), self);
    } else if (value.is_array()) {
      if (!value.empty()) extra += value.size() - 1;
      for (const auto& item : value) self(item, self);
    }
  };
  walk(record, walk);
  // Invalid UTF-8 is replaced instead of throwing, so measuring does not fail on odd text.
  return record.dump(-1, ' ', false, Json::error_handler_t::replace).size() + extra;
}

// Accepts 1, 1.0 and true, but not the text "1".
bool version_is_one(const Json& version) {
  if (version.is_boolean()) return version.get<bool>();
  if (version.is_number_integer()) return version.get<std::int64_t>() == 1;
  if (version.is_number_unsigned()) return version.get<std::uint64_t>() == 1;
  if (version.is_number_float()) return version.get<double>() == 1.0;
  return false;
}

// Checks the shape of the record before its digest. The functions that use a verified record read
// these fields without testing them again, so a check dropped here would surface there as an
// exception.
bool record_is_valid(const Json& record, const std::string& snapshot_id) {
  if (!record.is_object()) return false;
  auto field = [&record](const char* key) -> const Json* {
    auto it = record.find(key);
    return it == record.end() ? nullptr : &*it;
  };
  const Json* format = field("format");
  const Json* version = field("version");
  const Json* id = field("snapshot_id");
  const Json* reason = field("reason");
  const Json* project = field("project");
  const Json* saved_at = field("saved_at");
  const Json* sequence = field("sequence_ns");
  const Json* digest = field("sha256");
  if (!format || !format->is_string() || format->get<std::string>() != SNAPSHOT_FORMAT) return false;
  if (!version || !version_is_one(*version)) return false;
  // The id inside must equal the one in the file name, so a snapshot copied under another name is
  // not accepted as a second one.
  if (!id || !id->is_string() || id->get<std::string>() != snapshot_id) return false;
  if (!reason || !reason->is_string() || !is_snapshot_reason(reason->get<std::string>()))
    return false;
  if (!project || !project->is_object()) return false;
  auto pid = project->find("project_id");
  if (pid == project->end() || !pid->is_string()) return false;
  if (!saved_at || !saved_at->is_string()) return false;
  // is_number_integer covers the unsigned kind; only the signed kind can be negative.
  if (!sequence || !sequence->is_number_integer()) return false;
  if (!sequence->is_number_unsigned() && sequence->get<std::int64_t>() < 0) return false;
  // An object always reads as a project (bad values fall back), so the
  // digest is the last test.
  return digest && digest->is_string() && digest->get<std::string>() == project_digest(*project);
}

// Expects a record that passed record_is_valid: a negative number would turn into a very large one
// here.
std::uint64_t sequence_of(const Json& record) {
  const Json& seq = record.at("sequence_ns");
  return seq.is_number_unsigned() ? seq.get<std::uint64_t>()
                                  : static_cast<std::uint64_t>(seq.get<std::int64_t>());
}

// Newest first: saved_at, then sequence_ns, then snapshot_id, all descending.
bool newer_first(const Json& a, const Json& b) {
  auto key = [](const Json& r) {
    // saved_at is compared as text, so the order is by time only while its format sorts that way.
    // The id settles exact ties and keeps the order the same from run to run.
    return std::make_tuple(r.at("saved_at").get<std::string>(), sequence_of(r),
                           r.at("snapshot_id").get<std::string>());
  };
  return key(a) > key(b);
}

std::vector<std::string> json_file_names(const fs::path& root) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // A file called just ".json" is passed over because it would leave an empty id. Other names
    // are not judged here; snapshot_path refuses those that are no id.
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) names.push_back(std::move(name));
  }
  // A listing cut short by an error throws instead of returning the names found so far, as pruning
  // would otherwise count too few snapshots.
  if (ec) {
    throw IoError("Vantrel could not read its history folder '" + root.string() + "' (" + ec.message() + ").");
  }
  return names;
}

// Needs a name from json_file_names, which ends in the five characters cut off here: "ab.json"
// gives "ab".
std::string id_of_file(const std::string& name) { return name.substr(0, name.size() - 5); }

}  // namespace

bool is_snapshot_reason(std::string_view reason) {
  return std::find(SNAPSHOT_REASONS.begin(), SNAPSHOT_REASONS.end(), reason) !=
         SNAPSHOT_REASONS.end();
}

// Picks out the part of a project that peek compares. A missing key becomes null, so a project
// without notes equals one whose notes are null, and a payload that is no object gives four nulls.
Json project_content(const Json& payload) {
  Json content = Json::object();
  for (const char* key : {"name", "tile_count", "notes", "tiles"}) {
    auto it = payload.is_object() ? payload.find(key) : payload.end();
    content[key] = (payload.is_object() && it != payload.end()) ? *it : Json(nullptr);
  }
  // Even loudness is set like the notes, so it counts too, but only where a
  // project has it: every other project's content stays the four keys.
  if (payload.is_object() && payload.contains("loudness_target_lufs")) {
    content["loudness_target_lufs"] = payload["loudness_target_lufs"];
  }
  return content;
}

// Used both when a snapshot is written and when it is checked. A change to the canonical text
// would make the snapshots already on disk count as damaged.
std::string project_digest(const Json& project) { return sha256_hex(canonical_json(project)); }

ProjectHistory::ProjectHistory(fs::path root, JsonFileWriter write_json)
    : root_(std::move(root)), write_json_(std::move(write_json)) {
  std::error_code ec;
  fs::create_directories(root_, ec);
  if (ec || !fs::is_directory(root_)) {
    throw IoError("Vantrel could not create its history folder '" + root_.string() + "'.");
  }
}

// Turns an id into a path for reading, writing and deleting alike. Requiring exactly 32 lower-case
// hex digits leaves no room for a slash or dots.
fs::path ProjectHistory::snapshot_path(const std::string& snapshot_id) const {
  if (snapshot_id.size() != 32 || !is_lower_hex(snapshot_id)) throw IoError(MSG_INVALID_ID);
  // The name is 32 hex digits, so only a link can lead the file elsewhere.
  fs::path path = root_ / (snapshot_id + ".json");
  std::error_code ec;
  // A file that does not exist passes, which capture_form needs, as it asks for the path before
  // writing.
  if (fs::is_symlink(fs::symlink_status(path, ec))) throw IoError(MSG_OUTSIDE);
  return path;
}

namespace {

// Two equal stamps are taken to mean an unchanged file. Seconds and nanoseconds are joined into
// one number: 2 s and 5 ns give 2000000005.
detail::SnapshotFileStamp stamp_of(const struct stat& st) {
  detail::SnapshotFileStamp stamp;
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  stamp.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return stamp;
}

// Reads one snapshot file whole, refusing links and anything over the limit.
std::string read_snapshot_bytes(const fs::path& path, const std::string& snapshot_id,
                                detail::SnapshotFileStamp* stamp) {
  try {
    struct stat st {};
    std::string text = read_regular_file(path, MAX_SNAPSHOT_BYTES, /*follow_links=*/false, &st);
    if (stamp) *stamp = stamp_of(st);
    return text;
  } catch (const FileReadError& error) {
    // Each refusal becomes a sentence for the user; only a system error goes on to the message
    // that carries the system's reason.
    switch (error.refusal) {
      case FileReadRefusal::link: throw IoError(MSG_OUTSIDE);
      case FileReadRefusal::not_regular: throw IoError(MSG_DAMAGED);
      case FileReadRefusal::too_large: throw IoError(MSG_TOO_LARGE_READ);
      case FileReadRefusal::system_error: break;
    }
    throw snapshot_fs_error(snapshot_id, error.error);
  }
}

}  // namespace

Json ProjectHistory::read_verified(const std::string& snapshot_id, FileStamp* stamp) const {
  fs::path path = snapshot_path(snapshot_id);
  std::string text = read_snapshot_bytes(path, snapshot_id, stamp);
  try {
    Json record = parse_json(text, /*allow_bom=*/false);
    if (record_is_valid(record, snapshot_id)) return record;
  } catch (const std::bad_alloc&) {
    // Running out of memory says nothing about the file, so it must not become the damaged
    // verdict, which would make list skip a good snapshot.
    throw;
  } catch (const std::exception&) {
    // Unreadable text, a digest that cannot be taken: the same verdict.
  }
  // Reached by text that does not parse and by a record that parses but fails a check.
  throw IoError(MSG_DAMAGED);
}

Json ProjectHistory::read(const std::string& snapshot_id) const {
  return read_verified(snapshot_id, nullptr);
}

// Reads and verifies each file on every call without using the prune cache, since it returns whole
// records and not summaries.
std::vector<Json> ProjectHistory::list(const std::optional<std::string>& project_id) const {
  std::vector<Json> records;
  for (const std::string& name : json_file_names(root_)) {
    Json record;
    try {
      record = read_verified(id_of_file(name), nullptr);
    } catch (const IoError&) {
      continue;  // not a valid snapshot: neither listed nor counted nor pruned
    }
    if (project_id && record["project"]["project_id"].get<std::string>() != *project_id) continue;
    records.push_back(std::move(record));
  }
  std::stable_sort(records.begin(), records.end(), newer_first);
  return records;
}

ProjectHistory::Summary ProjectHistory::summarize(const std::string& snapshot_id,
                                                  const FileStamp& seen) const {
  Summary summary;
  // Starts with the stamp pruning saw, so a file that cannot be read also has one and is not tried
  // again until it changes. A successful read replaces it with the stamp taken during that read.
  summary.stamp = seen;
  try {
    const Json record = read_verified(snapshot_id, &summary.stamp);
    summary.valid = true;
    summary.project_id = record["project"]["project_id"].get<std::string>();
    summary.saved_at = record["saved_at"].get<std::string>();
    summary.sequence_ns = sequence_of(record);
    summary.snapshot_id = snapshot_id;
  } catch (const IoError&) {
    summary.valid = false;
  }
  return summary;
}

void ProjectHistory::capture(const Project& project, std::string_view reason) {
  Project copy = project;
  capture_form(copy.to_dict(), reason);
}

void ProjectHistory::capture_form(Json project_form, std::string_view reason) {
  if (!is_snapshot_reason(reason)) throw ValueError("Invalid recovery snapshot reason.");
  std::string snapshot_id = new_uuid_hex();
  // The digest and, below, the project id are taken before project_form is moved into the record.
  std::string digest = project_digest(project_form);
  Summary summary;
  summary.valid = true;
  summary.project_id = project_form.value("project_id", std::string());
  summary.saved_at = utc_now_iso();
  // A clock set before the epoch gives 0 instead of a negative number, which record_is_valid would
  // refuse.
  summary.sequence_ns = static_cast<std::uint64_t>(std::max<std::int64_t>(0, utc_now_ns()));
  summary.snapshot_id = snapshot_id;
  Json record = Json::object();
  record["format"] = SNAPSHOT_FORMAT;
  record["version"] = SNAPSHOT_VERSION;
  record["snapshot_id"] = snapshot_id;
  record["saved_at"] = summary.saved_at;
  record["sequence_ns"] = summary.sequence_ns;
  record["reason"] = reason;
  record["project"] = std::move(project_form);
  record["sha256"] = std::move(digest);
  const fs::path path = snapshot_path(snapshot_id);
  if (write_text_) {
    const std::string text = dump_json(record);
    // The one-line form is never longer than the indented one, so only a
    // large record needs measuring.
    if (text.size() > MAX_SNAPSHOT_BYTES / 2 && one_line_size(record) > MAX_SNAPSHOT_BYTES) {
      throw IoError(MSG_TOO_LARGE_SAVE);
    }
    write_text_(path, text);
  } else {
    if (one_line_size(record) > MAX_SNAPSHOT_BYTES) throw IoError(MSG_TOO_LARGE_SAVE);
    write_json_(path, record);
  }
  // What was just written need not be read back by the pruning below.
  struct stat st {};
  // lstat, as in prune_keeping, so both stamps describe the same thing. If it fails, pruning
  // simply reads the new file like any other.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    summary.stamp = stamp_of(st);
    prune_cache_[snapshot_id + ".json"] = std::move(summary);
  }
  prune_keeping(&snapshot_id);
}

void ProjectHistory::prune() { prune_keeping(nullptr); }

// Summarizes the files, sorts them newest first, keeps each one that fits the limits and deletes
// the rest. Files that are not valid snapshots are neither counted nor deleted. `keep` names the
// snapshot to place first, or is null when dates alone decide.
void ProjectHistory::prune_keeping(const std::string* keep) {
  // Built anew and swapped in at the end, so summaries of files that have gone drop out of the
  // cache.
  std::map<std::string, Summary> seen;
  // These point into `seen`. A std::map does not move its elements when others are added, so they
  // stay valid while it fills.
  std::vector<const Summary*> valid;
  for (const std::string& name : json_file_names(root_)) {
    struct stat st {};
    // A file may disappear between the listing and this call; it is then left out.
    if (::lstat((root_ / name).c_str(), &st) != 0) continue;
    const FileStamp stamp = stamp_of(st);
    auto cached = prune_cache_.find(name);
    Summary& summary = seen[name] = (cached != prune_cache_.end() && cached->second.stamp == stamp)
                                        ? cached->second
                                        : summarize(id_of_file(name), stamp);
    if (summary.valid) valid.push_back(&summary);
  }
  // The snapshot just written goes first whatever its date: with a clock
  // behind the stored snapshots it would otherwise be the "oldest" and be
  // deleted at once, leaving a change stored without its snapshot.
  std::stable_sort(valid.begin(), valid.end(), [keep](const Summary* a, const Summary* b) {
    const bool a_kept = keep && a->snapshot_id == *keep;
    const bool b_kept = keep && b->snapshot_id == *keep;
    // true is greater than false, so the kept snapshot comes first. The other keys follow
    // newer_first, so pruning and list agree on what is newest.
    return std::tie(a_kept, a->saved_at, a->sequence_ns, a->snapshot_id) >
           std::tie(b_kept, b->saved_at, b->sequence_ns, b->snapshot_id);
  });

  std::map<std::string, std::size_t> per_project;
  std::size_t total_count = 0;
  std::uintmax_t total_bytes = 0;
  // Holds copies of the ids, because erasing from `seen` below destroys the summaries that `valid`
  // points to.
  std::vector<std::string> doomed;
  for (const Summary* item : valid) {
    std::size_t& count = per_project[item->project_id];
    // One that does not fit takes up no room, so an older, smaller one may still stay: with a byte
    // limit of 100 and sizes 60, 50 and 30, the first and third are kept.
    if (count < MAX_PROJECT_SNAPSHOTS && total_count < MAX_TOTAL_SNAPSHOTS &&
        total_bytes + item->stamp.size <= MAX_HISTORY_BYTES) {
      ++count;
      ++total_count;
      total_bytes += item->stamp.size;
    } else {
      doomed.push_back(item->snapshot_id);
    }
  }
  for (const std::string& id : doomed) {
    fs::path path = snapshot_path(id);
    // A file that is already gone counts as removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      const int err = errno;
      // The summaries gathered so far are kept even on failure. Files already deleted are out of
      // the map and the one that failed is still in it, so the next prune tries it again.
      prune_cache_ = std::move(seen);
      throw IoError("Vantrel could not remove the old recovery snapshot '" + id + "' (" +
                    std::strerror(err) + ").");
    }
    seen.erase(id + ".json");
  }
  prune_cache_ = std::move(seen);
}

void ProjectHistory::record_edit(const Project& before, const Project& after) {
  Project b = before;
  Project a = after;
  record_edit_forms(b.to_dict(), a.to_dict());
}

// Stores both states of an edit as one entry under the project id of the earlier state, with the
// newest at the back.
void ProjectHistory::record_edit_forms(Json before, Json after) {
  const std::string project_id = before.value("project_id", std::string());
  auto& stack = undo_[project_id];
  stack.push_back(Entry{std::move(before), std::move(after)});
  // The oldest edits go from the front; at one over the limit, exactly one is erased.
  if (stack.size() > MAX_PROJECT_SNAPSHOTS) {
    stack.erase(stack.begin(), stack.begin() + static_cast<std::ptrdiff_t>(stack.size() -
                                                                            MAX_PROJECT_SNAPSHOTS));
  }
  // A new edit starts from a different state than the undone ones expect, so they can no longer be
  // redone.
  redo_.erase(project_id);
}

// Looks without moving anything; the caller calls advance to make the step count. For an edit from
// A to B, undo expects the project to be B and returns A, while redo expects A and returns B.
std::optional<Json> ProjectHistory::peek(const Project& current, bool redo) {
  auto& stacks = redo ? redo_ : undo_;
  auto it = stacks.find(current.project_id);
  if (it == stacks.end() || it->second.empty()) return std::nullopt;
  const Entry& top = it->second.back();
  const Json& expected = redo ? top.before : top.after;
  Project copy = current;
  if (project_content(expected) != project_content(copy.to_dict())) {
    // The project was changed outside these stacks. Older entries build on the same chain of
    // states, so both stacks are dropped and not just the top entry.
    clear_session(current.project_id);
    return std::nullopt;
  }
  return redo ? top.after : top.before;
}

void ProjectHistory::advance(const std::string& project_id, bool redo) {
  auto& from = redo ? redo_ : undo_;
  auto& to = redo ? undo_ : redo_;
  auto it = from.find(project_id);
  if (it == from.end() || it->second.empty()) return;
  // The entry crosses over unchanged, since it holds both states and serves either direction. The
  // two stacks are separate maps, so adding to one leaves the iterator into the other valid.
  to[project_id].push_back(std::move(it->second.back()));
  it->second.pop_back();
}

// Forgets the edits in memory only; snapshots on disk stay.
void ProjectHistory::clear_session(const std::string& project_id) {
  undo_.erase(project_id);
  redo_.erase(project_id);
}

std::size_t ProjectHistory::undo_depth(const std::string& project_id) const {
  // Looks up with find, so asking about an unknown project gives 0 and adds no empty stack.
  auto it = undo_.find(project_id);
  return it == undo_.end() ? 0 : it->second.size();
}

std::size_t ProjectHistory::redo_depth(const std::string& project_id) const {
  auto it = redo_.find(project_id);
  return it == redo_.end() ? 0 : it->second.size();
}

}  // namespace vantrel
