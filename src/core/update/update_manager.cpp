/*
 * Asks an HTTPS feed for a JSON manifest and decides whether the version it names is newer than
 * the running one. check_for_updates vets the feed URL, the current version and the time-out
 * before any network use, then calls fetch_manifest, which runs one libcurl transfer per hop and
 * follows redirects itself. The callbacks of a transfer share one Transfer object on the stack of
 * fetch_once and note there why they stopped, because curl's result code alone does not tell.
 * Failures travel as FetchError or ValueError until check_for_updates turns them into a result
 * with a message. Version numbers stay digit strings throughout, so a long one cannot overflow.
 */
#include "core/update/update_manager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>

#include <curl/curl.h>

#include "core/model/errors.h"
#include "core/model/text.h"

namespace vantrel {

namespace {

// Applied to the raw text before trimming, so surrounding spaces count towards it.
constexpr std::size_t MAX_VERSION_LENGTH = 128;
// Inclusive, and shared by the feed URL, redirect targets, the effective URL and the download
// link.
constexpr std::size_t MAX_URL_LENGTH = 4096;

const char* const MSG_NOT_CONFIGURED =
    "Update checks are not configured yet. Add a release manifest URL first.";
const char* const MSG_INVALID_FEED_URL = "Vantrel needs a valid HTTPS update feed URL.";
const char* const MSG_UNREADABLE = "Vantrel found the update feed, but it could not read the response.";
const char* const MSG_NO_CONNECTION = "Vantrel could not connect to the update feed right now.";
const char* const MSG_UNSAFE_FINAL_URL = "Vantrel received an unsafe update feed URL.";
const char* const MSG_TOO_LARGE = "Vantrel received an update feed that was too large.";
const char* const MSG_BAD_FORMAT = "Vantrel found the update feed, but it was not in the expected format.";
const char* const MSG_BAD_VERSION = "Vantrel could not find a valid version number in the update feed.";
const char* const MSG_BAD_DOWNLOAD =
    "Vantrel could not find a safe HTTPS download link in the update feed.";

// Unlike std::isdigit, this ignores the locale and is defined for negative char values, which
// bytes of non-ASCII text have where char is signed.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_ascii_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

// Compares two digit strings without leading zeros as whole numbers.
int compare_numbers(std::string_view a, std::string_view b) {
  // Without leading zeros the longer number is the larger one: "10" beats "9", although byte order
  // would put "10" first. Equal lengths can then be compared digit by digit.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Orders two pre-release identifiers. Numbers compare by value, so 2 comes before 11, and a number
// ranks below an identifier with a letter or hyphen. compare_numbers needs input without leading
// zeros, which parse_version has already enforced.
int compare_identifiers(const std::string& a, const std::string& b) {
  const bool a_num = all_digits(a);
  const bool b_num = all_digits(b);
  if (a_num && b_num) return compare_numbers(a, b);
  if (a_num != b_num) return a_num ? -1 : 1;
  const int c = a.compare(b);  // byte order is ASCII order here
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// A cursor that only moves forward over the version text. It holds a view, so the text must
// outlive it. accept leaves the position alone on a mismatch, but identifiers may fail after
// moving it, so a failed scan cannot be resumed.
class VersionScanner {
 public:
  explicit VersionScanner(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  bool accept(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // "0" or a digit 1-9 followed by any digits.
  std::optional<std::string> number() {
    if (pos_ >= text_.size() || !is_ascii_digit(text_[pos_])) return std::nullopt;
    // A leading zero ends the number at once. For "01" this returns "0" and leaves the "1", which
    // parse_version then refuses because the scan is not at the end.
    if (text_[pos_] == '0') {
      ++pos_;
      return std::string("0");
    }
    const std::size_t start = pos_;
    while (pos_ < text_.size() && is_ascii_digit(text_[pos_])) ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }

  // One or more dot-separated identifiers of [0-9A-Za-z-]+.
  std::optional<std::vector<std::string>> identifiers() {
    std::vector<std::string> out;
    do {
      const std::size_t start = pos_;
      while (pos_ < text_.size() && is_identifier_char(text_[pos_])) ++pos_;
      // An empty identifier fails the whole list, as in "alpha..1" or "alpha." with nothing after
      // the dot.
      if (pos_ == start) return std::nullopt;
      out.emplace_back(text_.substr(start, pos_ - start));
    } while (accept('.'));
    return out;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool is_control_or_space(char32_t cp) { return cp < 32 || cp == 127 || is_unicode_space(cp); }

bool valid_port(std::string_view port) {
  if (port.empty()) return true;  // "host:" means no port
  if (!all_digits(port)) return false;
  // Leading zeros do not count towards the length: "00443" is judged as 443, while "000" has no
  // other digit and is refused.
  std::size_t first = port.find_first_not_of('0');
  if (first == std::string_view::npos) return false;  // port 0
  std::string_view significant = port.substr(first);
  // Six significant digits are already beyond 65535, and the cut keeps std::stol from throwing on
  // a very long digit string.
  if (significant.size() > 5) return false;
  const long value = std::stol(std::string(significant));
  return value >= 1 && value <= 65535;
}

// Expects the text between the brackets. Only the characters are checked, not the grouping of the
// address; a zone suffix such as "%eth0" is refused because of the percent sign.
bool valid_bracketed_host(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    const bool hex = is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':' && c != '.') return false;
  }
  return true;
}

// ------------------------------------------------------------------ fetching

struct FetchError {
  // Ends up unchanged in the result's message. The struct does not derive from std::exception, so
  // it needs its own catch clause in check_for_updates.
  std::string message;
};

void ensure_curl_initialised() {
  // curl's global set-up has to come before the first easy handle; with the flag, concurrent
  // callers wait for a single run.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using SteadyClock = std::chrono::steady_clock;

// State shared with libcurl's callbacks for one request.
struct Transfer {
  // Borrowed from the EasyHandle in fetch_once, so that callbacks can query the running transfer.
  CURL* curl = nullptr;
  std::chrono::duration<double> no_data_limit{};
  std::string body;
  bool too_large = false;
  bool body_skipped = false;  // a redirect or error status: its body is not wanted
  bool stalled = false;
  // Set once the TLS handshake is over; until then no stall is counted.
  bool connected = false;
  // The byte totals seen at the previous progress call; a change in either one counts as activity.
  curl_off_t last_dl = 0;
  curl_off_t last_ul = 0;
  SteadyClock::time_point last_activity = SteadyClock::now();
};

bool is_success_status(long code) { return code >= 200 && code < 300; }

// Returning anything other than n makes curl stop with CURLE_WRITE_ERROR, so each early return
// sets a flag first that lets fetch_once tell the cases apart.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_activity = SteadyClock::now();
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  if (!is_success_status(code)) {
    t->body_skipped = true;
    return 0;  // close the response; only its status matters
  }
  // Room for one byte beyond the limit L, so a body of exactly L bytes passes and the next byte
  // trips the check. With L-2 bytes held and 10 arriving, room is 3, the body grows to L+1 and the
  // transfer stops. The subtraction cannot wrap, since a body above L ends the transfer.
  const size_t room = MAX_UPDATE_MANIFEST_BYTES + 1 - t->body.size();
  t->body.append(data, n < room ? n : room);
  if (t->body.size() > MAX_UPDATE_MANIFEST_BYTES) {
    t->too_large = true;
    return 0;
  }
  return n;
}

size_t on_header(char*, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->last_activity = SteadyClock::now();
  // A smaller count would make curl abort the transfer.
  return size * count;
}

// The no-data limit: counted from the end of the TLS handshake (the connect
// time-out covers what comes before) and restarted by every byte moved.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = SteadyClock::now();
  if (!t->connected) {
    curl_off_t handshake_done = 0;
    curl_easy_getinfo(t->curl, CURLINFO_APPCONNECT_TIME_T, &handshake_done);
    // curl reports 0 until the TLS handshake is complete. The clock then restarts, so time spent
    // connecting is not charged to the no-data limit.
    if (handshake_done <= 0) return 0;
    t->connected = true;
    t->last_activity = now;
  }
  if (dlnow != t->last_dl || ulnow != t->last_ul) {
    t->last_dl = dlnow;
    t->last_ul = ulnow;
    t->last_activity = now;
  }
  if (now - t->last_activity > t->no_data_limit) {
    t->stalled = true;
    // A non-zero return aborts the transfer; the flag tells fetch_once that silence was the cause.
    return 1;
  }
  return 0;
}

// Picks between two messages: failures to reach the server or agree on TLS read as "could not
// connect", other curl errors as an unreadable response.
bool is_connection_failure(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:  // only the connect time-out is set
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_PROXY:
      return true;
    default:
      return false;
  }
}

// Owns one curl handle. Copying is deleted because two destructors would clean up the same handle.
// The handle can be null when curl fails to create it, so callers check before use.
struct EasyHandle {
  CURL* handle = curl_easy_init();
  EasyHandle() = default;
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  ~EasyHandle() {
    if (handle) curl_easy_cleanup(handle);
  }
};

struct HopResult {
  long status = 0;
  std::string redirect_target;  // empty when the response is no redirect
  bool has_location = false;
  std::string effective_url;
  std::string body;
};

// One GET without following redirects. Throws FetchError.
HopResult fetch_once(const std::string& url, const std::string& user_agent, double timeout_seconds,
                     const UpdateFetchOptions& options) {
  EasyHandle easy;
  if (!easy.handle) throw FetchError{MSG_UNREADABLE};
  CURL* c = easy.handle;
  Transfer t;
  t.curl = c;
  // The same number of seconds limits connecting and each silent gap, separately and anew for each
  // hop. The transfer as a whole has no limit while data keeps moving.
  t.no_data_limit = std::chrono::duration<double>(timeout_seconds);

  // Rounded up, so 0.0004 s becomes 1 ms. curl reads a connect time-out of 0 as its long default,
  // hence the minimum of 1 where the value is set. The cast relies on the caller's cap of 86400 s.
  const long timeout_ms = static_cast<long>(std::ceil(timeout_seconds * 1000.0));
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Following stays off so that fetch_manifest can check each target before a request goes to it.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // Keeps curl from using signals for time-outs, which matters when the check runs on a worker
  // thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate matches the host name.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.extra_ca_file.empty()) {
    // Replaces only the bundle file; the system's certificate folder stays.
    curl_easy_setopt(c, CURLOPT_CAINFO, options.extra_ca_file.c_str());
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms > 0 ? timeout_ms : 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // curl calls the progress function only when this is 0; without it the no-data limit would never
  // fire.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  const CURLcode rc = curl_easy_perform(c);
  // The flags come before rc, because a transfer stopped by a callback also returns an error code
  // and would otherwise get the general message. A write error with body_skipped set is expected:
  // the status is known and the body was declined.
  if (t.too_large) throw FetchError{MSG_TOO_LARGE};
  if (t.stalled) throw FetchError{MSG_UNREADABLE};
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.body_skipped)) {
    throw FetchError{is_connection_failure(rc) ? MSG_NO_CONNECTION : MSG_UNREADABLE};
  }

  HopResult hop;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &hop.status);
  char* location = nullptr;
  // With following off, curl still resolves the Location header into a full URL, so a relative
  // "/v2.json" arrives complete with scheme and host. The string belongs to the handle and is
  // copied before the handle goes.
  curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
  if (location) {
    hop.has_location = true;
    hop.redirect_target = location;
  }
  char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective) hop.effective_url = effective;
  hop.body = std::move(t.body);
  return hop;
}

// Other 3xx codes, such as 300 and 304, are not followed and end as a status error in
// fetch_manifest.
bool is_redirect_status(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// GET with redirects followed here, each target vetted before it is asked
// for. Returns the body of the final response. Throws FetchError.
std::string fetch_manifest(const std::string& url, const std::string& user_agent,
                           double timeout_seconds, const UpdateFetchOptions& options) {
  ensure_curl_initialised();
  std::string current = url;
  // Counts the redirects already followed. With a limit of N, up to N are followed and N+1
  // requests sent; a redirect in the last response throws.
  for (int redirects = 0;; ++redirects) {
    HopResult hop = fetch_once(current, user_agent, timeout_seconds, options);
    if (is_redirect_status(hop.status) && hop.has_location) {
      // The update feed redirected to an unsafe URL (or redirected too often).
      if (!detail::is_https_url(hop.redirect_target) || redirects >= MAX_UPDATE_REDIRECTS) {
        throw FetchError{MSG_NO_CONNECTION};
      }
      current = hop.redirect_target;
      continue;
    }
    // A redirect status without a Location header lands here too and is reported by its number.
    if (!is_success_status(hop.status)) {
      throw FetchError{"Vantrel could not reach the update feed. The server returned " +
                       std::to_string(hop.status) + "."};
    }
    if (!detail::is_https_url(hop.effective_url)) throw FetchError{MSG_UNSAFE_FINAL_URL};
    return std::move(hop.body);
  }
}

// Python-style truthiness: null, false, 0, "", [] and {} are empty.
bool is_empty_value(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() == 0;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() == 0;
  if (value.is_number_float()) return value.get<double>() == 0.0;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return value.empty();
  return false;
}

// Null means the member is missing. The pointer refers into the object and is good only while that
// object lives unchanged.
const Json* find_member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

namespace detail {

UpdateCheckResult error_result(const std::string& current_version, const std::string& message) {
  UpdateCheckResult r;
  r.current_version = current_version;
  // A failed check repeats the current version here, so the result never names one from the feed.
  r.latest_version = current_version;
  r.message = message;
  return r;
}

// Accepts shortened versions: "v1.2" gives 1, 2 and patch "0", and "1-rc.1+b5" gives major 1 with
// the pre-release identifiers "rc" and "1". Anything left over after the scan throws ValueError.
ParsedVersion parse_version(const Json& value) {
  if (!value.is_string()) throw ValueError("Invalid version");
  const auto& raw = value.get_ref<const std::string&>();
  if (utf8_length(raw) > MAX_VERSION_LENGTH) throw ValueError("Invalid version");
  const std::string text = trim_unicode(raw);
  VersionScanner scan(text);
  ParsedVersion v;
  v.minor = "0";
  v.patch = "0";
  if (!scan.accept('v')) scan.accept('V');
  auto major = scan.number();
  if (!major) throw ValueError("Invalid version");
  v.major = *major;
  if (scan.accept('.')) {
    auto minor = scan.number();
    if (!minor) throw ValueError("Invalid version");
    v.minor = *minor;
    if (scan.accept('.')) {
      auto patch = scan.number();
      if (!patch) throw ValueError("Invalid version");
      v.patch = *patch;
    }
  }
  if (scan.accept('-')) {
    auto pre = scan.identifiers();
    if (!pre) throw ValueError("Invalid version");
    v.prerelease = std::move(*pre);
  }
  // Build metadata must be well formed but is not stored, so versions that differ only there
  // compare as equal.
  if (scan.accept('+')) {
    if (!scan.identifiers()) throw ValueError("Invalid version");
  }
  if (!scan.at_end()) throw ValueError("Invalid version");
  for (const auto& id : v.prerelease) {
    // Refuses "rc.01" but allows "0" and "0a". compare_numbers depends on this, since it takes the
    // longer digit string for the larger number.
    if (id.size() > 1 && id[0] == '0' && all_digits(id)) throw ValueError("Invalid prerelease version");
  }
  return v;
}

// Judges the text alone, without any network access. A value that is not a string simply gives
// false, so manifest members can be passed in unchecked.
bool is_https_url(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty() || utf8_length(text) > MAX_URL_LENGTH) return false;
  for (char32_t cp : utf8_decode(text)) {
    // Some URL parsers treat a backslash as a slash and would see a different host than the code
    // below.
    if (is_control_or_space(cp) || cp == U'\\') return false;
  }
  // scheme ":" "//" authority [ path ] [ "?" query ] [ "#" fragment ]
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos || ascii_lower(text.substr(0, colon)) != "https") return false;
  // For a bare "https:" the position equals the length, which compare allows; it then finds no
  // slashes and the URL is refused.
  if (text.compare(colon + 1, 2, "//") != 0) return false;
  const std::size_t authority_start = colon + 3;
  const std::size_t authority_end = text.find_first_of("/?#", authority_start);
  const std::string_view authority =
      std::string_view(text).substr(authority_start, authority_end == std::string::npos
                                                         ? std::string::npos
                                                         : authority_end - authority_start);
  if (authority.find('@') != std::string_view::npos) return false;

  std::string_view host;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:8443" the closing bracket is at index 4, so the host is "::1", the rest is
    // ":8443" and the port "8443".
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
    if (!valid_bracketed_host(host)) return false;
  } else {
    if (authority.find_first_of("[]") != std::string_view::npos) return false;
    // Splits at the first colon, so an IPv6 address without brackets leaves colons in the port and
    // fails valid_port.
    const std::size_t port_colon = authority.find(':');
    host = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos) port = authority.substr(port_colon + 1);
  }
  return !host.empty() && valid_port(port);
}

}  // namespace detail

// Returns -1, 0 or 1, and throws ValueError when either side is malformed. For 1.10.0 against
// 1.9.3 the majors tie, then "10" is longer than "9" and the answer is 1.
int compare_versions(const Json& left, const Json& right) {
  const detail::ParsedVersion a = detail::parse_version(left);
  const detail::ParsedVersion b = detail::parse_version(right);
  for (auto [x, y] : {std::pair{&a.major, &b.major}, std::pair{&a.minor, &b.minor},
                      std::pair{&a.patch, &b.patch}}) {
    if (int c = compare_numbers(*x, *y); c != 0) return c;
  }
  if (a.prerelease == b.prerelease) return 0;
  // A release ranks above its own pre-releases: 2.0.0 is newer than 2.0.0-rc.1.
  if (a.prerelease.empty()) return 1;
  if (b.prerelease.empty()) return -1;
  const std::size_t common = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (int c = compare_identifiers(a.prerelease[i], b.prerelease[i]); c != 0) return c;
  }
  // All shared identifiers are equal, so the shorter list is older: "beta" comes before "beta.1".
  // The lengths must differ, as equal lists returned 0 above.
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

UpdateCheckResult check_for_updates(std::string_view current_version, std::string_view manifest_url,
                                    double timeout_seconds, const UpdateFetchOptions& options) {
  std::string current = trim_unicode(current_version);
  // A blank version counts as 0.0.0, so a feed offering 1.0.0 reads as an update.
  if (current.empty()) current = "0.0.0";
  const std::string url = trim_unicode(manifest_url);
  try {
    if (url.empty()) return detail::error_result(current, MSG_NOT_CONFIGURED);
    if (!detail::is_https_url(url)) return detail::error_result(current, MSG_INVALID_FEED_URL);
    try {
      // The parsed value is dropped. Checking it here means that a later ValueError from
      // compare_versions can only concern the feed's version.
      detail::parse_version(current);
    } catch (const ValueError&) {
      return detail::error_result(current, MSG_UNREADABLE);
    }
    // NaN and infinity must be stopped here, because fetch_once converts the value to an integer.
    if (!std::isfinite(timeout_seconds) || timeout_seconds <= 0.0) {
      return detail::error_result(current, MSG_UNREADABLE);
    }
    // Keep the millisecond arithmetic of the transfer in range.
    timeout_seconds = std::min(timeout_seconds, 86400.0);

    Json manifest;
    try {
      const std::string body = fetch_manifest(url, "Vantrel/" + current, timeout_seconds, options);
      manifest = parse_json(body, /*allow_bom=*/true);
    } catch (const FetchError& e) {
      return detail::error_result(current, e.message);
    } catch (const std::exception&) {
      return detail::error_result(current, MSG_UNREADABLE);
    }
    if (!manifest.is_object()) return detail::error_result(current, MSG_BAD_FORMAT);

    const Json* version = find_member(manifest, "version");
    int order = 0;
    try {
      if (!version) throw ValueError("Invalid version");
      order = compare_versions(*version, current);
    } catch (const ValueError&) {
      return detail::error_result(current, MSG_BAD_VERSION);
    }

    const Json* download = find_member(manifest, "download_url");
    if (!download || !detail::is_https_url(*download)) {
      return detail::error_result(current, MSG_BAD_DOWNLOAD);
    }

    // Must outlive the pointers below, which may refer to it.
    const Json empty_text = "";
    const Json* notes = find_member(manifest, "notes");
    // An empty "notes" falls back to "release_notes", and if that is empty too, to blank text. A
    // non-empty value of another type, such as 5, is kept and fails the string check below.
    if (!notes || is_empty_value(*notes)) notes = find_member(manifest, "release_notes");
    if (!notes || is_empty_value(*notes)) notes = &empty_text;
    const Json* published = find_member(manifest, "published_at");
    // Only a missing member is replaced; an explicit null stays and gives the format error.
    if (!published) published = &empty_text;
    if (!notes->is_string() || !published->is_string()) {
      return detail::error_result(current, MSG_BAD_FORMAT);
    }

    UpdateCheckResult r;
    r.success = true;
    // An older version in the feed gives -1 and is treated like an equal one: no update.
    r.update_available = order == 1;
    r.current_version = current;
    // A leading "v" is kept, so "v2.1.0" appears that way in the message.
    r.latest_version = trim_unicode(version->get_ref<const std::string&>());
    r.download_url = download->get<std::string>();
    r.release_notes = trim_unicode(notes->get_ref<const std::string&>());
    r.published_at = trim_unicode(published->get_ref<const std::string&>());
    r.message = r.update_available
                    ? "Vantrel " + r.latest_version + " is available."
                    : "You already have the latest Vantrel version installed (" + current + ").";
    return r;
  } catch (const std::exception&) {
    // Nothing may escape to the worker thread; any surprise reads as an
    // unreadable response.
    return detail::error_result(current, MSG_UNREADABLE);
  }
}

}  // namespace vantrel
