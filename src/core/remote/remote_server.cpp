/*
 * Serves OSC over UDP on a thread of its own: each datagram is rate-checked, decoded, turned into
 * a request and answered. Requests that touch the show are posted to the show controller and
 * answered later from the event-loop thread; connecting, refusals and subscriptions are answered
 * without the queue. The two threads meet in one shared block, where replies wait in an outbox and
 * an eventfd wakes the server thread to send them. Snapshots arrive through the controller's
 * listener and reach subscribers on a change, and on a timer unless the mode is stopped.
 */
#include "core/remote/remote_server.h"

#include <arpa/inet.h>
#include <lo/lo_lowlevel.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace vantrel {

namespace {

using Clock = std::chrono::steady_clock;
// Also caps the sleep in poll(), so the loop turns about four times a second even when nothing
// arrives.
constexpr std::chrono::milliseconds PUSH_INTERVAL{250};
// Packets read before the loop looks at its other work again.
constexpr int PACKETS_PER_TURN = 64;
// Commands posted and not yet run: beyond this a flood would hold the event
// loop for the time of every queued cue start at once.
constexpr int MAX_COMMANDS_IN_FLIGHT = 4;

// Holds bytes already serialised by the thread that made the reply, so the server thread has only
// to send them.
struct Outgoing {
  sockaddr_in to{};
  std::vector<char> bytes;
};

// The text doubles as the subscriber key, and push_state splits it again at the last colon, so the
// two must keep the same format.
std::string endpoint_text(const sockaddr_in& address) {
  char host[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(address.sin_port));
}

// Leaves the port out: rate, connection and passcode tries are kept per host, so two programs on
// one computer share them. Subscriptions use host and port.
std::string host_text(const sockaddr_in& address) {
  char host[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
  return host;
}

// The word comes first because reply() drops arguments from the end when space is short.
std::vector<OscValue> words(const std::string& word, const std::string& sentence = {}) {
  std::vector<OscValue> out{OscValue{'s', 0, 0.0, word}};
  if (!sentence.empty()) out.push_back(OscValue{'s', 0, 0.0, sentence});
  return out;
}

// The order is the wire layout, shared by the status reply and the pushed state; receivers read by
// position, so a new field belongs at the end. A remaining time of -1 means that no end is known.
std::vector<OscValue> state_arguments(const ShowSnapshot& s) {
  return {OscValue{'s', 0, 0.0, s.project_name}, OscValue{'i', s.tile_number, 0.0, {}},
          OscValue{'s', 0, 0.0, s.label},        OscValue{'f', 0, s.elapsed, {}},
          OscValue{'f', 0, s.remaining, {}},     OscValue{'s', 0, 0.0, s.mode},
          OscValue{'i', s.cues_playing, 0.0, {}}};
}

std::vector<OscValue> outcome_arguments(const ShowOutcome& outcome) {
  return outcome.ok() ? words("ok") : words(outcome.word, outcome.sentence);
}

// An int 5 is shown as "i:5"; tags without a printed value, such as T or N, show the tag alone.
// Strings are cut after 40 bytes so one message cannot fill the display.
std::string describe(const std::string& path, const std::vector<OscValue>& args) {
  std::ostringstream out;
  out << path;
  for (const OscValue& a : args) {
    out << ' ' << a.type << ':';
    if (a.type == 'i' || a.type == 'h') out << a.i;
    else if (a.type == 'f' || a.type == 'd') out << a.f;
    else if (a.type == 's' || a.type == 'S') out << '"' << a.s.substr(0, 40) << (a.s.size() > 40 ? "\u2026" : "") << '"';
  }
  return out.str();
}

}  // namespace

// What the event-loop thread hands to the server thread.
struct RemoteServer::Shared {
  // Guards closed, outbox, latest and state_changed. wake_fd is set before the block is shared and
  // stays unchanged until the destructor.
  std::mutex mutex;
  // Set by stop() after the server thread has ended: a reply from a command still in the show's
  // queue is then dropped, as no thread would drain the outbox.
  bool closed = false;
  int wake_fd = -1;
  std::vector<Outgoing> outbox;
  ShowSnapshot latest;
  // Stays set until the server thread takes it, so several changes between two turns become one
  // push of the newest snapshot.
  bool state_changed = false;
  // Raised on the server thread before a post and lowered by the command's done callback on the
  // event-loop thread.
  std::atomic<int> in_flight{0};

  ~Shared() {
    // The callbacks of queued commands hold this block too, so the descriptor stays open until the
    // last of them is gone, and a late wake cannot write to a reused number.
    if (wake_fd >= 0) ::close(wake_fd);
  }
  void wake() const {
    // An eventfd takes eight-byte writes and adds them up, so many wakes before one read cost the
    // server a single turn.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
  }
  void send(const sockaddr_in& to, const std::string& path, const std::vector<OscValue>& args) {
    // Serialised before the lock is taken, so the other thread waits only for the push.
    std::vector<char> bytes = osc_message_bytes(path, args);
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      outbox.push_back(Outgoing{to, std::move(bytes)});
    }
    wake();
  }
};

// Returns an empty vector when liblo cannot serialise the message. A tag without a case of its own
// is sent as nil, which keeps the positions of the arguments after it.
std::vector<char> osc_message_bytes(const std::string& path, const std::vector<OscValue>& args) {
  lo_message message = lo_message_new();
  for (const OscValue& a : args) {
    switch (a.type) {
      case 'i': lo_message_add_int32(message, static_cast<std::int32_t>(a.i)); break;
      case 'h': lo_message_add_int64(message, a.i); break;
      case 'f': lo_message_add_float(message, static_cast<float>(a.f)); break;
      case 'd': lo_message_add_double(message, a.f); break;
      case 's': lo_message_add_string(message, a.s.c_str()); break;
      case 'S': lo_message_add_symbol(message, a.s.c_str()); break;
      case 'T': lo_message_add_true(message); break;
      case 'F': lo_message_add_false(message); break;
      case 'I': lo_message_add_infinitum(message); break;
      default: lo_message_add_nil(message); break;
    }
  }
  std::size_t size = 0;
  // With no target buffer given, liblo allocates one with malloc, and the caller must free it.
  void* data = lo_message_serialise(message, path.c_str(), nullptr, &size);
  std::vector<char> bytes;
  if (data) {
    bytes.assign(static_cast<char*>(data), static_cast<char*>(data) + size);
    std::free(data);
  }
  lo_message_free(message);
  return bytes;
}

// On false, path and args are left as they were; they are written only after liblo has accepted
// the packet. The smallest message is 8 bytes: a padded path and a padded type string of 4 each.
bool read_osc_message(const char* data, std::size_t size, std::string* path, std::vector<OscValue>* args) {
  // A bundle or anything else that is not a message is left alone.
  if (size < 8 || size % 4 != 0 || data[0] != '/') return false;
  const std::size_t path_length = ::strnlen(data, size);
  // No terminator inside the packet: the path would run past its end.
  if (path_length == size) return false;
  int result = 0;
  // liblo checks every length and type against the packet; it wants a
  // writable buffer of its own.
  std::vector<char> copy(data, data + size);
  lo_message message = lo_message_deserialise(copy.data(), copy.size(), &result);
  if (!message) return false;
  *path = std::string(data, path_length);
  args->clear();
  const char* types = lo_message_get_types(message);
  lo_arg** argv = lo_message_get_argv(message);
  const int argc = lo_message_get_argc(message);
  // liblo gives the type string without its leading comma, so types[i] belongs to argv[i].
  for (int i = 0; i < argc && types && types[i]; ++i) {
    OscValue v;
    v.type = types[i];
    // liblo's values sit at 4-byte offsets in the packet: copied out, never
    // read through the 8-byte aligned union.
    const auto* raw = reinterpret_cast<const char*>(argv[i]);
    switch (types[i]) {
      case 'i':
      case 'c': {
        std::int32_t x = 0;
        // liblo has already turned the numbers into host byte order, so a plain copy gives the
        // value. A 'c' takes four bytes in OSC, like an 'i'.
        std::memcpy(&x, raw, sizeof x);
        v.i = x;
        break;
      }
      case 'h': std::memcpy(&v.i, raw, sizeof v.i); break;
      case 'f': {
        float x = 0;
        std::memcpy(&x, raw, sizeof x);
        v.f = x;
        break;
      }
      case 'd': std::memcpy(&v.f, raw, sizeof v.f); break;
      case 's':
      // Copied into the string now, because argv points into memory that lo_message_free releases.
      case 'S': v.s = raw; break;
      case 'T': v.i = 1; break;
      default: break;
    }
    args->push_back(std::move(v));
  }
  lo_message_free(message);
  return true;
}

RemoteServer::RemoteServer(ShowController& show) : show_(show) {}

// A std::thread destroyed while joinable ends the program, so the thread is joined here. The
// controller must outlive the server, since stop() still calls it.
RemoteServer::~RemoteServer() { stop(); }

// The old server is stopped before the new settings are checked, so a refused start leaves nothing
// running. The thread starts last, once the socket, shared block, access rules and listener are in
// place.
std::string RemoteServer::start(const RemoteConfig& config) {
  stop();
  if (config.port < REMOTE_MIN_PORT || config.port > REMOTE_MAX_PORT) {
    return "The port must be a number from " + std::to_string(REMOTE_MIN_PORT) + " to " +
           std::to_string(REMOTE_MAX_PORT) + ".";
  }
  if (config.allow_network && !is_remote_passcode(config.passcode)) {
    return "Other computers can only be allowed with a passcode.";
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::string("The remote control port could not be opened (") + std::strerror(errno) + ").";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(config.port));
  // Off the network, nothing but this computer can reach the port at all.
  address.sin_addr.s_addr = htonl(config.allow_network ? INADDR_ANY : INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Kept before close(), which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err == EADDRINUSE) {
      return "Port " + std::to_string(config.port) + " is already in use by another program. Choose another port.";
    }
    return "Port " + std::to_string(config.port) + " could not be opened (" + std::strerror(err) + ").";
  }
  auto shared = std::make_shared<Shared>();
  shared->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared->wake_fd < 0) {
    ::close(fd);
    return std::string("The remote control could not start (") + std::strerror(errno) + ").";
  }
  // Gives the listener a baseline to compare with and the first subscriber a state to receive.
  shared->latest = show_.snapshot();
  shared_ = shared;
  socket_ = fd;
  // A fresh object drops what the last run had gathered, such as subscribers. No lock is needed,
  // as the server thread does not exist yet.
  access_ = RemoteAccess{};
  access_.configure(config.allow_network, config.passcode);
  {
    std::lock_guard lock(last_mutex_);
    last_ = {};
  }
  // Captures the shared block and not the server. Elapsed and remaining time are left out of the
  // comparison, because they move all the time and would wake the thread on every call; the timed
  // push carries them.
  show_.set_state_listener([shared](const ShowSnapshot& snapshot) {
    bool changed = false;
    {
      std::lock_guard lock(shared->mutex);
      changed = snapshot.tile_number != shared->latest.tile_number || snapshot.mode != shared->latest.mode ||
                snapshot.project_name != shared->latest.project_name ||
                snapshot.cues_playing != shared->latest.cues_playing;
      shared->latest = snapshot;
      // Joined with the old flag, so a snapshot without a change cannot hide an earlier one not
      // yet pushed.
      shared->state_changed = shared->state_changed || changed;
    }
    if (changed) shared->wake();
  });
  // Still true after an earlier stop(), which would end the new thread's loop at once.
  stopping_ = false;
  thread_ = std::thread([this] { _run(); });
  return {};
}

void RemoteServer::stop() {
  if (!thread_.joinable()) return;
  // The order matters: listener off, flag set, then the wake that makes poll() return to see the
  // flag. The socket is closed only after the join, since the thread uses it until then.
  show_.set_state_listener({});
  stopping_ = true;
  shared_->wake();
  thread_.join();
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    shared_->outbox.clear();
  }
  ::close(socket_);
  socket_ = -1;
  shared_.reset();
}

// Asks the system for the bound address instead of repeating the settings; with the network
// allowed the host part is 0.0.0.0.
std::string RemoteServer::bound_address() const {
  if (socket_ < 0) return {};
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  return endpoint_text(address);
}

RemoteServer::LastMessage RemoteServer::last_message() const {
  std::lock_guard lock(last_mutex_);
  return last_;
}

void RemoteServer::_run() {
  // Larger than the biggest UDP payload, so a datagram is not cut short.
  std::vector<char> buffer(65536);
  auto next_push = Clock::now() + PUSH_INTERVAL;
  // The result is ignored: a datagram that cannot go out now is lost, as UDP allows, and the loop
  // does not wait.
  const auto send_now = [this](const sockaddr_in& to, const std::vector<char>& bytes) {
    ::sendto(socket_, bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  };
  const auto push_state = [&](const ShowSnapshot& snapshot) {
    // Serialised once and sent to each subscriber.
    const std::vector<char> bytes = osc_message_bytes("/vantrel/state", state_arguments(snapshot));
    for (const std::string& endpoint : access_.subscribers(Clock::now())) {
      const std::size_t colon = endpoint.rfind(':');
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(endpoint.c_str() + colon + 1)));
      if (::inet_pton(AF_INET, endpoint.substr(0, colon).c_str(), &to.sin_addr) == 1) send_now(to, bytes);
    }
  };
  while (!stopping_) {
    // Negative when a push is overdue; the clamp makes that 0, so poll() returns at once.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_push - Clock::now());
    pollfd fds[2] = {{socket_, POLLIN, 0}, {shared_->wake_fd, POLLIN, 0}};
    ::poll(fds, 2, static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, PUSH_INTERVAL.count())));
    if (stopping_) break;
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      // Reading sets the eventfd back to zero; otherwise poll() would return at once on every
      // turn.
      [[maybe_unused]] const ssize_t n = ::read(shared_->wake_fd, &count, sizeof count);
    }
    std::vector<Outgoing> outbox;
    ShowSnapshot latest;
    bool changed = false;
    {
      std::lock_guard lock(shared_->mutex);
      // Swapped out whole, so no lock is held while sending.
      outbox.swap(shared_->outbox);
      latest = shared_->latest;
      changed = std::exchange(shared_->state_changed, false);
    }
    for (const Outgoing& out : outbox) send_now(out.to, out.bytes);
    if (changed) push_state(latest);
    if (fds[0].revents & POLLIN) {
      // Packets left after this many stay in the socket, which keeps it readable, so the next
      // poll() returns at once after the outbox has had its turn.
      for (int i = 0; i < PACKETS_PER_TURN; ++i) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        // Usually means that the socket is empty. An empty datagram gives 0 instead, and the size
        // check in read_osc_message turns it away.
        if (n < 0) break;
        if (length == sizeof from && from.sin_family == AF_INET) {
          _handle_packet(buffer.data(), static_cast<std::size_t>(n), from);
        }
      }
    }
    if (Clock::now() >= next_push) {
      if (latest.mode != "stopped") push_state(latest);
      // Counted from now and not from the missed time, so a slow turn is not followed by a burst
      // of pushes.
      next_push = Clock::now() + PUSH_INTERVAL;
    }
  }
}

// The checks run from cheap to costly: rate, message form, known address, connection, refusal,
// busy. Only what passes them all is posted to the show.
void RemoteServer::_handle_packet(const char* data, std::size_t size, const sockaddr_in& from) {
  const auto now = Clock::now();
  const std::string host = host_text(from);
  // Beyond the rate a sender's messages are dropped unread.
  if (!access_.take_message(host, now)) return;
  std::string path;
  std::vector<OscValue> args;
  if (!read_osc_message(data, size, &path, &args)) return;
  const RemoteRequest request = parse_remote_request(path, args);
  if (request.kind == RemoteRequest::Kind::unknown) return;
  {
    std::lock_guard lock(last_mutex_);
    // For a connect only the path is stored, as its argument is the passcode.
    last_.text = request.kind == RemoteRequest::Kind::connect ? path : describe(path, args);
    last_.sender = endpoint_text(from);
  }
  const std::shared_ptr<Shared> shared = shared_;
  // A source address is easily forged: until it has connected, it is never
  // sent more than it sent, so the port cannot amplify a flood at another
  // computer. The sentence is left off first, then the word; a reply that
  // still does not fit is not sent.
  const bool known = access_.authorized(host);
  const auto reply = [&](const std::vector<OscValue>& reply_args) {
    if (known) {
      shared->send(from, request.reply_path, reply_args);
      return;
    }
    // A connect with an 8-character passcode takes 20 + 4 + 12 = 36 bytes. The "badpass" reply
    // with its sentence needs 24 + 4 + 8 + 28 = 64, so the sentence goes; the word alone makes 36
    // and fits.
    for (std::size_t keep = reply_args.size(); keep > 0; --keep) {
      const std::vector<OscValue> kept(reply_args.begin(), reply_args.begin() + static_cast<std::ptrdiff_t>(keep));
      if (osc_message_bytes(request.reply_path, kept).size() <= size) {
        shared->send(from, request.reply_path, kept);
        return;
      }
    }
  };
  if (request.kind == RemoteRequest::Kind::connect) {
    switch (access_.connect(host, request.passcode, now)) {
      case RemoteAccess::Connect::ok:
        reply(words("ok"));
        break;
      case RemoteAccess::Connect::badpass:
        reply(words(BADPASS_WORD, "The passcode is not right."));
        break;
      case RemoteAccess::Connect::locked:
        reply(words(LOCKED_WORD, "Too many wrong passcodes: try again in a minute."));
        break;
    }
    return;
  }
  // Only /vantrel/connect is answered before that.
  if (!known) return;
  if (request.kind == RemoteRequest::Kind::refused) {
    reply(words(request.word, request.sentence));
    return;
  }
  // Updates are answered without the queue, so they are let through. Only this thread raises the
  // count, so a callback running meanwhile can only make more room.
  if (request.kind != RemoteRequest::Kind::updates && shared->in_flight >= MAX_COMMANDS_IN_FLIGHT) {
    reply(words(BUSY_WORD, "The show is still running the previous commands."));
    return;
  }
  // The reply to a command waits for it to run on the event-loop thread.
  const auto answer = [shared, from, path = request.reply_path](const ShowOutcome& outcome) {
    // Runs after the packet has been dealt with, so the sender, path and shared block are held by
    // value.
    --shared->in_flight;
    shared->send(from, path, outcome_arguments(outcome));
  };
  ShowCommand command;
  command.remote = true;
  command.done = answer;
  switch (request.kind) {
    case RemoteRequest::Kind::go:
      command.kind = ShowCommand::Kind::play_tile;
      // Messages count tiles from 1 and the show from 0: tile 1 is index 0.
      command.index = request.tile - 1;
      break;
    case RemoteRequest::Kind::stop:
      command.kind = ShowCommand::Kind::stop;
      break;
    case RemoteRequest::Kind::stop_cue:
      command.kind = ShowCommand::Kind::stop_tile;
      command.index = request.tile - 1;
      break;
    case RemoteRequest::Kind::fade_all:
      command.kind = ShowCommand::Kind::fade_all;
      break;
    case RemoteRequest::Kind::volume:
      command.kind = ShowCommand::Kind::set_volume;
      command.value = request.volume;
      break;
    case RemoteRequest::Kind::status:
      command.kind = ShowCommand::Kind::report;
      // Answers with the snapshot taken as the command ran. It replaces the common callback, so it
      // has to lower the count itself.
      command.done = [shared, from, path = request.reply_path](const ShowOutcome& outcome) {
        --shared->in_flight;
        shared->send(from, path, state_arguments(outcome.snapshot));
      };
      break;
    case RemoteRequest::Kind::updates: {
      // Subscribed by host and port, so states go to the very socket that asked.
      const std::string endpoint = endpoint_text(from);
      if (!request.subscribe) {
        access_.unsubscribe(endpoint);
        reply(words("ok"));
        return;
      }
      if (!access_.subscribe(endpoint, now)) {
        reply(words(FULL_WORD, "Too many subscribers: at most 8."));
        return;
      }
      reply(words("ok"));
      ShowSnapshot latest;
      {
        // The lock ends before send(), which takes the same mutex and would otherwise block
        // forever.
        std::lock_guard lock(shared->mutex);
        latest = shared->latest;
      }
      // Sent at once, so a new subscriber need not wait for a change. It follows the "ok" because
      // both go through the same outbox in order.
      shared->send(from, "/vantrel/state", state_arguments(latest));
      return;
    }
    default:
      return;
  }
  // Raised before the post, because the callback may run on the other thread before post()
  // returns.
  ++shared->in_flight;
  show_.post(std::move(command));
}

}  // namespace vantrel
