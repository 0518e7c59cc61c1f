"""Bad input: a hand-edited project with a named pipe for a file, a missing
file and a follow-up past the grid opens; each click ends in its sentence and
the window keeps answering, the tile editor on the pipe included."""

import os
import time

from vantrel_e2e import check, readable, wait_for

NOT_FOUND = "The selected audio file could not be found."


def status_text(s):
    return "\n".join(readable(n) for n in s.find_all("label"))


def run(s):
    s.seed_settings()
    pipe = os.path.join(s.work, "cue.wav")
    os.mkfifo(pipe)
    project = s.write_project("bad-input", "Bad Input", [
        {"label": "Pipe", "file_path": pipe},
        {"label": "Gone", "file_path": os.path.join(s.work, "gone.wav")},
        {"label": "Jump", "file_path": s.tone("jump.wav", 700, 0.5), "next_tile_index": 9},
    ], tile_count=3)
    s.open_project(project)

    cases = [
        # tile, sentences any of which ends the click
        ("Pipe", (NOT_FOUND, "could not read")),
        ("Gone", (NOT_FOUND,)),
        ("Jump", ("No cue playing",)),
    ]
    for label, sentences in cases:
        s.press("push button", "Stop playback")
        wait_for(lambda: "Playback stopped" in status_text(s), "the status to read Playback stopped")
        s.click(s.find("push button", label))
        wait_for(lambda: any(x in status_text(s) for x in sentences),
                 f"a click on {label} to end in one of {sentences}", timeout=10)
        s.answers()

    # Opening the editor on the pipe must not freeze the window.
    s.press("push button", "Edit tile 1")
    editor = s.window("Tile 1 Settings")
    s.press("push button", "Cancel", root=editor)
    s.no_window("Tile 1 Settings")
    s.press("push button", "Stop playback")
    wait_for(lambda: "Playback stopped" in status_text(s), "the window to answer after the editor closed")
    check(s.alive(), "the program ended")
    time.sleep(0.2)
