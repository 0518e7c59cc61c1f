#pragma once
// The project model: program constants, the forgiving value rules every value
// read from disk passes through, timestamps and timecode, the cue tile record
// and the project record. No input or output happens here.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/build_config.h"
#include "core/model/json_io.h"

namespace vantrel {

// ---------------------------------------------------------------- constants

inline const std::string APP_NAME = "Vantrel";
inline const std::string APP_SUBTITLE = "Sound Cue Manager";
inline const std::string APP_BRAND = "by Halberwick";
inline const std::string APP_CREATOR = "Halberwick";
inline const std::string APP_VERSION = "2.1.0";
inline constexpr int APP_WALKTHROUGH_VERSION = 1;
inline const std::string APP_WEBSITE = VANTREL_BUILD_WEBSITE;
inline const std::string APP_DONATE_URL = VANTREL_BUILD_DONATE_URL;
inline const std::string APP_SUPPORT_EMAIL = VANTREL_BUILD_SUPPORT_EMAIL;
inline const std::string APP_UPDATE_MANIFEST_URL = VANTREL_BUILD_UPDATE_MANIFEST_URL;

inline constexpr int MIN_TILE_COUNT = 1;
inline constexpr int MAX_TILE_COUNT = 30;
inline constexpr int MAX_NOTES_LENGTH = 20000;
inline constexpr int DEFAULT_TILE_COUNT = 6;

struct TileColorPreset {
  std::string_view key;
  std::string_view color;
};

// In the order the tile editor offers them.
inline constexpr std::array<TileColorPreset, 6> TILE_COLOR_PRESETS = {{
    {"Slate", "#2E4057"},
    {"Blue", "#1F5F8B"},
    {"Teal", "#217A6B"},
    {"Olive", "#5D7848"},
    {"Amber", "#8A6733"},
    {"Rose", "#7A4658"},
}};
inline constexpr std::string_view DEFAULT_COLOR_KEY = "Slate";

// The preset with exactly this key (case included), or nullptr.
const TileColorPreset* find_tile_color_preset(std::string_view key);

// ------------------------------------------------------------- value rules
// "Any value" is a Json; null means no value. None of these ever throws.

std::string sanitize_text(const Json& value, std::string_view default_value = "",
                          std::size_t max_length = 5000);

// Integers beyond 64 bits arrive as reals from the reader and are clamped.
std::int64_t sanitize_int(const Json& value, std::int64_t default_value, std::int64_t min_value,
                          std::int64_t max_value);

double sanitize_float(const Json& value, double default_value, double min_value = 0.0,
                      std::optional<double> max_value = std::nullopt);

bool sanitize_bool(const Json& value, bool default_value = false);

// The integer reading of sanitize_int without clamping (booleans as 1/0,
// finite reals truncated, whole-number text); no value when it cannot be read.
// Reals beyond the 64-bit range saturate.
std::optional<std::int64_t> json_to_int(const Json& value);

// ------------------------------------------------------------- timestamps

// An instant in UTC. Comparison is plain `<`; the sentinel sorts first.
using UtcInstant = std::chrono::sys_time<std::chrono::microseconds>;

// 0001-01-01T00:00:00 UTC: what unreadable or missing timestamps become.
inline constexpr UtcInstant SENTINEL_INSTANT =
    UtcInstant{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};

// The current UTC time as YYYY-MM-DDTHH:MM:SSZ (fractions dropped).
std::string utc_now_iso();
// The current UTC wall clock.
UtcInstant utc_now();
// Wall clock in nanoseconds since 1970-01-01 UTC.
std::int64_t utc_now_ns();

// Any value → instant; the sentinel for anything that is not a readable
// ISO 8601 date or date-time between years 1 and 9999.
UtcInstant parse_iso_timestamp(const Json& value);

// YYYY-MM-DDTHH:MM:SSZ of an instant (fractions dropped).
std::string format_iso_timestamp(UtcInstant instant);

// Calendar year of the instant in UTC (1 for the sentinel).
int instant_year(UtcInstant instant);

// True for the sentinel (year 1 or less): displays show "Not yet".
bool is_sentinel_instant(UtcInstant instant);

// Whole seconds since 1970-01-01 UTC (floored), for local-time display.
std::int64_t unix_seconds(UtcInstant instant);

// ---------------------------------------------------------------- misc

// A random UUID version 4 as 32 lower-case hexadecimal digits, no hyphens.
std::string new_uuid_hex();

// MM:SS below one hour, H:MM:SS from one hour; empty text for no value.
// Negative and non-finite seconds count as 0.
std::string format_timecode(std::optional<double> seconds);

// The label suggested for a tile from its audio reference: the last path
// component without its extension, at most 80 characters.
std::string suggested_tile_label_from_path(const Json& file_path);

// ---------------------------------------------------------------- records

inline constexpr std::size_t TILE_LABEL_MAX_LENGTH = 80;
inline constexpr std::size_t TILE_FILE_PATH_MAX_LENGTH = 1000;
inline constexpr std::size_t PROJECT_NAME_MAX_LENGTH = 80;
inline constexpr double MAX_FADE_SECONDS = 4.0;
inline constexpr double MIN_GAIN_DB = -40.0;
inline constexpr double MAX_GAIN_DB = 6.0;
inline constexpr double GAIN_STEP_DB = 0.5;

inline constexpr double LOUDNESS_TARGET_MIN_LUFS = -30.0;
inline constexpr double LOUDNESS_TARGET_MAX_LUFS = -10.0;

// A stored loudness target: a JSON number within the range, else none (off).
// Stricter than the other numbers: a text or a truth value is not a target.
std::optional<double> sanitize_loudness_target(const Json& value);

// A level in decibels as the amplitude factor it multiplies samples by.
double gain_factor(double gain_db);

// One cue of a project. A plain value: copy freely.
struct AudioTile {
  std::string label;
  std::string file_path;
  std::string color_key = std::string(DEFAULT_COLOR_KEY);
  double clip_start = 0.0;
  std::optional<double> clip_end;
  double fade_in = 0.0;
  double fade_out = 0.0;
  bool loop_enabled = false;
  std::optional<int> next_tile_index;
  // The cue's own level, applied before the master volume.
  double gain_db = 0.0;
  // Plays over the other cues instead of replacing the one that plays.
  bool layer = false;

  // Any value; a non-object gives a default tile. Never throws.
  static AudioTile from_dict(const Json& data);
  // Every key, cleaned by the reading rules, reals rounded to 3 places.
  Json to_dict() const;

  std::string display_label(int index) const;
  AudioTile clone() const { return *this; }
  bool has_audio() const;
  bool has_custom_clip() const;
  std::string clip_display() const;
  std::string fade_display() const;
  std::string loop_display() const;
  bool has_follow_up() const { return next_tile_index.has_value(); }

  bool operator==(const AudioTile&) const = default;
};

// A named grid of 1 to 30 tiles with notes and three timestamps.
struct Project {
  std::string project_id = new_uuid_hex();
  std::string name = "New Project";
  int tile_count = DEFAULT_TILE_COUNT;
  std::string notes;
  // Filled from the start, so a new record already holds its invariants.
  std::vector<AudioTile> tiles = std::vector<AudioTile>(DEFAULT_TILE_COUNT);
  std::string created_at = utc_now_iso();
  std::string last_modified = created_at;
  std::string last_opened;
  // Even loudness: every cue is matched to this integrated loudness (LUFS,
  // LOUDNESS_TARGET_MIN..MAX). None: off, each cue plays at its own level.
  std::optional<double> loudness_target_lufs;

  // Raises ValueError("Project data must be a dictionary.") for a non-object;
  // every field value otherwise falls back to its default.
  static Project from_dict(const Json& data);
  // Restores the invariants first (so it may change the record).
  Json to_dict();

  // tile_count within 1..30, exactly tile_count tiles, no follow-up on a
  // looping tile, to itself or outside the grid.
  void ensure_tile_count();
  // An unreadable count keeps the current one; always touches last_modified.
  void set_tile_count(const Json& new_count);
  // Moves a tile; links follow the tile they pointed at. False when nothing
  // changed (equal or out-of-range positions).
  bool move_tile(int from_index, int to_index);
  void touch_modified();
  void mark_opened();
  // Notes on one line, cut to `length` characters with "..." when longer.
  std::string summary_notes(int length = 120) const;
  // Tiles at and beyond the new count that carry a custom label or audio.
  int configured_tiles_beyond(const Json& new_count) const;
  // Tiles below the new count whose follow-up points at or beyond it.
  int follow_up_links_beyond(const Json& new_count) const;
  // Deep copy with a new id, "{name} Copy" by default, created now, never
  // opened. The source is unchanged.
  Project duplicate(const Json& name = nullptr) const;

  bool operator==(const Project&) const = default;
};

}  // namespace vantrel
