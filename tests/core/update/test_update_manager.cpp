// The update check against a real HTTPS server on 127.0.0.1 (tests/https_server.py,
// with a CA and certificate made by openssl at test time), and the version and
// address rules it is built on.
#include "core/update/update_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "core/model/errors.h"
// The window's safety commands and the self-test include both manifest caps.
#include "core/backup/portable_backup.h"

// Runs the update check end to end and compares whole results, so a wrong field fails a case as
// surely as a wrong message. The UpdateServer fixture starts one Python server for its suite,
// learns the two ports from the server's first output line and trusts the CA file in the shared
// work folder. Its tests write a manifest with serve(), fetch it through check() or
// check_for_updates() and compare with a result built by succeeded() or failed(). The remaining
// tests need no server: they cover input refused up front, version order and grammar, and the
// HTTPS address rule. environ is declared here because posix_spawnp takes the child's environment
// as an argument.
extern char** environ;

namespace vantrel {

// Checked at compile time, with both headers in one translation unit: 256 KiB for the update
// manifest, 64 KiB for the backup manifest. A changed value stops the build.
static_assert(vantrel::MAX_UPDATE_MANIFEST_BYTES == 262144 && vantrel::MAX_MANIFEST_BYTES == 65536,
              "each manifest keeps its own cap when both headers are included");

// GoogleTest finds this by argument-dependent lookup, so it has to stand in vantrel itself; inside
// the unnamed namespace below it would not be found, and a failed comparison would not print the
// fields by name.
void PrintTo(const UpdateCheckResult& r, std::ostream* os) {
  *os << "{success=" << r.success << " update=" << r.update_available << " current='"
      << r.current_version << "' latest='" << r.latest_version << "' url='" << r.download_url
      << "' notes='" << r.release_notes << "' published='" << r.published_at << "' message='"
      << r.message << "'}";
}

namespace {

namespace fs = std::filesystem;

// The installed version that check() passes on. The "already latest" text in succeeded() spells
// out 2.1.0 again, so the two must change together.
const std::string CURRENT = "2.1.0";
// Also the expected answer for refused redirects, too many redirects and certificates that do not
// verify, not just for a dead port.
const std::string NO_CONNECTION = "Vantrel could not connect to the update feed right now.";
// Covers more than bad JSON: a server that stops answering after the connection is up, an unusable
// time limit and an invalid current version are all expected to end in this text.
const std::string UNREADABLE = "Vantrel found the update feed, but it could not read the response.";
const std::string BAD_FORMAT = "Vantrel found the update feed, but it was not in the expected format.";
const std::string BAD_VERSION = "Vantrel could not find a valid version number in the update feed.";
const std::string BAD_DOWNLOAD = "Vantrel could not find a safe HTTPS download link in the update feed.";
const std::string TOO_LARGE = "Vantrel received an update feed that was too large.";

// Takes the remaining fields from the program's own error_result, so these cases pin the message
// and the current version, while succeeded() spells out its fields by hand.
UpdateCheckResult failed(const std::string& message, const std::string& current = CURRENT) {
  return detail::error_result(current, message);
}

// The default url is the same link that the valid manifests in these tests carry, so a case names
// just the fields it is about.
UpdateCheckResult succeeded(bool update, const std::string& latest, const std::string& notes = "",
                            const std::string& published = "",
                            const std::string& url = "https://example.org/vantrel.zip") {
  UpdateCheckResult r;
  r.success = true;
  r.update_available = update;
  r.current_version = CURRENT;
  r.latest_version = latest;
  r.download_url = url;
  r.release_notes = notes;
  r.published_at = published;
  // The text repeats the version as the manifest gives it after trimming: " 2.2.0 " must come out
  // as "Vantrel 2.2.0 is available."
  r.message = update ? "Vantrel " + latest + " is available."
                     : "You already have the latest Vantrel version installed (2.1.0).";
  return r;
}

// A free loopback port with nothing listening on it.
int refused_port() {
  // The zeroed address leaves the port at 0, which makes the kernel pick a free one on bind.
  // listen() is never called and the socket is closed again, so a later connection to that port is
  // refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // getsockname reads this as the size of the buffer before it writes the real length back, so it
  // must be set first.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The port is stored in network byte order; without the conversion the tests would connect to a
  // different port on a little-endian machine.
  return ntohs(addr.sin_port);
}

// Everything is static because the server is started once for the suite, not per test. Files
// written by one test stay visible to the next.
class UpdateServer : public ::testing::Test {
 protected:
  // The order matters: the work folder must exist before the server is started with it, and the
  // ports are known only once the server has printed them. A failed assertion before the spawn
  // leaves server_pid_ at -1, so the teardown has no process to stop.
  static void SetUpTestSuite() {
    // A proxy taken from the environment could catch the loopback requests and change which
    // message comes back. The variables stay unset for the rest of the process.
    for (const char* var : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy",
                            "ALL_PROXY"}) {
      ::unsetenv(var);
    }
    // mkdtemp replaces the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vantrel-update-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    workdir_ = tmpl;
    const char* source = std::getenv("VANTREL_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "VANTREL_SOURCE_DIR must name the repository";
    const std::string script = (fs::path(source) / "tests" / "https_server.py").string();

    // The server's standard output comes back through this pipe. The parent closes its own write
    // end after the spawn; if it kept it, fgets below would wait forever for a server that died
    // without printing.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    // A copy that can be written to, since argv wants plain char pointers. It and script must live
    // until the spawn call returns.
    std::string work = workdir_.string();
    char* argv[] = {const_cast<char*>("python3"), const_cast<char*>(script.c_str()), work.data(),
                    nullptr};
    // posix_spawnp returns an error number instead of setting errno, hence the comparison with 0.
    // The p variant looks python3 up in PATH.
    ASSERT_EQ(::posix_spawnp(&server_pid_, "python3", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);

    // The stream takes over the descriptor, so fclose closes the read end too and no separate
    // close is needed.
    FILE* out = ::fdopen(pipe_fds[0], "r");
    char line[256] = {};
    // Blocks until the server has printed its line, so no test sends a request before the ports
    // are known.
    ASSERT_NE(std::fgets(line, sizeof line, out), nullptr) << "test server did not start";
    std::fclose(out);
    // The literal text has to match as well: {"tls_port": 40001, "silent_port": 40002} gives 2
    // conversions, while the same keys in the other order give 0 and fail here with the line
    // shown.
    ASSERT_EQ(std::sscanf(line, "{\"tls_port\": %d, \"silent_port\": %d}", &tls_port_, &silent_port_),
              2)
        << line;
    trusted_.extra_ca_file = workdir_ / "ca.pem";
  }

  static void TearDownTestSuite() {
    // The guard matters because kill with -1 would signal every process this user may signal.
    // waitpid then makes sure the server is gone before its folder is removed.
    if (server_pid_ > 0) {
      ::kill(server_pid_, SIGTERM);
      ::waitpid(server_pid_, nullptr, 0);
      server_pid_ = -1;
    }
    // With an error code, a folder that cannot be removed does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(workdir_, ec);
  }

  // A default argument is evaluated at each call, so this uses the port that the setup stored and
  // not the initial 0.
  static std::string url(const std::string& path, int port = tls_port_) {
    return "https://127.0.0.1:" + std::to_string(port) + path;
  }

  // The folder "files" must already exist, as ofstream does not create it. The temporary stream is
  // closed at the end of the statement, so the file is complete before the next request; binary
  // mode keeps the bytes exact.
  static void serve(const std::string& name, const std::string& bytes) {
    std::ofstream(workdir_ / "files" / name, std::ios::binary) << bytes;
  }

  // For cases that use the usual version, port and CA. Tests that vary one of these call
  // check_for_updates directly.
  static UpdateCheckResult check(const std::string& path, double timeout = 5.0) {
    return check_for_updates(CURRENT, url(path), timeout, trusted_);
  }

  static inline fs::path workdir_;
  static inline pid_t server_pid_ = -1;
  static inline int tls_port_ = 0;
  static inline int silent_port_ = 0;
  static inline UpdateFetchOptions trusted_;
};

// The name is the trace label and also the file name and URL path, so keep to characters that need
// no escaping in a URL.
struct ManifestCase {
  const char* name;
  std::string body;
  UpdateCheckResult expected;
};

// Ends inside the open notes string, which PAD_TAIL closes. The padding letter needs no JSON
// escape, so one letter is one byte.
const std::string PAD_HEAD =
    R"({"version": "2.2.0", "download_url": "https://example.org/vantrel.zip", "notes": ")";
const std::string PAD_TAIL = "\"}";

// The head is 82 bytes and the tail 2, so a total of 262144 gives 262060 letters. The subtraction
// is unsigned: a total below 84 would wrap around to a huge length.
std::string padding(std::size_t total_bytes) {
  return std::string(total_bytes - PAD_HEAD.size() - PAD_TAIL.size(), 'x');
}

// A manifest of exactly `total_bytes` bytes whose notes are the padding.
std::string padded_manifest(std::size_t total_bytes) { return PAD_HEAD + padding(total_bytes) + PAD_TAIL; }

// Version, notes and date are trimmed, but a blank around the download link is refused. A "v"
// prefix and build suffix survive in latest_version. Empty or false notes fall back to
// release_notes, and a 0 there counts as no notes, while an array as notes or a null date spoils
// the format.
TEST_F(UpdateServer, JudgesManifestContent) {
  // A valid link shared by the cases that test something else, so that a refusal there cannot come
  // from the link.
  const std::string dl = R"("download_url": "https://example.org/vantrel.zip")";
  // The cap is inclusive: 262144 bytes pass and 262145 do not. The too_deep body is 200000 bytes,
  // below the cap, so it must fail for its nesting and not for its size.
  const ManifestCase cases[] = {
      {"newer", R"({"version": " 2.2.0 ", )" + dl +
                    R"(, "notes": "  Faster start. ", "published_at": " 2026-12-01 ", "x": 1})",
       succeeded(true, "2.2.0", "Faster start.", "2026-12-01")},
      {"same", R"({"version": "v2.1.0+build.7", )" + dl + "}", succeeded(false, "v2.1.0+build.7")},
      {"older", R"({"version": "1.9.12", )" + dl + "}", succeeded(false, "1.9.12")},
      {"prerelease_of_current_is_older", R"({"version": "2.1.0-rc.1", )" + dl + "}",
       succeeded(false, "2.1.0-rc.1")},
      {"notes_empty_uses_release_notes",
       R"({"version": "3", )" + dl + R"(, "notes": "", "release_notes": "From the other key"})",
       succeeded(true, "3", "From the other key")},
      {"notes_false_and_release_notes_zero", R"({"version": "3", )" + dl +
                                                 R"(, "notes": false, "release_notes": 0})",
       succeeded(true, "3")},
      {"byte_order_mark", "\xEF\xBB\xBF" R"({"version": "2.1.1", )" + dl + "}",
       succeeded(true, "2.1.1")},
      {"exactly_the_cap", padded_manifest(MAX_UPDATE_MANIFEST_BYTES),
       succeeded(true, "2.2.0", padding(MAX_UPDATE_MANIFEST_BYTES))},
      {"one_byte_over_the_cap", padded_manifest(MAX_UPDATE_MANIFEST_BYTES + 1), failed(TOO_LARGE)},
      {"far_over_the_cap", padded_manifest(4 * MAX_UPDATE_MANIFEST_BYTES), failed(TOO_LARGE)},
      {"notes_array", R"({"version": "3", )" + dl + R"(, "notes": ["a", "b"]})", failed(BAD_FORMAT)},
      {"published_null", R"({"version": "3", )" + dl + R"(, "published_at": null})",
       failed(BAD_FORMAT)},
      {"array", R"([{"version": "3"}])", failed(BAD_FORMAT)},
      {"text", R"("3.0.0")", failed(BAD_FORMAT)},
      {"number", "3", failed(BAD_FORMAT)},
      {"version_number", R"({"version": 3, )" + dl + "}", failed(BAD_VERSION)},
      {"version_missing", "{" + dl + "}", failed(BAD_VERSION)},
      {"version_leading_zero", R"({"version": "2.01.0", )" + dl + "}", failed(BAD_VERSION)},
      {"version_bad_prerelease", R"({"version": "3.0.0-01", )" + dl + "}", failed(BAD_VERSION)},
      {"download_http", R"({"version": "3", "download_url": "http://example.org/v.zip"})",
       failed(BAD_DOWNLOAD)},
      {"download_user", R"({"version": "3", "download_url": "https://me@example.org/v.zip"})",
       failed(BAD_DOWNLOAD)},
      {"download_port_0", R"({"version": "3", "download_url": "https://example.org:0/v.zip"})",
       failed(BAD_DOWNLOAD)},
      {"download_backslash", R"({"version": "3", "download_url": "https://example.org\\v.zip"})",
       failed(BAD_DOWNLOAD)},
      {"download_blank_around", R"({"version": "3", "download_url": " https://example.org/v "})",
       failed(BAD_DOWNLOAD)},
      {"download_missing", R"({"version": "3"})", failed(BAD_DOWNLOAD)},
      {"invalid_json", R"({"version": "3",)", failed(UNREADABLE)},
      {"not_utf8", "{\"version\": \"3\", \"notes\": \"\xFF\xFE\"}", failed(UNREADABLE)},
      {"empty_body", "", failed(UNREADABLE)},
      {"too_deep", std::string(100000, '[') + std::string(100000, ']'), failed(UNREADABLE)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(std::string(c.name) + ".json", c.body);
    EXPECT_EQ(check("/file/" + std::string(c.name) + ".json"), c.expected);
  }
}

// An error status is reported by its number, and after a redirect it is the final one, 503. A
// redirect to plain HTTP, to an address with a user name or past the redirect limit reads as a
// failed connection instead.
TEST_F(UpdateServer, TransportFailuresBecomeMessages) {
  // Written here and again in the next test, so that each can be run alone.
  serve("ok.json", R"({"version": "2.2.0", "download_url": "https://example.org/vantrel.zip"})");
  // Local to the test because some paths contain tls_port_, which has its value only after the
  // suite's setup.
  const struct {
    const char* name;
    std::string path;
    UpdateCheckResult expected;
  } cases[] = {
      {"redirect_chain", "/chain/3", succeeded(true, "2.2.0")},
      {"relative_redirect", "/redirect?to=/file/ok.json", succeeded(true, "2.2.0")},
      {"not_found", "/file/absent.json",
       failed("Vantrel could not reach the update feed. The server returned 404.")},
      {"server_error", "/status/500",
       failed("Vantrel could not reach the update feed. The server returned 500.")},
      {"error_after_redirect", "/redirect?to=/status/503",
       failed("Vantrel could not reach the update feed. The server returned 503.")},
      {"redirect_to_http",
       "/redirect?to=http://127.0.0.1:" + std::to_string(tls_port_) + "/file/ok.json",
       failed(NO_CONNECTION)},
      {"redirect_with_user", "/redirect?to=https://u@127.0.0.1:" + std::to_string(tls_port_) + "/",
       failed(NO_CONNECTION)},
      {"endless_redirects", "/chain/" + std::to_string(MAX_UPDATE_REDIRECTS + 5),
       failed(NO_CONNECTION)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(c.path), c.expected);
  }
}

TEST_F(UpdateServer, UnreachableOrUntrustedServersCannotConnect) {
  serve("ok.json", R"({"version": "2.2.0", "download_url": "https://example.org/vantrel.zip"})");
  // Same server, file and time limit as for a check that succeeds; just the CA file differs, so
  // the refusal comes from the certificate check.
  UpdateFetchOptions other_ca{workdir_ / "other-ca.pem"};
  EXPECT_EQ(check_for_updates(CURRENT, url("/file/ok.json"), 5.0, other_ca), failed(NO_CONNECTION));
  // The system store alone does not know the test CA either.
  EXPECT_EQ(check_for_updates(CURRENT, url("/file/ok.json"), 5.0), failed(NO_CONNECTION));
  // Here the CA is the right one and the port is dead, which must give the same message as a
  // distrusted certificate.
  EXPECT_EQ(check_for_updates(CURRENT, url("/file/ok.json", refused_port()), 5.0, trusted_),
            failed(NO_CONNECTION));
  // Accepts the connection but never starts TLS: a time-out while connecting.
  EXPECT_EQ(check_for_updates(CURRENT, url("/", silent_port_), 0.5, trusted_),
            failed(NO_CONNECTION));
}

// The counterpart of the silent port above: there the time runs out while connecting, here after
// the connection is up, and the message changes from "could not connect" to "could not read".
TEST_F(UpdateServer, ServerThatNeverAnswersTimesOutAsUnreadable) {
  EXPECT_EQ(check("/hang", 0.5), failed(UNREADABLE));
}

TEST_F(UpdateServer, SendsProductUserAgentWithTrimmedVersion) {
  // The blanks and the tab must not reach the header. The server hands back the User-Agent it
  // received as the manifest's notes, where the test reads it.
  const auto r = check_for_updates("  2.1.0\t", url("/user-agent"), 5.0, trusted_);
  EXPECT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.release_notes, "Vantrel/2.1.0");
  EXPECT_EQ(r.current_version, "2.1.0");
}

// A blank URL is reported first, even with an empty version, which then shows as "0.0.0". The time
// limit must be finite and above zero: 0, -1, NaN and infinity are refused. An unusable version
// such as "2.1.x" is still returned unchanged in the result.
TEST(UpdateCheckInput, RefusesBeforeAnyNetworkAccess) {
  // Port 9 on loopback: nothing listens, so reaching the network would show
  // up as the connection message instead of the expected one.
  const struct {
    std::string current;
    std::string url;
    double timeout;
    UpdateCheckResult expected;
  } cases[] = {
      {CURRENT, "", 6.0,
       failed("Update checks are not configured yet. Add a release manifest URL first.")},
      {CURRENT, " \t\n", 6.0,
       failed("Update checks are not configured yet. Add a release manifest URL first.")},
      {"", "", 6.0,
       failed("Update checks are not configured yet. Add a release manifest URL first.", "0.0.0")},
      {CURRENT, "http://127.0.0.1:9/vantrel/latest.json", 6.0,
       failed("Vantrel needs a valid HTTPS update feed URL.")},
      {CURRENT, "https://user@127.0.0.1:9/", 6.0, failed("Vantrel needs a valid HTTPS update feed URL.")},
      {"2.1", "https://127.0.0.1:9/", 0.0, failed(UNREADABLE, "2.1")},
      {CURRENT, "https://127.0.0.1:9/", -1.0, failed(UNREADABLE)},
      {CURRENT, "https://127.0.0.1:9/", std::nan(""), failed(UNREADABLE)},
      {CURRENT, "https://127.0.0.1:9/", INFINITY, failed(UNREADABLE)},
      {"2.1.x", "https://127.0.0.1:9/", 6.0, failed(UNREADABLE, "2.1.x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current + " | " + c.url + " | " + std::to_string(c.timeout));
    EXPECT_EQ(check_for_updates(c.current, c.url, c.timeout), c.expected);
  }
}

// Missing parts count as 0, so 2.1 equals 2.1.0, and build suffixes do not count. Numeric
// prerelease parts compare by value (2 before 10) and rank below text; text compares by character
// code, so "Beta" comes before "alpha". 18446744073709551616 is one more than 64 unsigned bits can
// hold, so numbers must not be squeezed into a machine integer.
TEST(CompareVersions, OrdersByReleasePrecedence) {
  const struct {
    const char* left;
    const char* right;
    int expected;
  } cases[] = {
      {"2.1.0", "2.1", 0},
      {"v2.1.1", "2.1.0", 1},
      {"V3", "2.9.9", 1},
      {"2.1.0-beta", "2.1.0", -1},
      {"1.0.0+build.5", "1.0.0", 0},
      {"1.0.0-Beta", "1.0.0-alpha", -1},
      {"1.0-rc.1", "1.0.0-rc.1", 0},
      {" 1.2.3 ", "1.2.3", 0},
      {"1.10.0", "1.9.0", 1},
      {"1.0.0-a-b", "1.0.0-a-", 1},
      {"1.0.0-2", "1.0.0-10", -1},
      {"1.0.0-0", "1.0.0--", -1},
      {"1.0.0-rc.1+b.001", "1.0.0-rc.1+b.2", 0},
      {"123456789012345678901234567890.0.0", "123456789012345678901234567889.99.99", 1},
      {"1.0.0-99999999999999999999999", "1.0.0-100000000000000000000000", -1},
      {"18446744073709551616", "18446744073709551615", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.left) + " vs " + c.right);
    EXPECT_EQ(compare_versions(c.left, c.right), c.expected);
    // Swapping the sides must flip the sign, which catches a rule applied to one side only; 0
    // stays 0.
    EXPECT_EQ(compare_versions(c.right, c.left), -c.expected);
  }
  // Must stay in ascending order, since the loops below expect -1 for any earlier entry against
  // any later one.
  const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                         "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    // Compares all 28 pairs of the 8 entries, not just neighbours, so an order that is not
    // transitive shows up.
    for (std::size_t j = i + 1; j < std::size(chain); ++j) {
      EXPECT_EQ(compare_versions(chain[i], chain[j]), -1) << chain[i] << " < " << chain[j];
    }
  }
}

TEST(CompareVersions, RefusesWhatBreaksTheGrammar) {
  // 6 characters of "1.0.0-" and 122 letters make 128, the longest text accepted.
  const std::string longest = "1.0.0-" + std::string(122, 'a');  // 128 characters
  // 5 characters and 123 letters. The limit counts the text before trimming: one more leading
  // blank makes 129 and is refused below, though the trimmed text would still be 127 long.
  const std::string padded = " 0.0-" + std::string(123, 'a');    // 128 before trimming
  EXPECT_EQ(detail::parse_version(longest).prerelease.at(0).size(), 122u);
  // The parts are kept as text, which is how numbers of any length can be compared.
  EXPECT_EQ(detail::parse_version(padded).major, "0");

  // Values are Json so that a number, null or an array can be passed too. A numeric prerelease
  // part with a leading zero, such as "01", has its own message; the other refusals share the
  // general one.
  const struct {
    Json value;
    const char* message;
  } cases[] = {
      {"1.0.0-01", "Invalid prerelease version"},
      {"1.0.0-rc.007", "Invalid prerelease version"},
      {"01.0.0", "Invalid version"},
      {"1.0.0.0", "Invalid version"},
      {"1..0", "Invalid version"},
      {"v", "Invalid version"},
      {"", "Invalid version"},
      {"   ", "Invalid version"},
      {"1.0.0-", "Invalid version"},
      {"1.0.0+", "Invalid version"},
      {"vv1", "Invalid version"},
      {"1.0.0-rc..1", "Invalid version"},
      {"1.0.0-r_c", "Invalid version"},
      {"1.0.0 beta", "Invalid version"},
      {"1.0.0-\xC3\xA9", "Invalid version"},
      {"\xD9\xA1.0", "Invalid version"},  // Arabic-Indic digit one
      {"1.2.3+b+c", "Invalid version"},
      {longest + "a", "Invalid version"},
      {" " + padded, "Invalid version"},  // 129 before trimming
      {3, "Invalid version"},
      {nullptr, "Invalid version"},
      {Json::array({"1.0.0"}), "Invalid version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    // Written out instead of EXPECT_THROW because the message is compared as well.
    try {
      compare_versions(c.value, "1.0.0");
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // The right-hand side must be checked too, even when the left one is valid.
    EXPECT_THROW(compare_versions("1.0.0", c.value), ValueError);
  }
}

// The host part ends at the first slash, question mark or hash, so an at sign after that is
// harmless while one before it is refused. A port may be empty or 1 to 65535. Blanks are not
// trimmed: a leading one makes the address invalid.
TEST(HttpsUrlRule, AcceptsOnlyPlainHttpsAddresses) {
  const struct {
    Json value;
    bool expected;
  } cases[] = {
      {"https://updates.example.org/vantrel/latest.json", true},
      {"HTTPS://Example.org", true},
      {"https://example.org:443/x?y=1#z", true},
      {"https://example.org:/x", true},  // an empty port is no port
      {"https://example.org:65535", true},
      {"https://[::1]:8443/x", true},
      {"https://example.org/a@b", true},   // at sign outside the authority
      {"https://example.org?q=@", true},
      {"https://b\xC3\xBC" "cher.example/", true},
      {"https://example.org:0/", false},
      {"https://example.org:65536/", false},
      {"https://example.org:99999999999999999999/", false},
      {"https://example.org:8o/", false},
      {"https://example.org:-1/", false},
      {"https://example.org:+1/", false},
      {"https://a:1:2/", false},
      {"https://user@example.org/", false},
      {"https://@example.org/", false},
      {"https://user:pw@example.org/", false},
      {"https://[::1/", false},
      {"https://::1]/", false},
      {"https://[]/", false},
      {"https:///path", false},
      {"https://:443/", false},
      {"https:example.org", false},
      {"http://example.org", false},
      {"ftp://example.org", false},
      {"//example.org", false},
      {"example.org", false},
      {"", false},
      {" https://example.org", false},
      {"https://example.org/a b", false},
      {"https://example.org/\t", false},
      {"https://example.org/\x7f", false},
      {"https://example.org/\xC2\xA0", false},       // no-break space
      {"https://example.org/\xE3\x80\x80", false},   // ideographic space
      {"https://example.org\\@evil.org/", false},
      {"https://example.org/" + std::string(4096 - 20, 'a'), true},
      {"https://example.org/" + std::string(4096 - 19, 'a'), false},
      {nullptr, false},
      {42, false},
      {Json::array({"https://example.org"}), false},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters because two of the addresses are over 4000 long.
    SCOPED_TRACE(c.value.dump().substr(0, 80));
    // Values that are not text must give false here, not an exception as in the version parser.
    EXPECT_EQ(detail::is_https_url(c.value), c.expected);
  }
}

}  // namespace
}  // namespace vantrel
