"""Tile editor: a file chosen through the real file dialog (its path typed
in), a clip, fades and a follow-up set and saved; the tile then tells a
screen reader what it holds, and the stored project holds the same."""

from vantrel_e2e import check, readable, wait_for


def run(s):
    s.seed_settings()
    chime = s.tone("chime.wav", 660, 1.0)
    hymn = s.tone("hymn.wav", 440, 4.0)
    project = s.write_project("tile-editor", "Tile Editor", [{}, {"label": "Chime", "file_path": chime}],
                              tile_count=3)
    s.open_project(project)
    tile = s.tile(1)
    check("no file assigned" in (tile.description or ""), f"an empty tile reads {tile.description!r}")

    s.press("push button", "Edit tile 1")
    editor = s.window("Tile 1 Settings")
    s.set_text(s.find("text", "Tile label", root=editor), "Opening Hymn")
    s.press("push button", "Choose Audio File", root=editor)
    s.choose_file("Choose Audio File", hymn)
    wait_for(lambda: "hymn.wav" in readable(s.find("label", "Cue audio file", root=editor)),
             "the chosen file's name in the editor's file box")
    for name, value in [("Start", "0.5"), ("End", "2.5"), ("Fade in", "0.5"), ("Fade out", "1")]:
        s.set_text(s.find("text", name, root=editor), value)
    s.choose(s.find("combo box", "When finished", root=editor), "Chime")
    s.press("push button", "Save", root=editor)
    s.no_window("Tile 1 Settings")

    tile = s.tile(1)
    check(tile.name == "Opening Hymn", f"the edited tile is named {tile.name!r}")
    # Clip 0.5-2.5 s, fades 0.5 s and 1 s, then tile 2: what the tile's
    # footer shows is what a screen reader hears.
    check(tile.description == "Alt+1, ready, 00:00 - 00:02 | 0.5s/1s > T2",
          f"the edited tile reads {tile.description!r}")
    stored = wait_for(lambda: [t for p in s.projects() if p["project_id"] == "tile-editor"
                               for t in p["tiles"][:1] if t["label"] == "Opening Hymn"],
                      "the edit on disk")[0]
    expected = {"file_path": hymn, "clip_start": 0.5, "clip_end": 2.5, "fade_in": 0.5, "fade_out": 1.0,
                "next_tile_index": 1, "loop_enabled": False}
    got = {key: stored[key] for key in expected}
    check(got == expected, f"stored tile {got}, expected {expected}")
