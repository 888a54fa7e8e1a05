"""A call spreads its planes over torch's intra-op threads: the results do not depend on how many
there are, one thread means the calling thread alone, and more are really used."""

import textwrap

import numpy as np
import pytest
import torch

import peakwise
import reference as ref
from fresh_process import run_script
from modes import MODES

decode = peakwise.keypoints_from_heatmaps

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
    return torch.from_numpy(maps)


@pytest.fixture(scope="module", params=SHAPES, ids=lambda shape: shape[0])
def threaded_batch(request):
    _, n, k, h, w = request.param
    rng = np.random.default_rng(n * k + h)
    heatmaps = mixed_batch(rng, n, k, h, w)
    center = torch.from_numpy(rng.uniform(20, 400, (n, 2)).astype(np.float32))
    scale = torch.from_numpy(rng.uniform(0.5, 2.5, (n, 2)).astype(np.float32))
    return heatmaps, center, scale


@pytest.fixture
def thread_count():
    """Restores torch's thread count after a test that changes it."""
    before = torch.get_num_threads()
    yield torch.set_num_threads
    torch.set_num_threads(before)


@pytest.mark.parametrize("mode", MODES.values(), ids=str)
def test_results_do_not_depend_on_the_thread_count(threaded_batch, mode, thread_count):
    thread_count(1)
    expected = decode(*threaded_batch, **mode.options)
    for threads in THREAD_COUNTS:
        thread_count(threads)
        preds, maxvals = decode(*threaded_batch, **mode.options)
        ref.assert_same_bits(preds, expected[0], f"preds at {threads} threads")
        ref.assert_same_bits(maxvals, expected[1], f"maxvals at {threads} threads")


# The threads of this process, counted around calls in every mode on a batch that splits: at the
# one thread that OMP_NUM_THREADS=1 (which run_script sets) gives torch, then at four.
# OpenCV keeps its own thread count, whatever it is, throughout.
THREADS_STARTED = textwrap.dedent(
    """
    import json, os, sys
    import torch, peakwise

    modes = json.loads(sys.argv[1])
    heatmaps = torch.rand(16, 17, 64, 48, generator=torch.Generator().manual_seed(3))
    center, scale = torch.zeros(16, 2), torch.ones(16, 2)

    def threads():
        return len(os.listdir("/proc/self/task"))

    def decode_every_mode():
        for options in modes:
            peakwise.keypoints_from_heatmaps(heatmaps, center, scale, **options)

    report = {"torch threads": torch.get_num_threads()}
    before = threads()
    decode_every_mode()
    report["one thread"] = threads() - before
    torch.set_num_threads(4)
    before = threads()
    decode_every_mode()
    report["four threads"] = threads() - before
    print(json.dumps(report))
    """
)


def test_one_thread_starts_no_thread_and_four_use_four():
    started = run_script(THREADS_STARTED, [dict(mode.options) for mode in MODES.values()])
    # Neither torch's pool nor OpenCV's starts at one thread: the call runs on the calling thread.
    assert started["torch threads"] == 1
    assert started["one thread"] == 0
    # Four threads are the caller and three of torch's, started at the first call; OpenCV's
    # smoothing adds none of its own.
    assert started["four threads"] == 3
