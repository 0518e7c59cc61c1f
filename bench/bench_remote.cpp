// Remote control latencies on the real engine and the virtual outputs (run
// inside tools/audio-sandbox): from a cue's start to the first /vantrel/state
// a subscriber receives, and the event loop's longest gap while 10,000
// messages arrive in a burst.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/audio/audio_outputs.h"
#include "core/audio/routed_audio.h"
#include "core/remote/remote_server.h"
#include "core/show/show_controller.h"
#include "../tests/osc_test_support.h"

using namespace vantrel;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const char* wav = argc > 1 ? argv[1] : nullptr;
  if (!wav) {
    std::fprintf(stderr, "usage: bench_remote <a few seconds of WAV>\n");
    return 2;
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
