/*
 * Keeps projects, settings, starter files and recovery history on disk under one data folder.
 * Project ids and audio references are turned into paths here, and JSON is written to a temporary
 * file that is then renamed over its target. A changed project goes through _save_project, which
 * reads the stored version, captures it in the history, writes the new one and then records the
 * undo step. Undo and redo take an entry from the history and use the same path, moving the entry
 * only once the save has succeeded. Where a file_ops hook is set, it replaces the matching system
 * call in the atomic write and the starter copy.
 */
#include "core/storage/storage.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "core/model/errors.h"
#include "core/backup/portable_backup.h"
#include "core/model/text.h"

namespace vantrel {
namespace fs = std::filesystem;

namespace {

const char* const MSG_INVALID_PROJECT_ID = "Invalid project identifier.";
const char* const MSG_PROJECT_OUTSIDE = "Project path must remain inside the projects folder.";
const char* const MSG_STORED_UNREADABLE =
    "The saved project could not be read. Import or restore a copy before replacing it.";

// "Vantrel could not {action} '{name}' ({reason})."
IoError fs_error(std::string_view action, const fs::path& path, const std::string& reason) {
  // Only the last path component goes into the message, so /a/b/show.json appears as 'show.json'.
  return IoError("Vantrel could not " + std::string(action) + " '" + path.filename().string() +
                 "' (" + reason + ").");
}

// The error number is passed in rather than read here, since a call made in between, such as
// close, may change errno.
IoError errno_error(std::string_view action, const fs::path& path, int err) {
  return fs_error(action, path, std::strerror(err));
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}


// 32 hex digits, "/", 64 hex digits, ".wav" | ".mp3" | ".ogg"; all lower case.
bool is_managed_reference(std::string_view rest) {
  // The length, 32 + 1 + 64 + 4 = 101, is checked first so that the fixed offsets below are in
  // range: slash at 32, second hex run from 33 to 96, extension from 97.
  if (rest.size() != 32 + 1 + 64 + 4) return false;
  std::string_view ext = rest.substr(97);
  return is_lower_hex(rest.substr(0, 32)) && rest[32] == '/' && is_lower_hex(rest.substr(33, 64)) &&
         (ext == ".wav" || ext == ".mp3" || ext == ".ogg");
}

std::string lower_extension(const fs::path& path) {
  return ascii_lower(path.extension().string());
}

bool is_permission_error(int err) { return err == EACCES || err == EPERM; }

// Like weakly_canonical, but a final link is followed even when its target
// does not exist, so a dangling link cannot pass for a file inside a root.
fs::path resolve_following_links(fs::path path) {
  // Each round resolves the parent folder and follows one final link; a relative target is taken
  // from the folder that holds the link. Links that point at each other would go round without
  // end, so the 40th hop is the last and the function then throws.
  for (int hops = 0; hops < 40; ++hops) {
    const fs::path parent = fs::weakly_canonical(path.parent_path());
    const fs::path joined = parent / path.filename();
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(joined, ec))) return fs::weakly_canonical(joined);
    const fs::path target = fs::read_symlink(joined);
    path = target.is_absolute() ? target : parent / target;
  }
  throw fs::filesystem_error("too many levels of links", path,
                             std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

std::optional<fs::path> resolve_inside(const fs::path& root, const fs::path& relative) {
  // Every file system error, too many links included, becomes no value, so a path that cannot be
  // resolved is treated like one outside the root.
  try {
    const fs::path resolved_root = fs::weakly_canonical(root);
    fs::path resolved = resolve_following_links(root / relative);
    if (!path_lies_inside(resolved, resolved_root)) return std::nullopt;
    return resolved;
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  }
}

// project_content(a) == project_content(b), without copying the contents.
bool same_content(const Json& a, const Json& b) {
  // A key missing on one side compares as null, so an object without notes equals one whose notes
  // are null.
  static const Json missing;
  for (const char* key : {"name", "tile_count", "notes", "tiles", "loudness_target_lufs"}) {
    const auto in_a = a.find(key);
    const auto in_b = b.find(key);
    if ((in_a == a.end() ? missing : *in_a) != (in_b == b.end() ? missing : *in_b)) return false;
  }
  return true;
}

// Reads a project file's text as one project; raises what the reader raises.
Project read_project_file(const fs::path& path, std::string_view project_id) {
  Project project = Project::from_dict(read_json_file(path, /*allow_bom=*/true));
  // The id comes from the caller, who also used it for the path, and replaces whatever the file
  // holds. A project file renamed by hand is therefore known by its new name.
  project.project_id = std::string(project_id);
  return project;
}

// Copies a starter file into place without ever leaving half a file under the
// final name, keeping its time stamps.
void copy_starter(const fs::path& source, const fs::path& target, const AtomicWriteOps& ops) {
  std::error_code ec;
  fs::path temp;
  // The descriptor only serves to claim the name; the copy below works by path, so it is closed at
  // once.
  int fd = create_temp_beside(target, &temp);
  ::close(fd);
  // Deletes the temporary file when a later step throws. It refers to temp itself, so clearing
  // temp after the rename turns the deletion off.
  struct Remover {
    fs::path& path;
    ~Remover() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } remover{temp};
  fs::copy_file(source, temp, fs::copy_options::overwrite_existing, ec);
  if (ec) throw fs_error("install the starter project", target, ec.message());
  struct stat st {};
  if (::stat(source.c_str(), &st) == 0) {
    // Set before the rename, so the file appears under its final name with the source's times
    // already on it.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, temp.c_str(), times, 0);
  }
  int out = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
  if (out >= 0) {
    int rc = ops.fsync ? ops.fsync(out) : ::fsync(out);
    // Saved at once, because close may overwrite errno before the message is built.
    int err = errno;
    ::close(out);
    if (rc != 0) throw errno_error("install the starter project", target, err);
  }
  int rc = ops.rename ? ops.rename(temp.c_str(), target.c_str()) : ::rename(temp.c_str(), target.c_str());
  if (rc != 0) throw errno_error("install the starter project", target, errno);
  temp.clear();
  fsync_folder(target.parent_path(), ops.fsync);
}

}  // namespace

// ---------------------------------------------------------------- settings

Json Settings::to_json() const {
  // load_settings looks up these same keys; a key renamed on one side only would read back as its
  // default.
  Json out = Json::object();
  out["last_opened_project_id"] = last_opened_project_id;
  out["volume"] = volume;
  out["live_output_id"] = live_output_id;
  out["preview_output_id"] = preview_output_id;
  out["preview_volume"] = preview_volume;
  out["window_geometry"] = window_geometry;
  out["fullscreen"] = fullscreen;
  out["operator_mode"] = operator_mode;
  out["compact_mode"] = compact_mode;
  out["walkthrough_version_seen"] = walkthrough_version_seen;
  out["fade_all_seconds"] = fade_all_seconds;
  out["remote_enabled"] = remote_enabled;
  out["remote_port"] = remote_port;
  out["remote_allow_network"] = remote_allow_network;
  out["remote_passcode"] = remote_passcode;
  out["midi"] = midi;
  out["double_go_guard_ms"] = double_go_guard_ms;
  return out;
}

Json RecoveryRow::to_json() const {
  Json out = Json::object();
  out["snapshot_id"] = snapshot_id;
  out["project_id"] = project_id;
  out["project_name"] = project_name;
  out["saved_at"] = saved_at;
  out["reason"] = reason;
  out["deleted"] = deleted;
  return out;
}

// ---------------------------------------------------------------- atomic write

void detail::write_json_atomic(const fs::path& path, const Json& payload, const AtomicWriteOps& ops) {
  write_text_atomic(path, dump_json(payload), ops);  // ValueError before anything touches disk
}

void detail::write_text_atomic(const fs::path& path, const std::string& text, const AtomicWriteOps& ops) {
  std::error_code ec;
  fs::create_directories(path.parent_path().empty() ? fs::path(".") : path.parent_path(), ec);
  if (ec) throw fs_error("create the folder for", path, ec.message());

  // The text is written, synced and closed under a temporary name and only then renamed, so a
  // failure part way leaves the old file as it was.
  fs::path temp;
  int fd = create_temp_beside(path, &temp);
  bool renamed = false;
  try {
    std::size_t done = 0;
    // write may accept less than it was offered. If it takes 4096 of 10000 bytes, done becomes
    // 4096 and the next call offers the remaining 5904. A return of zero counts as an error, since
    // the loop would otherwise make no progress.
    while (done < text.size()) {
      ssize_t n = ops.write ? ops.write(fd, text.data() + done, text.size() - done)
                            : ::write(fd, text.data() + done, text.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw errno_error("write", path, errno);
      }
      if (n == 0) throw fs_error("write", path, "nothing was written");
      done += static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename; otherwise a power cut could leave the final name
    // pointing at incomplete contents.
    if ((ops.fsync ? ops.fsync(fd) : ::fsync(fd)) != 0) throw errno_error("write", path, errno);
    int rc = ::close(fd);
    // Marked as closed before the result is checked, so that the handler below does not close the
    // same number a second time.
    fd = -1;
    if (rc != 0) throw errno_error("write", path, errno);

    // Allows five rename attempts with 200 ms of waiting in all: after attempts 0 to 3 it sleeps
    // 20, 40, 60 and 80 ms, and a failure of attempt 4 throws.
    static constexpr std::array<int, 4> waits_ms = {20, 40, 60, 80};
    for (std::size_t attempt = 0;; ++attempt) {
      int r = ops.rename ? ops.rename(temp.c_str(), path.c_str())
                         : ::rename(temp.c_str(), path.c_str());
      if (r == 0) {
        renamed = true;
        break;
      }
      int err = errno;
      // A permission error can be another process holding the target open
      // for a moment; anything else will not get better by waiting.
      if (!is_permission_error(err) || attempt >= waits_ms.size()) throw errno_error("save", path, err);
      auto wait = std::chrono::milliseconds(waits_ms[attempt]);
      if (ops.sleep) {
        ops.sleep(wait);
      } else {
        std::this_thread::sleep_for(wait);
      }
    }
  } catch (...) {
    if (fd >= 0) ::close(fd);
    if (!renamed) ::unlink(temp.c_str());
    throw;
  }
  // Without this a new file (or the first settings.json) can vanish after a
  // power cut although the save reported success.
  fsync_folder(path.parent_path(), ops.fsync);
}

// ---------------------------------------------------------------- roots

fs::path program_folder_for(const fs::path& executable) {
  // A data folder beside the executable wins. Without one, /usr/bin/app gives /usr/share/vantrel
  // if that holds a data folder, and /usr/bin otherwise.
  const fs::path own = executable.parent_path();
  std::error_code ec;
  if (fs::is_directory(own / "data", ec)) return own;
  const fs::path installed = own.parent_path() / "share" / "vantrel";
  if (own.filename() == "bin" && fs::is_directory(installed / "data", ec)) return installed;
  return own;
}

fs::path find_program_folder() {
  std::error_code ec;
  // On Linux this link names the running executable, so the result does not depend on the folder
  // the program was started from. The current folder is used only when the link gives no usable
  // path.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty() && exe.has_parent_path()) return program_folder_for(exe);
  return fs::current_path();
}

fs::path find_data_folder() {
  // The first source that gives an answer decides: APPDATA, then HOME, then the user's password
  // entry, then the current folder. An empty variable counts as unset. Below the home folder, an
  // existing AppData/Roaming is preferred to .vantrel.
  const char* appdata = std::getenv("APPDATA");
  if (appdata && *appdata) return fs::absolute(fs::path(appdata) / "Vantrel");
  fs::path home;
  if (const char* env_home = std::getenv("HOME"); env_home && *env_home) {
    home = env_home;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  } else {
    home = fs::current_path();
  }
  std::error_code ec;
  fs::path roaming = home / "AppData" / "Roaming";
  if (fs::is_directory(roaming, ec)) return fs::absolute(roaming / "Vantrel");
  return fs::absolute(home / ".vantrel");
}

// Members are initialised in the order of their declaration, so the path members and file_ops must
// be declared before history: the comma expression in its initialiser runs initialize_storage,
// which uses them, before the history is built. The lambdas given to the history capture this, so
// the object has to stay at its address while they are in use.
StorageManager::StorageManager(std::optional<fs::path> given_bundle_root)
    : bundle_root(fs::absolute(given_bundle_root ? *given_bundle_root : find_program_folder())),
      runtime_root(find_data_folder()),
      projects_dir(runtime_root / "projects"),
      exports_dir(runtime_root / "exports"),
      settings_path(runtime_root / "settings.json"),
      starter_projects_path(runtime_root / "starter_projects.json"),
      media_dir(runtime_root / "media"),
      history_dir(runtime_root / "history"),
      default_projects_dir(bundle_root / "data" / "default_projects"),
      history((initialize_storage(), history_dir),
              [this](const fs::path& path, const Json& payload) { _write_json_atomic(path, payload); }) {
  history.set_text_writer(
      [this](const fs::path& path, const std::string& text) { detail::write_text_atomic(path, text, file_ops); });
}

void StorageManager::initialize_storage() {
  // The history folder is not in this list because the ProjectHistory constructor creates it. The
  // folder test after creation also refuses a path that exists as something else.
  for (const fs::path& dir : {runtime_root, projects_dir, exports_dir}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir)) {
      throw fs_error("create the folder", dir, ec ? ec.message() : "not a folder");
    }
  }

  // Names of starters handled on earlier runs. A starter whose project the user has since deleted
  // is still listed here and so is not put back.
  std::set<std::string> installed;
  try {
    Json listed = read_json_file(starter_projects_path, /*allow_bom=*/true, /*follow_links=*/false);
    if (listed.is_array()) {
      for (const Json& item : listed) {
        if (item.is_string()) installed.insert(item.get<std::string>());
      }
    }
  } catch (const std::exception&) {
    // Missing or damaged: every starter counts as not yet installed.
  }
  const std::set<std::string> before = installed;

  std::error_code ec;
  if (fs::is_directory(default_projects_dir, ec)) {
    std::vector<fs::path> starters;
    for (const auto& entry : fs::directory_iterator(default_projects_dir, ec)) {
      if (ends_with(entry.path().filename().string(), ".json") && entry.is_regular_file(ec)) {
        starters.push_back(entry.path());
      }
    }
    std::sort(starters.begin(), starters.end());
    for (const fs::path& source : starters) {
      const std::string name = source.filename().string();
      if (installed.count(name)) continue;
      fs::path target = projects_dir / name;
      std::error_code exists_ec;
      // symlink_status does not follow a link, so even a dangling one counts as present. A file
      // already there is left alone, and its name is recorded as installed all the same.
      if (!fs::exists(fs::symlink_status(target, exists_ec))) copy_starter(source, target, file_ops);
      installed.insert(name);
    }
  }

  // Written only when a name was added. If a copy above throws, the list stays as it was, and the
  // next start finds the starters already copied through the existence check.
  if (installed != before) {
    Json names = Json::array();
    for (const std::string& name : installed) names.push_back(name);  // std::set is sorted
    _write_json_atomic(starter_projects_path, names);
  }
}

namespace {

// Only the exact kinds count: a port out of range or a passcode that is not
// six digits reads as the default, and anything doubtful leaves the server off.
template <typename Get>
void _read_remote_settings(const Get& get, Settings& settings) {
  const Json enabled = get("remote_enabled");
  const Json allow = get("remote_allow_network");
  const Json port = get("remote_port");
  const Json passcode = get("remote_passcode");
  settings.remote_enabled = enabled.is_boolean() && enabled.get<bool>();
  settings.remote_allow_network = allow.is_boolean() && allow.get<bool>();
  // The default is set first, and a stored integer replaces it only between 1024 and 65535; a
  // stored 80 therefore reads as 53100.
  settings.remote_port = 53100;
  if (port.is_number_integer()) {
    const auto value = port.get<std::int64_t>();
    if (value >= 1024 && value <= 65535) settings.remote_port = value;
  }
  settings.remote_passcode.clear();
  if (passcode.is_string()) {
    const std::string text = passcode.get<std::string>();
    // The passcode has to be a JSON string, which keeps leading zeros: "012345" is accepted, while
    // the number 123456 fails the type check above.
    if (text.size() == 6 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      settings.remote_passcode = text;
    }
  }
  // The network is never opened without a passcode to guard it.
  if (settings.remote_passcode.empty()) settings.remote_allow_network = false;
}

}  // namespace

Settings StorageManager::load_settings() const {
  Settings settings;
  try {
    std::error_code ec;
    if (!fs::exists(settings_path, ec)) return settings;
    Json data = read_json_file(settings_path, /*allow_bom=*/true, /*follow_links=*/false);
    if (!data.is_object()) return Settings{};
    // A missing key reads as null, so the checks below deal with absent and mistyped values in the
    // same way.
    auto get = [&data](const char* key) {
      auto it = data.find(key);
      return it == data.end() ? Json(nullptr) : *it;
    };
    settings.last_opened_project_id = sanitize_text(get("last_opened_project_id"), "", 80);
    if (!settings.last_opened_project_id.empty()) {
      // Called only for its checks; the returned path is not used. An id that fails them is
      // dropped, but the project file itself need not exist.
      try {
        get_project_path(settings.last_opened_project_id);
      } catch (const ValueError&) {
        settings.last_opened_project_id.clear();
      }
    }
    settings.volume = sanitize_float(get("volume"), 0.8, 0.0, 1.0);
    settings.live_output_id = sanitize_text(get("live_output_id"), "", 500);
    settings.preview_output_id = sanitize_text(get("preview_output_id"), "", 500);
    settings.preview_volume = sanitize_float(get("preview_volume"), 0.5, 0.0, 1.0);
    settings.window_geometry = sanitize_text(get("window_geometry"), "", 100);
    settings.fullscreen = sanitize_bool(get("fullscreen"), false);
    settings.operator_mode = sanitize_bool(get("operator_mode"), false);
    settings.compact_mode = sanitize_bool(get("compact_mode"), false);
    settings.walkthrough_version_seen = sanitize_int(get("walkthrough_version_seen"), 0, 0, 2147483647);
    settings.fade_all_seconds = sanitize_float(get("fade_all_seconds"), 1.0, 0.1, 10.0);
    _read_remote_settings(get, settings);
    // Anything but an object is dropped here; the rest is judged where it
    // is understood.
    if (const Json midi = get("midi"); midi.is_object()) settings.midi = midi;
    // Off unless a whole number within the range is stored.
    if (const Json guard = get("double_go_guard_ms"); guard.is_number_integer()) {
      const auto ms = guard.get<std::int64_t>();
      if (ms >= 50 && ms <= 1000) settings.double_go_guard_ms = ms;
    }
    return settings;
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so it needs its own handler first; running out of
    // memory would otherwise pass for a damaged file and return defaults.
    throw;
  } catch (const std::exception&) {
    // A fresh object, since settings may already be half filled when a later key throws.
    return Settings{};
  }
}

void StorageManager::save_settings(const Settings& settings) const {
  _write_json_atomic(settings_path, settings.to_json());
}

fs::path StorageManager::get_project_path(std::string_view project_id) const {
  // Accepts 1 to 80 ASCII letters, digits, underscores and hyphens. Dots and slashes are refused,
  // so an id cannot spell ".." or name another folder.
  if (project_id.empty() || project_id.size() > 80) throw ValueError(MSG_INVALID_PROJECT_ID);
  for (char c : project_id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) throw ValueError(MSG_INVALID_PROJECT_ID);
  }
  // Windows reserves these device names whatever their case, so the comparison is made in upper
  // case: "con" and "Con" are both refused as CON, while "con1" passes.
  std::string upper(project_id);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; });
  static const std::set<std::string> reserved = {
      "AUX",  "CON",  "NUL",  "PRN",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  if (reserved.count(upper)) throw ValueError(MSG_INVALID_PROJECT_ID);

  fs::path path = projects_dir / (std::string(project_id) + ".json");
  // The name has no separators, so only a link can lead the file elsewhere;
  // resolve only then.
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    bool inside = false;
    try {
      // The resolved file must sit directly in the projects folder; a target in a subfolder is
      // refused, and so is a link that cannot be resolved.
      inside = resolve_following_links(path).parent_path() == fs::weakly_canonical(projects_dir);
    } catch (const fs::filesystem_error&) {
      inside = false;
    }
    if (!inside) throw ValueError(MSG_PROJECT_OUTSIDE);
  }
  return path;
}

std::optional<fs::path> StorageManager::resolve_audio_path(std::string_view file_path) const {
  try {
    std::string ref = trim_unicode(file_path);
    // A std::string can hold a NUL, which would cut the path short once it reaches a C call.
    if (ref.empty() || ref.find('\0') != std::string::npos) return std::nullopt;
    if (ref.rfind(BUNDLE_PATH_PREFIX, 0) == 0) {
      std::string rest = ref.substr(BUNDLE_PATH_PREFIX.size());
      // Done before the checks, so that sounds\a.wav is looked up as sounds/a.wav and a leading
      // backslash is seen as an absolute path.
      std::replace(rest.begin(), rest.end(), '\\', '/');
      // On a POSIX system "C:/a.wav" counts as a relative path, so drive letters need a test of
      // their own.
      const bool drive = rest.size() >= 2 && rest[1] == ':' &&
                         ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z'));
      if (drive || fs::path(rest).is_absolute()) return std::nullopt;
      return resolve_inside(bundle_root, rest);
    }
    if (ref.rfind(MANAGED_PATH_PREFIX, 0) == 0) {
      std::string rest = ref.substr(MANAGED_PATH_PREFIX.size());
      // The exact shape is required before the disk is consulted; resolve_inside then deals with
      // links within the media folder.
      if (!is_managed_reference(rest)) return std::nullopt;
      return resolve_inside(media_dir, rest);
    }
    fs::path plain(ref);
    // An absolute path is returned as it stands, whether or not the file exists.
    if (plain.is_absolute()) return plain;
    fs::path in_bundle = bundle_root / plain;
    fs::path in_data = runtime_root / plain;
    std::error_code ec;
    // The program folder is tried before the data folder. When neither holds the file, the program
    // folder's path is returned, so a result does not prove that the file exists.
    if (fs::exists(in_bundle, ec)) return in_bundle;
    if (fs::exists(in_data, ec)) return in_data;
    return in_bundle;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void StorageManager::_write_json_atomic(const fs::path& path, const Json& payload) const {
  detail::write_json_atomic(path, payload, file_ops);
}

// ---------------------------------------------------------------- store

std::optional<Project> StorageManager::read_stored(std::string_view project_id,
                                                   bool* unreadable) const {
  // Gives three outcomes: a project, no value because there is no file, or no value with the flag
  // set because the id is invalid or the file cannot be read. Callers that need not tell the last
  // two apart pass a null pointer.
  if (unreadable) *unreadable = false;
  fs::path path;
  try {
    path = get_project_path(project_id);
  } catch (const ValueError&) {
    if (unreadable) *unreadable = true;
    return std::nullopt;
  }
  try {
    return read_project_file(path, project_id);
  } catch (const FileReadError& error) {
    // No file is no stored version; anything else is a file that exists
    // but cannot be read.
    if (error.refusal == FileReadRefusal::system_error && error.error == ENOENT) return std::nullopt;
    if (unreadable) *unreadable = true;
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    if (unreadable) *unreadable = true;
    return std::nullopt;
  }
}

std::optional<Project> StorageManager::load_project(std::string_view project_id) const {
  return read_stored(project_id, nullptr);
}

std::vector<Project> StorageManager::load_all_projects() {
  // The list describes the latest call only.
  load_errors.clear();
  std::vector<std::pair<std::string, std::string>> names;  // (folded, name)
  std::error_code ec;
  for (fs::directory_iterator it(projects_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (ends_with(name, ".json")) names.emplace_back(casefold(name), std::move(name));
  }
  // Sorting by folded name and then by the name itself makes the order independent of the one the
  // folder listing returns.
  std::sort(names.begin(), names.end());

  std::vector<std::pair<UtcInstant, Project>> loaded;
  loaded.reserve(names.size());
  for (const auto& [folded, name] : names) {
    // Takes off the five characters of ".json". A file called just ".json" leaves an empty id,
    // which get_project_path refuses, so it ends up in load_errors.
    const std::string id = name.substr(0, name.size() - 5);
    try {
      Project project = read_project_file(get_project_path(id), id);
      UtcInstant when = parse_iso_timestamp(Json(project.last_modified));
      loaded.emplace_back(when, std::move(project));
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& error) {
      // A file that fails costs one entry here, and loading goes on with the next.
      load_errors.push_back(name + ": " + error.what());
    }
  }
  // Newest change first; the sort is stable, so projects with equal times keep their order by
  // name.
  std::stable_sort(loaded.begin(), loaded.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Project> projects;
  projects.reserve(loaded.size());
  for (auto& item : loaded) projects.push_back(std::move(item.second));
  return projects;
}

std::vector<Project> recent_projects_of(std::vector<Project> projects, int limit) {
  std::vector<std::pair<UtcInstant, Project>> opened;
  for (Project& project : projects) {
    // A project that has not been opened has no place in the list, however recently it was
    // changed.
    if (project.last_opened.empty()) continue;
    UtcInstant when = parse_iso_timestamp(Json(project.last_opened));
    opened.emplace_back(when, std::move(project));
  }
  std::stable_sort(opened.begin(), opened.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Project> recent;
  for (auto& item : opened) {
    // Tested before adding, so a limit of zero or less gives an empty list.
    if (static_cast<int>(recent.size()) >= limit) break;
    recent.push_back(std::move(item.second));
  }
  return recent;
}

std::vector<Project> StorageManager::get_recent_projects(int limit) {
  return recent_projects_of(load_all_projects(), limit);
}

void StorageManager::save_project(Project& project, bool update_modified) {
  _save_project(project, update_modified);
}

void StorageManager::_save_project(Project& project, bool update_modified, std::string_view reason,
                                   bool record_session) {
  const fs::path path = get_project_path(project.project_id);
  const std::string remembered_modified = project.last_modified;
  bool unreadable = false;
  std::optional<Project> stored = read_stored(project.project_id, &unreadable);
  // Stops before anything is changed. Writing over a file that exists but cannot be read would
  // lose it with no snapshot to go back to.
  if (unreadable) throw IoError(MSG_STORED_UNREADABLE);
  try {
    if (update_modified) project.touch_modified();
    project.ensure_tile_count();
    Json payload = project.to_dict();
    Json stored_form;
    if (stored) stored_form = stored->to_dict();
    // False for a first save and for one that alters only other fields, such as the last-opened
    // time. Such a save writes the file but adds neither a snapshot nor an undo step.
    const bool changed = stored && !same_content(stored_form, payload);
    // Comes before the write, so if the capture throws, the stored file is untouched. The form is
    // copied here because record_edit_forms still needs it.
    if (changed) history.capture_form(stored_form, reason);
    _write_json_atomic(path, payload);
    // Recorded only after the write, so a failed save leaves no undo step for a version that was
    // not stored.
    if (changed && record_session) history.record_edit_forms(std::move(stored_form), std::move(payload));
  } catch (...) {
    // touch_modified may already have run, so the caller's object gets back the time it had before
    // the failed save.
    project.last_modified = remembered_modified;
    throw;
  }
}

bool StorageManager::delete_project(std::string_view project_id) {
  try {
    const fs::path path = get_project_path(project_id);
    std::optional<Project> stored = read_stored(project_id, nullptr);
    if (!stored) return false;
    // The snapshot comes first: if it cannot be written, the exception ends in the handler below,
    // the file stays and the result is false.
    history.capture(*stored, "delete");
    if (::unlink(path.c_str()) != 0) return false;
    history.clear_session(std::string(project_id));
    return true;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return false;
  }
}

void StorageManager::export_project(const Project& project, const fs::path& target) const {
  // A .zip target, in upper or lower case, gets the portable form, which finds its audio through
  // resolve_audio_path. Every other extension gets plain JSON.
  if (lower_extension(target) == ".zip") {
    export_portable_project(project, target, [this](const std::string& reference) {
      return resolve_audio_path(reference);
    });
    return;
  }
  Project copy = project;
  _write_json_atomic(target, copy.to_dict());
}

Project StorageManager::import_project(const fs::path& source) {
  const std::string ext = lower_extension(source);
  bool portable = ext == ".zip";
  // This extension may hold either form, so the first bytes decide.
  if (ext == ".vantrel") {
    int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw errno_error("open", source, errno);
    unsigned char head[4] = {};
    ssize_t got = 0;
    // A read may return fewer bytes than asked, so it repeats until four are in or the file ends.
    // A file shorter than four bytes goes on to the JSON reader.
    while (got < 4) {
      ssize_t n = ::read(fd, head + got, 4 - static_cast<std::size_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += n;
    }
    ::close(fd);
    // These are the four bytes with which a zip archive that has entries normally starts.
    portable = got == 4 && head[0] == 0x50 && head[1] == 0x4B && head[2] == 0x03 && head[3] == 0x04;
  }
  if (portable) {
    return import_portable_project(
        source, media_dir, [this](Project& project) { save_project(project); },
        [this](const std::string& project_id) {
          std::error_code ec;
          return fs::exists(get_project_path(project_id), ec);
        });
  }
  Json data;
  try {
    data = read_json_file(source, /*allow_bom=*/true);
  } catch (const JsonParseError& error) {
    // A parse failure leaves as ValueError with its message kept; other errors of the reader pass
    // through unchanged.
    throw ValueError(error.what());
  }
  const Project imported = Project::from_dict(data);
  // Saves a duplicate, as duplicate_project does, instead of the imported object itself, and
  // passes the name so that the copy keeps it.
  Project copy = imported.duplicate(Json(imported.name));
  save_project(copy);
  return copy;
}

bool StorageManager::has_session_entry(std::string_view project_id, bool redo) {
  std::optional<Project> stored = read_stored(project_id, nullptr);
  // peek drops stacks that no longer match the stored version, so merely asking whether an undo is
  // possible can change the history.
  return stored && history.peek(*stored, redo).has_value();
}

bool StorageManager::can_undo(std::string_view project_id) { return has_session_entry(project_id, false); }

bool StorageManager::can_redo(std::string_view project_id) { return has_session_entry(project_id, true); }

std::optional<Project> StorageManager::undo_or_redo(std::string_view project_id, bool redo) {
  std::optional<Project> stored = read_stored(project_id, nullptr);
  if (!stored) return std::nullopt;
  std::optional<Json> entry = history.peek(*stored, redo);
  if (!entry) return std::nullopt;
  Project restored = Project::from_dict(*entry);
  // The entry supplies the content, while the id, the creation time and the last-opened time stay
  // those of the stored version.
  restored.project_id = stored->project_id;
  restored.created_at = stored->created_at;
  restored.last_opened = stored->last_opened;
  // Still captures a snapshot under its own reason but records no session entry; recording one
  // would push a new edit and drop the redo stack.
  _save_project(restored, /*update_modified=*/true, redo ? "redo" : "undo", /*record_session=*/false);
  // Moves the entry only after the save; if that throws, both stacks stay as they were and the
  // step can be tried again.
  history.advance(stored->project_id, redo);
  return restored;
}

std::optional<Project> StorageManager::undo_project(std::string_view project_id) {
  return undo_or_redo(project_id, false);
}

std::optional<Project> StorageManager::redo_project(std::string_view project_id) {
  return undo_or_redo(project_id, true);
}

std::vector<RecoveryRow> StorageManager::list_recovery_snapshots(
    const std::optional<std::string>& project_id) const {
  std::vector<RecoveryRow> rows;
  for (const Json& record : history.list(project_id)) {
    const Json& project = record.at("project");
    RecoveryRow row;
    row.snapshot_id = record.at("snapshot_id").get<std::string>();
    row.project_id = project.at("project_id").get<std::string>();
    auto name = project.find("name");
    // Three cases: no name gives the fixed title, a string is taken unchanged, and a value of
    // another type goes through sanitize_text.
    row.project_name = name == project.end() ? std::string("Untitled Project")
                       : name->is_string()   ? name->get<std::string>()
                                             : sanitize_text(*name, "Untitled Project", 80);
    row.saved_at = record.at("saved_at").get<std::string>();
    row.reason = record.at("reason").get<std::string>();
    try {
      std::error_code ec;
      // Looks at the disk now and not at the snapshot's reason, so an "edit" snapshot shows as
      // deleted once its project file is gone. An id that get_project_path refuses counts as
      // deleted too.
      row.deleted = !fs::exists(get_project_path(row.project_id), ec);
    } catch (const ValueError&) {
      row.deleted = true;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Project StorageManager::restore_snapshot_as_copy(const std::string& snapshot_id) {
  const Json record = history.read(snapshot_id);
  const Project source = Project::from_dict(record.at("project"));
  // Keeping 65 of the name and adding the 12 characters of the suffix makes 77, under the 80 that
  // list_recovery_snapshots passes for a project name.
  Project copy = source.duplicate(Json(utf8_truncate(source.name, 65) + " (Recovered)"));
  save_project(copy);
  return copy;
}

// Compares whole components, so /data/media2 is not inside /data/media although the text begins
// the same; a path equal to the root counts as inside. Nothing is looked up on disk, so both paths
// must be resolved beforehand, as resolve_inside does.
bool path_lies_inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace vantrel
