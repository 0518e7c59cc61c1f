/*
 * Turns an OSC address and its arguments into a RemoteRequest, without carrying anything out or
 * checking a passcode. An address outside the table returns the request as it was created, with no
 * reply path. A known address gets its reply path first, then either the kind and values of its
 * command or a refusal with a short word and a sentence. The cue addresses, which carry their
 * number in the path, are matched before the fixed names.
 */
#include "core/remote/remote_dispatch.h"

#include <charconv>
#include <optional>
#include <cmath>

#include "core/show/show_controller.h"

namespace vantrel {

namespace {

constexpr std::string_view PREFIX = "/vantrel/";

// The request is passed through rather than built anew, so a reply path set earlier survives and
// the refusal can be answered.
RemoteRequest refuse(RemoteRequest request, const char* word, std::string sentence) {
  request.kind = RemoteRequest::Kind::refused;
  request.word = word;
  request.sentence = std::move(sentence);
  return request;
}

RemoteRequest bad_cue(RemoteRequest request) {
  // The 30 is plain text, while with_tile tests REMOTE_MAX_TILE; a new limit must also be written
  // here and in the address table.
  return refuse(std::move(request), BAD_CUE_WORD, "The cue number must be a whole number from 1 to 30.");
}

// Strict decimal digits, no sign, no spaces; none when out of range.
std::optional<std::int64_t> parse_cue_digits(std::string_view text) {
  // Nine digits always fit the integer, and the limit also refuses long runs of leading zeros;
  // "007" still reads as 7.
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "5x" is caught by the end pointer.
  // It accepts a minus sign, which has to be refused separately.
  if (ec != std::errc() || ptr != text.data() + text.size() || text.front() == '-' || text.front() == '+') {
    return std::nullopt;
  }
  return value;
}

RemoteRequest with_tile(RemoteRequest request, std::int64_t n) {
  // The range is tested on the 64-bit value, before the cast to int could change it.
  if (n < 1 || n > REMOTE_MAX_TILE) return bad_cue(std::move(request));
  request.kind = RemoteRequest::Kind::go;
  request.tile = static_cast<int>(n);
  return request;
}

}  // namespace

RemoteRequest parse_remote_request(std::string_view path, const std::vector<OscValue>& args) {
  RemoteRequest request;
  // No address of the table is this long; the reply echoes the address.
  if (path.size() > 64 || path.substr(0, PREFIX.size()) != PREFIX) return request;
  // The prefix has matched, so the path is at least that long and substr cannot throw.
  const std::string_view command = path.substr(PREFIX.size());
  // Only addresses of the table are answered, so the reply path is bounded.
  const auto reply_to = [&](RemoteRequest r) {
    // "/vantrel/cue/5/go" is answered at "/vantrel/reply/cue/5/go". The lambda works on a copy, so
    // the outer request stays blank for the unknown-address returns.
    r.reply_path = "/vantrel/reply/" + std::string(command);
    return r;
  };
  const auto arguments_refused = [&](const char* expected) {
    return refuse(reply_to(request), BAD_ARGUMENTS_WORD, std::string("Expected ") + expected + ".");
  };

  for (const std::string_view verb : {std::string_view("/go"), std::string_view("/stop")}) {
    // The size test keeps the two slashes from overlapping and the length below from wrapping
    // around: "cue/go" and "cue//go" are skipped, "cue/5/go" leaves "5".
    if (command.substr(0, 4) != "cue/" || command.size() <= 4 + verb.size() ||
        command.substr(command.size() - verb.size()) != verb) {
      continue;
    }
    const std::string_view digits = command.substr(4, command.size() - 4 - verb.size());
    // "cue/1/2/go" is an unknown address, not a bad cue number, so it gets no reply path.
    if (digits.find('/') != std::string_view::npos) return request;
    RemoteRequest r = reply_to(request);
    if (!args.empty()) return arguments_refused("no arguments");
    const auto n = parse_cue_digits(digits);
    if (!n) return bad_cue(std::move(r));
    r = with_tile(std::move(r), *n);
    // with_tile marks each valid number as go; only that is changed to stop_cue, so a refusal is
    // not overwritten.
    if (r.kind == RemoteRequest::Kind::go && verb == "/stop") r.kind = RemoteRequest::Kind::stop_cue;
    return r;
  }
  if (command == "go") {
    if (args.size() != 1) return arguments_refused("one integer: the cue number");
    // A single argument of the wrong type is reported as a bad cue number, a wrong count as bad
    // arguments.
    if (args[0].type != 'i') return bad_cue(reply_to(request));
    return with_tile(reply_to(request), args[0].i);
  }
  if (command == "stop" || command == "fade_all" || command == "status") {
    if (!args.empty()) return arguments_refused("no arguments");
    RemoteRequest r = reply_to(request);
    r.kind = command == "stop"       ? RemoteRequest::Kind::stop
             : command == "fade_all" ? RemoteRequest::Kind::fade_all
                                     : RemoteRequest::Kind::status;
    return r;
  }
  if (command == "volume") {
    if (args.size() != 1 || (args[0].type != 'f' && args[0].type != 'd')) {
      return arguments_refused("one float: the volume from 0.0 to 1.0");
    }
    // NaN fails both range comparisons and would pass as a volume without the isfinite test.
    if (!std::isfinite(args[0].f) || args[0].f < 0.0 || args[0].f > 1.0) {
      return refuse(reply_to(request), BAD_VALUE_WORD, "The volume must be from 0.0 to 1.0.");
    }
    RemoteRequest r = reply_to(request);
    r.kind = RemoteRequest::Kind::volume;
    r.volume = args[0].f;
    return r;
  }
  if (command == "updates") {
    // Integers other than 0 and 1 are refused as bad arguments, not as a bad value.
    if (args.size() != 1 || args[0].type != 'i' || (args[0].i != 0 && args[0].i != 1)) {
      return arguments_refused("one integer: 1 to subscribe, 0 to stop");
    }
    RemoteRequest r = reply_to(request);
    r.kind = RemoteRequest::Kind::updates;
    r.subscribe = args[0].i == 1;
    return r;
  }
  if (command == "connect") {
    if (args.size() != 1 || (args[0].type != 's' && args[0].type != 'S')) {
      return arguments_refused("one string: the passcode");
    }
    RemoteRequest r = reply_to(request);
    r.kind = RemoteRequest::Kind::connect;
    // Passed on as received; neither its form nor its correctness is judged here.
    r.passcode = args[0].s;
    return r;
  }
  return request;
}

const std::vector<std::pair<std::string, std::string>>& remote_address_table() {
  // Descriptive text that the parser does not consult, so a command added or changed above needs
  // its row edited here too.
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"/vantrel/connect s:passcode", "Connect (when other computers are allowed)"},
      {"/vantrel/cue/{n}/go", "Play tile n (1-30), as a click on it"},
      {"/vantrel/go i:n", "Play tile n (1-30), as a click on it"},
      {"/vantrel/cue/{n}/stop", "Stop tile n (1-30) alone; the other cues play on"},
      {"/vantrel/stop", "Stop playback"},
      {"/vantrel/fade_all", "Fade all (a second one stops at once)"},
      {"/vantrel/volume f:v", "Master volume, 0.0 to 1.0"},
      {"/vantrel/status", "Reply: project, tile, label, elapsed, remaining, mode, cues playing"},
      {"/vantrel/updates i:1|0", "/vantrel/state pushes on (renew in 60 s) or off"},
  };
  return table;
}

}  // namespace vantrel
