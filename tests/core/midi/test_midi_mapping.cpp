// Reading pad presses and the operator's mappings: bytes as ports deliver
// them, mappings as settings.json holds them, and the pads and lights of the
// controllers we know.
#include "core/midi/midi_mapping.h"

#include <cmath>

#include <gtest/gtest.h>

#include "core/midi/midi_controllers.h"

namespace vantrel {
namespace {

using Bytes = std::vector<unsigned char>;
using K = MidiTrigger::Kind;

// Checks the rules between raw MIDI bytes and what the show does or lights: bytes become events,
// an event and the stored settings become an action, and a pad, a state and a colour become the
// bytes sent back. Almost all tests are tables of cases, run without any real port. Mind the two
// ways of counting: channels in triggers run from 0, but from 1 in settings and in text; tiles in
// actions run from 1, but from 0 in the layout functions.
std::string events_text(const std::vector<MidiEvent>& events) {
  std::string out;
  for (const MidiEvent& e : events) {
    if (!out.empty()) out += ' ';
    // The value follows the trigger's text, and "off" marks a release, so a note off with velocity
    // 64 reads "Note 36=64off" and cannot be mistaken for a press.
    out += trigger_text(e.trigger) + "=" + std::to_string(e.value) + (e.note_off ? "off" : "");
  }
  return out;
}

// The reader keeps the last status and any half-read message between calls, which is why the cases
// are given as successive chunks and not as one block.
TEST(MidiByteReader, ReadsOnlyWholeChannelMessagesWhateverSurroundsThem) {
  struct Case {
    const char* what;
    std::vector<Bytes> chunks;  // as successive deliveries of one port
    const char* expected;
  };
  // With running status, 90 24 64 25 5A is two notes: the second pair of data bytes reuses the
  // status 90. Real-time bytes such as F8 may fall inside a message and leave it intact, while
  // SysEx and system common messages clear the status, so the 37, 1 after them belongs to nothing
  // and is dropped. A program change has a single data byte, which becomes the number, with 0 as
  // the value.
  const Case cases[] = {
      {"note on", {{0x90, 36, 100}}, "Note 36=100"},
      {"velocity 0 is a note off", {{0x90, 36, 0}}, "Note 36=0off"},
      {"note off", {{0x80, 36, 64}}, "Note 36=64off"},
      {"running status", {{0x90, 36, 100, 37, 90, 38, 0}}, "Note 36=100 Note 37=90 Note 38=0off"},
      {"running status across deliveries", {{0x90, 36, 100}, {37, 90}}, "Note 36=100 Note 37=90"},
      {"message split across deliveries", {{0xB1}, {20}, {5}}, "CC 20 (channel 2)=5"},
      {"program change takes one byte", {{0xC0, 5, 6}}, "Program 5=0 Program 6=0"},
      {"real-time byte inside a message", {{0x90, 0xF8, 36, 0xFE, 100}}, "Note 36=100"},
      {"sysex of any length, then a note", {{0xF0, 0x00, 0x20, 0x29, 1, 2, 3, 4, 5}, {6, 7, 0xF7, 0x90, 40, 1}},
       "Note 40=1"},
      {"sysex ends running status", {{0x90, 36, 1, 0xF0, 1, 0xF7, 37, 1}}, "Note 36=1"},
      {"stray data bytes before any status", {{1, 2, 3, 0x90, 36, 1}}, "Note 36=1"},
      {"a new status drops a half message", {{0x90, 36, 0xB0, 7, 100}}, "CC 7=100"},
      {"aftertouch and pitch bend are not mapped", {{0xA0, 36, 1, 0xE0, 0, 64, 0xD0, 3}}, ""},
      {"system common ends running status", {{0x90, 36, 1, 0xF2, 0, 0, 37, 1}}, "Note 36=1"},
  };
  for (const Case& c : cases) {
    // One reader for each case, or a status left over from the previous case would give meaning to
    // stray data bytes in this one.
    MidiByteReader reader;
    std::vector<MidiEvent> events;
    // Events are appended, so the list gathers what all chunks of the case produced.
    for (const Bytes& chunk : c.chunks) reader.read(chunk.data(), chunk.size(), events);
    EXPECT_EQ(events_text(events), c.expected) << c.what;
  }
}

TEST(MidiByteReader, GarbageNeverBlowsUpAndNeverInventsMoreThanItCouldHold) {
  MidiByteReader reader;
  std::vector<MidiEvent> events;
  // A fixed seed gives the same junk on each run, so a failure can be repeated.
  unsigned state = 12345;
  Bytes junk(100000);
  for (auto& b : junk) {
    // Unsigned arithmetic wraps around by definition, so the overflow here is harmless and part of
    // the generator.
    state = state * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the lowest bits of such a generator repeat after very few
    // steps.
    b = static_cast<unsigned char>(state >> 16);
  }
  reader.read(junk.data(), junk.size(), events);
  EXPECT_LE(events.size(), junk.size() / 2);
  // Data bytes carry 7 bits and the channel is the low half of the status byte, hence the limits
  // 127 and 15. A larger number would mean that a status byte was taken for data.
  for (const MidiEvent& e : events) {
    EXPECT_LE(e.trigger.number, 127);
    EXPECT_LE(e.value, 127);
    EXPECT_LE(e.trigger.channel, 15);
  }
}

TEST(MidiPortKey, DropsOnlyTheNumbersAlsaAppends) {
  // The numbers are cut only if a space and two numbers joined by a colon end the name and a
  // "client:port" colon stands before them. "a:b 128:15" qualifies and becomes "a:b"; in "Synth
  // 2:0" the only colon belongs to the numbers, and "Weird name 12:" lacks the second number, so
  // both stay whole.
  const std::pair<const char*, const char*> cases[] = {
      {"Launchpad Mini MK3:Launchpad Mini MK3 LPMiniMK3 MIDI 20:1", "Launchpad Mini MK3:Launchpad Mini MK3 LPMiniMK3 MIDI"},
      {"APC mini mk2:APC mini mk2 APC mini mk2 Contr 24:0", "APC mini mk2:APC mini mk2 APC mini mk2 Contr"},
      {"TestPad:pad out", "TestPad:pad out"},              // JACK names carry no numbers
      {"Midi Through:Midi Through Port-0 14:0", "Midi Through:Midi Through Port-0"},
      {"Synth 2:0", "Synth 2:0"},                           // no "client:port" name before: not ALSA's
      {"Weird name 12:", "Weird name 12:"},
      {"a:b 128:15", "a:b"},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(midi_port_key(name), key) << name;
}

// Builds a mapping as settings.json holds it, with the channel counted from 1. Values are not
// checked, so the tests can also make mappings that must be refused.
Json binding(std::string type, int channel, int number, std::string action, std::optional<int> tile = std::nullopt) {
  Json b = Json::object();
  b["port"] = "TestPad:pad out";
  b["type"] = type;
  b["channel"] = channel;
  b["number"] = number;
  b["action"] = action;
  // Without a tile the key is absent, not null, which is the form a stop, fade or volume mapping
  // must have.
  if (tile) b["tile"] = *tile;
  return b;
}

// A doubtful mapping costs only itself: it is dropped, and the reason goes into the notes as one
// sentence for the operator.
TEST(MidiSettings, DoubtfulMappingsAreLeftOutEachWithASentence) {
  struct Case {
    const char* what;
    Json item;
    const char* why;  // empty: kept
  };
  Json extra = binding("note", 1, 36, "go", 1);
  // The rest of this mapping is good, so the unknown field alone must be enough to refuse it.
  extra["velocity"] = 100;
  Json real_channel = binding("note", 1, 36, "go", 1);
  // Equal to 1 in value but a real number in type; the reader wants whole numbers by type.
  real_channel["channel"] = 1.0;
  Json bool_number = binding("note", 1, 36, "go", 1);
  // A boolean would turn into 1 in a careless conversion, and the mapping would then quietly
  // belong to note 1.
  bool_number["number"] = true;
  Json no_port = binding("note", 1, 36, "go", 1);
  no_port.erase("port");
  // The kept cases touch the edges of the ranges: channel 16 and number 0 pass, while channels 0
  // and 17, number 128 and tiles 0 and 31 fail just outside them. Each refused item has one fault,
  // so the sentence expected does not depend on the order of the checks.
  const Case cases[] = {
      {"a good GO", binding("note", 1, 36, "go", 1), ""},
      {"a volume knob", binding("cc", 1, 7, "volume"), ""},
      {"stop by program change", binding("program", 16, 0, "stop"), ""},
      {"tile 31", binding("note", 1, 36, "go", 31), "its tile is not a whole number from 1 to 30"},
      {"tile 0", binding("note", 1, 36, "go", 0), "its tile is not a whole number from 1 to 30"},
      {"GO without a tile", binding("note", 1, 36, "go"), "its tile is not a whole number from 1 to 30"},
      {"stop with a tile", binding("note", 1, 36, "stop", 2), "only a GO names a tile"},
      {"volume on a note", binding("note", 1, 36, "volume"), "only a CC can set the volume"},
      {"channel 0", binding("note", 0, 36, "go", 1), "its channel is not a whole number from 1 to 16"},
      {"channel 17", binding("note", 17, 36, "go", 1), "its channel is not a whole number from 1 to 16"},
      {"a real channel", real_channel, "its channel is not a whole number from 1 to 16"},
      {"number 128", binding("cc", 1, 128, "stop"), "its number is not a whole number from 0 to 127"},
      {"a boolean number", bool_number, "its number is not a whole number from 0 to 127"},
      {"unknown type", binding("sysex", 1, 0, "stop"), "its message type is not note, cc or program"},
      {"unknown action", binding("note", 1, 36, "pause"), "its action is not go, stop, fade_all or volume"},
      {"unknown field", extra, "it has an unknown field \u201cvelocity\u201d"},
      {"no port", no_port, "its port name is missing or not text"},
      {"not an object", Json("note 36"), "it is not a mapping"},
  };
  for (const Case& c : cases) {
    Json value = Json::object();
    // The item is alone in its list, which is why each refusal speaks of mapping 1: the sentences
    // count from 1.
    value["bindings"] = Json::array({c.item});
    std::vector<std::string> notes;
    const MidiSettings s = MidiSettings::from_json(value, &notes);
    if (std::string(c.why).empty()) {
      EXPECT_EQ(s.bindings.size(), 1u) << c.what;
      EXPECT_TRUE(notes.empty()) << c.what << ": " << (notes.empty() ? "" : notes[0]);
      // Written and read again it is the same mapping.
      EXPECT_EQ(MidiSettings::from_json(s.to_json()), s) << c.what;
    } else {
      EXPECT_TRUE(s.bindings.empty()) << c.what;
      // Ends the test if there is no sentence, because the next line reads the first one.
      ASSERT_EQ(notes.size(), 1u) << c.what;
      EXPECT_EQ(notes[0], std::string("MIDI mapping 1 was ignored: ") + c.why + ".") << c.what;
    }
  }
}

TEST(MidiSettings, TheWholeValueIsReadStrictlyAndClashesKeepTheFirst) {
  std::vector<std::string> notes;
  // A null value means that nothing has been saved yet. It gives the defaults silently, unlike the
  // array below, which is a value of the wrong kind.
  EXPECT_TRUE(MidiSettings::from_json(Json(), &notes).bindings.empty());
  EXPECT_TRUE(notes.empty()) << "no MIDI settings yet is not doubtful";

  EXPECT_TRUE(MidiSettings::from_json(Json::array(), &notes).bindings.empty());
  EXPECT_EQ(notes, std::vector<std::string>{"The MIDI settings were not readable and were ignored."});

  // Empties the list so that the comparison at the end sees only what the next reading says.
  notes.clear();
  Json value = Json::object();
  // The second mapping reuses note 36 and the third reuses GO 1, so both give way to the first.
  // The fourth shares neither pad nor action and is kept, as index 1 of the result.
  value["bindings"] = Json::array({binding("note", 1, 36, "go", 1), binding("note", 1, 36, "go", 2),
                                   binding("note", 1, 37, "go", 1), binding("cc", 1, 20, "stop")});
  // The first name is saved with the numbers 20:0 and looked up below with 21:0, as after
  // replugging. The second has a word that is not a layout, which drops that choice and leaves the
  // port to detection.
  value["profiles"] = Json::object({{"TestPad:pad out 20:0", "generic"}, {"Other", "launchpad"}});
  value["lights"] = true;
  const MidiSettings s = MidiSettings::from_json(value, &notes);
  ASSERT_EQ(s.bindings.size(), 2u);
  EXPECT_EQ(s.bindings[0].action, (MidiAction{MidiAction::Kind::go, 1}));
  EXPECT_EQ(s.bindings[1].action.kind, MidiAction::Kind::stop);
  EXPECT_EQ(s.profile_for("TestPad:pad out 21:0"), MidiProfile::generic) << "keyed without ALSA's numbers";
  EXPECT_EQ(s.profile_for("Launchpad X:Launchpad X LPX MIDI 24:1"), MidiProfile::launchpad_mk3) << "detected";
  // The order is checked too: unknown settings first, then layouts, then mappings by their
  // position in the list.
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "The unknown MIDI setting \u201clights\u201d was ignored.",
                       "The layout chosen for \u201cOther\u201d was not understood and is detected again.",
                       "MIDI mapping 2 was ignored: an earlier one already uses its pad.",
                       "MIDI mapping 3 was ignored: an earlier one already uses its action.",
                   }));
}

// Setting a binding keeps two things unique, the pad and the action. This is the reverse of
// reading a file, where the earlier mapping wins; here the latest one does.
TEST(MidiSettings, LearningAPadReplacesWhatItAndTheActionHadBefore) {
  MidiSettings s;
  const auto pad = [](int note) { return MidiTrigger{K::note, 0, note}; };
  s.set_binding({"P", pad(36), {MidiAction::Kind::go, 1}});
  s.set_binding({"P", pad(37), {MidiAction::Kind::go, 2}});
  s.set_binding({"P", pad(36), {MidiAction::Kind::go, 2}});  // pad 36 now GO 2; pad 37 freed
  // The third call displaced both earlier bindings, 36 to GO 1 through its pad and 37 to GO 2
  // through its action, so one is left and GO 1 has no learnt pad.
  ASSERT_EQ(s.bindings.size(), 1u);
  EXPECT_EQ(s.bindings[0].trigger, pad(36));
  EXPECT_EQ(s.bindings[0].action.tile, 2);
  // Clearing goes by the action, so the caller need not know which pad was bound to it.
  s.clear_action({MidiAction::Kind::go, 2});
  EXPECT_TRUE(s.bindings.empty());
}

// Explicit bindings and the port's layout work together here: bindings are set on a port that also
// has the generic layout, and the cases show which of the two answers.
TEST(MidiMapping, WhatAPressDoes) {
  MidiSettings s;
  // Stored under the name without ALSA's numbers, which is also how a port called "Dev:Gen 20:0"
  // finds it.
  s.profiles["Dev:Gen"] = MidiProfile::generic;
  s.set_binding({"Dev:Gen", {K::cc, 0, 7}, {MidiAction::Kind::volume, 0}});
  s.set_binding({"Dev:Gen", {K::cc, 0, 20}, {MidiAction::Kind::stop, 0}});
  s.set_binding({"Dev:Gen", {K::program, 2, 4}, {MidiAction::Kind::fade_all, 0}});
  s.set_binding({"Dev:Gen", {K::note, 0, 100}, {MidiAction::Kind::go, 3}});
  struct Case {
    const char* what;
    const char* port;
    MidiEvent event;
    std::optional<MidiAction> expected;
  };
  using A = MidiAction;
  // The generic layout gives tile n the note 35 + n, so 36 is tile 1, 40 is tile 5 and 65 is tile
  // 30. Value 0 means different things: on a knob it is a valid level, on a button's CC it is the
  // release, and a program change has no other value and still acts. The 0 in a volume action is
  // its unused tile; the level stays in the event. Tile 3, learnt on note 100, no longer answers
  // to note 38.
  const Case cases[] = {
      {"generic layout: note 36 is tile 1", "Dev:Gen", {{K::note, 0, 36}, 100, false}, A{A::Kind::go, 1}},
      {"generic layout: note 65 is tile 30", "Dev:Gen", {{K::note, 0, 65}, 1, false}, A{A::Kind::go, 30}},
      {"generic layout ends at tile 30", "Dev:Gen", {{K::note, 0, 66}, 100, false}, std::nullopt},
      {"velocity is ignored", "Dev:Gen", {{K::note, 0, 40}, 1, false}, A{A::Kind::go, 5}},
      {"a note off does nothing", "Dev:Gen", {{K::note, 0, 36}, 0, true}, std::nullopt},
      {"a channel not mapped", "Dev:Gen", {{K::note, 5, 36}, 100, false}, std::nullopt},
      {"another port", "Other", {{K::note, 0, 36}, 100, false}, std::nullopt},
      {"ALSA numbers do not matter", "Dev:Gen 20:0", {{K::note, 0, 36}, 100, false}, A{A::Kind::go, 1}},
      {"volume at 0", "Dev:Gen", {{K::cc, 0, 7}, 0, false}, A{A::Kind::volume, 0}},
      {"stop by CC", "Dev:Gen", {{K::cc, 0, 20}, 127, false}, A{A::Kind::stop, 0}},
      {"a CC release does nothing", "Dev:Gen", {{K::cc, 0, 20}, 0, false}, std::nullopt},
      {"fade all by program change", "Dev:Gen", {{K::program, 2, 4}, 0, false}, A{A::Kind::fade_all, 0}},
      {"program change on another channel", "Dev:Gen", {{K::program, 0, 4}, 0, false}, std::nullopt},
      {"a learnt pad", "Dev:Gen", {{K::note, 0, 100}, 50, false}, A{A::Kind::go, 3}},
      {"tile 3's layout pad gave way to the learnt one", "Dev:Gen", {{K::note, 0, 38}, 50, false}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(action_for(s, c.port, c.event), c.expected) << c.what;
}

TEST(MidiProfiles, PadsAreTilesInReadingOrderAndNamesPickTheLayout) {
  struct Case {
    MidiProfile profile;
    int tile;
    int note;
  };
  // Tiles fill rows of eight from the top. On a Launchpad a row down is 10 less: tile 29 is row 3,
  // column 5, so 81 - 30 + 5 = 56. On the APC it is 8 less: 56 - 24 + 5 = 37. The generic layout
  // has no rows and simply counts up from 36.
  const Case cases[] = {
      {MidiProfile::launchpad_mk3, 0, 81},  {MidiProfile::launchpad_mk3, 7, 88},
      {MidiProfile::launchpad_mk3, 8, 71},  {MidiProfile::launchpad_mk3, 29, 56},
      {MidiProfile::apc_mini_mk2, 0, 56},   {MidiProfile::apc_mini_mk2, 7, 63},
      {MidiProfile::apc_mini_mk2, 8, 48},   {MidiProfile::apc_mini_mk2, 29, 37},
      {MidiProfile::generic, 0, 36},        {MidiProfile::generic, 29, 65},
  };
  for (const Case& c : cases) {
    const auto pad = profile_pad(c.profile, c.tile);
    // Must hold before the pad is read below; a tile outside the layout has no pad.
    ASSERT_TRUE(pad);
    EXPECT_EQ(pad->number, c.note) << profile_word(c.profile) << " tile " << c.tile;
    // The way back from pad to tile must agree with the way there, or a press would start a
    // different tile from the one its light shows.
    EXPECT_EQ(profile_tile(c.profile, *pad), c.tile);
  }
  // Layouts cover tiles 0 to 29, so 30 is the first without a pad.
  EXPECT_FALSE(profile_pad(MidiProfile::launchpad_mk3, 30));
  EXPECT_FALSE(profile_pad(MidiProfile::none, 0));

  // Linux names the ports "device:device port client:port"; each model has
  // one port for the pads beside ports that must not be taken for it.
  const std::pair<const char*, MidiProfile> names[] = {
      {"Launchpad Mini MK3:Launchpad Mini MK3 LPMiniMK3 MIDI 20:1", MidiProfile::launchpad_mk3},
      {"Launchpad Mini MK3:Launchpad Mini MK3 LPMiniMK3 DAW 20:0", MidiProfile::none},
      {"Launchpad X:Launchpad X LPX MIDI 24:1", MidiProfile::launchpad_mk3},
      {"Launchpad X:Launchpad X LPX DAW 24:0", MidiProfile::none},
      {"Launchpad Pro MK3:Launchpad Pro MK3 LPProMK3 MIDI 28:0", MidiProfile::launchpad_mk3},
      {"Launchpad Pro MK3:Launchpad Pro MK3 LPProMK3 DIN 28:1", MidiProfile::none},
      {"Launchpad Pro MK3:Launchpad Pro MK3 LPProMK3 DAW 28:2", MidiProfile::none},
      {"APC mini mk2:APC mini mk2 APC mini mk2 Contr 32:0", MidiProfile::apc_mini_mk2},
      {"APC mini mk2:APC mini mk2 APC mini mk2 Notes 32:1", MidiProfile::none},
      {"Midi Through:Midi Through Port-0 14:0", MidiProfile::none},
  };
  for (const auto& [name, profile] : names) EXPECT_EQ(detect_profile(name), profile) << name;
}

// The bytes each controller is documented to take: Novation's header
// F0 00 20 29 02 <product> (X 0C, Mini MK3 0D, Pro MK3 0E); the Mini and the
// X switch mode with command 0E (1 programmer, 0 live), the Pro selects its
// Programmer layout (00 11 00 00) and, leaving, its Note layout (00 04 00 00).
TEST(MidiProfiles, ProgrammerModeIsEnteredAndLeftWithEachModelsOwnMessage) {
  struct Case {
    const char* port;
    // Lists, because a port whose model is unknown is sent more than one message.
    std::vector<Bytes> enter, leave;
  };
  const Bytes mini_in = {0xF0, 0x00, 0x20, 0x29, 0x02, 0x0D, 0x0E, 0x01, 0xF7};
  const Bytes mini_out = {0xF0, 0x00, 0x20, 0x29, 0x02, 0x0D, 0x0E, 0x00, 0xF7};
  const Bytes x_in = {0xF0, 0x00, 0x20, 0x29, 0x02, 0x0C, 0x0E, 0x01, 0xF7};
  const Bytes x_out = {0xF0, 0x00, 0x20, 0x29, 0x02, 0x0C, 0x0E, 0x00, 0xF7};
  const Bytes pro_in = {0xF0, 0x00, 0x20, 0x29, 0x02, 0x0E, 0x00, 0x11, 0x00, 0x00, 0xF7};
  const Bytes pro_out = {0xF0, 0x00, 0x20, 0x29, 0x02, 0x0E, 0x00, 0x04, 0x00, 0x00, 0xF7};
  // For the unknown model the messages go out in a fixed order, Mini, X, Pro, both on entering and
  // on leaving. Each carries its model's product byte.
  const Case cases[] = {
      {"Launchpad Mini MK3:Launchpad Mini MK3 LPMiniMK3 MIDI 20:1", {mini_in}, {mini_out}},
      {"Launchpad X:Launchpad X LPX MIDI 24:1", {x_in}, {x_out}},
      {"Launchpad Pro MK3:Launchpad Pro MK3 LPProMK3 MIDI 28:0", {pro_in}, {pro_out}},
      // A layout the operator chose for a port that does not say its model.
      {"Midi-Bridge:pads (capture)", {mini_in, x_in, pro_in}, {mini_out, x_out, pro_out}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(profile_enter_messages(MidiProfile::launchpad_mk3, c.port), c.enter) << c.port;
    EXPECT_EQ(profile_leave_messages(MidiProfile::launchpad_mk3, c.port), c.leave) << c.port;
  }
  // These layouts have no mode to switch, so nothing may be sent to their ports at either end.
  for (MidiProfile p : {MidiProfile::apc_mini_mk2, MidiProfile::generic, MidiProfile::none}) {
    EXPECT_TRUE(profile_enter_messages(p, "APC mini mk2 Contr").empty()) << profile_word(p);
    EXPECT_TRUE(profile_leave_messages(p, "APC mini mk2 Contr").empty()) << profile_word(p);
  }
}

// Launchpads: Note On (pads) or CC (side buttons) on channel 1 static,
// 2 flashing, 3 pulsing, the velocity a palette index; velocity 0 on
// channel 1 is dark. APC mini mk2 pads: the channel is the brightness
// (1..7, 10 % to 100 %), pulsing (8..11) or blinking (12..16); its track and
// scene buttons take 0 off, 1 on, 2 blinking on channel 1; faders no light.
TEST(MidiLights, EachStateHasItsDocumentedMessageOnEachController) {
  struct Case {
    MidiProfile profile;
    MidiTrigger pad;
    PadLight light;
    const char* colour;
    std::vector<Bytes> expected;
  };
  // One sample of each kind of control. Pads and buttons are told apart by number on the APC (56
  // is a pad, 100 and 119 are buttons) and by message type on the Launchpad.
  const MidiTrigger lp_pad{K::note, 0, 81}, lp_side{K::cc, 0, 19}, apc_pad{K::note, 0, 56},
      apc_track{K::note, 0, 100}, apc_scene{K::note, 0, 119}, apc_fader{K::cc, 0, 48};
  const MidiProfile LP = MidiProfile::launchpad_mk3, APC = MidiProfile::apc_mini_mk2;
  // The low half of the status byte is the channel less one: 92 is channel 3 (pulsing), 96 is
  // channel 7 (full brightness), 9D is channel 14 (blinking). Armed and fading look the same, and
  // a broken tile is red whatever its own colour. APC buttons ignore the colour: Rose while
  // playing is just 1. A fader and the generic layout get an empty list, which means nothing is
  // sent.
  const Case cases[] = {
      {LP, lp_pad, PadLight::off, "Blue", {{0x90, 81, 0}}},
      {LP, lp_pad, PadLight::assigned, "Blue", {{0x90, 81, 47}}},  // blue's darker shade
      {LP, lp_pad, PadLight::playing, "Blue", {{0x90, 81, 45}}},   // palette blue, static
      {LP, lp_pad, PadLight::armed, "Blue", {{0x92, 81, 45}}},     // pulsing
      {LP, lp_pad, PadLight::fading, "Blue", {{0x92, 81, 45}}},
      // Flashing alternates with the static colour: dark first, then red.
      {LP, lp_pad, PadLight::broken, "Blue", {{0x90, 81, 0}, {0x91, 81, 5}}},
      {LP, lp_pad, PadLight::assigned, "Slate", {{0x90, 81, 1}}},  // white's dim is dark grey
      {LP, lp_pad, PadLight::playing, "Slate", {{0x90, 81, 3}}},
      {LP, lp_pad, PadLight::playing, "Teal", {{0x90, 81, 33}}},
      {LP, lp_pad, PadLight::playing, "Olive", {{0x90, 81, 21}}},
      {LP, lp_pad, PadLight::playing, "Amber", {{0x90, 81, 9}}},
      {LP, lp_pad, PadLight::playing, "Rose", {{0x90, 81, 53}}},
      {LP, lp_side, PadLight::off, "Rose", {{0xB0, 19, 0}}},
      {LP, lp_side, PadLight::playing, "Rose", {{0xB0, 19, 53}}},
      {LP, lp_side, PadLight::fading, "Rose", {{0xB2, 19, 53}}},
      {LP, lp_side, PadLight::broken, "Rose", {{0xB0, 19, 0}, {0xB1, 19, 5}}},
      {APC, apc_pad, PadLight::off, "Blue", {{0x90, 56, 0}}},
      {APC, apc_pad, PadLight::assigned, "Blue", {{0x91, 56, 45}}},  // 25 %
      {APC, apc_pad, PadLight::playing, "Blue", {{0x96, 56, 45}}},   // 100 %
      {APC, apc_pad, PadLight::armed, "Blue", {{0x99, 56, 45}}},     // pulsing 1/4
      {APC, apc_pad, PadLight::fading, "Blue", {{0x99, 56, 45}}},
      {APC, apc_pad, PadLight::broken, "Blue", {{0x9D, 56, 5}}},     // blinking red
      {APC, apc_track, PadLight::off, "Rose", {{0x90, 100, 0}}},
      {APC, apc_track, PadLight::playing, "Rose", {{0x90, 100, 1}}},
      {APC, apc_scene, PadLight::assigned, "Blue", {{0x90, 119, 1}}},
      {APC, apc_scene, PadLight::broken, "Blue", {{0x90, 119, 2}}},
      {APC, apc_fader, PadLight::playing, "Blue", {}},
      {MidiProfile::generic, {K::note, 0, 36}, PadLight::playing, "Blue", {}},
  };
  for (const Case& c : cases) {
    // Whole lists are compared, so a missing, extra or reordered message fails; the order matters
    // for the flashing light, which needs the dark message first.
    EXPECT_EQ(light_messages(c.profile, c.pad, c.light, c.colour), c.expected)
        << profile_word(c.profile) << " " << trigger_text(c.pad) << " light " << static_cast<int>(c.light) << " "
        << c.colour;
  }
}

// A pad lights red for a clip the engine would refuse, in a 6 s file.
TEST(MidiLights, AClipTheEngineWouldRefuseCannotPlay) {
  struct Case {
    const char* what;
    double start;
    std::optional<double> end;
    double fade_in;
    // No value stands for a file that could not be opened as audio, which makes the clip
    // unplayable whatever its other numbers.
    std::optional<double> file_seconds;
    bool playable;
  };
  const double nan = std::nan("");
  // What counts is the clip after trimming to the file: a start below 0 becomes 0, an end beyond 6
  // s becomes 6, and something must be left between them. So 1 to 9 plays as 1 to 6, while 3 to 3
  // and a start at 6.0 leave nothing. Values that are not finite are refused, for the fade as well
  // as for the start.
  const Case cases[] = {
      {"the whole file", 0.0, std::nullopt, 0.0, 6.0, true},
      {"a file that did not open as audio", 0.0, std::nullopt, 0.0, std::nullopt, false},
      {"a start just before the end", 5.9, std::nullopt, 0.0, 6.0, true},
      {"a start at the end", 6.0, std::nullopt, 0.0, 6.0, false},
      {"a start past the end", 10.0, std::nullopt, 0.0, 6.0, false},
      {"an end past the file's end plays to the end", 1.0, 9.0, 0.0, 6.0, true},
      {"an end before the start", 3.0, 2.0, 0.0, 6.0, false},
      {"an end at the start", 3.0, 3.0, 0.0, 6.0, false},
      {"a negative start counts as 0", -1.0, std::nullopt, 0.0, 6.0, true},
      {"a start that is not a number", nan, std::nullopt, 0.0, 6.0, false},
      {"a fade that is not finite", 0.0, std::nullopt, INFINITY, 6.0, false},
  };
  for (const Case& c : cases) {
    AudioTile tile;
    // The test creates no such file; the length handed over below is what the clip is judged by.
    tile.file_path = "/cues/x.wav";
    tile.clip_start = c.start;
    tile.clip_end = c.end;
    tile.fade_in = c.fade_in;
    EXPECT_EQ(clip_can_play(tile, c.file_seconds), c.playable) << c.what;
  }
}

TEST(MidiLights, TheLightsPortOfAnInput) {
  // The first output has exactly the input's name. The second differs in both halves and shares
  // only the beginning of its client name, "TestPad", which is enough for an input that has no
  // exact partner.
  const std::vector<std::string> outputs = {"Launchpad Mini MK3:Launchpad Mini MK3 LPMiniMK3 MIDI 20:1",
                                            "TestPad Lights:pad in", "Other:thing"};
  EXPECT_EQ(matching_output("Launchpad Mini MK3:Launchpad Mini MK3 LPMiniMK3 MIDI 20:1", outputs), outputs[0]);
  EXPECT_EQ(matching_output("TestPad:pad out", outputs), outputs[1]);
  EXPECT_EQ(matching_output("Another:pads", outputs), "");
}

}  // namespace
}  // namespace vantrel
