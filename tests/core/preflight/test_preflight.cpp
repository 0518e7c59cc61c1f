// The pre-show check on real audio files made by sox, lame and oggenc, with
// the real full-decode probe (wrapped only to count or to interrupt it), and
// the relink search in a real folder tree with links.
#include "core/preflight/preflight.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <future>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/errors.h"
#include "core/storage/peak_cache.h"
#include "core/storage/storage.h"
#include "test_support.h"
#include "tone_files.h"

namespace vantrel {

// Runs the pre-show check and the relink search on files built in a temporary folder and compares
// the results with exact texts. A check test builds tiles with tile and project_of, passes the
// project to check_project with the fixture's resolver and a probe, then reads the returned rows
// by tile position. The probes are wrapped so a test can count decodes in probe_calls_ or cancel
// one part-way. The relink tests use their own resolver and a fixed folder tree, and reach
// find_relink_candidates mostly through search. This printer makes a failed row comparison
// readable in the test output.
void PrintTo(const CueCheck& c, std::ostream* os) {
  *os << "{" << c.tile_index << ", '" << c.label << "', " << c.status << ", '" << c.detail << "', '"
      << c.file_path << "'}";
}

namespace {

namespace fs = std::filesystem;
using testing::make_tone;
using testing::TempDir;

// These sentences are compared in full, so rewording one in the checker fails the tests until it
// changes here too. EMPTY and MISSING also appear as the tail of follow-up messages.
const std::string MISSING = "Audio file is missing. Choose Relink file or Find in folder.";
const std::string EMPTY = "No audio assigned; this tile will not play.";
const std::string CYCLE = "Follow-up links form a cycle; automatic playback would stop at the repeat.";
const std::string UNAVAILABLE = "Follow-up points to an unavailable tile.";
const std::string BAD_FOLDER = "Choose an accessible folder, not a linked folder, to find missing audio.";

// Both lengths arrive as text with two decimals, so the rounding is pinned as well: a segment of
// 10.0005 s has to read "10.00".
std::string ready(const std::string& segment, const std::string& file) {
  return "Ready \u00B7 " + segment + "s cue \u00B7 " + file + "s file";
}

AudioTile tile(const std::string& label, const fs::path& file, double clip_start = 0.0,
               std::optional<double> clip_end = std::nullopt, double fade_in = 0.0,
               double fade_out = 0.0) {
  AudioTile t;
  t.label = label;
  t.file_path = file.string();
  t.clip_start = clip_start;
  t.clip_end = clip_end;
  t.fade_in = fade_in;
  t.fade_out = fade_out;
  return t;
}

Project project_of(std::vector<AudioTile> tiles) {
  Project p;
  p.tiles = std::move(tiles);
  // The count is read from p.tiles, after the move, because the parameter no longer holds the
  // tiles. Deriving it here keeps tile_count and the list in agreement.
  p.tile_count = static_cast<int>(p.tiles.size());
  return p;
}

// The store's own resolver over a throw-away data folder and program folder.
class PreflightTest : public ::testing::Test {
 protected:
  // APPDATA is set before the storage manager is built, so whatever it takes from that variable
  // lies in the temporary folder. The variable belongs to the whole process; the last argument
  // makes each SetUp replace the value left by an earlier test.
  void SetUp() override {
    ::setenv("APPDATA", (dir_ / "appdata").c_str(), 1);
    fs::create_directories(dir_ / "appdata");
    fs::create_directories(dir_ / "program" / "assets" / "sounds");
    storage_ = std::make_unique<StorageManager>(dir_ / "program");
    // The lambda reads storage_ through the fixture at call time, so it must not be used after the
    // test object is gone.
    resolve_ = [this](std::string_view ref) { return storage_->resolve_audio_path(ref); };
  }

  // Counts the real probe's calls per path.
  MediaProbe counting_probe() {
    return [this](const std::string& path, const CancelCheck& cancelled) {
      // Counted before the decode, so a file whose decode fails still counts. The key is the path
      // the checker hands over, not the reference stored in the tile.
      ++probe_calls_[path];
      return full_decode_probe(path, cancelled);
    };
  }

  // Sums over every path, so a decode under an unexpected path also shows up in the total.
  int total_probe_calls() const {
    int n = 0;
    for (const auto& [path, calls] : probe_calls_) n += calls;
    return n;
  }

  // Declared first and so destroyed last: the folder outlives the storage manager that works
  // inside it.
  TempDir dir_;
  std::unique_ptr<StorageManager> storage_;
  AudioResolver resolve_;
  std::map<std::string, int> probe_calls_;
};

// Each tile is one case, and row i has to describe tile i. The tiles share a few files, so timing
// faults are judged against known lengths of 3 s and 10 s.
TEST_F(PreflightTest, JudgesEachCueAgainstTheDecodedLength) {
  const fs::path three = dir_ / "three.wav";
  const fs::path ten = dir_ / "ten.wav";
  const fs::path stereo_mp3 = dir_ / "stereo.mp3";
  const fs::path broken = dir_ / "broken.wav";
  make_tone(three, 3.0);
  make_tone(ten, 10.0, 2, 44100);
  make_tone(stereo_mp3, 2.0, 2, 44100);
  testing::write_file_bytes(broken, "RIFF but not really a wave file");
  make_tone(dir_ / "program" / "assets" / "sounds" / "Bell.wav", 1.5);

  // The end lies half a millisecond past the 10 s file and still counts as ready, while 10.01
  // further down is an error, so the accepted overrun is between those two. With no label the row
  // takes the name "ten" from the file.
  AudioTile unlabelled = tile("", ten, 0.0, 10.0005);
  AudioTile nan_fade = tile("nan fade", three);
  // Every ordered comparison with NaN is false, so a plain range test such as "fade < 0" would let
  // it through. It has to end as invalid timing.
  nan_fade.fade_out = std::nan("");
  // For the 3 s file, fades of 2.0 + 1.5 = 3.5 s give a warning, while 2.0 + 1.0 = 3.0 s fill the
  // cue exactly and are ready. A single fade of 4.5 s is an error, not a warning. The "clip" tile
  // plays 7.25 - 2.5 = 4.75 s of a 10 s file.
  const Project project = project_of({
      AudioTile{},
      tile("gone", dir_ / "nowhere.wav"),
      tile("folder", dir_.path()),
      tile("broken", broken),
      tile("fades too long", three, 0.0, std::nullopt, 2.0, 1.5),
      tile("fades fit", three, 0.0, std::nullopt, 2.0, 1.0),
      unlabelled,
      tile("end past file", ten, 0.0, 10.01),
      tile("start at end", ten, 10.0),
      tile("end before start", ten, 5.0, 4.0),
      tile("long fade", three, 0.0, std::nullopt, 4.5),
      nan_fade,
      tile("negative start", three, -1.0),
      tile("clip", ten, 2.5, 7.25, 1.0, 1.0),
      tile("bundled", "bundle://assets/sounds/Bell.wav"),
      tile("escapes bundle", "bundle://../three.wav"),
      tile("mp3", stereo_mp3),
  });

  const auto rows = check_project(project, resolve_, counting_probe());
  // Fatal on purpose: the table below indexes rows[3] and rows[16], which would be out of range if
  // rows were missing.
  ASSERT_EQ(rows.size(), project.tiles.size());
  const std::string t = three.string(), n = ten.string();
  // Details 3 and 16 are copied from the result, so this comparison does not judge them; the
  // prefix checks below do. The file path stays the tile's own reference, as the bundle rows show,
  // not the resolved location.
  const std::vector<CueCheck> expected = {
      {0, "Tile 1", "empty", EMPTY, ""},
      {1, "gone", "error", MISSING, (dir_ / "nowhere.wav").string()},
      {2, "folder", "error", MISSING, dir_.path().string()},
      {3, "broken", "error", rows[3].detail, broken.string()},
      {4, "fades too long", "warning",
       "Fades exceed the cue segment and will be shortened during playback.", t},
      {5, "fades fit", "ready", ready("3.00", "3.00"), t},
      {6, "ten", "ready", ready("10.00", "10.00"), n},
      {7, "end past file", "error", "Cue trim is outside the audio duration (10.000s). Edit this tile.", n},
      {8, "start at end", "error", "Cue trim is outside the audio duration (10.000s). Edit this tile.", n},
      {9, "end before start", "error", "Cue trim is outside the audio duration (10.000s). Edit this tile.", n},
      {10, "long fade", "error", "Cue timing contains invalid values. Edit this tile.", t},
      {11, "nan fade", "error", "Cue timing contains invalid values. Edit this tile.", t},
      {12, "negative start", "error", "Cue timing contains invalid values. Edit this tile.", t},
      {13, "clip", "ready", ready("4.75", "10.00"), n},
      {14, "bundled", "ready", ready("1.50", "1.50"), "bundle://assets/sounds/Bell.wav"},
      {15, "escapes bundle", "error", MISSING, "bundle://../three.wav"},
      {16, "mp3", "ready", rows[16].detail, stereo_mp3.string()},
  };
  EXPECT_EQ(rows, expected);
  // rfind with position 0 can only match at the start, which makes it a prefix test. Only the
  // fixed opening sentence is required, and whatever follows it is left open.
  EXPECT_EQ(rows[3].detail.rfind("Vantrel could not decode that audio file.", 0), 0u) << rows[3].detail;
  // MP3 encoding pads the audio to whole frames, so the decoded length need not be exactly 2.00 s;
  // only the whole seconds are fixed.
  EXPECT_EQ(rows[16].detail.rfind("Ready \u00B7 2.", 0), 0u) << rows[16].detail;
  EXPECT_EQ(total_probe_calls(), 5);  // three, ten, broken, Bell, mp3
}

// Tiles a to d reach one file directly, through a link and through a ".." path, and must share a
// single decode. The test needs a case-sensitive file system, since elsewhere writing "intro.wav"
// would overwrite the tone in "Intro.wav".
TEST_F(PreflightTest, DecodesEachDistinctFileOncePerRun) {
  fs::create_directories(dir_ / "show");
  const fs::path intro = dir_ / "show" / "Intro.wav";
  const fs::path ogg = dir_ / "show" / "outro.ogg";
  make_tone(intro, 2.0);
  make_tone(ogg, 1.0);
  fs::create_symlink(intro, dir_ / "alias.wav");
  // A different file whose name differs only in case: decoded on its own.
  testing::write_file_bytes(dir_ / "show" / "intro.wav", "not audio");

  // Tile b starts at 0.5 s, so it shares the decoded length of 2.00 s but has a segment of its
  // own, 1.50 s. Sharing a decode must not share the judgement.
  const Project project = project_of({
      tile("a", intro),
      tile("b", intro, 0.5),
      tile("c", dir_ / "alias.wav"),
      tile("d", dir_ / "show" / ".." / "show" / "Intro.wav"),
      tile("e", ogg),
      tile("f", ogg),
      tile("g", dir_ / "show" / "intro.wav"),
  });
  const auto rows = check_project(project, resolve_, counting_probe());
  ASSERT_EQ(rows.size(), 7u);
  // The whole map is compared, so an extra entry for the link or the ".." spelling fails the test
  // just as a second decode would.
  EXPECT_EQ(probe_calls_, (std::map<std::string, int>{
                              {intro.string(), 1}, {ogg.string(), 1}, {(dir_ / "show" / "intro.wav").string(), 1}}));
  for (int i : {0, 2, 3}) EXPECT_EQ(rows[i].detail, ready("2.00", "2.00")) << i;
  EXPECT_EQ(rows[1].detail, ready("1.50", "2.00"));
  // No exact length is assumed for the Ogg file. The two tiles that share it must agree with each
  // other and be ready.
  EXPECT_EQ(rows[4].detail, rows[5].detail);
  EXPECT_EQ(rows[4].status, "ready");
  EXPECT_EQ(rows[6].status, "error");
}

// A raised level is a warning only on audio that already reaches full scale;
// the peaks of a file are read once however many tiles raise it.
TEST_F(PreflightTest, RaisedLevelOnFullScaleAudioMayClip) {
  const fs::path loud = dir_ / "loud.wav";
  const fs::path quiet = dir_ / "quiet.wav";
  // A square wave sits at its extremes all the time, so this file reaches full scale, and 2 s of
  // it at a low rate are enough.
  testing::run_program({"sox", "-q", "-r", "8000", "-c", "1", "-n", "-b", "16", loud.string(), "synth", "2",
                        "square", "100"});
  make_tone(quiet, 2.0);  // half scale
  // Takes the tile by value and returns the changed copy, so it can wrap tile() inside the list.
  const auto with_gain = [](AudioTile t, double gain_db) {
    t.gain_db = gain_db;
    return t;
  };
  // The quiet tile is the telling one: +6 dB multiplies half scale by about 1.995, which ends just
  // under full scale, and it must stay ready. Unity and lowered levels on the loud file are ready
  // too.
  const Project project = project_of({
      with_gain(tile("loud boosted", loud), 3.0),
      with_gain(tile("loud boosted again", loud), 0.5),
      with_gain(tile("loud at unity", loud), 0.0),
      with_gain(tile("loud lowered", loud), -6.0),
      with_gain(tile("quiet boosted", quiet), 6.0),
      with_gain(tile("loud, long fades", loud, 0.0, std::nullopt, 1.5, 1.0), 1.0),
  });
  std::map<std::string, int> peak_calls;
  const PeakProbe counting_peaks = [&](const std::string& path, const CancelCheck& cancelled) {
    ++peak_calls[path];
    return largest_sample_probe(path, cancelled);
  };
  // The empty braces stand for no cancel check, so the run goes through to the end.
  const auto rows = check_project(project, resolve_, full_decode_probe, {}, counting_peaks);
  ASSERT_EQ(rows.size(), 6u);
  const std::string clip = " dB may clip: this audio already reaches full scale.";
  EXPECT_EQ(rows[0].status, "warning");
  EXPECT_EQ(rows[0].detail, "Level +3.0" + clip);
  EXPECT_EQ(rows[1].detail, "Level +0.5" + clip);
  EXPECT_EQ(rows[2].detail, ready("2.00", "2.00"));
  EXPECT_EQ(rows[3].detail, ready("2.00", "2.00"));
  EXPECT_EQ(rows[4].status, "ready");
  EXPECT_EQ(rows[5].status, "warning");
  // Fades of 1.5 + 1.0 = 2.5 s exceed the 2 s cue, and the level is raised as well. Both findings
  // share one row, the fade sentence first and a space between them.
  EXPECT_EQ(rows[5].detail, "Fades exceed the cue segment and will be shortened during playback. Level +1.0" + clip);
  // The quiet file is read once too, because only its peak can show that the raised level is
  // harmless there.
  EXPECT_EQ(peak_calls, (std::map<std::string, int>{{loud.string(), 1}, {quiet.string(), 1}}));
}

// Loudness is judged from what the peak cache measured: with Even loudness on,
// tiles not yet measured are listed; with it off, tiles far from the
// project's median are. Only ever warnings.
TEST_F(PreflightTest, LoudnessWarnsOfUnmeasuredOrOutlyingTilesNeverFails) {
  // Writes a 2 s mono tone at the given level. -D keeps sox from adding dither. The expected texts
  // below give the same figure in LUFS as the level asked for here, so the numbers in the file
  // list can be read as loudness.
  const auto sine = [&](const std::string& name, double dbfs) {
    const fs::path path = dir_ / name;
    testing::run_program({"sox", "-q", "-D", "-n", "-r", "44100", "-c", "1", "-b", "24", path.string(), "synth", "2",
                          "sine", "1000", "vol", std::to_string(dbfs) + "dB"});
    return path;
  };
  const PeakCache cache(PeakCache::folder_in(dir_ / "data"));
  // The flag says whether a file is measured into the cache beforehand. Only f.wav is left out, so
  // it is the one tile that can be reported as not measured.
  const std::vector<std::pair<fs::path, bool>> files = {
      {sine("a.wav", -20.0), true}, {sine("b.wav", -21.0), true}, {sine("c.wav", -19.0), true},
      {sine("d.wav", -9.8), true},  {sine("e.wav", -30.0), true}, {sine("f.wav", -20.0), false}};
  std::vector<AudioTile> tiles;
  for (const auto& [file, measure] : files) {
    tiles.push_back(tile(file.stem().string(), file));
    // Measured over a default ClipSpan and later looked up with the tile's start of 0.0 and open
    // end. The two have to mean the same span, or every tile would look unmeasured.
    if (measure) ASSERT_TRUE(cache.load_or_compute(file, {}, ClipSpan{}).loudness);
  }
  tiles.push_back(AudioTile{});  // empty: not judged
  // This looks up what the cache already holds. If it measured on demand, f.wav would get a value
  // and the unmeasured case could not arise.
  const LoudnessProbe from_cache = [&](const std::string& path, const AudioTile& t) {
    return cache.load_loudness(path, ClipSpan{t.clip_start, t.clip_end});
  };
  // The measured values in order are -30, -21, -20, -19 and -9.8, so the median is -20. Tiles 4
  // and 5 lie 10.2 above and 10 below it, the others at most 1 away. The texts use the minus sign
  // U+2212, not a hyphen.
  const std::string louder = "Tile 4 is much louder than the other cues (\u22129.8 LUFS).";
  const std::string quieter = "Tile 5 is much quieter than the other cues (\u221230.0 LUFS).";
  const std::string unmeasured = "Loudness not measured yet: this cue plays at its own level until it is.";
  const std::string fine = ready("2.00", "2.00");
  struct Case {
    const char* name;
    std::optional<double> target;
    // How many tiles to take from the front of the list; details holds one expected text for each
    // of them.
    std::size_t tiles;
    std::vector<std::string> details;
  };
  // With a target set, the far-off tiles 4 and 5 are no longer reported and only the unmeasured
  // one is. With no target it is the reverse. Two measured tiles 1 apart give no finding.
  const std::vector<Case> cases = {
      {"off: outliers from the median", std::nullopt, 7, {fine, fine, fine, louder, quieter, fine, EMPTY}},
      {"on: unmeasured tiles", -18.0, 7, {fine, fine, fine, fine, fine, unmeasured, EMPTY}},
      {"off with two measured tiles: no median to judge by", std::nullopt, 2, {fine, fine}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes a prefix, so the remaining tiles keep their positions and the "Tile 4" in the messages
    // stays right.
    Project project = project_of(std::vector<AudioTile>(tiles.begin(), tiles.begin() + c.tiles));
    project.loudness_target_lufs = c.target;
    const auto rows = check_project(project, resolve_, full_decode_probe, {}, largest_sample_probe, from_cache);
    ASSERT_EQ(rows.size(), c.details.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].detail, c.details[i]) << "tile " << i + 1;
      EXPECT_NE(rows[i].status, "error");
      // The empty tile keeps its own status, so the warning is demanded only where a loudness
      // sentence is expected.
      if (c.details[i] != fine && c.details[i] != EMPTY) EXPECT_EQ(rows[i].status, "warning");
    }
  }
}

// All tiles start as copies of one ready tile, so each difference in the result comes from its
// link or from a change made below.
TEST_F(PreflightTest, FollowUpChainsAreJudgedOnFirstPassStatuses) {
  const fs::path good = dir_ / "good.wav";
  make_tone(good, 1.0);
  std::vector<AudioTile> tiles(12, tile("", good));
  for (int i = 0; i < 12; ++i) tiles[i].label = "T" + std::to_string(i + 1);
  // Takes zero-based positions, while the remarks beside the calls and the messages count tiles
  // from one.
  auto link = [&](int from, int to) { tiles[from].next_tile_index = to; };
  link(0, 1);  // 1 -> 2 -> 1: a cycle for both
  link(1, 0);
  // Replacing the tile also wipes the label "T4" set above, so its row has to fall back to "Tile
  // 4".
  tiles[3] = AudioTile{};  // the empty, unlabelled tile at position 3
  link(2, 3);
  link(4, 2);  // 5 -> 3 -> 4: named after tile 4, the first-pass culprit, not tile 3
  link(5, 6);  // 6 -> 7, which loops: sound even with a stale follow-up on 7
  // A looping tile ends the chain: its own follow-up to the empty tile is ignored, and both it and
  // the tile leading to it remain ready.
  tiles[6].loop_enabled = true;
  tiles[6].next_tile_index = 3;
  link(7, 40);  // outside the list
  // A negative index is not read as "no follow-up"; it is reported like one past the end of the
  // list.
  link(8, -1);
  link(9, 10);  // 10 -> 11, which is in error itself
  tiles[10].file_path = (dir_ / "gone.wav").string();
  link(10, 3);  // an error row keeps its own detail
  // A tile that follows itself is the shortest cycle.
  link(11, 11);

  // project_of receives a copy, so tiles is still whole for the path comparison at the end.
  const auto rows = check_project(project_of(tiles), resolve_, counting_probe());
  ASSERT_EQ(rows.size(), 12u);
  // The first "Tile 4" is the position and the one in brackets is the label, which is the same
  // only because that tile has none. Compare "Tile 11 (T11)" below.
  const std::string reaches_4 =
      "Follow-up reaches Tile 4 (Tile 4), which is not ready: " + EMPTY;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"error", CYCLE},
      {"error", CYCLE},
      {"error", reaches_4},
      {"empty", EMPTY},
      {"error", reaches_4},
      {"ready", ready("1.00", "1.00")},
      {"ready", ready("1.00", "1.00")},
      {"error", UNAVAILABLE},
      {"error", UNAVAILABLE},
      {"error", "Follow-up reaches Tile 11 (T11), which is not ready: " + MISSING},
      {"error", MISSING},
      {"error", CYCLE},
  };
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].status, expected[i].first);
    EXPECT_EQ(rows[i].detail, expected[i].second);
    EXPECT_EQ(rows[i].label, i == 3 ? "Tile 4" : "T" + std::to_string(i + 1));
    EXPECT_EQ(rows[i].file_path, project_of(tiles).tiles[i].file_path);
  }
  // Ten tiles use good.wav and share one decode. The empty tile and the missing file never reach
  // the probe.
  EXPECT_EQ(total_probe_calls(), 1);
}

// The empty tile stands between the short and the long file, so its finished row has to survive
// the cancellation as well.
TEST_F(PreflightTest, CancelDuringDecodeReturnsOnlyFinishedTiles) {
  const fs::path short_file = dir_ / "short.wav";
  const fs::path long_file = dir_ / "long.wav";
  const fs::path later = dir_ / "later.wav";
  make_tone(short_file, 1.0);
  make_tone(long_file, 60.0, 2, 44100);  // about 160 blocks of decoding
  make_tone(later, 1.0);
  const Project project =
      project_of({tile("first", short_file), AudioTile{}, tile("long", long_file), tile("later", later)});

  // The operator closes the dialog a few blocks into the long decode.
  std::string decoding;
  int polls_in_long = 0;
  MediaProbeResult long_result;
  bool closed = false;
  CancelCheck cancelled = [&] {
    // Polls count only while the long file is being decoded, since the left side of && is false
    // otherwise. The fifth one sets closed, and the same call already returns true.
    if (decoding == long_file.string() && ++polls_in_long == 5) closed = true;
    return closed;
  };
  MediaProbe probe = [&](const std::string& path, const CancelCheck& c) {
    // Marks the file in progress for the cancel check above; clearing it after the decode keeps
    // polls between files out of the count.
    decoding = path;
    ++probe_calls_[path];
    auto result = full_decode_probe(path, c);
    // Kept here because a cancelled decode leaves no row from which its message could be read.
    if (path == long_file.string()) long_result = result;
    decoding.clear();
    return result;
  };

  const auto rows = check_project(project, resolve_, probe, cancelled);
  // The interrupted tile gets no row at all, so a cancelled decode cannot be mistaken for a
  // damaged file.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].status, "ready");
  EXPECT_EQ(rows[1].status, "empty");
  EXPECT_EQ(long_result.message, "Audio check cancelled.");
  EXPECT_EQ(polls_in_long, 5);  // the decode stopped at the first poll after the close
  EXPECT_EQ(probe_calls_.count(later.string()), 0u);

  // Closed before the run: nothing is decoded and no row is made.
  probe_calls_.clear();
  EXPECT_TRUE(check_project(project, resolve_, counting_probe(), [] { return true; }).empty());
  EXPECT_EQ(total_probe_calls(), 0);
}

TEST_F(PreflightTest, ProbeFailuresBecomeErrorRows) {
  const fs::path a = dir_ / "a.wav";
  const fs::path b = dir_ / "b.wav";
  make_tone(a, 1.0);
  make_tone(b, 1.0);
  // The real decode runs, then the wrapper fails as a damaged decoder might.
  MediaProbe failing = [&](const std::string& path, const CancelCheck& c) -> MediaProbeResult {
    full_decode_probe(path, c);
    // The text of an IoError is shown to the operator as it stands, while the std::runtime_error
    // thrown for b.wav ends in the general sentence.
    if (path == a.string()) throw IoError("Disk went away.");
    throw std::runtime_error("");
  };
  const auto rows = check_project(project_of({tile("a", a), tile("b", b), tile("a again", a)}),
                                  resolve_, failing);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].detail, "Disk went away.");
  EXPECT_EQ(rows[1].detail, "The audio could not be decoded.");
  EXPECT_EQ(rows[2].detail, "Disk went away.");  // the failure is cached like a length
  for (const auto& r : rows) EXPECT_EQ(r.status, "error");
}

// The test has to tell a refusal from a hang, so the check runs on another thread with a time
// limit, and a real file at the end shows that the run carries on.
TEST_F(PreflightTest, PipesAndDevicesAreMissingFilesNeverOpened) {
  const fs::path pipe = dir_ / "pipe.wav";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path linked = dir_ / "linked device.wav";
  // The link leads to a character device, so looking only at whether the target exists would not
  // be enough to reject it.
  fs::create_symlink("/dev/ptmx", linked);
  const fs::path real = dir_ / "real.wav";
  make_tone(real, 1.0);
  // A decode that reached the FIFO would wait for a writer for good; the
  // guard lets it go so a failing run ends.
  auto rows = std::async(std::launch::async, [&] {
    return check_project(project_of({tile("pipe", pipe), tile("device", linked), tile("real", real)}),
                         resolve_, counting_probe());
  });
  // The future from std::async waits for its thread when destroyed, so merely leaving the test
  // here would hang as well. The reader has to be released first.
  if (rows.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // With O_NONBLOCK the open fails at once if nobody is reading the pipe. If the check is stuck
    // there, opening and closing the writing end lets it go on to end of file.
    const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    FAIL() << "the check blocked on a FIFO";
  }
  const std::vector<CueCheck> checked = rows.get();
  ASSERT_EQ(checked.size(), 3u);
  for (int i : {0, 1}) {
    EXPECT_EQ(checked[i].status, "error");
    EXPECT_EQ(checked[i].detail, "Audio file is missing. Choose Relink file or Find in folder.");
  }
  EXPECT_EQ(checked[2].status, "ready");
  // Only the real file may appear: the pipe and the device have to be rejected before the probe is
  // called.
  EXPECT_EQ(probe_calls_, (std::map<std::string, int>{{real.string(), 1}}));
}

// ------------------------------------------------------------ relink search

class RelinkTest : public ::testing::Test {
 protected:
  // Builds two real matches for "intro.wav" below the search folder, differing in case, and places
  // further matches where only links lead. bell.ogg can be reached through links alone, so a
  // search that followed them would give itself away.
  void SetUp() override {
    root_ = dir_ / "search";
    outside_ = dir_ / "outside";
    for (const auto& d : {root_ / "a", root_ / "B" / "sub", root_ / "c", outside_}) {
      fs::create_directories(d);
    }
    for (const auto& f : {root_ / "a" / "INTRO.wav", root_ / "B" / "sub" / "intro.wav",
                          root_ / "a" / "other.wav", outside_ / "intro.wav", outside_ / "bell.ogg",
                          dir_ / "present.wav"}) {
      testing::write_file_bytes(f, "x");
    }
    fs::create_directory_symlink(outside_, root_ / "linked");
    fs::create_symlink(outside_ / "intro.wav", root_ / "c" / "intro.wav");
    fs::create_symlink(outside_ / "bell.ogg", root_ / "c" / "Bell.ogg");
  }

  // Positions 0, 1, 4 and 5 are missing, 2 exists and 3 is empty. The first path uses backslashes,
  // so its file name has to be split off by Windows rules even on a system where a backslash is an
  // ordinary character.
  Project show() const {
    return project_of({
        tile("intro", "C:\\Show\\Intro.WAV"),
        tile("intro too", dir_ / "moved" / "intro.wav"),
        tile("present", dir_ / "present.wav"),
        AudioTile{},
        tile("bell", dir_ / "moved" / "bell.ogg"),
        tile("managed", "managed://not-a-valid-reference.wav"),
    });
  }

  RelinkCandidates search(const fs::path& folder, const CancelCheck& cancelled = {},
                          const FolderVisitHook& hook = {}) {
    return find_relink_candidates(show(), resolve_, folder, cancelled, hook);
  }

  // Only an IoError with this exact text passes. Any other exception leaves the helper and fails
  // the test.
  void expect_refused(const fs::path& folder, const std::string& message) {
    SCOPED_TRACE(folder.string());
    try {
      search(folder);
      ADD_FAILURE() << "accepted";
    } catch (const IoError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }

  TempDir dir_;
  fs::path root_;
  fs::path outside_;
  // Plain absolute paths only; a managed reference that is not well formed
  // resolves to nothing, as the store does.
  AudioResolver resolve_ = [](std::string_view ref) -> std::optional<fs::path> {
    if (ref.rfind("managed://", 0) == 0 || ref.rfind("C:", 0) == 0) return std::nullopt;
    // The path is returned without a look at the disk, so the search itself has to find out
    // whether the file is there.
    return fs::path(ref);
  };
};

TEST_F(RelinkTest, FindsCaseVariantsAndNeverFollowsLinks) {
  const auto found = search(root_);
  const std::vector<fs::path> intro = {root_ / "a" / "INTRO.wav", root_ / "B" / "sub" / "intro.wav"};
  // A missing tile without a match keeps an entry with an empty list, while present and empty
  // tiles have none. "a" comes before "B", which plain byte order would reverse.
  EXPECT_EQ(found, (RelinkCandidates{{0, intro}, {1, intro}, {4, {}}, {5, {}}}));

  // The same tree named with a trailing separator gives the same paths below it.
  EXPECT_EQ(search(root_.string() + "/").at(0).size(), 2u);
}

// Imported audio is stored under its digest: the name the operator knows
// is searched too, beside the stored one, never twice for the same name, and
// a name that cannot be read leaves the stored one.
TEST_F(RelinkTest, FindsAMissingFileByTheNameItIsKnownBy) {
  const KnownFileName known = [](const std::string& reference, const std::optional<fs::path>&)
      -> std::optional<std::string> {
    // This reference alone gives the search nothing to match, as the empty list in the previous
    // test shows; the known name brings both intro files.
    if (reference == "managed://not-a-valid-reference.wav") return "Intro.wav";
    if (reference.ends_with("bell.ogg")) return "BELL.OGG";  // the same name, once
    // Applies to tile 1 only, since the comparison is case-sensitive and tile 0 ends in
    // "Intro.WAV". The exception must not end the search: tile 1 is still found by its stored
    // name.
    if (reference.ends_with("intro.wav")) throw std::runtime_error("unreadable names");
    return std::nullopt;
  };
  const auto found = find_relink_candidates(show(), resolve_, root_, {}, {}, known);
  const std::vector<fs::path> intro = {root_ / "a" / "INTRO.wav", root_ / "B" / "sub" / "intro.wav"};
  EXPECT_EQ(found, (RelinkCandidates{{0, intro}, {1, intro}, {4, {}}, {5, intro}}));
}

// The grid carries the file findings of a check, not its timing or chain ones.
TEST(CueCheckFileFault, OnlyErrorsAboutTheFileItself) {
  // The unfamiliar sentence "Format not recognised." counts as a file fault, so unknown error
  // texts fall on that side. The follow-up case ends with a file sentence about another tile, so
  // looking for that text anywhere in the detail would be wrong.
  const struct {
    const char* status;
    const char* detail;
    bool file_fault;
  } cases[] = {
      {"error", "Audio file is missing. Choose Relink file or Find in folder.", true},
      {"error", "The audio could not be decoded.", true},
      {"error", "Format not recognised.", true},
      {"error", "Cue timing contains invalid values. Edit this tile.", false},
      {"error", "Cue trim is outside the audio duration (3.000s). Edit this tile.", false},
      {"error", "Follow-up points to an unavailable tile.", false},
      {"error", "Follow-up reaches Tile 2 (Bell), which is not ready: The audio could not be decoded.", false},
      {"warning", "Fades exceed the cue segment and will be shortened during playback.", false},
      {"ready", "Ready", false},
      {"empty", "No audio assigned; this tile will not play.", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cue_check_file_fault(CueCheck{0, "T", c.status, c.detail, "/x.wav"}), c.file_fault) << c.detail;
  }
}

TEST_F(RelinkTest, RefusesLinkedOrMissingFolders) {
  fs::create_directory_symlink(root_, dir_ / "root-link");
  expect_refused(dir_ / "root-link", BAD_FOLDER);
  // A trailing slash makes the system follow the link, so the path then looks like a real folder.
  // The link has to be recognised all the same.
  expect_refused((dir_ / "root-link").string() + "/", BAD_FOLDER);
  expect_refused(dir_ / "no-such-folder", BAD_FOLDER);
  expect_refused(dir_ / "present.wav", BAD_FOLDER);
}

TEST_F(RelinkTest, NothingMissingMeansNoWalk) {
  int listed = 0;
  const Project all_present = project_of({tile("present", dir_ / "present.wav"), AudioTile{}});
  EXPECT_TRUE(find_relink_candidates(all_present, resolve_, root_, {},
                                     [&](const fs::path&) { ++listed; })
                  .empty());
  // The hook runs for every folder visited, so zero calls prove that the tree was not touched.
  EXPECT_EQ(listed, 0);
}

TEST_F(RelinkTest, FolderThatCannotBeListedStopsTheSearch) {
  std::vector<fs::path> visited;
  auto vanish = [&](const fs::path& folder) {
    visited.push_back(folder);
    // The hook is called before a folder is listed, so removing it here makes the listing that
    // follows fail.
    if (folder.filename() == "sub") fs::remove_all(folder);
  };
  try {
    // The search has to throw instead of returning what it found so far, because a partial list
    // would look complete.
    search(root_, {}, vanish);
    ADD_FAILURE() << "a vanished folder was ignored";
  } catch (const IoError& e) {
    EXPECT_EQ(std::string(e.what()), "Could not search the entire folder: No such file or directory");
  }
  // Top-down, subfolders in case-folded order, links never entered.
  EXPECT_EQ(visited, (std::vector<fs::path>{root_, root_ / "a", root_ / "B", root_ / "B" / "sub"}));
}

TEST_F(RelinkTest, CancelDuringTheWalkGivesNothing) {
  bool closed = false;
  const auto found = search(root_, [&] { return closed; },
                            [&](const fs::path& folder) {
                              // By now "a" has been searched and holds a match, so the empty
                              // result shows that partial finds are dropped.
                              if (folder.filename() == "B") closed = true;
                            });
  EXPECT_TRUE(found.empty());
}

}  // namespace
}  // namespace vantrel
