// The store's roots, settings, project paths, audio references, the atomic
// write with failures injected through its seam, starter projects, and the
// project operations on a real data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>

#include "core/model/errors.h"
#include "core/backup/portable_backup.h"
#include "core/storage/storage.h"
#include "test_storage_support.h"

namespace vantrel {
namespace {

using namespace vantrel::testing;
namespace fs = std::filesystem;

// The audio reference tests use 32 lower-case hex digits as a media folder name and 64 as a file
// name. Upper case or another length must be refused, so these constants are the valid base from
// which the bad references are made.
const std::string HEX32 = "0123456789abcdef0123456789abcdef";
const std::string HEX64 = HEX32 + HEX32;

// ------------------------------------------------------------------ roots

TEST(DataFolder, FollowsAppdataThenRoamingThenDotFolder) {
  TempDir tmp;
  // Two homes that differ only in having AppData/Roaming, because the fallback depends on whether
  // that folder exists.
  const fs::path home_plain = tmp / "home-plain";
  const fs::path home_roaming = tmp / "home-roaming";
  fs::create_directories(home_plain);
  fs::create_directories(home_roaming / "AppData" / "Roaming");
  const fs::path appdata = tmp / "appdata";
  fs::create_directories(appdata);
  struct Case {
    // Unset (nullopt) and set but empty are separate cases. Both have to fall through to the home
    // folder; using an empty value as a path would put the data folder relative to the working
    // directory.
    std::optional<std::string> appdata;
    fs::path home;
    fs::path expected;
  } cases[] = {
      {appdata.string(), home_roaming, appdata / "Vantrel"},
      {std::string(), home_roaming, home_roaming / "AppData" / "Roaming" / "Vantrel"},
      {std::nullopt, home_roaming, home_roaming / "AppData" / "Roaming" / "Vantrel"},
      {std::nullopt, home_plain, home_plain / ".vantrel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Both variables must be in place before the store is constructed, since the constructor
    // settles its root from them.
    ScopedEnv env_app("APPDATA", c.appdata);
    ScopedEnv env_home("HOME", c.home.string());
    StorageManager store(tmp / "bundle");
    EXPECT_EQ(store.runtime_root, c.expected);
    for (const fs::path& dir : {store.projects_dir, store.exports_dir, store.history_dir}) {
      EXPECT_TRUE(fs::is_directory(dir)) << dir;
    }
    EXPECT_EQ(store.projects_dir, c.expected / "projects");
    EXPECT_EQ(store.settings_path, c.expected / "settings.json");
    EXPECT_EQ(store.media_dir, c.expected / "media");
    // Construction makes the folders but writes no settings; the file appears with the first save.
    EXPECT_FALSE(fs::exists(store.settings_path));
  }
}

TEST(ProgramFolder, DefaultsToTheExecutablesFolder) {
  TempDir tmp;
  ScopedEnv env("APPDATA", (tmp / "appdata").string());
  StorageManager store;
  // On Linux this link names the running program, here the test binary, so its folder is what a
  // store built without an argument must find.
  EXPECT_EQ(store.bundle_root, fs::read_symlink("/proc/self/exe").parent_path());
  EXPECT_EQ(store.default_projects_dir, store.bundle_root / "data" / "default_projects");
}

TEST(ProgramFolder, ConstructionFailsWhenTheDataFolderCannotBeMade) {
  TempDir tmp;
  // A plain file where a folder is needed makes creation fail whatever the user's rights are.
  // Denying permission instead would not stop a test run as root.
  write_file_bytes(tmp / "blocker", "a file where the folder should be");
  ScopedEnv env("APPDATA", (tmp / "blocker").string());
  EXPECT_THROW(StorageManager store(tmp / "bundle"), IoError);
}

// ------------------------------------------------------------------ paths

using ProjectPathTest = StoreFixture;

TEST_F(ProjectPathTest, AcceptsAndRefusesIdentifiers) {
  auto store = open_store();
  // Names at the edge of what is allowed: 80 characters is the longest id, and COM10 and CONSOLE
  // only start like reserved Windows device names.
  for (const std::string& id : {std::string(80, 'a'), std::string("COM10"), std::string("CONSOLE"),
                                std::string("Gala"), std::string("a_b-C9"), HEX32}) {
    EXPECT_EQ(store->get_project_path(id), store->projects_dir / (id + ".json")) << id;
  }
  // One character over the limit, device names in mixed case, dots, separators, spaces, non-ASCII
  // letters and an embedded NUL. The NUL case passes its length of 3 explicitly, because the
  // string would otherwise end at "x".
  for (const std::string& id : {std::string(81, 'a'), std::string(), std::string("a.b"), std::string("com1"),
                                std::string("Lpt9"), std::string("nul"), std::string("AUX"), std::string("../x"),
                                std::string("a/b"), std::string("a b"), std::string("caf\xc3\xa9"),
                                std::string("x\0y", 3), std::string("..")}) {
    // Caught by hand rather than with EXPECT_THROW so that the message can be compared as well.
    try {
      store->get_project_path(id);
      ADD_FAILURE() << "accepted " << id;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "Invalid project identifier.") << id;
    }
  }
}

TEST_F(ProjectPathTest, RefusesAProjectFileLinkedOutsideButAllowsLinksWithin) {
  auto store = open_store();
  write_file_bytes(tmp / "outside.json", "{}");
  fs::create_symlink(tmp / "outside.json", store->projects_dir / "Linked.json");
  // Target.json does not exist, yet the link is accepted: what counts is where a link leads, not
  // whether its target is there. Dangling.json, which leads outside to a missing file, is refused
  // by the same rule.
  fs::create_symlink(store->projects_dir / "Target.json", store->projects_dir / "Inner.json");
  fs::create_symlink(tmp / "missing" / "x.json", store->projects_dir / "Dangling.json");
  for (const char* id : {"Linked", "Dangling"}) {
    try {
      store->get_project_path(id);
      ADD_FAILURE() << id;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "Project path must remain inside the projects folder.");
    }
  }
  // The returned path is that of the link itself, not the resolved target.
  EXPECT_EQ(store->get_project_path("Inner"), store->projects_dir / "Inner.json");
}

// ------------------------------------------------------------------ settings

using SettingsTest = StoreFixture;

TEST_F(SettingsTest, MissingFileGivesDefaultsAndWritesNothing) {
  auto store = open_store();
  EXPECT_EQ(store->load_settings(), Settings{});
  EXPECT_FALSE(fs::exists(store->settings_path));
  const Settings d;
  EXPECT_DOUBLE_EQ(d.volume, 0.8);
  EXPECT_DOUBLE_EQ(d.preview_volume, 0.5);
}

TEST_F(SettingsTest, CleansEveryKeyAndFallsBackOnBadFiles) {
  auto store = open_store();
  // Each field here differs from its default or is set to a valid value, so the BOM case below
  // would notice a key lost between to_json and load_settings.
  Settings full;
  full.last_opened_project_id = "Gala";
  full.volume = 0.25;
  full.live_output_id = "audio-v1-" + HEX32;
  full.preview_output_id = "audio-v1-" + std::string(32, 'f');
  full.preview_volume = 0.75;
  full.window_geometry = "1360x860+40+30";
  full.fullscreen = true;
  full.operator_mode = true;
  full.compact_mode = true;
  full.walkthrough_version_seen = 1;
  full.fade_all_seconds = 2.5;
  // Numbers out of range go to the nearest limit instead of the default: volume 1.7 to 1.0, fade
  // 0.01 to 0.1 and the walkthrough version -4 to 0. The text "yes" counts as true for fullscreen,
  // unlike the strict remote-control switches.
  Settings clamped;
  clamped.volume = 1.0;
  clamped.fade_all_seconds = 0.1;
  clamped.walkthrough_version_seen = 0;
  clamped.fullscreen = true;
  // Over-long texts are cut and not dropped: 600 characters to 500 for the output id and 150 to
  // 100 for the window geometry.
  Settings long_texts;
  long_texts.live_output_id = std::string(500, 'x');
  long_texts.window_geometry = std::string(100, 'g');

  struct Case {
    const char* what;
    std::string bytes;
    Settings expected;
  } cases[] = {
      {"array", "[1, 2]", Settings{}},
      {"damaged", "{\"volume\": 0.1,", Settings{}},
      {"not UTF-8", "{\"window_geometry\": \"\xff\xfe\"}", Settings{}},
      {"too deep", std::string(2000, '[') + std::string(2000, ']'), Settings{}},
      {"with BOM", "\xEF\xBB\xBF" + dump_json(full.to_json()), full},
      {"out of range", R"({"volume": 1.7, "walkthrough_version_seen": -4, "fullscreen": "yes", "fade_all_seconds": 0.01})",
       clamped},
      {"fade too long", R"({"fade_all_seconds": 60})",
       [] {
         Settings s;
         // The upper end of the fade range: 60 seconds becomes 10.
         s.fade_all_seconds = 10.0;
         return s;
       }()},
      {"traversal id", R"({"last_opened_project_id": "../x"})", Settings{}},
      {"device id", R"({"last_opened_project_id": "CON"})", Settings{}},
      {"long texts",
       R"({"live_output_id": ")" + std::string(600, 'x') + R"(", "window_geometry": ")" + std::string(150, 'g') + "\"}",
       long_texts},
      {"wrong types", R"({"volume": "loud", "compact_mode": [], "walkthrough_version_seen": 2.5e10, "fade_all_seconds": "slow"})",
       [] {
         Settings s;
         // 2.5e10 does not fit a 32-bit integer, so it is held at the largest one, while the
         // volume, switch and fade of the wrong type in the same file read as their defaults.
         s.walkthrough_version_seen = 2147483647;
         return s;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file_bytes(store->settings_path, c.bytes);
    // A file that cannot be parsed, or is not an object, gives the full defaults; a single bad
    // value affects its own key alone.
    EXPECT_EQ(store->load_settings(), c.expected);
  }
}

TEST_F(SettingsTest, HostileSettingsFilesGiveTheDefaultsWithoutBlockingOrReadingThemWhole) {
  auto store = open_store();
  struct Case {
    const char* what;
    // Creates the obstacle at the settings path. Opening a fifo for reading normally waits for a
    // writer, so a plain open would hang the program at start.
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      // Valid JSON, so only the size cap keeps it from being read.
      {"100 MiB", [](const fs::path& p) {
         // 100u << 20 is 104857600 bytes of padding. Volume is set to 0.3 so that a load which did
         // read the file would differ from the defaults.
         write_file_bytes(p, R"({"volume": 0.3, "pad": ")" + std::string(100u << 20, 'x') + "\"}");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case left, since mkfifo fails on a path that exists and a folder
    // cannot be opened for writing.
    fs::remove_all(store->settings_path);
    c.make(store->settings_path);
    // The time limit turns a blocked read into a failed check instead of a test run that never
    // ends.
    EXPECT_EQ(finishes_within([&] { EXPECT_EQ(store->load_settings(), Settings{}); }, 60.0), true);
  }
}

TEST_F(SettingsTest, SaveWritesItsKeysInOrderAndDropsUnknownOnes) {
  auto store = open_store();
  // The unknown key "theme" must be gone after the load and save below, while the known volume is
  // carried over.
  write_file_bytes(store->settings_path, R"({"theme": "dark", "volume": 0.3})");
  Settings s = store->load_settings();
  EXPECT_DOUBLE_EQ(s.volume, 0.3);
  store->save_settings(s);
  const Json written = parse_json(read_file_bytes(store->settings_path));
  std::vector<std::string> keys;
  // This sees the order in the file only because Json keeps members in the order they were parsed;
  // a sorted object type would list them alphabetically. A new setting has to be added to the
  // expected list at its place.
  for (const auto& item : written.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"last_opened_project_id", "volume", "live_output_id",
                                            "preview_output_id", "preview_volume", "window_geometry", "fullscreen",
                                            "operator_mode", "compact_mode", "walkthrough_version_seen",
                                            "fade_all_seconds", "remote_enabled", "remote_port",
                                            "remote_allow_network", "remote_passcode", "midi",
                                            "double_go_guard_ms"}));
  EXPECT_EQ(store->load_settings(), s);
}

TEST_F(SettingsTest, NonFiniteVolumeIsRefusedBeforeDiskIsTouched) {
  auto store = open_store();
  Settings s;
  s.volume = 0.4;
  store->save_settings(s);
  const std::string before = read_file_bytes(store->settings_path);
  // JSON has no form for NaN, so the save must fail while building the text, before the good file
  // is replaced.
  s.volume = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(store->save_settings(s), ValueError);
  EXPECT_EQ(read_file_bytes(store->settings_path), before);
  EXPECT_TRUE(temp_files_in(store->runtime_root).empty());
}

// ------------------------------------------------------------------ audio references

using AudioReferenceTest = StoreFixture;

TEST_F(AudioReferenceTest, ResolvesOnlyInsideTheirRoots) {
  auto store = open_store();
  fs::create_directories(bundle / "assets" / "sounds");
  write_file_bytes(bundle / "assets" / "sounds" / "Applause.wav", "x");
  fs::create_directories(tmp / "elsewhere");
  // The link lies inside the bundle but leads out, so checking the text of a reference is not
  // enough; the resolved path has to be inside the root too.
  fs::create_symlink(tmp / "elsewhere", bundle / "escape");
  fs::create_directories(store->media_dir);
  // A folder name of valid shape that is a link to the outside, so that only the check of the
  // resolved path can refuse it.
  fs::create_symlink(tmp / "elsewhere", store->media_dir / std::string(32, 'e'));
  write_file_bytes(bundle / "only-bundle.wav", "x");
  write_file_bytes(store->runtime_root / "only-data.wav", "x");
  // The expected paths are resolved because the store returns resolved paths for bundle and
  // managed references. weakly_canonical also accepts missing files, and a reference to a missing
  // file still has to resolve.
  const fs::path media_file = fs::weakly_canonical(store->media_dir) / HEX32 / (HEX64 + ".wav");
  const fs::path applause = fs::weakly_canonical(bundle) / "assets" / "sounds" / "Applause.wav";

  // No path means the reference was refused or blank. Absolute paths come back untouched, even
  // with ".." in them. A plain relative name is looked for in the bundle and in the data folder,
  // and falls back to the bundle path if it is in neither. The managed case with "../" plus 29
  // digits is 32 characters long, so a check of length alone would let it through.
  struct Case {
    std::string reference;
    std::optional<fs::path> expected;
  } cases[] = {
      {"", std::nullopt},
      {" \t\n", std::nullopt},
      {"bundle://assets/sounds/Applause.wav", applause},
      {"  bundle://assets\\sounds\\Applause.wav  ", applause},
      {"bundle://assets/sounds/../sounds/./Applause.wav", applause},
      {"bundle://assets/sounds/Missing.wav", fs::weakly_canonical(bundle) / "assets" / "sounds" / "Missing.wav"},
      {"bundle://../outside.wav", std::nullopt},
      {"bundle://C:/x.wav", std::nullopt},
      {"bundle://c:x.wav", std::nullopt},
      {"bundle:///etc/x", std::nullopt},
      {"bundle://escape/x.wav", std::nullopt},
      {"managed://" + HEX32 + "/" + HEX64 + ".wav", media_file},
      {"managed://" + HEX32 + "/" + HEX64 + ".ogg", media_file.parent_path() / (HEX64 + ".ogg")},
      {"managed://" + std::string(32, 'A') + "/" + HEX64 + ".wav", std::nullopt},
      {"managed://" + HEX32 + "/" + HEX64 + ".WAV", std::nullopt},
      {"managed://" + HEX32 + "/" + HEX64 + ".flac", std::nullopt},
      {"managed://" + HEX32 + "/x/" + HEX64 + ".wav", std::nullopt},
      {"managed://" + HEX32.substr(1) + "/" + HEX64 + ".wav", std::nullopt},
      {"managed://../" + HEX32.substr(3) + "/" + HEX64 + ".wav", std::nullopt},
      {"managed://" + std::string(32, 'e') + "/" + HEX64 + ".wav", std::nullopt},
      {"/srv/cues/does-not-exist.wav", fs::path("/srv/cues/does-not-exist.wav")},
      {"/srv/../etc/x.wav", fs::path("/srv/../etc/x.wav")},
      {"only-bundle.wav", bundle / "only-bundle.wav"},
      {"only-data.wav", store->runtime_root / "only-data.wav"},
      {"nowhere.wav", bundle / "nowhere.wav"},
      {std::string("/x\0y.wav", 8), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    EXPECT_EQ(store->resolve_audio_path(c.reference), c.expected);
  }
}

// ------------------------------------------------------------------ atomic write

// Counts calls and fails the first `fail_count` with `err`.
struct FailingCall {
  // Zero means that the call never fails but is still counted, which lets a test assert that an
  // operation was not reached.
  int fail_count = 0;
  int err = EACCES;
  int calls = 0;
  bool fail() {
    // Counted before the comparison: with a fail_count of 3, calls 1 to 3 fail and call 4 goes
    // through.
    ++calls;
    if (calls <= fail_count) {
      errno = err;
      return true;
    }
    return false;
  }
};

// Wraps the real system calls in countable faults and records the waits between tries instead of
// sleeping. Tests set the fault members and then write through ops(), so real files are left to
// inspect after each failure.
class AtomicWriteTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // Built from tmp, so tmp has to stay declared above it; members are initialised in the order of
  // declaration.
  fs::path target = tmp / "settings.json";
  std::vector<int> waits;
  FailingCall rename_fault, fsync_fault, write_fault;

  // The lambdas hold the fixture and read its fault members when called, so faults may be set
  // before or after this call, but the result must not outlive the test.
  AtomicWriteOps ops() {
    AtomicWriteOps o;
    o.rename = [this](const char* from, const char* to) { return rename_fault.fail() ? -1 : ::rename(from, to); };
    o.fsync = [this](int fd) { return fsync_fault.fail() ? -1 : ::fsync(fd); };
    o.write = [this](int fd, const void* data, std::size_t size) -> ssize_t {
      return write_fault.fail() ? -1 : ::write(fd, data, size);
    };
    // Keeps the requested delays for comparison, so the retry tests take no real time.
    o.sleep = [this](std::chrono::milliseconds ms) { waits.push_back(static_cast<int>(ms.count())); };
    return o;
  }
};

TEST_F(AtomicWriteTest, WritesIndentedUtf8OwnerOnlyWithoutTempFiles) {
  Json payload = Json::object();
  payload["name"] = "Caf\xc3\xa9 \xe2\x99\xab";
  payload["n"] = 2.5;
  detail::write_json_atomic(target, payload, ops());
  EXPECT_EQ(read_file_bytes(target), "{\n  \"name\": \"Caf\xc3\xa9 \xe2\x99\xab\",\n  \"n\": 2.5\n}");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The target is the only entry in the folder, so the temporary file was renamed and not copied.
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"settings.json"});
}

TEST_F(AtomicWriteTest, MakesMissingParentFolders) {
  const fs::path deep = tmp / "a" / "b" / "c.json";
  detail::write_json_atomic(deep, Json::array({1, 2}), ops());
  EXPECT_EQ(parse_json(read_file_bytes(deep)), Json::array({1, 2}));
}

TEST_F(AtomicWriteTest, NonFiniteNumberFailsBeforeAnyFileExists) {
  Json payload = Json::object();
  payload["volume"] = std::numeric_limits<double>::infinity();
  // The parent folder "sub" is missing on purpose. Its absence afterwards shows that the JSON text
  // is made before any folder or file is.
  EXPECT_THROW(detail::write_json_atomic(tmp / "sub" / "x.json", payload, ops()), ValueError);
  EXPECT_FALSE(fs::exists(tmp / "sub"));
  EXPECT_EQ(write_fault.calls, 0);
}

TEST_F(AtomicWriteTest, FaultsLeaveOldOrNewContentAndNoTempFile) {
  struct Case {
    const char* what;
    // These are copied whole into the fixture's members, which also sets their call counters back
    // to zero for each case.
    FailingCall rename, fsync, write;
    bool succeeds;
    // Only EACCES and EPERM are tried again, with waits that grow by 20 ms. There are at most five
    // tries and no wait after the last one: three refusals give 20, 40 and 60 and success on try
    // 4, while five give four waits and then the error. EXDEV fails at once.
    std::vector<int> waits;
    int rename_calls;
  } cases[] = {
      {"rename refused 3 times", {3, EACCES}, {}, {}, true, {20, 40, 60}, 4},
      {"rename refused 4 times (EPERM)", {4, EPERM}, {}, {}, true, {20, 40, 60, 80}, 5},
      {"rename refused 5 times", {5, EACCES}, {}, {}, false, {20, 40, 60, 80}, 5},
      {"rename fails otherwise", {1, EXDEV}, {}, {}, false, {}, 1},
      {"fsync fails", {}, {1, EIO}, {}, false, {}, 0},
      {"write fails", {}, {}, {1, ENOSPC}, false, {}, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Written without the faulty operations, so the old content is in place whatever the previous
    // case did, and this rename is not counted.
    detail::write_json_atomic(target, Json{{"version", "old"}});
    rename_fault = c.rename;
    fsync_fault = c.fsync;
    write_fault = c.write;
    waits.clear();
    if (c.succeeds) {
      detail::write_json_atomic(target, Json{{"version", "new"}}, ops());
    } else {
      EXPECT_THROW(detail::write_json_atomic(target, Json{{"version", "new"}}, ops()), IoError);
    }
    // A reader may find either the complete old version or the complete new one, never a mixture
    // or an empty file.
    EXPECT_EQ(parse_json(read_file_bytes(target))["version"], c.succeeds ? "new" : "old");
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(rename_fault.calls, c.rename_calls);
  }
}

// A rename is durable only once its folder is synced: without that a new
// file can vanish after a power cut although the save reported success.
TEST_F(AtomicWriteTest, TheFolderIsSyncedAfterTheRename) {
  std::vector<std::string> steps;
  // Captured by reference, so changing it between the writes below changes what the same
  // operations do.
  int folder_error = 0;
  AtomicWriteOps o;
  o.rename = [&](const char* from, const char* to) {
    steps.push_back("rename");
    return ::rename(from, to);
  };
  o.fsync = [&](int fd) {
    // The same fsync hook gets files and folders; the descriptor's type tells them apart.
    struct stat st {};
    ::fstat(fd, &st);
    steps.push_back(S_ISDIR(st.st_mode) ? "fsync folder" : "fsync file");
    if (S_ISDIR(st.st_mode) && folder_error) {
      errno = folder_error;
      return -1;
    }
    return ::fsync(fd);
  };
  detail::write_json_atomic(target, Json{{"version", "new"}}, o);
  // The file is synced before the rename so that the final name cannot point at data that has not
  // reached the disk, and the folder after it so that the new name itself lasts.
  EXPECT_EQ(steps, (std::vector<std::string>{"fsync file", "rename", "fsync folder"}));
  // A folder that cannot be synced is reported, not passed off as saved.
  folder_error = EIO;
  // By now the rename has taken place, so this error does not promise the old content, only that
  // the write cannot be relied on. Hence just the absence of a temporary file is checked.
  EXPECT_THROW(detail::write_json_atomic(target, Json{{"version", "newer"}}, o), IoError);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"settings.json"});
  // File systems that cannot sync folders at all are accepted.
  folder_error = EINVAL;
  detail::write_json_atomic(target, Json{{"version", "newest"}}, o);
  EXPECT_EQ(parse_json(read_file_bytes(target))["version"], "newest");
}

TEST_F(AtomicWriteTest, ShortWritesStillWriteEverything) {
  AtomicWriteOps o = ops();
  // POSIX lets write() take fewer bytes than asked for. At 3 bytes a call this payload of over
  // 5000 bytes needs more than 1600 calls, so code that ignored the returned count would lose
  // nearly all of it.
  o.write = [](int fd, const void* data, std::size_t size) { return ::write(fd, data, std::min<std::size_t>(size, 3)); };
  Json payload = Json::object();
  payload["notes"] = std::string(5000, 'n');
  detail::write_json_atomic(target, payload, o);
  EXPECT_EQ(parse_json(read_file_bytes(target)), payload);
}

TEST_F(AtomicWriteTest, TemporaryNamesFollowThePattern) {
  std::string seen;
  AtomicWriteOps o;
  o.rename = [&seen](const char* from, const char* to) {
    // The rename is the one moment when the temporary name can be seen from outside, since the
    // file is gone under that name afterwards.
    seen = fs::path(from).filename().string();
    return ::rename(from, to);
  };
  detail::write_json_atomic(target, Json::object(), o);
  // ".settings.json." is 15 characters, then 8 random ones and ".tmp", 27 in all. That is why the
  // random part is read from position 15 below.
  ASSERT_EQ(seen.size(), std::string(".settings.json.").size() + 8 + 4);
  EXPECT_EQ(seen.rfind(".settings.json.", 0), 0u);
  EXPECT_EQ(seen.substr(seen.size() - 4), ".tmp");
  for (char ch : seen.substr(15, 8)) EXPECT_TRUE(std::islower(ch) || std::isdigit(ch) || ch == '_') << seen;
}

// ------------------------------------------------------------------ starter projects

using StarterTest = StoreFixture;

TEST_F(StarterTest, InstallsEachStarterOnceAndNeverOverwrites) {
  const fs::path starters = bundle / "data" / "default_projects";
  fs::create_directories(starters);
  Project a = sample_project("Welcome", "Welcome");
  write_file_bytes(starters / "Welcome.json", dump_json(a.to_dict()));
  write_file_bytes(starters / "readme.txt", "not a project");
  // A month in the past, so a copy that took the current time instead of the source's could not
  // pass the timestamp check.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
  fs::last_write_time(starters / "Welcome.json", old_time);

  {
    auto store = open_store();
    EXPECT_EQ(names_in(store->projects_dir), std::vector<std::string>{"Welcome.json"});
    // Compared byte for byte: the starter is copied as a file, not loaded and saved again. The
    // readme beside it is not installed.
    EXPECT_EQ(read_file_bytes(store->projects_dir / "Welcome.json"), read_file_bytes(starters / "Welcome.json"));
    EXPECT_EQ(fs::last_write_time(store->projects_dir / "Welcome.json"), old_time);
    EXPECT_EQ(parse_json(read_file_bytes(store->starter_projects_path)), Json::array({"Welcome.json"}));
    // Deletes the starter behind the store's back. Only the recorded list can now tell "deleted by
    // the user" from "not yet installed".
    fs::remove(store->projects_dir / "Welcome.json");
  }

  // The user deleted it; a later version ships another starter whose name is
  // taken by a project of the user's.
  Project b = sample_project("Gala", "Starter Gala");
  write_file_bytes(starters / "Gala.json", dump_json(b.to_dict()));
  Project mine = sample_project("Gala", "My own Gala");
  // Written straight into the data folder before the second store opens, so the name is already
  // taken when the starters are installed.
  write_file_bytes(appdata / "Vantrel" / "projects" / "Gala.json", dump_json(mine.to_dict()));
  {
    auto store = open_store();
    EXPECT_EQ(names_in(store->projects_dir), std::vector<std::string>{"Gala.json"});
    EXPECT_EQ(store->load_project("Gala")->name, "My own Gala");
    // Gala.json is recorded although it was not copied, so it will not be installed later if the
    // user removes their own project. The list is sorted.
    EXPECT_EQ(parse_json(read_file_bytes(store->starter_projects_path)),
              Json::array({"Gala.json", "Welcome.json"}));
  }
}

TEST_F(StarterTest, AbsentProgramFolderMeansNoStartersAndNoList) {
  auto store = open_store();
  EXPECT_TRUE(names_in(store->projects_dir).empty());
  // With nothing to install, not even an empty list is written.
  EXPECT_FALSE(fs::exists(store->starter_projects_path));
}

// ------------------------------------------------------------------ the store

using StoreTest = StoreFixture;

// Saves project "Show" named v0, then renamed v1 to v{edits}; returns it.
Project save_versions(StorageManager& store, int edits) {
  Project p = sample_project("Show", "v0");
  store.save_project(p);
  // The first save makes a new file and leaves no snapshot. Each pass of this loop replaces a
  // version, so there are as many snapshots and undo steps as edits, up to the limit.
  for (int i = 1; i <= edits; ++i) {
    p.name = "v" + std::to_string(i);
    store.save_project(p);
  }
  return p;
}

TEST_F(StoreTest, LoadAllNamesTheFileAsIdAndReportsBrokenFiles) {
  auto store = open_store();
  // The id inside the file says "xyz" but the file is Gala.json; the load has to go by the file
  // name, or a later save would land in another file.
  Project gala = sample_project("xyz", "Gala");
  gala.last_modified = "2025-01-01T10:00:00Z";
  write_file_bytes(store->projects_dir / "Gala.json", dump_json(gala.to_dict()));
  Project b = sample_project("b", "Same time B");
  b.last_modified = "2025-02-01T10:00:00Z";
  Project a = sample_project("A", "Same time A");
  // 12:00 at +02:00 is 10:00 UTC. Sorting the timestamps as text would place this one after the
  // two written with Z.
  a.last_modified = "2025-02-01T12:00:00+02:00";  // the same instant as B's
  Project c = sample_project("c", "Same time c");
  c.last_modified = "2025-02-01T10:00:00Z";
  Project undated = sample_project("aa", "Undated");
  // A date that cannot be read does not make the project an error; it sorts last, behind all dated
  // ones.
  undated.last_modified = "someday";
  Project newest = sample_project("zz", "Newest");
  newest.last_modified = "2026-01-01T00:00:00Z";
  for (Project* p : {&b, &a, &c, &undated, &newest}) {
    write_file_bytes(store->projects_dir / (p->project_id + ".json"), "\xEF\xBB\xBF" + dump_json(p->to_dict()));
  }
  write_file_bytes(store->projects_dir / "bad name.json", dump_json(gala.to_dict()));
  write_file_bytes(store->projects_dir / "Damaged.json", "{\"name\": ");
  write_file_bytes(store->projects_dir / "List.json", "[1, 2, 3]");
  write_file_bytes(store->projects_dir / "notes.txt", "ignored");
  // What an interrupted write may leave behind. It must be neither listed nor reported as a broken
  // project.
  write_file_bytes(store->projects_dir / ".Gala.json.abcdefgh.tmp", "{");

  const std::vector<Project> projects = store->load_all_projects();
  std::vector<std::string> order;
  for (const Project& p : projects) order.push_back(p.project_id);
  // Newest first, with the three equal instants in the order A, b, c. Gala is from January and so
  // comes after them.
  EXPECT_EQ(order, (std::vector<std::string>{"zz", "A", "b", "c", "Gala", "aa"}));
  EXPECT_EQ(projects[4].name, "Gala");

  // The three failures come in name order without regard to case: "bad name" stands before
  // "Damaged", though in byte order a capital D comes first.
  ASSERT_EQ(store->load_errors.size(), 3u);
  EXPECT_EQ(store->load_errors[0].rfind("bad name.json: ", 0), 0u) << store->load_errors[0];
  EXPECT_EQ(store->load_errors[0], "bad name.json: Invalid project identifier.");
  EXPECT_EQ(store->load_errors[1].rfind("Damaged.json: ", 0), 0u) << store->load_errors[1];
  EXPECT_EQ(store->load_errors[2], "List.json: Project data must be a dictionary.");

  // A later full load starts the list afresh.
  fs::remove(store->projects_dir / "bad name.json");
  fs::remove(store->projects_dir / "Damaged.json");
  fs::remove(store->projects_dir / "List.json");
  store->load_all_projects();
  EXPECT_TRUE(store->load_errors.empty());
}

TEST_F(StoreTest, OversizedAndSpecialProjectFilesAreNamedAndTheListingGoesOn) {
  auto store = open_store();
  Project show = sample_project("Show", "Show");
  store->save_project(show);
  // Valid JSON past the cap: refused before it is read.
  Project padded = sample_project("Big", "Big");
  padded.notes = "x";
  std::string big = dump_json(padded.to_dict());
  // The indented text ends in a newline and a brace, so two characters from the end is just after
  // the last member. The padding becomes one more valid member there and the text still parses.
  big.insert(big.size() - 2, ", \"pad\": \"" + std::string(MAX_JSON_FILE_BYTES, 'p') + "\"");
  write_file_bytes(store->projects_dir / "Big.json", big);
  // A fifo and a folder can both carry a .json name. Opening the fifo could wait for a writer for
  // ever, which the time limit below would catch.
  ASSERT_EQ(::mkfifo((store->projects_dir / "Fifo.json").c_str(), 0600), 0);
  fs::create_directory(store->projects_dir / "Folder.json");

  std::vector<Project> projects;
  ASSERT_TRUE(finishes_within([&] { projects = store->load_all_projects(); }, 60.0)) << "the listing blocked";
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0].project_id, "Show");
  // Each of the three is reported under its own name, and the good project is still loaded, so one
  // bad entry does not cost the user the whole list.
  ASSERT_EQ(store->load_errors.size(), 3u);
  EXPECT_EQ(store->load_errors[0].rfind("Big.json: ", 0), 0u);
  EXPECT_NE(store->load_errors[0].find("too large to read safely"), std::string::npos) << store->load_errors[0];
  EXPECT_EQ(store->load_errors[1].rfind("Fifo.json: ", 0), 0u);
  EXPECT_EQ(store->load_errors[2].rfind("Folder.json: ", 0), 0u);
  // Such a file is never replaced, and a plain JSON import of one is refused plainly.
  Project fifo = sample_project("Fifo", "Fifo");
  // Replacing the fifo would destroy something the store could not read, so the save fails
  // instead.
  EXPECT_THROW(store->save_project(fifo), IoError);
  try {
    store->import_project(store->projects_dir / "Big.json");
    ADD_FAILURE() << "imported";
  } catch (const IoError& e) {
    EXPECT_EQ(std::string(e.what()), "'Big.json' is too large to read safely (more than 8 MiB).");
  }
}

TEST_F(StoreTest, LinkedProjectFileToOutsideIsNeitherReadNorWritten) {
  auto store = open_store();
  const fs::path outside = tmp / "outside.json";
  Project victim = sample_project("Victim", "Outside");
  write_file_bytes(outside, dump_json(victim.to_dict()));
  const std::string before = read_file_bytes(outside);
  // The link has a valid project name and leads to a valid project file, so only its target
  // outside the folder can be the reason for refusing it.
  fs::create_symlink(outside, store->projects_dir / "Victim.json");

  EXPECT_TRUE(store->load_all_projects().empty());
  ASSERT_EQ(store->load_errors.size(), 1u);
  EXPECT_EQ(store->load_errors[0], "Victim.json: Project path must remain inside the projects folder.");
  EXPECT_FALSE(store->load_project("Victim"));
  // Loading and deleting answer with an empty or false result, but saving throws, since the caller
  // must learn that the work was not stored.
  EXPECT_THROW(store->save_project(victim), ValueError);
  EXPECT_FALSE(store->delete_project("Victim"));
  EXPECT_EQ(read_file_bytes(outside), before);
  // The failed delete must not have removed the link either.
  EXPECT_TRUE(fs::is_symlink(store->projects_dir / "Victim.json"));
}

TEST_F(StoreTest, SaveRefusesToReplaceAnUnreadableStoredFile) {
  auto store = open_store();
  const std::string damaged = "{\"name\": \"Gala\", \"tiles\": [";
  write_file_bytes(store->projects_dir / "Gala.json", damaged);
  Project gala = sample_project("Gala", "Gala");
  // The old date is kept aside because a successful save would set a new one; after the failure
  // the caller's project must still carry this value.
  const std::string modified = gala.last_modified = "2020-01-01T00:00:00Z";
  try {
    store->save_project(gala);
    ADD_FAILURE() << "saved over a damaged file";
  } catch (const IoError& e) {
    EXPECT_STREQ(e.what(), "The saved project could not be read. Import or restore a copy before replacing it.");
  }
  EXPECT_EQ(read_file_bytes(store->projects_dir / "Gala.json"), damaged);
  EXPECT_EQ(gala.last_modified, modified);
  // An unreadable file cannot be turned into a snapshot, and nothing else may be left in the
  // history folder by the refused save.
  EXPECT_TRUE(names_in(store->history_dir).empty());
  // Deleting follows the same rule: the damaged file stays, as it may be the only copy of the
  // user's work.
  EXPECT_FALSE(store->delete_project("Gala"));
  EXPECT_EQ(read_file_bytes(store->projects_dir / "Gala.json"), damaged);
}

TEST_F(StoreTest, SavesOnlySnapshotAndRecordChangesOfContent) {
  auto store = open_store();
  Project gala = sample_project("Gala", "Gala");
  store->save_project(gala);  // new file
  EXPECT_TRUE(store->list_recovery_snapshots().empty());

  gala.mark_opened();
  store->save_project(gala, /*update_modified=*/false);  // opening
  gala.last_modified = "2020-01-01T00:00:00Z";
  store->save_project(gala, /*update_modified=*/false);  // timestamps only
  // This save may update last_modified, unlike the two before it, but the content is equal, so it
  // is not an edit and leaves neither a snapshot nor an undo step.
  store->save_project(gala);                             // same content again
  EXPECT_TRUE(store->list_recovery_snapshots().empty());
  EXPECT_FALSE(store->can_undo("Gala"));

  gala.name = "Gala Night";
  store->save_project(gala);
  const auto rows = store->list_recovery_snapshots("Gala");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].reason, "edit");
  // A snapshot holds the version being replaced, so it has the old name while the file already has
  // the new one.
  EXPECT_EQ(rows[0].project_name, "Gala");
  EXPECT_FALSE(rows[0].deleted);
  EXPECT_TRUE(store->can_undo("Gala"));
  EXPECT_EQ(store->load_project("Gala")->name, "Gala Night");
}

// Turning Even loudness on or changing its target is an edit: it is
// snapshotted, undone and redone, and a snapshot restored as a copy keeps it.
TEST_F(StoreTest, TheLoudnessTargetIsAnEditThatSnapshotsCarry) {
  auto store = open_store();
  Project gala = sample_project("Gala", "Gala");
  store->save_project(gala);
  // The target goes from unset to -18 and then to -23. The newest snapshot therefore holds -18 and
  // the older one holds no target.
  gala.loudness_target_lufs = -18.0;
  store->save_project(gala);
  gala.loudness_target_lufs = -23.0;
  store->save_project(gala);
  const auto rows = store->list_recovery_snapshots("Gala");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(store->restore_snapshot_as_copy(rows[0].snapshot_id).loudness_target_lufs, -18.0);
  EXPECT_EQ(store->restore_snapshot_as_copy(rows[1].snapshot_id).loudness_target_lufs, std::nullopt);
  // The two restored copies are projects of their own, so they leave Gala's undo steps alone.
  ASSERT_TRUE(store->can_undo("Gala"));
  EXPECT_EQ(store->undo_project("Gala")->loudness_target_lufs, -18.0);
  EXPECT_EQ(store->undo_project("Gala")->loudness_target_lufs, std::nullopt);
  EXPECT_EQ(store->redo_project("Gala")->loudness_target_lufs, -18.0);
  EXPECT_EQ(store->load_project("Gala")->loudness_target_lufs, -18.0);
}

TEST_F(StoreTest, FailedWritesKeepTheStoredFileAndTheOldTimestamp) {
  // Which fsync of the save fails: the snapshot's (1) or the project's (2);
  // or the project's rename after the snapshot went through.
  struct Case {
    const char* what;
    // Both numbers count from 1 within the second save; zero never matches, as the counters are
    // raised before they are compared.
    int fail_fsync_call;
    int fail_rename_call;
    std::size_t snapshots_after;
  } cases[] = {
      {"snapshot fsync", 1, 0, 0},
      {"project fsync", 2, 0, 1},
      {"project rename", 0, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A data folder for each case, so snapshots_after counts only what this case wrote.
    TempDir data;
    ScopedEnv env("APPDATA", data.path().string());
    StorageManager store(bundle);
    Project gala = sample_project("Gala", "Gala");
    store.save_project(gala);
    const std::string stored = read_file_bytes(store.projects_dir / "Gala.json");

    // Counting starts after the first save has finished, so the numbers in the table refer to the
    // failing save alone.
    int fsyncs = 0, renames = 0;
    store.file_ops.fsync = [&](int fd) {
      if (++fsyncs == c.fail_fsync_call) {
        errno = EIO;
        return -1;
      }
      return ::fsync(fd);
    };
    store.file_ops.rename = [&](const char* from, const char* to) {
      if (++renames == c.fail_rename_call) {
        errno = EROFS;
        return -1;
      }
      return ::rename(from, to);
    };
    gala.name = "Renamed";
    gala.last_modified = "2020-01-01T00:00:00Z";
    EXPECT_THROW(store.save_project(gala), IoError);
    // The timestamp in the caller's object has to survive a failed save, otherwise it would claim
    // a change that the file does not have.
    EXPECT_EQ(gala.last_modified, "2020-01-01T00:00:00Z");
    EXPECT_EQ(read_file_bytes(store.projects_dir / "Gala.json"), stored);
    EXPECT_TRUE(temp_files_in(store.projects_dir).empty());
    EXPECT_TRUE(temp_files_in(store.history_dir).empty());
    EXPECT_EQ(store.list_recovery_snapshots().size(), c.snapshots_after);
    // A snapshot may already exist at this point, but the undo step is recorded only once the
    // project itself is stored; otherwise undo would offer to take back an edit that never
    // happened.
    EXPECT_FALSE(store.can_undo("Gala"));

    store.file_ops = {};
    // The same object can be saved again once the fault is gone, which shows that the failure left
    // nothing in the way.
    store.save_project(gala);
    EXPECT_EQ(store.load_project("Gala")->name, "Renamed");
    EXPECT_TRUE(store.can_undo("Gala"));
  }
}

TEST_F(StoreTest, SaveWithARefusedIdChangesNothing) {
  auto store = open_store();
  Project p = sample_project("../evil", "Evil");
  EXPECT_THROW(store->save_project(p), ValueError);
  EXPECT_TRUE(names_in(store->projects_dir).empty());
  // The place that "../evil" would reach if it were simply joined to the projects folder.
  EXPECT_FALSE(fs::exists(store->runtime_root / "evil.json"));
}

TEST_F(StoreTest, WritesTheProjectJsonFormWithTheFileNameAsId) {
  auto store = open_store();
  Project p = sample_project("Gala", "Gala", 3);
  // The list has one tile while tile_count still says 3, so the save has to add two.
  p.tiles.resize(1);  // the save brings the list back to its count
  store->save_project(p);
  const Json written = parse_json(read_file_bytes(store->projects_dir / "Gala.json"));
  // The caller's object is compared after the save, so the added tiles and the new timestamp must
  // be in it as well as in the file.
  EXPECT_EQ(written, p.to_dict());
  EXPECT_EQ(written["tiles"].size(), 3u);
  EXPECT_EQ(parse_iso_timestamp(written["last_modified"]) > SENTINEL_INSTANT, true);
}

TEST_F(StoreTest, UndoRedoRoundTripWithSnapshotsOfEachStep) {
  auto store = open_store();
  Project gala = sample_project("Gala", "Gala");
  // Gives the project a last_opened value, so the undo below can be checked for keeping it along
  // with the creation date.
  gala.mark_opened();
  store->save_project(gala);
  const std::string opened = gala.last_opened;
  const std::string created = gala.created_at;
  gala.name = "Gala Night";
  store->save_project(gala);

  auto undone = store->undo_project("Gala");
  ASSERT_TRUE(undone);
  EXPECT_EQ(undone->name, "Gala");
  EXPECT_EQ(undone->created_at, created);
  EXPECT_EQ(undone->last_opened, opened);
  EXPECT_EQ(store->load_project("Gala")->name, "Gala");
  EXPECT_FALSE(store->can_undo("Gala"));
  EXPECT_TRUE(store->can_redo("Gala"));
  // There was one edit and so one step: a second undo returns nothing and leaves the redo step in
  // place, as the redo below shows.
  EXPECT_FALSE(store->undo_project("Gala"));

  auto redone = store->redo_project("Gala");
  ASSERT_TRUE(redone);
  EXPECT_EQ(redone->name, "Gala Night");
  EXPECT_EQ(store->load_project("Gala")->name, "Gala Night");
  EXPECT_FALSE(store->redo_project("Gala"));

  const auto rows = store->list_recovery_snapshots("Gala");
  ASSERT_EQ(rows.size(), 3u);
  // Newest first: the redo replaced "Gala", the undo replaced "Gala Night",
  // the edit replaced "Gala".
  EXPECT_EQ(rows[0].reason, "redo");
  EXPECT_EQ(rows[0].project_name, "Gala");
  EXPECT_EQ(rows[1].reason, "undo");
  EXPECT_EQ(rows[1].project_name, "Gala Night");
  EXPECT_EQ(rows[2].reason, "edit");
  EXPECT_EQ(rows[2].project_name, "Gala");
}

TEST_F(StoreTest, UndoHistoryFollowsEditsAndForgetsOutsideChanges) {
  auto store = open_store();
  // Returns v3 with its original notes, against which the undone notes are compared further down.
  Project p = save_versions(*store, 3);
  // v3 → undo → v2 → undo → v1; a new edit then empties the redo stack.
  EXPECT_EQ(store->undo_project("Show")->name, "v2");
  EXPECT_EQ(store->undo_project("Show")->name, "v1");
  EXPECT_TRUE(store->can_redo("Show"));
  Project current = *store->load_project("Show");
  current.notes = "changed while at v1";
  store->save_project(current);
  EXPECT_FALSE(store->can_redo("Show"));
  // Undoing this edit brings back the notes but stays at v1, so the edit joined the history at the
  // point reached by the two undos.
  EXPECT_EQ(store->undo_project("Show")->notes, p.notes);
  EXPECT_EQ(store->load_project("Show")->name, "v1");
  // One step is left, back to v0: three edits, less two undos, plus one edit, less its undo.
  EXPECT_TRUE(store->can_undo("Show"));

  // The file is changed behind the store's back: the stacks are stale and go.
  Project outside = *store->load_project("Show");
  outside.name = "edited elsewhere";
  // Written past the store, so the stored content no longer matches what the history expects. An
  // undo now would overwrite work that the store knows nothing of.
  write_file_bytes(store->get_project_path("Show"), dump_json(outside.to_dict()));
  EXPECT_FALSE(store->can_undo("Show"));
  EXPECT_FALSE(store->can_redo("Show"));
  EXPECT_FALSE(store->undo_project("Show"));
  // Putting the content back does not bring them back: they were dropped.
  write_file_bytes(store->get_project_path("Show"), dump_json(current.to_dict()));
  EXPECT_FALSE(store->can_undo("Show"));
  EXPECT_EQ(store->history.undo_depth("Show"), 0u);
}

TEST_F(StoreTest, UndoAndRedoOfMissingOrUnreadableProjectsDoNothing) {
  auto store = open_store();
  // A missing id, a refused one and an empty one all give an empty or false answer; none of the
  // four calls may throw, so they can be asked with whatever id is at hand.
  for (const char* id : {"Missing", "../x", ""}) {
    EXPECT_FALSE(store->can_undo(id));
    EXPECT_FALSE(store->can_redo(id));
    EXPECT_FALSE(store->undo_project(id));
    EXPECT_FALSE(store->redo_project(id));
  }
  Project p = sample_project("Show", "one");
  store->save_project(p);
  p.name = "two";
  store->save_project(p);
  // There is an undo step for this project, but the current file can no longer be read, so undo
  // must decline and leave the file as it is.
  write_file_bytes(store->projects_dir / "Show.json", "not json");
  EXPECT_FALSE(store->can_undo("Show"));
  EXPECT_FALSE(store->undo_project("Show"));
  EXPECT_EQ(read_file_bytes(store->projects_dir / "Show.json"), "not json");
}

TEST_F(StoreTest, FailedUndoKeepsTheStacks) {
  auto store = open_store();
  Project p = sample_project("Show", "one");
  store->save_project(p);
  p.name = "two";
  store->save_project(p);
  store->file_ops.fsync = [](int) {
    errno = EIO;
    return -1;
  };
  // The undo fails while writing. The step may leave the stack only after the write succeeds, or
  // the user could not try it again.
  EXPECT_THROW(store->undo_project("Show"), IoError);
  store->file_ops = {};
  EXPECT_EQ(store->load_project("Show")->name, "two");
  EXPECT_TRUE(store->can_undo("Show"));
  EXPECT_EQ(store->undo_project("Show")->name, "one");
}

TEST_F(StoreTest, ThirtyOneEditsKeepThirtySnapshotsAndThirtyUndoSteps) {
  auto store = open_store();
  save_versions(*store, 31);
  const auto rows = store->list_recovery_snapshots("Show");
  // The 31 edits replaced v0 to v30, which makes 31 snapshots for a limit of 30, so the oldest
  // goes.
  ASSERT_EQ(rows.size(), 30u);
  EXPECT_EQ(rows.front().project_name, "v30");
  EXPECT_EQ(rows.back().project_name, "v1");  // v0's snapshot was pruned
  EXPECT_EQ(store->history.undo_depth("Show"), 30u);
  int undos = 0;
  while (store->undo_project("Show")) ++undos;
  EXPECT_EQ(undos, 30);
  // From v31, thirty steps lead back to v1; v0 is out of reach because its step was dropped at the
  // same limit.
  EXPECT_EQ(store->load_project("Show")->name, "v1");
}

TEST_F(StoreTest, DeleteLeavesASnapshotThatRestoresAsACopy) {
  auto store = open_store();
  // Seventy characters fit the name limit, but not together with the suffix of a restored copy,
  // which is what the check on the restored name needs.
  Project gala = sample_project("Gala", std::string(70, 'G'));
  store->save_project(gala);
  gala.name = std::string(70, 'H');
  store->save_project(gala);
  ASSERT_TRUE(store->can_undo("Gala"));

  EXPECT_TRUE(store->delete_project("Gala"));
  EXPECT_FALSE(fs::exists(store->projects_dir / "Gala.json"));
  EXPECT_FALSE(store->can_undo("Gala"));
  // The steps are gone with the project; a later project under the same id must not be able to
  // undo into this one.
  EXPECT_EQ(store->history.undo_depth("Gala"), 0u);
  EXPECT_FALSE(store->delete_project("Gala"));
  EXPECT_FALSE(store->delete_project("CON"));

  const auto rows = store->list_recovery_snapshots();
  // One snapshot from the edit and one from the delete. Both rows are marked deleted, so the mark
  // tells whether the project still exists, not why the snapshot was made.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].reason, "delete");
  EXPECT_TRUE(rows[0].deleted);
  EXPECT_TRUE(rows[1].deleted);

  Project restored = store->restore_snapshot_as_copy(rows[0].snapshot_id);
  // The name is cut from 70 to 65 characters before the 12-character suffix is added, giving 77,
  // so the suffix is not lost to the 80-character limit.
  EXPECT_EQ(restored.name, std::string(65, 'H') + " (Recovered)");
  EXPECT_NE(restored.project_id, "Gala");
  EXPECT_TRUE(restored.last_opened.empty());
  EXPECT_EQ(restored.tiles, gala.tiles);
  EXPECT_EQ(store->load_project(restored.project_id)->name, restored.name);
  EXPECT_FALSE(fs::exists(store->projects_dir / "Gala.json"));
  EXPECT_EQ(store->list_recovery_snapshots().size(), 2u);  // a new file: no snapshot

  try {
    // The length of 32 is right but the letters are upper case, so the id is refused for its form
    // before any search for a snapshot.
    store->restore_snapshot_as_copy(std::string(32, 'A'));
    ADD_FAILURE();
  } catch (const IoError& e) {
    EXPECT_STREQ(e.what(), "That recovery snapshot identifier is invalid.");
  }
}

TEST_F(StoreTest, RecentProjectsAreTheOpenedOnesNewestFirst) {
  auto store = open_store();
  for (int i = 0; i < 7; ++i) {
    Project p = sample_project("P" + std::to_string(i), "Project " + std::to_string(i));
    // P3 is left without a last_opened value, so it must be missing from the recent list. The
    // others are dated one day apart, P6 last.
    if (i != 3) p.last_opened = "2025-05-0" + std::to_string(i + 1) + "T10:00:00Z";
    store->save_project(p, false);
  }
  auto names = [](const std::vector<Project>& projects) {
    std::vector<std::string> out;
    for (const Project& p : projects) out.push_back(p.project_id);
    return out;
  };
  // Four entries without an argument: P6, P5, P4 and then P2, because P3 was never opened. Asking
  // for 10 gives the six opened ones, and asking for 0 gives none.
  EXPECT_EQ(names(store->get_recent_projects()), (std::vector<std::string>{"P6", "P5", "P4", "P2"}));
  EXPECT_EQ(names(store->get_recent_projects(2)), (std::vector<std::string>{"P6", "P5"}));
  EXPECT_EQ(names(store->get_recent_projects(10)).size(), 6u);
  EXPECT_TRUE(store->get_recent_projects(0).empty());
  // The window derives them from the list it has already read.
  EXPECT_EQ(names(recent_projects_of(store->load_all_projects())), names(store->get_recent_projects()));
}

// ------------------------------------------------------------------ export and import

using ExportImportTest = StoreFixture;

TEST_F(ExportImportTest, ChoosesTheFormatByExtensionAndSignature) {
  auto store = open_store();
  Project show = sample_project("Show", "Show Night");
  // The sample paths name no real files, and a portable export refuses missing audio, so they are
  // emptied first.
  for (AudioTile& tile : show.tiles) tile.file_path.clear();  // no audio needed for the archive
  show.tiles[1].label = "Walk In";
  store->save_project(show);

  const fs::path json_target = tmp / "out" / "Show.json";
  store->export_project(show, json_target);
  EXPECT_EQ(parse_json(read_file_bytes(json_target)), show.to_dict());

  const fs::path zip_target = tmp / "out" / "Show.vantrel.zip";
  store->export_project(show, zip_target);
  // These four bytes start a zip entry, so the .zip extension produced an archive and not JSON
  // under another name.
  EXPECT_EQ(read_file_bytes(zip_target).substr(0, 4), std::string("PK\x03\x04", 4));

  struct Case {
    const char* what;
    fs::path source;
  } cases[] = {
      {"zip", zip_target},
      {"vantrel holding a zip", tmp / "out" / "Copy.VANTREL"},
      {"vantrel holding json", tmp / "out" / "Plain.vantrel"},
      {"json", json_target},
  };
  // Both copies have the ending .vantrel, one in capitals, but hold different formats, so the
  // import has to look at the first bytes to choose the reader.
  fs::copy_file(zip_target, cases[1].source);
  fs::copy_file(json_target, cases[2].source);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Project imported = store->import_project(c.source);
    // The stored "Show" is still there, so each import must get a new id; the four runs give four
    // separate projects.
    EXPECT_NE(imported.project_id, "Show");
    EXPECT_EQ(imported.name, "Show Night");
    EXPECT_EQ(imported.tiles[1].label, "Walk In");
    EXPECT_TRUE(imported.last_opened.empty());
    ASSERT_TRUE(store->load_project(imported.project_id));
    EXPECT_EQ(store->load_project(imported.project_id)->notes, show.notes);
  }
}

TEST_F(ExportImportTest, JsonImportKeepsAudioReferencesAndRefusesBadFiles) {
  auto store = open_store();
  Project show = sample_project("Show", "Show");
  const fs::path source = tmp / "show.json";
  write_file_bytes(source, "\xEF\xBB\xBF" + dump_json(show.to_dict()));
  Project imported = store->import_project(source);
  // The audio file does not exist here. A JSON import keeps the reference unchanged and does not
  // fail over it.
  EXPECT_EQ(imported.tiles[0].file_path, show.tiles[0].file_path);
  EXPECT_EQ(store->list_recovery_snapshots().size(), 0u);

  write_file_bytes(tmp / "broken.json", "{\"name\": ");
  EXPECT_THROW(store->import_project(tmp / "broken.json"), ValueError);
  // A .vantrel file without a zip signature is read as JSON, and a list is valid JSON but no
  // project, so it fails as a bad value.
  write_file_bytes(tmp / "list.vantrel", "[]");
  EXPECT_THROW(store->import_project(tmp / "list.vantrel"), ValueError);
  EXPECT_THROW(store->import_project(tmp / "missing.json"), IoError);
  // The ending .zip alone decides for the archive reader, even though the content is JSON, which
  // is why a different error type is expected.
  write_file_bytes(tmp / "fake.zip", "{}");
  EXPECT_THROW(store->import_project(tmp / "fake.zip"), PortableBackupError);
  // The one good import is the only project stored; none of the four refused files left anything
  // behind.
  EXPECT_EQ(store->load_all_projects().size(), 1u);
}

TEST_F(ExportImportTest, PortableExportRefusesMissingAudio) {
  auto store = open_store();
  Project show = sample_project("Show", "Show");  // its audio paths do not exist
  EXPECT_THROW(store->export_project(show, tmp / "show.zip"), PortableBackupError);
  // The refusal leaves no partial archive that could be taken for a complete backup.
  EXPECT_FALSE(fs::exists(tmp / "show.zip"));
}

}  // namespace
}  // namespace vantrel
