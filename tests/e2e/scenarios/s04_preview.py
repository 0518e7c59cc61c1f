"""Preview: the tile editor's preview sounds on the headphone output only,
also while a live cue plays, and the live cue goes on uninterrupted."""

import os
import time

from vantrel_e2e import Recorder, check, max_share, tone_runs, tone_timeline, tones_heard, wait_for

BED, STING = 330, 990


def run(s):
    s.seed_settings()
    tiles = [{"label": "Bed", "file_path": s.tone("bed.wav", BED, 30.0)},
             {"label": "Sting", "file_path": s.tone("sting.wav", STING, 3.0)}]
    project = s.write_project("preview", "Preview Show", tiles, tile_count=4)
    s.open_project(project)

    live = Recorder(s, "live", os.path.join(s.work, "live.wav"))
    phones = Recorder(s, "phones", os.path.join(s.work, "phones.wav"))
    s.click(s.find("push button", "Bed"))
    wait_for(lambda: "playing" in (s.find("push button", "Bed").description or ""), "the live cue to start")
    time.sleep(0.5)

    s.press("push button", "Edit tile 2")
    editor = s.window("Tile 2 Settings")
    s.press("push button", "Preview Selection", root=editor)
    time.sleep(2.0)
    s.press("push button", "Stop Preview", root=editor)
    time.sleep(0.5)
    s.press("push button", "Cancel", root=editor)
    s.no_window("Tile 2 Settings")
    check("playing" in (s.find("push button", "Bed").description or ""),
          "the live cue stopped while the preview ran")
    time.sleep(0.5)
    s.press("push button", "Stop playback")
    live_path, phones_path = live.stop(), phones.stop()

    live_labels = tone_timeline(live_path, [BED, STING])
    phones_labels = tone_timeline(phones_path, [BED, STING])
    check(set(tones_heard(live_labels)) == {BED} and max_share(live_path, STING) < 0.1,
          f"live output played {tones_heard(live_labels)} (sting share up to {max_share(live_path, STING):.2f}), "
          "expected only the bed")
    check(tones_heard(phones_labels) == [STING] and max_share(phones_path, BED) < 0.1,
          f"headphone output played {tones_heard(phones_labels)}, expected only the previewed sting")
    # Uninterrupted: one run of the bed from its start to Stop, with no gap
    # longer than an underrun of this busy machine (300 ms). That it still
    # played after the editor closed, the tile said above.
    runs = tone_runs(live_labels)
    first = next(i for i, (label, _) in enumerate(runs) if label == BED)
    last = max(i for i, (label, _) in enumerate(runs) if label == BED)
    gaps = [count for label, count in runs[first:last] if label != BED and count >= 6]
    check(not gaps, f"the live cue stopped for {[g * 0.05 for g in gaps]} s while the preview ran")
