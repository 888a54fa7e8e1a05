# SPDX-License-Identifier: Apache-2.0
"""A script run in a Python process of its own, for the tests whose measurements (address-space
caps, peak resident memory) must neither disturb the test process nor be disturbed by it."""

import json
import os
import sys

from support import processes


def run_script(script, argument, threads=1, limit=60):
    """Runs `script` in a fresh interpreter, with `argument` as JSON in sys.argv[1] and `threads`
    OpenMP threads (torch's intra-op threads, as torch reads OMP_NUM_THREADS when it starts), and
    returns what it prints, read as JSON, failing the test after `limit` native seconds."""
    # One malloc arena: glibc retries a failed allocation in another thread's arena, whose heap
    # is reserved address space already, so that an address-space cap would not bite wherever the
    # libraries' worker threads have arenas of their own (Debian 13 and later).
    completed = processes.run(
        [sys.executable, "-c", script, json.dumps(argument)], limit=limit,
        env={**os.environ, "OMP_NUM_THREADS": str(threads), "MALLOC_ARENA_MAX": "1"},
    )
    assert completed.returncode == 0, completed.stderr
    return json.loads(completed.stdout)
