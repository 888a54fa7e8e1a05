# SPDX-License-Identifier: Apache-2.0
"""Writes the decoding vectors that tests/core/test_vectors.cpp checks on every architecture.

The expected results come from the NumPy model in tests/python (reference_refinements.py), run on
x86-64; the inputs are drawn from a fixed seed. Run it from the top of the checkout with the module
built, whenever the model or the cases change:

    PYTHONPATH=build:tests/python /usr/bin/python3 tests/core/vectors/generate.py

With --random-batches N --out DIR it writes, instead, N random batches per mode to DIR, for a wider
comparison than the committed set (tiny planes, ties, NaN and infinities, half of them realistic):
measured ones of the smoothing modes with random kernels up to the widest, and exact ones of every
mode with kernel 1. The test reads such a directory when PEAKWISE_VECTORS_DIR names it.

Two kinds of case, named in index.txt:

- exact: the inputs are chosen so that no smoothing of OpenCV enters the result, or only in a
  form whose arithmetic has a single answer: kernel 1 (the identity), and for the heat channels
  of a combined target (smoothed with 2 * 1 + 1 = 3, taps 1/4, 1/2, 1/4) small whole numbers,
  whose smoothed values are exact in any order of summation. The decoder's own arithmetic and the
  logarithm then decide every bit, and every architecture must give the same bits.
- measured: the smoothing modes with kernel 11 on realistic heatmaps. OpenCV picks a vector path
  per processor, so these may differ in the last bits; the test reports by how much.

They were made on one OpenCV path, the native one of an x86-64 processor with AVX2, and the suite
checks them on each architecture's native path only: the other dispatch levels of a processor
(OPENCV_CPU_DISABLE, tests/python/support/dispatch_levels.py) run the exactness suites, which
compare against OpenCV in the same process, and not these.

File format (little-endian): b"PWV1", u32 record count, then per record: u8 kind (b"f" float32,
b"i" int32, b"s" bytes), u8 ndim, u16 name length, the name, ndim int32 dims, the values.
"""

import argparse
import pathlib
import struct
import sys

import numpy as np

import reference_refinements as model
from modes import MODES
from reference import F32

HERE = pathlib.Path(__file__).resolve().parent
SMOOTHING = [mode for mode in MODES.values() if mode.smooths]
SEED = 20261218


def case_name(mode):
    """The mode's name as a case name, which GoogleTest allows letters, digits and _ in."""
    return mode.name.replace("-", "_")


def write_case(out_dir, name, check, records):
    """records: (name, value) pairs; a value is an np.float32 or np.int32 array, or a str."""
    encoded_records = [b"PWV1", struct.pack("<I", len(records))]
    for key, value in records:
        if isinstance(value, str):
            kind, dims, payload = b"s", (len(value.encode()),), value.encode()
        elif value.dtype == np.float32:
            kind, dims, payload = b"f", value.shape, value.astype("<f4").tobytes()
        elif value.dtype == np.int32:
            kind, dims, payload = b"i", value.shape, value.astype("<i4").tobytes()
        else:
            raise TypeError(f"{name}/{key}: unsupported {value.dtype}")
        encoded = key.encode()
        encoded_records.append(kind + struct.pack("<BH", len(dims), len(encoded)) + encoded)
        encoded_records.append(struct.pack(f"<{len(dims)}i", *dims) + payload)
    (out_dir / f"{name}.bin").write_bytes(b"".join(encoded_records))
    return f"{name} {check}"


def scalar(value):
    return np.array([value], dtype=np.int32)


def driver_case(out_dir, name, check, heatmaps, center, scale, **options):
    """A call of keypoints_from_heatmaps with its options and the model's result."""
    preds, maxvals = model.decode(heatmaps, center, scale, **options)
    records = [
        ("call", "keypoints_from_heatmaps"),
        ("heatmaps", heatmaps),
        ("center", center),
        ("scale", scale),
        ("unbiased", scalar(options.get("unbiased", False))),
        ("post_process", options.get("post_process", "default")),
        ("kernel", scalar(options.get("kernel", 11))),
        ("valid_radius_factor", np.array([options.get("valid_radius_factor", 0.0546875)], np.float32)),
        ("use_udp", scalar(options.get("use_udp", False))),
        ("target_type", options.get("target_type", "GaussianHeatmap")),
        ("preds", preds),
        ("maxvals", maxvals),
    ]
    return write_case(out_dir, name, check, records)


def realistic_heatmaps(rng, shape):
    """One noisy Gaussian blob per plane, well inside it, as a trained network produces."""
    n_samples, channels, h, w = shape
    rows, columns = np.mgrid[0:h, 0:w]
    heatmaps = np.empty(shape, dtype=np.float32)
    for index in np.ndindex(n_samples, channels):
        cx, cy = rng.uniform(3, w - 4), rng.uniform(3, h - 4)
        sigma = rng.uniform(1.5, 3)
        height = 10.0 ** rng.uniform(-1, 0.5)
        plane = height * np.exp(-((columns - cx) ** 2 + (rows - cy) ** 2) / (2 * sigma**2))
        heatmaps[index] = plane + rng.normal(0, 1e-3 * height, (h, w))
    return heatmaps


def presmoothed(heatmaps, kernel=11):
    """Mirrored smoothing as the unbiased-data-processing modes apply it, so that kernel 1 later
    sees values shaped like real smoothed heatmaps."""
    out = np.array(heatmaps, dtype=np.float32)
    for index in np.ndindex(*out.shape[:2]):
        out[index] = model.blur(out[index], kernel)
    return out


def combined_target(rng, shape, whole_heat):
    """Heat channels with one blob each (whole numbers up to 200 when `whole_heat`), offset maps
    pointing at the blob centre in units of valid_radius, and channels past the last triple noise."""
    n_samples, channels, h, w = shape
    valid_radius = h * 0.0546875
    rows, columns = np.mgrid[0:h, 0:w]
    heatmaps = rng.normal(0, 1, shape).astype(np.float32)
    for n in range(n_samples):
        for j in range(channels // 3):
            cx, cy = rng.uniform(3, w - 4), rng.uniform(3, h - 4)
            blob = np.exp(-((columns - cx) ** 2 + (rows - cy) ** 2) / (2 * rng.uniform(1.5, 3) ** 2))
            heat = np.rint(200 * blob + rng.integers(0, 3, (h, w))) if whole_heat else blob
            heatmaps[n, 3 * j] = heat
            heatmaps[n, 3 * j + 1] = (cx - columns) / valid_radius
            heatmaps[n, 3 * j + 2] = (cy - rows) / valid_radius
    return heatmaps


def require_exact_three_tap_smoothing(heatmaps):
    """The design of the exact combined-target case: size-3 smoothing of the heat channels has a
    single answer, the one computed exactly in double precision."""
    n_samples, channels = heatmaps.shape[:2]
    for n, k in np.ndindex(n_samples, channels - channels % 3):
        if k % 3 != 0:
            continue
        plane = heatmaps[n, k].astype(np.float64)
        padded = np.pad(plane, 1, mode="reflect")  # reflect without the edge pixel, as BORDER_REFLECT_101
        rows = 0.25 * padded[:, :-2] + 0.5 * padded[:, 1:-1] + 0.25 * padded[:, 2:]
        exact = 0.25 * rows[:-2] + 0.5 * rows[1:-1] + 0.25 * rows[2:]
        smoothed = model.blur(heatmaps[n, k], 3).astype(np.float64)
        if not np.array_equal(smoothed, exact):
            sys.exit(f"size-3 smoothing of channel ({n}, {k}) is not exact: the case needs new data")


def taylor_inplace_case(out_dir, rng):
    """taylor_inplace on log planes of smoothed heatmaps, from peaks and from points anywhere,
    near and beyond the borders, whole and fractional."""
    heatmaps = model.random_heatmaps(rng, (1, 6, 11, 9), sprinkle=True)
    smoothed = model.gaussian_blur(heatmaps, 5)[0]
    with np.errstate(invalid="ignore"):
        planes = model.logf(np.where(smoothed < F32(1e-10), F32(1e-10), smoothed))
    _, h, w = planes.shape
    starts = np.concatenate(
        [
            rng.uniform([-2, -2], [w + 1, h + 1], (planes.shape[0], 12, 2)),
            rng.integers([0, 0], [w, h], (planes.shape[0], 12, 2)),
        ],
        axis=1,
    ).astype(np.float32)
    ends = starts.copy()
    for p in range(planes.shape[0]):
        for m in range(starts.shape[1]):
            ends[p, m] = model.taylor_step(planes[p], *starts[p, m])
    return write_case(
        out_dir,
        "taylor_inplace",
        "exact",
        [("call", "taylor_inplace"), ("planes", planes), ("starts", starts), ("ends", ends)],
    )


def post_dark_udp_case(out_dir, rng):
    """post_dark_udp with one set of heatmaps shared by three coordinate samples of three values
    per keypoint (the third is left alone), from points on and off the plane."""
    heatmaps = presmoothed(model.random_heatmaps(rng, (1, 5, 10, 13)))
    heatmaps[0, 0] *= F32(400)  # values above the clipping ceiling of 50
    h, w = heatmaps.shape[2:]
    coords = np.concatenate(
        [
            rng.uniform([-3, -3], [w + 2, h + 2], (3, 5, 2)),
            rng.uniform(-1, 1, (3, 5, 1)),
        ],
        axis=2,
    ).astype(np.float32)
    refined = model.post_dark_udp(coords, heatmaps, 1)
    return write_case(
        out_dir,
        "post_dark_udp_shared",
        "exact",
        [
            ("call", "post_dark_udp"),
            ("coords", coords),
            ("heatmaps", heatmaps),
            ("kernel", scalar(1)),
            ("refined", refined),
        ],
    )


def smoothing_heatmaps(rng, mode, shape):
    """Realistic heatmaps for a smoothing mode: blobs, or blobs with offset maps for a combined
    target (three channels per keypoint)."""
    if mode.combined:
        return combined_target(rng, (shape[0], 3 * max(1, shape[1] // 2), *shape[2:]), whole_heat=False)
    return realistic_heatmaps(rng, shape)


def fixed_cases(out_dir):
    rng = np.random.default_rng(SEED)
    cs = model.random_center_scale
    index = []

    shape = (3, 6, 13, 11)
    index.append(driver_case(out_dir, "default_mixed", "exact", model.random_heatmaps(rng, shape, sprinkle=True),
                             *cs(rng, 3), post_process="default"))
    index.append(driver_case(out_dir, "default_tiny", "exact", model.random_heatmaps(rng, (2, 4, 4, 5)),
                             *cs(rng, 2), post_process="default"))
    index.append(driver_case(out_dir, "null_mixed", "exact", model.random_heatmaps(rng, (2, 5, 9, 7), sprinkle=True),
                             *cs(rng, 2), post_process="null"))
    index.append(driver_case(out_dir, "megvii_kernel1", "exact", model.random_heatmaps(rng, (2, 5, 12, 10), sprinkle=True),
                             *cs(rng, 2), post_process="megvii", kernel=1))
    index.append(driver_case(out_dir, "unbiased_kernel1", "exact", model.random_heatmaps(rng, (2, 5, 12, 10), sprinkle=True),
                             *cs(rng, 2), post_process="unbiased", kernel=1))
    index.append(taylor_inplace_case(out_dir, rng))
    index.append(driver_case(out_dir, "dark_udp_kernel1", "exact", presmoothed(model.random_heatmaps(rng, (2, 5, 14, 12))),
                             *cs(rng, 2), use_udp=True, kernel=1))
    index.append(post_dark_udp_case(out_dir, rng))
    combined = combined_target(rng, (2, 7, 16, 12), whole_heat=True)
    require_exact_three_tap_smoothing(combined)
    index.append(driver_case(out_dir, "combined_target_kernel1", "exact", combined, *cs(rng, 2), use_udp=True,
                             target_type="CombinedTarget", kernel=1))

    for mode in SMOOTHING:
        heatmaps = smoothing_heatmaps(rng, mode, (2, 4, 32, 24))
        index.append(driver_case(out_dir, f"{case_name(mode)}_kernel11", "measured", heatmaps, *cs(rng, 2), kernel=11,
                                 **mode.options))
    return index


def random_batches(out_dir, count):
    """count random batches per mode: the smoothing modes with random kernels (measured), and every
    mode with kernel 1 or none (exact)."""
    rng = np.random.default_rng(SEED + 1)
    index = []
    for check, chosen in (("measured", SMOOTHING), ("exact", MODES.values())):
        for mode in chosen:
            for i in range(count):
                kernel = model.random_kernel(rng) if check == "measured" else 1
                n, k, h, w = model.random_shape(rng)
                realistic = i % 2 == 0
                if mode.combined and (check == "exact" or realistic):
                    heatmaps = combined_target(rng, (n, 3 * max(1, k // 2), max(h, 12), max(w, 12)),
                                               whole_heat=check == "exact")
                elif realistic:
                    heatmaps = realistic_heatmaps(rng, (n, k, max(h, 12), max(w, 12)))
                else:
                    channels = 3 * max(1, k // 2) if mode.combined else k
                    heatmaps = model.random_heatmaps(rng, (n, channels, h, w), sprinkle=i % 4 == 1,
                                                     offset_maps=mode.combined)
                if mode.combined and check == "exact":
                    require_exact_three_tap_smoothing(heatmaps)
                center, scale = model.random_center_scale(rng, n)
                name = f"{check}_{case_name(mode)}_{'realistic' if realistic else 'random'}_{i:03d}_kernel{kernel}"
                index.append(driver_case(out_dir, name, check, heatmaps, center, scale, kernel=kernel, **mode.options))
    return index


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", type=pathlib.Path, default=HERE, help="directory to write (default: here)")
    parser.add_argument("--random-batches", type=int, metavar="N",
                        help="write N random measured batches per smoothing mode instead of the fixed set")
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    if args.random_batches is None:
        index = fixed_cases(args.out)
    else:
        index = random_batches(args.out, args.random_batches)
    (args.out / "index.txt").write_text("".join(line + "\n" for line in index))


if __name__ == "__main__":
    main()
