// Importing a portable backup: every member verified before anything is
// accepted, the audio staged, checked and moved into the media store, and
// nothing left behind on a refusal.
#include <algorithm>

#include "core/backup/portable_backup_parts.h"

namespace vantrel {

using namespace portable_parts;

namespace {

// The pointer leads into the object and is valid only while that object lives unchanged. A key
// holding JSON null gives a non-null pointer, unlike a missing key.
const Json* find_key(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Makes a missing field look like JSON null, so one type check refuses both. The static value lets
// the function return a reference in either case.
const Json& member_or_null(const Json& object, const char* key) {
  static const Json null_value;
  const Json* found = find_key(object, key);
  return found ? *found : null_value;
}

// True for signed and unsigned integers but not for floating-point numbers, so a version written
// as 1.0 does not count.
bool is_json_integer(const Json& value) { return value.is_number_integer(); }

// An entry's optional original name, kept only as display text: the last
// path component, without control characters, at most 120 characters.
// Anything else counts as no name; a name never refuses a backup.
std::string original_name_of(const Json& item) {
  const Json* name = find_key(item, "name");
  if (name == nullptr || !name->is_string()) return {};
  std::string text = name->get<std::string>();
  // Both separators count, whichever system wrote the name: music/kick.wav becomes kick.wav.
  const std::size_t slash = text.find_last_of("/\\");
  if (slash != std::string::npos) text.erase(0, slash + 1);
  // Without the cast, bytes of 0x80 and above would be negative where char is signed, and accented
  // letters would be taken for control characters.
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return {};
  // Trimming comes before the dot test, so a name such as " .. " is caught as well.
  text = trim_unicode(text);
  if (text == "." || text == "..") return {};
  return utf8_truncate(text, 120);
}

// Writes the original names beside the staged audio; nothing when the
// backup carried none (older backups), so those folders hold only audio.
void write_imported_names(const fs::path& staging, const std::vector<detail::PortableMediaEntry>& media) {
  // Keys are the base names of the staged files, which is how imported_audio_name looks them up
  // later.
  Json names = Json::object();
  for (const detail::PortableMediaEntry& entry : media)
    if (!entry.name.empty()) names[member_base_name(entry.path)] = entry.name;
  if (names.empty()) return;
  const std::string bytes = dump_json(names);
  const fs::path target = staging / IMPORTED_NAMES_FILE;
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) raise_os_error("create", target, errno);
  FileHandle out(fd);
  out.write_all(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), target);
  out.sync(target);
  out.close_checked(target);
}

// Checks structure, digests of the JSON and sizes without writing to disk. The audio bytes are not
// read here; extract_media compares them with their digests.
detail::ValidatedPortableBackup validate_archive(PortableArchive& archive) {
  if (!archive.find("manifest.json") || !archive.find("project.json"))
    refuse("The portable backup is missing its project or manifest.");

  const Json manifest = read_json_member(archive, "manifest.json", MAX_MANIFEST_BYTES).first;
  const Json& format = member_or_null(manifest, "format");
  const Json& version = member_or_null(manifest, "version");
  // Types are tested before the values are fetched. Fetching a wrong type would throw and end in
  // the generic message instead of this one.
  if (!(format.is_string() && format.get<std::string>() == PORTABLE_FORMAT &&
        is_json_integer(version) && version.get<std::int64_t>() == PORTABLE_VERSION))
    refuse("This portable-backup version is not supported by Vantrel.");

  const Json& project_record = member_or_null(manifest, "project");
  if (!project_record.is_object() || member_or_null(project_record, "path") != Json("project.json"))
    refuse("The portable backup has an invalid project manifest.");

  // The raw bytes are kept beside the parsed object because the digest covers the stored text;
  // writing the object out again could change spacing or key order.
  auto [project_object, project_bytes] =
      read_json_member(archive, "project.json", MAX_PROJECT_BYTES);
  const Json& project_sha = member_or_null(project_record, "sha256");
  const Json& project_size = member_or_null(project_record, "size");
  // Requiring an unsigned number keeps a negative size from wrapping into a huge one.
  if (!(project_sha.is_string() && project_sha.get<std::string>() == sha256_hex(project_bytes) &&
        is_json_integer(project_size) && project_size.is_number_unsigned() &&
        project_size.get<std::uint64_t>() == project_bytes.size()))
    refuse("The portable project's integrity check failed. The backup may be damaged.");

  const Json& media = member_or_null(manifest, "media");
  if (!media.is_array() || media.size() > MAX_PORTABLE_MEDIA)
    refuse("The portable backup has an invalid audio manifest.");

  detail::ValidatedPortableBackup result;
  std::set<std::string> media_paths;
  std::uint64_t total = 0;
  for (const Json& item : media) {
    if (!item.is_object() || !member_or_null(item, "path").is_string()) refuse(MSG_BAD_AUDIO_ENTRY);
    const std::string path = item["path"].get<std::string>();
    const Json& sha = member_or_null(item, "sha256");
    const Json& size = member_or_null(item, "size");
    // The name test must come first, since member_digest cuts at fixed positions and relies on the
    // exact layout. The digest in the name must equal the manifest's, so one value later vouches
    // for both.
    if (!is_media_member_name(path) || media_paths.count(path) != 0 || !sha.is_string() ||
        sha.get<std::string>() != member_digest(path) || !size.is_number_unsigned() ||
        size.get<std::uint64_t>() == 0 || size.get<std::uint64_t>() > MAX_AUDIO_BYTES)
      refuse(MSG_BAD_AUDIO_ENTRY);
    const CentralEntry* member = archive.find(path);
    // The size in the archive's directory must match the manifest, so later steps can use either.
    if (member == nullptr || member->size != size.get<std::uint64_t>())
      refuse("An audio file is missing or has the wrong size in this portable backup.");
    total += member->size;
    media_paths.insert(path);
    result.media.push_back({path, member_digest(path), member->size, original_name_of(item)});
  }
  // The 2 stands for manifest.json and project.json. Paths were found in the archive and are
  // distinct, so equal counts leave no room for an extra member: three audio files need exactly
  // five entries.
  if (total > MAX_TOTAL_AUDIO_BYTES || archive.entries().size() != media_paths.size() + 2)
    refuse("The portable backup contains too much audio or unexpected files.");

  const Json& tiles = member_or_null(project_object, "tiles");
  if (!tiles.is_array() || tiles.size() > static_cast<std::size_t>(MAX_TILE_COUNT))
    refuse("The portable project's cues are invalid.");
  std::vector<const Json*> labels;
  for (const Json& tile : tiles) {
    if (!tile.is_object()) refuse("The portable project's cues are invalid.");
    // A missing label is passed on as nullptr, which the limit check treats as empty text.
    labels.push_back(find_key(tile, "label"));
  }
  check_text_limits(find_key(project_object, "name"), find_key(project_object, "notes"), labels);

  // Collects the audio that cues really use. A cue without a path, or with an empty one, is
  // allowed, and several cues may share one file.
  std::set<std::string> used;
  for (const Json& tile : tiles) {
    const Json* file_path = find_key(tile, "file_path");
    if (file_path == nullptr) continue;
    if (!file_path->is_string()) refuse("A portable cue refers to audio outside this backup.");
    const std::string& reference = file_path->get_ref<const std::string&>();
    if (reference.empty()) continue;
    if (media_paths.count(reference) == 0) refuse("A portable cue refers to audio outside this backup.");
    used.insert(reference);
  }
  // Each used path was found in media_paths above, so a difference can only mean audio that no cue
  // uses.
  if (used != media_paths) refuse("The portable backup contains audio not assigned to its project.");

  result.project = Project::from_dict(project_object);
  // The count held by the loaded project must agree with the array that was checked above.
  if (static_cast<std::size_t>(result.project.tile_count) != tiles.size())
    refuse("The portable project's tile count does not match its cues.");
  return result;
}

// Runs `body` with the import's error rules: refusals and file-system errors
// pass unchanged, anything the reader or parser raises becomes one sentence.
template <typename Body>
auto with_import_errors(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const PortableBackupError&) {
    throw;
  } catch (const IoError&) {
    throw;
  } catch (const ValueError&) {
    throw;
  } catch (const fs::filesystem_error& error) {
    // Keeps the system's reason but drops the paths that the original exception text can contain.
    throw IoError("Vantrel could not import that portable backup (" + error.code().message() + ").");
  } catch (const std::bad_alloc&) {
    // Passed on as it is, so that a lack of memory is not reported as a damaged backup.
    throw;
  } catch (const std::exception&) {
    throw PortableBackupError(MSG_IMPORT_GENERIC);
  }
}

// Deletes a folder the import made, but only a real folder directly inside
// the media store, so a swapped-in link can never steer the deletion.
void remove_import_folder(const fs::path& folder, const fs::path& media_root) noexcept {
  // Runs while another exception is being handled, so the file-system calls report through ec and
  // a failed check simply leaves the folder in place.
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(folder, ec);
  if (ec || status.type() != fs::file_type::directory) return;
  // The parent is resolved, not the folder itself, and compared with the resolved store. For a
  // store at /data/media, /data/media/x qualifies, while /data/media/x/y does not.
  const fs::path parent = fs::canonical(folder.parent_path(), ec);
  if (ec) return;
  const fs::path root = fs::canonical(media_root, ec);
  if (ec || parent != root) return;
  fs::remove_all(folder, ec);
}

// Extracts one verified member into `target` (created exclusively).
void extract_media(PortableArchive& archive, const detail::PortableMediaEntry& entry,
                   const fs::path& target) {
  // O_EXCL fails on a name that already exists, links included, so nothing is overwritten or
  // written through a link.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) raise_os_error("create", target, errno);
  FileHandle out(fd);
  Sha256 sha;
  std::uint64_t count = 0;
  archive.stream(entry.path, PORTABLE_CHUNK_BYTES, [&](const unsigned char* data, std::size_t n) {
    count += n;
    // Tested before the write, so a member that unpacks to more than its declared size puts no
    // surplus on the disk.
    if (count > entry.size) refuse("An audio file expanded beyond its declared size.");
    sha.update(data, n);
    out.write_all(data, n, target);
    return true;
  });
  out.sync(target);
  out.close_checked(target);
  // Too few bytes are noticed only now. A refusal leaves the file behind; the caller deletes the
  // whole staging folder.
  if (count != entry.size || sha.hex() != entry.sha256)
    refuse("An audio file failed its integrity check. The backup may be damaged.");
  // Reads the file by path, so it must follow the close and the digest check.
  validate_audio_file(target);
}

// mkdir tests and claims the name in one step. Only a name already in use leads to another try;
// other errors are raised at once. The folder lies inside the store so that it can later be
// renamed into place, and it keeps its 0700 mode then.
fs::path make_staging_folder(const fs::path& media_root) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path staging = media_root / (".import-" + random_name_part(16));
    if (::mkdir(staging.c_str(), 0700) == 0) return staging;
    if (errno != EEXIST) raise_os_error("create", staging, errno);
  }
  throw IoError("Vantrel could not create a staging folder for the import.");
}

}  // namespace

std::optional<std::string> imported_audio_name(const fs::path& file) {
  const std::string base = file.filename().string();
  const std::string folder = file.parent_path().filename().string();
  // Tests the layout an import leaves behind, a folder of 32 hexadecimal digits holding
  // digest-named audio, before reading a file. Audio from elsewhere returns here without disk
  // access.
  if (!(folder.size() == 32 && is_lower_hex(folder) && is_media_member_name("media/" + base))) return std::nullopt;
  try {
    const Json names = parse_json(
        read_regular_file(file.parent_path() / IMPORTED_NAMES_FILE, MAX_MANIFEST_BYTES, /*follow_links=*/false));
    const Json* name = names.is_object() ? find_key(names, base.c_str()) : nullptr;
    if (name == nullptr || !name->is_string() || name->get_ref<const std::string&>().empty()) return std::nullopt;
    return name->get<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;  // no names kept (an older backup) or an unreadable list
  }
}

// Validates first, then stages, moves and saves. The project is saved last, when its audio is
// already in place, and a failure on the way removes the folder this import made.
Project import_portable_project(const fs::path& source_path, const fs::path& media_root,
                                const PortableProjectSaver& save_project,
                                const PortableProjectExists& project_exists) {
  return with_import_errors([&]() -> Project {
    // A missing or unreadable file throws here and becomes an IoError through the wrapper.
    if (fs::file_size(source_path) > MAX_PORTABLE_ARCHIVE_BYTES)
      refuse("This portable backup exceeds Vantrel's size limit.");
    PortableArchive archive(source_path);
    detail::ValidatedPortableBackup backup = validate_archive(archive);

    Project project = backup.project.duplicate(Json(backup.project.name));
    if (project_exists(project.project_id))
      refuse("Vantrel could not allocate a new project identity. Please try again.");

    fs::create_directories(media_root);
    // Held through the save and through any cleanup. The mutex is not recursive, so save_project
    // must not lock it again on this thread.
    std::lock_guard media_guard(detail::media_store_mutex());
    // At most one of these two paths is set at a time, and it names the folder to delete on
    // failure.
    fs::path staging;
    fs::path final_folder;
    bool complete = false;
    try {
      staging = make_staging_folder(media_root);
      for (const detail::PortableMediaEntry& entry : backup.media)
        extract_media(archive, entry, staging / member_base_name(entry.path));
      write_imported_names(staging, backup.media);

      const fs::path destination = media_root / project.project_id;
      std::error_code ec;
      // The link itself is examined, so even a dangling link counts as a name in use.
      if (fs::exists(fs::symlink_status(destination, ec)))
        refuse("Vantrel could not allocate a new media folder. Please try again.");
      // rename() would replace an empty folder that appeared meanwhile, so
      // the claim on the name is exclusive.
      int moved = ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE);
      if (moved != 0 && (errno == EINVAL || errno == ENOSYS))  // a file system without the flag
        moved = ::rename(staging.c_str(), destination.c_str());
      if (moved != 0) {
        // EEXIST comes from the exclusive rename; the plain rename may instead report ENOTEMPTY
        // for a folder with contents.
        if (errno == EEXIST || errno == ENOTEMPTY)
          refuse("Vantrel could not allocate a new media folder. Please try again.");
        raise_os_error("create", destination, errno);
      }
      // Ownership passes to the final path before the sync, so that a failing sync still removes
      // the folder under its new name.
      final_folder = destination;
      staging.clear();
      fsync_folder(media_root);

      for (AudioTile& tile : project.tiles)
        if (!tile.file_path.empty())
          tile.file_path = "managed://" + project.project_id + "/" + member_base_name(tile.file_path);
      save_project(project);
      complete = true;
    } catch (...) {
      if (!staging.empty()) remove_import_folder(staging, media_root);
      if (!final_folder.empty() && !complete) remove_import_folder(final_folder, media_root);
      // The wrapper applies its error rules only after the cleanup is done.
      throw;
    }
    return project;
  });
}
namespace detail {

// Applies the same checks as an import but extracts nothing, so success does not show that the
// audio bytes match their digests.
ValidatedPortableBackup validate_portable_archive(const fs::path& source_path) {
  return with_import_errors([&] {
    PortableArchive archive(source_path);
    return validate_archive(archive);
  });
}

// The local static is created on first use, even when several threads arrive together. Code that
// must not overlap with an import has to lock this same mutex.
std::mutex& media_store_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace detail

}  // namespace vantrel
