# SPDX-License-Identifier: Apache-2.0
"""A program a test starts that hangs, with the children it forked, fails its test at the limit and
leaves nothing running, so that a hang cannot use up CI's run."""

import sys
import time

import pytest

from support import processes

# Forks a child that writes its process id, and both sleep.
HANGS_WITH_A_CHILD = """
import os, sys, time
if os.fork() == 0:
    open(sys.argv[1], "w").write(str(os.getpid()))
time.sleep(600)
"""


def running(pid):
    """Whether process `pid` runs: a zombie has ended."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def test_a_program_that_hangs_fails_the_test_at_its_limit_and_leaves_no_child(tmp_path):
    child_pid = tmp_path / "child.pid"
    started = time.monotonic()
    with pytest.raises(pytest.fail.Exception, match="still ran after"):
        processes.run([sys.executable, "-c", HANGS_WITH_A_CHILD, child_pid], limit=2)
    assert time.monotonic() - started < 30 * processes.SLOWDOWN
    child = int(child_pid.read_text())
    deadline = time.monotonic() + 10
    while running(child) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not running(child)
