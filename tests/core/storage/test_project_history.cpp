// Recovery snapshots (digest, validation, listing, pruning) and the session
// undo and redo stacks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "core/model/errors.h"
#include "core/storage/project_history.h"
#include "core/storage/storage.h"
#include "test_storage_support.h"

namespace vantrel {
namespace {

using namespace vantrel::testing;
namespace fs = std::filesystem;

// ------------------------------------------------------------------ digest

// Projects and project-like objects with values whose text form is easy to
// get wrong: reals near the exponent switch, negative zero, control and
// non-ASCII characters, keys whose code-point order differs from UTF-16's.
std::vector<Json> digest_corpus() {
  // Both digest checks lean on awkward values, so add new edge cases here. The first two entries
  // are real projects passed through to_dict, which may normalise what is set; the last is plain
  // JSON that skips that step and reaches canonical_json unchanged.
  std::vector<Json> corpus;
  Project p = sample_project("0123456789abcdef0123456789abcdef", "Caf\xc3\xa9 \xe2\x99\xab \xf0\x9f\x8e\xb5");
  p.notes = std::string("tab\there, bell\x07, nul\x01, us\x1f, quote\" backslash\\ slash/ del\x7f ls\xe2\x80\xa8 end");
  p.tiles[0].clip_start = 0.1;
  p.tiles[0].clip_end = 123456.789;
  p.tiles[1].clip_start = 2.5;
  p.tiles[1].fade_in = 1e-05;  // rounds to 0.0
  // Python writes a real with an exponent from 1e16 upwards and below 1e-4, so 1e16 becomes 1e+16
  // while 123456.789 stays plain. The canonical text has to switch at the same points.
  p.tiles[2].clip_end = 1e16;
  p.tiles[2].next_tile_index = 4;
  p.tiles[3].loop_enabled = true;
  p.tiles[4].label = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xd0\xba\xd0\xb8\xd1\x80";
  p.tiles[5].fade_out = 3.999;
  corpus.push_back(p.to_dict());
  // A default project covers the empty and unset fields that the sample fills in.
  corpus.push_back(Project().to_dict());

  // The raw literal leaves the escapes to the JSON parser. 9007199254740993 is 2^53 + 1, which a
  // double cannot hold, and the two integers after it are the limits of signed and unsigned 64
  // bits. Among the keys, U+FF21 sorts before U+1D11E by code point, but after it by UTF-16 unit,
  // since the latter starts with D834. Python sorts by code point.
  Json raw = parse_json(R"({
    "project_id": "raw",
    "reals": [0.1, 1e-05, 1e16, 123456.789, 2.5, -0.0, 0.0, 0.0001, 0.00001234, 1e15, 9999999999999998.0,
              1.7976931348623157e308, 5e-324, -2.5e-7, 1.0, 100.0, 3.141592653589793],
    "ints": [0, -1, 9007199254740993, -9223372036854775808, 18446744073709551615],
    "literals": [true, false, null],
    "controls": "\u0000\u0001\b\f\n\r\t\u001f\u007f\u2028\u2029\"\\/",
    "keys": {"b": 1, "B": 2, "a": 3, "\u00e9": 4, "\uff21": 5, "\ud834\udd1e": 6, "": 7, "a b": 8, "\u0001": 9},
    "tiles": [{"label": "x", "nested": {"z": [1, {"y": null, "x": [[], {}]}], "Z": false}}, [], {}],
    "empty": {}, "list": []
  })");
  corpus.push_back(raw);
  return corpus;
}

// Python's json and hashlib act as the second implementation: sorted keys, no spaces, non-ASCII
// left as is, SHA-256 over the UTF-8 bytes. A change to the canonical form would make digests
// already stored in snapshots stop matching.
TEST(ProjectDigest, MatchesAnIndependentCanonicalForm) {
  TempDir tmp;
  const std::vector<Json> corpus = digest_corpus();
  Json all = Json::array();
  for (const Json& item : corpus) all.push_back(item);
  // The corpus goes over as one array, and Python answers with one line per item in the same
  // order. dump_json must write numbers without loss, or the two sides would hash different
  // values.
  write_file_bytes(tmp / "corpus.json", dump_json(all));
  const PythonResult py = run_python(R"(
import hashlib, json, sys
with open(sys.argv[1], encoding="utf-8") as f:
    data = json.load(f)
for obj in data:
    text = json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    print(hashlib.sha256(text.encode("utf-8")).hexdigest(), text.encode("utf-8").hex())
)",
                                     {(tmp / "corpus.json").string()});
  ASSERT_EQ(py.exit_code, 0) << py.out;
  // Python sends the canonical text as hex because it holds spaces and control characters; as hex
  // it is a single token for the stream operator.
  std::istringstream lines(py.out);
  for (const Json& item : corpus) {
    std::string digest, hex_text;
    ASSERT_TRUE(lines >> digest >> hex_text);
    std::string expected_text;
    // Two hex digits make one byte, so "7b22" becomes an opening brace and a quote.
    for (std::size_t i = 0; i + 1 < hex_text.size(); i += 2) {
      expected_text.push_back(static_cast<char>(std::stoi(hex_text.substr(i, 2), nullptr, 16)));
    }
    // The text is compared as well as the digest, so a failure shows where the forms differ and
    // not just that two hashes do.
    EXPECT_EQ(canonical_json(item), expected_text);
    EXPECT_EQ(project_digest(item), digest);
  }
}

// JSON has no form for NaN or the infinities, so a digest of them could not be checked after a
// reload. The bad value sits inside a tile, which shows that nested values are examined too.
TEST(ProjectDigest, RefusesNonFiniteNumbers) {
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    Json project = {{"project_id", "x"}, {"tiles", Json::array({Json{{"clip_start", bad}}})}};
    EXPECT_THROW(project_digest(project), ValueError);
  }
}

// Content decides whether two versions of a project count as the same. Opening time, modification
// time and the id are left out, so changing just those must compare equal.
TEST(ProjectContent, IsTheFourEditableKeys) {
  Project p = sample_project("Gala", "Gala");
  Project opened = p;
  opened.mark_opened();
  opened.last_modified = "2030-01-01T00:00:00Z";
  opened.project_id = "Other";
  EXPECT_EQ(content_of(p), content_of(opened));
  const Json content = content_of(p);
  std::vector<std::string> keys;
  for (const auto& item : content.items()) keys.push_back(item.key());
  // The keys are compared as a list, so their order is part of the check. It is not alphabetical,
  // which means Json keeps insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "tile_count", "notes", "tiles"}));
  // Keys absent from the input come back as null and are not dropped, so the result has the same
  // four keys even for a partial project.
  EXPECT_EQ(project_content(Json{{"name", "x"}}),
            (Json{{"name", "x"}, {"tile_count", nullptr}, {"notes", nullptr}, {"tiles", nullptr}}));
  // Each change is applied to a fresh copy and must alter the content by itself. The loudness
  // target is not among the four keys above, yet changing it has to count as an edit too.
  for (auto change : std::vector<std::function<void(Project&)>>{
           [](Project& q) { q.name += "!"; }, [](Project& q) { q.notes += "!"; },
           [](Project& q) { q.set_tile_count(Json(7)); }, [](Project& q) { q.tiles[2].fade_in = 1.5; },
           [](Project& q) { q.loudness_target_lufs = -18.0; }}) {
    Project q = p;
    change(q);
    EXPECT_NE(content_of(p), content_of(q));
  }
}

// ------------------------------------------------------------------ snapshot files

class HistoryTest : public ::testing::Test {
 protected:
  // Members are initialised in the order declared: root is built from tmp, and history from root.
  // Moving history above either would hand it a path that does not exist yet.
  TempDir tmp;
  fs::path root = tmp / "history";
  // The function that writes a snapshot is passed in. The tests use the real atomic writer here,
  // and one of them swaps in a writer that throws.
  ProjectHistory history{root, [](const fs::path& path, const Json& payload) {
                           detail::write_json_atomic(path, payload);
                         }};

  // Pads to the 32 lower-case hex digits a snapshot id needs; the buffer has one more byte for the
  // terminator. The number is written in hex, so id_of(10) ends in "0a", and ids sort in the order
  // of n.
  static std::string id_of(int n) {
    char buf[33];
    std::snprintf(buf, sizeof buf, "%032x", n);
    return buf;
  }

  // A valid record written straight to disk, as an older run would have.
  Json make_record(const std::string& snapshot_id, const Json& project, const std::string& saved_at = "2020-01-01T00:00:00Z",
                   std::int64_t sequence_ns = 1, const std::string& reason = "edit") {
    // The digest covers the project alone. A test can therefore alter any other field and keep a
    // matching digest, but after altering the project it must compute the digest again to get past
    // that check.
    Json record = Json::object();
    record["format"] = "VantrelRecovery";
    record["version"] = 1;
    record["snapshot_id"] = snapshot_id;
    record["saved_at"] = saved_at;
    record["sequence_ns"] = sequence_ns;
    record["reason"] = reason;
    record["project"] = project;
    record["sha256"] = project_digest(project);
    return record;
  }
  // Names the file after the record's own id and goes round capture, so nothing is pruned. A file
  // whose name and id disagree has to be written directly.
  void put(const Json& record) {
    write_file_bytes(root / (record["snapshot_id"].get<std::string>() + ".json"), dump_json(record));
  }
  Json small_project(const std::string& pid, const std::string& name = "Small") {
    Project p = sample_project(pid, name, 1);
    return p.to_dict();
  }
  // Keeps the order in which list returns the records, so callers can check sorting as well as
  // membership.
  std::vector<std::string> listed_ids(const std::optional<std::string>& pid = std::nullopt) {
    std::vector<std::string> ids;
    for (const Json& r : history.list(pid)) ids.push_back(r["snapshot_id"].get<std::string>());
    return ids;
  }
};

TEST_F(HistoryTest, CaptureWritesAVerifiedRecord) {
  Project p = sample_project("Gala", "Gala");
  // tile_count still says six while two tiles remain. The snapshot must hold all six, as to_dict
  // fills the rest in.
  p.tiles.resize(2);  // the snapshot holds the project's written form
  const std::int64_t before_ns = utc_now_ns();
  history.capture(p, "delete");
  const auto files = names_in(root);
  ASSERT_EQ(files.size(), 1u);
  // Dropping the five characters of ".json" leaves the id, which must equal the one inside the
  // record.
  const std::string id = files[0].substr(0, files[0].size() - 5);
  const std::string text = read_file_bytes(root / files[0]);
  // read treats a leading byte-order mark as damage, so capture must not write one.
  ASSERT_NE(text.substr(0, 3), "\xEF\xBB\xBF");
  const Json record = parse_json(text);
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "version", "snapshot_id", "saved_at", "sequence_ns", "reason",
                                            "project", "sha256"}));
  EXPECT_EQ(record["format"], "VantrelRecovery");
  EXPECT_EQ(record["version"], 1);
  EXPECT_EQ(record["snapshot_id"], id);
  EXPECT_EQ(id.size(), 32u);
  // A time such as 2020-01-01T00:00:00Z has 20 characters, with no fraction of a second. Snapshots
  // taken within the same second are told apart by sequence_ns.
  EXPECT_EQ(record["saved_at"].get<std::string>().size(), 20u);
  EXPECT_GE(record["sequence_ns"].get<std::int64_t>(), before_ns);
  EXPECT_EQ(record["reason"], "delete");
  // to_dict is called on a copy, so the last check on p sees only what capture did to it.
  Project expected = p;
  EXPECT_EQ(record["project"], expected.to_dict());
  EXPECT_EQ(record["project"]["tiles"].size(), 6u);
  // The digest is computed from the project as parsed back from disk, which shows that writing and
  // reading do not disturb the canonical form.
  EXPECT_EQ(record["sha256"], project_digest(record["project"]));
  EXPECT_EQ(history.read(id), record);
  EXPECT_EQ(p.tiles.size(), 2u);  // the caller's record is left alone
}

TEST_F(HistoryTest, CaptureRefusesUnknownReasonsAndPassesWriteErrorsOn) {
  Project p = sample_project("Gala", "Gala");
  // Reasons are matched exactly: a capital letter or a trailing space is enough for a refusal, and
  // nothing may be written before the check.
  for (const char* reason : {"", "Edit", "rename", "undo "}) {
    try {
      history.capture(p, reason);
      ADD_FAILURE() << reason;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "Invalid recovery snapshot reason.");
    }
  }
  EXPECT_TRUE(names_in(root).empty());

  // A second history on the same folder, with a writer that fails. The caller must see that
  // IoError, since a swallowed one would make a lost snapshot look saved.
  ProjectHistory failing(root, [](const fs::path&, const Json&) { throw IoError("Disk full."); });
  EXPECT_THROW(failing.capture(p, "edit"), IoError);
  EXPECT_TRUE(names_in(root).empty());
}

TEST_F(HistoryTest, ReadRejectsBadIdsLinksAndDamagedFiles) {
  const std::string good = id_of(1);
  const Json project = small_project("Gala");
  const Json valid = make_record(good, project);

  const std::string invalid_id = "That recovery snapshot identifier is invalid.";
  const std::string outside = "That recovery snapshot is outside Vantrel's history folder.";
  const std::string too_large = "That recovery snapshot is too large to read safely.";
  const std::string damaged = "That recovery snapshot is damaged and could not be restored.";

  // The path-like id is also 32 characters long ("../" plus 29), so length alone would let it
  // through. The characters are checked as well, before the id becomes part of a path.
  for (const std::string& id : {std::string(32, 'A'), std::string(31, 'a'), std::string(33, 'a'), std::string("../") + id_of(2).substr(3),
                                std::string()}) {
    try {
      history.read(id);
      ADD_FAILURE() << id;
    } catch (const IoError& e) {
      EXPECT_EQ(e.what(), invalid_id) << id;
    }
  }

  // Starts from the valid record each time, so every case differs from it in one respect.
  auto with = [&](std::function<void(Json&)> change) {
    Json r = valid;
    change(r);
    return dump_json(r);
  };
  // The version is compared by value, so 1.0 and true pass as 1, while sequence_ns must be stored
  // as a non-negative integer: 2.0 and true are refused. The oversized case only appends 1048577
  // spaces, which leaves the JSON valid, so its size is what gets it refused, and with its own
  // message.
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;  // empty: valid
  } cases[] = {
      {"valid", dump_json(valid), ""},
      {"version 1.0", with([](Json& r) { r["version"] = 1.0; }), ""},
      {"version true", with([](Json& r) { r["version"] = true; }), ""},
      {"extra keys", with([](Json& r) { r["note"] = "kept"; }), ""},
      {"wrong digest", with([](Json& r) { r["sha256"] = std::string(64, '0'); }), damaged},
      {"upper-case digest", with([](Json& r) {
         // Digests are compared as lower-case text, so the same value in capitals does not match.
         std::string d = r["sha256"];
         for (char& c : d) c = static_cast<char>(std::toupper(c));
         r["sha256"] = d;
       }),
       damaged},
      {"digest of a changed project", with([](Json& r) { r["project"]["name"] = "Changed"; }), damaged},
      {"other id", with([](Json& r) { r["snapshot_id"] = std::string(32, 'b'); }), damaged},
      {"real sequence", with([](Json& r) { r["sequence_ns"] = 1.5e18; }), damaged},
      {"whole real sequence", with([](Json& r) { r["sequence_ns"] = 2.0; }), damaged},
      {"negative sequence", with([](Json& r) { r["sequence_ns"] = -1; }), damaged},
      {"boolean sequence", with([](Json& r) { r["sequence_ns"] = true; }), damaged},
      {"text sequence", with([](Json& r) { r["sequence_ns"] = "1"; }), damaged},
      {"other format", with([](Json& r) { r["format"] = "VantrelPortable"; }), damaged},
      {"version 2", with([](Json& r) { r["version"] = 2; }), damaged},
      {"version text", with([](Json& r) { r["version"] = "1"; }), damaged},
      {"version false", with([](Json& r) { r["version"] = false; }), damaged},
      {"other reason", with([](Json& r) { r["reason"] = "rename"; }), damaged},
      {"project not an object", with([](Json& r) {
         // The digest is computed again for the array; otherwise the mismatch would already reject
         // the record and the type check would go untested.
         r["project"] = Json::array();
         r["sha256"] = project_digest(r["project"]);
       }),
       damaged},
      {"project id not text", with([](Json& r) {
         // Here too the digest is made to match, leaving the numeric id as the fault.
         r["project"]["project_id"] = 5;
         r["sha256"] = project_digest(r["project"]);
       }),
       damaged},
      {"saved_at not text", with([](Json& r) { r["saved_at"] = 5; }), damaged},
      {"no digest", with([](Json& r) { r.erase("sha256"); }), damaged},
      {"array", "[1]", damaged},
      {"byte-order mark", "\xEF\xBB\xBF" + dump_json(valid), damaged},
      {"invalid UTF-8", "{\"format\": \"\xc3\x28\"}", damaged},
      {"cut short", dump_json(valid).substr(0, 100), damaged},
      {"empty", "", damaged},
      {"too deep", std::string(5000, '[') + std::string(5000, ']'), damaged},
      {"over 1 MiB", dump_json(valid) + std::string(1048577, ' '), too_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file_bytes(root / (good + ".json"), c.bytes);
    if (c.message.empty()) {
      // The record comes back as stored, extra keys included.
      EXPECT_EQ(history.read(good), parse_json(c.bytes));
      EXPECT_EQ(listed_ids(), std::vector<std::string>{good});
    } else {
      try {
        history.read(good);
        ADD_FAILURE() << "accepted";
      } catch (const IoError& e) {
        EXPECT_EQ(e.what(), c.message);
      }
      // list applies the same rules as read but leaves the bad file out instead of throwing, so
      // one damaged snapshot does not hide the others.
      EXPECT_TRUE(history.list().empty());
    }
  }

  // A link named like a snapshot, even to a valid record, is refused.
  const std::string linked = id_of(3);
  // The record's id equals the name of the link, so being a link is the one thing wrong with it.
  write_file_bytes(tmp / "elsewhere.json", dump_json(make_record(linked, project)));
  fs::create_symlink(tmp / "elsewhere.json", root / (linked + ".json"));
  try {
    history.read(linked);
    ADD_FAILURE();
  } catch (const IoError& e) {
    EXPECT_EQ(e.what(), outside);
  }

  // A missing file is the file system's own error, not one of the four.
  try {
    history.read(id_of(4));
    ADD_FAILURE();
  } catch (const IoError& e) {
    for (const std::string& m : {invalid_id, outside, too_large, damaged}) EXPECT_NE(e.what(), m);
  }
}

TEST_F(HistoryTest, ListSortsNewestFirstAndFilters) {
  struct Item {
    int n;
    const char* saved_at;
    std::int64_t seq;
    const char* pid;
  } items[] = {
      {1, "2025-01-01T10:00:00Z", 5, "A"}, {2, "2025-01-01T10:00:00Z", 7, "A"}, {3, "2025-01-01T10:00:00Z", 6, "B"},
      {4, "2025-01-02T00:00:00Z", 1, "B"}, {5, "2024-12-31T23:59:59Z", 999, "A"}, {6, "2025-01-01T10:00:00Z", 7, "A"},
  };
  // Order is by saved_at, then sequence_ns, then id, all descending. Item 5 has the highest
  // sequence but the oldest date and comes last; items 2 and 6 tie on both date and sequence, so
  // the larger id goes first.
  for (const Item& it : items) put(make_record(id_of(it.n), small_project(it.pid), it.saved_at, it.seq));
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{id_of(4), id_of(6), id_of(2), id_of(3), id_of(1), id_of(5)}));
  EXPECT_EQ(listed_ids("B"), (std::vector<std::string>{id_of(4), id_of(3)}));
  EXPECT_TRUE(listed_ids("C").empty());
}

TEST_F(HistoryTest, ListSkipsEverythingThatIsNotAValidSnapshot) {
  put(make_record(id_of(1), small_project("A")));
  // Each entry from here on breaks one rule: a name that is not an id, cut-off JSON, a
  // capital-letter id, a temporary file's name, a folder, and a file over the size limit.
  write_file_bytes(root / "readme.json", dump_json(make_record("readme", small_project("A"))));
  write_file_bytes(root / (id_of(2) + ".json"), "{");
  write_file_bytes(root / (std::string(32, 'F') + ".json"), dump_json(make_record(std::string(32, 'F'), small_project("A"))));
  write_file_bytes(root / ("." + id_of(3) + ".json.abcdefgh.tmp"), dump_json(make_record(id_of(3), small_project("A"))));
  fs::create_directory(root / (id_of(5) + ".json"));
  Json big = make_record(id_of(6), small_project("A"));
  // The padding lies outside the project, so the digest still matches and the size alone, above
  // 1048576 bytes, rules the record out.
  big["padding"] = std::string(1100000, 'x');
  put(big);
  EXPECT_EQ(listed_ids(), std::vector<std::string>{id_of(1)});
}

TEST_F(HistoryTest, ListFailsOnlyWhenTheFolderCannotBeRead) {
  // A missing folder is an error, not an empty list, so a caller can tell "no snapshots" from
  // "could not look".
  fs::remove_all(root);
  EXPECT_THROW(history.list(), IoError);
}

// ------------------------------------------------------------------ pruning

TEST_F(HistoryTest, PruningKeepsThirtyPerProjectWithoutTouchingOthers) {
  for (int i = 0; i < 30; ++i) put(make_record(id_of(i), small_project("Show"), "2020-01-01T00:00:00Z", 100 + i));
  // These are older than all of Show's snapshots. Pruning by age across projects would take them
  // first, so their survival shows that the limit is counted per project.
  for (int i = 0; i < 5; ++i) put(make_record(id_of(50 + i), small_project("Other"), "2019-01-01T00:00:00Z", i));
  Project show = sample_project("Show", "Show");
  // Makes 31 for Show, one over the limit, so the lowest sequence, id 0, is removed.
  history.capture(show, "edit");
  const auto show_ids = listed_ids("Show");
  ASSERT_EQ(show_ids.size(), 30u);
  EXPECT_EQ(std::count(show_ids.begin(), show_ids.end(), id_of(0)), 0);  // the oldest went
  EXPECT_EQ(std::count(show_ids.begin(), show_ids.end(), id_of(1)), 1);
  EXPECT_EQ(listed_ids("Other").size(), 5u);
}

TEST_F(HistoryTest, ASnapshotSurvivesItsOwnPruningWhenTheClockIsBehind) {
  // Snapshots from a clock that ran ahead (or one since set back): the new
  // capture is dated before all of them.
  for (int i = 0; i < 30; ++i) put(make_record(id_of(i), small_project("Show"), "2031-06-01T00:00:00Z", 100 + i));
  // Spread over nine projects, at most 19 each, so none comes near its own limit. With Show's 30
  // they fill the folder to exactly 200.
  for (int i = 0; i < 170; ++i) put(make_record(id_of(100 + i), small_project("P" + std::to_string(i % 9)), "2031-01-01T00:00:00Z", i));
  const auto before = listed_ids();
  // Show now has 31. By date the new capture would be the one to go, so pruning has to set it
  // apart and drop id 0 instead. That also brings the total back from 201 to 200.
  history.capture(sample_project("Show", "Renamed"), "edit");
  const auto show = history.list("Show");
  ASSERT_EQ(show.size(), 30u);
  // The oldest listed is the new one; the oldest of the rest made room.
  EXPECT_EQ(show.back()["project"]["name"], "Renamed");
  EXPECT_EQ(std::count_if(show.begin(), show.end(), [&](const Json& r) { return r["snapshot_id"] == id_of(0); }), 0);
  EXPECT_EQ(listed_ids().size(), 200u);
  // The global limit: the next capture, of another project, is kept and the
  // oldest of all the others goes, which is now the earlier capture.
  history.capture(sample_project("Fresh", "Fresh"), "delete");
  // Only the capture just made is protected. The earlier one has become an ordinary old snapshot,
  // which is why Show falls to 29.
  ASSERT_EQ(history.list("Fresh").size(), 1u);
  EXPECT_EQ(listed_ids().size(), 200u);
  EXPECT_EQ(history.list("Show").size(), 29u);
  for (const Json& r : history.list("Show")) EXPECT_NE(r["project"]["name"], "Renamed");
}

TEST_F(HistoryTest, PruningNoticesFilesChangedSinceItLastLooked) {
  for (int i = 0; i < 29; ++i) put(make_record(id_of(i), small_project("Show"), "2020-01-01T00:00:00Z", 100 + i));
  Project show = sample_project("Show", "Show");
  history.capture(show, "edit");  // 30 of Show: nothing to prune
  ASSERT_EQ(listed_ids("Show").size(), 30u);
  // Damage one in place. If pruning trusted what it saw before, it would
  // count 31 after the next capture and delete the oldest valid one.
  Json damaged = make_record(id_of(10), small_project("Show"), "2020-01-01T00:00:00Z", 110);
  // The false digest is as long as the real one and the other fields are unchanged, so the file
  // keeps its size. A check on size alone would miss the damage.
  damaged["sha256"] = std::string(64, 'c');
  put(damaged);
  // Valid ones now number 29 plus this capture, exactly 30, so nothing is removed. The damaged
  // file is neither counted nor deleted.
  history.capture(show, "edit");
  EXPECT_TRUE(fs::exists(root / (id_of(0) + ".json")));
  EXPECT_TRUE(fs::exists(root / (id_of(10) + ".json")));
  EXPECT_EQ(listed_ids("Show").size(), 30u);
  // Repaired in place, it counts again and the oldest goes.
  put(make_record(id_of(10), small_project("Show"), "2020-01-01T00:00:00Z", 110));
  // The repaired record makes 31 and this capture 32, so the two oldest, ids 0 and 1, are removed.
  history.capture(show, "edit");
  EXPECT_FALSE(fs::exists(root / (id_of(0) + ".json")));
  EXPECT_FALSE(fs::exists(root / (id_of(1) + ".json")));
  EXPECT_EQ(listed_ids("Show").size(), 30u);
}

TEST_F(HistoryTest, PruningKeepsTwoHundredInAllAndNeverTouchesOtherFiles) {
  // Twenty for each of ten projects, so the per-project limit stays out of play and the total
  // alone decides.
  for (int i = 0; i < 200; ++i) {
    put(make_record(id_of(i), small_project("P" + std::to_string(i % 10)), "2020-01-01T00:00:00Z", i));
  }
  const std::string readme = dump_json(make_record("readme", small_project("P0")));
  write_file_bytes(root / "readme.json", readme);
  // Old files that are not valid snapshots: never counted, never deleted.
  Json wrong_digest = make_record(id_of(900), small_project("P0"), "2019-01-01T00:00:00Z");
  // Like the records below, this one is dated 2019, before the 200 valid ones. If pruning counted
  // it, it would be the first to go.
  wrong_digest["sha256"] = std::string(64, 'a');
  put(wrong_digest);
  write_file_bytes(root / (id_of(901) + ".json"), "{ damaged");
  Json wrong_id = make_record(id_of(902), small_project("P0"), "2019-01-01T00:00:00Z");
  wrong_id["snapshot_id"] = id_of(903);
  // Written directly because put would name the file after the id inside, 903, and the mismatch
  // would be lost.
  write_file_bytes(root / (id_of(902) + ".json"), dump_json(wrong_id));
  Json real_sequence = make_record(id_of(904), small_project("P0"), "2019-01-01T00:00:00Z");
  real_sequence["sequence_ns"] = 5.0;
  put(real_sequence);
  Json oversized = make_record(id_of(905), small_project("P0"), "2019-01-01T00:00:00Z");
  oversized["padding"] = std::string(1100000, 'x');
  put(oversized);

  // Brings the valid ones to 201, so id 0, the lowest sequence, is removed; the invalid files must
  // not alter that count.
  history.capture(sample_project("Fresh", "Fresh"), "edit");
  const auto ids = listed_ids();
  ASSERT_EQ(ids.size(), 200u);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), id_of(0)), 0);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), id_of(1)), 1);
  EXPECT_EQ(read_file_bytes(root / "readme.json"), readme);
  for (int n : {900, 901, 902, 904, 905}) EXPECT_TRUE(fs::exists(root / (id_of(n) + ".json"))) << n;
}

TEST_F(HistoryTest, PruningByBytesTestsEachSnapshotOnItsOwn) {
  // Newest first: the new capture, 18 large ones (~0.9 MB each, ~16.2 MB in
  // all), one of ~1 MB that no longer fits, another large one that does not
  // fit either, then five small old ones that still fit. The large ones are
  // copies of one record text under other ids (a debug build is slow to
  // digest 16 MB over and over); the ids stay below the 30-per-project cap.
  auto padded_text = [&](std::size_t pad, const char* saved_at) {
    // The padding is inside the project, so the digest covers it. Even the 1000000-byte padding
    // leaves the record below 1 MiB, so it still counts as a valid snapshot.
    Json project = small_project("Big");
    project["padding"] = std::string(pad, 'p');
    return dump_json(make_record(std::string(32, '0'), project, saved_at));
  };
  auto put_as = [&](const std::string& text, int n) {
    std::string copy = text;
    // Finds the placeholder id of 32 zeros. snapshot_id is written before the project and the
    // digest, so the first match is the right one. The id is not covered by the digest, so the
    // copy stays valid without hashing again.
    const std::size_t at = copy.find(std::string(32, '0'));
    copy.replace(at, 32, id_of(n));
    write_file_bytes(root / (id_of(n) + ".json"), copy);
  };
  const std::string large = padded_text(900000, "2020-06-01T00:00:00Z");
  for (int i = 0; i < 18; ++i) put_as(large, 100 + i);
  // With this one, the Big project has 19 snapshots and the next makes 20. Both would lift the
  // total to about 17 MB, over the limit.
  put_as(padded_text(1000000, "2020-05-01T00:00:00Z"), 200);
  put_as(padded_text(900000, "2020-04-01T00:00:00Z"), 201);
  for (int i = 0; i < 5; ++i) put(make_record(id_of(300 + i), small_project("Old"), "2019-01-01T00:00:00Z", i));

  history.capture(sample_project("Fresh", "Fresh"), "edit");
  auto kept = [&](int n) { return fs::exists(root / (id_of(n) + ".json")); };
  EXPECT_FALSE(kept(200));
  EXPECT_FALSE(kept(201));
  // Pruning passes over a snapshot that does not fit and goes on to older ones. If it stopped at
  // the first misfit, the five small ones would be deleted as well.
  for (int i = 0; i < 18; ++i) EXPECT_TRUE(kept(100 + i)) << i;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(kept(300 + i)) << i;
  std::uintmax_t total = 0;
  for (const std::string& name : names_in(root)) total += fs::file_size(root / name);
  EXPECT_LE(total, MAX_HISTORY_BYTES);
  // The lower bound guards against pruning too much: less than one megabyte of the allowance may
  // be left unused.
  EXPECT_GT(total, MAX_HISTORY_BYTES - 1000000);
}

// ------------------------------------------------------------------ undo and redo

TEST_F(HistoryTest, UndoRedoStacksFollowTheStoredVersion) {
  Project v1 = sample_project("Show", "v1");
  Project v2 = v1;
  v2.name = "v2";
  EXPECT_FALSE(history.peek(v1));
  EXPECT_FALSE(history.peek(v1, true));

  // Takes the version before the edit and the one after. peek offers the former only while the
  // project it is given still has the content of the latter.
  history.record_edit(v1, v2);
  // Opening the project changes last_opened only: still the same version.
  Project v2_opened = v2;
  v2_opened.mark_opened();
  auto undo = history.peek(v2_opened);
  ASSERT_TRUE(undo);
  EXPECT_EQ((*undo)["name"], "v1");
  (*undo)["name"] = "scribbled";  // an independent copy
  EXPECT_EQ((*history.peek(v2))["name"], "v1");
  EXPECT_FALSE(history.peek(v2, true));

  // peek only looks; advance moves the entry to the other stack. It takes no project, so callers
  // should call it once the offered version has become the current one.
  history.advance("Show");
  auto redo = history.peek(v1, true);
  ASSERT_TRUE(redo);
  EXPECT_EQ((*redo)["name"], "v2");
  EXPECT_FALSE(history.peek(v1));
  // With true the entry goes back from redo to undo, which leaves the depths as they were after
  // the edit.
  history.advance("Show", true);
  EXPECT_EQ(history.undo_depth("Show"), 1u);
  EXPECT_EQ(history.redo_depth("Show"), 0u);

  // Changed without recording: both kinds find nothing, the stacks are gone.
  history.advance("Show");
  // The entry is on the redo stack again and v1 is current. A project with other notes matches
  // neither side, so the history no longer describes what is stored.
  Project elsewhere = v1;
  elsewhere.notes = "edited elsewhere";
  EXPECT_FALSE(history.peek(elsewhere, true));
  EXPECT_EQ(history.redo_depth("Show"), 0u);
  // Even the version that matched before finds nothing, which shows that the mismatch cleared the
  // stack and did not merely refuse one lookup.
  EXPECT_FALSE(history.peek(v1, true));
}

TEST_F(HistoryTest, StaleUndoStackIsDroppedByAnUndoPeekToo) {
  Project v1 = sample_project("Show", "v1");
  Project v2 = v1;
  v2.name = "v2";
  history.record_edit(v1, v2);
  history.record_edit(v2, v1);
  // Undo now holds v1 to v2 and redo holds v2 to v1, so v2 is the current version and both stacks
  // have something to lose.
  history.advance("Show");  // one entry on each stack
  Project other = v2;
  other.tiles[0].label = "moved on";
  EXPECT_FALSE(history.peek(other));
  EXPECT_EQ(history.undo_depth("Show"), 0u);
  EXPECT_EQ(history.redo_depth("Show"), 0u);
}

TEST_F(HistoryTest, UndoStackHoldsThirtyAndANewEditDropsRedo) {
  Project current = sample_project("Show", "v0");
  // Thirty-five edits against a limit of 30: the entries leading to v1 up to v5 fall off, so v5 is
  // the oldest version undo can reach.
  for (int i = 1; i <= 35; ++i) {
    Project next = current;
    next.name = "v" + std::to_string(i);
    history.record_edit(current, next);
    current = next;
  }
  EXPECT_EQ(history.undo_depth("Show"), 30u);
  // Thirty rounds, from v35 back to v5. Each moves one entry over, so redo ends up holding all 30.
  for (int i = 35; i > 5; --i) {
    auto before = history.peek(current);
    ASSERT_TRUE(before) << i;
    EXPECT_EQ((*before)["name"], "v" + std::to_string(i - 1));
    history.advance("Show");
    current = Project::from_dict(*before);
    // Stacks are kept per project id, so the id is set again for the next peek to look under Show.
    current.project_id = "Show";
  }
  // An empty undo stack is not a mismatch, so this peek must leave the redo stack alone.
  EXPECT_FALSE(history.peek(current));  // v5: the oldest entries fell away
  EXPECT_EQ(history.redo_depth("Show"), 30u);

  Project unrelated = sample_project("Other", "o1");
  Project unrelated2 = unrelated;
  unrelated2.name = "o2";
  history.record_edit(unrelated, unrelated2);
  EXPECT_EQ(history.redo_depth("Show"), 30u);  // other projects keep their stacks

  Project edited = current;
  edited.notes = "new branch";
  // Editing after undoing starts a new branch from v5, so the versions up to v35 can no longer be
  // redone. Undo was empty, hence a depth of one.
  history.record_edit(current, edited);
  EXPECT_EQ(history.redo_depth("Show"), 0u);
  EXPECT_EQ(history.undo_depth("Show"), 1u);

  // Forgets the stacks of one project only, so Other keeps its entry.
  history.clear_session("Show");
  EXPECT_EQ(history.undo_depth("Show"), 0u);
  EXPECT_EQ(history.undo_depth("Other"), 1u);
}

}  // namespace
}  // namespace vantrel
