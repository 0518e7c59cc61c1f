// Export and import of portable backups against real ZIP tools (Info-ZIP
// zip/unzip and Python's zipfile) and real audio encoders.
#include <gtest/gtest.h>

#include <fstream>

#include "portable_backup_support.h"

namespace vantrel {
namespace {

using namespace vantrel::testing;
namespace fs = std::filesystem;

// ------------------------------------------------------------ audio structure

// Little-endian helpers for the structural cases, which are about byte layout
// and so are written out byte by byte.
std::string le32_bytes(std::uint32_t v) {
  // The braced list of chars builds a string of exactly four bytes, so zero bytes are kept. For
  // example, 100 becomes 64 00 00 00 in hex.
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF), static_cast<char>((v >> 16) & 0xFF),
          static_cast<char>((v >> 24) & 0xFF)};
}

// The explicit length of 16 is needed because the literal holds zero bytes, and a plain C string
// would end at the first of them. With its 8-byte header the chunk takes 24 bytes.
std::string fmt_chunk() {
  return "fmt " + le32_bytes(16) + std::string("\x01\x00\x01\x00\x44\xAC\x00\x00\x88\x58\x01\x00\x02\x00\x10\x00", 16);
}

// RIFF header whose declared length covers `body` exactly (plus `extra_declared`).
std::string riff(const std::string& body, int extra_declared = 0) {
  // The extra 4 counts the "WAVE" tag, which lies inside the declared length, while "RIFF" and the
  // length field do not. A format chunk (24 bytes) plus an empty data chunk (8) declares 36 and
  // makes a 44-byte file. A positive extra_declared makes the header promise bytes that the file
  // lacks.
  return "RIFF" + le32_bytes(static_cast<std::uint32_t>(4 + body.size() + extra_declared)) + "WAVE" + body;
}

// RIFF chunks start on even offsets, so an odd-sized one is followed by a pad byte that its size
// field does not count. The caller chooses the pad separately from the size, which lets a case
// leave it out on purpose.
std::string data_chunk(std::uint32_t size, bool pad) {
  return "data" + le32_bytes(size) + std::string(size, '\x01') + (pad ? std::string(1, '\0') : "");
}

// This is a frame header alone, so each case appends its own filler. How much follows matters: 4 +
// 19 bytes is expected to be refused and 4 + 20 accepted.
const std::string MP3_FRAME = std::string("\xFF\xFB\x90\x64", 4);  // MPEG-1 layer III, 128 kb/s, 44.1 kHz

TEST(ValidateAudioFile, AcceptsFilesMadeByRealEncoders) {
  TempDir dir;
  const AudioSet set = make_audio_set(dir.path(), "tone");
  // lame writes an ID3v2 tag in front of the frames when asked to.
  const fs::path tagged = dir / "tagged.mp3";
  must_run({"lame", "--quiet", "--add-id3v2", "--tt", "Walk In", set.wav.string(), tagged.string()});
  const fs::path stereo = make_tone_wav(dir / "stereo.wav", {{0.2, 0.3, 880.0}}, 48000, 2);
  // The upper-case extension checks that the file kind is chosen without regard to case.
  const fs::path upper = dir / "LOUD.WAV";
  fs::copy_file(set.wav, upper);
  for (const fs::path& path : {set.wav, set.mp3, set.ogg, tagged, stereo, upper}) {
    SCOPED_TRACE(path.filename().string());
    EXPECT_NO_THROW(validate_audio_file(path));
  }
}

// Runs a table of small hand-built files through the validator, many of them one change away from
// a well-formed file, and compares the exact refusal text. The Ogg cases start from real encoder
// output instead of hand-written bytes.
TEST(ValidateAudioFile, JudgesContainerStructure) {
  TempDir dir;
  const AudioSet set = make_audio_set(dir.path(), "tone");
  const std::string ogg = read_file_bytes(set.ogg);
  // The last page's header-type byte sits at offset 5 of the last "OggS".
  std::string ogg_open_end = ogg;
  // Bit 0x04 of the header type marks the last page of an Ogg stream. Clearing it leaves a file
  // whose length is unchanged but whose stream never ends.
  ogg_open_end[ogg.rfind("OggS") + 5] &= static_cast<char>(~0x04);
  // An ID3v2 tag has a 10-byte header whose size field counts only what follows it. Here the size
  // is 10 and ten zero bytes follow, so audio could begin at offset 20 at the earliest.
  const std::string id3_header = std::string("ID3\x04\x00\x00\x00\x00\x00\x0A", 10) + std::string(10, '\0');

  // The name is also the name of the file written to disk, so its extension decides which format
  // the bytes are judged as.
  struct Case {
    std::string name;
    std::string bytes;
    bool valid;
  };
  // The near pairs mark the limits. Four stray bytes inside the RIFF length are refused because
  // they cannot hold an 8-byte chunk header, yet four bytes after that length are accepted. In the
  // footer case the tag size is 0, but flag 0x10 announces ten more bytes that the size does not
  // count. The bad size contains 0x80, while ID3v2 size bytes may use only their low seven bits.
  // The last case puts a good frame behind 65536 zero bytes, which is too far in to be found.
  const std::vector<Case> cases = {
      {"empty-data.wav", riff(fmt_chunk() + data_chunk(0, false)), false},  // the 44-byte file
      {"two-bytes.wav", riff(fmt_chunk() + data_chunk(2, false)), true},
      {"odd-no-pad.wav", riff(fmt_chunk() + data_chunk(1, false)), false},
      {"odd-padded.wav", riff(fmt_chunk() + data_chunk(1, true)), true},
      {"no-fmt.wav", riff(data_chunk(2, false)), false},
      {"short-fmt.wav", riff("fmt " + le32_bytes(14) + std::string(14, '\0') + data_chunk(2, false)), false},
      {"chunk-past-end.wav", riff(fmt_chunk() + "data" + le32_bytes(100) + "ab"), false},
      {"declared-past-file.wav", riff(fmt_chunk() + data_chunk(2, false), 8), false},
      {"trailing-scrap.wav", riff(fmt_chunk() + data_chunk(2, false) + "LIST"), false},
      {"extra-chunk.wav", riff(fmt_chunk() + "LIST" + le32_bytes(3) + "abc" + std::string(1, '\0') +
                               data_chunk(2, false)),
       true},
      {"bytes-after-riff.wav", riff(fmt_chunk() + data_chunk(2, false)) + "tail", true},
      {"not-riff.wav", "RIFX" + riff(fmt_chunk() + data_chunk(2, false)).substr(4), false},
      {"short.wav", "RIFF", false},
      {"real.ogg", ogg, true},
      {"open-end.ogg", ogg_open_end, false},
      {"truncated.ogg", ogg.substr(0, ogg.size() - 1), false},
      {"bad-version.ogg", ogg.substr(0, 4) + '\x01' + ogg.substr(5), false},
      {"id3-only.mp3", id3_header, false},
      {"id3-then-frame.mp3", id3_header + MP3_FRAME + std::string(20, '\0'), true},
      {"id3-footer.mp3", std::string("ID3\x04\x00\x10\x00\x00\x00\x00", 10) + std::string(10, '\0') + MP3_FRAME +
                             std::string(20, '\0'),
       true},
      {"id3-bad-size.mp3", std::string("ID3\x04\x00\x00\x00\x00\x80\x00", 10) + MP3_FRAME + std::string(40, '\0'),
       false},
      {"frame-23-bytes.mp3", std::string(5, '\0') + MP3_FRAME + std::string(19, '\0'), false},
      {"frame-24-bytes.mp3", std::string(5, '\0') + MP3_FRAME + std::string(20, '\0'), true},
      {"reserved-version.mp3", std::string("\xFF\xEB\x90\x64", 4) + std::string(40, '\0'), false},
      {"free-bitrate.mp3", std::string("\xFF\xFB\x00\x64", 4) + std::string(40, '\0'), false},
      {"bad-rate.mp3", std::string("\xFF\xFB\x9C\x64", 4) + std::string(40, '\0'), false},
      {"frame-beyond-window.mp3", std::string(65536, '\0') + MP3_FRAME + std::string(40, '\0'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.name;
    write_file_bytes(path, c.bytes);
    // extension() includes the dot, and substr(1) drops it. Each case name needs an extension,
    // since substr(1) on an empty string throws.
    const std::string ext = path.extension().string().substr(1);
    std::string upper;
    // toupper is undefined for negative values other than EOF, and a plain char may be negative,
    // hence the cast to unsigned char first.
    for (char ch : ext) upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
    const std::string refusal = "'" + c.name + "' does not contain a readable " + upper +
                                " file. Replace or repair it before making a portable backup.";
    // Both outcomes are compared as text, with "(no refusal)" standing for success, so a failure
    // shows the message that was actually given.
    EXPECT_EQ(refusal_of([&] { validate_audio_file(path); }), c.valid ? "(no refusal)" : refusal);
  }
}

TEST(ValidateAudioFile, NamesTheFileAndItsKindInRefusals) {
  TempDir dir;
  const AudioSet set = make_audio_set(dir.path(), "tone");
  // The copies hold valid WAV bytes, so only the name can cause the refusal. The message takes its
  // kind from the extension and falls back to "audio" when there is none.
  fs::copy_file(set.wav, dir / "cue.flac");
  fs::copy_file(set.wav, dir / "cue");
  fs::copy_file(set.wav, dir / "cue.mp3");  // WAV bytes under an MP3 name
  write_file_bytes(dir / "empty.wav", "");
  {
    // The inner block closes the stream, and so flushes it, before the file is resized by path
    // below.
    std::ofstream big(dir / "big.wav", std::ios::binary);
    big << riff(fmt_chunk() + data_chunk(2, false));
  }
  // One byte over the limit is the smallest size that must fail. The file still begins with a
  // well-formed WAV, and bytes after the RIFF length are allowed, so size is the only ground for
  // refusing it.
  fs::resize_file(dir / "big.wav", MAX_AUDIO_BYTES + 1);  // sparse
  const std::string repair = " Replace or repair it before making a portable backup.";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cue.flac", "'cue.flac' does not contain a readable FLAC file." + repair},
      {"cue", "'cue' does not contain a readable audio file." + repair},
      {"cue.mp3", "'cue.mp3' does not contain a readable MP3 file." + repair},
      {"empty.wav", "'empty.wav' is empty or exceeds the 512 MiB audio-file limit."},
      {"big.wav", "'big.wav' is empty or exceeds the 512 MiB audio-file limit."},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(refusal_of([&] { validate_audio_file(dir / name); }), expected);
  }
  // A missing file is expected as an IoError and not as a message about its contents.
  EXPECT_THROW(validate_audio_file(dir / "absent.wav"), IoError);
}

// ------------------------------------------------------------ round trip

// A project using real files: two tiles share one WAV, a second WAV file has
// the same bytes, an MP3 and an OGG, one tile without audio, one unlabelled.
struct ShowFixture {
  // Members are initialised in declaration order, so the folder must stay first: the audio set and
  // the twin path are built from it. It is also destroyed last.
  TempDir dir;
  // The name given here becomes the label of the unlabelled tile, so the tests that expect "Walk
  // In" depend on it.
  AudioSet set = make_audio_set(dir.path(), "Walk In");
  fs::path twin = dir / "twin.wav";
  Project project;

  ShowFixture() {
    fs::copy_file(set.wav, twin);
    // Paths map to tiles by position: 0 to 2 are WAV, 3 is MP3, 4 is OGG and 5 has no audio. The
    // tests rely on these indexes.
    project = project_with_files({set.wav.string(), set.wav.string(), twin.string(), set.mp3.string(),
                                  set.ogg.string(), ""});
    project.tiles[0].label = "Doors";
    project.tiles[1].label = "Doors again";
    project.tiles[2].label = "Twin";
    project.tiles[3].label = "";  // gets "Walk In" from the file name
    project.tiles[4].label = "Ogg cue";
    project.tiles[5].label = "Spare";
    // These settings give the round trip something to lose, as each must come back unchanged on
    // the same tile.
    project.tiles[0].fade_in = 1.5;
    project.tiles[0].next_tile_index = 4;
    project.tiles[4].loop_enabled = true;
    project.tiles[3].clip_end = 0.25;
  }
};

// Reads the member with Python's zipfile, so the archive is checked by a reader independent of the
// code under test. EXPECT is used because gtest's ASSERT macros work only in functions returning
// void.
Json member_json(const fs::path& archive, const std::string& name) {
  const PythonResult r = run_python(
      "import sys, zipfile\nsys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))\n",
      {archive.string(), name});
  EXPECT_EQ(r.exit_code, 0);
  return parse_json(r.out, false);
}

TEST(PortableExport, WritesTheFormatThatOtherReadersAccept) {
  ShowFixture show;
  const Project before = show.project;
  // Nothing in this test creates the "out" folder, so the export has to make the missing parent
  // itself.
  const fs::path target = show.dir / "out" / "Show.vantrel.zip";
  export_portable_project(show.project, target, plain_resolver);
  EXPECT_EQ(show.project, before) << "the export must not change the project";

  // Both tools read each member back and verify its CRC, so a zero exit code covers the data as
  // well as the directory.
  EXPECT_EQ(run_command({"unzip", "-t", target.string()}).exit_code, 0);
  EXPECT_EQ(run_command({"python3", "-m", "zipfile", "-t", target.string()}).exit_code, 0);

  // Member order, methods, modes, ZIP64 extra fields in the local headers of
  // the audio members, and the JSON members' exact bytes.
  const PythonResult layout = run_python(R"PY(
import sys, zipfile, struct
z = zipfile.ZipFile(sys.argv[1])
raw = open(sys.argv[1], 'rb').read()
for i in z.infolist():
    off = i.header_offset
    n, m = struct.unpack('<HH', raw[off + 26:off + 30])
    extra = raw[off + 30 + n:off + 30 + n + m]
    ids = []
    while len(extra) >= 4:
        hid, hl = struct.unpack('<HH', extra[:4]); ids.append(hid); extra = extra[4 + hl:]
    print(i.filename, i.compress_type, oct(i.external_attr >> 16), 1 in ids)
)PY",
                                         {target.string()});
  ASSERT_EQ(layout.exit_code, 0);
  const std::string wav_sha = file_sha256(show.set.wav);
  const std::string mp3_sha = file_sha256(show.set.mp3);
  const std::string ogg_sha = file_sha256(show.set.ogg);
  // The columns are name, compression method (0 is stored), Unix mode, and whether the local
  // header has extra field 1, the ZIP64 one. Media are named by content hash and listed in order
  // of first use, so the three WAV tiles, one of them a separate file with equal bytes, share a
  // single entry.
  EXPECT_EQ(layout.out,
            "manifest.json 0 0o100644 False\n"
            "project.json 0 0o100644 False\n"
            "media/" + wav_sha + ".wav 0 0o100644 True\n"
            "media/" + mp3_sha + ".mp3 0 0o100644 True\n"
            "media/" + ogg_sha + ".ogg 0 0o100644 True\n");

  // The raw bytes are kept, not just the parsed value, because the manifest records the size and
  // hash of exactly these bytes.
  const PythonResult raw_project = run_python(
      "import sys, zipfile\nsys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read('project.json'))\n",
      {target.string()});
  const Json manifest = member_json(target, "manifest.json");
  std::vector<std::string> keys;
  for (const auto& item : manifest.items()) keys.push_back(item.key());
  // Comparing vectors makes key order part of the format, so the JSON type has to keep keys in the
  // order they were written.
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "version", "created_at", "project", "media"}));
  EXPECT_EQ(manifest["format"], "VantrelPortable");
  EXPECT_EQ(manifest["version"], 1);
  EXPECT_EQ(manifest["created_at"].get<std::string>().size(), 20u);
  // Comparing dumped text, unlike comparing values, also fixes the order of the keys.
  EXPECT_EQ(dump_json(manifest["project"]), dump_json(Json::parse(
      R"({"path": "project.json", "sha256": ")" + sha256_hex(raw_project.out) +
      R"(", "size": )" + std::to_string(raw_project.out.size()) + "}")));
  // This must stop the test on failure, since the lines below index into the array.
  ASSERT_EQ(manifest["media"].size(), 3u);
  EXPECT_EQ(manifest["media"][0]["path"], "media/" + wav_sha + ".wav");
  EXPECT_EQ(manifest["media"][0]["sha256"], wav_sha);
  EXPECT_EQ(manifest["media"][0]["size"], fs::file_size(show.set.wav));
  EXPECT_NE(raw_project.out.back(), '\n');
  EXPECT_NE(raw_project.out.find("Check the radio mics — twice."), std::string::npos) << "non-ASCII as itself";

  const Json project = parse_json(raw_project.out, false);
  // The export keeps the project's own identity; a new one is given only on import.
  EXPECT_EQ(project["project_id"], show.project.project_id);
  EXPECT_EQ(project["created_at"], show.project.created_at);
  // Local paths are replaced by archive member names, and the tile without audio keeps an empty
  // path.
  const std::vector<std::string> paths = {"media/" + wav_sha + ".wav", "media/" + wav_sha + ".wav",
                                          "media/" + wav_sha + ".wav", "media/" + mp3_sha + ".mp3",
                                          "media/" + ogg_sha + ".ogg", ""};
  for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(project["tiles"][i]["file_path"], paths[i]) << i;
  EXPECT_EQ(project["tiles"][3]["label"], "Walk In");
  EXPECT_EQ(project["tiles"][5]["label"], "Spare");
}

TEST(PortableImport, RoundTripGivesTheSameCuesUnderANewIdentity) {
  ShowFixture show;
  show.project.loudness_target_lufs = -16.0;  // the backup carries Even loudness
  const fs::path target = show.dir / "Show.vantrel.zip";
  export_portable_project(show.project, target, plain_resolver);

  DataFolder data;
  // Importing the same archive twice shows that each import gets its own identity and its own
  // copies, not a clash with or reuse of the first.
  const Project first = data.import(target);
  const Project second = data.import(target);
  EXPECT_EQ(data.saved, (std::vector<std::string>{first.project_id, second.project_id}));
  for (const Project* imported : {&first, &second}) {
    EXPECT_NE(imported->project_id, show.project.project_id);
    EXPECT_EQ(imported->name, show.project.name);
    EXPECT_EQ(imported->notes, show.project.notes);
    EXPECT_EQ(imported->tile_count, show.project.tile_count);
    EXPECT_EQ(imported->last_opened, "");
    EXPECT_EQ(imported->loudness_target_lufs, -16.0);
    ASSERT_EQ(imported->tiles.size(), show.project.tiles.size());
    for (std::size_t i = 0; i < imported->tiles.size(); ++i) {
      SCOPED_TRACE(i);
      AudioTile expected = show.project.tiles[i];
      AudioTile got = imported->tiles[i];
      // The export filled in this empty label from the file name, so the imported tile rightly
      // differs from the source here.
      if (i == 3) expected.label = "Walk In";
      if (expected.file_path.empty()) {
        EXPECT_EQ(got.file_path, "");
      } else {
        const std::string prefix = "managed://" + imported->project_id + "/";
        // rfind with position 0 matches only at the start of the string. It must stop the test,
        // because the code below cuts the prefix off by length.
        ASSERT_EQ(got.file_path.rfind(prefix, 0), 0u) << got.file_path;
        const fs::path file = data.managed_file(got.file_path);
        // What follows the prefix is the content hash plus the extension, so the stored file's
        // name can be checked against its own bytes.
        EXPECT_EQ(file_sha256(file) + file.extension().string(), got.file_path.substr(prefix.size()));
        EXPECT_EQ(read_file_bytes(file), read_file_bytes(expected.file_path));
      }
      // The paths differ by design and were checked above. Blanking them on both copies lets one
      // comparison cover all that tile equality looks at.
      expected.file_path = got.file_path = "";
      EXPECT_EQ(got, expected);
    }
    const Json stored = read_json_file(data.projects() / (imported->project_id + ".json"));
    EXPECT_EQ(stored["name"], show.project.name);
  }
  EXPECT_NE(first.project_id, second.project_id);
  // Separate media folders, and nothing else in the media store.
  std::set<std::string> folders;
  for (const auto& entry : fs::directory_iterator(data.media())) folders.insert(entry.path().filename().string());
  EXPECT_EQ(folders, (std::set<std::string>{first.project_id, second.project_id}));
}

// Unpacks an export, packs the same members again with five other writers, and imports each
// result. This keeps the importer from depending on details of its own exporter, such as stored
// members or ZIP64 fields.
TEST(PortableImport, AcceptsArchivesRebuiltByOtherWriters) {
  ShowFixture show;
  const fs::path exported = show.dir / "Show.zip";
  export_portable_project(show.project, exported, plain_resolver);
  const fs::path members = show.dir / "members";
  fs::create_directories(members);
  must_run({"unzip", "-q", exported.string(), "-d", members.string()});
  const Json manifest = member_json(exported, "manifest.json");
  // The archive order is kept: manifest, project, then media as the manifest lists them.
  std::vector<std::string> names = {"manifest.json", "project.json"};
  for (const Json& m : manifest["media"]) names.push_back(m["path"].get<std::string>());

  struct Writer {
    std::string name;
    std::function<void(const fs::path&)> build;
  };
  auto info_zip = [&](const std::string& level) {
    // The level is captured by value because it is a parameter of the outer lambda and is gone by
    // the time the returned one runs. The folder and name list are captured by reference and
    // outlive it.
    return [&, level](const fs::path& out) {
      // The folder arrives as $0, and the output path and member names as "$@", so spaces in paths
      // need no escaping. Changing folder first makes zip store relative names, which means the
      // output path must be absolute.
      std::vector<std::string> argv = {"sh", "-c", "cd \"$0\" && exec zip -q -X " + level + " \"$@\"",
                                       members.string(), out.string()};
      argv.insert(argv.end(), names.begin(), names.end());
      must_run(argv);
    };
  };
  auto python_zip = [&](const std::string& method) {
    return [&, method](const fs::path& out) {
      std::vector<std::string> args = {members.string(), out.string()};
      args.insert(args.end(), names.begin(), names.end());
      const PythonResult r = run_python(
          "import sys, os, zipfile\n"
          "with zipfile.ZipFile(sys.argv[2], 'w', zipfile." + method + ") as z:\n"
          "    for n in sys.argv[3:]: z.write(os.path.join(sys.argv[1], n), n)\n",
          args);
      // A failed ASSERT leaves only this lambda, not the test, so the import that follows would
      // still be tried.
      ASSERT_EQ(r.exit_code, 0);
    };
  };
  // Python streaming to a pipe writes data descriptors after each member.
  auto python_stream = [&](const fs::path& out) {
    std::vector<std::string> args = {members.string(), out.string()};
    args.insert(args.end(), names.begin(), names.end());
    // Because the wrapper reports that it cannot seek, zipfile cannot go back to fill in sizes and
    // CRCs in the local headers. The importer therefore has to get them from elsewhere in the
    // archive.
    const PythonResult r = run_python(
        "import sys, os, io, zipfile\n"
        "class Pipe(io.RawIOBase):\n"
        "    def __init__(s, f): s.f = f\n"
        "    def writable(s): return True\n"
        "    def write(s, b): return s.f.write(b)\n"
        "    def seekable(s): return False\n"
        "with open(sys.argv[2], 'wb') as f, zipfile.ZipFile(Pipe(f), 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    for n in sys.argv[3:]:\n"
        "        with open(os.path.join(sys.argv[1], n), 'rb') as src, z.open(n, 'w') as dst: dst.write(src.read())\n",
        args);
    ASSERT_EQ(r.exit_code, 0);
  };
  const std::vector<Writer> writers = {
      {"zip -0", info_zip("-0")},
      {"zip -9", info_zip("-9")},
      {"zipfile stored", python_zip("ZIP_STORED")},
      {"zipfile deflated", python_zip("ZIP_DEFLATED")},
      {"zipfile streamed", python_stream},
  };
  // All five imports share one data folder, so each must also succeed beside the projects already
  // there.
  DataFolder data;
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.name);
    // The pointer difference gives the index, from rebuilt-0.zip to rebuilt-4.zip, and works only
    // because the loop binds by reference. Separate names matter because zip updates an archive
    // that already exists.
    const fs::path rebuilt = show.dir / ("rebuilt-" + std::to_string(&writer - writers.data()) + ".zip");
    writer.build(rebuilt);
    Project imported;
    ASSERT_NO_THROW(imported = data.import(rebuilt));
    EXPECT_EQ(imported.name, show.project.name);
    // Tile 4 uses the OGG, the last member written, so this also shows that the reader got past
    // all the earlier members correctly.
    EXPECT_EQ(read_file_bytes(data.managed_file(imported.tiles[4].file_path)), read_file_bytes(show.set.ogg));
  }
}

}  // namespace
}  // namespace vantrel
