#pragma once
// Portable backups: one project and the audio it uses in a ZIP archive, every
// member named and verified by SHA-256. The export writes it; the import
// verifies everything before it accepts anything and leaves nothing behind
// when it refuses.
//
// For the store:
//   export_project(project, target) with a ".zip" target calls
//     export_portable_project(project, target,
//         [this](const std::string& ref) { return resolve_audio_path(ref); });
//   import_project(source) for a portable source calls
//     import_portable_project(source, media_dir,
//         [this](Project& p) { save_project(p); },
//         [this](const std::string& id) { return exists(get_project_path(id)); });
// Both raise PortableBackupError (an IoError) with a sentence to show as is;
// other IoErrors of the file system pass through unchanged. Both run on a
// worker thread; the callbacks are called from that thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/model/errors.h"
#include "core/model/json_io.h"
#include "core/model/models.h"

namespace vantrel {

inline constexpr std::uint64_t MAX_AUDIO_BYTES = 536870912;          // one audio file
inline constexpr std::uint64_t MAX_TOTAL_AUDIO_BYTES = 2147483648;   // all audio of a backup
inline constexpr std::uint64_t MAX_PROJECT_BYTES = 1048576;          // project.json
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 65536;           // manifest.json
inline constexpr std::size_t PORTABLE_CHUNK_BYTES = 1048576;         // every audio read
// Audio, project and manifest limits plus 1 MiB of allowance.
inline constexpr std::uint64_t MAX_PORTABLE_ARCHIVE_BYTES =
    MAX_TOTAL_AUDIO_BYTES + MAX_PROJECT_BYTES + MAX_MANIFEST_BYTES + 1048576;
inline constexpr std::size_t MAX_PORTABLE_MEMBERS = MAX_TILE_COUNT + 2;
inline constexpr std::size_t MAX_PORTABLE_MEDIA = MAX_TILE_COUNT;

inline const std::string PORTABLE_FORMAT = "VantrelPortable";
inline constexpr int PORTABLE_VERSION = 1;

// A refusal of the export or import whose message the operator reads unchanged.
class PortableBackupError : public IoError {
 public:
  using IoError::IoError;
};

// Turns a tile's audio reference into a path, or no path (the store's
// resolve_audio_path).
using PortableAudioResolver =
    std::function<std::optional<std::filesystem::path>(const std::string& reference)>;
// Saves a new project (the store's save_project; it may set last_modified).
using PortableProjectSaver = std::function<void(Project& project)>;
// Whether a project file of this id exists.
using PortableProjectExists = std::function<bool(const std::string& project_id)>;

// Raises PortableBackupError unless the file is a structurally sound WAV, OGG
// or MP3 file (chosen by its last extension). Reads headers only (at most
// 65536 bytes of an MP3; every page header of an OGG).
void validate_audio_file(const std::filesystem::path& path);

// Writes a portable backup of `project` to `target`: a temporary file beside
// it, fsync, one rename. A failure leaves the target as it was and no
// temporary file.
void export_portable_project(const Project& project, const std::filesystem::path& target,
                             const PortableAudioResolver& resolve_audio);

// Verifies the backup at `source_path` and imports it as a new project whose
// audio lands in `media_root`/{new id}/ and whose tiles refer to it as
// "managed://{new id}/{sha256}.{ext}". Returns the saved project. A failure
// leaves the data folder as it was (apart from an empty `media_root` it may
// have created).
Project import_portable_project(const std::filesystem::path& source_path,
                                const std::filesystem::path& media_root,
                                const PortableProjectSaver& save_project,
                                const PortableProjectExists& project_exists);

// The name an imported audio file had on the computer that exported it, for
// a file of the media store ({media}/{project id}/{sha256}.{ext}); no value
// for any other file, or for audio of a backup that did not carry its names.
// The export writes each member's original name as an extra `name` of its
// manifest entry (a key older importers do not read); the import keeps the
// names beside the audio in IMPORTED_NAMES_FILE.
std::optional<std::string> imported_audio_name(const std::filesystem::path& file);
inline const std::string IMPORTED_NAMES_FILE = ".names.json";

namespace detail {

// One audio member as the manifest lists it.
struct PortableMediaEntry {
  std::string path;    // "media/{sha256}.{ext}"
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t size = 0;
  std::string name;    // the file's name where it was exported; may be empty
};

// What the validation of an archive accepts: the project read from it (its
// own id and tiles still naming "media/..." members) and the media entries in
// manifest order.
struct ValidatedPortableBackup {
  Project project;
  std::vector<PortableMediaEntry> media;
};

// The validation of an opened archive, without extracting anything. Raises
// PortableBackupError with the import's messages.
ValidatedPortableBackup validate_portable_archive(const std::filesystem::path& source_path);

// Test seam: runs after every check of the export has passed and before the
// target's folder or temporary file is touched, so a test can stop an export
// of gigabytes of sparse audio once its limits are judged. Per thread.
using PortableExportHook = std::function<void()>;
// Installs the hook for the current thread; returns the previous one.
PortableExportHook set_portable_export_hook(PortableExportHook hook);

// Held by an import from its staging folder until its project is saved, and
// by the sweep of crash leftovers while it judges and removes a media entry,
// so the sweep never takes an import of this process for a leftover.
std::mutex& media_store_mutex();

}  // namespace detail

}  // namespace vantrel
