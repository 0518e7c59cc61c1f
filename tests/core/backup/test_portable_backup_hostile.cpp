// Hostile and damaged backups, built with Python's zipfile (which writes
// duplicate names, link modes, bzip2 members and odd names) from one good
// export. Every refusal must leave the data folder exactly as it was.
#include <gtest/gtest.h>

#include "portable_backup_support.h"

namespace vantrel {
namespace {

using namespace vantrel::testing;
namespace fs = std::filesystem;

// argv: the good archive, the archive to write. `M` holds the good members,
// `manifest` and `project` their parsed JSON; `seal()` re-serialises both
// (keeping the project digest right unless told not to), `write()` stores M,
// `patch()` rewrites header fields of one member in both its local and
// central headers.
const char* const PRELUDE = R"PY(
import sys, json, hashlib, struct, zipfile, warnings
warnings.simplefilter('ignore')
src, dst = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(src) as g:
    M = {i.filename: g.read(i.filename) for i in g.infolist()}
manifest = json.loads(M['manifest.json']); project = json.loads(M['project.json'])
MEDIA = [m['path'] for m in manifest['media']]
def sha(b): return hashlib.sha256(b).hexdigest()
def dump(o): return json.dumps(o, indent=2, ensure_ascii=False).encode()
def seal(fix_project=True):
    if fix_project:
        b = dump(project); M['project.json'] = b
        manifest['project']['sha256'] = sha(b); manifest['project']['size'] = len(b)
    M['manifest.json'] = dump(manifest)
def write(items=None, method=zipfile.ZIP_STORED):
    with zipfile.ZipFile(dst, 'w', method) as z:
        for name, data in (items if items is not None else list(M.items())):
            z.writestr(name, data)
def add_media(data, ext='wav', listed=True):
    p = 'media/' + sha(data) + '.' + ext; M[p] = data
    if listed: manifest['media'].append({'path': p, 'sha256': sha(data), 'size': len(data)})
    return p
def patch(name, **f):
    raw = bytearray(open(dst, 'rb').read())
    p = struct.unpack('<I', raw[raw.rfind(b'PK\x05\x06') + 16:][:4])[0]
    fields = {'flags': (8, 6, '<H'), 'method': (10, 8, '<H'), 'crc': (16, 14, '<I'),
              'csize': (20, 18, '<I'), 'usize': (24, 22, '<I')}
    while raw[p:p + 4] == b'PK\x01\x02':
        n, m, k = struct.unpack('<HHH', raw[p + 28:p + 34])
        if raw[p + 46:p + 46 + n] == name.encode():
            lo = struct.unpack('<I', raw[p + 42:p + 46])[0]
            for key, value in f.items():
                c, l, fmt = fields[key]
                struct.pack_into(fmt, raw, p + c, value); struct.pack_into(fmt, raw, lo + l, value)
        p += 46 + n + m + k
    open(dst, 'wb').write(raw)
def data_offset(name):
    raw = open(dst, 'rb').read()
    with zipfile.ZipFile(dst) as z: off = z.getinfo(name).header_offset
    n, m = struct.unpack('<HH', raw[off + 26:off + 30])
    return off + 30 + n + m
)PY";

// The texts here are compared whole with the importer's message, so rewording a refusal means
// editing it here too. GENERIC covers input the reader or parser cannot make sense of. The others
// name the rule that was broken, which lets a case prove which check refused it, not merely that
// something did.
const std::string GENERIC = "Vantrel could not read that portable backup. It may be damaged or unsupported.";
const std::string UNSAFE = "The portable backup contains an unsafe, duplicated, or unsupported entry.";
const std::string UNSUPPORTED = "This portable-backup version is not supported by Vantrel.";
const std::string BAD_ENTRY = "The portable backup has an invalid audio entry.";
const std::string WRONG_SIZE = "An audio file is missing or has the wrong size in this portable backup.";
const std::string BAD_CUES = "The portable project's cues are invalid.";
const std::string OUTSIDE = "A portable cue refers to audio outside this backup.";
const std::string INTEGRITY = "The portable project's integrity check failed. The backup may be damaged.";
const std::string COUNT = "The portable project's tile count does not match its cues.";
// An empty expectation marks a case that must import. `run_cases` turns it into "(no refusal)"
// before comparing and skips the unchanged-folder test, since a successful import does add files.
const std::string ACCEPTED = "";

// The name is also the archive's file name in the shared temporary folder, so names must differ
// within one `run_cases` call: all archives are built before the first import, and a repeated name
// would leave only the later one. A case called "good" would overwrite the reference backup.
struct HostileCase {
  std::string name;
  std::string script;  // Python after the prelude
  std::string expected;
};

// The good backup: a WAV tile, an OGG tile, an empty tile, six in all.
class HostileBackups : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests share a single export. They may only read it: each case
  // script loads it afresh and writes to its own path.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const AudioSet set = make_audio_set(dir_->path(), "cue");
    Project project = project_with_files({set.wav.string(), set.ogg.string()});
    // The scripts depend on this layout. Tiles 0 and 1 hold the WAV and the OGG, and tiles 2 to 5
    // are empty, so `tiles[5]` is free to be pointed at another path. "tiles-31" adds 25 copies to
    // these 6, and "count-5-of-6" disagrees with them by one.
    project.set_tile_count(6);
    project.tiles[0].label = "Opening";
    good_ = new fs::path(*dir_ / "good.zip");
    export_portable_project(project, *good_, plain_resolver);
  }
  static void TearDownTestSuite() {
    delete good_;
    delete dir_;
  }

  // Builds every case's archive in one Python run, imports each into a data
  // folder that already holds an earlier import, and checks the outcome and
  // that a refusal changed nothing.
  void run_cases(const std::vector<HostileCase>& cases) {
    // Each plan entry is a pair of target path and complete script. The prelude is repeated in
    // every script, so each case starts from freshly loaded members, manifest and project, and one
    // case's damage cannot reach the next.
    Json plan = Json::array();
    for (const HostileCase& c : cases)
      plan.push_back(Json::array({(*dir_ / (c.name + ".zip")).string(), std::string(PRELUDE) + c.script + "\n"}));
    const fs::path plan_file = *dir_ / "plan.json";
    write_file_bytes(plan_file, dump_json(plan));
    // The driver sets `sys.argv` before each `exec` because the prelude takes its source and
    // target from there, and it passes a new globals dictionary each time. Compiling under the
    // target path makes a Python traceback name the archive whose script failed.
    const PythonResult built = run_python(
        "import sys, json\n"
        "good, plan = sys.argv[1], sys.argv[2]\n"
        "for dst, code in json.load(open(plan)):\n"
        "    sys.argv = ['case', good, dst]\n"
        "    exec(compile(code, dst, 'exec'), {'__name__': 'case'})\n",
        {good_->string(), plan_file.string()});
    // An exception in one script ends the whole Python run, leaving that archive and the later
    // ones unbuilt. Stopping here avoids a string of misleading import failures. The assertion
    // returns only from this helper, so a test should not do further work after the call that
    // relies on it.
    ASSERT_EQ(built.exit_code, 0) << "a case script failed";

    // One data folder serves all cases of the call, and accepted imports pile up in it. That is
    // why the picture is taken again before each case and not once at the start.
    DataFolder data;
    data.import(*good_);
    for (const HostileCase& c : cases) {
      SCOPED_TRACE(c.name);
      const fs::path archive = *dir_ / (c.name + ".zip");
      const auto before = tree_picture(data.root());
      // The check inside the lambda is reached only when the import returns, so an accepted case
      // must also have left a project file under the id it reports. For a refused case the
      // exception skips it and its message becomes the outcome.
      const std::string outcome = refusal_of([&] {
        const Project imported = data.import(archive);
        EXPECT_TRUE(fs::exists(data.projects() / (imported.project_id + ".json")));
      });
      EXPECT_EQ(outcome, c.expected.empty() ? "(no refusal)" : c.expected);
      if (!c.expected.empty()) EXPECT_EQ(tree_picture(data.root()), before) << "a refusal left something behind";
    }
  }

  // Static because GoogleTest builds a new fixture object for each test, while the suite-level
  // set-up has no object at all and its results must outlive each test.
  static TempDir* dir_;
  static fs::path* good_;
};
TempDir* HostileBackups::dir_ = nullptr;
fs::path* HostileBackups::good_ = nullptr;

// Most cases break a single rule and keep the rest valid, so that the expected text points at one
// check. "too-many" adds 31 well-formed media names to the good archive's four members, leaving
// only the count to object to. "symlink" and "fifo" keep a legal name and the right bytes and
// change just the Unix file type, which ZIP stores in the upper 16 bits of the external
// attributes.
TEST_F(HostileBackups, UnsafeOrUnsupportedEntriesAreRefusedBeforeAnythingIsWritten) {
  // Python escapes are doubled because they pass through a C++ literal first. "nul-in-name" cannot
  // be written directly, as `zipfile` cuts a name at its first NUL. It stores a 14-byte name
  // ending in Z and then swaps that byte in the raw file, which keeps every length and offset
  // valid. "encrypted" sets flag bit 0 in both headers although the data stays plain. "truncated"
  // loses the end-of-central-directory record, which sits at the end of the file.
  run_cases({
      {"too-many", "for k in range(31): M['media/%064x.wav' % k] = b'x'\nwrite()",
       "The portable backup contains too many files."},
      {"readme", "M['readme.txt'] = b'hello'\nwrite()", UNSAFE},
      {"parent-path", "M['../x.wav'] = M[MEDIA[0]]\nwrite()", UNSAFE},
      {"absolute-path", "M['/tmp/x.wav'] = b'x'\nwrite()", UNSAFE},
      {"folder", "write(list(M.items()) + [(zipfile.ZipInfo('media/'), b'')])", UNSAFE},
      {"symlink",
       "zi = zipfile.ZipInfo(MEDIA[0]); zi.external_attr = 0o120777 << 16\n"
       "write([(k, v) for k, v in M.items() if k != MEDIA[0]] + [(zi, M[MEDIA[0]])])",
       UNSAFE},
      {"fifo",
       "zi = zipfile.ZipInfo('project.json'); zi.external_attr = 0o010644 << 16\n"
       "write([(k, v) for k, v in M.items() if k != 'project.json'] + [(zi, M['project.json'])])",
       UNSAFE},
      {"duplicate", "write(list(M.items()) + [('project.json', M['project.json'])])", UNSAFE},
      {"backslash", "M['media\\\\x.wav'] = b'x'\nwrite()", UNSAFE},
      {"nul-in-name",
       "M['manifest.jsonZ'] = M.pop('manifest.json')\nwrite()\n"
       "raw = open(dst, 'rb').read().replace(b'manifest.jsonZ', b'manifest.json\\x00')\n"
       "open(dst, 'wb').write(raw)",
       UNSAFE},
      {"encrypted", "write()\npatch(MEDIA[0], flags=1)", UNSAFE},
      {"bzip2",
       "with zipfile.ZipFile(dst, 'w') as z:\n"
       "    for k, v in M.items(): z.writestr(k, v, compress_type=zipfile.ZIP_BZIP2 if k == MEDIA[1] else 0)",
       UNSAFE},
      {"upper-hex", "M['media/' + 'A' * 64 + '.wav'] = b'x'\nwrite()", UNSAFE},
      {"flac-member", "M['media/' + 'a' * 64 + '.flac'] = b'x'\nwrite()", UNSAFE},
      {"upper-ext", "M['media/' + 'a' * 64 + '.WAV'] = b'x'\nwrite()", UNSAFE},
      {"nested-media", "M['media/x/' + 'a' * 64 + '.wav'] = b'x'\nwrite()", UNSAFE},
      {"not-a-zip", "open(dst, 'wb').write(b'PK\\x03\\x04' + b'\\x00' * 200)", GENERIC},
      {"local-name-differs",
       "write()\nraw = open(dst, 'rb').read().replace(b'project.json', b'projekt.json', 1)\n"
       "open(dst, 'wb').write(raw)",
       GENERIC},
      {"truncated", "write()\nraw = open(dst, 'rb').read()\nopen(dst, 'wb').write(raw[:len(raw) // 2])", GENERIC},
  });
}

// Several expectations fix the order of the checks. "project-string" leaves the manifest's digest
// stale yet expects the format message, so the format is judged before the digest. "media-31"
// repeats one entry 29 times after the original two and expects the manifest message, so the count
// is judged before repeats. Scripts that tamper with the project record call `seal(False)`,
// because a plain `seal()` would recompute digest and size and undo the damage.
TEST_F(HostileBackups, ManifestAndProjectRecordsAreCheckedInOrder) {
  // The deflated twin of "manifest-70000" packs down to very little, so the limit has to apply to
  // the expanded size. `1.0` and `True` equal 1 in Python but are written as a real and a boolean,
  // and neither may pass for the integer version or a size. "media-size-over" is 512 MiB plus one
  // byte (536870912 + 1) and must fail as an invalid entry, before the size is compared with the
  // stored member.
  run_cases({
      {"no-manifest", "del M['manifest.json']\nwrite()", "The portable backup is missing its project or manifest."},
      {"no-project", "del M['project.json']\nwrite()", "The portable backup is missing its project or manifest."},
      {"manifest-70000", "manifest['padding'] = 'x' * 70000\nseal()\nwrite()",
       "The backup's manifest.json is too large."},
      {"manifest-70000-deflated", "manifest['padding'] = 'x' * 70000\nseal()\nwrite(method=zipfile.ZIP_DEFLATED)",
       "The backup's manifest.json is too large."},
      {"project-over-1mib", "project['padding'] = 'x' * (1 << 20)\nseal()\nwrite()",
       "The backup's project.json is too large."},
      {"manifest-array", "M['manifest.json'] = b'[1, 2]'\nwrite()", "The backup's manifest.json has an invalid format."},
      {"project-string", "M['project.json'] = b'\"x\"'\nwrite()", "The backup's project.json has an invalid format."},
      {"manifest-not-json", "M['manifest.json'] = b'{\"format\": '\nwrite()", GENERIC},
      {"manifest-not-utf8", "M['manifest.json'] = b'{\"format\": \"\\xff\"}'\nwrite()", GENERIC},
      {"project-not-json",
       "M['project.json'] = b'{'\nmanifest['project']['sha256'] = sha(b'{')\nmanifest['project']['size'] = 1\n"
       "seal(False)\nwrite()",
       GENERIC},
      {"version-real", "manifest['version'] = 1.0\nseal()\nwrite()", UNSUPPORTED},
      {"version-true", "manifest['version'] = True\nseal()\nwrite()", UNSUPPORTED},
      {"version-text", "manifest['version'] = '1'\nseal()\nwrite()", UNSUPPORTED},
      {"version-2", "manifest['version'] = 2\nseal()\nwrite()", UNSUPPORTED},
      {"format-other", "manifest['format'] = 'OtherPortable'\nseal()\nwrite()", UNSUPPORTED},
      {"format-missing", "del manifest['format']\nseal()\nwrite()", UNSUPPORTED},
      {"project-record-text", "manifest['project'] = 'project.json'\nseal(False)\nwrite()",
       "The portable backup has an invalid project manifest."},
      {"project-record-path", "manifest['project']['path'] = 'other.json'\nseal(False)\nwrite()",
       "The portable backup has an invalid project manifest."},
      {"project-digest", "project['name'] = 'Changed'\nM['project.json'] = dump(project)\nseal(False)\nwrite()",
       INTEGRITY},
      {"project-size", "manifest['project']['size'] += 1\nseal(False)\nwrite()", INTEGRITY},
      {"project-size-text", "manifest['project']['size'] = str(manifest['project']['size'])\nseal(False)\nwrite()",
       INTEGRITY},
      {"project-digest-upper",
       "manifest['project']['sha256'] = manifest['project']['sha256'].upper()\nseal(False)\nwrite()", INTEGRITY},
      {"media-object", "manifest['media'] = {}\nseal()\nwrite()", "The portable backup has an invalid audio manifest."},
      {"media-31",
       "manifest['media'] = manifest['media'] + [manifest['media'][0]] * 29\nseal()\nwrite()",
       "The portable backup has an invalid audio manifest."},
      {"media-item-text", "manifest['media'][0] = 'x'\nseal()\nwrite()", BAD_ENTRY},
      {"media-path-number", "manifest['media'][0]['path'] = 5\nseal()\nwrite()", BAD_ENTRY},
      {"media-path-pattern", "manifest['media'][0]['path'] = MEDIA[0].upper()\nseal()\nwrite()", BAD_ENTRY},
      {"media-repeat", "manifest['media'].append(dict(manifest['media'][0]))\nseal()\nwrite()", BAD_ENTRY},
      {"media-sha-differs", "manifest['media'][0]['sha256'] = 'f' * 64\nseal()\nwrite()", BAD_ENTRY},
      {"media-size-zero", "manifest['media'][0]['size'] = 0\nseal()\nwrite()", BAD_ENTRY},
      {"media-size-true", "manifest['media'][0]['size'] = True\nseal()\nwrite()", BAD_ENTRY},
      {"media-size-real", "manifest['media'][0]['size'] = float(manifest['media'][0]['size'])\nseal()\nwrite()",
       BAD_ENTRY},
      {"media-size-over", "manifest['media'][0]['size'] = 536870913\nseal()\nwrite()", BAD_ENTRY},
      {"media-absent",
       "p = add_media(b'RIFFxxxx')\ndel M[p]\nproject['tiles'][5]['file_path'] = p\nseal()\nwrite()", WRONG_SIZE},
      {"media-size-differs", "manifest['media'][0]['size'] += 1\nseal()\nwrite()", WRONG_SIZE},
      {"unlisted-member", "add_media(b'RIFF', listed=False)\nseal()\nwrite()",
       "The portable backup contains too much audio or unexpected files."},
  });
}

// The scripts reseal after editing the project, so the digest matches and the change reaches the
// cue and audio checks instead of stopping at the integrity message. "bad-audio-structure" goes
// further: its fake audio has a correct name, digest and size, the WAV it replaces is dropped from
// manifest and archive, and tile 0 is pointed at it, which leaves only the audio's own structure
// to refuse.
TEST_F(HostileBackups, TheProjectMustMatchItsAudioExactly) {
  // The limit counts characters, not bytes: 80 times 'é' is 160 bytes in UTF-8 and is accepted
  // below, while 81 is refused. A null name is refused as well, although leaving the key out
  // altogether is allowed.
  const std::string name_limit = "Portable project name must be text with no more than 80 characters.";
  // "manifest-bom" adds the byte order mark after `seal()`, which would otherwise write the member
  // again without it. "no-tiles" removes the audio too, so that unassigned audio cannot be the
  // reason for the refusal, and keeps a tile count of 6 against an empty list.
  run_cases({
      {"tiles-object", "project['tiles'] = {}\nseal()\nwrite()", BAD_CUES},
      {"tiles-missing", "del project['tiles']\nseal()\nwrite()", BAD_CUES},
      {"tile-number", "project['tiles'][5] = 5\nseal()\nwrite()", BAD_CUES},
      {"tiles-31", "project['tiles'] += [dict(project['tiles'][5]) for _ in range(25)]\nseal()\nwrite()", BAD_CUES},
      {"name-81", "project['name'] = 'é' * 81\nseal()\nwrite()", name_limit},
      {"name-number", "project['name'] = 5\nseal()\nwrite()", name_limit},
      {"name-null", "project['name'] = None\nseal()\nwrite()", name_limit},
      {"notes-20001", "project['notes'] = 'n' * 20001\nseal()\nwrite()",
       "Portable project notes must be text with no more than 20,000 characters."},
      {"label-81", "project['tiles'][2]['label'] = 'x' * 81\nseal()\nwrite()",
       "Portable cue labels must be text with no more than 80 characters."},
      {"label-list", "project['tiles'][2]['label'] = ['x']\nseal()\nwrite()",
       "Portable cue labels must be text with no more than 80 characters."},
      {"path-elsewhere", "project['tiles'][5]['file_path'] = 'media/' + 'b' * 64 + '.wav'\nseal()\nwrite()", OUTSIDE},
      {"path-absolute", "project['tiles'][5]['file_path'] = '/etc/passwd'\nseal()\nwrite()", OUTSIDE},
      {"path-number", "project['tiles'][5]['file_path'] = 7\nseal()\nwrite()", OUTSIDE},
      {"path-padded", "project['tiles'][5]['file_path'] = ' ' + MEDIA[0]\nseal()\nwrite()", OUTSIDE},
      {"audio-unused", "project['tiles'][1]['file_path'] = ''\nseal()\nwrite()",
       "The portable backup contains audio not assigned to its project."},
      {"count-5-of-6", "project['tile_count'] = 5\nseal()\nwrite()", COUNT},
      {"count-99", "project['tile_count'] = 99\nseal()\nwrite()", COUNT},
      {"no-tiles",
       "for p in MEDIA: del M[p]\nmanifest['media'] = []\nproject['tiles'] = []\nseal()\nwrite()", COUNT},
      {"bad-audio-structure",
       "p = add_media(b'OggS but not really')\nmanifest['media'].pop(0)\ndel M[MEDIA[0]]\n"
       "project['tiles'][0]['file_path'] = p\nseal()\nwrite()",
       "'" + sha256_hex("OggS but not really") +
           ".wav' does not contain a readable WAV file. Replace or repair it before making a portable backup."},
      // What the rules allow must still import.
      {"no-tile-count", "del project['tile_count']\nseal()\nwrite()", ACCEPTED},
      {"name-80-wide", "project['name'] = 'é' * 80\nseal()\nwrite()", ACCEPTED},
      {"keys-missing", "for k in ('name', 'notes', 'created_at'): del project[k]\n"
                       "del project['tiles'][0]['label']\nseal()\nwrite()", ACCEPTED},
      {"unknown-keys", "manifest['extra'] = [1]\ndel manifest['created_at']\nproject['extra'] = {}\nseal()\nwrite()",
       ACCEPTED},
      {"manifest-bom", "seal()\nM['manifest.json'] = b'\\xef\\xbb\\xbf' + M['manifest.json']\nwrite()", ACCEPTED},
      {"all-deflated", "write(method=zipfile.ZIP_DEFLATED)", ACCEPTED},
  });
}

// The cases reach successive layers. A flipped stored byte breaks the archive's own CRC.
// "altered-consistent" lets `zipfile` compute a new CRC and keeps the length, so only the SHA-256
// in the manifest can tell.
TEST_F(HostileBackups, TamperedAudioBytesAreCaught) {
  // `patch()` and the raw edits work on the finished archive, so they must follow `write()`. In
  // "declared-too-small" the manifest and both headers agree on 64 bytes, so comparing declared
  // sizes finds nothing and the excess shows only while inflating. "method-lie" labels stored
  // bytes as method 8, deflate, and the decoder then fails on them.
  run_cases({
      // One flipped byte: the ZIP reader's CRC-32 test fails first.
      {"flipped-byte",
       "write()\nraw = bytearray(open(dst, 'rb').read())\nraw[data_offset(MEDIA[0]) + 100] ^= 0x01\n"
       "open(dst, 'wb').write(raw)",
       GENERIC},
      // A consistent archive whose audio no longer matches the manifest.
      {"altered-consistent",
       "b = bytearray(M[MEDIA[0]])\nb[100] ^= 0x01\nM[MEDIA[0]] = bytes(b)\nwrite()",
       "An audio file failed its integrity check. The backup may be damaged."},
      // Declared smaller than the data it inflates to, in both headers and
      // the manifest.
      {"declared-too-small",
       "manifest['media'][0]['size'] = 64\nseal()\nwrite(method=zipfile.ZIP_DEFLATED)\npatch(MEDIA[0], usize=64)",
       "An audio file expanded beyond its declared size."},
      {"method-lie", "write()\npatch(MEDIA[0], method=8)", GENERIC},
  });
}

TEST(PortableImportFailures, AnArchiveAboveTheSizeLimitIsRefusedUnread) {
  DataFolder data;
  const fs::path huge = data.root() / "huge.zip";
  // `resize_file` needs an existing file, hence the empty write first.
  write_file_bytes(huge, "");
  // One byte over the limit is the smallest size that must be refused. The contents are all zeros,
  // which is no ZIP archive, so getting the size message instead of the generic one shows that the
  // size is judged first.
  fs::resize_file(huge, MAX_PORTABLE_ARCHIVE_BYTES + 1);  // sparse
  EXPECT_EQ(refusal_of([&] { data.import(huge); }), "This portable backup exceeds Vantrel's size limit.");
  // The archive itself lies in the data root, so the test looks for the media folder, which a
  // refused import must not have created.
  EXPECT_FALSE(fs::exists(data.media()));
  // An archive that does not exist is reported as an I/O error, not as a damaged backup.
  EXPECT_THROW(data.import(data.root() / "absent.zip"), IoError);
}

// The store's callbacks fail or report a clash: whatever was moved into place
// is removed again.
TEST(PortableImportFailures, CallbackFailuresLeaveNoMediaBehind) {
  // This test calls `import_portable_project` directly, because the save and id-lookup callbacks
  // are what it needs to replace.
  TempDir dir;
  const AudioSet set = make_audio_set(dir.path(), "cue");
  const fs::path backup = dir / "b.zip";
  export_portable_project(project_with_files({set.wav.string()}), backup, plain_resolver);
  DataFolder data;
  // The folder is created before the picture is taken, so its own creation cannot show up as a
  // difference later.
  fs::create_directories(data.media());
  const auto before = tree_picture(data.root());
  // Both clashes below must be noticed before the project is saved, so a call to this callback is
  // itself a failure.
  const auto no_save = [](Project&) { FAIL() << "must not save"; };

  // The lookup claims that every id is taken. The importer has to give up with a message and not
  // keep drawing new ids for ever.
  EXPECT_EQ(refusal_of([&] {
              import_portable_project(backup, data.media(), no_save, [](const std::string&) { return true; });
            }),
            "Vantrel could not allocate a new project identity. Please try again.");
  EXPECT_EQ(tree_picture(data.root()), before);

  // A folder of the new id appears in the media store before the move.
  EXPECT_EQ(refusal_of([&] {
              // The callback creates the folder and then reports the id as free, which imitates
              // another process claiming the name between the check and the move.
              import_portable_project(backup, data.media(), no_save, [&](const std::string& id) {
                fs::create_directories(data.media() / id);
                return false;
              });
            }),
            "Vantrel could not allocate a new media folder. Please try again.");
  // The loop copes with any number of folders, since the callback makes one for each id it is
  // asked about. They belong to the test, so they are checked for being empty and then removed
  // before the store is compared with the earlier picture.
  for (const auto& entry : fs::directory_iterator(data.media())) {
    EXPECT_TRUE(fs::is_empty(entry.path())) << "the clashing folder is not ours to fill";
    fs::remove(entry.path());
  }
  EXPECT_EQ(tree_picture(data.root()), before);

  // An error from saving comes after both clash checks have passed, so this is the case where the
  // new media has to be taken back out.
  const auto failing_save = [](Project&) { throw IoError("Disk full."); };
  // `refusal_of` is not used here because the type of the exception matters as well as its text.
  // The portable-backup error is caught first so that a wrapped failure cannot be mistaken for the
  // store's own.
  try {
    import_portable_project(backup, data.media(), failing_save, [](const std::string&) { return false; });
    ADD_FAILURE() << "a failed save reported success";
  } catch (const PortableBackupError&) {
    ADD_FAILURE() << "the store's error must pass unchanged";
  } catch (const IoError& error) {
    EXPECT_STREQ(error.what(), "Disk full.");
  }
  // Cleaning up must work even though the exception is passed on to the caller: no folder or file
  // of the abandoned import may remain.
  EXPECT_EQ(tree_picture(data.root()), before);
}

}  // namespace
}  // namespace vantrel
