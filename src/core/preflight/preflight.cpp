/*
 * Checks each tile of a project for usable audio, sound timing and an unbroken follow-up chain,
 * and searches a folder for files that tiles have lost. check_project builds its rows in passes:
 * file and timing first, then optional loudness warnings, then follow-up chains judged against a
 * snapshot of the rows. The two later passes look only at ready and warning rows.
 * find_relink_candidates first gathers the names of the missing files, then walks the folder once
 * and matches them all together. When cancelled, the check returns the rows it has finished, while
 * the search returns an empty map.
 */
#include "core/preflight/preflight.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "core/audio/audio_file_gate.h"
#include "core/model/errors.h"
#include "core/storage/storage.h"
#include "core/model/text.h"

namespace vantrel {

namespace fs = std::filesystem;

namespace {

const char* const STATUS_READY = "ready";
const char* const STATUS_WARNING = "warning";
const char* const STATUS_ERROR = "error";
const char* const STATUS_EMPTY = "empty";

const char* const MSG_EMPTY = "No audio assigned; this tile will not play.";
const char* const MSG_MISSING = "Audio file is missing. Choose Relink file or Find in folder.";
const char* const MSG_NOT_DECODED = "The audio could not be decoded.";
const char* const MSG_NOT_CHECKED = "The audio could not be checked.";
// cue_check_file_fault compares against this exact text to tell a timing error from a fault of the
// file.
const char* const MSG_INVALID_TIMING = "Cue timing contains invalid values. Edit this tile.";
const char* const MSG_FADES_TOO_LONG =
    "Fades exceed the cue segment and will be shortened during playback.";
// Chain messages must begin with "Follow-up ", the prefix by which cue_check_file_fault knows that
// the file itself is not at fault.
const char* const MSG_UNAVAILABLE_FOLLOW_UP = "Follow-up points to an unavailable tile.";
const char* const MSG_CYCLE =
    "Follow-up links form a cycle; automatic playback would stop at the repeat.";
const char* const MSG_BAD_FOLDER =
    "Choose an accessible folder, not a linked folder, to find missing audio.";

// Seconds of slack for rounding: with 10 s of audio, a clip end of 10.0005 passes and 10.002 is
// refused. The fades get the same slack against the segment.
constexpr double CLIP_END_TOLERANCE = 0.001;
constexpr const char* MIDDLE_DOT = "\u00B7";

std::string fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

std::string text_or(const char* text, const char* fallback) {
  return (text != nullptr && *text != '\0') ? std::string(text) : std::string(fallback);
}

// An empty std::function throws when called, so the check for a callable comes first; without one
// the work is never cancelled.
bool cancel_requested(const CancelCheck& cancelled) { return cancelled && cancelled(); }

bool is_valid_time(double value) { return std::isfinite(value) && value >= 0.0; }

// Judges a tile's clip range and fades against the decoded length.
std::pair<std::string, std::string> judge_timing(const AudioTile& tile, double length) {
  const double start = tile.clip_start;
  // A tile without a clip end plays to the end of the file, so the decoded length stands in for
  // it.
  const double end = tile.clip_end.value_or(length);
  // This runs before the range test because NaN makes every comparison there false and would slip
  // through as a valid trim.
  if (!is_valid_time(start) || !is_valid_time(end) || !is_valid_time(tile.fade_in) ||
      !is_valid_time(tile.fade_out) || tile.fade_in > MAX_FADE_SECONDS ||
      tile.fade_out > MAX_FADE_SECONDS) {
    return {STATUS_ERROR, MSG_INVALID_TIMING};
  }
  // The decoder's length may fall a hair short of the stored clip end, hence the tolerance there;
  // an empty or reversed range gets none.
  if (start >= length || end > length + CLIP_END_TOLERANCE || end <= start) {
    return {STATUS_ERROR,
            "Cue trim is outside the audio duration (" + fixed(length, 3) + "s). Edit this tile."};
  }
  // An end inside the tolerance is cut back to the real length. With 10 s of audio, a start of 2
  // and no clip end, the segment is 8 s, so fades of 5 s and 4 s give a warning and the row stays
  // playable.
  const double segment = std::min(end, length) - start;
  if (tile.fade_in + tile.fade_out > segment + CLIP_END_TOLERANCE) {
    return {STATUS_WARNING, MSG_FADES_TOO_LONG};
  }
  return {STATUS_READY, std::string("Ready ") + MIDDLE_DOT + " " + fixed(segment, 2) + "s cue " +
                            MIDDLE_DOT + " " + fixed(length, 2) + "s file"};
}

// A warning still plays, so it does not break a chain that reaches it.
bool is_not_ready(const CueCheck& row) {
  return row.status == STATUS_EMPTY || row.status == STATUS_ERROR;
}

// Follows a ready tile's chain of follow-ups over the first-pass rows; the
// replacement detail when the chain is broken.
std::optional<std::string> judge_chain(const Project& project, const std::vector<CueCheck>& first_pass,
                                       int start_index) {
  const int count = static_cast<int>(project.tiles.size());
  // The start tile counts as visited, so a tile that follows itself, or a chain that returns to
  // it, is reported as a cycle. Each pass either returns or adds a new tile, which bounds the walk
  // by the number of tiles.
  std::set<int> visited{start_index};
  int current = start_index;
  // A looping tile does not move on by itself, so its follow-up is ignored and the chain ends
  // there unbroken.
  while (!project.tiles[current].loop_enabled) {
    const auto& next = project.tiles[current].next_tile_index;
    if (!next) return std::nullopt;
    // The index comes from the project and must be range-checked before it is used on the tiles
    // and rows below.
    if (*next < 0 || *next >= count) return MSG_UNAVAILABLE_FOLLOW_UP;
    if (visited.count(*next) != 0) return MSG_CYCLE;
    const CueCheck& reached = first_pass[*next];
    if (is_not_ready(reached)) {
      // Indexes count from 0 and the operator's tile numbers from 1, so index 4 is named Tile 5.
      return "Follow-up reaches Tile " + std::to_string(*next + 1) + " (" + reached.label +
             "), which is not ready: " + reached.detail;
    }
    visited.insert(*next);
    current = *next;
  }
  return std::nullopt;
}

// symlink_status looks at the entry itself, where status would follow the link. On an error the
// result is no link, and the caller's directory test then has to refuse the path.
bool is_link(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

// The folder as named, without a trailing separator, so that the link test
// looks at the folder entry itself rather than at what it points to.
fs::path without_trailing_separator(fs::path folder) {
  while (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
  // "/music/" has an empty filename and becomes "/music"; "/" has no relative part, so the loop
  // stops there instead of running forever.
  return folder;
}

// Backslashes count as separators too, so a reference written on Windows such as
// "C:\Audio\intro.wav" still gives "intro.wav". A reference ending in a separator gives an empty
// name.
std::string last_component(const std::string& reference) {
  std::string path = reference;
  std::replace(path.begin(), path.end(), '\\', '/');
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}


struct Listing {
  std::vector<fs::path> subfolders;
  std::vector<fs::path> files;
};

Listing list_folder(const fs::path& folder) {
  Listing listing;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // Links are not followed here, so a linked folder is never listed as a subfolder and the walk
    // cannot circle through one.
    const fs::file_status status = it->symlink_status(type_ec);
    if (fs::is_directory(status)) {
      listing.subfolders.push_back(it->path());
    } else {
      listing.files.push_back(it->path());  // links included; judged when matched
    }
  }
  // An error ends the loop just as the last entry does, so it is tested afterwards; a partial
  // listing would pass for a complete search.
  if (ec) throw IoError("Could not search the entire folder: " + ec.message());
  std::sort(listing.subfolders.begin(), listing.subfolders.end(),
            [](const fs::path& a, const fs::path& b) {
              const std::string ka = casefold(a.filename().string());
              const std::string kb = casefold(b.filename().string());
              // Names that differ only in case fall back to the exact name, which keeps the
              // visiting order the same from run to run.
              return ka != kb ? ka < kb : a.filename() < b.filename();
            });
  return listing;
}

void add_warning(CueCheck& row, const std::string& warning) {
  // A ready row's detail is replaced, since "Ready" no longer holds, while an earlier warning is
  // kept and the new one appended.
  row.detail = row.status == STATUS_WARNING ? row.detail + " " + warning : warning;
  row.status = STATUS_WARNING;
}

// Loudness is a note for the operator, never a failure.
void judge_loudness(const Project& project, const AudioResolver& resolve, const LoudnessProbe& loudness,
                    std::vector<CueCheck>& rows) {
  // The pointers into rows stay valid because this function edits rows but never adds or removes
  // one.
  std::vector<std::pair<CueCheck*, double>> measured;
  for (CueCheck& row : rows) {
    if (row.status != STATUS_READY && row.status != STATUS_WARNING) continue;
    const AudioTile& tile = project.tiles[static_cast<std::size_t>(row.tile_index)];
    std::optional<LoudnessMeasurement> m;
    try {
      const std::optional<fs::path> path = resolve ? resolve(tile.file_path) : std::nullopt;
      if (path) m = loudness(path->string(), tile);
    } catch (const std::exception&) {
    }
    // No value means nothing is known for this tile yet, including when the resolver or the probe
    // threw. That matters only with a loudness target set; without one the tile is just left out
    // of the comparison.
    if (!m) {
      if (project.loudness_target_lufs) {
        add_warning(row, "Loudness not measured yet: this cue plays at its own level until it is.");
      }
      continue;
    }
    // A measurement that exists but reports measured() as false gets no warning and does not enter
    // the median.
    if (m->measured()) measured.emplace_back(&row, m->integrated_lufs);
  }
  // With a target set, differences between cues are not reported. Fewer than three values give no
  // meaningful middle to compare with.
  if (project.loudness_target_lufs || measured.size() < 3) return;
  std::vector<double> values;
  for (const auto& [row, lufs] : measured) values.push_back(lufs);
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  // An odd count takes the middle value, an even count the mean of the two middle ones: -24, -20,
  // -18 and -10 give -19.
  const double median = values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
  for (const auto& [row, lufs] : measured) {
    if (std::fabs(lufs - median) <= LOUDNESS_OUTLIER_LU) continue;
    add_warning(*row, "Tile " + std::to_string(row->tile_index + 1) + " is much " +
                          (lufs > median ? "louder" : "quieter") + " than the other cues (" + format_lufs(lufs) +
                          ").");
  }
}

}  // namespace

bool cue_check_file_fault(const CueCheck& row) {
  if (row.status != STATUS_ERROR) return false;
  const std::string& detail = row.detail;
  // The kind of fault is read back from the wording, so a change to the trim or follow-up messages
  // must be made here as well. Any other error text, including one from an exception, counts as a
  // file fault.
  return detail != MSG_INVALID_TIMING && !detail.starts_with("Cue trim is outside the audio duration") &&
         !detail.starts_with("Follow-up ");
}

MediaProbeResult full_decode_probe(const std::string& path, const CancelCheck& cancelled) {
  return RoutedAudioManager::validate_media(path, cancelled);
}

std::optional<float> largest_sample_probe(const std::string& path, const CancelCheck& cancelled) {
  const PeaksResult result = compute_peaks(path, cancelled);
  if (!result.peaks) return std::nullopt;
  return result.peaks->max_abs();
}

std::vector<CueCheck> check_project(const Project& project, const AudioResolver& resolve,
                                    const MediaProbe& probe, const CancelCheck& cancelled,
                                    const PeakProbe& peak_probe, const LoudnessProbe& loudness) {
  std::vector<CueCheck> rows;
  // Keyed by the real path (links followed). Not case-folded: on a
  // case-sensitive file system Intro.wav and intro.wav are different files.
  std::unordered_map<std::string, MediaProbeResult> decoded;
  std::unordered_map<std::string, std::optional<float>> largest;
  const int count = static_cast<int>(project.tiles.size());

  for (int index = 0; index < count; ++index) {
    if (cancel_requested(cancelled)) return rows;
    const AudioTile& tile = project.tiles[index];
    // The row starts as an error, so a path that only sets the detail still reports a failure.
    CueCheck row{index, tile.display_label(index), STATUS_ERROR, "", tile.file_path};
    if (tile.file_path.empty()) {
      row.status = STATUS_EMPTY;
      row.detail = MSG_EMPTY;
      rows.push_back(std::move(row));
      continue;
    }
    try {
      const std::optional<fs::path> path = resolve ? resolve(tile.file_path) : std::nullopt;
      if (!path || !is_usable_audio_file(path->string())) {
        row.detail = MSG_MISSING;
        rows.push_back(std::move(row));
        continue;
      }
      // This overload throws when the path cannot be resolved, and the outer handler then turns
      // that into an error row for this tile alone.
      const std::string key = fs::canonical(*path).string();
      auto found = decoded.find(key);
      if (found == decoded.end()) {
        MediaProbeResult result;
        try {
          result = probe(path->string(), cancelled);
        } catch (const std::exception& e) {
          // A failed decode is stored like a good one, so other tiles on the same file show the
          // same message without a second attempt.
          result = {std::nullopt, text_or(e.what(), MSG_NOT_DECODED)};
        }
        found = decoded.emplace(key, std::move(result)).first;
      }
      // A cancelled probe may have returned a partial or failed result, so the run stops before
      // that is judged and reported as a bad file.
      if (cancel_requested(cancelled)) return rows;

      const MediaProbeResult& media = found->second;
      if (!media.seconds || !std::isfinite(*media.seconds) || *media.seconds <= 0.0) {
        row.detail = text_or(media.message.c_str(), MSG_NOT_DECODED);
      } else {
        std::tie(row.status, row.detail) = judge_timing(tile, *media.seconds);
        // Peaks cost another pass over the audio, so they are fetched only for a playable row
        // whose gain is raised.
        if (row.status != STATUS_ERROR && tile.gain_db > 0.0 && peak_probe) {
          auto peak = largest.find(key);
          if (peak == largest.end()) peak = largest.emplace(key, peak_probe(path->string(), cancelled)).first;
          if (cancel_requested(cancelled)) return rows;
          // No peak value means the level is unknown, and the row keeps its timing verdict.
          if (peak->second && *peak->second >= FULL_SCALE) {
            add_warning(row, "Level +" + fixed(tile.gain_db, 1) + " dB may clip: this audio already reaches full scale.");
          }
        }
      }
    } catch (const std::exception& e) {
      row.status = STATUS_ERROR;
      row.detail = text_or(e.what(), MSG_NOT_CHECKED);
    }
    rows.push_back(std::move(row));
  }

  if (cancel_requested(cancelled)) return rows;
  if (loudness) judge_loudness(project, resolve, loudness, rows);

  // Chains are judged on the first-pass statuses only, so one flagged chain
  // does not cascade into the tiles that lead to it.
  const std::vector<CueCheck> first_pass = rows;
  // The details name the tile that is actually at fault: if tile 1 leads to 2 and 2 to a broken 3,
  // both rows point to Tile 3.
  for (CueCheck& row : rows) {
    if (row.status != STATUS_READY && row.status != STATUS_WARNING) continue;
    if (auto broken = judge_chain(project, first_pass, row.tile_index)) {
      row.status = STATUS_ERROR;
      row.detail = std::move(*broken);
    }
  }
  return rows;
}

RelinkCandidates find_relink_candidates(const Project& project, const AudioResolver& resolve,
                                        const fs::path& folder, const CancelCheck& cancelled,
                                        const FolderVisitHook& before_listing,
                                        const KnownFileName& known_name) {
  if (cancel_requested(cancelled)) return {};
  {
    std::error_code ec;
    // The link test comes first because is_directory follows links and would accept a linked
    // folder.
    if (folder.empty() || is_link(without_trailing_separator(folder)) ||
        !fs::is_directory(folder, ec)) {
      throw IoError(MSG_BAD_FOLDER);
    }
  }
  fs::path root;
  {
    std::error_code ec;
    // The real path of the root is needed for the containment test below, which compares it with
    // real file paths.
    root = fs::canonical(folder, ec);
    if (ec) throw IoError(MSG_BAD_FOLDER);
  }

  RelinkCandidates candidates;
  std::unordered_map<std::string, std::vector<int>> wanted;  // case-folded name → tiles
  const int count = static_cast<int>(project.tiles.size());
  for (int index = 0; index < count; ++index) {
    const AudioTile& tile = project.tiles[index];
    if (tile.file_path.empty()) continue;
    if (cancel_requested(cancelled)) return {};
    // Missing is assumed until proven otherwise, so a resolver that throws one of the errors
    // caught below leaves the tile in the search.
    bool missing = true;
    std::optional<fs::path> path;
    try {
      path = resolve ? resolve(tile.file_path) : std::nullopt;
      missing = !path || !is_usable_audio_file(path->string());
    } catch (const IoError&) {
    } catch (const ValueError&) {
    } catch (const fs::filesystem_error&) {
    }
    if (!missing) continue;
    // Creates an empty entry, so a missing tile without any match still appears in the result.
    candidates[index];
    const std::string stored_name = casefold(last_component(tile.file_path));
    wanted[stored_name].push_back(index);
    std::optional<std::string> known;
    try {
      if (known_name) known = known_name(tile.file_path, path);
    } catch (const std::exception&) {
      // An unreadable name leaves the stored one to search by.
    }
    // The second name is added only when it differs after case folding; otherwise the tile would
    // be entered twice under one key and each match listed twice.
    if (known && !known->empty() && casefold(*known) != stored_name) wanted[casefold(*known)].push_back(index);
  }
  if (candidates.empty()) return candidates;

  // The walk starts from the folder as given, not its real path, so the candidates are spelled the
  // way the caller named it.
  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    // Taken out by value, since the pushes below may reallocate the vector.
    const fs::path current = std::move(pending.back());
    pending.pop_back();
    if (cancel_requested(cancelled)) return {};
    if (before_listing) before_listing(current);
    Listing listing = list_folder(current);
    // Depth first, in case-folded order: push in reverse so the first pops first.
    for (auto it = listing.subfolders.rbegin(); it != listing.subfolders.rend(); ++it) {
      pending.push_back(*it);
    }
    for (const fs::path& file : listing.files) {
      if (cancel_requested(cancelled)) return {};
      // The name lookup comes first, so the file system is queried only for files that match.
      auto match = wanted.find(casefold(file.filename().string()));
      if (match == wanted.end()) continue;
      std::error_code ec;
      if (!fs::is_regular_file(fs::symlink_status(file, ec))) continue;
      const fs::path real = fs::canonical(file, ec);
      // A file that vanished since the listing, or whose real path lies outside the root, is
      // skipped without ending the search.
      if (ec || !path_lies_inside(real, root)) continue;
      for (int index : match->second) candidates[index].push_back(file);
    }
  }
  if (cancel_requested(cancelled)) return {};

  for (auto& [index, paths] : candidates) {
    std::vector<std::pair<std::string, fs::path>> keyed;
    keyed.reserve(paths.size());
    // std::move is only a cast here; casefold has read the path before the pair is built from it.
    // Storing the folded key spares folding again at each comparison.
    for (auto& p : paths) keyed.emplace_back(casefold(p.string()), std::move(p));
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first < b.first : a.second.string() < b.second.string();
    });
    paths.clear();
    for (auto& [key, p] : keyed) paths.push_back(std::move(p));
  }
  return candidates;
}

}  // namespace vantrel
