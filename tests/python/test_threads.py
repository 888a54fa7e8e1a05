# SPDX-License-Identifier: Apache-2.0
"""A call spreads its planes over torch's intra-op threads: the results do not depend on how many
there are, one thread means the calling thread alone, more are really used, and many Python
threads may decode at once. Each thread count is that of a process of its own, as torch reads
OMP_NUM_THREADS when it starts."""

import textwrap

import numpy as np
import pytest

import reference as ref
from fresh_process import run_script
from modes import MODES

THREAD_COUNTS = [2, 3, 8]

# (name, N, K, H, W). Each splits over several threads in every mode; 20 x 17 x 32 x 24 also
# splits into pieces that end at other planes at one thread than at several, and 1 x 133 x 96 x 72
# is one sample whose channels are spread (133 is not a multiple of 3, so a combined target leaves
# a channel out).
SHAPES = [
    ("12x17x64x48", 12, 17, 64, 48),
    ("20x17x32x24", 20, 17, 32, 24),
    ("1x133x96x72", 1, 133, 96, 72),
]


def mixed_batch(rng, n, k, h, w):
    """Blobs on noise, with the channels where decoding branches mixed in: a channel whose values
    are all negative or zero (no positive peak: a combined keypoint then reads the offsets of the
    keypoint before it, possibly in another sample), a flat positive channel (every pixel ties),
    and a NaN next to a peak."""
    maps = rng.random((n, k, h, w), dtype=np.float32) * np.float32(0.05)
    ys, xs = np.mgrid[0:h, 0:w].astype(np.float32)
    for i in range(n):
        for c in range(k):
            cx, cy = rng.uniform(0, w - 1), rng.uniform(0, h - 1)
            maps[i, c] += np.exp(-((xs - cx) ** 2 + (ys - cy) ** 2) / np.float32(8)).astype(
                np.float32
            )
    flat = maps.reshape(n * k, h, w)
    planes = rng.permutation(n * k)
    flat[planes[0::7]] *= np.float32(-1)
    flat[planes[1::11]] = 0
    flat[planes[2::13]] = np.float32(0.5)
    flat[planes[3::17], h // 2, w // 3] = np.nan
    return maps


# Every mode on every batch, decoded in a process of its own at the thread count it was started
# with; prints the bits of each result.
DECODE_EVERY_MODE = textwrap.dedent(
    """
    import json, sys
    import numpy as np, torch, peakwise

    batches_file, modes = json.loads(sys.argv[1])
    batches = np.load(batches_file)
    report = {"torch threads": torch.get_num_threads()}
    for shape in sorted({name.split("/")[0] for name in batches.files}):
        arguments = [torch.from_numpy(batches[f"{shape}/{part}"])
                     for part in ("heatmaps", "center", "scale")]
        for mode, options in modes.items():
            results = peakwise.keypoints_from_heatmaps(*arguments, **options)
            report[f"{shape} {mode}"] = [r.view(torch.int32).flatten().tolist() for r in results]
    print(json.dumps(report))
    """
)


@pytest.fixture(scope="module")
def decoded_at(tmp_path_factory):
    """The bits of every mode on every batch, by the thread count of the process that decoded
    them."""
    batches = {}
    for name, n, k, h, w in SHAPES:
        rng = np.random.default_rng(n * k + h)
        batches[f"{name}/heatmaps"] = mixed_batch(rng, n, k, h, w)
        batches[f"{name}/center"] = rng.uniform(20, 400, (n, 2)).astype(np.float32)
        batches[f"{name}/scale"] = rng.uniform(0.5, 2.5, (n, 2)).astype(np.float32)
    batches_file = tmp_path_factory.mktemp("threads") / "batches.npz"
    np.savez(batches_file, **batches)
    modes = {mode.name: dict(mode.options) for mode in MODES.values()}
    return {
        threads: run_script(DECODE_EVERY_MODE, [str(batches_file), modes], threads=threads)
        for threads in [1, *THREAD_COUNTS]
    }


@pytest.mark.parametrize("shape", [shape[0] for shape in SHAPES])
@pytest.mark.parametrize("mode", MODES.values(), ids=str)
def test_results_do_not_depend_on_the_thread_count(decoded_at, shape, mode):
    expected = decoded_at[1][f"{shape} {mode}"]
    for threads in THREAD_COUNTS:
        assert decoded_at[threads]["torch threads"] == threads
        actual_results = decoded_at[threads][f"{shape} {mode}"]
        for what, actual, wanted in zip(("preds", "maxvals"), actual_results, expected):
            ref.assert_same_bits(np.array(actual, dtype=np.int32).view(np.float32),
                                 np.array(wanted, dtype=np.int32).view(np.float32),
                                 f"{what} at {threads} threads")


# The threads of a process, counted around calls in every mode on a batch that splits, at the
# thread count it was started with. OpenCV keeps its own thread count, whatever it is.
THREADS_STARTED = textwrap.dedent(
    """
    import json, os, sys
    import torch, peakwise

    modes = json.loads(sys.argv[1])
    heatmaps = torch.rand(16, 17, 64, 48, generator=torch.Generator().manual_seed(3))
    center, scale = torch.zeros(16, 2), torch.ones(16, 2)

    def threads():
        return len(os.listdir("/proc/self/task"))

    before = threads()
    for options in modes:
        peakwise.keypoints_from_heatmaps(heatmaps, center, scale, **options)
    print(json.dumps({"torch threads": torch.get_num_threads(), "started": threads() - before}))
    """
)


@pytest.mark.parametrize("threads", [1, 4])
def test_a_call_starts_only_the_threads_torch_has_beside_the_caller(threads):
    modes = [dict(mode.options) for mode in MODES.values()]
    report = run_script(THREADS_STARTED, modes, threads=threads)
    assert report["torch threads"] == threads
    # At one thread neither torch's pool nor OpenCV's starts: the call runs on the calling thread.
    # At four, torch starts three threads at the first call, and OpenCV's smoothing none.
    assert report["started"] == threads - 1


# Python threads decoding at once, each call on inputs of its own in one mode, through the module's
# function or torch.ops (which release the GIL around the decode) in turn, every pair of mode and
# path several times; prints the calls whose bits differ from the same call made alone before.
CONCURRENT_CALLS = textwrap.dedent(
    """
    import json, sys, threading
    import torch, peakwise

    modes, threads, calls = json.loads(sys.argv[1])
    paths = {"function": peakwise.keypoints_from_heatmaps,
             "torch.ops": torch.ops.peakwise.keypoints_from_heatmaps}

    def call(job):
        generator = torch.Generator().manual_seed(job)
        heatmaps = torch.rand(4, 17, 64, 48, generator=generator)
        center = torch.rand(4, 2, generator=generator) * 200
        scale = torch.rand(4, 2, generator=generator) + 0.5
        mode = sorted(modes)[job % len(modes)]
        path = sorted(paths)[job // len(modes) % len(paths)]
        results = paths[path](heatmaps, center, scale, **modes[mode])
        return f"job {job}: {mode} through {path}", results

    jobs = range(threads * calls)
    alone = [call(job)[1] for job in jobs]
    start = threading.Barrier(threads)
    outcomes = {}

    def work(thread):
        start.wait()
        for job in jobs[thread::threads]:
            try:
                what, results = call(job)
                same = all(torch.equal(a.view(torch.int32), b.view(torch.int32))
                           for a, b in zip(results, alone[job]))
                outcomes[job] = None if same else f"{what} gave other bits"
            except Exception as error:
                outcomes[job] = f"job {job}: {type(error).__name__}: {error}"

    workers = [threading.Thread(target=work, args=(thread,)) for thread in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    print(json.dumps({"torch threads": torch.get_num_threads(),
                      "calls": len(outcomes),
                      "wrong": [outcome for outcome in outcomes.values() if outcome]}))
    """
)


def test_python_threads_decoding_at_once_get_the_bits_of_calls_made_alone():
    modes = {mode.name: dict(mode.options) for mode in MODES.values()}
    threads, calls = 16, 4
    # A hang fails the test when the process runs out of time.
    report = run_script(CONCURRENT_CALLS, [modes, threads, calls], threads=4)
    assert report["torch threads"] == 4
    assert report["calls"] == threads * calls
    assert report["wrong"] == []
