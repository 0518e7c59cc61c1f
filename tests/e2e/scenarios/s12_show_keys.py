"""The show's commands with a real pointer and keyboard: a triple click on
the playing tile stops it without restarting it for the room, a single click
restarts it after the double-click interval, and with the tile editor open
Alt+1 fires the cue, F12 stops it and Shift+Escape fades it out, the editor
staying open throughout."""

import os
import subprocess
import time

import pyatspi
from dogtail import rawinput

from vantrel_e2e import Recorder, check, make_tone, tone_runs, tone_timeline, tones_heard, wait_for

START, BED = 880, 440


def playing(tile):
    return "playing" in (tile.description or "")


def middle(node):
    x, y, w, h = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return x + w // 2, y + h // 2


def heard(path):
    return tones_heard(tone_timeline(path, [START, BED]))


def ends_silent(path):
    runs = tone_runs(tone_timeline(path, [START, BED]))
    return bool(runs) and runs[-1][0] is None and runs[-1][1] >= 6


def run(s):
    s.seed_settings()
    # A start the room can tell from the rest: 0.6 s high, then a low bed.
    head = make_tone(os.path.join(s.media, "head.wav"), START, 0.6)
    bed = make_tone(os.path.join(s.media, "bed.wav"), BED, 12.0)
    bell = os.path.join(s.media, "bell.wav")
    subprocess.run(["sox", head, bed, bell], check=True)
    project = s.write_project("show-keys", "Show Keys", [{"label": "Bell", "file_path": bell}, {}], tile_count=3)
    frame = s.open_project(project)
    tile = s.tile(1)
    x, y = middle(tile)

    # A triple click on the playing tile: stopped, and its start never again.
    live = Recorder(s, "live", os.path.join(s.work, "triple.wav"))
    rawinput.click(x, y)
    wait_for(lambda: playing(tile), "a click to start tile 1")
    time.sleep(1.5)
    for _ in range(3):
        rawinput.click(x, y)
    wait_for(lambda: not playing(tile), "a triple click to stop tile 1")
    time.sleep(1.0)
    path = live.stop()
    check(heard(path) == [START, BED], f"a triple click on the playing tile played {heard(path)}, "
                                       "expected the start once and the bed (no restart)")
    check(ends_silent(path), "the live output still sounded after the triple click")

    # One click on the playing tile restarts it, once the interval has passed.
    live = Recorder(s, "live", os.path.join(s.work, "single.wav"))
    rawinput.click(x, y)
    wait_for(lambda: playing(tile), "a click to start tile 1 again")
    time.sleep(1.5)
    rawinput.click(x, y)
    time.sleep(1.5)
    check(playing(tile), "a single click on the playing tile stopped it")
    s.key("F12", over=frame)
    wait_for(lambda: not playing(tile), "F12 to stop tile 1")
    time.sleep(0.8)
    path = live.stop()
    check(heard(path) == [START, BED, START, BED], f"a single click on the playing tile played {heard(path)}, "
                                                   "expected it to restart once")
    check(ends_silent(path), "the live output still sounded after F12")

    # Behind the tile editor the show's keys still act on the live cue.
    s.press("push button", "Edit tile 2")
    editor = s.window("Tile 2 Settings")
    live = Recorder(s, "live", os.path.join(s.work, "editor.wav"))
    s.key("<Alt>1", over=editor)
    wait_for(lambda: playing(tile), "Alt+1 in the tile editor to start tile 1")
    time.sleep(1.0)
    s.key("F12", over=editor)
    wait_for(lambda: not playing(tile), "F12 in the tile editor to stop tile 1")
    time.sleep(0.8)
    stopped = live.stop()
    live = Recorder(s, "live", os.path.join(s.work, "editor-fade.wav"))
    s.key("<Alt>1", over=editor)
    wait_for(lambda: playing(tile), "Alt+1 in the tile editor to start tile 1 again")
    time.sleep(1.0)
    s.key("<Shift>Escape", over=editor)
    wait_for(lambda: not playing(tile), "Shift+Escape in the tile editor to fade tile 1 out")
    time.sleep(0.8)
    faded = live.stop()
    check(heard(stopped)[:1] == [START] and ends_silent(stopped),
          f"behind the editor: Alt+1 then F12 played {heard(stopped)} and ended silent: {ends_silent(stopped)}")
    check(heard(faded)[:1] == [START] and ends_silent(faded),
          f"behind the editor: Alt+1 then Shift+Escape played {heard(faded)} and ended silent: {ends_silent(faded)}")
    s.window("Tile 2 Settings")
    s.press("push button", "Cancel", root=editor)
    s.no_window("Tile 2 Settings")
