# SPDX-License-Identifier: Apache-2.0
"""A threaded server's decode: 1, 2, 4 and 8 Python threads send batch-1 requests of
17 keypoints of 64 x 48 (1 x 17 x 64 x 48 heatmaps, 1 x 51 x 64 x 48 for a combined target) in
every mode, through the module's function and through torch.ops, for
a fixed time, with torch's own max_pool2d on the same tensors through the same threads as the
anchor; beside them one thread decodes the same requests stacked into batches of 8. Then the
progress of another Python thread while one call decodes a large batch.

Each case is timed in rounds, the thread counts of a case one after the other, and the table
reports the round with the most calls per second of all threads together.

    PYTHONPATH=build python3 bench/server_threads.py [--short]
"""

import argparse
import os
import statistics
import threading
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import torch  # noqa: E402

import peakwise  # noqa: E402
from decode_speed import MODES, heatmap_batch  # noqa: E402

THREAD_COUNTS = [1, 2, 4, 8]
# One sample of 17 keypoints: a combined target has three channels for each.
REQUEST_SHAPE = (1, 17, 64, 48)
# Distinct requests, taken in turn by every thread.
REQUESTS = 16
BATCH = 8
PATHS = {
    "function": peakwise.keypoints_from_heatmaps,
    "torch.ops": torch.ops.peakwise.keypoints_from_heatmaps,
}
# The other thread's progress: one call on this batch, in this mode.
LONG_CALL_SHAPE = (64, 17, 64, 48)
LONG_CALL_MODE = "megvii"


def requests_of(mode, rng, count=REQUESTS):
    """(heatmaps, center, scale) of batch-1 requests like a network's output in `mode`."""
    _, _, per_keypoint = MODES[mode]
    n, keypoints, h, w = REQUEST_SHAPE
    return [
        (heatmap_batch(rng, n, keypoints * per_keypoint, h, w, per_keypoint),
         torch.from_numpy(rng.uniform(50, 500, (n, 2)).astype(np.float32)),
         torch.from_numpy(rng.uniform(0.5, 3, (n, 2)).astype(np.float32)))
        for _ in range(count)
    ]


def serve(call, items, threads, seconds):
    """`threads` Python threads call `call` on the items in turn, each starting at an item of its
    own, until `seconds` have passed. Returns the calls per second of all threads together and the
    seconds of every call."""
    start = threading.Barrier(threads + 1)
    latencies = [[] for _ in range(threads)]
    finished = [0.0] * threads
    began = [0.0]

    def work(index):
        mine = latencies[index]
        start.wait()
        deadline = began[0] + seconds
        item = index
        now = time.perf_counter()
        while now < deadline:
            call(items[item % len(items)])
            done = time.perf_counter()
            mine.append(done - now)
            now = done
            item += 1
        finished[index] = now

    workers = [threading.Thread(target=work, args=(index,)) for index in range(threads)]
    for worker in workers:
        worker.start()
    began[0] = time.perf_counter()
    start.wait()
    for worker in workers:
        worker.join()
    every = [latency for mine in latencies for latency in mine]
    return len(every) / (max(finished) - began[0]), every


def best_rounds(call, items, seconds, rounds, counts=THREAD_COUNTS):
    """{threads: (calls/s, median s, p99 s)} of the round with the most calls per second, the
    thread counts taking turns within each round."""
    best = {}
    for _ in range(rounds):
        for threads in counts:
            rate, latencies = serve(call, items, threads, seconds)
            if threads not in best or rate > best[threads][0]:
                best[threads] = (rate, statistics.median(latencies),
                                 float(np.percentile(latencies, 99)))
    return best


def stacked(requests):
    """The requests in batches of BATCH, stacked before the timing, as a network run on the
    stacked crops returns them."""
    return [tuple(torch.cat(parts) for parts in zip(*requests[i : i + BATCH]))
            for i in range(0, len(requests) - BATCH + 1, BATCH)]


def measure(seconds, rounds, modes=MODES):
    """{(path, mode): {threads: (calls/s, median s, p99 s)}}, with ("max_pool2d", "") for the
    anchor and ("function, batches of 8", mode) for one thread on stacked requests, whose calls/s
    count requests."""
    rng = np.random.default_rng(2029)
    results = {}
    anchor_requests = requests_of("default", rng)
    results[("max_pool2d", "")] = best_rounds(
        lambda request: torch.nn.functional.max_pool2d(request[0], 3, 1, 1),
        anchor_requests, seconds, rounds)
    for mode in modes:
        options = MODES[mode][0]
        requests = requests_of(mode, rng)
        for path, entry in PATHS.items():
            results[(path, mode)] = best_rounds(
                lambda request, entry=entry: entry(*request, **options), requests, seconds, rounds)
        one = best_rounds(lambda batch: peakwise.keypoints_from_heatmaps(*batch, **options),
                          stacked(requests), seconds, rounds, counts=[1])[1]
        results[(f"function, batches of {BATCH}", mode)] = {1: (one[0] * BATCH, *one[1:])}
    return results


def other_thread_progress(rounds):
    """{path: the iterations of a counting Python thread during one call of LONG_CALL_MODE on
    LONG_CALL_SHAPE, over its iterations during a sleep of the same length}, medians of rounds."""
    heatmaps = heatmap_batch(np.random.default_rng(7), *LONG_CALL_SHAPE, 1)
    center, scale = torch.zeros(LONG_CALL_SHAPE[0], 2), torch.ones(LONG_CALL_SHAPE[0], 2)
    options = MODES[LONG_CALL_MODE][0]
    count = [0]
    running = threading.Event()
    running.set()

    def counter():
        while running.is_set():
            count[0] += 1

    def iterations_during(action):
        before, start = count[0], time.perf_counter()
        action()
        return count[0] - before, time.perf_counter() - start

    thread = threading.Thread(target=counter)
    thread.start()
    ratios = {path: [] for path in PATHS}
    try:
        for _ in range(rounds):
            for path, entry in PATHS.items():
                during, seconds = iterations_during(
                    lambda entry=entry: entry(heatmaps, center, scale, **options))
                idle, _ = iterations_during(lambda seconds=seconds: time.sleep(seconds))
                ratios[path].append(during / max(idle, 1))
    finally:
        running.clear()
        thread.join()
    return {path: statistics.median(values) for path, values in ratios.items()}


def microseconds(seconds):
    return f"{seconds * 1e6:.1f}"


def table(results):
    ratios = " | ".join(f"x at {threads}" for threads in THREAD_COUNTS[1:])
    latencies = " | ".join(f"median / p99 us at {threads}" for threads in THREAD_COUNTS)
    lines = [f"| path | mode | calls/s at 1 | {ratios} | {latencies} |",
             "|---|---|" + "---:|" * (2 * len(THREAD_COUNTS))]
    for (path, mode), by_threads in results.items():
        rate = by_threads[1][0]
        lines.append(
            f"| {path} | {mode} | {rate / 1e3:.1f}k | "
            + " | ".join(f"{by_threads[t][0] / rate:.2f}" if t in by_threads else ""
                         for t in THREAD_COUNTS[1:])
            + " | "
            + " | ".join(f"{microseconds(by_threads[t][1])} / {microseconds(by_threads[t][2])}"
                         if t in by_threads else "" for t in THREAD_COUNTS)
            + " |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=0.2,
                        help="how long the threads send requests in each round")
    parser.add_argument("--rounds", type=int, default=3, help="rounds per case; the best counts")
    parser.add_argument("--short", action="store_true",
                        help="one round of 0.05 s per case, for a quick check")
    parser.add_argument("--modes", nargs="*", default=list(MODES), choices=list(MODES))
    args = parser.parse_args()
    seconds, rounds = (0.05, 1) if args.short else (args.seconds, args.rounds)

    results = measure(seconds, rounds, args.modes)
    print(f"\nPython threads sending batch-1 requests of {REQUEST_SHAPE[1]} keypoints of "
          f"{REQUEST_SHAPE[2]}x{REQUEST_SHAPE[3]} "
          f"({len(os.sched_getaffinity(0))} CPUs; {torch.get_num_threads()} intra-op thread(s); load average "
          f"{', '.join(f'{v:.1f}' for v in os.getloadavg())}); best of {rounds} round(s) of "
          f"{seconds} s; x at N: calls/s of N threads together over one thread's; batches of "
          f"{BATCH}: requests/s, latency per batch")
    print(table(results))
    progress = other_thread_progress(max(rounds, 3))
    shown = ", ".join(f"{path} {ratio:.0%}" for path, ratio in progress.items())
    print(f"another Python thread's progress during one {LONG_CALL_MODE} call on "
          f"{'x'.join(map(str, LONG_CALL_SHAPE))}, over its idle rate: {shown}")


if __name__ == "__main__":
    main()
