#!/usr/bin/python3
"""Runs one end-to-end scenario against the shipped program.

    run_scenario.py SCENARIO.py [--program build-release/vantrel] [--out DIR]

Re-runs itself inside a private D-Bus session (dbus-run-session), starts an
X server (Xvfb) and the AT-SPI bus in it, and the virtual audio outputs when
the caller has not (tools/run-tests starts them for ctest). Everything it
starts is ended by process id.
"""

import argparse
import importlib.util
import os
import subprocess
import sys
import tempfile
import time
import traceback

from e2e_process import end_process as end

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
SCREEN = "1360x860x24"


def parse():
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario")
    parser.add_argument("--program", default=os.path.join(SOURCE_DIR, "build-release", "vantrel"))
    parser.add_argument("--out", default=None, help="folder for screenshots and the program's log")
    return parser.parse_args()


def start_x():
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", SCREEN,
                             "-nolisten", "tcp", "-noreset"],
                            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    os.close(write_fd)
    with os.fdopen(read_fd) as pipe:
        number = pipe.readline().strip()
    if not number:
        end(proc)
        raise RuntimeError("Xvfb did not start")
    return proc, ":" + number


def start_audio(folder):
    """The virtual outputs, unless the caller already runs them."""
    if os.environ.get("PULSE_SERVER"):
        return None
    text = subprocess.run([os.path.join(SOURCE_DIR, "tools", "audio-sandbox"), "start", folder],
                          check=True, capture_output=True, text=True).stdout
    for line in text.splitlines():
        if line.startswith("export "):
            key, _, value = line[len("export "):].partition("=")
            os.environ[key] = value.strip("'")
    return folder


def inner(args):
    name = os.path.splitext(os.path.basename(args.scenario))[0]
    out = args.out or os.path.join(os.getcwd(), "e2e-output")
    os.makedirs(out, exist_ok=True)
    started = []
    audio_dir = None
    session = None
    status = 1
    try:
        xproc, display = start_x()
        started.append(xproc)
        os.environ["DISPLAY"] = display
        os.environ.pop("WAYLAND_DISPLAY", None)
        # The accessibility bus of this private session; Qt and pyatspi both
        # ask the session bus for its address.
        bus = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        started.append(bus)
        time.sleep(0.5)
        audio_tmp = tempfile.mkdtemp(prefix="vantrel-e2e-audio-")
        audio_dir = start_audio(audio_tmp)

        sys.path.insert(0, HERE)
        import vantrel_e2e  # after DISPLAY and the bus exist

        spec = importlib.util.spec_from_file_location(f"scenario_{name}", os.path.abspath(args.scenario))
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        session = vantrel_e2e.Session(args.program, out, name)
        check_program = os.path.isfile(session.program) and os.access(session.program, os.X_OK)
        if not check_program:
            raise vantrel_e2e.ScenarioFailure(f"no program at {session.program}")
        try:
            module.run(session)
            status = 0
            print(f"{name}: passed")
        except Exception:
            traceback.print_exc()
            if session.app is not None and session.alive():
                print("--- accessibility tree at the failure:", file=sys.stderr)
                try:
                    vantrel_e2e.dump_tree(session.app)
                except Exception:
                    pass
            print(f"{name}: FAILED (program log: {session.log_path})")
        finally:
            try:
                shot = session.screenshot()
                print(f"screenshot: {shot}")
            except Exception as exc:
                print(f"no screenshot: {exc}", file=sys.stderr)
    except Exception:
        traceback.print_exc()
    finally:
        if session is not None:
            session.close()
        for proc in reversed(started):
            end(proc)
        if audio_dir:
            subprocess.run([os.path.join(SOURCE_DIR, "tools", "audio-sandbox"), "stop", audio_dir],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return status


def main():
    args = parse()
    if os.environ.get("VANTREL_E2E_SESSION") != "1":
        env = dict(os.environ, VANTREL_E2E_SESSION="1")
        # A private session bus: nothing of the caller's desktop is seen or touched.
        argv = ["dbus-run-session", "--", "/usr/bin/python3", os.path.abspath(__file__), *sys.argv[1:]]
        return subprocess.call(argv, env=env)
    return inner(args)


if __name__ == "__main__":
    sys.exit(main())
