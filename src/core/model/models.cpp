/*
 * Turns loosely typed JSON into tile and project records whose fields are within their limits, and
 * turns such records back into JSON. Data enters through the from_dict functions, which send each
 * field through a sanitize function, so a damaged value costs that one field and not the whole
 * file. On the way out a tile passes through the same cleaning again before its reals are rounded.
 * The project refers to follow-up tiles by position, so whatever changes the number or order of
 * tiles must also repair those links. Timestamps are kept as text in the project, and the parsing
 * and formatting helpers convert between that text and UTC instants.
 */
#include "core/model/models.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>

#include <openssl/rand.h>

#include "core/model/errors.h"
#include "core/model/text.h"

namespace vantrel {
namespace {

using std::chrono::days;
using std::chrono::duration_cast;
using std::chrono::floor;
using std::chrono::microseconds;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::system_clock;
using std::chrono::year_month_day;

// A double holds 2^63 exactly but cannot hold the largest 64-bit integer, 2^63 - 1, so range
// checks on doubles compare against this value.
constexpr double INT64_LIMIT = 9223372036854775808.0;  // 2^63

// The upper test is >= because 2^63 itself does not fit; the lower test is strict because -2^63
// does. NaN passes both tests and would reach an undefined cast, so callers must rule it out
// first, as json_to_int does.
std::int64_t saturating_truncate(double value) {
  if (value >= INT64_LIMIT) return std::numeric_limits<std::int64_t>::max();
  if (value < -INT64_LIMIT) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Whole decimal number with optional sign; blanks already trimmed.
std::optional<std::int64_t> parse_whole_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The whole text is checked before any arithmetic, so a long number followed by junk is refused
  // instead of being reported as saturated. A lone sign is refused here too.
  if (text.empty() || !std::all_of(text.begin(), text.end(), is_ascii_digit)) return std::nullopt;
  // Accumulate toward the sign so that values beyond 64 bits saturate.
  std::int64_t value = 0;
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  for (char c : text) {
    const int digit = c - '0';
    if (negative) {
      // Tests before multiplying, because signed overflow is undefined. With -922337203685477580
      // read so far, a next digit 8 gives exactly the minimum and is accepted, while a 9 makes the
      // bound -922337203685477579 and returns the minimum early.
      if (value < (min + digit) / 10) return min;
      value = value * 10 - digit;
    } else {
      // Mirror of the negative case: after 922337203685477580 a digit 7 still fits and gives the
      // maximum, while an 8 saturates.
      if (value > (max - digit) / 10) return max;
      value = value * 10 + digit;
    }
  }
  return value;
}

// Decimal real with optional sign, fraction and exponent (".5" and "5." too);
// blanks already trimmed. Beyond the double range it is infinite, below it
// zero, as the usual readers give.
std::optional<double> parse_decimal_real(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The grammar is checked by hand because std::from_chars would also take words such as "inf" and
  // "nan", and would stop quietly at trailing junk. The sign is already gone, since from_chars
  // refuses a leading '+'.
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  while (i < text.size() && is_ascii_digit(text[i])) ++i, ++mantissa_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_ascii_digit(text[i])) ++i, ++mantissa_digits;
  }
  // At least one digit must stand before or after the point, so "." and "e5" are refused.
  if (mantissa_digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t exponent_start = i;
    while (i < text.size() && is_ascii_digit(text[i])) ++i;
    // An exponent mark needs digits: "1e" and "1e+" are refused here, where from_chars would read
    // just the 1.
    if (i == exponent_start) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports the same error for too large and too small and leaves the value untouched,
  // so the literal itself decides: "1e999" becomes infinity and "1e-999" becomes zero.
  if (error == std::errc::result_out_of_range) {
    value = decimal_literal_overflows(text) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Pads to at least two characters and does not cut longer numbers: 7 gives "07", 123 stays "123".
// Meant for values that are not negative.
std::string two_digits(std::int64_t value) {
  std::string text = std::to_string(value);
  return text.size() < 2 ? "0" + text : text;
}

std::string replace_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Drops a carriage return just when a line feed follows, so "a\r\nb" becomes "a\nb" and a lone
    // carriage return stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

// Python-style round(value, 3): correctly rounded through the decimal text.
double round3(double value) {
  // Multiplying by 1000 and dividing again would add rounding errors of its own, so the value goes
  // through text instead: 1.23456 is printed as "1.235" and read back. Non-finite values have no
  // such text and pass through unchanged.
  if (!std::isfinite(value)) return value;
  // The largest double has 309 digits before the point; with sign, point and three decimals it
  // still fits in 400 characters.
  std::array<char, 400> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    std::chars_format::fixed, 3);
  double rounded = value;
  std::from_chars(buffer.data(), result.ptr, rounded);
  return rounded;
}

// An unset value is written as null, so its key stays in the file. The separate int overload keeps
// indexes as JSON integers; going through double would write them as reals.
Json optional_json(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }
Json optional_json(const std::optional<int>& value) { return value ? Json(*value) : Json(nullptr); }

bool is_missing_or_empty(const Json& data, const char* key) {
  const auto it = data.find(key);
  // An absent key, a null and an empty string all mean "not set". A string of blanks does not
  // count as empty here and is left to the sanitize function that reads it.
  return it == data.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty());
}

const Json& member(const Json& data, const char* key) {
  // A shared null stands in for an absent key, so the sanitize functions treat absent and null
  // alike. The result is a reference, valid no longer than the data it was taken from.
  static const Json null_value;
  const auto it = data.find(key);
  return it == data.end() ? null_value : *it;
}

// ---- ISO 8601 parsing, the forms a date-time reader commonly accepts.

struct Cursor {
  // The text is borrowed, so the string behind it must outlive the cursor.
  std::string_view text;
  std::size_t pos = 0;
  bool at_end() const { return pos >= text.size(); }
  // Moves on a match and otherwise leaves the position alone, so callers can try one character
  // after another.
  bool take(char c) {
    if (pos < text.size() && text[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  // Exactly `count` ASCII digits.
  std::optional<int> digits(std::size_t count) {
    // The position moves after all digits have been read, so a failed call consumes nothing.
    if (pos + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text[pos + i];
      if (!is_ascii_digit(c)) return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos += count;
    return value;
  }
  // One or more fractional digits, read as microseconds (extra digits dropped).
  std::optional<std::int64_t> fraction() {
    const std::size_t start = pos;
    std::int64_t micros = 0;
    std::size_t count = 0;
    while (pos < text.size() && is_ascii_digit(text[pos])) {
      // Digits after the sixth are consumed but not counted in, so "1234567" gives 123456
      // microseconds without rounding.
      if (count < 6) micros = micros * 10 + (text[pos] - '0');
      ++count;
      ++pos;
    }
    if (pos == start) return std::nullopt;
    // Pads short fractions to microseconds: ".5" reads as 5 with one digit and is multiplied by
    // ten five times, giving 500000.
    for (; count < 6; ++count) micros *= 10;
    return micros;
  }
};

// HH[:MM[:SS[.ffffff]]] as microseconds since midnight.
std::optional<std::int64_t> parse_clock(Cursor& in, bool allow_fraction) {
  // Reading may stop after the hour or the minute, and what follows is left for the caller to
  // judge. "14:30:05.25" gives 52205250000. Hour 24 and second 60 are refused, and so is "1430",
  // because its last two digits remain unread and are no zone sign.
  const auto hour = in.digits(2);
  if (!hour || *hour > 23) return std::nullopt;
  std::int64_t micros = *hour * 3'600'000'000LL;
  if (!in.take(':')) return micros;
  const auto minute = in.digits(2);
  if (!minute || *minute > 59) return std::nullopt;
  micros += *minute * 60'000'000LL;
  if (!in.take(':')) return micros;
  const auto second = in.digits(2);
  if (!second || *second > 59) return std::nullopt;
  micros += *second * 1'000'000LL;
  if (in.take('.') || in.take(',')) {
    if (!allow_fraction) return std::nullopt;
    const auto fraction = in.fraction();
    if (!fraction) return std::nullopt;
    micros += *fraction;
  }
  return micros;
}

std::optional<UtcInstant> parse_iso_text(std::string_view text) {
  Cursor in{text};
  const auto y = in.digits(4);
  if (!y || !in.take('-')) return std::nullopt;
  const auto m = in.digits(2);
  if (!m || !in.take('-')) return std::nullopt;
  const auto d = in.digits(2);
  if (!d) return std::nullopt;
  const year_month_day date{std::chrono::year{*y}, std::chrono::month{static_cast<unsigned>(*m)},
                            std::chrono::day{static_cast<unsigned>(*d)}};
  // ok() refuses days the calendar lacks, such as month 13 or 30 February. Year 0 is a valid
  // chrono year, so it needs its own test.
  if (*y < 1 || !date.ok()) return std::nullopt;
  std::int64_t micros = 0;
  std::int64_t offset = 0;
  // A date alone means midnight UTC, and a time without an offset is taken as UTC.
  if (!in.at_end()) {
    if (!in.take('T') && !in.take(' ')) return std::nullopt;
    const auto clock = parse_clock(in, true);
    if (!clock) return std::nullopt;
    micros = *clock;
    if (!in.at_end()) {
      const bool negative = in.take('-');
      if (!negative && !in.take('+')) return std::nullopt;
      // The offset has the same shape as a clock time, so the same reader serves both; anything
      // left after it makes the text invalid.
      const auto zone = parse_clock(in, true);
      if (!zone || !in.at_end()) return std::nullopt;
      offset = negative ? -*zone : *zone;
    }
  }
  // Subtracting the offset leads to UTC: 2024-03-01T01:00+02:00 has a clock of one hour and an
  // offset of two, which gives 2024-02-29 at 23:00.
  const UtcInstant instant = UtcInstant{sys_days{date}} + microseconds{micros - offset};
  const int utc_year = instant_year(instant);
  // The offset can carry a valid local date out of the four-digit years: 0001-01-01T00:00+01:00
  // falls in year 0 and is refused.
  if (utc_year < 1 || utc_year > 9999) return std::nullopt;
  return instant;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty, or it would match at every
  // position.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

const TileColorPreset* find_tile_color_preset(std::string_view key) {
  // The key must match exactly, case included. The null result for an unknown key is what
  // AudioTile::from_dict uses to fall back to the default colour.
  for (const TileColorPreset& preset : TILE_COLOR_PRESETS) {
    if (preset.key == key) return &preset;
  }
  return nullptr;
}

// ------------------------------------------------------------- value rules

std::string sanitize_text(const Json& value, std::string_view default_value, std::size_t max_length) {
  std::string text;
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return std::string(default_value);
    case Json::value_t::string: {
      // Most stored text is plain ASCII already in its cleaned form; every
      // project listing reads a few hundred such texts per project.
      const std::string& raw = value.get_ref<const std::string&>();
      // For pure ASCII the byte count equals the character count, so the size test is enough.
      // Blank or control characters at either end, a carriage return or an empty text lead to the
      // slow path, since each of them may change the result.
      const bool clean = !raw.empty() && raw.size() <= max_length && static_cast<unsigned char>(raw.front()) > 0x20 &&
                         static_cast<unsigned char>(raw.back()) > 0x20 &&
                         std::all_of(raw.begin(), raw.end(), [](char c) {
                           const auto b = static_cast<unsigned char>(c);
                           return b < 0x80 && b != '\r';
                         });
      if (clean) return raw;
      text = raw;
      break;
    }
    case Json::value_t::boolean: text = value.get<bool>() ? "True" : "False"; break;
    case Json::value_t::number_integer: text = std::to_string(value.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: text = std::to_string(value.get<std::uint64_t>()); break;
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      text = std::isnan(number) ? "nan" : std::isinf(number) ? (number > 0 ? "inf" : "-inf")
                                                               : shortest_double_text(number);
      break;
    }
    default:
      // Only damaged files hold arrays or objects here; their compact JSON
      // text is as good a reading as any.
      text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  // Hostile bytes become U+FFFD so that every cleaned text can be written.
  if (!is_valid_utf8(text)) text = utf8_encode(utf8_decode(text));
  // Trimming comes before the empty test so that a text of nothing but blanks also yields the
  // default. The default is returned as given, without trimming or a length limit.
  text = trim_unicode(replace_crlf(text));
  if (text.empty()) return std::string(default_value);
  return utf8_truncate(text, max_length);
}

std::optional<std::int64_t> json_to_int(const Json& value) {
  switch (value.type()) {
    // Strings are stricter than numbers: the real 2.9 is cut to 2 and -2.9 to -2, but the text
    // "2.9" gives no value. Arrays, objects and null give none either, which lets the caller tell
    // "unreadable" from zero.
    case Json::value_t::boolean: return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer: return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      // The JSON parser stores integers without a minus sign as unsigned, so ordinary positive
      // numbers arrive here. Those above the signed range saturate instead of wrapping to
      // negative.
      const std::uint64_t number = value.get<std::uint64_t>();
      constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      return number > max ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(number);
    }
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      if (!std::isfinite(number)) return std::nullopt;
      return saturating_truncate(number);
    }
    case Json::value_t::string: return parse_whole_number(trim_unicode(value.get_ref<const std::string&>()));
    default: return std::nullopt;
  }
}

std::int64_t sanitize_int(const Json& value, std::int64_t default_value, std::int64_t min_value,
                          std::int64_t max_value) {
  const auto number = json_to_int(value);
  if (!number) return default_value;
  // A readable number out of range is pulled to the nearest bound, while an unreadable one gives
  // the default, which is not clamped. The default must therefore already lie in the range the
  // caller relies on.
  return std::max(min_value, std::min(max_value, *number));
}

double sanitize_float(const Json& value, double default_value, double min_value, std::optional<double> max_value) {
  std::optional<double> number;
  switch (value.type()) {
    case Json::value_t::boolean: number = value.get<bool>() ? 1.0 : 0.0; break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: number = value.get<double>(); break;
    case Json::value_t::string: number = parse_decimal_real(trim_unicode(value.get_ref<const std::string&>())); break;
    default: break;
  }
  // Infinity counts as unreadable, so the text "1e999" gives the default and not the maximum. The
  // default itself is not clamped.
  if (!number || !std::isfinite(*number)) return default_value;
  double result = *number;
  // Without a maximum there is no upper bound. The minimum is applied last and wins if the two
  // bounds ever cross.
  if (max_value && result > *max_value) result = *max_value;
  if (result < min_value) result = min_value;
  return result;
}

std::optional<double> sanitize_loudness_target(const Json& value) {
  // Stricter than sanitize_float: text and booleans are refused, and a number out of range gives
  // no target instead of being clamped to one nobody chose.
  if (!value.is_number()) return std::nullopt;
  const double number = value.get<double>();
  if (!std::isfinite(number) || number < LOUDNESS_TARGET_MIN_LUFS || number > LOUDNESS_TARGET_MAX_LUFS) {
    return std::nullopt;
  }
  // Keeps one decimal: -14.26 becomes -142.6, rounds to -143 and is stored as -14.3.
  return std::round(number * 10.0) / 10.0;
}

bool sanitize_bool(const Json& value, bool default_value) {
  switch (value.type()) {
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      if (!std::isfinite(number)) return default_value;
      // Any finite number other than zero is true, so 0.5 counts as true.
      return number != 0.0;
    }
    case Json::value_t::string: {
      const std::string word = ascii_lower(trim_unicode(value.get_ref<const std::string&>()));
      if (word == "1" || word == "on" || word == "yes" || word == "true") return true;
      // An empty or blank string means false, whatever the default is; the default is for words on
      // neither list.
      if (word.empty() || word == "0" || word == "no" || word == "off" || word == "false") return false;
      return default_value;
    }
    default: return default_value;
  }
}

// ------------------------------------------------------------- timestamps

UtcInstant utc_now() { return floor<microseconds>(system_clock::now()); }

std::string utc_now_iso() { return format_iso_timestamp(utc_now()); }

std::int64_t utc_now_ns() {
  // This is wall-clock time, so it can step backwards when the system clock is set.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(system_clock::now().time_since_epoch()).count();
}

UtcInstant parse_iso_timestamp(const Json& value) {
  if (!value.is_string()) return SENTINEL_INSTANT;
  const std::string text = trim_unicode(value.get_ref<const std::string&>());
  if (text.empty()) return SENTINEL_INSTANT;
  // The reader knows numeric offsets alone, so a "Z" is rewritten to one first. Whatever cannot be
  // read becomes the sentinel, so callers get an instant in every case and can test it with
  // is_sentinel_instant.
  return parse_iso_text(replace_all(text, "Z", "+00:00")).value_or(SENTINEL_INSTANT);
}

std::string format_iso_timestamp(UtcInstant instant) {
  // Floor, not a cast toward zero, keeps instants before 1970 on the right day with a clock of
  // zero or more: half a second before the epoch is 1969-12-31 with clock 86399. Fractions of a
  // second are dropped.
  const auto day = floor<days>(instant);
  const year_month_day date{day};
  const auto clock = floor<seconds>(instant - day).count();
  std::string year = std::to_string(static_cast<int>(date.year()));
  year.insert(0, year.size() < 4 ? 4 - year.size() : 0, '0');
  // Splits the seconds of the day: 52205 gives 14 hours, 870 % 60 = 30 minutes and 5 seconds.
  return year + "-" + two_digits(static_cast<unsigned>(date.month())) + "-" +
         two_digits(static_cast<unsigned>(date.day())) + "T" + two_digits(clock / 3600) + ":" +
         two_digits(clock / 60 % 60) + ":" + two_digits(clock % 60) + "Z";
}

int instant_year(UtcInstant instant) {
  return static_cast<int>(year_month_day{floor<days>(instant)}.year());
}

// Looks at the year and not at equality with SENTINEL_INSTANT, so every instant up to the end of
// year 1 counts as "no time".
bool is_sentinel_instant(UtcInstant instant) { return instant_year(instant) <= 1; }

// Floor rounds toward the past, so half a second before the epoch is -1 and not 0.
std::int64_t unix_seconds(UtcInstant instant) { return floor<seconds>(instant).time_since_epoch().count(); }

// ---------------------------------------------------------------- misc

std::string new_uuid_hex() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Without the system's random source ids could collide and overwrite
    // another project; stopping is the only safe answer.
    throw ValueError("Vantrel could not obtain random bytes for a new identifier.");
  }
  // Marks the bytes as a random (version 4) UUID: byte 6 keeps its low half and gets 4 as its high
  // half, so 0xAB becomes 0x4B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  // The top two bits become 10, the standard UUID variant: 0xFF becomes 0xBF. The 17th hex digit
  // is therefore 8, 9, a or b.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(HEX[b >> 4]);
    out.push_back(HEX[b & 0xF]);
  }
  return out;
}

std::string format_timecode(std::optional<double> seconds_value) {
  if (!seconds_value) return {};
  // Negative and non-finite times count as zero. Fractions are cut and not rounded, so 59.9 shows
  // as "00:59".
  const double whole = std::floor(sanitize_float(Json(*seconds_value), 0.0, 0.0));
  // fmod is exact, so even absurdly long values split correctly.
  const double below_hour = std::fmod(whole, 3600.0);
  // For 3725 seconds the rest below the hour is 125, which splits into 2 minutes and 5 seconds;
  // with 1 hour the result is "1:02:05".
  const double seconds_part = std::fmod(below_hour, 60.0);
  const double minutes_part = std::floor(below_hour / 60.0);
  const double hours = std::floor(whole / 3600.0);
  const std::string mm_ss = two_digits(static_cast<std::int64_t>(minutes_part)) + ":" +
                            two_digits(static_cast<std::int64_t>(seconds_part));
  if (hours < 1.0) return mm_ss;
  // The hours are printed from the double, because a huge value may not fit a 64-bit integer.
  std::array<char, 400> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), hours,
                                    std::chars_format::fixed, 0);
  return std::string(buffer.data(), result.ptr) + ":" + mm_ss;
}

std::string suggested_tile_label_from_path(const Json& file_path) {
  std::string path = sanitize_text(file_path, "", TILE_FILE_PATH_MAX_LENGTH);
  if (path.empty()) return {};
  constexpr std::string_view BUNDLE_PREFIX = "bundle://";
  if (path.starts_with(BUNDLE_PREFIX)) path.erase(0, BUNDLE_PREFIX.size());
  // Both kinds of slash separate folders on every platform, because a project file may come from
  // another system.
  const std::size_t separator = path.find_last_of("/\\");
  std::string component = separator == std::string::npos ? path : path.substr(separator + 1);
  const std::size_t dot = component.rfind('.');
  if (dot != std::string::npos && dot > 0) component.erase(dot);
  return sanitize_text(component, "", TILE_LABEL_MAX_LENGTH);
}

// ---------------------------------------------------------------- AudioTile

double gain_factor(double gain_db) {
  // A non-finite gain leaves the level unchanged instead of spreading into the samples.
  if (!std::isfinite(gain_db)) return 1.0;
  // Amplitude decibels use a divisor of 20: 0 dB gives 1.0 and +6 dB gives about 1.995.
  return std::pow(10.0, std::clamp(gain_db, MIN_GAIN_DB, MAX_GAIN_DB) / 20.0);
}

AudioTile AudioTile::from_dict(const Json& data) {
  AudioTile tile;
  if (!data.is_object()) return tile;

  tile.color_key = sanitize_text(member(data, "color_key"), DEFAULT_COLOR_KEY, 30);
  if (find_tile_color_preset(tile.color_key) == nullptr) tile.color_key = DEFAULT_COLOR_KEY;

  tile.clip_start = sanitize_float(member(data, "clip_start"), 0.0, 0.0);
  if (!is_missing_or_empty(data, "clip_end")) {
    const double end = sanitize_float(member(data, "clip_end"), 0.0, 0.0);
    // Zero, negative and unreadable ends leave clip_end unset, which means "to the end of the
    // file".
    if (end > 0.0) tile.clip_end = end;
  }
  // Needs both ends read already. A clip that would be empty or run backwards loses its end and
  // keeps its start.
  if (tile.clip_end && !(*tile.clip_end > tile.clip_start)) tile.clip_end.reset();

  tile.fade_in = sanitize_float(member(data, "fade_in"), 0.0, 0.0, MAX_FADE_SECONDS);
  tile.fade_out = sanitize_float(member(data, "fade_out"), 0.0, 0.0, MAX_FADE_SECONDS);
  // Written after the first nine keys; files from before it read as 0 dB.
  tile.gain_db = sanitize_float(member(data, "gain_db"), 0.0, MIN_GAIN_DB, MAX_GAIN_DB);

  if (!is_missing_or_empty(data, "next_tile_index")) {
    const std::int64_t index = json_to_int(member(data, "next_tile_index")).value_or(-1);
    // A single tile does not know how many tiles its project has, so this checks against the
    // overall maximum; Project::ensure_tile_count later applies the real count. An unreadable
    // index arrives as -1 and is dropped.
    if (index >= 0 && index < MAX_TILE_COUNT) tile.next_tile_index = static_cast<int>(index);
  }
  tile.loop_enabled = sanitize_bool(member(data, "loop_enabled"), false);
  // Only a JSON true: a layer left on by a stray value would keep sounding
  // through every later cue.
  const Json& layer = member(data, "layer");
  tile.layer = layer.is_boolean() && layer.get<bool>();
  tile.label = sanitize_text(member(data, "label"), "", TILE_LABEL_MAX_LENGTH);
  tile.file_path = sanitize_text(member(data, "file_path"), "", TILE_FILE_PATH_MAX_LENGTH);
  // A looping tile does not end by itself and so cannot lead on to another. This runs after both
  // fields are read, and the loop wins.
  if (tile.loop_enabled) tile.next_tile_index.reset();
  return tile;
}

namespace {

// The keys in their written order, with the reals given separately so that
// the same layout serves the raw and the rounded form.
Json tile_fields(const AudioTile& tile, double clip_start, std::optional<double> clip_end, double fade_in,
                 double fade_out, double gain_db) {
  // The JSON type keeps keys in insertion order, so the order of these assignments is the order in
  // the file.
  Json out = Json::object();
  out["label"] = tile.label;
  out["file_path"] = tile.file_path;
  out["color_key"] = tile.color_key;
  out["clip_start"] = clip_start;
  out["clip_end"] = optional_json(clip_end);
  out["fade_in"] = fade_in;
  out["fade_out"] = fade_out;
  out["loop_enabled"] = tile.loop_enabled;
  out["next_tile_index"] = optional_json(tile.next_tile_index);
  out["gain_db"] = gain_db;
  // Written only when on, so files from before it are saved as they were.
  if (tile.layer) out["layer"] = true;
  return out;
}

}  // namespace

Json AudioTile::to_dict() const {
  // Code may set the members directly to values out of range, so they go through from_dict once
  // more and the file obeys the same limits as a freshly read tile. The tile itself is not
  // changed.
  const AudioTile clean = from_dict(tile_fields(*this, clip_start, clip_end, fade_in, fade_out, gain_db));
  // Rounding follows the cleaning, so two ends that differed may now meet: 1.0001 and 1.0004 both
  // become 1.0.
  const double start = round3(clean.clip_start);
  std::optional<double> end;
  if (clean.clip_end) end = round3(*clean.clip_end);
  // Rounding can bring the end onto the start; written like that it would
  // read back as "play to the end of the file", so it is written as such.
  if (end && !(*end > start)) end.reset();
  return tile_fields(clean, start, end, round3(clean.fade_in), round3(clean.fade_out), round3(clean.gain_db));
}

std::string AudioTile::display_label(int index) const {
  // The user's own label comes first, then the file name, then the number. The index counts from
  // zero and is widened before adding 1, so the largest int does not overflow.
  std::string text = sanitize_text(label, "", TILE_LABEL_MAX_LENGTH);
  if (!text.empty()) return text;
  text = suggested_tile_label_from_path(file_path);
  if (!text.empty()) return text;
  return "Tile " + std::to_string(static_cast<std::int64_t>(index) + 1);
}

// Tells whether a path is set, not whether the file exists; a path of blanks counts as none.
bool AudioTile::has_audio() const { return !sanitize_text(file_path).empty(); }

bool AudioTile::has_custom_clip() const { return clip_start > 0.0 || clip_end.has_value(); }

std::string AudioTile::clip_display() const {
  if (!has_custom_clip()) return "Full file";
  return format_timecode(clip_start) + " - " + (clip_end ? format_timecode(*clip_end) : std::string("end"));
}

std::string AudioTile::fade_display() const {
  if (fade_in <= 0.0 && fade_out <= 0.0) return "No fades";
  const auto general = [](double value) {
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::general, 6);
    return std::string(buffer.data(), result.ptr);
  };
  return "In " + general(fade_in) + "s / Out " + general(fade_out) + "s";
}

std::string AudioTile::loop_display() const { return loop_enabled ? "Loop until stopped" : "Play once"; }

// ---------------------------------------------------------------- Project

Project Project::from_dict(const Json& data) {
  // A top level that is not an object is the one shape refused outright; wrong fields inside it
  // are repaired.
  if (!data.is_object()) throw ValueError("Project data must be a dictionary.");
  Project project;
  project.tile_count = static_cast<int>(
      sanitize_int(member(data, "tile_count"), DEFAULT_TILE_COUNT, MIN_TILE_COUNT, MAX_TILE_COUNT));
  const Json& tiles = member(data, "tiles");
  project.tiles.clear();
  if (tiles.is_array()) {
    const std::size_t count = std::min<std::size_t>(tiles.size(), MAX_TILE_COUNT);
    // An entry that is not an object becomes a default tile instead of being skipped, because
    // skipping it would shift later tiles and make links point to the wrong ones.
    for (std::size_t i = 0; i < count; ++i) project.tiles.push_back(AudioTile::from_dict(tiles[i]));
  }
  // The new record's own id and time serve as the defaults.
  project.project_id = sanitize_text(member(data, "project_id"), project.project_id, 80);
  project.name = sanitize_text(member(data, "name"), "Untitled Project", PROJECT_NAME_MAX_LENGTH);
  project.notes = sanitize_text(member(data, "notes"), "", MAX_NOTES_LENGTH);
  project.created_at = sanitize_text(member(data, "created_at"), project.created_at, 40);
  // Falls back to the creation time, so created_at must be read first.
  project.last_modified = sanitize_text(member(data, "last_modified"), project.created_at, 40);
  project.last_opened = sanitize_text(member(data, "last_opened"), "", 40);
  project.loudness_target_lufs = sanitize_loudness_target(member(data, "loudness_target_lufs"));
  // Comes last because it needs the final count and the loaded tiles together.
  project.ensure_tile_count();
  return project;
}

Json Project::to_dict() {
  // Brings the project itself into order before writing, which is why this function is not const:
  // tiles beyond the count are dropped from memory too.
  ensure_tile_count();
  Json out = Json::object();
  out["project_id"] = project_id;
  out["name"] = sanitize_text(name, "Untitled Project", PROJECT_NAME_MAX_LENGTH);
  out["tile_count"] = tile_count;
  out["notes"] = sanitize_text(notes, "", MAX_NOTES_LENGTH);
  Json tile_list = Json::array();
  for (const AudioTile& tile : tiles) tile_list.push_back(tile.to_dict());
  out["tiles"] = std::move(tile_list);
  // One clock reading fills both fields, so two missing times come out equal. The members stay
  // empty, so a later call would take a new time.
  const std::string now = (created_at.empty() || last_modified.empty()) ? utc_now_iso() : std::string();
  out["created_at"] = created_at.empty() ? now : created_at;
  out["last_modified"] = last_modified.empty() ? now : last_modified;
  out["last_opened"] = last_opened;
  // Written only when on, so a project that never used it stays as it was.
  if (loudness_target_lufs) {
    // The member can be set without checks, so it is checked again; a target out of range is left
    // out of the file.
    if (auto target = sanitize_loudness_target(*loudness_target_lufs)) out["loudness_target_lufs"] = *target;
  }
  return out;
}

void Project::ensure_tile_count() {
  tile_count = std::clamp(tile_count, MIN_TILE_COUNT, MAX_TILE_COUNT);
  // Shrinking discards the tiles at the end for good, and growing adds default ones.
  tiles.resize(static_cast<std::size_t>(tile_count));
  for (int i = 0; i < tile_count; ++i) {
    AudioTile& tile = tiles[static_cast<std::size_t>(i)];
    if (tile.loop_enabled) {
      tile.next_tile_index.reset();
    } else if (tile.next_tile_index) {
      const int target = *tile.next_tile_index;
      // Valid links run from 0 to tile_count - 1 and may not point to the tile itself. With 8
      // tiles, a link to 8 is removed.
      if (target < 0 || target >= tile_count || target == i) tile.next_tile_index.reset();
    }
  }
}

void Project::set_tile_count(const Json& new_count) {
  // An unreadable count keeps the present one. Tiles lost by shrinking cannot be recovered here,
  // so configured_tiles_beyond and follow_up_links_beyond, which read the count the same way, can
  // tell a caller beforehand what would go.
  tile_count = static_cast<int>(sanitize_int(new_count, tile_count, MIN_TILE_COUNT, MAX_TILE_COUNT));
  ensure_tile_count();
  touch_modified();
}

bool Project::move_tile(int from_index, int to_index) {
  const int count = static_cast<int>(tiles.size());
  if (from_index == to_index || from_index < 0 || to_index < 0 || from_index >= count || to_index >= count) {
    return false;
  }
  // order[new position] = old position; new_position[old position] = new.
  std::vector<int> order(static_cast<std::size_t>(count));
  std::iota(order.begin(), order.end(), 0);
  // Inserting after the removal makes to_index the final position. Moving 0 to 2 among four tiles
  // gives order 1, 2, 0, 3 and new_position 2, 0, 1, 3, so a link to old tile 1 becomes a link to
  // 0.
  order.erase(order.begin() + from_index);
  order.insert(order.begin() + to_index, from_index);
  std::vector<int> new_position(static_cast<std::size_t>(count));
  for (int p = 0; p < count; ++p) new_position[static_cast<std::size_t>(order[static_cast<std::size_t>(p)])] = p;

  std::vector<AudioTile> moved;
  moved.reserve(tiles.size());
  for (int old : order) moved.push_back(std::move(tiles[static_cast<std::size_t>(old)]));
  for (int p = 0; p < count; ++p) {
    std::optional<int>& link = moved[static_cast<std::size_t>(p)].next_tile_index;
    if (!link) continue;
    // Stale links must go before the look-up below, which would otherwise read outside
    // new_position.
    if (*link < 0 || *link >= count) {
      link.reset();
      continue;
    }
    const int target = new_position[static_cast<std::size_t>(*link)];
    // Each old position maps to a different new one, so this is true just for a tile that already
    // linked to itself.
    if (target == p) {
      link.reset();
    } else {
      link = target;
    }
  }
  tiles = std::move(moved);
  touch_modified();
  return true;
}

void Project::touch_modified() { last_modified = utc_now_iso(); }

void Project::mark_opened() { last_opened = utc_now_iso(); }

std::string Project::summary_notes(int length) const {
  std::u32string folded;
  bool pending_space = false;
  for (char32_t cp : utf8_decode(notes)) {
    if (is_unicode_space(cp)) {
      // A space is remembered and written when the next visible character arrives, so runs of
      // blanks and line breaks shrink to one space and none is left at either end.
      pending_space = !folded.empty();
      continue;
    }
    if (pending_space) folded.push_back(U' ');
    pending_space = false;
    folded.push_back(cp);
  }
  const std::size_t limit = static_cast<std::size_t>(std::max(length, 0));
  if (folded.size() <= limit) return utf8_encode(folded);
  // The length counts code points, so a cut cannot split a character. A length of 10 keeps 7 and
  // adds the three dots.
  return utf8_encode(std::u32string_view(folded).substr(0, limit >= 3 ? limit - 3 : 0)) + "...";
}

int Project::configured_tiles_beyond(const Json& new_count) const {
  const auto limit = static_cast<std::size_t>(sanitize_int(new_count, tile_count, MIN_TILE_COUNT, MAX_TILE_COUNT));
  int configured = 0;
  for (std::size_t i = limit; i < tiles.size(); ++i) {
    const std::string trimmed = trim_unicode(tiles[i].label);
    // A label equal to the tile's automatic name does not count as work to lose: at index 8 that
    // is "Tile 9".
    const bool custom_label = !trimmed.empty() && trimmed != "Tile " + std::to_string(i + 1);
    if (custom_label || tiles[i].has_audio()) ++configured;
  }
  return configured;
}

int Project::follow_up_links_beyond(const Json& new_count) const {
  const auto limit = sanitize_int(new_count, tile_count, MIN_TILE_COUNT, MAX_TILE_COUNT);
  int links = 0;
  // Looks at the tiles that would stay and counts links to those that would go. With a limit of 4,
  // a link to 4 counts and a link to 3 does not.
  for (std::size_t i = 0; i < tiles.size() && static_cast<std::int64_t>(i) < limit; ++i) {
    if (tiles[i].next_tile_index && *tiles[i].next_tile_index >= limit) ++links;
  }
  return links;
}

Project Project::duplicate(const Json& new_name) const {
  Project copy = *this;
  copy.project_id = new_uuid_hex();
  // An empty or missing new name gives the old name with " Copy" added.
  copy.name = sanitize_text(new_name, name + " Copy", PROJECT_NAME_MAX_LENGTH);
  copy.created_at = utc_now_iso();
  // Copies the creation time instead of reading the clock again, so both fields match even across
  // a second boundary.
  copy.last_modified = copy.created_at;
  copy.last_opened.clear();
  // The source is const and may hold a wrong tile count or stale links, so the repair is made on
  // the copy.
  copy.ensure_tile_count();
  return copy;
}

}  // namespace vantrel
