#include "core/midi/midi_mapping.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace vantrel {

// ------------------------------------------------------------- messages

void MidiByteReader::read(const unsigned char* data, std::size_t size, std::vector<MidiEvent>& out) {
  for (std::size_t i = 0; i < size; ++i) {
    const int b = data[i];
    if (b >= 0xF8) continue;  // real-time bytes may sit anywhere, even inside a message
    if (b == 0xF0) {
      in_sysex_ = true;
      status_ = 0;
      continue;
    }
    if (b >= 0xF1) {
      // End of SysEx or a system common message: either ends running status.
      in_sysex_ = false;
      status_ = 0;
      count_ = 0;
      continue;
    }
    if (b >= 0x80) {
      in_sysex_ = false;
      status_ = b;
      count_ = 0;
      continue;
    }
    if (in_sysex_ || status_ == 0) continue;  // a stray data byte
    data_[count_++] = b;
    const int type = status_ & 0xF0;
    const int needed = (type == 0xC0 || type == 0xD0) ? 1 : 2;
    if (count_ < needed) continue;
    count_ = 0;
    MidiEvent event;
    event.trigger.channel = status_ & 0x0F;
    event.trigger.number = data_[0];
    switch (type) {
      case 0x80:
      case 0x90:
        event.trigger.kind = MidiTrigger::Kind::note;
        event.value = data_[1];
        event.note_off = type == 0x80 || data_[1] == 0;
        out.push_back(event);
        break;
      case 0xB0:
        event.trigger.kind = MidiTrigger::Kind::cc;
        event.value = data_[1];
        out.push_back(event);
        break;
      case 0xC0:
        event.trigger.kind = MidiTrigger::Kind::program;
        out.push_back(event);
        break;
      default:
        break;  // aftertouch, pitch bend: nothing is mapped to them
    }
  }
}

std::string trigger_text(const MidiTrigger& trigger) {
  std::string text;
  switch (trigger.kind) {
    case MidiTrigger::Kind::note: text = "Note "; break;
    case MidiTrigger::Kind::cc: text = "CC "; break;
    case MidiTrigger::Kind::program: text = "Program "; break;
  }
  text += std::to_string(trigger.number);
  if (trigger.channel != 0) text += " (channel " + std::to_string(trigger.channel + 1) + ")";
  return text;
}

std::string midi_port_key(std::string_view name) {
  // ALSA names end in " client:port", both decimal.
  std::size_t end = name.size();
  auto digits_back = [&](std::size_t stop) {
    std::size_t p = stop;
    while (p > 0 && std::isdigit(static_cast<unsigned char>(name[p - 1]))) --p;
    return p;
  };
  const std::size_t port_start = digits_back(end);
  if (port_start < end && port_start > 0 && name[port_start - 1] == ':') {
    const std::size_t client_start = digits_back(port_start - 1);
    // ALSA's own part is "client name:port name" before them.
    if (client_start < port_start - 1 && client_start > 0 && name[client_start - 1] == ' ' &&
        name.substr(0, client_start - 1).find(':') != std::string_view::npos) {
      end = client_start - 1;
    }
  }
  return std::string(name.substr(0, end));
}

std::string action_text(const MidiAction& action) {
  switch (action.kind) {
    case MidiAction::Kind::go: return "GO tile " + std::to_string(action.tile);
    case MidiAction::Kind::stop: return "Stop";
    case MidiAction::Kind::fade_all: return "Fade All";
    case MidiAction::Kind::volume: return "Master volume";
  }
  return {};
}

// ------------------------------------------------------------- profiles

const char* profile_word(MidiProfile profile) {
  switch (profile) {
    case MidiProfile::none: return "none";
    case MidiProfile::generic: return "generic";
    case MidiProfile::launchpad_mk3: return "launchpad_mk3";
    case MidiProfile::apc_mini_mk2: return "apc_mini_mk2";
  }
  return "none";
}

const char* profile_name(MidiProfile profile) {
  switch (profile) {
    case MidiProfile::none: return "No layout (learnt mappings only)";
    case MidiProfile::generic: return "Generic (notes 36 upward, no lights)";
    case MidiProfile::launchpad_mk3: return "Launchpad Mini/X/Pro MK3 (programmer mode)";
    case MidiProfile::apc_mini_mk2: return "APC mini mk2";
  }
  return "";
}

std::optional<MidiProfile> profile_from_word(std::string_view word) {
  for (MidiProfile p : ALL_MIDI_PROFILES) {
    if (word == profile_word(p)) return p;
  }
  return std::nullopt;
}

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

// Novation's product byte of the SysEx header for each MK3 model.
constexpr unsigned char LAUNCHPAD_X = 0x0C;
constexpr unsigned char LAUNCHPAD_MINI_MK3 = 0x0D;
constexpr unsigned char LAUNCHPAD_PRO_MK3 = 0x0E;

std::optional<unsigned char> launchpad_device(std::string_view port_name) {
  const std::string name = lower(port_name);
  if (contains(name, "launchpad mini mk3") || contains(name, "lpminimk3")) return LAUNCHPAD_MINI_MK3;
  if (contains(name, "launchpad pro mk3") || contains(name, "lppromk3")) return LAUNCHPAD_PRO_MK3;
  if (contains(name, "launchpad x") || contains(name, "lpx")) return LAUNCHPAD_X;
  return std::nullopt;
}

std::vector<unsigned char> novation_sysex(unsigned char device, std::initializer_list<unsigned char> body) {
  std::vector<unsigned char> message = {0xF0, 0x00, 0x20, 0x29, 0x02, device};
  message.insert(message.end(), body);
  message.push_back(0xF7);
  return message;
}

// The Mini and the X switch between Live and Programmer mode with a message
// of their own; the Pro has none and selects Programmer mode as a layout,
// and its Note layout on the way out.
std::vector<unsigned char> launchpad_mode(unsigned char device, bool programmer) {
  if (device == LAUNCHPAD_PRO_MK3) {
    return novation_sysex(device, {0x00, static_cast<unsigned char>(programmer ? 0x11 : 0x04), 0x00, 0x00});
  }
  return novation_sysex(device, {0x0E, static_cast<unsigned char>(programmer ? 0x01 : 0x00)});
}

// A port whose name does not say the model (the operator chose the layout)
// gets each model's message: a Launchpad ignores another product's SysEx.
std::vector<std::vector<unsigned char>> launchpad_modes(std::string_view port_name, bool programmer) {
  if (const auto device = launchpad_device(port_name)) return {launchpad_mode(*device, programmer)};
  return {launchpad_mode(LAUNCHPAD_MINI_MK3, programmer), launchpad_mode(LAUNCHPAD_X, programmer),
          launchpad_mode(LAUNCHPAD_PRO_MK3, programmer)};
}

}  // namespace

MidiProfile detect_profile(std::string_view port_name) {
  const std::string name = lower(port_name);
  // The MK3 models have a DAW port beside the one for the pads, the Pro a
  // DIN port (its MIDI sockets) too; the APC a Notes port beside Control.
  if (launchpad_device(port_name) && !contains(name, "daw") && !contains(name, "din")) {
    return MidiProfile::launchpad_mk3;
  }
  if (contains(name, "apc mini mk2") && !contains(name, "notes")) return MidiProfile::apc_mini_mk2;
  return MidiProfile::none;
}

std::optional<MidiTrigger> profile_pad(MidiProfile profile, int tile) {
  if (tile < 0 || tile >= MIDI_MAX_TILE) return std::nullopt;
  const int row = tile / 8, col = tile % 8;
  switch (profile) {
    case MidiProfile::generic: return MidiTrigger{MidiTrigger::Kind::note, 0, 36 + tile};
    // Programmer mode numbers the grid 11..88 from the bottom left; tiles
    // are read from the top left.
    case MidiProfile::launchpad_mk3: return MidiTrigger{MidiTrigger::Kind::note, 0, (8 - row) * 10 + col + 1};
    // Pads 0..63 from the bottom left.
    case MidiProfile::apc_mini_mk2: return MidiTrigger{MidiTrigger::Kind::note, 0, (7 - row) * 8 + col};
    case MidiProfile::none: break;
  }
  return std::nullopt;
}

std::optional<int> profile_tile(MidiProfile profile, const MidiTrigger& trigger) {
  if (profile == MidiProfile::none || trigger.kind != MidiTrigger::Kind::note || trigger.channel != 0) {
    return std::nullopt;
  }
  for (int tile = 0; tile < MIDI_MAX_TILE; ++tile) {
    if (profile_pad(profile, tile) == trigger) return tile;
  }
  return std::nullopt;
}

bool profile_has_lights(MidiProfile profile) {
  return profile == MidiProfile::launchpad_mk3 || profile == MidiProfile::apc_mini_mk2;
}

std::vector<std::vector<unsigned char>> profile_enter_messages(MidiProfile profile, std::string_view port_name) {
  if (profile != MidiProfile::launchpad_mk3) return {};
  return launchpad_modes(port_name, true);
}

std::vector<std::vector<unsigned char>> profile_leave_messages(MidiProfile profile, std::string_view port_name) {
  if (profile != MidiProfile::launchpad_mk3) return {};
  return launchpad_modes(port_name, false);
}

namespace {

// Both makers' palettes put a hue's full colour at these indexes, with
// darker shades of it just after.
unsigned char palette_colour(std::string_view color_key) {
  if (color_key == "Blue") return 45;
  if (color_key == "Teal") return 33;
  if (color_key == "Olive") return 21;
  if (color_key == "Amber") return 9;
  if (color_key == "Rose") return 53;
  return 3;  // Slate and anything else: white
}
constexpr unsigned char PALETTE_RED = 5;
constexpr unsigned char PALETTE_DARK_GREY = 1;

using Messages = std::vector<std::vector<unsigned char>>;

// A Launchpad lights a pad (note) or a button (CC) by the channel: 1 static,
// 2 flashing between the static colour and this one, 3 pulsing.
Messages launchpad_light(bool cc, unsigned char number, PadLight light, unsigned char full) {
  const unsigned char kind = cc ? 0xB0 : 0x90;
  const auto on = [&](int channel, unsigned char colour) {
    return std::vector<unsigned char>{static_cast<unsigned char>(kind | channel), number, colour};
  };
  switch (light) {
    case PadLight::off: return {on(0, 0)};
    case PadLight::assigned: return {on(0, full == 3 ? PALETTE_DARK_GREY : static_cast<unsigned char>(full + 2))};
    case PadLight::playing: return {on(0, full)};
    case PadLight::armed:
    case PadLight::fading: return {on(2, full)};
    // Dark first, so the flash is red against nothing.
    case PadLight::broken: return {on(0, 0), on(1, PALETTE_RED)};
  }
  return {on(0, 0)};
}

// The APC mini mk2's track (100..107) and scene (112..119) buttons have one
// LED each: off, on or blinking, by the velocity on channel 1.
bool apc_single_led(const MidiTrigger& pad) {
  return pad.kind == MidiTrigger::Kind::note &&
         ((pad.number >= 100 && pad.number <= 107) || (pad.number >= 112 && pad.number <= 119));
}

}  // namespace

std::vector<std::vector<unsigned char>> light_messages(MidiProfile profile, const MidiTrigger& pad, PadLight light,
                                                       std::string_view color_key) {
  const unsigned char number = static_cast<unsigned char>(pad.number & 0x7F);
  const unsigned char full = palette_colour(color_key);
  if (profile == MidiProfile::launchpad_mk3) {
    if (pad.kind == MidiTrigger::Kind::program) return {};
    return launchpad_light(pad.kind == MidiTrigger::Kind::cc, number, light, full);
  }
  if (profile != MidiProfile::apc_mini_mk2 || pad.kind != MidiTrigger::Kind::note) return {};
  if (apc_single_led(pad)) {
    const unsigned char state = light == PadLight::off                                ? 0
                                : light == PadLight::assigned || light == PadLight::playing ? 1
                                                                                          : 2;
    return {{0x90, number, state}};
  }
  // The pads: the channel is the brightness (0..6), pulsing (7..10) or
  // blinking (11..15).
  switch (light) {
    case PadLight::off: return {{0x90, number, 0}};
    case PadLight::assigned: return {{0x91, number, full}};
    case PadLight::playing: return {{0x96, number, full}};
    case PadLight::armed:
    case PadLight::fading: return {{0x99, number, full}};
    case PadLight::broken: return {{0x9D, number, PALETTE_RED}};
  }
  return {{0x90, number, 0}};
}

// ------------------------------------------------------------- settings

namespace {

const char* kind_word(MidiTrigger::Kind kind) {
  switch (kind) {
    case MidiTrigger::Kind::note: return "note";
    case MidiTrigger::Kind::cc: return "cc";
    case MidiTrigger::Kind::program: return "program";
  }
  return "note";
}

const char* action_word(MidiAction::Kind kind) {
  switch (kind) {
    case MidiAction::Kind::go: return "go";
    case MidiAction::Kind::stop: return "stop";
    case MidiAction::Kind::fade_all: return "fade_all";
    case MidiAction::Kind::volume: return "volume";
  }
  return "go";
}

// An integer of JSON (not a boolean, not a real) within the range.
std::optional<int> strict_int(const Json& value, int min_value, int max_value) {
  if (!value.is_number_integer()) return std::nullopt;
  const auto v = value.get<std::int64_t>();
  if (v < min_value || v > max_value) return std::nullopt;
  return static_cast<int>(v);
}

// The binding, or the reason it is not one.
std::optional<MidiBinding> read_binding(const Json& item, std::string* why) {
  static const std::set<std::string> keys = {"port", "type", "channel", "number", "action", "tile"};
  if (!item.is_object()) {
    *why = "it is not a mapping";
    return std::nullopt;
  }
  for (auto it = item.begin(); it != item.end(); ++it) {
    if (!keys.count(it.key())) {
      *why = "it has an unknown field \u201c" + it.key().substr(0, 40) + "\u201d";
      return std::nullopt;
    }
  }
  MidiBinding b;
  const auto port = item.find("port");
  if (port == item.end() || !port->is_string() || port->get<std::string>().empty() ||
      port->get<std::string>().size() > 200) {
    *why = "its port name is missing or not text";
    return std::nullopt;
  }
  b.port = midi_port_key(port->get<std::string>());
  const auto type = item.find("type");
  const std::string type_word = type != item.end() && type->is_string() ? type->get<std::string>() : "";
  if (type_word == "note") b.trigger.kind = MidiTrigger::Kind::note;
  else if (type_word == "cc") b.trigger.kind = MidiTrigger::Kind::cc;
  else if (type_word == "program") b.trigger.kind = MidiTrigger::Kind::program;
  else {
    *why = "its message type is not note, cc or program";
    return std::nullopt;
  }
  const auto channel = item.find("channel");
  const auto ch = channel == item.end() ? std::nullopt : strict_int(*channel, 1, 16);
  if (!ch) {
    *why = "its channel is not a whole number from 1 to 16";
    return std::nullopt;
  }
  b.trigger.channel = *ch - 1;
  const auto number = item.find("number");
  const auto n = number == item.end() ? std::nullopt : strict_int(*number, 0, 127);
  if (!n) {
    *why = "its number is not a whole number from 0 to 127";
    return std::nullopt;
  }
  b.trigger.number = *n;
  const auto action = item.find("action");
  const std::string word = action != item.end() && action->is_string() ? action->get<std::string>() : "";
  const auto tile = item.find("tile");
  if (word == "go") {
    const auto t = tile == item.end() ? std::nullopt : strict_int(*tile, 1, MIDI_MAX_TILE);
    if (!t) {
      *why = "its tile is not a whole number from 1 to 30";
      return std::nullopt;
    }
    b.action = {MidiAction::Kind::go, *t};
    return b;
  }
  if (tile != item.end()) {
    *why = "only a GO names a tile";
    return std::nullopt;
  }
  if (word == "stop") b.action = {MidiAction::Kind::stop, 0};
  else if (word == "fade_all") b.action = {MidiAction::Kind::fade_all, 0};
  else if (word == "volume") {
    if (b.trigger.kind != MidiTrigger::Kind::cc) {
      *why = "only a CC can set the volume";
      return std::nullopt;
    }
    b.action = {MidiAction::Kind::volume, 0};
  } else {
    *why = "its action is not go, stop, fade_all or volume";
    return std::nullopt;
  }
  return b;
}


}  // namespace

MidiSettings MidiSettings::from_json(const Json& value, std::vector<std::string>* notes) {
  MidiSettings settings;
  auto note = [&](std::string sentence) {
    if (notes) notes->push_back(std::move(sentence));
  };
  if (value.is_null()) return settings;
  if (!value.is_object()) {
    note("The MIDI settings were not readable and were ignored.");
    return settings;
  }
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() != "bindings" && it.key() != "profiles") {
      note("The unknown MIDI setting \u201c" + it.key().substr(0, 40) + "\u201d was ignored.");
    }
  }
  if (const auto profiles = value.find("profiles"); profiles != value.end()) {
    if (!profiles->is_object()) {
      note("The chosen MIDI layouts were not readable and are detected again.");
    } else {
      for (auto it = profiles->begin(); it != profiles->end(); ++it) {
        const auto p = it->is_string() ? profile_from_word(it->get<std::string>()) : std::nullopt;
        if (!p || it.key().empty() || it.key().size() > 200) {
          note("The layout chosen for \u201c" + it.key().substr(0, 80) + "\u201d was not understood and is detected again.");
          continue;
        }
        settings.profiles[midi_port_key(it.key())] = *p;
      }
    }
  }
  if (const auto bindings = value.find("bindings"); bindings != value.end()) {
    if (!bindings->is_array()) {
      note("The MIDI mappings were not readable and were ignored.");
      return settings;
    }
    int index = 0;
    for (const Json& item : *bindings) {
      ++index;
      if (static_cast<int>(settings.bindings.size()) >= MIDI_MAX_BINDINGS) {
        note("MIDI mappings after the " + std::to_string(MIDI_MAX_BINDINGS) + "th were ignored.");
        break;
      }
      std::string why;
      const auto b = read_binding(item, &why);
      if (!b) {
        note("MIDI mapping " + std::to_string(index) + " was ignored: " + why + ".");
        continue;
      }
      const bool clash = std::any_of(settings.bindings.begin(), settings.bindings.end(), [&](const MidiBinding& o) {
        return (o.port == b->port && o.trigger == b->trigger) ||
               o.action == b->action;
      });
      if (clash) {
        note("MIDI mapping " + std::to_string(index) + " was ignored: an earlier one already uses " +
             (std::any_of(settings.bindings.begin(), settings.bindings.end(),
                          [&](const MidiBinding& o) { return o.port == b->port && o.trigger == b->trigger; })
                  ? "its pad"
                  : "its action") +
             ".");
        continue;
      }
      settings.bindings.push_back(*b);
    }
  }
  return settings;
}

Json MidiSettings::to_json() const {
  Json out = Json::object();
  Json chosen = Json::object();
  for (const auto& [port, profile] : profiles) chosen[port] = profile_word(profile);
  out["profiles"] = chosen;
  Json list = Json::array();
  for (const MidiBinding& b : bindings) {
    Json item = Json::object();
    item["port"] = b.port;
    item["type"] = kind_word(b.trigger.kind);
    item["channel"] = b.trigger.channel + 1;
    item["number"] = b.trigger.number;
    item["action"] = action_word(b.action.kind);
    if (b.action.kind == MidiAction::Kind::go) item["tile"] = b.action.tile;
    list.push_back(item);
  }
  out["bindings"] = list;
  return out;
}

MidiProfile MidiSettings::profile_for(std::string_view port_name) const {
  const std::string key = midi_port_key(port_name);
  if (const auto it = profiles.find(key); it != profiles.end()) return it->second;
  return detect_profile(key);
}

void MidiSettings::set_binding(const MidiBinding& binding) {
  std::erase_if(bindings, [&](const MidiBinding& o) {
    return (o.port == binding.port && o.trigger == binding.trigger) ||
           o.action == binding.action;
  });
  bindings.push_back(binding);
}

void MidiSettings::clear_action(const MidiAction& action) {
  std::erase_if(bindings, [&](const MidiBinding& o) { return o.action == action; });
}

std::optional<MidiBinding> MidiSettings::binding_for(const MidiAction& action) const {
  for (const MidiBinding& b : bindings) {
    if (b.action == action) return b;
  }
  return std::nullopt;
}

std::optional<MidiAction> action_for(const MidiSettings& settings, std::string_view port_name,
                                     const MidiEvent& event) {
  if (event.note_off) return std::nullopt;
  const std::string key = midi_port_key(port_name);
  for (const MidiBinding& b : settings.bindings) {
    if (b.port != key || b.trigger != event.trigger) continue;
    if (b.action.kind != MidiAction::Kind::volume && event.trigger.kind != MidiTrigger::Kind::program &&
        event.value == 0) {
      return std::nullopt;
    }
    return b.action;
  }
  if (event.trigger.kind != MidiTrigger::Kind::note) return std::nullopt;
  if (const auto tile = profile_tile(settings.profile_for(key), event.trigger)) {
    // A learnt GO of this tile on another pad of the port moves it there.
    for (const MidiBinding& b : settings.bindings) {
      if (b.port == key && b.action == MidiAction{MidiAction::Kind::go, *tile + 1}) return std::nullopt;
    }
    return MidiAction{MidiAction::Kind::go, *tile + 1};
  }
  return std::nullopt;
}

}  // namespace vantrel

namespace vantrel {

namespace {

// The port's own part of its name (after JACK's or ALSA's "client:"), its
// last direction word taken off.
std::string undirected(const std::string& name) {
  std::string key = midi_port_key(name);
  const std::size_t colon = key.rfind(':');
  if (colon != std::string::npos) key = key.substr(colon + 1);
  std::string low = lower(key);
  for (std::string_view word : {" out", " in", " output", " input", " (capture)", " (playback)", " capture",
                                " playback"}) {
    if (low.size() > word.size() && low.compare(low.size() - word.size(), word.size(), word) == 0) {
      low.resize(low.size() - word.size());
      break;
    }
  }
  return low;
}

}  // namespace

std::string matching_output(const std::string& input, const std::vector<std::string>& outputs) {
  const std::string key = midi_port_key(input);
  for (const std::string& out : outputs) {
    if (midi_port_key(out) == key) return out;
  }
  const std::string bare = undirected(input);
  for (const std::string& out : outputs) {
    if (undirected(out) == bare) return out;
  }
  return {};
}

}  // namespace vantrel
