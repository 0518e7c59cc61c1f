#pragma once
// Paths out of a desktop drop. Drops arrive either as Qt's own mime data
// (a list of local-file URLs is the usual case on Linux) or as one raw text
// that lists paths in the Tcl list syntax or as "file://" URIs; both end in
// the same choice of the first audio file Vantrel can play.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QMimeData;

namespace vantrel {

// Compared in lower case.
inline const std::set<std::string, std::less<>> SUPPORTED_AUDIO_EXTENSIONS = {".mp3", ".ogg", ".wav"};

// Qt always takes file drops, so drops are always on.
inline constexpr bool DND_AVAILABLE = true;

inline constexpr const char* DROP_UNREADABLE_MESSAGE = "Vantrel could not read the dropped file.";
inline constexpr const char* DROP_UNSUPPORTED_MESSAGE =
    "Drop an MP3, WAV, or OGG file onto the cue file box.";
inline constexpr const char* DROP_NOT_FOUND_MESSAGE = "The dropped file could not be found.";
inline constexpr const char* DROP_FALLBACK_MESSAGE = "Vantrel could not use that dropped file.";

// A path (empty message) or no path and one sentence for the operator.
using DropResult = std::pair<std::optional<std::string>, std::string>;

// Paths of a raw drop text, in order. Malformed list text is one item.
std::vector<std::string> parse_dropped_paths(std::string_view raw_data);

// The lower-cased extension of the last path component ("" when it has none;
// a name that is only ".mp3" has none).
std::string path_extension(std::string_view path);

// The first supported path of a list, when it is an existing regular file.
// Later supported paths are never tried.
DropResult choose_supported_audio_path(const std::vector<std::string>& paths);

// From a raw drop text.
DropResult first_supported_audio_path(std::string_view raw_data);

// From Qt's drop data: its URLs when it carries any, else its text.
DropResult first_supported_audio_path(const QMimeData* data);

// Whether a drag may be offered to a drop target (URLs or text).
bool mime_may_hold_paths(const QMimeData* data);

}  // namespace vantrel
