// MIDI controller latencies on the real engine, the virtual outputs and a
// private JACK server (JACK_DEFAULT_SERVER): from a tile's state change to
// its pad's light message arriving at the pad, and the event loop's longest
// gap while a burst of 10,000 notes arrives.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/audio/audio_outputs.h"
#include "core/audio/routed_audio.h"
#include "core/midi/midi_controllers.h"
#include "core/show/show_controller.h"
#include "../tests/midi_test_support.h"

using namespace vantrel;
using Clock = std::chrono::steady_clock;

static double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int main(int argc, char** argv) {
  const char* wav = argc > 1 ? argv[1] : nullptr;
  if (!wav) {
    std::fprintf(stderr, "usage: bench_midi <a few seconds of WAV>  (JACK_DEFAULT_SERVER set to a running server)\n");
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
  vantrel::testing::TestPad pad;
  MidiOptions options;
  options.use_alsa = false;
  MidiControllers midi(show, options);
  MidiSettings settings;
  settings.profiles[pad.port()] = MidiProfile::launchpad_mk3;
  midi.set_settings(settings);
  midi.start();
  const auto turn = [&] {
    show.process_commands();
    show.take_events();
    midi.show_pads(show_pad_states(&project, show, live.current_tile_id()), !live.current_tile_id().empty());
  };
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (pad.light_of(81).empty() && Clock::now() < deadline) {
    turn();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (pad.light_of(81).empty()) {
    std::fprintf(stderr, "the pad was never lit\n");
    return 1;
  }

  // State change to the light: the GO runs, the pads are shown, the
  // message is timed on its arrival at the pad's own port.
  std::vector<double> light_ms;
  for (int rep = 0; rep < 100; ++rep) {
    const bool start = rep % 2 == 0;
    show.post({start ? ShowCommand::Kind::play_tile : ShowCommand::Kind::stop, 0});
    const unsigned char want = start ? 3 : 1;  // white full, white dim
    const auto t0 = Clock::now();
    turn();
    for (;;) {
      const auto light = pad.light_of(81);
      if (light.size() == 3 && light[2] == want) break;
      if (Clock::now() - t0 > std::chrono::seconds(2)) break;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    for (const auto& r : pad.received()) {
      if (r.at >= t0 && r.bytes.size() == 3 && r.bytes[1] == 81 && r.bytes[2] == want) {
        light_ms.push_back(ms(r.at - t0));
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::sort(light_ms.begin(), light_ms.end());
  std::printf("state change to pad light: n=%zu median %.2f ms, worst %.2f ms\n", light_ms.size(),
              light_ms.empty() ? 0.0 : light_ms[light_ms.size() / 2], light_ms.empty() ? 0.0 : light_ms.back());
  show.post({ShowCommand::Kind::stop});
  turn();

  // 10,000 notes in a burst while the loop turns as the window's does.
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    for (int i = 0; i < 10000; ++i) pad.note_on(81 - (i % 8), 100);
    sending = false;
  });
  double longest = 0.0;
  auto last = Clock::now();
  const auto until = Clock::now() + std::chrono::seconds(2);
  while (sending || Clock::now() < until) {
    turn();
    const auto now = Clock::now();
    longest = std::max(longest, ms(now - last));
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  sender.join();
  const auto c = midi.counters();
  std::printf("burst of 10,000 notes: longest event-loop gap %.2f ms; read %llu, posted %llu, dropped %llu\n",
              longest, static_cast<unsigned long long>(c.messages), static_cast<unsigned long long>(c.posted),
              static_cast<unsigned long long>(c.dropped));
  show.post({ShowCommand::Kind::stop});
  turn();
  midi.stop();
  return 0;
}
