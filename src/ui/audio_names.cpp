/*
 * Puts a stored audio reference into words an operator can read. The reference's prefix chooses
 * the wording, and for managed files the resolved path is looked up for its imported name, with
 * the stored reference or the tile's own label as fallback. Both text functions go through
 * original_audio_name, so they agree on which files have a name.
 */
#include "ui/audio_names.h"

#include "core/backup/portable_backup.h"
#include "core/model/text.h"
#include "core/storage/storage.h"

namespace vantrel {

namespace {

// Cuts at the last slash of either kind, so "a\b/c.wav" gives "c.wav"; a path without one comes
// back whole.
std::string last_component(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<std::string> original_audio_name(const std::optional<std::filesystem::path>& real) {
  return real ? imported_audio_name(*real) : std::nullopt;
}

std::string audio_reference_text(const std::string& reference,
                                 const std::optional<std::filesystem::path>& real) {
  const std::string trimmed = trim_unicode(reference);
  if (trimmed.empty()) return {};
  if (trimmed.starts_with(StorageManager::BUNDLE_PATH_PREFIX)) {
    return "Bundled demo audio: " + last_component(trimmed);
  }
  if (trimmed.starts_with(StorageManager::MANAGED_PATH_PREFIX)) {
    if (const std::optional<std::string> name = original_audio_name(real)) return "Imported audio: " + *name;
    // An older backup kept no names: the digest is all there is.
    return "Imported audio: " + last_component(trimmed);
  }
  return real ? real->string() : trimmed;
}

std::string operator_tile_label(const AudioTile& tile, int index,
                                const std::optional<std::filesystem::path>& real) {
  if (trim_unicode(tile.label).empty() && tile.file_path.starts_with(StorageManager::MANAGED_PATH_PREFIX)) {
    if (const std::optional<std::string> name = original_audio_name(real)) {
      // An empty suggestion falls through to display_label, so a name lookup cannot leave the tile
      // blank here.
      const std::string suggested = suggested_tile_label_from_path(Json(*name));
      if (!suggested.empty()) return suggested;
    }
  }
  return tile.display_label(index);
}

}  // namespace vantrel
