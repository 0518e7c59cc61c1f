/*
 * Checks how tile and project records are read from JSON, cleaned, written back and edited in
 * memory. Data mostly runs from JSON text through from_dict into a record, then through to_dict
 * and dump_json to text again, and the tests compare records or exact bytes at the ends of that
 * path. Bad fields must fall back or be clamped without losing their neighbours, while a project
 * that is not a JSON object is refused outright. The later tests change projects directly and
 * check that links between tiles, the tile count and the time stamps stay consistent.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/model/errors.h"
#include "core/model/models.h"
#include "core/model/text.h"
#include "test_support.h"

namespace vantrel {
namespace {

using testing::run_python;
using testing::TempDir;
using testing::write_file_bytes;

// Takes any JSON text, including arrays, strings and null, because a tile that is not an object
// reads as a default tile.
AudioTile tile_from(const char* json) { return AudioTile::from_dict(parse_json(json)); }

TEST(AudioTileReading, EdgeCases) {
  struct Case {
    const char* json;
    AudioTile expected;
  };
  // Starts from a default tile and applies one change, so each expected record names just the
  // fields that differ from the defaults.
  const auto with = [](auto change) {
    AudioTile tile;
    change(tile);
    return tile;
  };
  // Bad input is handled in two ways. Fades and gain are clamped, so a fade of 9 becomes 4 and a
  // gain of -99 becomes -40. A link outside 0 to 29 or an end not after the start is dropped, so
  // 30 gives no link and start 5 with end 5 keeps the start alone. Links in text, fractions or
  // booleans are converted, so 2.9 becomes 2 and true becomes 1. Looping wins over a link.
  const Case cases[] = {
      {R"({"color_key": "slate"})", AudioTile{}},
      {R"({"color_key": "Purple"})", AudioTile{}},
      {R"({"color_key": " Teal "})", with([](AudioTile& t) { t.color_key = "Teal"; })},
      {R"({"clip_start": 5, "clip_end": 3})", with([](AudioTile& t) { t.clip_start = 5.0; })},
      {R"({"clip_start": 5, "clip_end": 5})", with([](AudioTile& t) { t.clip_start = 5.0; })},
      {R"({"clip_end": 0})", AudioTile{}},
      {R"({"clip_end": -2})", AudioTile{}},
      {R"({"clip_end": ""})", AudioTile{}},
      {R"({"clip_end": "abc"})", AudioTile{}},
      {R"({"clip_end": " 90 "})", with([](AudioTile& t) { t.clip_end = 90.0; })},
      {R"({"clip_start": -1})", AudioTile{}},
      {R"({"fade_in": 9, "fade_out": "nan"})", with([](AudioTile& t) { t.fade_in = 4.0; })},
      {R"({"next_tile_index": 29})", with([](AudioTile& t) { t.next_tile_index = 29; })},
      {R"({"next_tile_index": 30})", AudioTile{}},
      {R"({"next_tile_index": -1})", AudioTile{}},
      {R"({"next_tile_index": 2.9})", with([](AudioTile& t) { t.next_tile_index = 2; })},
      {R"({"next_tile_index": "4"})", with([](AudioTile& t) { t.next_tile_index = 4; })},
      {R"({"next_tile_index": "x"})", AudioTile{}},
      {R"({"next_tile_index": true})", with([](AudioTile& t) { t.next_tile_index = 1; })},
      {R"({"next_tile_index": 1e300})", AudioTile{}},
      {R"({"loop_enabled": true, "next_tile_index": 3})", with([](AudioTile& t) { t.loop_enabled = true; })},
      // The cue level: a file from before it has none and plays at 0 dB.
      {R"({"gain_db": -6})", with([](AudioTile& t) { t.gain_db = -6.0; })},
      {R"({"gain_db": "-3.5"})", with([](AudioTile& t) { t.gain_db = -3.5; })},
      {R"({"gain_db": "loud"})", AudioTile{}},
      {R"({"gain_db": "NaN"})", AudioTile{}},
      {R"({"gain_db": null})", AudioTile{}},
      {R"({"gain_db": 99})", with([](AudioTile& t) { t.gain_db = 6.0; })},
      {R"({"gain_db": -99})", with([](AudioTile& t) { t.gain_db = -40.0; })},
      {R"({"loop_enabled": "yes"})", with([](AudioTile& t) { t.loop_enabled = true; })},
      {R"({"label": "  Intro\r\nMusic  ", "file_path": " /a.wav "})", with([](AudioTile& t) {
         t.label = "Intro\nMusic";
         t.file_path = "/a.wav";
       })},
      {R"([1, 2])", AudioTile{}},
      {R"("tile")", AudioTile{}},
      {R"(null)", AudioTile{}},
  };
  // Whole records are compared, so a case also fails if a field it doesn't mention has moved from
  // its default.
  for (const Case& c : cases) EXPECT_EQ(tile_from(c.json), c.expected) << c.json;
}

TEST(AudioTileReading, TextLimitsCountCodePoints) {
  std::string label;
  // Each character takes four bytes, so the label has 90 code points in 360 bytes. A limit counted
  // in bytes would keep 20 of them and not 80.
  for (int i = 0; i < 90; ++i) label += "\xF0\x9F\x8E\xB5";
  const AudioTile tile = AudioTile::from_dict({{"label", label}, {"file_path", std::string(1200, 'p')}});
  EXPECT_EQ(utf8_length(tile.label), 80u);
  EXPECT_EQ(tile.file_path.size(), 1000u);
}

// Nearly every field holds something the file must not contain. The expected text shows three
// decimals for the start (12.34567 becomes 12.346), fades and gain clamped to 4 and 6, NaN written
// as 0, and the link dropped because the tile loops.
TEST(AudioTileWriting, CleansWhateverTheRecordHoldsWithoutChangingIt) {
  AudioTile tile;
  tile.label = "  Walk\r\nIn  ";
  tile.color_key = "Nope";
  tile.clip_start = 12.34567;
  tile.clip_end = 10.0;  // below the start: written as no end
  tile.fade_in = 9.0;
  tile.fade_out = std::numeric_limits<double>::quiet_NaN();
  tile.loop_enabled = true;
  tile.next_tile_index = 3;
  tile.gain_db = 12.0;
  // Taken before to_dict, so that the last line can tell whether writing altered the record.
  const AudioTile before = tile;
  const Json written = tile.to_dict();
  EXPECT_EQ(dump_json(written),
            "{\n  \"label\": \"Walk\\nIn\",\n  \"file_path\": \"\",\n  \"color_key\": \"Slate\",\n"
            "  \"clip_start\": 12.346,\n  \"clip_end\": null,\n  \"fade_in\": 4.0,\n  \"fade_out\": 0.0,\n"
            "  \"loop_enabled\": true,\n  \"next_tile_index\": null,\n  \"gain_db\": 6.0\n}");
  // Single fields are compared because fade_out holds NaN, which is not equal even to itself.
  EXPECT_TRUE(tile.label == before.label && tile.clip_end == before.clip_end && tile.next_tile_index == 3);
}

// The end must be compared with the start after rounding. Before rounding, 1.0001 and 1.0004 look
// like a valid clip, but the file would hold 1.0 for both, and the reader drops an end that is not
// after the start.
TEST(AudioTileWriting, RoundingNeverLeavesAnEndAtOrBeforeTheStart) {
  AudioTile tile;
  tile.clip_start = 1.0001;
  tile.clip_end = 1.0004;  // both round to 1.0
  EXPECT_TRUE(tile.to_dict()["clip_end"].is_null());
  tile.clip_start = 0.0;
  tile.clip_end = 0.0004;  // rounds to 0: would read back as "no end"
  EXPECT_TRUE(tile.to_dict()["clip_end"].is_null());
  // Rounds up to 0.001, the smallest end that three decimals can hold, so it is kept.
  tile.clip_end = 0.0006;
  EXPECT_EQ(tile.to_dict()["clip_end"], 0.001);
}

TEST(AudioTileDisplay, LabelsAndTexts) {
  AudioTile tile;
  tile.label = "   ";
  tile.file_path = "bundle://assets/sounds/Doorbell.wav";
  // A blank label falls back to the file name without its folders and extension.
  EXPECT_EQ(tile.display_label(4), "Doorbell");
  // With neither label nor file the name comes from the index, counted from 1 for display.
  EXPECT_EQ(AudioTile{}.display_label(0), "Tile 1");
  tile.label = " Bell ";
  EXPECT_EQ(tile.display_label(0), "Bell");

  EXPECT_EQ(AudioTile{}.clip_display(), "Full file");
  tile.clip_start = 0.0;
  tile.clip_end = 90.0;
  // Times are shown as minutes and seconds, so 90 seconds gives 01:30.
  EXPECT_EQ(tile.clip_display(), "00:00 - 01:30");
  tile.clip_start = 5.0;
  tile.clip_end.reset();
  EXPECT_EQ(tile.clip_display(), "00:05 - end");

  EXPECT_EQ(AudioTile{}.fade_display(), "No fades");
  tile.fade_in = 2.0;
  tile.fade_out = 0.5;
  // Seconds are shown without trailing zeros, so 2.0 becomes "2s". One third, further down, is cut
  // to six digits.
  EXPECT_EQ(tile.fade_display(), "In 2s / Out 0.5s");
  tile.fade_in = 1.25;
  tile.fade_out = 0.0;
  EXPECT_EQ(tile.fade_display(), "In 1.25s / Out 0s");
  tile.fade_in = 1.0 / 3.0;
  EXPECT_EQ(tile.fade_display(), "In 0.333333s / Out 0s");

  EXPECT_EQ(tile.loop_display(), "Play once");
  tile.loop_enabled = true;
  EXPECT_EQ(tile.loop_display(), "Loop until stopped");
  EXPECT_FALSE(AudioTile{}.has_audio());
  // A path made of blanks alone counts as no audio.
  tile.file_path = " \t ";
  EXPECT_FALSE(tile.has_audio());
}

// Every hostile value in every field of a tile and of a project: reading never
// fails, writing gives a file that obeys the invariants and reads back equal.
TEST(HostileInput, EveryValueInEveryFieldReadsAndWritesCleanly) {
  // The list mixes wrong types, limits of the integer types, infinities, NaN, broken UTF-8 and
  // very long text. The string with a NUL needs its explicit length, as a plain literal would end
  // at the first byte. The 500-deep array goes through parse_json, so JSON_MAX_DEPTH can't be set
  // below 500 without breaking this test.
  const std::vector<Json> values = {
      nullptr, true, false, 0, -1, std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::uint64_t>::max(), 1e300, -1e300, 5e-324,
      std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
      parse_json("[" + std::string(400, '9') + "]")[0], parse_json("[-1e400]")[0], "nan", "Infinity", "", "  ",
      "a\r\nb", "\r", std::string("\0x", 2), "\xF0\x9F\x8E\xB5", "caf\xE9", std::string(25000, 'w'),
      Json::array({1, 2}), Json::object({{"k", "v"}}), parse_json(std::string(500, '[') + std::string(500, ']'))};
  const char* tile_keys[] = {"label", "file_path", "color_key", "clip_start", "clip_end",
                             "fade_in", "fade_out", "loop_enabled", "next_tile_index", "gain_db", "layer"};
  const char* project_keys[] = {"project_id", "name", "tile_count", "notes", "tiles",
                                "created_at", "last_modified", "last_opened"};
  // Reads the data, writes it, reads that text and writes it again. Both texts must be equal,
  // which means one pass of cleaning is enough and a saved project doesn't drift with each save.
  const auto check = [](Json data) {
    Project project = Project::from_dict(data);
    const std::string text = dump_json(project.to_dict());
    Project again = Project::from_dict(parse_json(text));
    EXPECT_EQ(again.tiles.size(), static_cast<std::size_t>(again.tile_count));
    for (std::size_t i = 0; i < again.tiles.size(); ++i) {
      const AudioTile& tile = again.tiles[i];
      // A link that survives may not sit on a looping tile, point at its own tile or point beyond
      // the grid.
      if (tile.next_tile_index) {
        EXPECT_FALSE(tile.loop_enabled);
        EXPECT_NE(*tile.next_tile_index, static_cast<int>(i));
        EXPECT_LT(*tile.next_tile_index, again.tile_count);
      }
      EXPECT_TRUE(std::isfinite(tile.clip_start) && tile.fade_in >= 0 && tile.fade_in <= 4);
    }
    EXPECT_EQ(dump_json(again.to_dict()), text);
  };
  for (const Json& value : values) {
    for (const char* key : tile_keys) {
      // The same tile goes into places 0 and 1 with a link to 1. The link is good in the first
      // place and points at itself in the second, so both outcomes are tried beside each hostile
      // value. A count of 3 with two tiles also makes the reader add one.
      Json tile = {{"label", "x"}, {"next_tile_index", 1}};
      tile[key] = value;
      EXPECT_NO_THROW(check({{"tile_count", 3}, {"tiles", {tile, tile}}})) << key << " " << value.dump().substr(0, 40);
    }
    for (const char* key : project_keys) {
      // Just one key besides the name is present, so the reader must fill in all the others while
      // coping with the hostile one.
      Json project = {{"name", "P"}};
      project[key] = value;
      EXPECT_NO_THROW(check(project)) << key;
    }
  }
}

TEST(ProjectReading, NonObjectsAreRefusedWithTheOperatorsSentence) {
  // The empty array is refused too. This is stricter than for a tile, where anything that is not
  // an object gives the defaults.
  for (const char* json : {"null", "[]", "\"x\"", "3", "true"}) {
    try {
      Project::from_dict(parse_json(json));
      ADD_FAILURE() << json;
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "Project data must be a dictionary.");
    }
  }
}

TEST(ProjectReading, EmptyObjectGivesANewUntitledProject) {
  // Stamps have the same width and run from year to second, so comparing them as text also
  // compares them in time. The created time must lie between this reading and a later one.
  const std::string before = utc_now_iso();
  const Project project = Project::from_dict(Json::object());
  EXPECT_EQ(project.name, "Untitled Project");
  EXPECT_EQ(project.tile_count, 6);
  EXPECT_EQ(project.tiles, std::vector<AudioTile>(6));
  EXPECT_EQ(project.project_id.size(), 32u);
  // Reading the same empty object twice gives two identities, because a missing project_id is
  // generated on each read.
  EXPECT_NE(project.project_id, Project::from_dict(Json::object()).project_id);
  EXPECT_GE(project.created_at, before);
  EXPECT_LE(project.created_at, utc_now_iso());
  EXPECT_EQ(project.last_modified, project.created_at);
  EXPECT_EQ(project.last_opened, "");
}

TEST(ProjectReading, TileCountAndTileListAgree) {
  // Makes n tiles labelled T0, T1 and so on, so that a kept tile can be told from one that was
  // filled in.
  const auto tiles = [](int n) {
    Json list = Json::array();
    for (int i = 0; i < n; ++i) list.push_back({{"label", "T" + std::to_string(i)}});
    return list;
  };
  struct Case {
    Json tile_count;
    int given;
    int count;
  };
  // The count decides and the list follows. Seven tiles with a count of 4 are cut, and three with
  // a count of 10 are padded. 99 is clamped to 30, 0 is raised to 1, and unreadable text gives the
  // default 6.
  const Case cases[] = {{4, 7, 4}, {10, 3, 10}, {99, 40, 30}, {"abc", 2, 6}, {0, 5, 1}};
  for (const Case& c : cases) {
    const Project project = Project::from_dict({{"tile_count", c.tile_count}, {"tiles", tiles(c.given)}});
    EXPECT_EQ(project.tile_count, c.count);
    ASSERT_EQ(project.tiles.size(), static_cast<std::size_t>(c.count));
    EXPECT_EQ(project.tiles[0].label, "T0");
    if (c.count > c.given) {
      EXPECT_EQ(project.tiles.back(), AudioTile{});
    }
  }
  // Here "tiles" is an object and not an array, so it is ignored and the grid is filled with
  // default tiles.
  const Project wrong_type = Project::from_dict({{"tile_count", 3}, {"tiles", {{"label", "x"}}}});
  EXPECT_EQ(wrong_type.tiles, std::vector<AudioTile>(3));
}

TEST(ProjectReading, LinksToItselfOrBeyondTheGridAreCleared) {
  Json list = Json::array();
  for (int i = 0; i < 5; ++i) list.push_back(Json::object());
  list[2]["next_tile_index"] = 2;
  // A single tile accepts 7, since it is below 30. Only the project knows that its grid has 5
  // tiles, so the link is cleared there.
  list[1]["next_tile_index"] = 7;
  list[3]["next_tile_index"] = 4;
  // The target 0 exists, but the tile also loops, and looping removes the link.
  list[4]["next_tile_index"] = 0;
  list[4]["loop_enabled"] = true;
  const Project project = Project::from_dict({{"tile_count", 5}, {"tiles", list}});
  EXPECT_FALSE(project.tiles[2].next_tile_index);
  EXPECT_FALSE(project.tiles[1].next_tile_index);
  EXPECT_EQ(project.tiles[3].next_tile_index, 4);
  EXPECT_FALSE(project.tiles[4].next_tile_index);
}

// The values are chosen to pass through cleaning unchanged: the times have at most three decimals,
// the fades stay within 4 seconds, and links and counts are in range. The round-trip tests can
// therefore demand full equality. Tiles 0 and 3 link to each other, as a ring of links is allowed.
Project sample_project() {
  Project project;
  project.name = "Gala \xE2\x80\x94 Abend \xF0\x9F\x8E\xB5";
  project.notes = "Line one\nLine two\ttabbed";
  project.last_opened = "2025-03-14T18:05:09Z";
  project.loudness_target_lufs = -23.0;
  project.set_tile_count(5);
  // Resizing the vector could leave this reference dangling, so set_tile_count has to come before
  // it.
  AudioTile& a = project.tiles[0];
  a.label = "Walk In";
  a.file_path = "managed://0123456789abcdef0123456789abcdef/" + std::string(64, 'a') + ".wav";
  a.color_key = "Amber";
  a.clip_start = 1.5;
  a.clip_end = 90.125;
  a.fade_in = 0.25;
  a.fade_out = 4.0;
  a.next_tile_index = 3;
  project.tiles[2].loop_enabled = true;
  project.tiles[2].layer = true;
  // The backslashes must survive escaping on writing and unescaping on reading.
  project.tiles[2].file_path = "C:\\Cues\\Loop.ogg";
  project.tiles[3].next_tile_index = 0;
  return project;
}

TEST(ProjectRoundTrip, DiskFormKeepsEveryField) {
  TempDir dir;
  Project project = sample_project();
  const Json written = project.to_dict();
  write_file_bytes(dir / "p.json", dump_json(written));
  const Project back = Project::from_dict(read_json_file(dir / "p.json"));
  EXPECT_EQ(back, project);

  std::vector<std::string> keys;
  for (const auto& item : written.items()) keys.push_back(item.key());
  // Order matters here as well as presence, since files are compared byte for byte. The loudness
  // target comes last and appears because the sample sets it.
  EXPECT_EQ(keys, (std::vector<std::string>{"project_id", "name", "tile_count", "notes", "tiles", "created_at",
                                            "last_modified", "last_opened", "loudness_target_lufs"}));
}

TEST(ProjectRoundTrip, FileRewrittenByAnotherProducerReadsTheSame) {
  TempDir dir;
  Project project = sample_project();
  write_file_bytes(dir / "ours.json", dump_json(project.to_dict()));
  // Another writer: ASCII escapes, 4-space indent, CR LF line ends and a
  // byte-order mark, plus a key we do not know.
  const auto result = run_python(
      "import json, sys\n"
      "value = json.load(open(sys.argv[1], encoding='utf-8'))\n"
      "value['unknown'] = {'x': [1, 2]}\n"
      "text = json.dumps(value, indent=4, ensure_ascii=True).replace('\\n', '\\r\\n')\n"
      "open(sys.argv[2], 'wb').write(b'\\xef\\xbb\\xbf' + text.encode('ascii'))\n",
      {(dir / "ours.json").string(), (dir / "theirs.json").string()});
  ASSERT_EQ(result.exit_code, 0);
  Project back = Project::from_dict(read_json_file(dir / "theirs.json"));
  // In the other file the four-byte character in the name is written as two surrogate escapes,
  // which the reader must join again.
  EXPECT_EQ(back, project);
  // Unknown keys are not carried along, so saving a file made elsewhere drops them.
  EXPECT_FALSE(back.to_dict().contains("unknown"));
}

// Even loudness is off unless the file holds a plain number in range: a
// hand-edited target of NaN, text or -200 reads as off and is not written.
TEST(ProjectLoudnessTarget, ReadStrictlyAndWrittenOnlyWhenOn) {
  TempDir dir;
  // Both limits, -30 and -10, count as in range. A value outside them turns the option off and is
  // not clamped, so -9.9 doesn't become -10. -16.04 is in range and reads as -16.0.
  const struct {
    const char* value;
    std::optional<double> target;
  } cases[] = {
      {"-18", -18.0},       {"-23", -23.0},         {"-10", -10.0},      {"-30", -30.0},
      {"-16.04", -16.0},    {"-200", std::nullopt}, {"-9.9", std::nullopt}, {"0", std::nullopt},
      {"1e999", std::nullopt}, {"-1e999", std::nullopt}, {"\"NaN\"", std::nullopt}, {"\"-18\"", std::nullopt},
      {"true", std::nullopt}, {"null", std::nullopt}, {"[-18]", std::nullopt}, {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The value is pasted into the text as it stands, so the quotes in the table decide whether
    // the file holds the number -18 or the string "-18".
    write_file_bytes(dir / "p.json", std::string(R"({"name": "Gala", "loudness_target_lufs": )") + c.value + "}");
    Project project = Project::from_dict(read_json_file(dir / "p.json"));
    EXPECT_EQ(project.loudness_target_lufs, c.target);
    EXPECT_EQ(project.name, "Gala") << "the rest of the project still reads";
    const Json written = project.to_dict();
    // Off is written by leaving the key out, not as null.
    EXPECT_EQ(written.contains("loudness_target_lufs"), c.target.has_value());
    if (c.target) EXPECT_EQ(written["loudness_target_lufs"].get<double>(), *c.target);
  }
  // Absent is off, for old and new projects alike.
  EXPECT_FALSE(Project{}.loudness_target_lufs);
  EXPECT_FALSE(Project{}.to_dict().contains("loudness_target_lufs"));
  EXPECT_FALSE(Project::from_dict(Json::object()).loudness_target_lufs);
  // A record holding a value out of range is cleaned on writing.
  Project odd;
  // Set directly on the record, so it bypasses the checks in from_dict and to_dict has to catch
  // it.
  odd.loudness_target_lufs = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(odd.to_dict().contains("loudness_target_lufs"));
}

// A layer tile is on only for a JSON true; a file without the key is saved
// byte for byte as it was.
TEST(AudioTileLayer, ReadStrictlyAndWrittenOnlyWhenOn) {
  TempDir dir;
  // Stricter than loop_enabled, which also accepts the text "yes". Here 1 and "true" both read as
  // off.
  const struct {
    const char* value;
    bool layer;
  } cases[] = {
      {"true", true},    {"false", false}, {"1", false},   {"\"true\"", false}, {"\"yes\"", false},
      {"null", false},   {"[true]", false}, {"{}", false}, {"0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The count is 2 but just one tile is listed, so the second is filled in and shows that a
    // default tile has the option off.
    write_file_bytes(dir / "p.json", std::string(R"({"name": "Gala", "tile_count": 2, "tiles": [{"label": "Rain", "layer": )") +
                                         c.value + "}]}");
    Project project = Project::from_dict(read_json_file(dir / "p.json"));
    EXPECT_EQ(project.tiles[0].layer, c.layer);
    EXPECT_EQ(project.tiles[0].label, "Rain") << "the rest of the tile still reads";
    EXPECT_FALSE(project.tiles[1].layer);
    const Json written = project.to_dict();
    // The key is written when the option is on and left out otherwise, so a missing key and false
    // mean the same.
    EXPECT_EQ(written["tiles"][0].contains("layer"), c.layer);
    EXPECT_FALSE(written["tiles"][1].contains("layer"));
    EXPECT_EQ(Project::from_dict(parse_json(dump_json(written))), project);
  }
  // A project written before the option existed comes back unchanged.
  Project old = sample_project();
  // The sample turns the option on for tile 2. Turning it off everywhere gives the text of a
  // project that has never used it.
  for (AudioTile& tile : old.tiles) tile.layer = false;
  const std::string text = dump_json(old.to_dict());
  EXPECT_EQ(text.find("\"layer\""), std::string::npos);
  EXPECT_EQ(dump_json(Project::from_dict(parse_json(text)).to_dict()), text);
}

// Reference model of a move: tiles are identities, links point at identities.
TEST(ProjectMoveTile, LinksFollowTheirTilesForEveryMove) {
  Project base;
  base.set_tile_count(5);
  for (int i = 0; i < 5; ++i) base.tiles[static_cast<std::size_t>(i)].label = "T" + std::to_string(i);
  // The links run 0 to 2, 1 to 0, 2 to 4 and 4 to 3, while tile 3 has none. Moves therefore meet
  // links that point forwards, backwards and nowhere.
  base.tiles[0].next_tile_index = 2;
  base.tiles[1].next_tile_index = 0;
  base.tiles[2].next_tile_index = 4;
  base.tiles[4].next_tile_index = 3;
  base.ensure_tile_count();

  // Both loops go one step past each end of the five tiles, so invalid positions are tried
  // together with valid ones.
  for (int from = -1; from <= 5; ++from) {
    for (int to = -1; to <= 5; ++to) {
      Project project = base;
      // Cleared so that any stamp made by the move shows up.
      project.last_modified = "";
      const bool valid = from != to && from >= 0 && to >= 0 && from < 5 && to < 5;
      ASSERT_EQ(project.move_tile(from, to), valid) << from << "->" << to;
      if (!valid) {
        // A refused move must leave everything alone, including last_modified, or the project
        // would look changed when it isn't.
        Project unchanged = base;
        unchanged.last_modified = "";
        EXPECT_EQ(project, unchanged);
        continue;
      }
      EXPECT_FALSE(project.last_modified.empty());
      std::vector<std::string> order;
      for (const AudioTile& t : base.tiles) order.push_back(t.label);
      const std::string moving = order[static_cast<std::size_t>(from)];
      order.erase(order.begin() + from);
      // The target position counts in the list after the tile has been taken out. Moving 0 to 3
      // turns T0 T1 T2 T3 T4 into T1 T2 T3 T0 T4.
      order.insert(order.begin() + to, moving);
      for (std::size_t p = 0; p < order.size(); ++p) {
        const AudioTile& tile = project.tiles[p];
        ASSERT_EQ(tile.label, order[p]);
        // The digit in the label is the tile's index in base, which leads back to the link it had
        // before the move.
        const auto& old_link = base.tiles[static_cast<std::size_t>(tile.label[1] - '0')].next_tile_index;
        if (!old_link) {
          EXPECT_FALSE(tile.next_tile_index);
          continue;
        }
        const std::string target = "T" + std::to_string(*old_link);
        // The new index of the tile that the old link meant. After moving 0 to 3, T0 still means
        // T2, which now stands at index 1, so its link must change from 2 to 1.
        const auto where = static_cast<int>(std::find(order.begin(), order.end(), target) - order.begin());
        ASSERT_TRUE(tile.next_tile_index) << from << "->" << to;
        EXPECT_EQ(*tile.next_tile_index, where) << from << "->" << to;
        EXPECT_NE(*tile.next_tile_index, static_cast<int>(p));
      }
    }
  }
}

TEST(ProjectMoveTile, DocumentedExampleAndOutOfRange) {
  Project project;
  project.set_tile_count(4);
  project.tiles[0].label = "A";
  project.tiles[0].next_tile_index = 2;
  // The last tile goes to the front and pushes the others back by one. "A" moves from 0 to 1, and
  // its link goes from 2 to 3 because its target moved too.
  EXPECT_TRUE(project.move_tile(3, 0));
  EXPECT_EQ(project.tiles[1].label, "A");
  EXPECT_EQ(project.tiles[1].next_tile_index, 3);
  EXPECT_FALSE(project.move_tile(1, 1));
  EXPECT_FALSE(project.move_tile(0, 30));
}

TEST(ProjectTileCount, ChangesAndWarnings) {
  Project project;
  ASSERT_EQ(project.tile_count, 6);
  ASSERT_EQ(project.tiles.size(), 6u);
  // A label that merely repeats the tile's own number, with or without blanks around it, does not
  // count as content. Of tiles 3 to 5 just "Intro" counts, until tile 3 also gets a file.
  project.tiles[3].label = "Tile 4";
  project.tiles[4].label = " Tile 5 ";
  project.tiles[5].label = "Intro";
  EXPECT_EQ(project.configured_tiles_beyond(3), 1);
  project.tiles[3].file_path = "/a.wav";
  EXPECT_EQ(project.configured_tiles_beyond(3), 2);
  EXPECT_EQ(project.configured_tiles_beyond("abc"), 0);  // unreadable: the current count

  // Only links from tiles that stay to tiles that go are counted. For a count of 3 that is the
  // link from 0 to 4, since 1 to 2 remains whole and tile 5 disappears with its own link. For a
  // count of 2 the link from 1 to 2 breaks as well.
  project.tiles[0].next_tile_index = 4;
  project.tiles[1].next_tile_index = 2;
  project.tiles[5].next_tile_index = 4;
  EXPECT_EQ(project.follow_up_links_beyond(3), 1);
  EXPECT_EQ(project.follow_up_links_beyond(2), 2);
  EXPECT_EQ(project.follow_up_links_beyond(6), 0);

  project.last_modified = "";
  // Unreadable input keeps the current count, yet last_modified is still stamped.
  project.set_tile_count("abc");
  EXPECT_EQ(project.tile_count, 6);
  EXPECT_EQ(project.last_modified.size(), 20u);

  project.set_tile_count(3);
  EXPECT_EQ(project.tiles.size(), 3u);
  // Lowering the count clears the link from 0 to 4, while the link from 1 to 2 still has its
  // target and stays.
  EXPECT_FALSE(project.tiles[0].next_tile_index);
  EXPECT_EQ(project.tiles[1].next_tile_index, 2);
  project.set_tile_count(8);
  EXPECT_EQ(project.tiles.size(), 8u);
  EXPECT_EQ(project.tiles[5], AudioTile{});  // content beyond a lowered count is gone
  project.set_tile_count(1000);
  EXPECT_EQ(project.tile_count, 30);
}

TEST(ProjectSummaryNotes, OneLineCutWithEllipsis) {
  Project project;
  project.notes = std::string(200, 'n');
  // The default limit is 120 characters with the dots included, so 117 of the text remain.
  EXPECT_EQ(project.summary_notes(), std::string(117, 'n') + "...");
  // Runs of blanks, tabs and line ends become one space, and so does the ideographic space U+3000,
  // written here as its three UTF-8 bytes.
  project.notes = "  first\r\n\n second\t\xE3\x80\x80third  ";
  EXPECT_EQ(project.summary_notes(), "first second third");
  std::string wide;
  for (int i = 0; i < 10; ++i) wide += "\xF0\x9F\x8E\xB5";
  project.notes = wide;
  // The limit counts code points. Ten characters of four bytes fit a limit of 10 uncut, and a
  // limit of 9 leaves six of them plus the three dots.
  EXPECT_EQ(project.summary_notes(10), wide);
  EXPECT_EQ(utf8_length(project.summary_notes(9)), 9u);
  // A limit shorter than the dots still gives all three, so the result can be longer than the
  // limit.
  EXPECT_EQ(project.summary_notes(2), "...");
}

TEST(ProjectDuplicate, NewIdentityAndSourceUnchanged) {
  Project source = sample_project();
  source.name = "Gala";
  const Project before = source;
  // The copy gets its own identity and times and has not been opened yet, while its tiles are the
  // same as in the source.
  const Project copy = source.duplicate();
  EXPECT_EQ(source, before);
  EXPECT_EQ(copy.name, "Gala Copy");
  EXPECT_NE(copy.project_id, source.project_id);
  EXPECT_EQ(copy.project_id.size(), 32u);
  EXPECT_EQ(copy.last_opened, "");
  EXPECT_EQ(copy.last_modified, copy.created_at);
  EXPECT_EQ(copy.tiles, source.tiles);
  EXPECT_EQ(source.duplicate("  Encore ").name, "Encore");
  // A name of blanks alone counts as none given, so the default with " Copy" is used.
  EXPECT_EQ(source.duplicate("   ").name, "Gala Copy");

  source.name = std::string(80, 'x');
  Project long_copy = source.duplicate();
  EXPECT_EQ(long_copy.name.size(), 85u);  // kept whole in memory
  // The 80-character limit on names is applied on writing, so the 85 characters in memory lose the
  // added " Copy" in the file.
  EXPECT_EQ(long_copy.to_dict()["name"].get<std::string>().size(), 80u);
}

TEST(ProjectTimes, TouchAndOpenStampNow) {
  Project project;
  project.last_modified = "";
  project.touch_modified();
  EXPECT_FALSE(is_sentinel_instant(parse_iso_timestamp(project.last_modified)));
  project.mark_opened();
  EXPECT_EQ(project.last_opened.size(), 20u);
  // An empty created_at is replaced when the project is written, so a saved file still has a full
  // 20-character stamp.
  project.created_at = "";
  EXPECT_EQ(project.to_dict()["created_at"].get<std::string>().size(), 20u);
}

}  // namespace
}  // namespace vantrel
