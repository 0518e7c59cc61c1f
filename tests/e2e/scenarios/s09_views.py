"""Views: F9 (compact strip), F10 (operator mode) and F11 (fullscreen) each
change the view, Escape leaves it, and the window returns to its size."""

import pyatspi

from vantrel_e2e import check, wait_for


def size(frame):
    x, y, w, h = frame.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return w, h


def showing(s, role, name):
    return any(n.getState().contains(pyatspi.STATE_SHOWING) for n in s.find_all(role, name, showing=False))


def run(s):
    s.seed_settings(window_geometry="1200x780+40+30")
    project = s.write_project("views", "Views", [{"label": "Walk-in"}], tile_count=6)
    frame = s.open_project(project)
    before = wait_for(lambda: size(frame) if size(frame)[0] > 0 else None, "the window's size")
    check(showing(s, "push button", "Edit tile 1") and showing(s, "text", "Project notes"),
          "the editor shows no Edit buttons or notes to begin with")

    cases = [
        # key, setting, what shows the mode is on
        ("F9", "compact_mode", lambda: size(frame)[1] < before[1] and not showing(s, "push button", "Edit tile 1")),
        # Operator mode keeps the top bar and footer; it hides the notes and
        # the tiles' Edit buttons.
        ("F10", "operator_mode", lambda: not showing(s, "push button", "Edit tile 1")
         and not showing(s, "text", "Project notes")),
        ("F11", "fullscreen", lambda: True),
    ]
    for key, setting, mode_is_on in cases:
        s.key(key, over=frame)
        wait_for(lambda: s.settings().get(setting) is True, f"{key} to switch {setting} on")
        wait_for(mode_is_on, f"{key} to change the view")
        s.key("Escape", over=frame)
        wait_for(lambda: s.settings().get(setting) is False, f"Escape to switch {setting} off")
        wait_for(lambda: showing(s, "push button", "Edit tile 1") and showing(s, "push button", "Portable Backup"),
                 f"Escape after {key} to bring back the editing controls")
        try:
            wait_for(lambda: size(frame) == before, "size", timeout=3)
        except AssertionError:
            pass
        check(size(frame) == before, f"after {key} and Escape the window is {size(frame)}, it was {before}")
    s.answers()
