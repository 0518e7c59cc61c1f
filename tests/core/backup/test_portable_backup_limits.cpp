// Export refusals, failures half-way, and the size limits at their exact
// byte values (sparse files stand in for gigabytes of audio).
#include <gtest/gtest.h>

#include <fstream>

#include "portable_backup_support.h"

namespace vantrel {
namespace {

using namespace vantrel::testing;
namespace fs = std::filesystem;

// Drives the portable-backup export and import validation to their edges and compares each
// refusal's whole sentence, so a change of wording fails here too. Helpers build tiny or sparse
// audio files whose headers are consistent with their sizes, and the tests hand these to a project
// and then to the export. Control inside an export is gained through one shared hook that runs
// after the checks and before the archive is written: one test alters the source there, another
// throws to stop. Whoever sets the hook must put the previous one back, or later tests would
// inherit it.
std::string export_refusal(const Project& project, const fs::path& target,
                           const PortableAudioResolver& resolve = plain_resolver) {
  return refusal_of([&] { export_portable_project(project, target, resolve); });
}

// Names in `folder` other than those listed: temporary files left behind.
std::vector<std::string> strays(const fs::path& folder, const std::set<std::string>& expected) {
  // Looks at the folder's own entries only, without descending. Directory order is unspecified, so
  // the result suits a comparison with an empty list, which is how the tests use it.
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder))
    if (!expected.count(entry.path().filename().string())) found.push_back(entry.path().filename().string());
  return found;
}

// Lowest byte first, as RIFF size fields are stored: 16 gives 10 00 00 00. The braces select the
// string constructor that takes a list of characters, so zero bytes are kept instead of ending the
// text.
std::string le32_bytes(std::uint32_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF), static_cast<char>((v >> 16) & 0xFF),
          static_cast<char>((v >> 24) & 0xFF)};
}

// A WAV of exactly `size` bytes (even, at least 46) whose data is a hole
// after one `marker` byte, so files of equal size still differ.
fs::path sparse_wav(const fs::path& path, std::uint64_t size, char marker) {
  // The head is 45 bytes: 44 of header and the marker. RIFF counts what follows its first 8 bytes
  // and the data chunk what follows the header, so a 536,870,912-byte file declares 536,870,904
  // and 536,870,868. The format text needs its explicit length of 16 because it contains zero
  // bytes; it describes 16-bit mono PCM at 44,100 Hz. Sizes must fit in 32 bits.
  const std::string head = "RIFF" + le32_bytes(static_cast<std::uint32_t>(size - 8)) + "WAVE" + "fmt " +
                           le32_bytes(16) +
                           std::string("\x01\x00\x01\x00\x44\xAC\x00\x00\x88\x58\x01\x00\x02\x00\x10\x00", 16) +
                           "data" + le32_bytes(static_cast<std::uint32_t>(size - 44)) + marker;
  write_file_bytes(path, head);
  // Extends the 45 written bytes to the full size with zeros, which a file system with sparse
  // files need not store. It has to follow the write, which sets the file's content from its
  // beginning.
  fs::resize_file(path, size);
  return path;
}

// A file that is a valid WAV and, by its first frame header in the data,
// also a valid MP3.
std::string wav_that_is_also_mp3() {
  // Four header bytes and 40 zeros make 44 bytes of data. Both lengths are explicit, since zeros
  // are part of the content.
  const std::string data = std::string("\xFF\xFB\x90\x64", 4) + std::string(40, '\0');
  // The RIFF size adds up "WAVE" (4), the format chunk with its header (24), the data chunk's
  // header (8) and the data (44): 80, in a file of 88 bytes.
  return "RIFF" + le32_bytes(static_cast<std::uint32_t>(4 + 24 + 8 + data.size())) + "WAVE" + "fmt " +
         le32_bytes(16) + std::string("\x01\x00\x01\x00\x44\xAC\x00\x00\x88\x58\x01\x00\x02\x00\x10\x00", 16) +
         "data" + le32_bytes(static_cast<std::uint32_t>(data.size())) + data;
}

// Repeats a whole piece because the string constructor repeats a single byte, while "é" takes two
// in UTF-8: 81 of them are 162 bytes but 81 characters. Zero or negative times give an empty text.
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// A type of its own, so that a test can tell the deliberate stop from an error the export itself
// raises.
struct StopBeforeWriting {};

// Stops an export once every check has passed, before the archive is written.
class StopHook {
 public:
  // Setting a hook returns the one it replaces, which is kept for the destructor.
  StopHook() : previous_(detail::set_portable_export_hook([] { throw StopBeforeWriting{}; })) {}
  // Restoring in the destructor also covers a test that leaves early through a failed assertion.
  ~StopHook() { detail::set_portable_export_hook(previous_); }

 private:
  detail::PortableExportHook previous_;
};

// Each case spoils one thing in a project that is otherwise fit for export, so the sentence that
// comes back can be traced to that change.
TEST(PortableExportRefusals, TextLimitsAndMissingAudio) {
  TempDir dir;
  const fs::path wav = make_tone_wav(dir / "tone.wav", {{0.2, 0.5}});
  // The parent folder "out" is deliberately not created: if it exists after a refusal, the export
  // touched the disk too early.
  const fs::path target = dir / "out" / "show.zip";
  struct Case {
    std::string name;
    std::function<void(Project&)> change;
    std::string expected;
  };
  const std::string missing = " could not be found. Relink the file before making a portable backup.";
  // The missing-audio cases also pin how a cue is named in the sentence: by its label, else by the
  // file name without extension ("Walk In.wav" gives 'Walk In'), else as 'an unnamed cue' when the
  // path ends in a slash. A folder counts as missing although it exists.
  const std::vector<Case> cases = {
      {"name 81", [](Project& p) { p.name = repeat("é", 81); },
       "Portable project name must be text with no more than 80 characters."},
      {"notes 20001", [](Project& p) { p.notes = std::string(20001, 'n'); },
       "Portable project notes must be text with no more than 20,000 characters."},
      {"label 81", [](Project& p) { p.tiles[1].label = std::string(81, 'l'); },
       "Portable cue labels must be text with no more than 80 characters."},
      {"missing file", [&](Project& p) { p.tiles[1].file_path = (dir / "gone.wav").string(); p.tiles[1].label = "Intro"; },
       "Audio for 'Intro'" + missing},
      {"missing unlabelled", [&](Project& p) { p.tiles[1].file_path = (dir / "Walk In.wav").string(); },
       "Audio for 'Walk In'" + missing},
      {"unnamed", [&](Project& p) { p.tiles[1].file_path = (dir / "").string(); }, "Audio for 'an unnamed cue'" + missing},
      {"folder", [&](Project& p) { p.tiles[1].file_path = dir.path().string(); p.tiles[1].label = "Dir"; },
       "Audio for 'Dir'" + missing},
      {"unresolvable", [](Project& p) { p.tiles[1].file_path = "bundle://../x.wav"; p.tiles[1].label = "B"; },
       "Audio for 'B'" + missing},
      {"bad structure", [&](Project& p) {
         // The four-letter Ogg signature is there but no page follows, so the extension and first
         // bytes look right and only a look at the structure can refuse it.
         write_file_bytes(dir / "broken.ogg", "OggS?");
         p.tiles[1].file_path = (dir / "broken.ogg").string();
       },
       "'broken.ogg' does not contain a readable OGG file. Replace or repair it before making a portable backup."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one case's change cannot carry over into the next.
    Project project = project_with_files({wav.string(), ""});
    c.change(project);
    // Returning no path stands for a reference that cannot be resolved; other references go
    // through the plain resolver.
    const auto resolve = [](const std::string& ref) -> std::optional<fs::path> {
      if (ref.rfind("bundle://", 0) == 0) return std::nullopt;
      return plain_resolver(ref);
    };
    EXPECT_EQ(export_refusal(project, target, resolve), c.expected);
    EXPECT_FALSE(fs::exists(target.parent_path())) << "nothing is touched before the checks pass";
  }
}

TEST(PortableExportRefusals, IdenticalBytesAreStoredOncePerExtension) {
  TempDir dir;
  // The same bytes must pass as WAV and as MP3, because the copy named a.mp3 is checked under its
  // own extension.
  write_file_bytes(dir / "a.wav", wav_that_is_also_mp3());
  fs::copy_file(dir / "a.wav", dir / "b.wav");
  fs::copy_file(dir / "a.wav", dir / "a.mp3");
  fs::create_symlink(dir / "a.wav", dir / "link.wav");
  // Four tiles, two stored files: the copy and the link share the first .wav member, while the
  // .mp3 needs one of its own because the member's name carries the extension.
  const Project project = project_with_files({(dir / "a.wav").string(), (dir / "b.wav").string(),
                                              (dir / "link.wav").string(), (dir / "a.mp3").string()});
  export_portable_project(project, dir / "x.zip", plain_resolver);
  // The names come back in the order of the archive's directory, so this also fixes the order:
  // manifest, project, then media by first use.
  const PythonResult names = run_python(
      "import sys, zipfile\nprint(' '.join(zipfile.ZipFile(sys.argv[1]).namelist()))\n", {(dir / "x.zip").string()});
  const std::string digest = file_sha256(dir / "a.wav");
  EXPECT_EQ(names.out, "manifest.json project.json media/" + digest + ".wav media/" + digest + ".mp3\n");
}

// The source changes between hashing and copying; the hook runs in between.
TEST(PortableExportFailures, AChangedSourceFailsAndKeepsTheEarlierBackup) {
  TempDir dir;
  const fs::path wav = make_tone_wav(dir / "tone.wav", {{0.3, 0.5}});
  const std::string original = read_file_bytes(wav);
  const fs::path target = dir / "show.zip";
  write_file_bytes(target, "the earlier backup");
  const Project project = project_with_files({wav.string()});

  struct Change {
    std::string name;
    std::function<void()> apply;
  };
  // Growing and shrinking alter the length. The rewrite keeps the length and flips bits in the
  // last byte alone, so it can be noticed only by comparing content.
  const std::vector<Change> changes = {
      {"grew", [&] { std::ofstream(wav, std::ios::app) << "more"; }},
      {"shrank", [&] { fs::resize_file(wav, original.size() - 2); }},
      {"rewritten", [&] {
         std::string bytes = original;
         bytes[bytes.size() - 1] ^= 0x55;
         write_file_bytes(wav, bytes);
       }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    // Undoes the previous round's change before the export hashes the file; otherwise the new
    // change would not start from the known bytes.
    write_file_bytes(wav, original);
    // The change is made from within the export, after its checks. The expectation that follows
    // does not return on failure, so the hook is put back in either case.
    const auto previous = detail::set_portable_export_hook(change.apply);
    EXPECT_EQ(export_refusal(project, target), "'tone.wav' changed while exporting. Try the backup again.");
    detail::set_portable_export_hook(previous);
    EXPECT_EQ(read_file_bytes(target), "the earlier backup");
    EXPECT_EQ(strays(dir.path(), {"tone.wav", "show.zip"}), std::vector<std::string>{});
  }
}

TEST(PortableExportFailures, AFailedRenameLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path wav = make_tone_wav(dir / "tone.wav", {{0.2, 0.5}});
  const fs::path target = dir / "taken.zip";
  fs::create_directories(target / "inside");  // a folder that rename cannot replace
  // Renaming a file over a folder fails, so the error arises at the last step, when the temporary
  // archive has already been written and has to be removed.
  EXPECT_THROW(export_portable_project(project_with_files({wav.string()}), target, plain_resolver), IoError);
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(strays(dir.path(), {"tone.wav", "taken.zip"}), std::vector<std::string>{});

  // Success replaces an earlier file in one step.
  const fs::path good = dir / "good.zip";
  write_file_bytes(good, "old");
  export_portable_project(project_with_files({wav.string()}), good, plain_resolver);
  // unzip reads each member and checks its CRC, so exit code 0 means a complete archive and not
  // merely a replaced file.
  EXPECT_EQ(run_command({"unzip", "-tq", good.string()}).exit_code, 0);
  EXPECT_EQ(strays(dir.path(), {"tone.wav", "taken.zip", "good.zip"}), std::vector<std::string>{});
}

// 4 x 512 MiB is exactly 2 GiB; a last file one byte larger passes it. WAV
// sizes are even, so the odd byte comes from an MP3 of a frame header and
// padding. Sources are sparse; the export is stopped once its checks pass.
TEST(PortableLimits, ExportAudioTotalAtExactlyTwoGibibytes) {
  TempDir dir;
  std::vector<std::string> files;
  // Different markers keep the files' digests apart. Equal files would be stored once, and the
  // total might then fall short of the limit.
  for (int i = 0; i < 3; ++i) files.push_back(sparse_wav(dir / ("full" + std::to_string(i) + ".wav"), MAX_AUDIO_BYTES, static_cast<char>('a' + i)).string());
  // Leaves room for the MP3: three files of 536,870,912 and one of 536,870,888 bytes make
  // 2,147,483,624, and 24 more reach 2,147,483,648.
  files.push_back(sparse_wav(dir / "short.wav", MAX_AUDIO_BYTES - 24, 'z').string());
  const std::string frame = std::string("\xFF\xFB\x90\x64", 4);
  write_file_bytes(dir / "exact.mp3", frame + std::string(20, '\0'));  // 24 bytes: the total is 2 GiB
  write_file_bytes(dir / "over.mp3", frame + std::string(21, '\x01'));  // 25 bytes: one more
  // Stays in force for both exports. In the second one the limit must refuse first; if it did not,
  // the stop would surface in place of the expected sentence.
  StopHook stop;

  std::vector<std::string> exact = files;
  exact.push_back((dir / "exact.mp3").string());
  // The stop is the sign of success here: the hook is reached only after the size check has let
  // the total through.
  EXPECT_THROW(export_portable_project(project_with_files(exact), dir / "a.zip", plain_resolver), StopBeforeWriting)
      << "2147483648 bytes must be accepted";

  std::vector<std::string> over = files;
  over.push_back((dir / "over.mp3").string());
  EXPECT_EQ(export_refusal(project_with_files(over), dir / "b.zip"),
            "The project's audio exceeds the 2 GiB portable-backup limit.");
  EXPECT_FALSE(fs::exists(dir / "a.zip"));
  EXPECT_FALSE(fs::exists(dir / "b.zip"));
}

// An archive whose deflated members declare 4 x 512 MiB of zeros (a few MB on
// disk), with a fifth one-byte member in the over case. The accepted case is
// judged by the validation alone: extracting it would write 2 GiB.
TEST(PortableLimits, ImportAudioTotalAtExactlyTwoGibibytes) {
  TempDir dir;
  // The zeros are compressed once and the same bytes serve all four members, which keeps the
  // script quick. The media names are made-up digests (1 to 4, and 9 for the extra byte), so the
  // accepted case relies on the validation not hashing media. Sizes in the manifest and in the ZIP
  // headers agree, leaving the total as the only thing wrong in the larger archive.
  const char* const writer = R"PY(
import sys, zlib, struct, json, hashlib
dst, extra = sys.argv[1], int(sys.argv[2])
SIZE = 536870912
co = zlib.compressobj(1, zlib.DEFLATED, -15)
chunk = bytes(1 << 20); parts = []; crc = 0
for _ in range(SIZE >> 20):
    parts.append(co.compress(chunk)); crc = zlib.crc32(chunk, crc)
parts.append(co.flush()); big = b''.join(parts)
media = [('media/%064x.wav' % (k + 1), 8, big, crc, SIZE) for k in range(4)]
if extra: media.append(('media/%064x.wav' % 9, 0, b'\0', zlib.crc32(b'\0'), 1))
tiles = [{'label': 'x', 'file_path': m[0]} for m in media]
project = json.dumps({'name': 'Limit', 'tile_count': len(tiles), 'tiles': tiles}).encode()
manifest = json.dumps({'format': 'VantrelPortable', 'version': 1,
    'project': {'path': 'project.json', 'sha256': hashlib.sha256(project).hexdigest(), 'size': len(project)},
    'media': [{'path': m[0], 'sha256': m[0][6:70], 'size': m[4]} for m in media]}).encode()
members = [('manifest.json', 0, manifest, zlib.crc32(manifest), len(manifest)),
           ('project.json', 0, project, zlib.crc32(project), len(project))] + media
central = b''
with open(dst, 'wb') as out:
    for name, method, data, crc, usize in members:
        off = out.tell(); nb = name.encode()
        out.write(struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, method, 0, 0x21, crc, len(data), usize, len(nb), 0) + nb + data)
        central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 0x0314, 20, 0, method, 0, 0x21, crc, len(data),
                               usize, len(nb), 0, 0, 0, 0, 0o100644 << 16, off) + nb
    cd = out.tell(); out.write(central)
    out.write(struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(members), len(members), len(central), cd, 0))
)PY";
  const fs::path exact = dir / "exact.zip";
  const fs::path over = dir / "over.zip";
  // The last argument switches the extra one-byte member on. A failed script ends the test, as
  // nothing after it would mean anything without the archives.
  ASSERT_EQ(run_python(writer, {exact.string(), "0"}).exit_code, 0);
  ASSERT_EQ(run_python(writer, {over.string(), "1"}).exit_code, 0);

  const detail::ValidatedPortableBackup accepted = detail::validate_portable_archive(exact);
  // 64 bits wide, since the sum of 2,147,483,648 is one more than a signed 32-bit number holds.
  std::uint64_t total = 0;
  for (const auto& entry : accepted.media) total += entry.size;
  EXPECT_EQ(total, MAX_TOTAL_AUDIO_BYTES);

  DataFolder data;
  // Taken before the refused import and compared afterwards, to show that the refusal left the
  // data folder as it was.
  const auto before = tree_picture(data.root());
  EXPECT_EQ(refusal_of([&] { data.import(over); }),
            "The portable backup contains too much audio or unexpected files.");
  EXPECT_EQ(tree_picture(data.root()), before);
}

}  // namespace
}  // namespace vantrel
