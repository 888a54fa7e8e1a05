# SPDX-License-Identifier: Apache-2.0
"""Hostile inputs through the Python API: the smallest shapes in every mode, non-finite radius
factors, calls from several threads and many calls in a row. Whatever arrives, the call returns
correct results or raises an exception; it never crashes, reads outside the data, changes an input
or leaks. (Arguments of every wrong kind, sizes of 2^31 and more and center and scale rows far
beyond the batch are in test_module.py; kernels across the int32 range in
test_smoothing_modes.py; non-finite planes, centers and scales in test_hostile_planes.py.)"""

import ctypes
import itertools
import os
import threading

import numpy as np
import pytest
import torch

import peakwise
from reference import assert_same_results
import reference_refinements as model
from modes import MODES, SELECTIONS
from support import processes


# make sanitize sets this: the sanitizers' own bookkeeping grows with every allocation.
SANITIZED = bool(os.environ.get("PEAKWISE_SANITIZED"))


def tensors(n=2, channels=3, height=5, width=4, seed=0):
    generator = torch.Generator().manual_seed(seed)
    return [
        torch.rand(n, channels, height, width, generator=generator),
        torch.rand(n, 2, generator=generator) * 100,
        torch.rand(n, 2, generator=generator) + 0.5,
    ]


# ---------------------------------------------------------------------------------------------
# The smallest shapes in every mode

SMALL_SIDES = [0, 1, 2, 3]


@pytest.mark.exactness
@pytest.mark.parametrize("mode", SELECTIONS, ids=str)
def test_sizes_0_to_3_in_every_dimension_decode_like_the_model(mode):
    rng = np.random.default_rng(3)
    options = {**mode.options, "kernel": 3}
    for shape in itertools.product(SMALL_SIDES, repeat=4):
        heatmaps = model.random_heatmaps(rng, shape, sprinkle=True, offset_maps=mode.combined)
        center, scale = model.random_center_scale(rng, shape[0])
        model.assert_matches_reference(heatmaps, center, scale, case=f"shape {shape}", **options)


# ---------------------------------------------------------------------------------------------
# Non-finite radius factors


@pytest.mark.exactness
@pytest.mark.parametrize("factor", [float("nan"), float("inf"), -float("inf"), 1e300, -1e-45])
def test_non_finite_valid_radius_factors_decode_like_the_model(factor):
    rng = np.random.default_rng(5)
    heatmaps = model.random_heatmaps(rng, (2, 6, 5, 6), offset_maps=True)
    center, scale = model.random_center_scale(rng, 2)
    with np.errstate(over="ignore"):  # 1e300 rounds to inf on its way to single precision
        model.assert_matches_reference(heatmaps, center, scale, **MODES["combined-target"].options,
                                       kernel=3, valid_radius_factor=factor)


# ---------------------------------------------------------------------------------------------
# Many calls

def call_table():
    """Calls in every mode, and rejected ones of every kind, with what each gives alone."""
    arguments = tensors(n=2, channels=6, height=9, width=8, seed=11)
    heatmaps, center, scale = arguments
    good = [(arguments, {**mode.options, "kernel": 5}) for mode in SELECTIONS]
    bad = [
        (arguments, {"post_process": "megvii", "kernel": 4}),
        (arguments, {"unbiased": True, "post_process": "null"}),
        (arguments, {"use_udp": True, "target_type": "Gaussian"}),
        ([heatmaps, center[:1], scale], {}),
        ([heatmaps.double(), center, scale], {}),
        ([heatmaps, center.to("meta"), scale], {}),
        ([heatmaps[0], center, scale], {}),
        # pybind11's TypeError shows the arguments, so tiny tensors keep it quick.
        (tensors(n=1, channels=1, height=1, width=1), {"kernel": "5"}),
    ]
    return good, bad


def outcome(arguments, options):
    try:
        return peakwise.keypoints_from_heatmaps(*arguments, **options)
    except (ValueError, RuntimeError, TypeError) as error:
        return type(error), str(error).splitlines()[0]


def assert_same_outcome(actual, expected, what):
    if isinstance(expected[0], type):
        assert actual == expected, what
    else:
        assert_same_results(actual, expected, what)


def test_calls_from_several_threads_agree_with_a_single_thread():
    good, bad = call_table()
    table = good + bad
    expected = [outcome(*call) for call in table]
    threads = 8
    rounds = 4
    start = threading.Barrier(threads)
    seen = [[] for _ in range(threads)]
    failures = []

    def work(index):
        try:
            start.wait()
            for r in range(rounds):
                # Each thread walks the table from its own place, so different calls overlap.
                for step in range(len(table)):
                    which = (index + r + step) % len(table)
                    seen[index].append((which, outcome(*table[which])))
        except BaseException as error:  # reported below; a thread's exception is lost otherwise
            failures.append(error)

    # Daemons: a thread that hangs must not hold the test process at its exit.
    workers = [threading.Thread(target=work, args=(i,), daemon=True) for i in range(threads)]
    for worker in workers:
        worker.start()
    processes.join(workers, limit=30)
    assert not failures, failures
    for results in seen:
        assert len(results) == rounds * len(table)
        for which, result in results:
            assert_same_outcome(result, expected[which], f"call {which}")


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def heap_bytes_in_use():
    """Bytes the C allocator has handed out and not taken back, mapped blocks included."""
    mallinfo2 = ctypes.CDLL(None).mallinfo2
    mallinfo2.restype = _MallInfo2
    info = mallinfo2()
    return info.uordblks + info.hblkhd


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' own bookkeeping grows with every call")
def test_thousands_of_calls_leave_memory_in_use_where_it_was():
    good, bad = call_table()
    table = good + bad

    def run(rounds):
        for _ in range(rounds):
            for call in table:
                outcome(*call)

    run(200)  # allocator pools, torch's and the interpreter's caches reach their steady state
    rounds = 250
    calls = rounds * len(table)
    growth = {"resident memory": [], "heap in use": []}
    # A leak grows in every batch; a cache that fills up once does not, so the smaller growth of
    # two batches is what counts.
    for _ in range(2):
        resident, heap = resident_bytes(), heap_bytes_in_use()
        run(rounds)
        growth["resident memory"].append(resident_bytes() - resident)
        growth["heap in use"].append(heap_bytes_in_use() - heap)
    # Every leaked allocation costs at least one heap chunk (32 bytes), so even the smallest leak
    # per call would add 32 bytes times the calls; allow an eighth of that for noise. A small leak
    # is served from heap pages that are resident already, so resident memory alone would miss
    # it for a long time; the allocator's count of bytes in use shows it at once.
    for what, grown in growth.items():
        assert min(grown) < calls * 4, f"{what} grew by {grown} bytes in batches of {calls} calls"
