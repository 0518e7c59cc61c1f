"""Pre-show: a project with a missing file reports it; the file is relinked
through the real file dialog; the check then passes and the cue plays."""

import os
import time

from vantrel_e2e import Recorder, check, tone_timeline, tones_heard, wait_for

ORGAN = 392
TITLE = "Pre-show Audio Check"


def run(s):
    s.seed_settings()
    moved = s.tone("organ-moved.wav", ORGAN, 1.0)
    project = s.write_project("pre-show", "Pre-show",
                              [{"label": "Organ", "file_path": os.path.join(s.work, "gone", "organ.wav")}],
                              tile_count=2)
    s.open_project(project)
    check("missing" in (s.find("push button", "Organ").description or ""), "the tile does not read as missing")

    s.press("push button", "Pre-show Check / Relink")
    dialog = s.window(TITLE)
    s.find("label", "0 ready \u00b7 1 problems \u00b7 0 warnings \u00b7 1 empty tiles", root=dialog, timeout=30)
    s.find("table cell", "Error", root=dialog)
    s.click(s.find("table cell", "1. Organ", root=dialog))
    s.press("push button", "Relink selected file", root=dialog)
    s.choose_file("Locate this cue's audio", moved)
    s.find("label", "1 ready \u00b7 0 problems \u00b7 0 warnings \u00b7 1 empty tiles", root=dialog, timeout=30)
    s.find("table cell", "Ready", root=dialog)
    s.press("push button", "Close", root=dialog)
    s.no_window(TITLE)

    stored = [p for p in s.projects() if p["project_id"] == "pre-show"][0]["tiles"][0]
    check(stored["file_path"] == moved, f"the stored tile points at {stored['file_path']!r}, expected {moved!r}")
    wait_for(lambda: "ready" in (s.find("push button", "Organ").description or ""), "the tile to read as ready")

    live = Recorder(s, "live", os.path.join(s.work, "live.wav"))
    s.click(s.find("push button", "Organ"))
    time.sleep(1.5)
    heard = tones_heard(tone_timeline(live.stop(), [ORGAN]))
    check(heard == [ORGAN], f"the relinked cue played {heard} on the live output")
