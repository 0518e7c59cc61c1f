"""Ending what a scenario started: by process id, its own group only."""

import os
import signal
import subprocess


def end_process(proc, grace=5):
    """SIGTERM to the child's process group (it was started in a session of
    its own), SIGKILL after `grace` seconds."""
    if proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
