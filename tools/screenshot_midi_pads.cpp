// Pad controllers for the MIDI dialog's picture: JACK ports named as a
// Launchpad Mini MK3's (with its lights port) and a nanoKONTROL2's, held
// until the process is stopped. JACK_DEFAULT_SERVER names the server.
#include <rtmidi/RtMidi.h>
#include <unistd.h>

#include <iostream>

int main() {
  try {
    RtMidiOut launchpad(RtMidi::UNIX_JACK, "Launchpad Mini MK3");
    launchpad.openVirtualPort("LPMiniMK3 MIDI out");
    RtMidiIn lights(RtMidi::UNIX_JACK, "Launchpad Mini MK3 Lights");
    lights.openVirtualPort("LPMiniMK3 MIDI in");
    RtMidiOut nano(RtMidi::UNIX_JACK, "nanoKONTROL2");
    nano.openVirtualPort("nanoKONTROL2 MIDI 1");
    std::cout << "ready" << std::endl;
    for (;;) ::pause();
  } catch (const RtMidiError& e) {
    std::cerr << "screenshot_midi_pads: " << e.getMessage() << "\n";
    return 1;
  }
}
