# SPDX-License-Identifier: Apache-2.0
"""How precisely each decoding mode finds keypoints, on heatmaps made the way pose training targets
are made: Gaussian blobs (sigma 2 and 3, on 64 x 48 and 96 x 72 heatmaps, drawn within 3 sigma of
a uniformly random sub-pixel centre), and combined targets (a heat disk of the valid radius with
two offset maps), under several levels of additive noise, with the centres 3 pixels or more from
every edge or within 1.5 pixels of one.

Errors are per axis, in heatmap pixels: every sample's center and scale make the coordinate
transform of its mode the identity, so that a decoded coordinate reads directly as a heatmap
position. The mode "megvii" reads heatmap pixel i as covering [i, i + 1), so a blob centred on
pixel position m marks the keypoint at m + 0.5 for it.

Prints the tables in Markdown, writes the plot of error against noise, and fails when the modes
do not rank as their known limits say (argmax about 0.25 px, the quarter-pixel shift about half
of that, distribution-aware decoding of noise-free blobs almost nothing).

    PYTHONPATH=build python3 bench/accuracy.py --plot bench/results/accuracy.png
"""

import argparse
import itertools
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import torch  # noqa: E402

import peakwise  # noqa: E402

F32 = np.float32
KEYPOINTS = 17
SIZES = [(64, 48), (96, 72)]  # (H, W)
# Kernel whose OpenCV sigma, 0.3 * ((kernel - 1) / 2 - 1) + 0.8, matches the blob's: 2.0 and 2.9.
KERNEL_FOR_SIGMA = {2: 11, 3: 17}
NOISE_LEVELS = [0.0, 0.01, 0.03, 0.1]
INTERIOR_MARGIN = 3.0
BORDER_BAND = 1.5
PLACEMENTS = {
    "inside": f"{INTERIOR_MARGIN:g} px or more from every edge",
    "border": f"within {BORDER_BAND:g} px of an edge",
}
VALID_RADIUS_FACTOR = 0.0546875
COMBINED_KERNELS = [11, 5, 3]

# name: (options of the call, the target it decodes, where the mode puts a blob's centre)
MODES = {
    "null": (dict(post_process="null"), "gaussian", 0.0),
    "default": (dict(post_process="default"), "gaussian", 0.0),
    "megvii": (dict(post_process="megvii"), "gaussian", 0.5),
    "unbiased": (dict(post_process="unbiased"), "gaussian", 0.0),
    "dark-udp": (dict(use_udp=True), "gaussian", 0.0),
    **{
        f"combined-target, kernel {kernel}": (
            dict(use_udp=True, target_type="CombinedTarget", kernel=kernel,
                 valid_radius_factor=VALID_RADIUS_FACTOR),
            "combined",
            0.0,
        )
        for kernel in COMBINED_KERNELS
    },
}


def random_centres(rng, count, height, width, placement):
    """(x, y) per keypoint: uniform over the inside, or with one coordinate (x or y at random)
    within BORDER_BAND pixels of one of its two edges, the edge pixel included."""
    low = np.array([INTERIOR_MARGIN, INTERIOR_MARGIN])
    high = np.array([width - 1 - INTERIOR_MARGIN, height - 1 - INTERIOR_MARGIN])
    centres = rng.uniform(low, high, (count, 2))
    if placement == "border":
        axis = rng.integers(0, 2, count)
        last = np.where(axis == 0, width - 1, height - 1)
        depth = rng.uniform(0, BORDER_BAND, count)
        centres[np.arange(count), axis] = np.where(rng.random(count) < 0.5, depth, last - depth)
    return centres


def gaussian_targets(centres, height, width, sigma):
    """[count, H, W]: exp(-d^2 / (2 sigma^2)) on the pixel grid, zero beyond 3 sigma on either
    axis."""
    def profile(length, mu):
        offset = np.arange(length)[None, :] - mu[:, None]
        return np.exp(-(offset**2) / (2 * sigma**2)) * (np.abs(offset) <= 3 * sigma)

    return profile(height, centres[:, 1])[:, :, None] * profile(width, centres[:, 0])[:, None, :]


def combined_targets(centres, height, width):
    """[count, 3, H, W]: a heat disk of the valid radius around each centre, and the x and y
    offset maps, (centre - pixel) / radius inside the disk and 0 outside."""
    radius = height * VALID_RADIUS_FACTOR
    dx = centres[:, 0, None, None] - np.arange(width)[None, None, :]
    dy = centres[:, 1, None, None] - np.arange(height)[None, :, None]
    disk = (dx**2 + dy**2 <= radius**2).astype(np.float64)
    return np.stack([disk, disk * dx / radius, disk * dy / radius], axis=1)


def identity_frame(count, height, width, use_udp):
    """center and scale under which the mode's coordinate transform maps x to x and y to y (to
    within a float step of the scale factor)."""
    extent = np.array([width, height], np.float64) - (1 if use_udp else 0)
    center = np.tile(extent / 2, (count, 1)).astype(F32)
    scale = np.tile(extent / 200, (count, 1)).astype(F32)
    return torch.from_numpy(center), torch.from_numpy(scale)


def decode_errors(mode, heatmaps, centres, sigma):
    """Per-axis absolute errors, in heatmap pixels, of one mode on a batch [samples, channels, H,
    W] of its kind of target, made around centres [samples * KEYPOINTS, 2]."""
    options, _, centre_offset = MODES[mode]
    if "kernel" not in options:
        options = dict(kernel=KERNEL_FOR_SIGMA[sigma], **options)
    samples, _, height, width = heatmaps.shape
    center, scale = identity_frame(samples, height, width, options.get("use_udp", False))
    preds, _ = peakwise.keypoints_from_heatmaps(
        torch.from_numpy(heatmaps), center, scale, **options
    )
    decoded = preds.numpy().reshape(-1, 2).astype(np.float64)
    errors = np.abs(decoded - (centres + centre_offset))
    # A coordinate that came back NaN or infinite is as wrong as any can be.
    return np.where(np.isfinite(errors), errors, np.inf).ravel()


def noisy_batch(rng, targets, noise, samples):
    """Targets [samples * KEYPOINTS, ...] with Gaussian noise added, as [samples, channels, H, W]
    float32."""
    heatmaps = targets.astype(F32)
    if noise:
        heatmaps += F32(noise) * rng.standard_normal(heatmaps.shape, dtype=F32)
    return heatmaps.reshape(samples, -1, *heatmaps.shape[-2:])


def measure(samples, seed):
    """{(mode, placement, noise, (H, W, sigma)): errors}. The same centres make one Gaussian and
    one combined batch, and every mode of a kind decodes the same batch; one seed gives the same
    numbers on every run."""
    rng = np.random.default_rng(seed)
    results = {}
    for placement, noise, (height, width), sigma in itertools.product(
        PLACEMENTS, NOISE_LEVELS, SIZES, KERNEL_FOR_SIGMA
    ):
        centres = random_centres(rng, samples * KEYPOINTS, height, width, placement)
        batches = {
            "gaussian": noisy_batch(rng, gaussian_targets(centres, height, width, sigma), noise,
                                    samples),
            "combined": noisy_batch(rng, combined_targets(centres, height, width), noise, samples),
        }
        for mode, (_, target, _) in MODES.items():
            results[mode, placement, noise, (height, width, sigma)] = decode_errors(
                mode, batches[target], centres, sigma
            )
    return results


def pooled(results, mode, placement, noise):
    """The errors of every size and sigma together."""
    return np.concatenate(
        [e for (m, p, n, _), e in results.items() if (m, p, n) == (mode, placement, noise)]
    )


def summary(errors):
    return errors.mean(), np.median(errors), np.percentile(errors, 95)


def markdown_tables(results, samples):
    lines = []
    for placement in PLACEMENTS:
        lines += [
            f"Centres {PLACEMENTS[placement]}; mean / median / 95th percentile of the per-axis "
            "error in heatmap pixels, by noise level (standard deviation, peak = 1), "
            f"{samples * KEYPOINTS * len(SIZES) * len(KERNEL_FOR_SIGMA)} keypoints a cell:",
            "",
            "| mode | " + " | ".join(f"noise {noise:g}" for noise in NOISE_LEVELS) + " |",
            "|---|" + "---|" * len(NOISE_LEVELS),
        ]
        for mode in MODES:
            cells = [
                " / ".join(f"{v:.3f}" for v in summary(pooled(results, mode, placement, noise)))
                for noise in NOISE_LEVELS
            ]
            lines.append(f"| {mode} | " + " | ".join(cells) + " |")
        lines.append("")
    shapes = [(h, w, sigma) for h, w in SIZES for sigma in KERNEL_FOR_SIGMA]
    lines += [
        f"Noise-free, centres {PLACEMENTS['inside']}: mean per-axis error by heatmap size and "
        "blob sigma (the combined target depends on the height alone):",
        "",
        "| mode | " + " | ".join(f"{h}x{w}, sigma {s}" for h, w, s in shapes) + " |",
        "|---|" + "---|" * len(shapes),
    ]
    for mode in MODES:
        cells = [f"{results[mode, 'inside', 0.0, shape].mean():.4f}" for shape in shapes]
        lines.append(f"| {mode} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def plot(results, path):
    figure, axes = plt.subplots(1, 2, figsize=(12, 4.4), sharey=True)
    positions = np.arange(len(NOISE_LEVELS))
    for axis, placement in zip(axes, PLACEMENTS):
        for mode in MODES:
            means = [pooled(results, mode, placement, noise).mean() for noise in NOISE_LEVELS]
            axis.plot(positions, means, "o-", label=mode)
        axis.set_yscale("log")
        axis.set_ylim(1e-4, 3)
        axis.set_xticks(positions, [f"{noise:g}" for noise in NOISE_LEVELS])
        axis.set_xlabel("noise: standard deviation (blob peak = 1)")
        axis.set_title(f"centres {PLACEMENTS[placement]}")
        axis.grid(True, which="both", alpha=0.3)
    axes[0].set_ylabel("mean per-axis error (heatmap pixels)")
    axes[1].legend(loc="upper left", bbox_to_anchor=(1.02, 1), fontsize="small")
    figure.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(path, dpi=100, metadata={"Software": None})


def ranking_faults(results):
    """What is off, noise-free and inside, against the known limits of the plain modes."""
    mean = {mode: pooled(results, mode, "inside", 0.0).mean() for mode in MODES}
    checks = [
        (0.2 < mean["null"] < 0.3, "argmax should err by about 0.25 px per axis"),
        (0.09 < mean["default"] < 0.16, "the quarter-pixel shift should err by about 0.125 px"),
        (mean["unbiased"] < 0.02, "distribution-aware decoding of clean blobs should be exact"),
        (mean["unbiased"] < mean["default"] < mean["null"], "order: unbiased < default < null"),
    ]
    return [f"{message} (means: {mean})" for ok, message in checks if not ok]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--plot", type=Path, default=Path("bench/results/accuracy.png"))
    parser.add_argument("--samples", type=int, default=64, help="samples of 17 keypoints a cell")
    parser.add_argument("--seed", type=int, default=20241218)
    args = parser.parse_args()
    results = measure(args.samples, args.seed)
    print(markdown_tables(results, args.samples))
    plot(results, args.plot)
    print(f"\nplot: {args.plot}")
    faults = ranking_faults(results)
    for fault in faults:
        print(f"accuracy: {fault}", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
