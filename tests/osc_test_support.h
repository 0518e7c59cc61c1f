#pragma once
// A UDP client on loopback that speaks OSC through the program's own liblo
// helpers, and free ports for servers under test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "core/remote/remote_server.h"

namespace vantrel::testing {

struct Received {
  std::string path;
  std::vector<OscValue> args;
  std::string word() const { return args.empty() ? std::string() : args[0].s; }
};

// A client on its own loopback port, as a Stream Deck or a tablet would be;
// `source` is any 127.x.y.z, to stand for another computer.
class OscClient {
 public:
  explicit OscClient(int server_port, const char* source = "127.0.0.1") : server_port_(server_port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &a.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~OscClient() { ::close(fd_); }
  void send_raw(const std::string& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(server_port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  void send(const std::string& path, const std::vector<OscValue>& args = {}) const {
    const auto bytes = osc_message_bytes(path, args);
    send_raw(std::string(bytes.begin(), bytes.end()));
  }
  // One datagram as it came, or none within the time.
  std::optional<std::string> receive_raw(int timeout_ms) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    std::vector<char> buffer(65536);
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(n));
  }
  std::optional<Received> receive(int timeout_ms) const {
    const auto bytes = receive_raw(timeout_ms);
    Received r;
    if (!bytes || !read_osc_message(bytes->data(), bytes->size(), &r.path, &r.args)) return std::nullopt;
    return r;
  }

 private:
  int fd_ = -1;
  int server_port_;
};

inline int free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool can_bind_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace vantrel::testing
