# SPDX-License-Identifier: Apache-2.0
"""Programs and threads the tests start, each under a time limit, so that a hang fails its test in
good time and says what hung, instead of using up CI's run."""

import contextlib
import os
import platform
import signal
import subprocess
import sys
import time
import traceback

import pytest


def emulated():
    """Whether this process runs under qemu's user emulation: binfmt_misc, which starts every
    program of the emulated architecture, has qemu registered for this process's own architecture
    (qemu reports the emulated machine to the process). A native machine registers no emulator for
    itself."""
    try:
        with open(f"/proc/sys/fs/binfmt_misc/qemu-{platform.machine()}") as registration:
            return registration.readline().strip() == "enabled"
    except OSError:
        return False


EMULATED = emulated()
# Every limit is given in native seconds: the emulated arm64 suite runs its programs 7 to 12 times
# slower than this x86-64 machine does, and the sanitizers' checks a few times slower.
SLOWDOWN = 10 if EMULATED else 4 if os.environ.get("PEAKWISE_SANITIZED") else 1


def run(command, limit, **options):
    """subprocess.run(command, capture_output=True, text=True, **options) in a session of its own,
    whose every process is killed after `limit` native seconds, failing the test."""
    limit *= SLOWDOWN
    command = [str(part) for part in command]
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               start_new_session=True, **options)
    try:
        out, err = process.communicate(timeout=limit)
        return subprocess.CompletedProcess(command, process.returncode, out, err)
    except BaseException as interruption:
        # Out of time or interrupted, the test leaves nothing running; what the processes wrote
        # says where they were.
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
        if not isinstance(interruption, subprocess.TimeoutExpired):
            raise
    pytest.fail(f"{' '.join(command)[:300]}\nstill ran after {limit} s: killed it and every "
                f"process it started. What it wrote:\n{out}\n{err}", pytrace=False)


def join(threads, limit):
    """Waits for `threads` for `limit` native seconds in all. Threads that still run then hold the
    test process, so the run stops there, with their stacks."""
    deadline = time.monotonic() + limit * SLOWDOWN
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    running = [thread for thread in threads if thread.is_alive()]
    if running:
        frames = sys._current_frames()
        stacks = "".join(f"\n{thread.name}:\n" + "".join(traceback.format_stack(frames[ident]))
                         for thread in running if (ident := thread.ident) in frames)
        pytest.exit(f"{len(running)} of {len(threads)} threads still ran after "
                    f"{limit * SLOWDOWN} s; the run stops, since they hold this process.{stacks}",
                    returncode=1)
