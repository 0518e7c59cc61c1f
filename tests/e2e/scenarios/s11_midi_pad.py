"""MIDI: a pad port on the test run's JACK server; the generic layout chosen
for it in the MIDI Controllers dialog; Note On 36 from the pad plays tile 1 on
the live output, and nothing on the preview output."""

import ctypes
import os
import time

from vantrel_e2e import Recorder, check, tone_timeline, tones_heard, wait_for

TITLE = "MIDI Controllers"
A = 440
RTMIDI_API_UNIX_JACK = 3


class Pad:
    """A pad of our own through RtMidi's C interface: one JACK client with an
    output port "pad out"."""

    def __init__(self, client="E2EPad"):
        self.lib = ctypes.CDLL("librtmidi.so.6")
        self.lib.rtmidi_out_create.restype = ctypes.c_void_p
        self.lib.rtmidi_out_create.argtypes = [ctypes.c_int, ctypes.c_char_p]
        self.lib.rtmidi_open_virtual_port.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        self.lib.rtmidi_out_send_message.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.lib.rtmidi_out_free.argtypes = [ctypes.c_void_p]
        self.device = self.lib.rtmidi_out_create(RTMIDI_API_UNIX_JACK, client.encode())
        self.lib.rtmidi_open_virtual_port(self.device, b"pad out")
        self.port = f"{client}:pad out"

    def send(self, *data):
        message = bytes(data)
        self.lib.rtmidi_out_send_message(self.device, message, len(message))

    def close(self):
        self.lib.rtmidi_out_free(self.device)


def run(s):
    server = os.environ.get("VANTREL_TEST_JACK_SERVER")
    check(server, "no JACK server for the MIDI scenario (run through tools/run-tests)")
    # The program and the pad meet on the test run's server, as on a desktop
    # whose JACK server runs.
    os.environ["JACK_DEFAULT_SERVER"] = server
    pad = Pad()
    try:
        s.seed_settings()
        tiles = [{"label": "Tone A", "file_path": s.tone("a.wav", A, 1.5)}]
        project = s.write_project("midi-pad", "MIDI Pad", tiles, tile_count=6)
        s.open_project(project)

        s.press("menu item", TITLE)
        dialog = s.window(TITLE)
        ports = s.find("list", "MIDI ports", root=dialog)
        item = wait_for(lambda: next((n for n in s.find_all("list item", root=ports)
                                      if (n.name or "").startswith(pad.port)), None),
                        "the pad's port in the MIDI dialog")
        s.click(item)
        s.choose(s.find("combo box", "Layout", root=dialog), "Generic (notes 36 upward, no lights)", exact=True)
        wait_for(lambda: s.settings().get("midi", {}).get("profiles", {}).get(pad.port) == "generic",
                 "the layout saved in settings.json")
        s.press("push button", "Close", root=dialog)
        s.no_window(TITLE)

        live = Recorder(s, "live", os.path.join(s.work, "live.wav"))
        phones = Recorder(s, "phones", os.path.join(s.work, "phones.wav"))
        time.sleep(0.3)
        pad.send(0x90, 36, 100)
        time.sleep(2.2)
        live_path, phones_path = live.stop(), phones.stop()
        heard = tones_heard(tone_timeline(live_path, [A]))
        check(heard == [A], f"Note On 36 played {heard} on the live output, expected tile 1 (440 Hz) once")
        phones_heard = {x for x in tone_timeline(phones_path, [A]) if x is not None}
        check(not phones_heard, f"the preview output sounded: {phones_heard}")
        s.screenshot()
    finally:
        pad.close()
