#pragma once
// The update check: fetch the release manifest over HTTPS, judge it, and hand
// back one result record with a sentence for the operator. Speaks HTTPS only,
// also across redirects and for the download link it passes on.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/json_io.h"

namespace vantrel {

// Largest update manifest accepted, in bytes (the portable backup has its own
// manifest cap, MAX_MANIFEST_BYTES).
inline constexpr std::size_t MAX_UPDATE_MANIFEST_BYTES = 262144;
inline constexpr double UPDATE_CHECK_TIMEOUT_SECONDS = 6.0;
// Redirects followed before the feed counts as unreachable.
inline constexpr int MAX_UPDATE_REDIRECTS = 10;

struct UpdateCheckResult {
  bool success = false;
  bool update_available = false;
  std::string current_version;
  std::string latest_version;
  std::string download_url;
  std::string release_notes;
  std::string published_at;
  std::string message;

  bool operator==(const UpdateCheckResult&) const = default;
};

// Extra knobs of the fetch. Certificate verification always stays on; a test
// may only add a CA it trusts on top of the system's store.
struct UpdateFetchOptions {
  std::filesystem::path extra_ca_file;
};

// Blocking; never throws for any network, server or content problem. Runs on
// a worker thread.
UpdateCheckResult check_for_updates(std::string_view current_version, std::string_view manifest_url,
                                    double timeout_seconds = UPDATE_CHECK_TIMEOUT_SECONDS,
                                    const UpdateFetchOptions& options = {});

// -1, 0 or 1 by release precedence. Raises ValueError when either side is not
// text or not a valid version.
int compare_versions(const Json& left, const Json& right);

namespace detail {

// A version as compared: numbers are decimal digit strings without leading
// zeros, so they may exceed any machine integer and still compare exactly.
struct ParsedVersion {
  std::string major;
  std::string minor;
  std::string patch;
  std::vector<std::string> prerelease;

  bool operator==(const ParsedVersion&) const = default;
};

// Raises ValueError("Invalid version") or ValueError("Invalid prerelease version").
ParsedVersion parse_version(const Json& value);

// The HTTPS address rule applied to the manifest address, every redirect
// target and the download link.
bool is_https_url(const Json& value);

UpdateCheckResult error_result(const std::string& current_version, const std::string& message);

}  // namespace detail

}  // namespace vantrel
