"""Portable backup: exported through the real save dialog, the project
deleted, imported through the real open dialog and opened; its cue plays and
the data folder holds the same project again."""

import os
import time
import zipfile

from vantrel_e2e import Recorder, check, tone_timeline, tones_heard, wait_for

BELL = 523


def run(s):
    s.seed_settings()
    bell = s.tone("bell.wav", BELL, 1.0)
    project = s.write_project("backup-show", "Backup Show",
                              [{"label": "Bell", "file_path": bell, "fade_out": 0.25}], tile_count=2)
    s.open_project(project)
    target = os.path.join(s.work, "exports", "backup-show.vantrel.zip")
    os.makedirs(os.path.dirname(target))

    s.press("push button", "Portable Backup")
    s.choose_file("Export Project Backup", target, accept="Save")
    done = s.window("Export Complete")
    s.find("label", "Project and audio exported successfully.", root=done)
    s.press("push button", "OK", root=done)
    with zipfile.ZipFile(target) as archive:
        names = archive.namelist()
    check(names[:2] == ["manifest.json", "project.json"] and len(names) == 3,
          f"the backup holds {names}, expected the manifest, the project and one audio file")

    s.press("menu item", "Project Manager")
    name_label = s.find("label", "Backup Show")
    s.press("push button", "Delete", root=s.container_of(name_label, "push button", "Delete"))
    confirm = s.window("Delete Project")
    s.press("push button", "Yes", root=confirm)
    wait_for(lambda: not [p for p in s.projects() if p["name"] == "Backup Show"], "the project to leave the disk")

    s.press("push button", "\u21e7  Import Backup")
    s.choose_file("Import Vantrel Backup", target)
    done = s.window("Import Complete", timeout=30)
    s.find("label", "Imported 'Backup Show'.", root=done)
    s.press("push button", "OK", root=done)
    s.find("label", "Active project: Backup Show")

    restored = [p for p in s.projects() if p["name"] == "Backup Show"]
    check(len(restored) == 1, f"the data folder holds {len(restored)} projects named Backup Show")
    tile = restored[0]["tiles"][0]
    check((tile["label"], tile["fade_out"]) == ("Bell", 0.25), f"the restored tile is {tile}")
    check(tile["file_path"] != bell, "the restored tile still points at the original file, not the backup's copy")

    live = Recorder(s, "live", os.path.join(s.work, "live.wav"))
    s.click(s.find("push button", "Bell"))
    wait_for(lambda: "playing" in (s.find("push button", "Bell").description or ""), "the restored cue to play")
    time.sleep(1.5)
    heard = tones_heard(tone_timeline(live.stop(), [BELL]))
    check(heard == [BELL], f"the restored cue played {heard} on the live output")
