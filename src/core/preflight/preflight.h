#pragma once
// The pre-show check (every cue's audio decoded in full, its timing and its
// follow-up chain judged) and the search of a folder for missing files. Both
// are read-only: they never change the project or open an audio output, and
// run on a worker thread over a copy of the project.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/models.h"
#include "core/audio/peaks.h"
#include "core/audio/routed_audio.h"

namespace vantrel {

// One row of the check.
struct CueCheck {
  int tile_index = 0;
  std::string label;
  std::string status;  // "ready", "warning", "error" or "empty"
  std::string detail;
  std::string file_path;  // the reference as stored; "" for an empty tile

  bool operator==(const CueCheck&) const = default;
};

// A tile's audio reference → a file path, or none (the store's resolve_audio_path).
using AudioResolver = std::function<std::optional<std::filesystem::path>(std::string_view reference)>;
// Polled between steps; true once the operator has closed the dialog.
using CancelCheck = std::function<bool()>;
// A full decode of the file at `path` that polls `cancelled` while it works.
// May throw; a throw counts as a failed decode with the error's text.
using MediaProbe = std::function<MediaProbeResult(const std::string& path, const CancelCheck& cancelled)>;

// The probe the program uses: the playback engine's full decode.
MediaProbeResult full_decode_probe(const std::string& path, const CancelCheck& cancelled);

// The largest sample magnitude of the file at `path`; no value when it cannot
// be read (or the check was cancelled).
using PeakProbe = std::function<std::optional<float>(const std::string& path, const CancelCheck& cancelled)>;
// The probe the program uses: the waveform peaks of a full decode.
std::optional<float> largest_sample_probe(const std::string& path, const CancelCheck& cancelled);

// A tile's clip loudness as measured so far (the peak cache's), or none;
// never a decode of its own.
using LoudnessProbe = std::function<std::optional<LoudnessMeasurement>(const std::string& path, const AudioTile& tile)>;

// A sample at least this large counts as reaching full scale.
inline constexpr float FULL_SCALE = 0.999f;

// One row per tile in grid order; fewer when cancelled (the tile whose decode
// was interrupted gets none, nor does any later one). Each distinct file
// (its real path, links followed) is decoded once per run, and once more
// for its peaks when a tile raises its level above 0 dB: a raised level on
// audio that already reaches full scale is a warning. With `loudness`: while
// Even loudness is on, a playable tile not yet measured is a warning; while
// it is off, one more than 6 LU from the median of the measured tiles (3 at
// least) is a warning that names it as much louder or quieter. Never an error.
std::vector<CueCheck> check_project(const Project& project, const AudioResolver& resolve,
                                    const MediaProbe& probe = full_decode_probe,
                                    const CancelCheck& cancelled = {},
                                    const PeakProbe& peak_probe = largest_sample_probe,
                                    const LoudnessProbe& loudness = {});

// True for an error row about the file itself (missing, will not decode,
// cannot be read); false for timing, follow-up and every other row.
bool cue_check_file_fault(const CueCheck& row);

// Tile position → files below the folder whose name matches the tile's
// missing file, sorted by case-folded path then path.
using RelinkCandidates = std::map<int, std::vector<std::filesystem::path>>;

// Called with each folder just before it is listed (a test seam for
// folders that vanish during the walk).
using FolderVisitHook = std::function<void(const std::filesystem::path& folder)>;

// The name the operator knows a missing file by when its reference does not
// carry it (imported audio is stored under its digest): given the reference
// and its resolved path, the original file name, or none.
using KnownFileName = std::function<std::optional<std::string>(const std::string& reference,
                                                               const std::optional<std::filesystem::path>& path)>;

// Searches `folder` top-down without following links, for each missing file
// by the last component of its reference and by its `known_name`. Raises
// IoError for a folder that is missing or a link, or when a folder cannot be
// listed. Cancelled → an empty map.
RelinkCandidates find_relink_candidates(const Project& project, const AudioResolver& resolve,
                                        const std::filesystem::path& folder,
                                        const CancelCheck& cancelled = {},
                                        const FolderVisitHook& before_listing = {},
                                        const KnownFileName& known_name = {});

}  // namespace vantrel
