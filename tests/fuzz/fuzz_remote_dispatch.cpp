// The remote control's reading of one UDP datagram, as the server does it:
// liblo's parse of the packet, the address table and its argument rules, and
// the access rules for the sender. Beyond not crashing or hanging:
// - a packet that reads as a message reads the same once written again;
// - a request to play names a tile of the grid, a volume is a finite 0..1,
//   every answered request has a reply address under /vantrel/reply/, and a
//   refusal carries its word and a sentence;
// - no sender gets past the passcode without sending it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/remote/remote_access.h"
#include "core/remote/remote_dispatch.h"
#include "core/remote/remote_server.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool same(const std::vector<vantrel::OscValue>& a, const std::vector<vantrel::OscValue>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].type != b[i].type || a[i].i != b[i].i || a[i].s != b[i].s) return false;
    // NaN is not equal to itself; the bits are what must survive.
    if (!(a[i].f == b[i].f || (std::isnan(a[i].f) && std::isnan(b[i].f)))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel;
  std::string path;
  std::vector<OscValue> args;
  if (!read_osc_message(reinterpret_cast<const char*>(data), size, &path, &args)) return 0;

  // Types liblo reads but the writer cannot make again are left out of the
  // round trip (blobs, MIDI, time tags).
  bool writable = true;
  for (const OscValue& a : args) {
    writable = writable && std::string("ihfdsSTFIN").find(a.type) != std::string::npos;
  }
  if (writable) {
    const std::vector<char> again = osc_message_bytes(path, args);
    std::string path2;
    std::vector<OscValue> args2;
    require(read_osc_message(again.data(), again.size(), &path2, &args2));
    require(path2 == path);
    require(same(args, args2));
  }

  const RemoteRequest request = parse_remote_request(path, args);
  if (request.kind != RemoteRequest::Kind::unknown) {
    require(request.reply_path.rfind("/vantrel/reply/", 0) == 0);
  }
  switch (request.kind) {
    case RemoteRequest::Kind::go:
      require(request.tile >= 1 && request.tile <= REMOTE_MAX_TILE);
      break;
    case RemoteRequest::Kind::volume:
      require(std::isfinite(request.volume) && request.volume >= 0.0 && request.volume <= 1.0);
      break;
    case RemoteRequest::Kind::refused:
      require(!request.word.empty() && !request.sentence.empty());
      break;
    default:
      break;
  }

  // With the network allowed, only the passcode connects; whatever a packet
  // carries as a passcode, a wrong one never authorises and five lock out.
  RemoteAccess access;
  access.configure(true, "314159");
  const auto now = RemoteAccess::Clock::now();
  const std::string host = "192.0.2.7";
  require(!access.authorized(host));
  if (request.kind == RemoteRequest::Kind::connect) {
    const RemoteAccess::Connect answer = access.connect(host, request.passcode, now);
    require((answer == RemoteAccess::Connect::ok) == (request.passcode == "314159"));
    require(access.authorized(host) == (request.passcode == "314159"));
    if (request.passcode != "314159") {
      for (int i = 1; i < REMOTE_MAX_WRONG_PASSCODES; ++i) access.connect(host, request.passcode, now);
      require(access.connect(host, "314159", now) == RemoteAccess::Connect::locked);
    }
  }
  return 0;
}
