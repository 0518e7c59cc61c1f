#include "core/midi/midi_controllers.h"

#include <jack/jack.h>
#include <rtmidi/RtMidi.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <semaphore>

namespace vantrel {

namespace {

using Clock = std::chrono::steady_clock;
// Commands posted and not yet run, as for the remote control: a flood of
// presses never holds the event loop for more than a few cue starts.
constexpr int MAX_COMMANDS_IN_FLIGHT = 4;
// Messages one port may hand over per turn of the reading loop.
constexpr int MESSAGES_PER_TURN = 256;
// The longest wait of the reading thread when no message wakes it.
constexpr std::chrono::milliseconds IDLE_WAIT{50};

void ignore_midi_error(RtMidiError::Type, const std::string&, void*) {}

const char* api_name(RtMidi::Api api) { return api == RtMidi::UNIX_JACK ? "JACK" : "ALSA"; }

}  // namespace

// Wakes the reading thread; any thread, never blocks. The semaphore is
// released only by the caller that raised `pending`, so it never counts
// past one.
struct MidiControllers::Wake {
  std::binary_semaphore ready{0};
  std::atomic<bool> pending{false};
  void notify() {
    if (!pending.exchange(true)) ready.release();
  }
  template <typename Duration>
  void wait_for(Duration timeout) {
    if (ready.try_acquire_for(timeout)) pending.store(false);
  }
};

// What RtMidi's thread (JACK's process thread, or ALSA's reader) hands to
// ours: a fixed ring with one writer and one reader and no lock, so that
// thread never waits on us. A message that does not fit is dropped and the
// reader starts its running status afresh.
struct MidiControllers::InputRing {
  static constexpr std::size_t SLOTS = 2048;  // a power of two
  static constexpr std::size_t BYTES = 32;
  struct Slot {
    std::uint8_t size = 0;
    unsigned char bytes[BYTES];
  };
  std::unique_ptr<Slot[]> slots = std::make_unique<Slot[]>(SLOTS);
  std::atomic<std::size_t> head{0};  // next to read
  std::atomic<std::size_t> tail{0};  // next to write
  std::atomic<bool> lost{false};
  std::shared_ptr<Wake> wake;

  void push(const std::vector<unsigned char>& message) {
    const std::size_t t = tail.load(std::memory_order_relaxed);
    if (message.empty() || message.size() > BYTES || t - head.load(std::memory_order_acquire) >= SLOTS) {
      lost.store(true, std::memory_order_relaxed);
    } else {
      Slot& slot = slots[t % SLOTS];
      slot.size = static_cast<std::uint8_t>(message.size());
      std::copy(message.begin(), message.end(), slot.bytes);
      tail.store(t + 1, std::memory_order_release);
    }
    wake->notify();
  }
  // The next message, or none; `dropped` says that something was lost before it.
  const Slot* front(bool& dropped) {
    dropped = lost.exchange(false, std::memory_order_relaxed);
    const std::size_t h = head.load(std::memory_order_relaxed);
    if (h == tail.load(std::memory_order_acquire)) return nullptr;
    return &slots[h % SLOTS];
  }
  void pop() { head.store(head.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

  static void on_message(double, std::vector<unsigned char>* message, void* self) {
    if (message) static_cast<InputRing*>(self)->push(*message);
  }
};

namespace {

// RtMidi complains on the console for every client it cannot connect, so a
// client of our own asks first, until the lister is connected.
bool jack_server_running(const std::string& name) {
  jack_status_t status{};
  jack_client_t* client = jack_client_open(name.c_str(), JackNoStartServer, &status);
  if (!client) return false;
  jack_client_close(client);
  return true;
}

bool alsa_sequencer_present() { return ::access("/dev/snd/seq", R_OK | W_OK) == 0; }

// Every pad lit so far goes dark.
void send_off(RtMidiOut& out, MidiProfile profile,
              const std::map<MidiTrigger, std::vector<std::vector<unsigned char>>>& sent) {
  for (const auto& [pad, messages] : sent) {
    for (auto message : light_messages(profile, pad, PadLight::off, "")) out.sendMessage(&message);
  }
}

constexpr const char* STOP_COLOUR = "Rose";
constexpr const char* FADE_COLOUR = "Amber";

}  // namespace

bool clip_can_play(const AudioTile& tile, std::optional<double> file_seconds) {
  if (!file_seconds) return false;
  const bool finite = std::isfinite(tile.clip_start) && (!tile.clip_end || std::isfinite(*tile.clip_end)) &&
                      std::isfinite(tile.fade_in) && std::isfinite(tile.fade_out);
  if (!finite) return false;
  const double start = std::max(0.0, tile.clip_start);
  if (start >= *file_seconds) return false;
  if (tile.clip_end && *tile.clip_end < *file_seconds && std::max(0.0, *tile.clip_end) <= start) return false;
  return true;
}

std::vector<PadState> show_pad_states(const Project* project, const ShowController& show,
                                      const std::string& live_tile_id,
                                      const std::function<bool(const AudioTile&)>& playable) {
  std::vector<PadState> pads(MIDI_MAX_TILE);
  if (!project) return pads;
  const int count = std::min<int>(MIDI_MAX_TILE, static_cast<int>(project->tiles.size()));
  for (int i = 0; i < count; ++i) {
    const AudioTile& tile = project->tiles[i];
    pads[i].color_key = tile.color_key;
    if (!tile.has_audio()) continue;
    pads[i].light = (!playable || playable(tile)) ? PadLight::assigned : PadLight::broken;
  }
  // Layers light as playing beside the normal cue.
  for (const std::string& id : show.playing_tile_ids()) {
    const std::optional<int> layer = show.tile_index_from_id(id);
    if (layer && *layer < count) pads[*layer].light = show.is_fading() ? PadLight::fading : PadLight::playing;
  }
  const std::optional<int> playing = show.tile_index_from_id(live_tile_id);
  if (!playing || *playing >= count) return pads;
  pads[*playing].light = show.is_fading() ? PadLight::fading : PadLight::playing;
  const AudioTile& tile = project->tiles[*playing];
  const auto& history = show.auto_follow_history();
  if (!show.is_fading() && !tile.loop_enabled && tile.next_tile_index && *tile.next_tile_index >= 0 &&
      *tile.next_tile_index < count && *tile.next_tile_index != *playing &&
      std::find(history.begin(), history.end(), *tile.next_tile_index) == history.end() &&
      pads[*tile.next_tile_index].light == PadLight::assigned) {
    pads[*tile.next_tile_index].light = PadLight::armed;
  }
  return pads;
}

std::string MidiLearnt::text() const { return trigger_text(trigger) + " on " + port; }

struct MidiControllers::Port {
  MidiPortState state;
  RtMidi::Api api = RtMidi::UNSPECIFIED;
  // Before `in`: RtMidi's thread writes into it until `in` is gone.
  std::shared_ptr<InputRing> ring;
  std::unique_ptr<RtMidiIn> in;
  std::unique_ptr<RtMidiOut> out;
  MidiByteReader reader;
  std::map<MidiTrigger, Clock::time_point> last_press;
  // The last light messages sent to each pad.
  std::map<MidiTrigger, std::vector<std::vector<unsigned char>>> sent;
  bool needs_all = false;
};

// One lister per API, each a client of its own; null while that API is not there.
struct MidiControllers::Listers {
  struct Pair {
    std::unique_ptr<RtMidiIn> in;
    std::unique_ptr<RtMidiOut> out;
  };
  std::map<RtMidi::Api, Pair> by_api;
};

MidiControllers::MidiControllers(ShowController& show, MidiOptions options)
    : show_(show), options_(std::move(options)), wake_(std::make_shared<Wake>()) {}

MidiControllers::~MidiControllers() { stop(); }

void MidiControllers::start() {
  if (thread_.joinable()) return;
  // Without a JACK server every look for one would print libjack's
  // complaint; its absence is not an error here.
  static const bool quiet = [] {
    jack_set_error_function([](const char*) {});
    jack_set_info_function([](const char*) {});
    return true;
  }();
  (void)quiet;
  stopping_ = false;
  thread_ = std::thread([this] { _run(); });
}

void MidiControllers::stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  wake_->notify();
  thread_.join();
  std::vector<std::unique_ptr<Port>> ports;
  {
    std::lock_guard lock(mutex_);
    ports.swap(ports_);
  }
  for (auto& port : ports) {
    if (!port->out) continue;
    try {
      send_off(*port->out, port->state.profile, port->sent);
      for (auto message : profile_leave_messages(port->state.profile, port->state.name)) {
        port->out->sendMessage(&message);
      }
    } catch (const RtMidiError&) {
    }
  }
  // JACK delivers what was sent at the next cycle; the client must still be
  // there then.
  if (std::any_of(ports.begin(), ports.end(), [](const auto& p) { return p->out && !p->sent.empty(); })) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Ports first, clients a cycle later, as when a port goes away.
  for (auto& port : ports) {
    try {
      if (port->in) port->in->closePort();
      if (port->out) port->out->closePort();
    } catch (const RtMidiError&) {
    }
  }
  if (!ports.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void MidiControllers::set_settings(const MidiSettings& settings) {
  std::lock_guard lock(mutex_);
  settings_ = settings;
  for (auto& port : ports_) {
    const MidiProfile profile = settings_.profile_for(port->state.name);
    if (profile != port->state.profile) {
      // Lights of the old layout off; the new one is sent whole.
      if (port->out) {
        try {
          send_off(*port->out, port->state.profile, port->sent);
        } catch (const RtMidiError&) {
        }
      }
      port->sent.clear();
      port->state.profile = profile;
      port->needs_all = true;
    }
    _send_lights(*port, port->needs_all);
  }
}

MidiSettings MidiControllers::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

std::vector<MidiPortState> MidiControllers::ports() const {
  std::lock_guard lock(mutex_);
  std::vector<MidiPortState> out;
  for (const auto& port : ports_) out.push_back(port->state);
  std::stable_partition(out.begin(), out.end(), [](const MidiPortState& p) { return p.present; });
  return out;
}

std::vector<std::string> MidiControllers::take_notices() {
  std::lock_guard lock(mutex_);
  return std::exchange(notices_, {});
}

std::vector<std::string> MidiControllers::history() const {
  std::lock_guard lock(mutex_);
  return history_;
}

void MidiControllers::begin_learn() {
  std::lock_guard lock(mutex_);
  learning_ = true;
  learnt_.reset();
}

void MidiControllers::cancel_learn() {
  std::lock_guard lock(mutex_);
  learning_ = false;
  learnt_.reset();
}

std::optional<MidiLearnt> MidiControllers::take_learnt() {
  std::lock_guard lock(mutex_);
  return std::exchange(learnt_, std::nullopt);
}

MidiControllers::Counters MidiControllers::counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

void MidiControllers::show_pads(const std::vector<PadState>& tiles, bool something_playing, bool all) {
  std::lock_guard lock(mutex_);
  if (!all && tiles == pads_ && something_playing == playing_) return;
  pads_ = tiles;
  playing_ = something_playing;
  for (auto& port : ports_) _send_lights(*port, all || port->needs_all);
}

void MidiControllers::_notice(std::string sentence, bool status_line) {
  history_.push_back(sentence);
  if (history_.size() > 200) history_.erase(history_.begin());
  if (status_line) notices_.push_back(std::move(sentence));
}

// Called with mutex_ held.
void MidiControllers::_send_lights(Port& port, bool all) {
  if (!port.out || !port.state.present || !profile_has_lights(port.state.profile)) return;
  const MidiProfile profile = port.state.profile;
  std::map<MidiTrigger, std::vector<std::vector<unsigned char>>> wanted;
  auto tile_state = [&](int tile) { return tile < static_cast<int>(pads_.size()) ? pads_[tile] : PadState{}; };
  for (int tile = 0; tile < MIDI_MAX_TILE; ++tile) {
    if (const auto pad = profile_pad(profile, tile)) {
      const PadState s = tile_state(tile);
      wanted[*pad] = light_messages(profile, *pad, s.light, s.color_key);
    }
  }
  for (const MidiBinding& b : settings_.bindings) {
    if (b.port != port.state.key || b.trigger.kind == MidiTrigger::Kind::program) continue;
    switch (b.action.kind) {
      case MidiAction::Kind::go: {
        const PadState s = tile_state(b.action.tile - 1);
        // A tile's profile pad given to another tile goes dark unless mapped.
        wanted[b.trigger] = light_messages(profile, b.trigger, s.light, s.color_key);
        break;
      }
      case MidiAction::Kind::stop:
      case MidiAction::Kind::fade_all:
        wanted[b.trigger] = light_messages(profile, b.trigger, playing_ ? PadLight::playing : PadLight::off,
                                          b.action.kind == MidiAction::Kind::stop ? STOP_COLOUR : FADE_COLOUR);
        break;
      case MidiAction::Kind::volume:
        break;
    }
  }
  try {
    if (all) {
      for (auto message : profile_enter_messages(profile, port.state.name)) port.out->sendMessage(&message);
      port.sent.clear();
    }
    for (auto& [pad, messages] : wanted) {
      if (messages.empty()) continue;
      auto it = port.sent.find(pad);
      if (!all && it != port.sent.end() && it->second == messages) continue;
      for (auto message : messages) port.out->sendMessage(&message);
      port.sent[pad] = messages;
    }
    port.needs_all = false;
  } catch (const RtMidiError&) {
    // The port is going away; the next scan says so.
  }
}

void MidiControllers::_post(ShowCommand command) {
  ++*in_flight_;
  ++counters_.posted;
  std::shared_ptr<std::atomic<int>> in_flight = in_flight_;
  command.done = [in_flight, wake = wake_](const ShowOutcome&) {
    --*in_flight;
    wake->notify();
  };
  show_.post(std::move(command));
}

// Called with mutex_ held.
void MidiControllers::_flush_volume() {
  if (!pending_volume_ || *in_flight_ >= MAX_COMMANDS_IN_FLIGHT) return;
  ShowCommand command;
  command.kind = ShowCommand::Kind::set_volume;
  command.value = *pending_volume_;
  command.remote = true;
  pending_volume_.reset();
  _post(std::move(command));
}

// Called with mutex_ held.
void MidiControllers::_handle(Port& port, const MidiEvent& event) {
  ++counters_.messages;
  if (event.note_off) return;
  const auto now = Clock::now();
  if (event.trigger.kind == MidiTrigger::Kind::note) {
    auto [it, fresh] = port.last_press.try_emplace(event.trigger, now);
    if (!fresh) {
      const bool bounce = now - it->second < std::chrono::milliseconds(MIDI_DEBOUNCE_MS);
      it->second = now;
      if (bounce) return;
    }
  }
  if (learning_) {
    const bool press = event.trigger.kind == MidiTrigger::Kind::program || event.value > 0;
    if (press) {
      learnt_ = MidiLearnt{port.state.key, port.state.name, event.trigger};
      learning_ = false;
    }
    return;
  }
  const auto action = action_for(settings_, port.state.key, event);
  if (!action) return;
  ShowCommand command;
  command.remote = true;
  switch (action->kind) {
    case MidiAction::Kind::volume:
      // Only the latest value matters: a turned knob never queues.
      pending_volume_ = event.value / 127.0;
      _flush_volume();
      return;
    case MidiAction::Kind::go:
      command.kind = ShowCommand::Kind::play_tile;
      command.index = action->tile - 1;
      break;
    case MidiAction::Kind::stop: command.kind = ShowCommand::Kind::stop; break;
    case MidiAction::Kind::fade_all: command.kind = ShowCommand::Kind::fade_all; break;
  }
  if (*in_flight_ >= MAX_COMMANDS_IN_FLIGHT) {
    ++counters_.dropped;
    return;
  }
  _post(std::move(command));
}

void MidiControllers::_read_inputs() {
  std::vector<MidiEvent> events;
  std::lock_guard lock(mutex_);
  bool more = false;
  for (auto& port : ports_) {
    if (!port->in || !port->ring) continue;
    int i = 0;
    for (; i < MESSAGES_PER_TURN; ++i) {
      bool dropped = false;
      const InputRing::Slot* slot = port->ring->front(dropped);
      if (dropped) port->reader = MidiByteReader{};
      if (!slot) break;
      events.clear();
      port->reader.read(slot->bytes, slot->size, events);
      port->ring->pop();
      for (const MidiEvent& e : events) _handle(*port, e);
    }
    more = more || i == MESSAGES_PER_TURN;
  }
  _flush_volume();
  // A port that had more than its turn's share is read again at once.
  if (more) wake_->notify();
}

void MidiControllers::_scan() {
  struct Listed {
    RtMidi::Api api;
    std::vector<std::string> inputs, outputs;
  };
  std::vector<Listed> listed;
  std::vector<RtMidi::Api> apis;
  if (options_.use_alsa && alsa_sequencer_present()) apis.push_back(RtMidi::LINUX_ALSA);
  if (options_.use_jack) apis.push_back(RtMidi::UNIX_JACK);
  for (RtMidi::Api api : apis) {
    Listers::Pair& l = listers_->by_api[api];
    if (api == RtMidi::UNIX_JACK && !l.in && !jack_server_running(options_.client_prefix + " probe")) continue;
    try {
      if (!l.in) {
        l.in = std::make_unique<RtMidiIn>(api, options_.client_prefix + " list in " + api_name(api));
        l.in->setErrorCallback(ignore_midi_error);
      }
      if (!l.out) {
        l.out = std::make_unique<RtMidiOut>(api, options_.client_prefix + " list out " + api_name(api));
        l.out->setErrorCallback(ignore_midi_error);
      }
      Listed entry{api, {}, {}};
      const auto ours = [&](const std::string& name) { return name.rfind(options_.client_prefix, 0) == 0; };
      for (unsigned i = 0, n = l.in->getPortCount(); i < n; ++i) {
        std::string name = l.in->getPortName(i);
        if (!name.empty() && !ours(name)) entry.inputs.push_back(std::move(name));
      }
      for (unsigned i = 0, n = l.out->getPortCount(); i < n; ++i) {
        std::string name = l.out->getPortName(i);
        if (!name.empty() && !ours(name)) entry.outputs.push_back(std::move(name));
      }
      listed.push_back(std::move(entry));
    } catch (const RtMidiError&) {
      // No sequencer or no server: no ports of that kind, and no error.
      l = Listers::Pair{};
    }
  }

  // Ports gone, and lights ports gone.
  std::vector<std::unique_ptr<RtMidiIn>> closing_in;
  std::vector<std::unique_ptr<RtMidiOut>> closing_out;
  std::vector<std::pair<RtMidi::Api, std::string>> to_open;
  std::vector<Port*> to_light;
  {
    std::lock_guard lock(mutex_);
    for (auto& port : ports_) {
      const auto entry = std::find_if(listed.begin(), listed.end(), [&](const Listed& e) { return e.api == port->api; });
      const bool present = entry != listed.end() &&
                           std::find(entry->inputs.begin(), entry->inputs.end(), port->state.name) != entry->inputs.end();
      if (port->state.present && !present) {
        port->state.present = false;
        closing_in.push_back(std::move(port->in));
        closing_out.push_back(std::move(port->out));
        port->state.lights.clear();
        port->sent.clear();
        _notice("MIDI port \u201c" + port->state.key + "\u201d is gone; the show goes on without it.", true);
      }
      if (port->state.present && port->out && entry != listed.end() &&
          std::find(entry->outputs.begin(), entry->outputs.end(), port->state.lights) == entry->outputs.end()) {
        closing_out.push_back(std::move(port->out));
        port->state.lights.clear();
        port->sent.clear();
      }
    }
    for (const Listed& entry : listed) {
      for (const std::string& name : entry.inputs) {
        const bool open = std::any_of(ports_.begin(), ports_.end(), [&](const auto& p) {
          return p->api == entry.api && p->state.name == name && p->state.present;
        });
        if (!open) to_open.emplace_back(entry.api, name);
      }
    }
  }
  // Ports first, clients a JACK cycle later: RtMidi's JACK side must not be
  // inside its process callback while its client goes.
  for (auto& in : closing_in) {
    if (in) in->closePort();
  }
  for (auto& out : closing_out) {
    if (out) out->closePort();
  }
  if (!closing_in.empty() || !closing_out.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  closing_in.clear();
  closing_out.clear();

  // New inputs: each its own client, opened outside the lock.
  for (const auto& [api, name] : to_open) {
    auto ring = std::make_shared<InputRing>();
    ring->wake = wake_;
    auto in = std::unique_ptr<RtMidiIn>();
    try {
      in = std::make_unique<RtMidiIn>(api, options_.client_prefix + " in " + std::to_string(next_client_++));
      in->setErrorCallback(ignore_midi_error);
      in->ignoreTypes(true, true, true);
      in->setCallback(&InputRing::on_message, ring.get());
      for (unsigned i = 0, n = in->getPortCount(); i < n; ++i) {
        if (in->getPortName(i) == name) {
          in->openPort(i, "pads");
          break;
        }
      }
      if (!in->isPortOpen()) continue;
    } catch (const RtMidiError&) {
      continue;
    }
    std::lock_guard lock(mutex_);
    auto it = std::find_if(ports_.begin(), ports_.end(),
                           [&](const auto& p) { return p->api == api && p->state.name == name; });
    if (it == ports_.end()) {
      ports_.push_back(std::make_unique<Port>());
      it = std::prev(ports_.end());
      (*it)->api = api;
      (*it)->state.name = name;
      (*it)->state.key = midi_port_key(name);
      (*it)->state.api = api_name(api);
      _notice("MIDI port \u201c" + (*it)->state.key + "\u201d is connected.", false);
    } else {
      _notice("MIDI port \u201c" + (*it)->state.key + "\u201d is back.", true);
    }
    Port& port = **it;
    port.ring = std::move(ring);
    port.in = std::move(in);
    port.reader = MidiByteReader{};
    port.state.present = true;
    port.state.profile = settings_.profile_for(name);
  }

  // Lights: a present input of a lit layout without its output yet.
  std::vector<std::tuple<Port*, RtMidi::Api, std::string, MidiProfile>> lights_wanted;
  {
    std::lock_guard lock(mutex_);
    for (auto& port : ports_) {
      if (!port->state.present || port->out || !profile_has_lights(port->state.profile)) continue;
      const auto entry = std::find_if(listed.begin(), listed.end(), [&](const Listed& e) { return e.api == port->api; });
      if (entry == listed.end()) continue;
      const std::string out = matching_output(port->state.name, entry->outputs);
      if (!out.empty()) lights_wanted.emplace_back(port.get(), port->api, out, port->state.profile);
    }
  }
  for (const auto& [port, api, name, profile] : lights_wanted) {
    std::unique_ptr<RtMidiOut> out;
    try {
      out = std::make_unique<RtMidiOut>(api, options_.client_prefix + " lights " + std::to_string(next_client_++));
      out->setErrorCallback(ignore_midi_error);
      for (unsigned i = 0, n = out->getPortCount(); i < n; ++i) {
        if (out->getPortName(i) == name) {
          out->openPort(i, "lights");
          break;
        }
      }
      if (!out->isPortOpen()) continue;
    } catch (const RtMidiError&) {
      continue;
    }
    std::lock_guard lock(mutex_);
    // Only the scanning thread removes ports, so `port` is still ours.
    port->out = std::move(out);
    port->state.lights = name;
    port->needs_all = true;
    _send_lights(*port, true);
  }
}

void MidiControllers::_run() {
  listers_ = std::make_unique<Listers>();
  auto next_scan = Clock::now();
  while (!stopping_) {
    if (Clock::now() >= next_scan) {
      _scan();
      next_scan = Clock::now() + options_.scan_interval;
    }
    _read_inputs();
    // Until a message (or a command's end, for a waiting volume) wakes us.
    wake_->wait_for(std::min<Clock::duration>(IDLE_WAIT, std::max<Clock::duration>(next_scan - Clock::now(), {})));
  }
  listers_.reset();
}

}  // namespace vantrel
