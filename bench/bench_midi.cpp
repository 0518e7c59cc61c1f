// MIDI controller latencies on the real engine, the virtual outputs and a
// private JACK server (JACK_DEFAULT_SERVER): from a tile's state change to
// its pad's light message arriving at the pad, and the event loop's longest
// gap while a burst of 10,000 notes arrives.
#include <algorithm>
#include <optional>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/audio/audio_outputs.h"
#include "core/audio/routed_audio.h"
#include "core/midi/midi_controllers.h"
#include "core/show/show_controller.h"
#include "../tests/audio_support.h"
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
        if (light_ms.back() > 20.0) std::printf("  repetition %d: %.2f ms\n", rep, light_ms.back());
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

  // Note On against a click on the same tile, interleaved, 20 runs, two ways:
  // - command to the engine's first frames (the cue's position leaves its
  //   start: the output has taken its first samples), each from the moment
  //   the click is posted or the pad's message is sent, for the ratio;
  // - one recording per run holding both sounds, the Note On's first sample
  //   on live.monitor later than the click's (the recorder's own delay
  //   cancels in the difference).
  // The loop turns every 0.2 ms while it waits, as the window's loop is
  // woken by a posted command.
  std::vector<double> note_extra, click_frames, note_frames;
  const auto turn_for = [&](double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      turn();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  // Milliseconds from `t0` until the live cue's position leaves its start.
  const auto until_first_frames = [&](Clock::time_point t0) -> std::optional<double> {
    const auto end = t0 + std::chrono::seconds(2);
    while (Clock::now() < end) {
      turn();
      const auto position = live.get_playback_position();
      if (position && *position > 0.0) return ms(Clock::now() - t0);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return std::nullopt;
  };
  for (int run = 0; run < 20; ++run) {
    vantrel::testing::MonitorRecorder rec("live.monitor", "/tmp/bench_midi_start.wav");
    const auto t0 = Clock::now();
    turn_for(0.3);
    const auto click_t = Clock::now();
    const double click_at = ms(click_t - t0);
    show.post({ShowCommand::Kind::play_tile, 0});
    const auto click_ms = until_first_frames(click_t);
    turn_for(0.25);
    show.post({ShowCommand::Kind::stop});
    turn();
    turn_for(0.4);
    const auto note_t = Clock::now();
    const double note_at = ms(note_t - t0);
    pad.note_on(81, 100);
    const auto note_ms = until_first_frames(note_t);
    turn_for(0.25);
    show.post({ShowCommand::Kind::stop});
    turn();
    turn_for(0.3);
    if (click_ms && note_ms) {
      click_frames.push_back(*click_ms);
      note_frames.push_back(*note_ms);
    }
    const vantrel::testing::Recording r = rec.finish();
    std::vector<std::size_t> onsets;
    std::size_t quiet = static_cast<std::size_t>(r.rate);
    for (std::size_t i = 0; i < r.frames(); ++i) {
      const bool loud = std::fabs(r.at(i, 0)) > 0.05f;
      if (loud && quiet >= static_cast<std::size_t>(r.rate / 5)) onsets.push_back(i);
      quiet = loud ? 0 : quiet + 1;
    }
    if (onsets.size() != 2) continue;
    const auto at_ms = [&](std::size_t frame) { return 1000.0 * static_cast<double>(frame) / r.rate; };
    note_extra.push_back((at_ms(onsets[1]) - note_at) - (at_ms(onsets[0]) - click_at));
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const auto worst = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
  if (!click_frames.empty()) {
    std::printf("to the engine's first frames (%zu runs): click median %.2f ms (worst %.2f), Note On median %.2f ms "
                "(worst %.2f): ratio %.2f\n",
                click_frames.size(), median(click_frames), worst(click_frames), median(note_frames),
                worst(note_frames), median(note_frames) / median(click_frames));
  }
  if (!note_extra.empty()) {
    std::printf("Note On to first sound on live.monitor: median %.1f ms later than a click, worst %.1f ms (%zu runs)\n",
                median(note_extra), worst(note_extra), note_extra.size());
  }
  midi.stop();
  return 0;
}
