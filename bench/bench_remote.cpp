// Remote control latencies on the real engine and the virtual outputs (run
// inside tools/audio-sandbox): from a cue's start to the first /vantrel/state
// a subscriber receives, and the event loop's longest gap while 10,000
// messages arrive in a burst. `bench_remote --flood` measures a flood from
// many loopback addresses (127.1.x.y, chosen per datagram with IP_PKTINFO):
// the server thread's CPU per datagram and the status requests a connected
// client loses meanwhile.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/audio/audio_outputs.h"
#include "core/audio/routed_audio.h"
#include "core/remote/remote_server.h"
#include "core/show/show_controller.h"
#include "../tests/osc_test_support.h"

using namespace vantrel;
using Clock = std::chrono::steady_clock;

namespace {

std::set<int> thread_ids() {
  std::set<int> ids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ids.insert(std::atoi(e->d_name));
    }
    ::closedir(d);
  }
  return ids;
}

// CPU time of one thread of this process, by its kernel id.
double thread_cpu_seconds(int tid) {
  const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return 0.0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Datagrams the kernel dropped at a full receive buffer of the port.
long udp_drops(int port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    if (local.size() < 5 || local.substr(local.size() - 5) != wanted) continue;
    std::string f;
    std::vector<std::string> rest;
    while (fields >> f) rest.push_back(f);
    return rest.empty() ? 0 : std::atol(rest.back().c_str());
  }
  return 0;
}

// Sends one datagram from `source` (any 127.x.y.z) through one socket.
bool send_from(int fd, in_addr source, const sockaddr_in& to, const std::vector<char>& bytes) {
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_in*>(&to);
  msg.msg_namelen = sizeof to;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_spec_dst = source;
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
  return ::sendmsg(fd, &msg, 0) == static_cast<ssize_t>(bytes.size());
}

// One flood: `rate` datagrams a second of /vantrel/status for `seconds`,
// round robin over `addresses` sources, with the network allowed (so the
// flood is from senders that never connected); meanwhile a connected
// client on 127.0.0.1 asks for the status 15 times a second.
void flood(ShowController& show, int addresses, int rate, double seconds) {
  RemoteServer server(show);
  const int port = testing::free_udp_port();
  const std::set<int> before = thread_ids();
  if (!server.start({port, true, "123456"}).empty()) {
    std::fprintf(stderr, "the server did not start\n");
    return;
  }
  int server_tid = 0;
  for (int id : thread_ids()) {
    if (!before.count(id)) server_tid = id;
  }
  testing::OscClient client(port);
  client.send("/vantrel/connect", {OscValue{'s', 0, 0.0, "123456"}});
  for (int i = 0; i < 100 && !client.receive(10); ++i) show.process_commands();

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::vector<char> bytes = osc_message_bytes("/vantrel/status", {});
  const long drops_before = udp_drops(port);
  const double cpu_before = thread_cpu_seconds(server_tid);
  std::atomic<long> sent{0};
  std::thread sender([&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const auto start = Clock::now();
    const long total = static_cast<long>(rate * seconds);
    for (long i = 0; i < total; ++i) {
      // Paced in steps of 1 ms so the rate holds on a busy machine.
      if (i % std::max(1, rate / 1000) == 0) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000L / rate));
      }
      const int n = static_cast<int>(i % addresses);
      in_addr source{};
      source.s_addr = htonl((127u << 24) | (1u << 16) | static_cast<unsigned>(n + 1));
      sent += send_from(fd, source, to, bytes);
    }
    ::close(fd);
  });
  int asked = 0, answered = 0;
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  auto next_ask = Clock::now();
  while (Clock::now() < until) {
    if (Clock::now() >= next_ask) {
      client.send("/vantrel/status");
      ++asked;
      next_ask += std::chrono::microseconds(1000000 / 15);
    }
    show.poll();
    show.take_events();
    while (auto r = client.receive(1)) answered += r->path == "/vantrel/reply/status";
  }
  sender.join();
  const auto settle = Clock::now() + std::chrono::milliseconds(300);
  while (Clock::now() < settle) {
    show.poll();
    while (auto r = client.receive(5)) answered += r->path == "/vantrel/reply/status";
  }
  const double cpu = thread_cpu_seconds(server_tid) - cpu_before;
  const long dropped = udp_drops(port) - drops_before;
  const long read = sent - dropped;
  std::printf("flood %5d addresses, %5d/s for %.0f s: %ld sent, %ld dropped by the kernel; server %.2f us a datagram;"
              " status answered %d of %d\n",
              addresses, rate, seconds, sent.load(), dropped, read > 0 ? cpu * 1e6 / static_cast<double>(read) : 0.0,
              answered, asked);
  server.stop();
}

}  // namespace

int main(int argc, char** argv) {
  const char* wav = argc > 1 ? argv[1] : nullptr;
  if (!wav) {
    std::fprintf(stderr, "usage: bench_remote <a few seconds of WAV> | --flood\n");
    return 2;
  }
  if (std::strcmp(wav, "--flood") == 0) {
    RoutedAudioManager live(1.0, "", true), preview(1.0, "", false);
    Project project;
    project.project_id = "bench";
    project.tiles.assign(1, AudioTile{});
    ShowController show(live, preview,
                        {[&]() -> const Project* { return &project; },
                         [](const std::string& f) -> std::optional<std::string> { return f; }, [] { return true; }, {}});
    show.prepare_project();
    // Bounded: at most 8192 addresses and 3 s a run.
    for (int addresses : {1, 256, 8192}) flood(show, addresses, 15000, 3.0);
    return 0;
  }
  std::string house, phones;
  for (const AudioOutput& d : list_output_devices()) {
    if (d.name == "house_speakers") house = d.id;
    if (d.name == "operator_phones") phones = d.id;
  }
  RoutedAudioManager live(1.0, house, true), preview(1.0, phones, false);
  Project project;
  project.project_id = "bench";
  project.tiles.assign(2, AudioTile{});
  project.tiles[0].file_path = wav;
  ShowController show(live, preview,
                      {[&]() -> const Project* { return &project; },
                       [](const std::string& f) -> std::optional<std::string> { return f; }, [] { return true; }, {}});
  show.prepare_project();
  RemoteServer server(show);
  const int port = testing::free_udp_port();
  if (!server.start({port, false, ""}).empty()) return 1;
  testing::OscClient subscriber(port);
  subscriber.send("/vantrel/updates", {OscValue{'i', 1, 0.0, {}}});
  for (int i = 0; i < 50; ++i) {
    show.process_commands();
    subscriber.receive(5);
  }

  // Start to first push: the loop thread runs the GO; the push is timed on arrival.
  std::vector<double> push_ms;
  for (int rep = 0; rep < 30; ++rep) {
    while (subscriber.receive(20)) {
    }
    show.post({ShowCommand::Kind::play_tile, 0});
    const auto start = Clock::now();
    show.process_commands();
    for (;;) {
      auto r = subscriber.receive(1000);
      if (!r) break;
      if (r->path == "/vantrel/state" && r->args.size() == 6 && r->args[5].s == "playing") {
        push_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        break;
      }
    }
    show.stop_audio();
    show.process_commands();
  }
  std::sort(push_ms.begin(), push_ms.end());
  std::printf("start -> first /vantrel/state: n=%zu median %.2f ms, worst %.2f ms\n", push_ms.size(),
              push_ms[push_ms.size() / 2], push_ms.back());

  // The same loop without any remote traffic, playing one cue: the floor.
  const auto loop_gap = [&](double seconds) {
    double worst = 0;
    auto last = Clock::now();
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < until) {
      show.poll();
      show.take_events();
      const auto now = Clock::now();
      worst = std::max(worst, std::chrono::duration<double, std::milli>(now - last).count());
      last = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return worst;
  };
  show.post({ShowCommand::Kind::play_tile, 0});
  std::printf("quiet loop with a cue playing: longest gap %.2f ms\n", loop_gap(3.0));
  show.stop_audio();
  // One GO by hand, as a click runs it.
  {
    const auto start = Clock::now();
    show.post({ShowCommand::Kind::play_tile, 0});
    show.process_commands();
    std::printf("one GO on the loop thread: %.2f ms\n",
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    show.stop_audio();
  }

  // Burst: a sender floods while the loop polls every millisecond.
  std::atomic<bool> done{false};
  std::thread flood([&] {
    testing::OscClient sender(port);
    for (int i = 0; i < 10000; ++i) sender.send("/vantrel/cue/1/go");
    done = true;
  });
  const double worst_gap = loop_gap(3.0);
  flood.join();
  show.stop_audio();
  std::printf("burst of 10000 GO messages: longest event-loop gap %.2f ms (poll every 1 ms)\n", worst_gap);
  return 0;
}
