#pragma once
// Reading one OSC message into a request for the show: the address table,
// argument types and counts, and the refusals that need no show to answer.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

inline constexpr int REMOTE_MAX_TILE = 30;
inline constexpr const char* BAD_ARGUMENTS_WORD = "bad arguments";
inline constexpr const char* BAD_VALUE_WORD = "bad value";
inline constexpr const char* BADPASS_WORD = "badpass";
inline constexpr const char* LOCKED_WORD = "locked";
inline constexpr const char* FULL_WORD = "full";
inline constexpr const char* BUSY_WORD = "busy";

// One argument as received: its OSC type tag and value.
struct OscValue {
  char type = 'N';
  std::int64_t i = 0;  // i, h, c, T/F as 1/0
  double f = 0.0;      // f, d
  std::string s;       // s, S
};

struct RemoteRequest {
  enum class Kind { unknown, refused, connect, go, stop, fade_all, volume, status, updates, stop_cue };
  Kind kind = Kind::unknown;
  std::string reply_path;  // "/vantrel/reply/<address after /vantrel/>"
  int tile = 0;            // go: 1..30
  double volume = 0.0;     // volume: 0..1
  bool subscribe = false;  // updates
  std::string passcode;    // connect
  std::string word;        // refused: the error word and its sentence
  std::string sentence;
};

// Unknown addresses come back as `unknown` (no reply is sent for them).
RemoteRequest parse_remote_request(std::string_view path, const std::vector<OscValue>& args);

// Every address, as the dialog and the documentation list them.
const std::vector<std::pair<std::string, std::string>>& remote_address_table();

}  // namespace vantrel
