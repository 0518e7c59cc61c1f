#pragma once
// The one JSON reader and the one JSON writer of the program, and the
// canonical form that digests are taken over.
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/model/file_io.h"

namespace vantrel {

using Json = nlohmann::ordered_json;

// Deepest nesting the reader accepts; deeper input is refused, so hostile
// files cannot exhaust the stack.
inline constexpr std::size_t JSON_MAX_DEPTH = 512;

// Raised by the reader for text that is not acceptable JSON (bad syntax,
// invalid UTF-8, a byte-order mark where none is allowed, too deep).
class JsonParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses UTF-8 JSON text. With `allow_bom`, one leading UTF-8 byte-order mark is
// skipped. NaN/Infinity spelled as bare words are refused (not JSON).
Json parse_json(std::string_view text, bool allow_bom = true);

// Largest JSON file read from disk. The program's own files stay far below
// it (a full project is about 100 KiB, a snapshot at most 1 MiB); a bigger
// file is refused before it is read, because parsing costs some 25 times its
// size in memory.
inline constexpr std::size_t MAX_JSON_FILE_BYTES = 8 * 1024 * 1024;

// Reads and parses a whole regular file of at most MAX_JSON_FILE_BYTES
// (read_regular_file's rules: no blocking open, a final link only when
// `follow_links`). Raises IoError (a FileReadError) when it cannot be read
// and JsonParseError when it is not acceptable JSON.
Json read_json_file(const std::filesystem::path& path, bool allow_bom = true, bool follow_links = true);

// The writer's layout: 2-space indentation, key order kept, non-ASCII written
// as itself, reals in the shortest form that reads back to the same double.
// Raises ValueError for a non-finite number, before any output exists.
std::string dump_json(const Json& value);

// Canonical text for digests: keys sorted by code point at every level, no
// white space, minimal escaping (\b \f \n \r \t, other controls as \u00xx,
// everything else as itself), integers plain, reals shortest round-trip with
// a decimal point or exponent (exponent form below 1e-4 or from 1e16, written
// like 1e-05 / 1e+16). Raises ValueError for a non-finite number.
std::string canonical_json(const Json& value);

// True when a decimal number literal (optional sign, digits, fraction,
// exponent) is too large in magnitude for a double; false when it fits or is
// only too small (which reads as zero).
bool decimal_literal_overflows(std::string_view literal);

namespace detail {
// Key comparisons and index look-ups the reader made for object members on
// this thread since the last reset; lets a test hold duplicate-key handling
// to a budget without timing it.
std::size_t json_key_probes();
void reset_json_key_probes();
}  // namespace detail

// Shortest text that reads back to the same double ("0.1", "2.5", "1e-05").
std::string shortest_double_text(double value);

}  // namespace vantrel
