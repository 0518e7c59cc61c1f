/*
 * Turns JSON text into values and back, with the same nesting limit in both directions. Reading
 * checks byte-order mark and encoding first, then feeds parser events to a builder that grows the
 * tree through a stack of open containers. If a number is too large for a double, the text is
 * rewritten and parsed a second time with a list of the literals to restore. Writing goes through
 * one recursive writer with two layouts: an indented one that keeps member order and a compact one
 * with sorted keys. Both write doubles with shortest_double_text, so equal values give equal text.
 */
#include "core/model/json_io.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/model/errors.h"
#include "core/model/text.h"

namespace vantrel {
namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// Counts key comparisons and index lookups in member_slot, separately per thread, so the cost of
// building large objects can be measured.
thread_local std::size_t key_probes = 0;

// A number literal beyond the double range. The parser refuses those
// outright, so they are rewritten to 0 for a second parse and the builder
// puts back what they stand for: the largest double for an integer literal
// (as any out-of-range integer clamps when read as one), infinity for a real
// (which the value rules then refuse).
struct HugeLiteral {
  std::size_t ordinal;  // among all number literals of the text, from 0
  // True when the literal has no '.', 'e' or 'E': a 400-digit integer counts as one, 1e400 does
  // not.
  bool integer;
  bool negative;
};

// Members an object holds before its keys are indexed; below this a linear
// scan is cheaper than hashing.
constexpr std::size_t INDEX_FROM_MEMBERS = 16;

// Builds the value from parser events; refuses nesting beyond JSON_MAX_DEPTH
// before any deeper value exists. The parser itself is iterative. Duplicate
// keys keep the first position and the last value, found through a hash
// index once an object is large, so hostile many-key objects stay linear.
class BoundedBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // `huge` must be in ascending order of ordinal, since number() only moves forward through it.
  explicit BoundedBuilder(std::vector<HugeLiteral> huge = {}) : huge_(std::move(huge)) {}

  // The event handlers return true to let the parser go on and false to stop it.
  bool null() { return put(Json(nullptr)); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(number_integer_t value) { return number(Json(value)); }
  bool number_unsigned(number_unsigned_t value) { return number(Json(value)); }
  bool number_float(number_float_t value, const string_t&) { return number(Json(value)); }
  bool string(string_t& value) { return put(Json(std::move(value))); }
  // JSON text has no binary values, so such an event ends the parse.
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  // Held until the value arrives. A nested object may reuse key_, because opening that object has
  // already stored it under its own key.
  bool key(string_t& value) {
    key_ = std::move(value);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) {
    error_position_ = position;
    // 406 is the library's out_of_range error for a number too large to store. parse_json repeats
    // the parse for this error and no other.
    number_overflow_ = error.id == 406;
    return false;
  }

  // Moves the tree out, so it can be taken once.
  Json take() { return std::move(root_); }
  bool too_deep() const { return too_deep_; }
  bool number_overflow() const { return number_overflow_; }
  std::size_t error_position() const { return error_position_; }

 private:
  using Members = Json::object_t::Container;
  // `value` points at a container inside its parent. It stays valid because a parent gains no
  // further elements until the child has been closed and popped; adding to the parent earlier
  // could move its elements and leave the pointer dangling.
  struct Level {
    Json* value = nullptr;
    bool indexed = false;
    std::unordered_map<std::string, std::size_t> index;  // key -> member position
  };

  bool number(Json value) {
    // Each number event is counted, replaced or not, to stay in step with the count in
    // rewrite_huge_numbers. In [1, 1e400, 2] the literal to restore has ordinal 1. During a first
    // parse the list is empty and only the counting happens.
    const std::size_t ordinal = numbers_++;
    if (next_huge_ < huge_.size() && huge_[next_huge_].ordinal == ordinal) {
      const HugeLiteral& huge = huge_[next_huge_++];
      const double magnitude =
          huge.integer ? std::numeric_limits<double>::max() : std::numeric_limits<double>::infinity();
      value = Json(huge.negative ? -magnitude : magnitude);
    }
    return put(std::move(value));
  }

  // Finds or creates the member for key_ and returns where its value lies. {"a":1,"b":2,"a":3}
  // ends as a = 3, b = 2: the second "a" overwrites in place, and a container stored there is
  // replaced whole, not merged.
  Json* member_slot(Level& level, Json value) {
    Members& members = level.value->get_ref<Json::object_t&>();
    std::size_t found = members.size();
    if (level.indexed) {
      ++key_probes;
      if (auto it = level.index.find(key_); it != level.index.end()) found = it->second;
    } else {
      for (std::size_t i = 0; i < members.size(); ++i) {
        ++key_probes;
        if (members[i].first == key_) {
          found = i;
          break;
        }
      }
    }
    if (found < members.size()) {
      members[found].second = std::move(value);
      return &members[found].second;
    }
    // Must run before the append, which moves key_ away and raises members.size(); at this moment
    // the size is the new member's position.
    if (level.indexed) level.index.emplace(key_, members.size());
    members.emplace_back(std::move(key_), std::move(value));
    // The 16th member triggers the index, built once from all members so far. From the 17th on,
    // line-by-line comparison gives way to a hash lookup, and new members are added to the index
    // as they come.
    if (!level.indexed && members.size() >= INDEX_FROM_MEMBERS) {
      level.index.reserve(members.size() * 2);
      for (std::size_t i = 0; i < members.size(); ++i) level.index.emplace(members[i].first, i);
      level.indexed = true;
    }
    return &members.back().second;
  }

  // Stores a value where the parser currently stands: as the root when no container is open, else
  // at the end of the open array or under the pending key. The returned address lets open() go on
  // filling the container.
  Json* place(Json value) {
    if (levels_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Level& level = levels_.back();
    if (level.value->is_array()) {
      level.value->push_back(std::move(value));
      return &level.value->back();
    }
    return member_slot(level, std::move(value));
  }
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  bool open(Json container) {
    // Tested before the container is placed. JSON_MAX_DEPTH nested containers are accepted and the
    // next one stops the parse. The flag is needed because a handler that returns false does not
    // trigger parse_error.
    if (levels_.size() >= JSON_MAX_DEPTH) {
      too_deep_ = true;
      return false;
    }
    Json* slot = place(std::move(container));
    Level level;
    level.value = slot;
    levels_.push_back(std::move(level));
    return true;
  }
  bool close() {
    levels_.pop_back();
    return true;
  }

  Json root_;
  // The open containers, outermost first; their pointers lead into root_.
  std::vector<Level> levels_;
  string_t key_;
  std::vector<HugeLiteral> huge_;
  std::size_t next_huge_ = 0;
  std::size_t numbers_ = 0;
  bool too_deep_ = false;
  bool number_overflow_ = false;
  std::size_t error_position_ = 0;
};

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

// from_chars reports out_of_range for values too large and too close to zero alike, so the size of
// the leading digit tells them apart. The sign is dropped first: it does not affect the answer,
// and from_chars does not accept a '+'.
bool decimal_literal_overflows(std::string_view literal) {
  if (!literal.empty() && (literal.front() == '-' || literal.front() == '+')) literal.remove_prefix(1);
  double ignored = 0.0;
  const auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), ignored);
  if (error != std::errc::result_out_of_range) return false;
  // Decimal exponent of the first significant digit decides the direction.
  const std::size_t exponent_at = literal.find_first_of("eE");
  const std::string_view mantissa = literal.substr(0, exponent_at);
  long long exponent = 0;
  if (exponent_at != std::string_view::npos) {
    std::string_view text = literal.substr(exponent_at + 1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
      negative = text.front() == '-';
      text.remove_prefix(1);
    }
    // Capped at a thousand million, so an exponent with very many digits cannot overflow the long
    // long yet still outweighs any ordinary mantissa.
    for (char c : text) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000LL);
    if (negative) exponent = -exponent;
  }
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_not_of("0.");
  if (first == std::string_view::npos) return false;
  // The power of ten of the first non-zero digit: "123.4" gives 2, "0.05" gives -2. The exponent
  // is then added, so 1e400 gives 0 + 400 and overflows, while 0.001e-400 gives -3 - 400 and does
  // not.
  const long long position = first < point ? static_cast<long long>(point - first) - 1
                                           : -static_cast<long long>(first - point);
  return position + exponent > 0;
}

namespace {

// Replaces number literals beyond the double range with 0 and notes where
// they were. Outside strings every run starting with '-' or a digit is one
// number literal of valid JSON, so the ordinals match the parser's events.
std::string rewrite_huge_numbers(std::string_view text, std::vector<HugeLiteral>& huge) {
  // [1, 1e400, 2] becomes [1, 0, 2] with one entry noting ordinal 1. Strings are copied untouched,
  // so digits inside them are not counted. The text may still be invalid after the number that
  // stopped the first parse; the second parse finds that out.
  std::string out;
  out.reserve(text.size());
  std::size_t numbers = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t start = i++;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      // Steps over the closing quote. A backslash advances by two so that an escaped quote does
      // not end the string, which can carry i past the end of unfinished text; the minimum brings
      // it back.
      i = std::min(i + 1, text.size());
      out.append(text.substr(start, i - start));
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t start = i;
      while (i < text.size() && is_number_char(text[i])) ++i;
      const std::string_view literal = text.substr(start, i - start);
      // Literals too close to zero are copied as they stand, since only overflow makes the parser
      // refuse a number.
      if (decimal_literal_overflows(literal)) {
        huge.push_back({numbers, literal.find_first_of(".eE") == std::string_view::npos, literal.front() == '-'});
        out.push_back('0');
      } else {
        out.append(literal);
      }
      ++numbers;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

// Parses with the bounded builder; returns false with `builder` holding the
// failure.
bool parse_bounded(std::string_view text, BoundedBuilder& builder) {
  // The last argument makes the parse strict: anything but white space after the value is an
  // error.
  return Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true);
}

void append_escaped(std::string& out, const std::string& text) {
  if (!is_valid_utf8(text)) throw ValueError("Text to be written is not valid UTF-8.");
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static constexpr char HEX[] = "0123456789abcdef";
          out += "\\u00";
          out.push_back(HEX[(c >> 4) & 0xF]);
          out.push_back(HEX[c & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// One writer for both layouts: `indent` < 0 is the canonical form (no white
// space, sorted keys), otherwise the stored form with `indent` spaces.
class Writer {
 public:
  explicit Writer(int indent) : indent_(indent) {}

  // `depth` is the number of containers around the value. Scalars are written here, containers
  // pass to write_container, which calls back for each element; its depth check bounds this
  // recursion.
  void write(const Json& value, std::size_t depth) {
    switch (value.type()) {
      case Json::value_t::null: out_ += "null"; return;
      case Json::value_t::boolean: out_ += value.get<bool>() ? "true" : "false"; return;
      case Json::value_t::number_integer: out_ += std::to_string(value.get<std::int64_t>()); return;
      case Json::value_t::number_unsigned: out_ += std::to_string(value.get<std::uint64_t>()); return;
      case Json::value_t::number_float: {
        const double number = value.get<double>();
        // shortest_double_text would answer "NaN" or "Infinity", which JSON does not have. This
        // also stops the infinity that stands for a real literal such as 1e400.
        if (!std::isfinite(number)) throw ValueError("A number that is not finite cannot be written.");
        out_ += shortest_double_text(number);
        return;
      }
      case Json::value_t::string: append_escaped(out_, value.get_ref<const std::string&>()); return;
      case Json::value_t::array:
      case Json::value_t::object: write_container(value, depth + 1); return;
      default: throw ValueError("This kind of value cannot be written as JSON.");
    }
  }

  std::string take() { return std::move(out_); }

 private:
  void write_container(const Json& value, std::size_t depth) {
    // The top container has depth 1, so the limit matches the parser's and a nesting that can be
    // written can be read again.
    if (depth > JSON_MAX_DEPTH) throw ValueError("The value is nested too deeply to be written.");
    const bool object = value.is_object();
    if (value.empty()) {
      out_ += object ? "{}" : "[]";
      return;
    }
    out_.push_back(object ? '{' : '[');
    bool first = true;
    // Writes one element with its separator. `key` is null for array elements, which get no name.
    const auto item = [&](const std::string* key, const Json& element) {
      if (!first) out_.push_back(',');
      first = false;
      newline(depth);
      if (key != nullptr) {
        append_escaped(out_, *key);
        out_ += indent_ < 0 ? ":" : ": ";
      }
      write(element, depth);
    };
    if (!object) {
      for (const Json& element : value) item(nullptr, element);
    } else if (indent_ >= 0) {
      // The stored layout keeps members in the order the object holds them.
      for (const auto& [key, element] : value.items()) item(&key, element);
    } else {
      // Byte order of UTF-8 equals code-point order.
      std::vector<std::pair<const std::string*, const Json*>> sorted;
      // Sorts pointers, so neither keys nor values are copied and the object itself keeps its
      // order.
      sorted.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) sorted.emplace_back(&it.key(), &it.value());
      std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      for (const auto& [key, element] : sorted) item(key, *element);
    }
    // The closing bracket lines up with the line that opened the container, one level further out
    // than its elements.
    newline(depth - 1);
    out_.push_back(object ? '}' : ']');
  }

  void newline(std::size_t depth) {
    if (indent_ < 0) return;
    out_.push_back('\n');
    out_.append(depth * static_cast<std::size_t>(indent_), ' ');
  }

  int indent_;
  std::string out_;
};

}  // namespace

// Accepts one leading byte-order mark if `allow_bom` is set. Each refusal is a JsonParseError; a
// value comes back only when the whole text was read.
Json parse_json(std::string_view text, bool allow_bom) {
  if (text.substr(0, UTF8_BOM.size()) == UTF8_BOM) {
    if (!allow_bom) throw JsonParseError("The JSON text starts with a byte-order mark, which is not allowed here.");
    text.remove_prefix(UTF8_BOM.size());
  }
  // The parser would skip a (further) mark silently; only one is allowed.
  if (text.substr(0, UTF8_BOM.size()) == UTF8_BOM) {
    throw JsonParseError("The JSON text starts with more than one byte-order mark.");
  }
  if (!is_valid_utf8(text)) throw JsonParseError("The JSON text is not valid UTF-8.");
  BoundedBuilder builder;
  bool ok = parse_bounded(text, builder);
  if (!ok && builder.number_overflow()) {
    std::vector<HugeLiteral> huge;
    const std::string rewritten = rewrite_huge_numbers(text, huge);
    // A fresh builder drops the half-built tree and restarts the number count at 0, which the
    // recorded ordinals rely on.
    builder = BoundedBuilder(std::move(huge));
    ok = parse_bounded(rewritten, builder);
  }
  // Comes before the general failure because excess depth also leaves `ok` false, but without an
  // error position to report.
  if (builder.too_deep()) {
    throw JsonParseError("The JSON text is nested more than " + std::to_string(JSON_MAX_DEPTH) + " levels deep.");
  }
  if (!ok) {
    throw JsonParseError("The JSON text is not valid (error at byte " + std::to_string(builder.error_position()) +
                         ").");
  }
  return builder.take();
}

// The size cap and the link rule are enforced while reading, so an oversized file never reaches
// the parser. A FileReadError passes through to the caller unchanged.
Json read_json_file(const std::filesystem::path& path, bool allow_bom, bool follow_links) {
  return parse_json(read_regular_file(path, MAX_JSON_FILE_BYTES, follow_links), allow_bom);
}

// Indents by two spaces and adds no newline at the end.
std::string dump_json(const Json& value) {
  Writer writer(2);
  writer.write(value, 0);
  return writer.take();
}

// Keys are sorted at each level, so objects that differ only in member order give the same text:
// {"b":1,"a":[]} becomes {"a":[],"b":1}.
std::string canonical_json(const Json& value) {
  Writer writer(-1);
  writer.write(value, 0);
  return writer.take();
}

namespace detail {
std::size_t json_key_probes() { return key_probes; }
void reset_json_key_probes() { key_probes = 0; }
}  // namespace detail

// to_chars supplies the fewest digits that read back as the same double; the rest only moves the
// point. The result has a '.' or an 'e' in it, so a whole number such as 100 is written "100.0"
// and stays a real when read again.
std::string shortest_double_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // Shortest round-trip digits and decimal exponent, then laid out the way
  // Python's repr does: fixed from 1e-4 up to 1e16, exponent form outside.
  std::array<char, 64> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  std::string_view text(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  // from_chars accepts a minus sign but not a plus, so "+16" has to lose its sign first.
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  if (exponent >= -4 && exponent < 16) {
    // 0.00015 arrives as 1.5e-04: digits "15" and exponent -4 give "0.", three zeros, then "15".
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      // The count of digits before the point. 1234.5 has exponent 3, so four of its five digits go
      // in front; 100 has the single digit "1" and is filled up with two zeros.
      const auto whole = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= whole) {
        out += digits;
        out.append(whole - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, whole);
        out.push_back('.');
        out += digits.substr(whole);
      }
    }
    return out;
  }
  // One digit before the point, the rest after it, and no point for a single digit: 1e16 becomes
  // "1e+16", 0.00000015 becomes "1.5e-07".
  out.push_back(digits.front());
  if (digits.size() > 1) {
    out.push_back('.');
    out += digits.substr(1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  const std::string magnitude = std::to_string(std::abs(exponent));
  // The exponent has at least two digits, so 0.00001 is written "1e-05".
  if (magnitude.size() < 2) out.push_back('0');
  out += magnitude;
  return out;
}

}  // namespace vantrel
