# SPDX-License-Identifier: Apache-2.0
"""OpenCV's dispatch levels on this CPU, and the exactness suites run under each of them.

OpenCV picks the code path of its blur per CPU at run time, and OPENCV_CPU_DISABLE switches a
dispatched feature off in a process, for the module and the references alike. The levels switch
off the dispatched features that this CPU has, from the top one down, one more group at a time:
on an x86-64 CPU with AVX-512, for example, native, without AVX512-SKX, without AVX2 and FMA3,
without AVX and FP16, and the baseline without SSE4.1 and SSE4.2. A CPU with no dispatched
feature, as arm64 may be, has the native level alone.

Run as a program, it runs the exactness suites under every level and prints each one's time:
  /usr/bin/python3 tests/python/support/dispatch_levels.py \
      --core-tests build/tests/core/peakwise_core_tests
with the module's build directory on PYTHONPATH (`--skip-native` leaves out the level the full
suites run on).
"""

import argparse
import os
import re
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

# The exactness suites: the GoogleTest suites whose names begin with these, and the Python tests
# that carry this marker. Each compares against whole-plane smoothing in its own process, so each
# level is its own reference.
CORE_SUITES = ("Differential", "RowPruning", "Smoothing", "GaussianBlur")
PYTHON_MARKER = "exactness"

# Features switched off with a dispatched one because its code is built with them: no level of
# their own.
COMPANIONS = {"AVX2": ("FMA3",), "AVX": ("FP16",), "SSE4.1": ("SSE4.2",)}
COMPANION_NAMES = {name for names in COMPANIONS.values() for name in names}

# The one dispatched feature whose code, on x86-64, gives OpenCV's float blur other bits than the
# level below it: the other levels change the flags that OpenCV's dispatch reads, not the bits.
BLUR_BITS_FEATURE = "AVX2"

PYTHON_DIR = Path(__file__).resolve().parents[1]

# Prints OpenCV's feature line, then a digest of float blurs of several widths and kernels.
PROBE = """
import hashlib
import cv2
import numpy as np
rng = np.random.default_rng(7)
digest = hashlib.sha256()
for kernel in (3, 5, 11, 23):
    for width in (7, 16, 17, 33, 64):
        image = rng.uniform(-1, 1, (20, width)).astype(np.float32)
        digest.update(cv2.GaussianBlur(image, (kernel, kernel), 0, 0,
                                       borderType=cv2.BORDER_DEFAULT))
print(cv2.getCPUFeaturesLine())
print(digest.hexdigest())
"""


@dataclass(frozen=True)
class Level:
    name: str
    disabled: tuple  # the feature names given to OPENCV_CPU_DISABLE

    def environment(self, base=None):
        env = dict(os.environ if base is None else base)
        env.pop("OPENCV_CPU_DISABLE", None)
        if self.disabled:
            env["OPENCV_CPU_DISABLE"] = ",".join(self.disabled)
        return env


NATIVE = Level("native", ())


@dataclass(frozen=True)
class Probe:
    dispatched: tuple  # OpenCV's dispatched features, lowest first
    available: frozenset  # those its dispatch takes
    blur_digest: str


class LevelError(RuntimeError):
    pass


def probe(level, python=sys.executable):
    """OpenCV's dispatch under `level`; LevelError when OpenCV says anything about the setting,
    such as a feature name it does not know."""
    done = subprocess.run([python, "-c", PROBE], env=level.environment(), capture_output=True,
                          text=True, timeout=120)
    if done.returncode != 0 or done.stderr.strip():
        raise LevelError(f"OPENCV_CPU_DISABLE={','.join(level.disabled)}: OpenCV said "
                         f"{done.stderr.strip()!r} (exit status {done.returncode})")
    line, digest = done.stdout.split("\n")[:2]
    # "*" marks a dispatched feature, a trailing "?" one that the dispatch does not take.
    dispatched = [token[1:] for token in line.split() if token.startswith("*")]
    return Probe(dispatched=tuple(t.rstrip("?") for t in dispatched),
                 available=frozenset(t for t in dispatched if not t.endswith("?")),
                 blur_digest=digest)


def levels(python=sys.executable):
    """Native, then one level per dispatched feature this CPU has, from the highest down, each
    switching off the features of the levels above it too."""
    native = probe(NATIVE, python)
    found = [NATIVE]
    disabled = ()
    for feature in reversed(native.dispatched):
        if feature not in native.available or feature in COMPANION_NAMES:
            continue
        group = (feature,) + COMPANIONS.get(feature, ())
        disabled = disabled + group
        found.append(Level("without " + ", ".join(group), disabled))
    return found


def check_level(level, python=sys.executable):
    """The level's probe, after checking that OpenCV's dispatch takes none of the dispatched
    features it switches off."""
    seen = probe(level, python)
    still_taken = [f for f in level.disabled if f in seen.available]
    if still_taken:
        raise LevelError(f"{level.name}: OpenCV still dispatches {', '.join(still_taken)}")
    return seen


def _run(command, env, what):
    """Runs a suite; its time and its output's lines."""
    start = time.monotonic()
    done = subprocess.run(command, env=env, capture_output=True, text=True)
    seconds = time.monotonic() - start
    output = done.stdout + done.stderr
    if done.returncode != 0 or "Trying to disable" in output:
        sys.stdout.write(output)
        raise LevelError(f"{what} failed (exit status {done.returncode})")
    return seconds, [line for line in output.splitlines() if line.strip()]


# GoogleTest's line closing a suite: "[----------] 6 tests from Differential (770 ms total)".
SUITE_TIME = re.compile(r"^\[-+\] \d+ tests? from (\w+) \((\d+) ms total\)$")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--core-tests", required=True, help="the core's GoogleTest program")
    parser.add_argument("--skip-native", action="store_true",
                        help="leave out the native level, which the full suites run on")
    arguments = parser.parse_args()
    gtest_filter = ":".join(name + "*" for name in CORE_SUITES)
    rows = []
    for level in levels():
        if arguments.skip_native and level == NATIVE:
            continue
        check_level(level)
        env = level.environment()
        print(f"dispatch level {level.name}: OPENCV_CPU_DISABLE={env.get('OPENCV_CPU_DISABLE', '')}",
              flush=True)
        _, core = _run([arguments.core_tests, f"--gtest_filter={gtest_filter}"], env,
                       f"{level.name}: the core's exactness suites")
        python_seconds, python = _run(
            [sys.executable, "-m", "pytest", "-q", "-m", PYTHON_MARKER, str(PYTHON_DIR)], env,
            f"{level.name}: the Python exactness tests")
        print(f"  core: {core[-1]}\n  python: {python[-1]}", flush=True)
        suites = {m.group(1): int(m.group(2)) / 1000 for m in map(SUITE_TIME.match, core) if m}
        rows.append((level, suites, python_seconds))
    if not rows:
        print("dispatch levels: this CPU has no dispatched OpenCV feature beside the native level")
        return
    suites = sorted({name for _, times, _ in rows for name in times})
    print("| dispatch level | " + " | ".join(suites) + " | Python tests (with start-up) |")
    print("|---" * (len(suites) + 2) + "|")
    for level, times, python_seconds in rows:
        cells = [f"{times[name]:.2f} s" if name in times else "-" for name in suites]
        print(f"| {level.name} | " + " | ".join(cells) + f" | {python_seconds:.1f} s |")


if __name__ == "__main__":
    try:
        main()
    except LevelError as error:
        sys.exit(f"dispatch levels: {error}")
