# SPDX-License-Identifier: Apache-2.0
"""Speed of peakwise.keypoints_from_heatmaps against the NumPy and OpenCV code a user would write
instead, and against two floors: one read pass over the heatmaps, and the bare cv::GaussianBlur
calls a smoothing mode needs (timed in C++, loaded into this process).

The first table runs single-threaded and side by side in one process: every round times the
module, the baseline and the floors one after the other, each call right after an untimed one
(warm caches, as in a loop), and the table reports medians and their ratios, because absolute
times on shared machines drift. The thread table then times every mode at 1, 2, 4 and 8 of torch's
intra-op threads, round by round one thread count after the other, with the bandwidth of one
NumPy read pass beside the modes that are bound by it.

    OMP_NUM_THREADS=1 PYTHONPATH=build python3 bench/decode_speed.py \
        --floor-library build/bench/libpeakwise_smoothing_floor.so --chart build/bench.png
"""

import argparse
import ctypes
import os
import platform
import statistics
import subprocess
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")

import cv2  # noqa: E402
import numpy as np  # noqa: E402
import torch  # noqa: E402

import peakwise  # noqa: E402

F32 = np.float32
KERNEL = 11
# The largest kernel the module accepts: every smoothing mode must finish with it in seconds.
WIDEST_KERNEL = 101
VALID_RADIUS_FACTOR = F32(0.0546875)

# name: (options of the call, floor of the smoothing library or None, channels per keypoint)
MODES = {
    "default": ({}, None, 1),
    "null": ({"post_process": "null"}, None, 1),
    "megvii": ({"post_process": "megvii"}, "megvii", 1),
    "unbiased": ({"post_process": "unbiased"}, "unbiased", 1),
    "dark-udp": ({"use_udp": True}, "dark-udp", 1),
    "combined-target": (
        {"use_udp": True, "target_type": "CombinedTarget"}, "combined-target", 3),
}

# (label, N, keypoints, H, W): a body model at 256 x 192, and a whole-body model.
SHAPES = [
    ("1x17x64x48", 1, 17, 64, 48),
    ("32x17x64x48", 32, 17, 64, 48),
    ("8x133x96x72", 8, 133, 96, 72),
]

# The thread table: torch's intra-op thread counts, the shapes timed at each, and the batch of one
# sample that must not get slower with more threads.
THREAD_COUNTS = [1, 2, 4, 8]
THREAD_SHAPES = [
    ("64x17x64x48", 64, 17, 64, 48),
    ("64x133x96x72", 64, 133, 96, 72),
]
SINGLE_SAMPLE_SHAPE = ("1x17x64x48", 1, 17, 64, 48)
# Modes whose time is one read of the heatmaps: they are quoted against its bandwidth.
READ_BOUND_MODES = {"default", "null"}

# Heatmap kinds (see heatmap_batch): "gaussian" at every shape, the others at one.
KINDS = ["gaussian", "two blobs", "uniform noise"]
OTHER_KINDS_SHAPE = "32x17x64x48"


# ---- the baseline: whole-batch NumPy with fancy indexing, OpenCV smoothing per channel ----


def baseline_peaks(heatmaps):
    n, k, h, w = heatmaps.shape
    flat = heatmaps.reshape(n, k, h * w)
    index = flat.argmax(axis=2)
    maxvals = np.take_along_axis(flat, index[..., None], axis=2)
    preds = np.stack([index % w, index // w], axis=-1).astype(F32)
    preds[maxvals[..., 0] <= 0] = -1
    return preds, maxvals


def baseline_transform(preds, center, scale, w, h, use_udp):
    size = scale * F32(200)
    extent = np.array([w - 1, h - 1] if use_udp else [w, h], dtype=F32)
    factor = size / extent
    return (preds * factor[:, None, :] + center[:, None, :]) - (size * F32(0.5))[:, None, :]


def pixel_indices(preds):
    return preds[..., 0].astype(np.int64), preds[..., 1].astype(np.int64)


def baseline_quarter_shift(heatmaps, preds, half_pixel):
    _, _, h, w = heatmaps.shape
    px, py = pixel_indices(preds)
    inside = (px > 1) & (px < w - 1) & (py > 1) & (py < h - 1)
    n, k = np.nonzero(inside)
    x, y = px[inside], py[inside]
    dx = heatmaps[n, k, y, x + 1] - heatmaps[n, k, y, x - 1]
    dy = heatmaps[n, k, y + 1, x] - heatmaps[n, k, y - 1, x]
    step = np.stack([np.sign(dx), np.sign(dy)], axis=-1) * F32(0.25)
    preds[inside] += step + (F32(0.5) if half_pixel else F32(0))
    return preds


def baseline_smooth_zero_margin(heatmaps, kernel):
    r = (kernel - 1) // 2
    n, k, h, w = heatmaps.shape
    padded = np.pad(heatmaps, ((0, 0), (0, 0), (r, r), (r, r)))
    for plane in padded.reshape(n * k, h + 2 * r, w + 2 * r):
        cv2.GaussianBlur(plane, (kernel, kernel), 0, dst=plane)
    smoothed = padded[:, :, r : r + h, r : r + w]
    before = heatmaps.max(axis=(2, 3))
    after = smoothed.max(axis=(2, 3))
    factor = np.where(after > 0, before / np.where(after > 0, after, F32(1)), F32(1))
    return smoothed * factor[..., None, None].astype(F32)


def baseline_smooth_mirrored(heatmaps, kernel_of_channel):
    smoothed = heatmaps.copy()
    n, k, h, w = heatmaps.shape
    for index, plane in enumerate(smoothed.reshape(n * k, h, w)):
        size = kernel_of_channel(index % k)
        cv2.GaussianBlur(plane, (size, size), 0, dst=plane)
    return smoothed


def baseline_taylor(log_heatmaps, preds):
    _, _, h, w = log_heatmaps.shape
    px, py = pixel_indices(preds)
    inside = (px > 1) & (px < w - 2) & (py > 1) & (py < h - 2)
    n, k = np.nonzero(inside)
    x, y = px[inside], py[inside]

    def at(dx, dy):
        return log_heatmaps[n, k, y + dy, x + dx]

    c = at(0, 0)
    dx = (at(1, 0) - at(-1, 0)) * F32(0.5)
    dy = (at(0, 1) - at(0, -1)) * F32(0.5)
    dxx = ((at(2, 0) - F32(2) * c) + at(-2, 0)) * F32(0.25)
    dyy = ((at(0, 2) - F32(2) * c) + at(0, -2)) * F32(0.25)
    dxy = (((at(1, 1) - at(1, -1)) - at(-1, 1)) + at(-1, -1)) * F32(0.25)
    det = dxx * dyy - dxy * dxy
    step = det != 0
    safe = np.where(step, det, F32(1))
    offset = np.stack([(dy * dxy - dx * dyy) / safe, (dx * dxy - dy * dxx) / safe], axis=-1)
    refined = preds[inside]
    refined[step] += offset[step]
    preds[inside] = refined
    return preds


def baseline_dark_udp(heatmaps, preds, kernel):
    smoothed = baseline_smooth_mirrored(heatmaps, lambda channel: kernel)
    log = np.log(np.clip(smoothed, F32(0.001), F32(50)))
    log = np.pad(log, ((0, 0), (0, 0), (1, 1), (1, 1)), mode="edge")
    n_count, k_count, h, w = heatmaps.shape
    px, py = pixel_indices(preds)
    px = np.clip(px + 1, 1, w)
    py = np.clip(py + 1, 1, h)
    n = np.arange(n_count)[:, None]
    k = np.arange(k_count)[None, :]

    def at(dx, dy):
        return log[n, k, py + dy, px + dx]

    c = at(0, 0)
    right, left, below, above = at(1, 0), at(-1, 0), at(0, 1), at(0, -1)
    dx = (right - left) * F32(0.5)
    dy = (below - above) * F32(0.5)
    dxx = (right - F32(2) * c) + left
    dyy = (below - F32(2) * c) + above
    dxy = (at(1, 1) - right - below + c + c - left - above + at(-1, -1)) * F32(0.5)
    a = dxx + np.finfo(F32).eps
    d = dyy + np.finfo(F32).eps
    det = a * d - dxy * dxy
    det = np.where(np.abs(det) < F32(1e-15), np.where(det >= 0, F32(1e-15), F32(-1e-15)), det)
    i_xx, i_yy, i_xy = d / det, a / det, -dxy / det
    preds[..., 0] -= i_xx * dx + i_xy * dy
    preds[..., 1] -= i_xy * dx + i_yy * dy
    return preds


def baseline_combined(heatmaps, kernel):
    smoothed = baseline_smooth_mirrored(
        heatmaps, lambda channel: 2 * kernel + 1 if channel % 3 == 0 else kernel
    )
    n, k, h, w = heatmaps.shape
    keypoints = k // 3
    preds, maxvals = baseline_peaks(smoothed[:, 0 : 3 * keypoints : 3])
    radius = F32(h) * VALID_RADIUS_FACTOR
    x_offsets = smoothed[:, 1 : 3 * keypoints : 3].reshape(-1)
    y_offsets = smoothed[:, 2 : 3 * keypoints : 3].reshape(-1)
    px, py = pixel_indices(preds)
    index = px + w * py + np.arange(n * keypoints).reshape(n, keypoints) * (h * w)
    valid = (index >= 0) & (index < x_offsets.size)
    preds[..., 0] = np.where(valid, radius * x_offsets[np.where(valid, index, 0)] + preds[..., 0],
                             preds[..., 0])
    preds[..., 1] = np.where(valid, radius * y_offsets[np.where(valid, index, 0)] + preds[..., 1],
                             preds[..., 1])
    return preds, maxvals


def baseline(mode, heatmaps, center, scale, kernel=KERNEL):
    """What a user would write for the mode: takes and returns tensors, like the module."""
    maps = heatmaps.numpy()
    centers = center.numpy()
    scales = scale.numpy()
    _, _, h, w = maps.shape
    use_udp = mode in ("dark-udp", "combined-target")
    if mode == "combined-target":
        preds, maxvals = baseline_combined(maps, kernel)
    elif mode == "megvii":
        maps = baseline_smooth_zero_margin(maps, kernel)
        preds, maxvals = baseline_peaks(maps)
        preds = baseline_quarter_shift(maps, preds, half_pixel=True)
        maxvals = maxvals / F32(255) + F32(0.5)
    else:
        preds, maxvals = baseline_peaks(maps)
        if mode == "default":
            preds = baseline_quarter_shift(maps, preds, half_pixel=False)
        elif mode == "unbiased":
            smoothed = baseline_smooth_zero_margin(maps, kernel)
            preds = baseline_taylor(np.log(np.maximum(smoothed, F32(1e-10))), preds)
        elif mode == "dark-udp":
            preds = baseline_dark_udp(maps, preds, kernel)
    preds = baseline_transform(preds, centers, scales, w, h, use_udp)
    return torch.from_numpy(preds), torch.from_numpy(maxvals)


# ---- inputs, floors and timing ----


def blob(h, w, cx, cy, sigma=2.0):
    ys = np.arange(h, dtype=F32)[:, None]
    xs = np.arange(w, dtype=F32)[None, :]
    return np.exp(-((xs - cx) ** 2 + (ys - cy) ** 2) / F32(2 * sigma**2)).astype(F32)


def heatmap_batch(rng, n, channels, h, w, channels_per_keypoint, kind="gaussian"):
    """Heat channels of one kind, like a network's output: "gaussian", a blob of random height and
    place on a little noise; "two blobs", a second such blob of its own height and place (two
    people in one crop); "uniform noise", values uniform in [0, 1) and nothing else. Offset
    channels of a combined target hold values in [-1, 1]."""
    if kind == "uniform noise":
        maps = rng.random((n, channels, h, w), dtype=F32)
    else:
        maps = rng.random((n, channels, h, w), dtype=F32) * F32(0.02)
    for i in range(n):
        for k in range(0, channels, channels_per_keypoint):
            for _ in range({"gaussian": 1, "two blobs": 2, "uniform noise": 0}[kind]):
                cx, cy = rng.uniform(0, w - 1), rng.uniform(0, h - 1)
                maps[i, k] += F32(rng.uniform(0.3, 1.0)) * blob(h, w, cx, cy)
            for j in range(1, channels_per_keypoint):
                if k + j < channels:
                    maps[i, k + j] = rng.uniform(-1, 1, (h, w)).astype(F32)
    return torch.from_numpy(maps)


class SmoothingFloor:
    """The C++ timer of the bare cv::GaussianBlur calls, loaded into this process."""

    def __init__(self, path):
        self._library = ctypes.CDLL(path)
        self._time = self._library.peakwise_smoothing_floor
        self._time.restype = ctypes.c_double
        self._time.argtypes = [ctypes.c_char_p] + [ctypes.c_int] * 5

    def __call__(self, mode, shape, kernel=KERNEL):
        return self._time(mode.encode(), *shape, kernel)


def timed(function):
    """Seconds of one call made right after an untimed one, so that every contender finds the
    heatmaps (and its own working memory) in cache as a call in a loop would."""
    function()
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def agree(module_result, baseline_result, kind):
    """The baseline decodes like the module: same peaks, coordinates and scores within the
    rounding of a different (float32, but not bit-matched) order of operations and logarithm.
    On uniform noise a Newton step is ill-conditioned and magnifies that rounding, so there the
    scores must agree and nine coordinates in ten."""
    close = [
        np.isclose(m.numpy(), b.numpy(), rtol=1e-5, atol=2e-3, equal_nan=True)
        for m, b in zip(module_result, baseline_result)
    ]
    coordinates, scores = close
    if kind == "uniform noise":
        return scores.all() and coordinates.mean() >= 0.9
    return coordinates.all() and scores.all()


def measure(mode, shape, kind, floor, rounds, rng):
    options, floor_mode, per_keypoint = MODES[mode]
    _, n, keypoints, h, w = shape
    channels = keypoints * per_keypoint
    heatmaps = heatmap_batch(rng, n, channels, h, w, per_keypoint, kind)
    center = torch.from_numpy(rng.uniform(50, 500, (n, 2)).astype(F32))
    scale = torch.from_numpy(rng.uniform(0.5, 3, (n, 2)).astype(F32))
    array = heatmaps.numpy()

    def call_module():
        return peakwise.keypoints_from_heatmaps(heatmaps, center, scale, kernel=KERNEL, **options)

    def call_baseline():
        return baseline(mode, heatmaps, center, scale)

    if not agree(call_module(), call_baseline(), kind):
        raise SystemExit(f"{mode} {shape[0]} {kind}: the baseline does not decode like the module")
    times = {"module": [], "baseline": [], "read pass": [], "smoothing": []}
    for _ in range(rounds):
        times["module"].append(timed(call_module))
        times["baseline"].append(timed(call_baseline))
        times["read pass"].append(timed(array.max))
        if floor_mode:
            floor(floor_mode, (n, channels, h, w))
            times["smoothing"].append(floor(floor_mode, (n, channels, h, w)))
    return {name: statistics.median(values) for name, values in times.items() if values}


# torch 1.13's set_num_threads also restarts a thread pool of its own, and for a while after it
# calls at 8 threads took a steady 8 ms instead of 0.6 (the new pool's threads busy on the cores,
# it seems): each count is set once and left to settle.
SETTLE_SECONDS = 1.5
# Calls per timed sample of the single-sample batch, which takes microseconds.
SINGLE_SAMPLE_CALLS = 20


def thread_case(mode, shape, rng, calls=1):
    """(the call, repeated `calls` times, and the heatmaps as an array) for a mode and shape."""
    options, _, per_keypoint = MODES[mode]
    _, n, keypoints, h, w = shape
    heatmaps = heatmap_batch(rng, n, keypoints * per_keypoint, h, w, per_keypoint)
    center = torch.from_numpy(rng.uniform(50, 500, (n, 2)).astype(F32))
    scale = torch.from_numpy(rng.uniform(0.5, 3, (n, 2)).astype(F32))

    def call_module():
        for _ in range(calls):
            peakwise.keypoints_from_heatmaps(heatmaps, center, scale, kernel=KERNEL, **options)

    return call_module, heatmaps.numpy()


def measure_threads(cases, rounds):
    """Median seconds of every case's call at each thread count, and of one NumPy read pass (which
    NumPy makes on one thread) over its heatmaps. The thread counts take turns as a user sets
    them, once, and left to settle; at each, every case is timed round after round."""
    times = {key: {threads: [] for threads in THREAD_COUNTS} for key in cases}
    for threads in THREAD_COUNTS:
        torch.set_num_threads(threads)
        time.sleep(SETTLE_SECONDS)
        for _ in range(rounds):
            for key, (call, _) in cases.items():
                times[key][threads].append(timed(call))
    torch.set_num_threads(1)
    results = {}
    for key, (_, array) in cases.items():
        result = {threads: statistics.median(values) for threads, values in times[key].items()}
        result["read pass"] = statistics.median(timed(array.max) for _ in range(rounds))
        result["bytes"] = array.nbytes
        results[key] = result
    return results


def thread_table(results):
    counts = " | ".join(f"{threads} thr ms" for threads in THREAD_COUNTS)
    speedups = " | ".join(f"x at {threads}" for threads in THREAD_COUNTS[1:])
    lines = [
        f"| mode | shape | {counts} | {speedups} | GB/s at {THREAD_COUNTS[-1]} | read pass GB/s |",
        "|---|---|" + "---:|" * (2 * len(THREAD_COUNTS) + 1),
    ]
    for (mode, label), t in results.items():
        most = THREAD_COUNTS[-1]
        bandwidth = ""
        floor = ""
        if mode in READ_BOUND_MODES:
            bandwidth = f"{t['bytes'] / t[most] / 1e9:.1f}"
            floor = f"{t['bytes'] / t['read pass'] / 1e9:.1f}"
        lines.append(
            f"| {mode} | {label} | "
            + " | ".join(milliseconds(t[threads]) for threads in THREAD_COUNTS)
            + " | "
            + " | ".join(f"{t[1] / t[threads]:.2f}" for threads in THREAD_COUNTS[1:])
            + f" | {bandwidth} | {floor} |"
        )
    return "\n".join(lines)


def fixed_costs(rounds):
    """Median time of a call on a 1 x 1 x 1 x 1 heatmap, what every call costs before any decoding
    work, by entry point: the module's function (its conversions, then torch's dispatcher) and
    torch.ops (what TorchScript and compiled graphs call), timed in alternation."""
    heatmaps = torch.ones(1, 1, 1, 1)
    center = torch.zeros(1, 2)
    scale = torch.ones(1, 2)
    entries = {
        "the module's function": peakwise.keypoints_from_heatmaps,
        "torch.ops": torch.ops.peakwise.keypoints_from_heatmaps,
    }
    for entry in entries.values():
        for _ in range(100):
            entry(heatmaps, center, scale)
    samples = {name: [] for name in entries}
    for _ in range(rounds):
        for name, entry in entries.items():
            start = time.perf_counter()
            for _ in range(100):
                entry(heatmaps, center, scale)
            samples[name].append((time.perf_counter() - start) / 100)
    return {name: statistics.median(values) for name, values in samples.items()}


def widest_kernel_seconds(rng):
    """Seconds of one call with the widest accepted kernel, per smoothing mode, on the batch of
    32 x 17 x 64 x 48 (three channels per keypoint for the combined target)."""
    _, n, keypoints, h, w = next(s for s in SHAPES if s[0] == "32x17x64x48")
    center = torch.zeros(n, 2)
    scale = torch.ones(n, 2)
    seconds = {}
    for mode, (options, floor_mode, per_keypoint) in MODES.items():
        if floor_mode is None:
            continue
        heatmaps = heatmap_batch(rng, n, keypoints * per_keypoint, h, w, per_keypoint)
        start = time.perf_counter()
        peakwise.keypoints_from_heatmaps(heatmaps, center, scale, kernel=WIDEST_KERNEL, **options)
        seconds[mode] = time.perf_counter() - start
    return seconds


def machine():
    try:
        lines = subprocess.run(["lscpu"], capture_output=True, text=True, check=True).stdout
        for line in lines.splitlines():
            if line.startswith("Model name:"):
                return line.split(":", 1)[1].strip()
    except (OSError, subprocess.CalledProcessError):
        pass
    return platform.processor() or platform.machine()


def milliseconds(seconds):
    return f"{seconds * 1e3:.3f}"


def table(results):
    header = (
        "| mode | shape | heatmaps | module ms | baseline ms | baseline / module "
        "| module / read pass | module / smoothing |"
    )
    lines = [header, "|---|---|---|---:|---:|---:|---:|---:|"]
    for (mode, label, kind), t in results.items():
        smoothing = f"{t['module'] / t['smoothing']:.2f}" if "smoothing" in t else ""
        lines.append(
            f"| {mode} | {label} | {kind} | {milliseconds(t['module'])} "
            f"| {milliseconds(t['baseline'])} | {t['baseline'] / t['module']:.1f} "
            f"| {t['module'] / t['read pass']:.2f} | {smoothing} |"
        )
    return "\n".join(lines)


def chart(results, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    series = ["module", "baseline", "read pass", "smoothing"]
    panels = list(dict.fromkeys((label, kind) for _, label, kind in results))
    figure, axes = plt.subplots(1, len(panels), figsize=(6 * len(panels), 4.5), squeeze=False)
    axes = axes[0]
    for axis, (label, kind) in zip(axes, panels):
        modes = [mode for mode in MODES if (mode, label, kind) in results]
        width = 0.8 / len(series)
        for i, name in enumerate(series):
            values = [results[(mode, label, kind)].get(name, np.nan) * 1e3 for mode in modes]
            positions = [m + (i - 1.5) * width for m in range(len(modes))]
            axis.bar(positions, values, width, label=name)
        axis.set_xticks(range(len(modes)))
        axis.set_xticklabels(modes, rotation=30)
        axis.set_yscale("log")
        axis.set_title(f"batch {label}, {kind}")
        axis.grid(axis="y", which="both", alpha=0.3)
    axes[0].set_ylabel("median time per call, ms (log scale)")
    axes[0].legend()
    figure.suptitle(f"peakwise, single thread, kernel {KERNEL} ({machine()})")
    figure.tight_layout()
    figure.savefig(path, dpi=110)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--floor-library", required=True, help="libpeakwise_smoothing_floor.so")
    parser.add_argument("--chart", help="where to write the PNG bar chart")
    parser.add_argument("--rounds", type=int, default=15, help="timed rounds per mode and shape")
    parser.add_argument("--modes", nargs="*", default=list(MODES), choices=list(MODES))
    labels = [label for label, *_ in SHAPES]
    parser.add_argument("--shapes", nargs="*", default=labels, choices=labels)
    parser.add_argument("--thread-rounds", type=int, default=9,
                        help="timed rounds per mode and shape of the thread table; 0 skips it")
    parser.add_argument("--kinds", nargs="*", default=KINDS, choices=KINDS,
                        help=f"heatmap kinds; those other than gaussian run at {OTHER_KINDS_SHAPE}")
    args = parser.parse_args()

    torch.set_num_threads(1)
    cv2.setNumThreads(1)
    floor = SmoothingFloor(args.floor_library)
    rng = np.random.default_rng(2024)
    results = {}
    for shape in (s for s in SHAPES if s[0] in args.shapes):
        for kind in args.kinds:
            if kind != "gaussian" and shape[0] != OTHER_KINDS_SHAPE:
                continue
            for mode in args.modes:
                results[(mode, shape[0], kind)] = measure(mode, shape, kind, floor, args.rounds, rng)
    print(f"machine: {machine()}; single thread; kernel {KERNEL}; medians of {args.rounds} rounds")
    print(f"shapes are N x keypoints x H x W; combined target has 3 channels per keypoint")
    print(table(results))
    costs = ", ".join(f"{seconds * 1e6:.1f} us through {name}"
                      for name, seconds in fixed_costs(args.rounds).items())
    print(f"fixed cost per call through torch's dispatcher (1 x 1 x 1 x 1 heatmap): {costs}")
    widest = ", ".join(f"{mode} {t:.2f} s" for mode, t in widest_kernel_seconds(rng).items())
    print(f"one call with the widest kernel ({WIDEST_KERNEL}) on 32x17x64x48: {widest}")
    if args.thread_rounds > 0:
        cases = {(mode, shape[0]): thread_case(mode, shape, rng)
                 for shape in THREAD_SHAPES for mode in args.modes}
        cases.update({(mode, SINGLE_SAMPLE_SHAPE[0]):
                      thread_case(mode, SINGLE_SAMPLE_SHAPE, rng, SINGLE_SAMPLE_CALLS)
                      for mode in args.modes})
        threaded = measure_threads(cases, args.thread_rounds)
        single = {mode: threaded.pop((mode, SINGLE_SAMPLE_SHAPE[0])) for mode in args.modes}
        print(f"\ntorch intra-op threads ({os.cpu_count()} CPUs; load average "
              f"{', '.join(f'{v:.1f}' for v in os.getloadavg())}); gaussian heatmaps; medians of "
              f"{args.thread_rounds} rounds; read pass: one NumPy pass on one thread")
        print(thread_table(threaded))
        most = THREAD_COUNTS[-1]
        shown = ", ".join(
            f"{mode} {t[most] / t[1]:.2f} ({t[1] / SINGLE_SAMPLE_CALLS * 1e6:.1f} us at 1)"
            for mode, t in single.items())
        print(f"batch {SINGLE_SAMPLE_SHAPE[0]}, time at {most} threads / time at 1: {shown}")
    if args.chart:
        chart(results, args.chart)
        print(f"chart: {args.chart}")


if __name__ == "__main__":
    main()
