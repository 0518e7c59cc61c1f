"""Undo/redo and Recovery History: a tile edit undone with Ctrl+Z and redone
with Ctrl+Y, on screen and on disk; a snapshot from before the edit restored
as a new copy while the original stays as it is."""

from vantrel_e2e import check, wait_for


def stored_label(s, project_id):
    return [p for p in s.projects() if p["project_id"] == project_id][0]["tiles"][0]["label"]


def run(s):
    s.seed_settings()
    chime = s.tone("chime.wav", 660, 1.0)
    project = s.write_project("undo-show", "Undo Show", [{"label": "Intro", "file_path": chime}], tile_count=3)
    frame = s.open_project(project)

    s.press("push button", "Edit tile 1")
    editor = s.window("Tile 1 Settings")
    s.set_text(s.find("text", "Tile label", root=editor), "Intro Music")
    s.press("push button", "Save", root=editor)
    s.no_window("Tile 1 Settings")
    s.find("push button", "Intro Music")
    check(stored_label(s, "undo-show") == "Intro Music", "the edit was not saved")

    # The keys act on the window, not inside a text box.
    s.find("push button", "Stop playback").grabFocus()
    for key, label in [("<Control>z", "Intro"), ("<Control>y", "Intro Music")]:
        s.key(key, over=frame)
        s.find("push button", label)
        wait_for(lambda: stored_label(s, "undo-show") == label, f"{key} to store the label {label!r}")

    s.press("push button", "Recovery History")
    dialog = s.window("Project Recovery")
    s.click(s.find("table cell", "edit", root=dialog))
    s.press("push button", "Restore as new project", root=dialog)
    s.no_window("Project Recovery")
    s.find("label", "Active project: Undo Show (Recovered)")
    s.find("push button", "Intro")
    copies = [p for p in s.projects() if p["name"] == "Undo Show (Recovered)"]
    check(len(copies) == 1 and copies[0]["tiles"][0]["label"] == "Intro",
          f"the restored copy on disk: {[(p['name'], p['tiles'][0]['label']) for p in copies]}")
    check(copies[0]["project_id"] != "undo-show", "the restore overwrote the original instead of copying it")
    check(stored_label(s, "undo-show") == "Intro Music", "the restore changed the original project")
