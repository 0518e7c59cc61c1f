#pragma once
// Helpers for the portable backup tests: a throw-away data folder with a
// store-like save and exists, a byte-for-byte picture of a folder tree, and
// real audio files made by sox/lame/oggenc.
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "audio_support.h"
#include "core/model/json_io.h"
#include "core/model/models.h"
#include "core/backup/portable_backup.h"
#include "test_support.h"

namespace vantrel::testing {

namespace fs = std::filesystem;

// Every entry below `root`: its relative path and, for files, its bytes; for
// links, their target. Two equal pictures mean nothing was added, removed or
// changed.
inline std::map<std::string, std::string> tree_picture(const fs::path& root) {
  std::map<std::string, std::string> picture;
  if (!fs::exists(root)) return picture;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), root).string();
    if (it->is_symlink())
      picture[rel] = "link:" + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      picture[rel] = "dir";
    else
      picture[rel] = "file:" + read_file_bytes(it->path());
  }
  return picture;
}

// A data folder as the store lays it out, with the store's save and exists
// reduced to what the import needs of them.
class DataFolder {
 public:
  DataFolder() { fs::create_directories(projects()); }

  fs::path root() const { return dir_.path(); }
  fs::path projects() const { return dir_ / "projects"; }
  fs::path media() const { return dir_ / "media"; }

  Project import(const fs::path& source) {
    return import_portable_project(
        source, media(),
        [this](Project& p) {
          p.touch_modified();
          write_file_bytes(projects() / (p.project_id + ".json"), dump_json(p.to_dict()));
          saved.push_back(p.project_id);
        },
        [this](const std::string& id) { return fs::exists(projects() / (id + ".json")); });
  }

  // Resolves a managed reference the way the store does, for checking.
  fs::path managed_file(const std::string& reference) const {
    const std::string prefix = "managed://";
    return media() / reference.substr(prefix.size());
  }

  std::vector<std::string> saved;

 private:
  TempDir dir_;
};

// Resolver for tests whose tiles carry absolute paths.
inline std::optional<fs::path> plain_resolver(const std::string& reference) {
  if (reference.empty()) return std::nullopt;
  return fs::path(reference);
}

// The sentence of the PortableBackupError that `action` raises, or
// "(no refusal)" when it completes.
inline std::string refusal_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const PortableBackupError& error) {
    return error.what();
  }
  return "(no refusal)";
}

inline std::string file_sha256(const fs::path& path) { return sha256_hex(read_file_bytes(path)); }

// Real audio: a short tone as WAV, and the same tone through lame and oggenc.
struct AudioSet {
  fs::path wav, mp3, ogg;
};

inline AudioSet make_audio_set(const fs::path& dir, const std::string& stem, double seconds = 0.5,
                               double freq = 440.0) {
  AudioSet set;
  set.wav = make_tone_wav(dir / (stem + ".wav"), {{seconds, 0.5, freq}});
  set.mp3 = encode_mp3(set.wav, dir / (stem + ".mp3"));
  set.ogg = encode_ogg(set.wav, dir / (stem + ".ogg"));
  return set;
}

inline Project project_with_files(const std::vector<std::string>& paths, const std::string& name = "Gala Night") {
  Project project;
  project.name = name;
  project.notes = "Doors at seven.\nCheck the radio mics — twice.";
  project.tile_count = static_cast<int>(std::max<std::size_t>(paths.size(), 1));
  project.ensure_tile_count();
  for (std::size_t i = 0; i < paths.size(); ++i) project.tiles[i].file_path = paths[i];
  return project;
}

}  // namespace vantrel::testing
