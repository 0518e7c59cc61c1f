"""Layers: "Play over other cues" set on a rain bed in the real tile editor
and saved; the bed started, then an effect on another tile: both are heard
together on the live output, and the effect's end leaves the bed playing."""

import os
import time

import pyatspi

from vantrel_e2e import Recorder, _goertzel_share, check, read_wav_mono, readable, wait_for

BED = 550
EFFECT = 880


def shares(path, freqs, window=0.05):
    """Per window, the part of its energy at each frequency (0 in silence)."""
    rate, samples = read_wav_mono(path)
    n = int(rate * window)
    out = []
    for start in range(0, len(samples) - n + 1, n):
        part = samples[start:start + n]
        out.append({f: _goertzel_share(part, f, rate) for f in freqs})
    return out


def run(s):
    s.seed_settings()
    bed = s.tone("bed.wav", BED, 6.0)
    effect = s.tone("effect.wav", EFFECT, 1.5)
    tiles = [{"label": "Rain Bed", "file_path": bed, "loop_enabled": True},
             {"label": "Thunder", "file_path": effect}]
    project = s.write_project("layers", "Layers", tiles, tile_count=4)
    frame = s.open_project(project)

    s.press("push button", "Edit tile 1")
    editor = s.window("Tile 1 Settings")
    option = s.find("check box", "Play over other cues", root=editor)
    s.click(option)
    wait_for(lambda: option.getState().contains(pyatspi.STATE_CHECKED),
             "the option checked in the editor")
    s.press("push button", "Save", root=editor)
    s.no_window("Tile 1 Settings")
    wait_for(lambda: [t for p in s.projects() if p["project_id"] == "layers"
                      for t in p["tiles"][:1] if t.get("layer") is True],
             "\"layer\": true on disk for tile 1")

    live = Recorder(s, "live", os.path.join(s.work, "live.wav"))
    s.click(s.tile(1))
    time.sleep(1.0)
    s.click(s.tile(2))
    # The status line names the normal cue, then the layer beside it.
    status = s.find("label", "Playback status")
    wait_for(lambda: "Playing: Thunder \u00b7 with Rain Bed" in readable(status).split("\n"),
             "the status line naming both cues", timeout=3)
    s.screenshot("both playing")
    time.sleep(2.5)  # the effect plays out; the bed goes on
    s.key("F12", over=frame)
    time.sleep(0.3)
    heard = shares(live.stop(), [BED, EFFECT])
    together = sum(1 for w in heard if w[BED] > 0.3 and w[EFFECT] > 0.3)
    check(together >= 20, f"bed and effect together in {together} windows of 50 ms, expected about 30")
    bed_windows = [i for i, w in enumerate(heard) if w[BED] > 0.3]
    effect_windows = [i for i, w in enumerate(heard) if w[EFFECT] > 0.3]
    check(bed_windows and effect_windows, "neither the bed nor the effect was heard")
    check(bed_windows[0] < effect_windows[0], "the bed did not start first")
    alone_after = [i for i in bed_windows if i > effect_windows[-1] and heard[i][BED] > 0.9]
    check(len(alone_after) >= 10, f"the bed went on alone for {len(alone_after)} windows after the effect")
    s.screenshot()
