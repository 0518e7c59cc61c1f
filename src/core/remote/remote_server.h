#pragma once
// The OSC server: a UDP socket on its own thread that reads messages with
// liblo, answers their senders and posts the show's commands into the show
// controller's queue, so each runs on the event-loop thread like a click.
// State changes are pushed to subscribers as /vantrel/state.
//
// start(), stop() and the destructor run on the event-loop thread (the
// controller's listener is set there); the accessors from any thread.
#include <netinet/in.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/remote/remote_access.h"
#include "core/remote/remote_dispatch.h"
#include "core/show/show_controller.h"

namespace vantrel {

struct RemoteConfig {
  int port = REMOTE_DEFAULT_PORT;
  bool allow_network = false;
  std::string passcode;
};

// An OSC message as bytes, for tests and the server alike.
std::vector<char> osc_message_bytes(const std::string& path, const std::vector<OscValue>& args);
// The path and arguments of one OSC message; false for anything that is not
// one well-formed message.
bool read_osc_message(const char* data, std::size_t size, std::string* path, std::vector<OscValue>* args);

class RemoteServer {
 public:
  explicit RemoteServer(ShowController& show);
  ~RemoteServer();
  RemoteServer(const RemoteServer&) = delete;
  RemoteServer& operator=(const RemoteServer&) = delete;

  // Opens the port (closing any earlier one); empty on success, otherwise
  // the sentence saying why it could not.
  std::string start(const RemoteConfig& config);
  void stop();
  bool running() const { return thread_.joinable(); }
  // The socket's own address, "127.0.0.1:53100"; empty when stopped.
  std::string bound_address() const;

  struct LastMessage {
    std::string text;    // the address and arguments (a passcode is never kept)
    std::string sender;  // "host:port"
  };
  LastMessage last_message() const;

  struct Shared;

 private:
  void _run();
  void _handle_packet(const char* data, std::size_t size, const sockaddr_in& from);

  ShowController& show_;
  std::shared_ptr<Shared> shared_;
  RemoteAccess access_;  // server thread only
  int socket_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex last_mutex_;
  LastMessage last_;
};

}  // namespace vantrel
