"""Helpers for driving the shipped Vantrel binary as a user does.

The program runs on its own X server with its own data folder and speaks to
the test only through the accessibility bus (AT-SPI), the virtual audio
outputs and the files it writes. run_scenario.py sets up the private D-Bus
session, the X server and the audio outputs, then hands a Session to the
scenario's run().

Accessibility without a desktop: dogtail refuses to start unless GNOME's
"toolkit-accessibility" setting is on, which a headless machine has no dconf
for. The check is only about whether toolkits will export their trees; Qt
exports its tree when QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 whatever the setting
says, so the check is switched off (dogtail.config.checkForA11y) and the
AT-SPI bus launcher is started explicitly inside the private session.
"""

import hashlib
import json
import math
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import wave

from dogtail.config import config as _dogtail_config
from e2e_process import end_process

_dogtail_config.checkForA11y = False
_dogtail_config.logDebugToFile = False
_dogtail_config.logDebugToStdOut = False
_dogtail_config.searchShowingOnly = False
_dogtail_config.defaultDelay = 0.2
_dogtail_config.actionDelay = 0.2
_dogtail_config.typingDelay = 0.02

import pyatspi  # noqa: E402
from gi.repository import Atspi, GLib  # noqa: E402
from dogtail import rawinput  # noqa: E402
from dogtail import tree  # noqa: E402,F401  (mixes the search methods into pyatspi's nodes)
from dogtail.predicate import GenericPredicate  # noqa: E402

# A frozen program answers no accessibility call; fail in seconds, not in
# D-Bus's default 25.
Atspi.set_timeout(5000, 15000)

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RATE = 16000  # recordings: mono, 16 kHz is plenty for tones up to 2 kHz
WINDOW = 0.05  # seconds per tone-detection window
WAIT = 15.0  # generous deadline against hangs, never a speed target


class ScenarioFailure(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise ScenarioFailure(message)


def wait_for(probe, what, timeout=WAIT, interval=0.1):
    """Polls probe() until it returns something true; fails with `what`."""
    deadline = time.monotonic() + timeout
    last_error = None
    while time.monotonic() < deadline:
        try:
            value = probe()
            if value:
                return value
        except Exception as exc:  # a node can vanish while it is read
            last_error = exc
        time.sleep(interval)
    raise ScenarioFailure(f"timed out waiting for {what}" + (f" (last error: {last_error})" if last_error else ""))


def route_id(hostapi, device):
    """The identity the settings store for an output device."""
    text = json.dumps([hostapi, device], ensure_ascii=False)
    return "audio-v1-" + hashlib.sha256(text.encode("utf-8")).hexdigest()[:32]


LIVE_DEVICE = ("ALSA", "house_speakers")  # plays into the `live` sink
PHONES_DEVICE = ("ALSA", "operator_phones")  # plays into the `phones` sink


# ---------------------------------------------------------------- tones

def make_tone(path, freq, seconds, volume=0.5):
    subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", str(path),
                    "synth", str(seconds), "sine", str(freq), "vol", str(volume)],
                   check=True)
    return str(path)


def _goertzel_share(samples, freq, rate):
    """Fraction of the window's energy at `freq` (1.0 for a pure tone)."""
    n = len(samples)
    energy = sum(s * s for s in samples)
    if energy <= 0:
        return 0.0
    k = 2.0 * math.cos(2.0 * math.pi * freq / rate)
    s1 = s2 = 0.0
    for x in samples:
        s0 = x + k * s1 - s2
        s2 = s1
        s1 = s0
    power = s1 * s1 + s2 * s2 - k * s1 * s2
    return 2.0 * power / (n * energy)


def read_wav_mono(path):
    with wave.open(str(path), "rb") as w:
        rate, channels, width = w.getframerate(), w.getnchannels(), w.getsampwidth()
        data = w.readframes(w.getnframes())
    check(width == 2, f"{path}: expected 16-bit samples")
    count = len(data) // 2
    values = struct.unpack(f"<{count}h", data[: count * 2])
    if channels > 1:
        values = [sum(values[i:i + channels]) / channels for i in range(0, len(values), channels)]
    return rate, [v / 32768.0 for v in values]


def tone_timeline(path, freqs, silence_rms=0.005, share=0.5):
    """One label per 50 ms window: the frequency that holds most of the
    window's energy, None for silence, '?' for sound that is none of them."""
    rate, samples = read_wav_mono(path)
    n = int(rate * WINDOW)
    labels = []
    for start in range(0, len(samples) - n + 1, n):
        window = samples[start:start + n]
        rms = math.sqrt(sum(s * s for s in window) / n)
        if rms < silence_rms:
            labels.append(None)
            continue
        best = max(freqs, key=lambda f: _goertzel_share(window, f, rate))
        labels.append(best if _goertzel_share(window, best, rate) >= share else "?")
    return labels


def max_share(path, freq):
    """The largest part of any 50 ms window's energy at `freq`: near 0 when
    the tone never reached this output, however noisy the rest is."""
    rate, samples = read_wav_mono(path)
    n = int(rate * WINDOW)
    return max((_goertzel_share(samples[i:i + n], freq, rate) for i in range(0, len(samples) - n + 1, n)),
               default=0.0)


def tone_runs(labels, min_windows=3):
    """Collapses a timeline into [(label, windows)], dropping runs shorter
    than min_windows (fade edges, the click of a stream starting)."""
    runs = []
    for label in labels:
        if runs and runs[-1][0] == label:
            runs[-1][1] += 1
        else:
            runs.append([label, 1])
    kept = []
    for label, count in runs:
        if count < min_windows:
            continue
        if kept and kept[-1][0] == label:
            kept[-1][1] += count
        else:
            kept.append([label, count])
    return [(label, count) for label, count in kept]


def tones_heard(labels, min_windows=3):
    """The order in which tones sounded, silences left out."""
    return [label for label, _ in tone_runs(labels, min_windows) if label is not None]


class Recorder:
    """parec on a sink's monitor; low latency, or its buffering shows false
    silences."""

    def __init__(self, session, sink, path):
        self.path = str(path)
        self.proc = session.spawn(["parec", "--latency-msec=10", "-d", f"{sink}.monitor",
                                   "--file-format=wav", f"--rate={RATE}", "--channels=1",
                                   "--format=s16le", self.path])
        time.sleep(0.3)  # let the stream connect before the action under test

    def stop(self):
        # SIGINT lets parec finish the WAV header.
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        return self.path


class AccessibleEvents:
    """The AT-SPI events of one kind, as a screen reader that registered for
    them receives them: the program's bridge sends an event only while some
    client listens, so this is what proves a change is announced."""

    def __init__(self, kind):
        self.kind = kind
        self.heard = []  # (name of the object, the event's value)
        self._listener = Atspi.EventListener.new(self._on_event)
        self._listener.register(kind)

    def _on_event(self, event, *_):
        # What the object says when the event is delivered (Qt's event names
        # the object, not the words).
        try:
            name = event.source.get_name() or ""
            words = event.source.get_description() or ""
        except Exception:  # the object can be gone by now
            name, words = "", ""
        self.heard.append((name, words))

    def pump(self):
        """Delivers what has arrived; events wait on the bus until then."""
        context = GLib.MainContext.default()
        while context.iteration(False):
            pass
        return self.heard

    def values_for(self, name):
        return [value for who, value in self.pump() if who == name]

    def close(self):
        self._listener.deregister(self.kind)


# ---------------------------------------------------------------- session

class Session:
    def __init__(self, program, out_dir, name):
        self.program = os.path.abspath(program)
        self.out_dir = out_dir
        self.name = name
        os.makedirs(out_dir, exist_ok=True)
        self.work = tempfile.mkdtemp(prefix=f"vantrel-e2e-{name}-")
        self.appdata = os.path.join(self.work, "appdata")
        self.data_folder = os.path.join(self.appdata, "Vantrel")
        self.media = os.path.join(self.work, "media")
        os.makedirs(self.media)
        self.procs = []
        self.app_proc = None
        self.app = None
        self.log_path = os.path.join(out_dir, f"{name}-vantrel.log")

    # Every child gets its own process group, ended by its id at close.
    def spawn(self, argv, env=None, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL):
        proc = subprocess.Popen(argv, env=env, stdout=stdout, stderr=stderr, start_new_session=True)
        self.procs.append(proc)
        return proc

    def close(self):
        for proc in reversed(self.procs):
            end_process(proc)
        shutil.rmtree(self.work, ignore_errors=True)

    # ------------------------------------------------------------ data folder

    def seed_settings(self, live=LIVE_DEVICE, preview=PHONES_DEVICE, walkthrough_seen=True, **extra):
        """A data folder as an operator leaves it after choosing outputs."""
        os.makedirs(self.data_folder, exist_ok=True)
        settings = {
            "live_output_id": route_id(*live) if live else "",
            "preview_output_id": route_id(*preview) if preview else "",
            "walkthrough_version_seen": 1 if walkthrough_seen else 0,
        }
        settings.update(extra)
        with open(os.path.join(self.data_folder, "settings.json"), "w") as f:
            json.dump(settings, f)

    def write_project(self, project_id, name, tiles, tile_count=None):
        """A stored project as the program writes it; tiles are dicts of the
        keys that differ from an empty tile."""
        os.makedirs(os.path.join(self.data_folder, "projects"), exist_ok=True)
        count = tile_count or max(len(tiles), 1)
        full = []
        for i in range(count):
            tile = {"label": "", "file_path": "", "color_key": "Slate", "clip_start": 0.0,
                    "clip_end": None, "fade_in": 0.0, "fade_out": 0.0, "loop_enabled": False,
                    "next_tile_index": None}
            if i < len(tiles):
                tile.update(tiles[i])
            full.append(tile)
        project = {"project_id": project_id, "name": name, "tile_count": count, "notes": "",
                   "tiles": full, "created_at": "2026-12-01T09:00:00Z",
                   "last_modified": "2026-12-01T09:00:00Z", "last_opened": ""}
        with open(os.path.join(self.data_folder, "projects", project_id + ".json"), "w") as f:
            json.dump(project, f, indent=2)
        return project

    def projects(self):
        folder = os.path.join(self.data_folder, "projects")
        out = []
        if os.path.isdir(folder):
            for entry in sorted(os.listdir(folder)):
                if entry.endswith(".json"):
                    with open(os.path.join(folder, entry)) as f:
                        out.append(json.load(f))
        return out

    def tone(self, name, freq, seconds):
        return make_tone(os.path.join(self.media, name), freq, seconds)

    # ------------------------------------------------------------ program

    def start(self, *args):
        env = dict(os.environ)
        env.update({
            "APPDATA": self.appdata,
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "QT_ACCESSIBILITY": "1",
            "QT_QPA_PLATFORM": "xcb",
            "JACK_NO_START_SERVER": "1",
        })
        env.pop("QT_QPA_PLATFORMTHEME", None)
        log = open(self.log_path, "ab")
        self.app_proc = self.spawn([self.program, *args], env=env, stdout=log, stderr=log)
        log.close()
        pid = self.app_proc.pid

        def find_app():
            check(self.app_proc.poll() is None, f"the program exited with status {self.app_proc.returncode}")
            desktop = pyatspi.Registry.getDesktop(0)
            for i in range(desktop.childCount):
                app = desktop.getChildAtIndex(i)
                if app is not None and app.get_process_id() == pid and app.childCount > 0:
                    return app
            return None

        self.app = wait_for(find_app, "the program's accessibility tree", timeout=30)
        return self.app

    def stop_program(self):
        """Ends the program by its process id (a crash, as far as it knows)."""
        if self.app_proc is not None:
            end_process(self.app_proc, grace=10)
        self.app_proc = None
        self.app = None

    def settings(self):
        with open(os.path.join(self.data_folder, "settings.json")) as f:
            return json.load(f)

    def open_project(self, project):
        """Starts the program on a seeded data folder and opens `project` the
        way an operator comes back to the last show: Reopen Last."""
        settings = os.path.join(self.data_folder, "settings.json")
        if not os.path.exists(settings):
            self.seed_settings()
        with open(settings) as f:
            values = json.load(f)
        values["last_opened_project_id"] = project["project_id"]
        with open(settings, "w") as f:
            json.dump(values, f)
        self.start()
        self.press("push button", "\u21ba  Reopen Last")
        self.find("label", f"Active project: {project['name']}")
        return self.main_window()

    def main_window(self):
        def probe():
            for i in range(self.app.childCount):
                child = self.app.getChildAtIndex(i)
                if child is not None and child.roleName == "frame":
                    return child
            return None

        return wait_for(probe, "the main window")

    def alive(self):
        return self.app_proc is not None and self.app_proc.poll() is None

    # ------------------------------------------------------------ finding

    def find(self, role, name=None, root=None, timeout=WAIT, showing=True):
        """The first node with this role and accessible name (exact)."""
        root = root or self.app

        def probe():
            if role == "combo box" and name is not None:
                # Named by its caption, as a screen reader reads it: on Linux
                # the combo's own name is its current text.
                for node in root.findChildren(GenericPredicate(roleName=role), showingOnly=showing):
                    if name in labelled_by(node):
                        return node
                return None
            return root.findChild(GenericPredicate(name=name, roleName=role), retry=False,
                                  requireResult=False, showingOnly=showing)

        return wait_for(probe, f"{role} {name!r}", timeout)

    def find_all(self, role, name=None, root=None, showing=True):
        root = root or self.app
        return root.findChildren(GenericPredicate(name=name, roleName=role), showingOnly=showing)

    def absent(self, role, name=None, root=None, timeout=WAIT):
        root = root or self.app
        wait_for(lambda: root.findChild(GenericPredicate(name=name, roleName=role), retry=False,
                                        requireResult=False) is None,
                 f"{role} {name!r} to go away", timeout)

    def window(self, title, timeout=WAIT):
        """A top-level window or dialog of the program by its title."""
        def probe():
            for i in range(self.app.childCount):
                child = self.app.getChildAtIndex(i)
                if child is not None and child.name == title and child.getState().contains(pyatspi.STATE_SHOWING):
                    return child
            return None

        return wait_for(probe, f"window {title!r}", timeout)

    def windows(self):
        out = []
        for i in range(self.app.childCount):
            child = self.app.getChildAtIndex(i)
            if child is not None and child.getState().contains(pyatspi.STATE_SHOWING):
                out.append((child.roleName, child.name))
        return out

    def no_window(self, title, timeout=WAIT):
        wait_for(lambda: all(name != title for _, name in self.windows()), f"window {title!r} to close", timeout)

    # ------------------------------------------------------------ acting

    def press(self, role, name, root=None):
        """What a screen reader's "activate" does: the node's press action.
        Menu items are reached without opening their menu, as a screen
        reader's list of commands does."""
        node = self.find(role, name, root, showing=role != "menu item")
        check(node.getState().contains(pyatspi.STATE_ENABLED), f"{role} {name!r} is disabled")
        try:
            node.doActionNamed(_press_action(node))
        except GLib.GError as exc:
            # A menu command that opens a modal dialog answers only when the
            # dialog closes; the dialog itself is what the caller waits for.
            if role != "menu item" or "Did not receive a reply" not in str(exc):
                raise
        return node

    def tile(self, number):
        """Cue tile `number` (1 to 10), by the shortcut its description names."""
        key = f"Alt+{number % 10}, "

        def probe():
            for node in self.find_all("push button"):
                if (node.description or "").startswith(key):
                    return node
            return None

        return wait_for(probe, f"tile {number}")

    def click(self, node):
        """A real pointer click at the middle of the node."""
        x, y, w, h = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        rawinput.click(x + w // 2, y + h // 2)

    def container_of(self, node, role, name):
        """The nearest ancestor of `node` that holds a `role` named `name`
        (the card a project's name is on, for its own buttons)."""
        parent = node.parent
        while parent is not None:
            if parent.findChild(GenericPredicate(name=name, roleName=role), retry=False, requireResult=False):
                return parent
            parent = parent.parent
        raise ScenarioFailure(f"no {role} {name!r} near {node.name!r}")

    def choose(self, combo, item_name, exact=False):
        """Opens a combo box's list and clicks the item whose name contains
        (or, exact, is) `item_name`, as a person does."""
        combo.doActionNamed(_press_action(combo))

        def item():
            for node in combo.findChildren(GenericPredicate(roleName="list item"), showingOnly=False):
                if (node.name or "") == item_name or (not exact and item_name in (node.name or "")):
                    return node
            return None

        node = wait_for(item, f"{item_name!r} in the list of {combo.name!r}")
        wait_for(lambda: node.getState().contains(pyatspi.STATE_SHOWING), f"the list of {combo.name!r} to open")
        self.click(node)
        wait_for(lambda: (combo.name or "") == item_name or (not exact and item_name in (combo.name or "")),
                 f"the combo box to show {item_name!r}", timeout=5)

    def choose_file(self, dialog_title, path, accept="Open"):
        """Types a path into Qt's file dialog and accepts it."""
        dialog = self.window(dialog_title)
        field = self.find("text", "File name:", root=dialog)
        self.set_text(field, path)
        self.press("push button", accept, root=dialog)
        self.no_window(dialog_title)

    def key(self, combo, over=None):
        """A real key press; `over` gets the pointer first so the window under
        it has the keyboard (there is no window manager)."""
        if over is not None:
            x, y, w, h = over.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            rawinput.absoluteMotion(x + w // 2, y + h // 2)
            time.sleep(0.1)
        rawinput.keyCombo(combo)
        time.sleep(0.1)

    def set_text(self, node, text):
        node.queryEditableText().setTextContents(text)

    def type_text(self, node, text):
        node.grabFocus()
        time.sleep(0.1)
        rawinput.keyCombo("<Control>a")
        rawinput.typeText(text)

    def answers(self, timeout=WAIT):
        """The window is responsive: its tree can be walked and its frame read."""
        check(self.alive(), "the program is no longer running")
        wait_for(lambda: self.app.childCount > 0 and self.app.getChildAtIndex(0).name is not None,
                 "the program to answer", timeout)

    def screenshot(self, label="end"):
        path = os.path.join(self.out_dir, f"{self.name}-{label}.png")
        subprocess.run(["import", "-silent", "-window", "root", path],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        return path


def _press_action(node):
    action = node.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    for wanted in ("Press", "press", "Toggle", "click", "SetFocus"):
        if wanted in names:
            return wanted
    return names[0] if names else "Press"


def readable(node):
    """What a screen reader can say about a node: name, description, text."""
    parts = [node.name or "", node.description or ""]
    try:
        parts.append(node.queryText().getText(0, -1))
    except Exception:
        pass
    return "\n".join(parts)


def labelled_by(node):
    """The names of the labels that caption `node`."""
    names = []
    for relation in node.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
            names += [relation.getTarget(i).name for i in range(relation.getNTargets())]
    return names


def dump_tree(node, depth=0, out=sys.stderr, limit=8):
    """The accessibility tree as a screen reader sees it (for failures)."""
    if depth > limit or node is None:
        return
    try:
        desc = node.description
    except Exception:
        desc = ""
    print("  " * depth + f"[{node.roleName}] {node.name!r}" + (f" ({desc})" if desc else ""), file=out)
    for i in range(node.childCount):
        dump_tree(node.getChildAtIndex(i), depth + 1, out, limit)
