#pragma once
// What a pad press means: the messages read from a port's bytes, the
// triggers they make, the mappings the operator keeps in settings.json and
// the profiles of the pad controllers we know, with how their pads light.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/json_io.h"

namespace vantrel {

inline constexpr int MIDI_MAX_TILE = 30;
inline constexpr int MIDI_MAX_BINDINGS = 512;
// Notes of one pad closer together than this are one press (pads bounce).
inline constexpr int MIDI_DEBOUNCE_MS = 30;

struct MidiTrigger {
  enum class Kind { note, cc, program };
  Kind kind = Kind::note;
  int channel = 0;  // 0..15 (shown as 1..16)
  int number = 0;   // note, controller or program, 0..127
  auto operator<=>(const MidiTrigger&) const = default;
};

// One channel message as received; `value` is the velocity or CC value
// (0 for a program change).
struct MidiEvent {
  MidiTrigger trigger;
  int value = 0;
  bool note_off = false;  // a Note Off, or a Note On of velocity 0
};

// Reads channel messages out of raw bytes as a port delivers them: running
// status, real-time bytes in the middle, SysEx of any length and stray data
// bytes are handled; only Note On/Off, Control Change and Program Change
// come out. Keeps the running status between calls (one reader per port).
class MidiByteReader {
 public:
  void read(const unsigned char* data, std::size_t size, std::vector<MidiEvent>& out);

 private:
  int status_ = 0;  // running status, 0 when none
  bool in_sysex_ = false;
  int data_[2] = {0, 0};
  int count_ = 0;
};

// "Note 36", "CC 20", "Program 5"; channels other than 1 are named.
std::string trigger_text(const MidiTrigger& trigger);

// The port's name without the "client:port" numbers ALSA appends, so a
// mapping survives the controller being plugged in again.
std::string midi_port_key(std::string_view port_name);

struct MidiAction {
  enum class Kind { go, stop, fade_all, volume };
  Kind kind = Kind::go;
  int tile = 0;  // go: 1..30
  bool operator==(const MidiAction&) const = default;
};
std::string action_text(const MidiAction& action);

struct MidiBinding {
  std::string port;  // midi_port_key of the port
  MidiTrigger trigger;
  MidiAction action;
  bool operator==(const MidiBinding&) const = default;
};

enum class MidiProfile { none, generic, launchpad_mk3, apc_mini_mk2 };
const char* profile_word(MidiProfile profile);          // as stored
const char* profile_name(MidiProfile profile);          // as the dialog shows it
std::optional<MidiProfile> profile_from_word(std::string_view word);
// The profile a port's name says; none for a port we do not know.
MidiProfile detect_profile(std::string_view port_name);
inline constexpr MidiProfile ALL_MIDI_PROFILES[] = {MidiProfile::none, MidiProfile::generic,
                                                    MidiProfile::launchpad_mk3, MidiProfile::apc_mini_mk2};

struct MidiSettings {
  std::vector<MidiBinding> bindings;
  // A profile the operator picked for a port (key); others are detected.
  std::map<std::string, MidiProfile> profiles;

  // Anything doubtful is left out and said in `notes`, one sentence each.
  static MidiSettings from_json(const Json& value, std::vector<std::string>* notes = nullptr);
  Json to_json() const;
  MidiProfile profile_for(std::string_view port_name) const;
  // Replaces any mapping of the same trigger on the same port, and any other
  // trigger of the same action (one pad per action on a computer).
  void set_binding(const MidiBinding& binding);
  // The mappings of an action, e.g. to clear "GO tile 3".
  void clear_action(const MidiAction& action);
  std::optional<MidiBinding> binding_for(const MidiAction& action) const;
  bool operator==(const MidiSettings&) const = default;
};

// What a press on `port` does, learnt mappings before the profile's pads.
// A volume mapping answers every CC value, the others only values above 0.
std::optional<MidiAction> action_for(const MidiSettings& settings, std::string_view port_name,
                                     const MidiEvent& event);

// ----------------------------------------------------------------- lights

enum class PadLight { off, assigned, playing, armed, fading, broken };

// The pad of a tile (0-based) on a profile, or none (beyond its grid, or a
// profile without pads).
std::optional<MidiTrigger> profile_pad(MidiProfile profile, int tile_index);
// The tile (0-based) a profile's pad stands for, or none.
std::optional<int> profile_tile(MidiProfile profile, const MidiTrigger& trigger);
bool profile_has_lights(MidiProfile profile);
// Messages that put the controller into the mode where the host lights the
// pads (Launchpad programmer mode), and back out of it at exit.
std::vector<std::vector<unsigned char>> profile_enter_messages(MidiProfile profile, std::string_view port_name);
std::vector<std::vector<unsigned char>> profile_leave_messages(MidiProfile profile, std::string_view port_name);
// The messages, in order, that show `light` in the tile colour `color_key`
// on `pad`; none for a pad the profile cannot light.
std::vector<std::vector<unsigned char>> light_messages(MidiProfile profile, const MidiTrigger& pad, PadLight light,
                                                       std::string_view color_key);

}  // namespace vantrel

namespace vantrel {
// The output port that lights the pads of input `input` among `outputs`:
// the one of the same name, else the one whose name differs only by a
// trailing "in"/"out" (or "capture"/"playback") word; empty when none.
std::string matching_output(const std::string& input, const std::vector<std::string>& outputs);
}  // namespace vantrel
