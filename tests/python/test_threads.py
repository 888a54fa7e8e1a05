# SPDX-License-Identifier: Apache-2.0
"""A call spreads its planes over torch's intra-op threads: the results do not depend on how many
there are, one thread means the calling thread alone, more are really used, and many Python
threads may decode at once, each over intra-op threads of its own. Other Python threads run while
a call decodes, and one that rewrites the heatmaps meanwhile leaves the call to return results of
the right form. Each thread count is that of a process of its own, as torch reads OMP_NUM_THREADS
when it starts; a process that hangs fails its test when it runs out of time."""

import textwrap

import numpy as np
import pytest

import reference as ref
from fresh_process import run_script
from modes import MODES, SELECTIONS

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
    modes = {str(mode): dict(mode.options) for mode in SELECTIONS}
    return {
        threads: run_script(DECODE_EVERY_MODE, [str(batches_file), modes], threads=threads)
        for threads in [1, *THREAD_COUNTS]
    }


@pytest.mark.parametrize("shape", [shape[0] for shape in SHAPES])
@pytest.mark.parametrize("mode", SELECTIONS, ids=str)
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
    modes = [dict(mode.options) for mode in SELECTIONS]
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
    modes = {str(mode): dict(mode.options) for mode in SELECTIONS}
    threads, calls = 16, 4
    # A hang fails the test when the process runs out of time.
    report = run_script(CONCURRENT_CALLS, [modes, threads, calls], threads=4)
    assert report["torch threads"] == 4
    assert report["calls"] == threads * calls
    assert report["wrong"] == []


# Python threads that each decode a batch of their own over torch's intra-op threads at once (every
# calling thread then leads a team of its own), or with no argument one batch after the other;
# prints a digest of the bits of every batch in every mode, the even batches through the module's
# function and the odd ones through torch.ops.
NESTED_CALLS = textwrap.dedent(
    """
    import hashlib, json, sys, threading
    import torch, peakwise

    modes, batches, at_once, limit = json.loads(sys.argv[1])
    paths = [peakwise.keypoints_from_heatmaps, torch.ops.peakwise.keypoints_from_heatmaps]

    def decode(seed):
        generator = torch.Generator().manual_seed(seed)
        heatmaps = torch.rand(16, 17, 64, 48, generator=generator) - 0.1
        center = torch.rand(16, 2, generator=generator) * 200
        scale = torch.rand(16, 2, generator=generator) + 0.5
        digests = {}
        for mode, options in modes.items():
            results = paths[seed % 2](heatmaps, center, scale, **options)
            digests[mode] = hashlib.sha256(b"".join(r.numpy().tobytes() for r in results)).hexdigest()
        return digests

    decoded = {}
    if at_once:
        start = threading.Barrier(batches)

        def work(seed):
            start.wait()
            decoded[seed] = decode(seed)

        workers = [threading.Thread(target=work, args=(seed,), daemon=True)
                   for seed in range(batches)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join(limit)
    else:
        decoded = {seed: decode(seed) for seed in range(batches)}
    print(json.dumps({"torch threads": torch.get_num_threads(), "decoded": decoded}))
    """
)


def test_python_threads_each_decoding_over_the_intra_op_threads_get_the_serial_bits():
    modes = {mode.name: dict(mode.options) for mode in MODES.values()}
    batches, limit = 8, 60
    serial = run_script(NESTED_CALLS, [modes, batches, False, limit], threads=1, limit=120)
    nested = run_script(NESTED_CALLS, [modes, batches, True, limit], threads=4, limit=120)
    assert nested["torch threads"] == 4
    assert sorted(nested["decoded"]) == sorted(serial["decoded"]), "a thread did not finish"
    wrong = [f"batch {seed} {mode}" for seed, digests in serial["decoded"].items()
             for mode, digest in digests.items() if nested["decoded"][seed][mode] != digest]
    assert wrong == []


# A Python thread that counts while the main thread makes long calls through the module's function,
# and while it sleeps as long; prints the counter's progress during the calls over its idle rate.
PROGRESS_DURING_A_CALL = textwrap.dedent(
    """
    import json, statistics, sys, threading, time
    import torch, peakwise

    rounds, limit = json.loads(sys.argv[1])
    # Short turns of the lock, so that the counter loses little to the Python code around a call.
    sys.setswitchinterval(0.0005)
    heatmaps = torch.rand(64, 17, 64, 48, generator=torch.Generator().manual_seed(2))
    center, scale = torch.zeros(64, 2), torch.ones(64, 2)
    count = [0]
    stop = threading.Event()

    def counter():
        while not stop.is_set():
            count[0] += 1

    def iterations_during(action):
        before, start = count[0], time.perf_counter()
        action()
        return count[0] - before, time.perf_counter() - start

    thread = threading.Thread(target=counter, daemon=True)
    thread.start()
    progress, call_seconds = [], []
    for _ in range(rounds):
        during, seconds = iterations_during(lambda: peakwise.keypoints_from_heatmaps(
            heatmaps, center, scale, post_process="unbiased", kernel=31))
        idle, _ = iterations_during(lambda: time.sleep(seconds))
        progress.append(during / max(idle, 1))
        call_seconds.append(seconds)
    stop.set()
    thread.join(limit)
    print(json.dumps({"progress": statistics.median(progress),
                      "call seconds": statistics.median(call_seconds),
                      "counter stopped": not thread.is_alive()}))
    """
)


def test_other_python_threads_run_while_the_function_decodes():
    report = run_script(PROGRESS_DURING_A_CALL, [5, 30], threads=1, limit=120)
    assert report["counter stopped"]
    # Tens of milliseconds, so that what the lock's turns around the call give the counter (under
    # a millisecond each) stays far below the threshold; on a quiet machine it keeps about 60 to
    # 100% of its idle rate, and a machine whose other cores are busy still gives it a share.
    assert report["call seconds"] > 0.01
    assert report["progress"] > 0.2, report


# Calls in every mode through both paths while a writer thread rewrites the heatmaps in place, over
# and over with each fill in turn, as another thread may with any torch operator's input; prints
# the calls whose results had other shapes than those of a quiet call, or (for finite fills) values
# that are not finite.
WRITER_DURING_CALLS = textwrap.dedent(
    """
    import json, sys, threading
    import torch, peakwise

    modes, calls, limit = json.loads(sys.argv[1])
    paths = {"function": peakwise.keypoints_from_heatmaps,
             "torch.ops": torch.ops.peakwise.keypoints_from_heatmaps}
    shape = (8, 17, 64, 48)
    noise = torch.rand(shape, generator=torch.Generator().manual_seed(11))
    one_peak = noise.clone()
    one_peak[..., 20, 30] = 4
    # Values that outgrow every other fill: a plane read before and after such a write can seem to
    # hold no row that reaches its maximum.
    grown = noise * 4
    fills = {
        "finite": [noise, grown, one_peak, grown, -noise, grown, torch.zeros(shape), grown,
                   torch.full(shape, 0.5), grown],
        "NaN and inf": [torch.full(shape, float("nan")), torch.where(noise < 0.3, -noise, noise),
                        torch.where(noise < 0.01, torch.tensor(float("nan")), noise),
                        torch.full(shape, float("inf")), one_peak, -one_peak.reciprocal()],
    }
    heatmaps = noise.clone()
    center, scale = torch.rand(8, 2) * 200, torch.rand(8, 2) + 0.5
    quiet = {mode: [tuple(r.shape) for r in paths["function"](heatmaps, center, scale, **options)]
             for mode, options in modes.items()}
    wrong, writer_stopped = [], True

    for kind, cycle in fills.items():
        stop = threading.Event()

        def write():
            while not stop.is_set():
                for fill in cycle:
                    heatmaps.copy_(fill)

        writer = threading.Thread(target=write, daemon=True)
        writer.start()
        for mode, options in modes.items():
            for path, entry in paths.items():
                for _ in range(calls):
                    results = entry(heatmaps, center, scale, **options)
                    what = f"{mode} through {path} on {kind} fills"
                    if [tuple(r.shape) for r in results] != quiet[mode]:
                        wrong.append(f"{what}: shapes {[tuple(r.shape) for r in results]}")
                    elif kind == "finite" and not all(torch.isfinite(r).all() for r in results):
                        wrong.append(f"{what}: values that are not finite")
        stop.set()
        writer.join(limit)
        writer_stopped &= not writer.is_alive()
    print(json.dumps({"wrong": wrong, "writer stopped": writer_stopped}))
    """
)


# It caught the row pruner keeping no row of a plane that grew between its two reads: megvii then
# crashed, and combined-target scored keypoints -inf.
def test_calls_while_another_thread_rewrites_the_heatmaps_return_results_of_the_right_form():
    modes = {mode.name: dict(mode.options) for mode in MODES.values()}
    # A call that does not return fails the test when the process runs out of time.
    report = run_script(WRITER_DURING_CALLS, [modes, 40, 30], threads=2, limit=120)
    assert report["writer stopped"]
    assert report["wrong"] == []
