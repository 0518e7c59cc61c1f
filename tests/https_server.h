/*
 * The constructor spawns the script with a temporary folder as its argument and blocks until the
 * child's first output line gives the port, so url() works as soon as the object exists. From then
 * on the two processes share that folder: serve() writes into it and requests() reads the log back
 * from it. The destructor ends the child.
 */
#pragma once
// Starts tests/https_server.py on loopback for the life of the object: a
// test CA, files served from a folder, and a log of the requested paths.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"

extern char** environ;

namespace vantrel::testing {

class LoopbackHttpsServer {
 public:
  // The proxy variables are cleared for the whole process and not put back afterwards.
  LoopbackHttpsServer() {
    // The fetch must go straight to loopback.
    for (const char* var : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(var);
    }
    const std::string script = (source_dir() / "tests" / "https_server.py").string();
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string work = dir_.path().string();
    char* argv[] = {const_cast<char*>("python3"), const_cast<char*>(script.c_str()), work.data(), nullptr};
    const int spawned = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
      ::close(fds[0]);
      throw std::runtime_error("could not start the test HTTPS server");
    }
    FILE* out = ::fdopen(fds[0], "r");
    char line[256] = {};
    // The parent's write end is closed by now, so a child that exits without printing gives end of
    // file here instead of an endless wait.
    const bool got = std::fgets(line, sizeof line, out) != nullptr;
    std::fclose(out);
    // A line starting {"tls_port": 40123 sets port_ to 40123; whatever follows the number is
    // ignored.
    if (!got || std::sscanf(line, "{\"tls_port\": %d", &port_) != 1) {
      throw std::runtime_error("the test HTTPS server did not start");
    }
  }
  // Runs before dir_ is destroyed, so the server has exited and been reaped while its folder still
  // exists.
  ~LoopbackHttpsServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would signal and wait for the same pid twice.
  LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
  LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

  // `path` needs its leading slash, as it directly follows the port.
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The CA that signed the server's certificate.
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  void serve(const std::string& name, const std::string& bytes) const {
    write_file_bytes(dir_ / "files" / name, bytes);
  }
  // Rereads the whole log on each call; a log that can't be opened gives an empty list.
  std::vector<std::string> requests() const {
    std::vector<std::string> paths;
    std::ifstream in(dir_ / "requests.log");
    for (std::string line; std::getline(in, line);) paths.push_back(line);
    return paths;
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace vantrel::testing
