#pragma once
// How the operator knows a tile's audio. Imported audio is stored under its
// digest; the operator knows it by the name it had where the backup was
// made, so every text they read uses that name, never the stored reference.
#include <filesystem>
#include <optional>
#include <string>

#include "core/model/models.h"

namespace vantrel {

// The original file name of imported audio at `real` (its stored path, which
// need not exist any more), or none for any other file.
std::optional<std::string> original_audio_name(const std::optional<std::filesystem::path>& real);

// "Imported audio: Intro.wav", "Bundled demo audio: bell.wav", or the real
// path of a file chosen from disk; "" for no reference. `real` is the
// reference resolved by the store.
std::string audio_reference_text(const std::string& reference,
                                 const std::optional<std::filesystem::path>& real);

// The tile's display label, except that an unlabelled imported tile is named
// after its original file rather than its digest.
std::string operator_tile_label(const AudioTile& tile, int index,
                                const std::optional<std::filesystem::path>& real);

}  // namespace vantrel
