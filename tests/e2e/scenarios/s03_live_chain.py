"""Live: Alt+1 plays a three-cue chain on the live output only, each tone
once and in order; a click on another tile during a chain starts a new chain;
Stop silences; the status line's words reach a screen reader, and every
change of them is announced to one that listens."""

import os
import time

from vantrel_e2e import AccessibleEvents, Recorder, check, readable, tone_runs, tone_timeline, tones_heard, wait_for

A, C, E, G = 440, 660, 880, 1320


def readable_words(labels):
    """Everything the window's labels tell a screen reader."""
    return "\n".join(readable(n) for n in labels)


def playing(tile):
    return "playing" in (tile.description or "")


def run(s):
    s.seed_settings()
    tiles = [
        {"label": "Tone A", "file_path": s.tone("a.wav", A, 1.0), "next_tile_index": 1},
        {"label": "Tone C", "file_path": s.tone("c.wav", C, 1.0), "next_tile_index": 2},
        {"label": "Tone E", "file_path": s.tone("e.wav", E, 1.0)},
        {"label": "Tone G", "file_path": s.tone("g.wav", G, 4.0)},
    ]
    project = s.write_project("live-chain", "Live Chain", tiles, tile_count=6)
    frame = s.open_project(project)
    # Found once: a search of the whole tree takes longer than a cue.
    tone_a, tone_c, tone_e, tone_g = (s.find("push button", t["label"]) for t in tiles)
    labels = s.find_all("label")

    described = AccessibleEvents("object:property-change:accessible-description")
    live = Recorder(s, "live", os.path.join(s.work, "live.wav"))
    phones = Recorder(s, "phones", os.path.join(s.work, "phones.wav"))

    # The chain, from the keyboard.
    s.key("<Alt>1", over=frame)
    wait_for(lambda: playing(tone_a), "Alt+1 to start tile 1")
    status_while_chain = readable_words(labels)
    wait_for(lambda: playing(tone_e), "the chain to reach tile 3")
    wait_for(lambda: not any(playing(t) for t in (tone_a, tone_c, tone_e, tone_g)), "the chain to end")

    # A click on another tile while a chain runs starts a chain of its own.
    s.click(tone_a)
    wait_for(lambda: playing(tone_a), "a click to start tile 1")
    time.sleep(0.3)
    s.click(tone_g)
    wait_for(lambda: playing(tone_g), "a click to start tile 4")
    time.sleep(1.0)
    s.press("push button", "Stop playback")
    wait_for(lambda: not playing(tone_g), "Stop to end tile 4")
    status_after_stop = readable_words(labels)
    time.sleep(1.0)
    live_path, phones_path = live.stop(), phones.stop()

    freqs = [A, C, E, G]
    live_labels = tone_timeline(live_path, freqs)
    heard = tones_heard(live_labels)
    check(heard == [A, C, E, A, G],
          f"live output played {heard}, expected 440 660 880 (the chain), then 440, then 1320 (a new chain)")
    runs = tone_runs(live_labels)
    check(runs[-1][0] is None and runs[-1][1] >= 10,
          f"live output still sounded after Stop: last runs {runs[-3:]}")
    phones_heard = sorted({x for x in tone_timeline(phones_path, freqs) if x is not None}, key=str)
    check(not phones_heard, f"the preview output sounded during live playback: {phones_heard}")

    check("Playing: Tone A then Tone C" in status_while_chain,
          "a screen reader cannot read the status while the chain plays; it hears:\n" + status_while_chain)
    check("Playback stopped" in status_after_stop,
          "a screen reader cannot read the status after Stop; it hears:\n" + status_after_stop)
    # The announcements themselves: a screen reader is told of each new
    # sentence of the status and each tick of the clock, not only able to
    # read them. The status changed at least at the chain's three cues, its
    # end, the two clicks and Stop.
    status_said = wait_for(lambda: len(described.values_for("Playback status")) >= 7 and
                           described.values_for("Playback status"), "the status line to announce its changes")
    clock_said = wait_for(lambda: len(described.values_for("Playback clock")) >= 5 and
                          described.values_for("Playback clock"), "the clock to announce its ticks")
    described.close()
    check(status_said[-1] == "Playback stopped", f"the last announced status is not Stop's: {status_said[-3:]}")
    check(clock_said[-1].startswith("Elapsed: --:--"),
          f"the clock's last announcement is not the cleared clock after Stop: {clock_said[-1]!r}")
    s.answers()
