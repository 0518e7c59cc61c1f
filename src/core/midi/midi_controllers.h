#pragma once
// The MIDI controllers: every input port of the ALSA sequencer and, while a
// JACK server runs, of JACK, opened when it appears and released when it
// goes away; presses read on a thread of our own and posted as commands into
// the show controller's queue, so each runs on the event-loop thread like a
// click; pads lit to their tiles' states through the matching output port.
//
// Threading: start(), stop(), show_pads() and the destructor run on the
// event-loop thread; the other members may be called from any thread.
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/midi/midi_mapping.h"
#include "core/show/show_controller.h"

namespace vantrel {

struct MidiPortState {
  std::string name;      // as the system lists it
  std::string key;       // midi_port_key(name)
  std::string api;       // "ALSA" or "JACK"
  MidiProfile profile = MidiProfile::none;
  bool present = false;  // false: it went away this session
  std::string lights;    // the output port its pads are lit through, or empty
  bool operator==(const MidiPortState&) const = default;
};

struct MidiLearnt {
  std::string port;  // key
  std::string port_name;
  MidiTrigger trigger;
  // "Note 36 on Launchpad Mini MK3 MIDI"
  std::string text() const;
};

// The state one tile's pad shows.
struct PadState {
  PadLight light = PadLight::off;
  std::string color_key;
  bool operator==(const PadState&) const = default;
};

// Whether the engine would start the tile's clip in a file `file_seconds`
// long (none: the file did not open as audio). It refuses times that are
// not numbers, a start at or past the file's end and an end not after the
// start; an end past the file's end plays to the end.
bool clip_can_play(const AudioTile& tile, std::optional<double> file_seconds);

// Every tile's pad as the show stands. `playable` says whether a tile's file
// is there and its clip valid; unset: every tile with a file is.
std::vector<PadState> show_pad_states(const Project* project, const ShowController& show,
                                      const std::string& live_tile_id,
                                      const std::function<bool(const AudioTile&)>& playable = {});

struct MidiOptions {
  // Every RtMidi object's client name starts with this; ports of our own
  // clients are never opened as inputs.
  std::string client_prefix = "Vantrel";
  std::chrono::milliseconds scan_interval{500};
  bool use_alsa = true;
  bool use_jack = true;
};

class MidiControllers {
 public:
  MidiControllers(ShowController& show, MidiOptions options = {});
  ~MidiControllers();
  MidiControllers(const MidiControllers&) = delete;
  MidiControllers& operator=(const MidiControllers&) = delete;

  void start();
  // Pads are turned off and every port released.
  void stop();
  bool running() const { return thread_.joinable(); }

  void set_settings(const MidiSettings& settings);
  MidiSettings settings() const;

  // Every port seen this session, present ones first.
  std::vector<MidiPortState> ports() const;
  // Sentences for the status line, each said once ("… is gone").
  std::vector<std::string> take_notices();
  // Every port's news so far, for the dialog.
  std::vector<std::string> history() const;

  // The next press on any port is kept here instead of acting.
  void begin_learn();
  void cancel_learn();
  std::optional<MidiLearnt> take_learnt();

  // The state of every tile (index 0..29) and whether something plays (the
  // Stop and Fade All pads); only what changed is sent, except to a port
  // that has just (re)appeared, or with `all` (a project opened or closed),
  // which gets every light.
  void show_pads(const std::vector<PadState>& tiles, bool something_playing, bool all = false);

  // Presses read and commands posted, for the dialog and the tests.
  struct Counters {
    std::uint64_t messages = 0;  // channel messages read
    std::uint64_t posted = 0;    // commands posted
    std::uint64_t dropped = 0;   // presses dropped while the show was busy
  };
  Counters counters() const;

  struct Port;
  struct Listers;
  struct Wake;
  struct InputRing;

 private:
  void _run();
  void _scan();
  void _read_inputs();
  void _handle(Port& port, const MidiEvent& event);
  void _post(ShowCommand command);
  void _flush_volume();
  void _send_lights(Port& port, bool all);
  void _notice(std::string sentence, bool status_line);

  ShowController& show_;
  MidiOptions options_;
  std::atomic<bool> stopping_{false};
  std::shared_ptr<Wake> wake_;
  std::thread thread_;
  int next_client_ = 1;
  // The scanning thread's own port listers, one pair per API.
  std::unique_ptr<Listers> listers_;

  mutable std::mutex mutex_;  // everything below
  MidiSettings settings_;
  std::vector<std::unique_ptr<Port>> ports_;
  std::vector<std::string> notices_;
  std::vector<std::string> history_;
  bool learning_ = false;
  std::optional<MidiLearnt> learnt_;
  std::vector<PadState> pads_;
  bool playing_ = false;
  Counters counters_;
  std::shared_ptr<std::atomic<int>> in_flight_ = std::make_shared<std::atomic<int>>(0);
  std::optional<double> pending_volume_;
};

}  // namespace vantrel
