"""Audio Outputs: live and preview on one device are refused with the
described sentence, also when one side is the system default and the other
the device the default resolves to; nothing is stored; a separate pair is
accepted."""

from vantrel_e2e import LIVE_DEVICE, PHONES_DEVICE, check, route_id

TITLE = "Audio Outputs & Headphone Preview"
REFUSAL = "Live and headphone preview must use different outputs."


def run(s):
    s.seed_settings(live=None, preview=None)  # system default, preview off
    saved = s.settings()
    s.start()
    s.press("menu item", "Audio Outputs & Headphone Preview")
    dialog = s.window(TITLE)
    live = s.find("combo box", "Live output", root=dialog)
    preview = s.find("combo box", "Headphone preview output", root=dialog)

    cases = [
        ("house_speakers (ALSA)", "house_speakers (ALSA)"),
        ("System default output", "default (ALSA)"),
        ("pulse (ALSA)", "default (ALSA)"),
    ]
    for live_choice, preview_choice in cases:
        s.choose(live, live_choice, exact=True)
        s.choose(preview, preview_choice, exact=True)
        s.press("push button", "Save audio outputs", root=dialog)
        s.find("label", REFUSAL, root=dialog)
        s.window(TITLE)
        now = s.settings()
        check((now["live_output_id"], now["preview_output_id"]) ==
              (saved["live_output_id"], saved["preview_output_id"]),
              f"live {live_choice!r} with preview {preview_choice!r} changed the stored outputs")

    s.choose(live, "house_speakers (ALSA)", exact=True)
    s.choose(preview, "operator_phones (ALSA)", exact=True)
    s.press("push button", "Save audio outputs", root=dialog)
    s.no_window(TITLE)
    now = s.settings()
    check((now["live_output_id"], now["preview_output_id"]) == (route_id(*LIVE_DEVICE), route_id(*PHONES_DEVICE)),
          "the separate pair was not stored")
