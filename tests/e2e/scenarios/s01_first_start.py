"""First start: the walkthrough shows once and is dismissed; a new project is
created, named and opened."""

import time

from vantrel_e2e import check, wait_for

WALKTHROUGH = "Vantrel Getting Started"


def run(s):
    s.start()  # a data folder that has never been used
    guide = s.window(WALKTHROUGH)
    s.find("label", "Step 1 of 4", root=guide)
    s.find("label", "Welcome to Vantrel", root=guide)
    s.press("push button", "Next", root=guide)
    s.find("label", "Step 2 of 4", root=guide)
    s.find("label", "Build Your Cue Project", root=guide)
    s.press("push button", "Close", root=guide)
    s.no_window(WALKTHROUGH)
    wait_for(lambda: s.settings().get("walkthrough_version_seen", 0) >= 1,
             "the walkthrough to be recorded as seen")

    s.press("push button", "New Project")
    dialog = s.window("Create Project")
    s.set_text(s.find("text", "Project name", root=dialog), "Harvest Evening")
    s.press("push button", "Save", root=dialog)
    s.no_window("Create Project")

    # Opened: the editor names it, and it is stored under that name.
    s.find("label", "Active project: Harvest Evening")
    s.find("push button", "Stop playback")
    stored = wait_for(lambda: [p for p in s.projects() if p["name"] == "Harvest Evening"],
                      "the new project on disk")
    check(stored[0]["tile_count"] == 6, f"new project has {stored[0]['tile_count']} tiles, expected 6")
    check(s.settings().get("last_opened_project_id") == stored[0]["project_id"],
          "the new project is not remembered as the one last opened")

    # Shown once: a second start goes straight to work.
    s.stop_program()
    s.start()
    s.find("push button", "New Project")
    time.sleep(2.0)  # the walkthrough is shown from the event loop's first turn
    titles = [name for _, name in s.windows()]
    check(WALKTHROUGH not in titles, f"the walkthrough came back on the second start: {titles}")
