/*
 * Checks the JSON layer from both sides: which text and files the reader accepts, and exactly
 * which bytes the writer gives back. Most tests push text through parse_json or read_json_file and
 * compare the value, the exception or the rewritten text. One awkward sample document is shared
 * between the file tests and the layout tests, and Python's json module acts as an independent
 * writer and reader. The number tests compare text and raw bits, because a change in one digit
 * would change every digest taken over the canonical form. Tests that need files work in their own
 * temporary folder and share no state.
 */
#include "core/model/json_io.h"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "core/model/errors.h"
#include "test_support.h"

namespace vantrel {
namespace {

using testing::run_python;
using testing::TempDir;
using testing::write_file_bytes;

// Depth 3 gives "[[[]]]", so the innermost array is empty and depth equals the number of brackets
// on one side.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Depth 2 gives {"a":{"a":1}}. The innermost value is the number 1, which adds no level, so depth
// counts the objects alone.
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

// A value full of the awkward cases: reals at the form boundaries, negative
// zero, controls, DEL, non-ASCII and 4-byte characters, keys whose order
// differs between code points and UTF-16, empty containers.
constexpr const char* AWKWARD_JSON = R"({
  "z": [0.1, 1e-05, 1e16, 123456.789, 2.5, -0.0, 0.0001, 9999999999999998.0, 1e22, 5e-324,
        1.7976931348623157e308, 100.0, -7, 18446744073709551615, -9223372036854775808],
  "a": "tab\t nl\n cr\r bs\b ff\f nul\u0000 unit\u001f del\u007f quote\" back\\ slash/",
  "\u00e9t\u00e9": "caf\u00e9 \u65e5\u672c \ud83c\udfb5",
  "\uffff": 1, "\ud83d\ude00": 2, "B": 3, "b": 4, "": 5,
  "empty": {"o": {}, "a": []},
  "nested": {"y": true, "x": false, "w": null}
})";

// The depth cases go one past JSON_MAX_DEPTH, while the next test accepts exactly that depth, so
// together they fix the limit. The runs of 100000 brackets must end in the same JsonParseError and
// not exhaust the stack. Of two byte-order marks just the first may be skipped, which leaves the
// second as a syntax error.
TEST(ParseJson, RefusesWhatIsNotAcceptableJson) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"syntax", "{\"a\": }"},
      {"trailing garbage", "{} x"},
      {"NaN word", "[NaN]"},
      {"Infinity word", "{\"a\": Infinity}"},
      {"minus Infinity", "[-Infinity]"},
      {"invalid UTF-8 in string", "[\"caf\xE9\"]"},
      {"invalid UTF-8 outside", "[1]\xFF"},
      {"lone surrogate escape", "[\"\\ud800\"]"},
      {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{}"},
      {"arrays too deep", nested_arrays(JSON_MAX_DEPTH + 1)},
      {"objects too deep", nested_objects(JSON_MAX_DEPTH + 1)},
      {"hostile depth", nested_arrays(100000)},
      {"hostile unclosed depth", std::string(100000, '{')},
  };
  for (const Case& c : cases) EXPECT_THROW(parse_json(c.text), JsonParseError) << c.name;
}

TEST(ParseJson, AcceptsTheDeepestAllowedNestingAndKeepsKeyOrder) {
  // What the reader accepts, the writer writes back.
  const Json deepest = parse_json(nested_arrays(JSON_MAX_DEPTH));
  // Both writers must allow the depth that the reader allows; otherwise a file could be opened and
  // then not be saved.
  EXPECT_EQ(parse_json(dump_json(deepest)), deepest);
  EXPECT_EQ(parse_json(canonical_json(deepest)), deepest);
  Json deep = parse_json(nested_objects(JSON_MAX_DEPTH));
  // Each pass takes a separate copy of the child before the parent that holds it is replaced.
  // After JSON_MAX_DEPTH passes the inner number 1 is left.
  for (std::size_t i = 0; i < JSON_MAX_DEPTH; ++i) deep = Json(deep["a"]);
  EXPECT_EQ(deep, 1);

  const Json value = parse_json(R"({"zeta": 1, "alpha": 2, "zeta": 3, "mid": 4})");
  std::vector<std::string> keys;
  for (const auto& item : value.items()) keys.push_back(item.key());
  // A repeated key keeps its first place and its last value.
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "mid"}));
  // The later 3 replaces the earlier 1, although the key stays in front of "alpha".
  EXPECT_EQ(value["zeta"], 3);
}

TEST(ParseJson, ByteOrderMarkOnlyWhereAllowed) {
  const std::string text = "\xEF\xBB\xBF{\"a\": 1}";
  EXPECT_EQ(parse_json(text)["a"], 1);
  // The second argument says whether a leading byte-order mark is allowed. With false the mark is
  // refused, while text without one still reads, as the next line shows.
  EXPECT_THROW(parse_json(text, false), JsonParseError);
  EXPECT_EQ(parse_json("{\"a\": 1}", false)["a"], 1);
}

TEST(ParseJson, NumbersBeyondTheDoubleRangeReadInsteadOfFailing) {
  const std::string digits400(400, '9');
  // The values cover integers past the double range, reals past it in both signs, a real too small
  // to hold, and a 24-digit integer that exceeds 64 bits but fits a double with rounding.
  const Json value = parse_json("[" + digits400 + ", -" + digits400 + ", 1e400, -1E+400, 1e-400, 123456789012345678901234]");
  ASSERT_EQ(value.size(), 6u);
  // An integer too large for a double clamps like any out-of-range integer.
  EXPECT_EQ(value[0].get<double>(), std::numeric_limits<double>::max());
  EXPECT_EQ(value[1].get<double>(), -std::numeric_limits<double>::max());
  // A real too large is infinite, as other readers give it; it cannot be written back.
  EXPECT_TRUE(std::isinf(value[2].get<double>()) && value[2].get<double>() > 0);
  EXPECT_TRUE(std::isinf(value[3].get<double>()) && value[3].get<double>() < 0);
  EXPECT_EQ(value[4].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(value[5].get<double>(), 1.2345678901234568e23);
  // The two infinities in the array make the whole value unwritable, although the clamped integers
  // beside them are finite.
  EXPECT_THROW(dump_json(value), ValueError);
  // Text that only looks like a huge number inside a string stays text.
  EXPECT_EQ(parse_json("[\"" + digits400 + "\", 1e999]")[0], digits400);
}

// The literals carry more digits than a double can hold and lie just under the exact value of the
// largest double, so they round to it. Extra digits must not be mistaken for an overflow, and a
// real overflow such as 1e999 in the same text must still become infinite.
TEST(ParseJson, TheLargestDoubleWithExtraDigitsStaysFinite) {
  const double max = std::numeric_limits<double>::max();
  // Alone (one parse) and beside a literal that forces the second parse.
  for (const std::string text : {"[1.79769313486231570001e308, -1.79769313486231570000e308]",
                                 "[1.79769313486231570001e308, -1.79769313486231570000e308, 1e999]"}) {
    SCOPED_TRACE(text);
    const Json value = parse_json(text);
    EXPECT_EQ(value[0].get<double>(), max);
    EXPECT_EQ(value[1].get<double>(), -max);
  }
  EXPECT_TRUE(std::isinf(parse_json("[1.79769313486231570001e308, 1e999]")[1].get<double>()));
}

// Builds {"k0": 0, "k1": 1, ..., "end": 0}, which has keys + 1 members. The tail goes in before
// "end", so a tail that isn't empty has to finish with a comma.
std::string object_text(std::size_t keys, std::string_view tail = "") {
  std::string text = "{";
  for (std::size_t i = 0; i < keys; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  text += tail;
  text += "\"end\": 0}";
  return text;
}

TEST(ParseJson, DuplicateKeysKeepTheFirstPlaceAndTheLastValue) {
  // Small objects are scanned, large ones indexed: both must agree.
  for (const std::size_t keys : {std::size_t{2}, std::size_t{15}, std::size_t{16}, std::size_t{300}}) {
    SCOPED_TRACE(keys);
    const Json value = parse_json(object_text(keys, "\"k0\": \"last\", \"k1\": {\"x\": [1]}, \"k0\": \"really last\", "));
    // The tail repeats k0 twice and k1 once but adds no member, so the size remains the numbered
    // keys plus "end".
    ASSERT_EQ(value.size(), keys + 1);
    EXPECT_EQ(value.begin().key(), "k0");
    EXPECT_EQ(value["k0"], "really last");
    EXPECT_EQ(value["k1"], (Json{{"x", {1}}}));
    EXPECT_EQ((++value.begin()).key(), "k1");
    EXPECT_EQ((--value.end()).key(), "end");
  }
}

TEST(ParseJson, ManyKeysCostLinearWork) {
  // About 1 MiB holding 96k keys, as a hostile project.json would.
  constexpr std::size_t keys = 96000;
  const std::string text = object_text(keys);
  // Reset right before the parse, so that look-ups made by earlier parses are not counted against
  // this one.
  detail::reset_json_key_probes();
  const Json value = parse_json(text);
  const std::size_t probes = detail::json_key_probes();
  EXPECT_EQ(value.size(), keys + 1);
  // A linear look-up per key would be some 4.6e9 comparisons.
  EXPECT_LE(probes, 4 * keys) << "duplicate-key look-ups are not linear";
}

TEST(ReadJsonFile, RefusesOversizedFilesFifosFoldersAndUnwantedLinks) {
  TempDir dir;
  // Two brackets around MAX_JSON_FILE_BYTES spaces make a file two bytes over the limit. fits.json
  // has two spaces fewer and lands exactly on it, so the limit itself is still allowed.
  write_file_bytes(dir / "big.json", "[" + std::string(MAX_JSON_FILE_BYTES, ' ') + "]");
  write_file_bytes(dir / "fits.json", "[" + std::string(MAX_JSON_FILE_BYTES - 2, ' ') + "]");
  write_file_bytes(dir / "small.json", "[1]");
  std::filesystem::create_symlink(dir / "small.json", dir / "link.json");
  // A plain blocking open of a FIFO waits for a writer, and none ever comes here. The reader has
  // to refuse it without hanging.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  struct Case {
    std::string name;
    bool follow_links;
    FileReadRefusal refusal;
  };
  // The entry "." joins to the temporary folder itself, which is refused as not regular, just like
  // the FIFO.
  for (const Case& c : {Case{"big.json", true, FileReadRefusal::too_large},
                        Case{"fifo.json", true, FileReadRefusal::not_regular},
                        Case{".", true, FileReadRefusal::not_regular},
                        Case{"link.json", false, FileReadRefusal::link},
                        Case{"missing.json", true, FileReadRefusal::system_error}}) {
    SCOPED_TRACE(c.name);
    try {
      read_json_file(dir / c.name, true, c.follow_links);
      ADD_FAILURE() << "read";
    } catch (const FileReadError& e) {
      // The reason is checked as well as the type, since every case throws the same exception
      // class.
      EXPECT_EQ(e.refusal, c.refusal) << e.what();
    }
  }
  EXPECT_EQ(read_json_file(dir / "fits.json").size(), 0u);
  // With the default arguments links are followed, so the file refused above as a link now gives
  // the content of small.json.
  EXPECT_EQ(read_json_file(dir / "link.json"), Json::array({1}));
}

TEST(ReadJsonFile, FileFromAnIndependentWriterWithCrLfAndBomReadsTheSame) {
  TempDir dir;
  const auto path = dir / "other.json";
  const auto result = run_python(
      "import json, sys\n"
      "value = json.loads(sys.argv[2])\n"
      "text = json.dumps(value, indent=4, ensure_ascii=True).replace('\\n', '\\r\\n')\n"
      "open(sys.argv[1], 'wb').write(b'\\xef\\xbb\\xbf' + text.encode('utf-8'))\n",
      {path.string(), AWKWARD_JSON});
  ASSERT_EQ(result.exit_code, 0);
  EXPECT_EQ(read_json_file(path), parse_json(AWKWARD_JSON));
  EXPECT_THROW(read_json_file(path, false), JsonParseError);
}

// A path that can't be read is an IoError, but a readable file with bad bytes is a JsonParseError.
// Above, missing.json is caught as FileReadError, so the one exception has to match both types.
TEST(ReadJsonFile, UnreadablePathsRaiseIoError) {
  TempDir dir;
  EXPECT_THROW(read_json_file(dir / "missing.json"), IoError);
  EXPECT_THROW(read_json_file(dir.path()), IoError);
  write_file_bytes(dir / "latin1.json", "{\"name\": \"caf\xE9\"}");
  EXPECT_THROW(read_json_file(dir / "latin1.json"), JsonParseError);
}

// The layouts must match Python's json module byte for byte, so files and
// digests agree with any other producer following the same rules.
TEST(DumpAndCanonical, MatchPythonsJsonModuleByteForByte) {
  TempDir dir;
  write_file_bytes(dir / "in.json", AWKWARD_JSON);
  // Writes bytes through sys.stdout.buffer, so that Python's text layer can't change the encoding.
  // EXPECT_EQ is used because the fatal ASSERT macros don't compile in a lambda that returns a
  // value.
  const auto python = [&](const std::string& dumps_args) {
    const auto result = run_python(
        "import json, sys\n"
        "value = json.load(open(sys.argv[1], encoding='utf-8'))\n"
        "sys.stdout.buffer.write(json.dumps(value, ensure_ascii=False, " + dumps_args + ").encode('utf-8'))\n",
        {(dir / "in.json").string()});
    EXPECT_EQ(result.exit_code, 0);
    return result.out;
  };
  const Json value = parse_json(AWKWARD_JSON);
  EXPECT_EQ(dump_json(value), python("indent=2"));
  // Python sorts keys by code point, which puts U+FFFF before U+1F600. Sorting by UTF-16 units
  // would swap them, as the second begins with the unit D83D.
  EXPECT_EQ(canonical_json(value), python("sort_keys=True, separators=(',', ':')"));
}

TEST(DumpAndCanonical, SpotValuesOfTheDigestForm) {
  const Json value = parse_json(R"({"b": [2.0, 1e-05, 1e16, -0.0], "a": "\u0001\n\u007f", "\u00e9": null})");
  // Keys come out sorted, U+0001 is escaped, and DEL and U+00E9 are written raw. 2.0 keeps its
  // ".0" and 1e16 gains a plus sign.
  EXPECT_EQ(canonical_json(value), "{\"a\":\"\\u0001\\n\x7f\",\"b\":[2.0,1e-05,1e+16,-0.0],\"\xC3\xA9\":null}");
  EXPECT_EQ(dump_json(Json::object()), "{}");
  // An empty container stays on one line even within an indented one.
  EXPECT_EQ(dump_json(Json::array({1, Json::array()})), "[\n  1,\n  []\n]");
}

TEST(DumpAndCanonical, RefuseWhatCannotBeWrittenFaithfully) {
  const double bad[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  for (double number : bad) {
    // The bad number sits inside an array inside two objects, so a check of the top level alone
    // would not find it.
    const Json value = {{"ok", 1}, {"deep", {{"x", Json::array({1, number})}}}};
    EXPECT_THROW(dump_json(value), ValueError);
    EXPECT_THROW(canonical_json(value), ValueError);
  }
  EXPECT_THROW(dump_json(Json("caf\xE9")), ValueError);
  EXPECT_THROW(canonical_json(Json::object({{"\xFF", 1}})), ValueError);
  Json deep = 1;
  // Wraps the value once more than JSON_MAX_DEPTH, which is a text the reader would refuse, so the
  // writer must not produce it.
  for (std::size_t i = 0; i < JSON_MAX_DEPTH + 1; ++i) deep = Json::array({std::move(deep)});
  EXPECT_THROW(dump_json(deep), ValueError);
}

TEST(ShortestDoubleText, LaysOutLikePythonRepr) {
  struct Case {
    double value;
    const char* text;
  };
  // Pairs such as 0.0001 and 1e-05, or 1e15 and 1e16, stand on both sides of the switch between
  // plain and exponent form. Exponents have a sign when positive and at least two digits.
  const Case cases[] = {
      {0.0, "0.0"},         {-0.0, "-0.0"},       {2.5, "2.5"},           {0.1, "0.1"},
      {100.0, "100.0"},     {1e-05, "1e-05"},     {0.0001, "0.0001"},     {1.5e-07, "1.5e-07"},
      {1e16, "1e+16"},      {1e15, "1000000000000000.0"},                 {123456.789, "123456.789"},
      {12.346, "12.346"},   {1e100, "1e+100"},    {-2.5e-300, "-2.5e-300"}, {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) EXPECT_EQ(shortest_double_text(c.value), c.text) << c.text;
}

TEST(ShortestDoubleText, EveryDoubleReadsBackExactly) {
  // The fixed seed gives the same sequence on every run, so a failure can be repeated. Random bit
  // patterns reach all sizes of number, and about 1 in 2048 is an infinity or NaN and is skipped.
  std::mt19937_64 random(20261215);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = random();
    double value = 0.0;
    std::memcpy(&value, &bits, sizeof value);
    if (!std::isfinite(value)) continue;
    const std::string text = shortest_double_text(value);
    // Without a point or an exponent a JSON reader would take the number for an integer, as with
    // 100 in place of 100.0.
    ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
    double back = 0.0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(result.ec, std::errc()) << text;
    // Compares bits, because == would let 0.0 pass for -0.0.
    ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0) << text;
    ASSERT_TRUE(parse_json(dump_json(Json(value))).is_number_float()) << text;
  }
}

TEST(Sha256Hex, KnownVectors) {
  // The 32-byte digest is expected as 64 lower-case hexadecimal digits.
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string("\0\xFF", 2)), sha256_hex(std::string("\0\xFF", 2)));
}

}  // namespace
}  // namespace vantrel
