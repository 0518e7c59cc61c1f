/*
 * Checks how loosely typed Json fields become bounded text, integers, reals, booleans, labels and
 * instants, and what time codes, ids and constants look like. The sanitizer tests loop over tables
 * of input, default, limits and expected result, and a failing row adds its name or value to the
 * message. hostile_values() feeds one pass through the same converters that asks only for results
 * within bounds and no exceptions. The tests share no mutable state, so they can run in any order.
 */
#include <cmath>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "core/model/models.h"
#include "core/model/text.h"

namespace vantrel {
namespace {

// NaN never equals itself, so it serves only as an input here; a row that expected NaN could not
// pass.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Every kind of value a damaged or hostile file can put in a field.
std::vector<Json> hostile_values() {
  // The 400-digit number and 1e400 go through parse_json because no C++ literal can hold them as
  // written; each sits in a one-element array and [0] takes it out. The explicit length 3 keeps
  // the NUL inside "x\0y", which would otherwise end the string after x.
  return {
      Json(nullptr), Json(true), Json(false), Json(0), Json(-1),
      Json(std::numeric_limits<std::int64_t>::min()), Json(std::numeric_limits<std::uint64_t>::max()),
      Json(1e300), Json(-1e300), Json(5e-324), Json(INF), Json(-INF), Json(NaN),
      parse_json("[" + std::string(400, '9') + "]")[0], parse_json("[1e400]")[0],
      Json("nan"), Json("-Infinity"), Json("1e400"), Json(""), Json(" \t "), Json("a\r\nb"), Json("\r"),
      Json(std::string("x\0y", 3)), Json("\xC3\xA9"), Json(std::string(2000, 'x')),
      Json("\xF0\x9F\x8E\xB5 caf\xE9"), Json::array({1, "a", nullptr}), Json::object({{"k", {1, 2}}}),
      parse_json(std::string(400, '[') + std::string(400, ']')),
  };
}

TEST(SanitizeText, Table) {
  // 45 one-byte and 45 two-byte characters make 90 code points in 135 bytes. Cutting to 80 code
  // points keeps 35 of the two-byte ones, hence the 70 bytes in the expected value; a cut at 80
  // bytes would split a character.
  const std::string ninety = std::string(45, 'a') + [] {
    std::string s;
    for (int i = 0; i < 45; ++i) s += "\xC3\xA9";
    return s;
  }();
  struct Case {
    const char* name;
    Json value;
    std::string default_value;
    std::size_t max_length;
    std::string expected;
  };
  // The default replaces null and text that is empty, and it bypasses max_length: "long default"
  // survives a limit of 2. Only CR LF pairs turn into LF, so a lone CR stays.
  const Case cases[] = {
      {"only blanks and CR LF", "   \r\n ", "", 5000, ""},
      {"CR LF inside", "a\r\nb", "", 5000, "a\nb"},
      {"lone CR stays", "a\rb", "", 5000, "a\rb"},
      {"cut by code points", ninety, "", 80, std::string(45, 'a') + ninety.substr(45, 70)},
      {"four-byte characters cut whole", "\xF0\x9F\x8E\xB5\xF0\x9F\x8E\xB5", "", 1, "\xF0\x9F\x8E\xB5"},
      {"null gives default", nullptr, "dflt", 5000, "dflt"},
      {"default is never cut", "", "long default", 2, "long default"},
      {"integer", 3, "", 5000, "3"},
      {"real", 2.5, "", 5000, "2.5"},
      {"whole real keeps its point", 2.0, "", 5000, "2.0"},
      {"boolean", true, "", 5000, "True"},
      {"unicode blanks trimmed", "\xE3\x80\x80 x \xC2\xA0", "", 5000, "x"},
      {"NUL kept", std::string("a\0b", 3), "", 5000, std::string("a\0b", 3)},
      {"invalid bytes replaced", "caf\xE9", "", 5000, "caf\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitize_text(c.value, c.default_value, c.max_length), c.expected) << c.name;
  }
}

TEST(SanitizeInt, Table) {
  struct Case {
    const char* name;
    Json value;
    std::int64_t default_value, min_value, max_value, expected;
  };
  // Clamping applies to converted values, not to the default: null with default 0 and range 1 to
  // 30 gives 0. Text must be a whole number, so "6.0" yields the default 9, while the real 7.9
  // truncates to 7. Values beyond 64 bits saturate by sign. The largest unsigned value must give
  // 30; wrapped to signed it would be -1 and clamp to 1.
  const Case cases[] = {
      {"text 7", "7", 6, 1, 30, 7},
      {"text 7.5", "7.5", 6, 1, 30, 6},
      {"real 7.9", 7.9, 6, 1, 30, 7},
      {"real -7.9 truncates toward zero", -7.9, 6, -30, 30, -7},
      {"true", true, 6, 1, 30, 1},
      {"integer 45", 45, 6, 1, 30, 30},
      {"null", nullptr, 6, 1, 30, 6},
      {"null default unclamped", nullptr, 0, 1, 30, 0},
      {"text with blanks", " 12 ", 6, 1, 30, 12},
      {"plus sign", "+5", 6, 1, 30, 5},
      {"minus", "-3", 6, -10, 30, -3},
      {"exponent text", "1e3", 6, 1, 30, 6},
      {"text 6.0", "6.0", 9, 1, 30, 9},
      {"nan", NaN, 6, 1, 30, 6},
      {"infinity", INF, 6, 1, 30, 6},
      {"array", Json::array({3}), 6, 1, 30, 6},
      {"huge unsigned", std::numeric_limits<std::uint64_t>::max(), 6, 1, 30, 30},
      {"huge real", -1e300, 6, 1, 30, 1},
      {"400-digit text", std::string(400, '9'), 6, 1, 30, 30},
      {"400-digit negative text", "-" + std::string(400, '9'), 6, 1, 30, 1},
      {"400-digit number from a file", parse_json("[" + std::string(400, '9') + "]")[0], 6, 1, 30, 30},
      {"full-width digits", "\xEF\xBC\x91", 6, 1, 30, 6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitize_int(c.value, c.default_value, c.min_value, c.max_value), c.expected) << c.name;
  }
}

TEST(SanitizeFloat, Table) {
  struct Case {
    const char* name;
    Json value;
    double default_value, min_value;
    // An empty optional means there is no upper bound; the lower bound applies regardless.
    std::optional<double> max_value;
    double expected;
  };
  // Non-finite input gives the default instead of a bound, so "inf" yields 0.5 and not the maximum
  // 1.0. With value 3, minimum 5 and maximum 1, the upper bound is applied first (1) and the lower
  // one last (5). The underflow row uses minimum -1 and default 0.25 so that 0.0 can only come
  // from the conversion itself.
  const Case cases[] = {
      {"text nan", "nan", 0.5, 0.0, 1.0, 0.5},
      {"text inf", "inf", 0.5, 0.0, 1.0, 0.5},
      {"integer 5", 5, 0.0, 0.0, 4.0, 4.0},
      {"integer -1", -1, 0.0, 0.0, std::nullopt, 0.0},
      {"text 2.5", " 2.5 ", 0.0, 0.0, std::nullopt, 2.5},
      {"text 1e-3", "1e-3", 0.0, 0.0, std::nullopt, 0.001},
      {"text .5 and 5.", ".5", 0.0, 0.0, std::nullopt, 0.5},
      {"text 5.", "5.", 0.0, 0.0, std::nullopt, 5.0},
      {"true", true, 0.0, 0.0, std::nullopt, 1.0},
      {"bad text", "abc", 0.25, 0.0, std::nullopt, 0.25},
      {"bare dot", ".", 0.25, 0.0, std::nullopt, 0.25},
      {"text overflowing", "1e400", 0.25, 0.0, std::nullopt, 0.25},
      {"text underflowing", "1e-400", 0.25, -1.0, std::nullopt, 0.0},
      {"real infinity", INF, 0.25, 0.0, std::nullopt, 0.25},
      {"real nan", NaN, 0.25, 0.0, std::nullopt, 0.25},
      {"lower bound wins when bounds cross", 3.0, 0.0, 5.0, 1.0, 5.0},
      {"object", Json::object(), 0.25, 0.0, std::nullopt, 0.25},
  };
  for (const Case& c : cases) {
    // This comparison allows a few units in the last place, which suits decimal text such as
    // "1e-3".
    EXPECT_DOUBLE_EQ(sanitize_float(c.value, c.default_value, c.min_value, c.max_value), c.expected) << c.name;
  }
}

TEST(SanitizeBool, Table) {
  struct Case {
    Json value;
    bool default_value, expected;
  };
  // Rows with a recognised value carry the opposite default, so returning the default by mistake
  // would fail. Blank text counts as false, whereas null, unknown words, arrays and non-finite
  // numbers fall back to the default.
  const Case cases[] = {
      {" YES ", false, true}, {"maybe", true, true},  {2, false, true},     {0.0, true, false},
      {nullptr, true, true},  {"off", true, false},   {"  ", true, false},  {"On", false, true},
      {NaN, true, true},      {INF, false, false},    {Json::array(), true, true},
      {-0.5, false, true},    {"1", false, true},     {"0", true, false},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_bool(c.value, c.default_value), c.expected) << c.value.dump();
}

TEST(ValueRules, NeverThrowOnHostileValues) {
  for (const Json& value : hostile_values()) {
    // The bounds hold for fallbacks too because the defaults passed here already satisfy them: ""
    // is short, 6 lies in 1 to 30, and 0.0 is finite. The last three calls discard their results,
    // since only the absence of exceptions matters. The message dumps with the replace handler
    // because the default one throws on invalid UTF-8.
    EXPECT_NO_THROW({
      const std::string text = sanitize_text(value, "", 80);
      EXPECT_TRUE(is_valid_utf8(text));
      EXPECT_LE(utf8_length(text), 80u);
      const auto i = sanitize_int(value, 6, 1, 30);
      EXPECT_TRUE(i >= 1 && i <= 30);
      EXPECT_TRUE(std::isfinite(sanitize_float(value, 0.0, 0.0)));
      sanitize_bool(value);
      parse_iso_timestamp(value);
      suggested_tile_label_from_path(value);
    }) << value.dump(-1, ' ', false, Json::error_handler_t::replace).substr(0, 60);
  }
}

TEST(FormatTimecode, Table) {
  struct Case {
    std::optional<double> seconds;
    const char* text;
  };
  // Fractions are dropped, not rounded: 3599.9 stays 59:59 instead of turning into an hour. Hours
  // appear from 3600 on and are not padded, so 3723 = 3600 + 2 * 60 + 3 reads 1:02:03. No value
  // gives empty text, but negative and non-finite values give 00:00.
  const Case cases[] = {
      {std::nullopt, ""}, {0.0, "00:00"},      {3599.9, "59:59"},  {3600.0, "1:00:00"}, {-5.0, "00:00"},
      {59.99, "00:59"},   {425.0, "07:05"},    {3723.0, "1:02:03"}, {43200.0, "12:00:00"},
      {360000.0, "100:00:00"}, {NaN, "00:00"}, {INF, "00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_timecode(c.seconds), c.text);
  // Absurd lengths still split exactly below the hour (1e300 s is ...:36:00).
  const std::string huge = format_timecode(1e300);
  // 1e300 / 3600 is about 2.78e296, so the hours take 297 digits and ":36:00" adds 6. The
  // remainder belongs to the double nearest to 10^300, not to the exact power of ten.
  EXPECT_EQ(huge.size(), 297u + 6u);
  EXPECT_EQ(huge.substr(huge.size() - 6), ":36:00");
}

TEST(SuggestedTileLabel, Table) {
  struct Case {
    Json path;
    std::string label;
  };
  // The name starts after the last slash or backslash and loses only its final extension, so
  // "take.2.wav" keeps ".2". A leading dot is no extension, and a path ending in a slash has no
  // name. Blanks are trimmed around the stem as well, and the label stops at 80 characters.
  const Case cases[] = {
      {"", ""},
      {nullptr, ""},
      {"C:\\Cues\\Walk In.mp3", "Walk In"},
      {"bundle://assets/sounds/Applause.wav", "Applause"},
      {"/music/take.2.wav", "take.2"},
      {".intro", ".intro"},
      {"/music/dir/", ""},
      {"  /music/ Song .ogg  ", "Song"},
      {std::string(100, 'n') + ".wav", std::string(80, 'n')},
      {"managed://0123/\xC3\xA9t\xC3\xA9.wav", "\xC3\xA9t\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(suggested_tile_label_from_path(c.path), c.label) << c.path.dump();
}

TEST(Timestamps, ParsingAgreesAcrossFormsAndFallsBackToTheSentinel) {
  const UtcInstant expected = parse_iso_timestamp("2024-05-01T10:00:00Z");
  // Each form names the same instant: 12:00 at +02:00 and 05:30 at -04:30 are both 10:00 UTC, and
  // text without an offset is read as UTC.
  for (const char* text : {"2024-05-01T12:00:00+02:00", "2024-05-01T10:00:00", " 2024-05-01 10:00:00 ",
                           "2024-05-01T10:00", "2024-05-01T05:30:00-04:30", "2024-05-01T10:00:00.000000Z"}) {
    EXPECT_EQ(parse_iso_timestamp(text), expected) << text;
  }
  EXPECT_EQ(format_iso_timestamp(expected), "2024-05-01T10:00:00Z");
  EXPECT_EQ(parse_iso_timestamp("2024-05-01"), parse_iso_timestamp("2024-05-01T00:00:00Z"));
  EXPECT_EQ(parse_iso_timestamp("2024-05-01T10:00:00.25Z") - expected, std::chrono::milliseconds(250));

  // Two rows are valid dates until their offset is applied: year 1 at +01:00 falls before year 1,
  // and 9999-12-31T23:00 at -02:00 lands in year 10000.
  const Json sentinels[] = {"yesterday", 17, "", "   ", nullptr, "2024-02-30", "2024-13-01", "2024-05-01T24:00:00",
                            "2024-05-01T10:00:00ZZ", "0001-01-01T00:00:00+01:00", "9999-12-31T23:00:00-02:00",
                            "0000-01-01", "2024-05-01T10:00:00+2", Json::array({"2024-05-01"})};
  for (const Json& value : sentinels) {
    EXPECT_EQ(parse_iso_timestamp(value), SENTINEL_INSTANT) << value.dump();
  }
  EXPECT_TRUE(is_sentinel_instant(SENTINEL_INSTANT));
  EXPECT_EQ(instant_year(SENTINEL_INSTANT), 1);
  // Together with the year check this puts the sentinel inside the first second of year 1, so
  // unusable timestamps sort before real dates.
  EXPECT_LT(SENTINEL_INSTANT, parse_iso_timestamp("0001-01-01T00:00:01Z"));
  EXPECT_FALSE(is_sentinel_instant(parse_iso_timestamp("0002-01-01")));
  EXPECT_EQ(unix_seconds(parse_iso_timestamp("1970-01-01T00:00:01Z")), 1);
  EXPECT_EQ(instant_year(parse_iso_timestamp("9999-12-31T23:59:59Z")), 9999);
}

TEST(Timestamps, NowIsTwentyCharactersInUtcAndAgreesWithTheNanosecondClock) {
  const std::int64_t before_ns = utc_now_ns();
  const std::string now = utc_now_iso();
  const std::int64_t after_ns = utc_now_ns();
  ASSERT_EQ(now.size(), 20u);
  EXPECT_EQ(now.back(), 'Z');
  EXPECT_EQ(now[10], 'T');
  const std::int64_t seconds = unix_seconds(parse_iso_timestamp(now));
  // The text holds whole seconds, so both clock readings are cut to seconds too. If the first
  // reading is 5.9 s, the text may say 5, which would fail against the uncut value.
  EXPECT_GE(seconds, before_ns / 1'000'000'000);
  EXPECT_LE(seconds, after_ns / 1'000'000'000);
}

TEST(NewUuidHex, VersionFourLowerHexAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_uuid_hex();
    // Stops the test on a wrong length, because the checks below index positions 12 and 16, the
    // version and variant digits. The variant bits 10xx allow only 8, 9, a or b.
    ASSERT_EQ(id.size(), 32u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(id[12], '4');
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos);
    seen.insert(id);
  }
  // The set drops duplicates, so 200 entries prove that no id repeated.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Constants, PresetsInEditorOrderAndAddressesFromTheBuild) {
  ASSERT_EQ(TILE_COLOR_PRESETS.size(), 6u);
  EXPECT_EQ(TILE_COLOR_PRESETS[0].key, "Slate");
  EXPECT_EQ(TILE_COLOR_PRESETS[0].color, "#2E4057");
  EXPECT_EQ(TILE_COLOR_PRESETS[5].key, "Rose");
  // Lookup is case-sensitive and returns a null pointer for an unknown key, so callers must check
  // before dereferencing.
  EXPECT_EQ(find_tile_color_preset("Teal")->color, "#217A6B");
  EXPECT_EQ(find_tile_color_preset("teal"), nullptr);
  // Only the path endings are fixed, so the test passes whatever host the addresses carry.
  EXPECT_TRUE(APP_DONATE_URL.ends_with("/donate.html"));
  EXPECT_TRUE(APP_UPDATE_MANIFEST_URL.ends_with("/vantrel/latest.json"));
  // The version is spelled out, so raising it means changing this line as well.
  EXPECT_EQ(APP_NAME + " " + APP_VERSION + " - " + APP_SUBTITLE, "Vantrel 2.1.0 - Sound Cue Manager");
}

}  // namespace
}  // namespace vantrel
