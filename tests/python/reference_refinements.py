# SPDX-License-Identifier: Apache-2.0
"""Slow, plainly written float32 model of the refinements: heatmap smoothing with the rescale to
the earlier maximum, the Taylor step, the DARK-UDP step and combined-target decoding, and
decode() for every mode of keypoints_from_heatmaps built from them and the steps of reference.py;
then the random batches and the comparison with the module that the tests of these modes share.

Smoothing goes through OpenCV's Python binding, which runs the same library code as the module,
and every logarithm through the C library's logf, whose last bit NumPy's float32 log does not
always share. Every other operation is on np.float32 values in the order the decoder uses.

What a bit-for-bit match proves, and what it cannot: this model follows the decoder step for step,
with the same constants, the same order of operations and the same index rules, so it catches
any fault of the fast paths (a plane skipped, a row smoothed with the wrong neighbours, a sum
reordered). A rule that is wrong in the decoder is very likely wrong here too, and then both agree.
The rules themselves are checked independently of this model by
  - hand-built tables with expected values worked out by hand: test_plain_modes.py
    (test_boundary_heatmaps, test_transform_examples_without_udp), test_udp_modes.py
    (test_udp_transform_worked_examples, test_offsets_move_peak_by_valid_radius_times_offset),
    test_smoothing_modes.py (test_taylor_step_needs_two_pixels_to_every_border), and the tables
    of the core's GoogleTest suite under tests/core;
  - accuracy tests, which decode blobs with known sub-pixel centres: test_smoothing_modes.py
    (test_unbiased_recovers_subpixel_centres_far_better_than_quarter_shift), test_udp_modes.py
    (test_dark_udp_recovers_subpixel_centres), and `make accuracy` (bench/accuracy.py) over
    training-style targets in every mode.
"""

import ctypes

import cv2
import numpy as np
import torch

import peakwise
from modes import DEFAULTS
from reference import (
    F32,
    as_f32,
    assert_same_bits,
    assert_same_results,
    get_max_preds,
    megvii_scores,
    quarter_shift,
    transform_batch,
)

_HALF = F32(0.5)
_QUARTER = F32(0.25)
_TWO = F32(2)
_LOG_FLOOR = F32(1e-10)
_UDP_LOWEST = F32(0.001)
_UDP_HIGHEST = F32(50)
_UDP_EPSILON = F32(1.1920929e-07)
_UDP_SMALLEST_DETERMINANT = F32(1e-15)

_libm = ctypes.CDLL("libm.so.6")
_libm.logf.restype = ctypes.c_float
_libm.logf.argtypes = [ctypes.c_float]
_logf = np.frompyfunc(_libm.logf, 1, 1)


def logf(values):
    """The C library's single-precision natural logarithm, value by value."""
    values = as_f32(values)
    with np.errstate(all="ignore"):  # logf raises the usual flags for 0, negatives and NaN
        return np.asarray(_logf(values), dtype=np.float32).reshape(values.shape)


def scan_max(values):
    """The running maximum from -inf with the strictly-greater rule: NaN never replaces it."""
    values = as_f32(values).ravel()
    values = values[~np.isnan(values)]
    return values.max() if values.size else F32(-np.inf)


def blur(plane, ksize):
    """OpenCV's Gaussian smoothing of one plane: square size, both sigmas 0, mirrored border."""
    plane = np.ascontiguousarray(plane, dtype=np.float32)
    return cv2.GaussianBlur(plane, (ksize, ksize), 0, sigmaY=0, borderType=cv2.BORDER_DEFAULT)


def gaussian_blur(heatmaps, kernel):
    """Every plane smoothed as if surrounded by zeros, then rescaled to its earlier maximum when
    the smoothed maximum is positive."""
    out = as_f32(heatmaps)
    n_samples, channels, h, w = out.shape
    if h * w == 0:
        return out
    radius = (kernel - 1) // 2
    with np.errstate(all="ignore"):
        for n in range(n_samples):
            for k in range(channels):
                before = scan_max(out[n, k])
                image = np.zeros((h + 2 * radius, w + 2 * radius), dtype=np.float32)
                image[radius : radius + h, radius : radius + w] = out[n, k]
                window = blur(image, kernel)[radius : radius + h, radius : radius + w]
                after = scan_max(window)
                factor = before / after if after > 0 else F32(1)
                out[n, k] = window * factor
    return out


def finite_or_unmoved(moved, before):
    """A refinement step's result (x, y), or the coordinates before it where either of the
    step's coordinates is NaN or infinite."""
    return moved if np.isfinite(moved[0]) and np.isfinite(moved[1]) else before


def taylor_step(plane, x, y):
    """One Newton step on a log plane around (trunc(x), trunc(y)); returns the new (x, y)."""
    h, w = plane.shape
    px, py = int(x), int(y)
    if not (1 < px < w - 2 and 1 < py < h - 2):
        return x, y

    def v(column, row):
        return plane[row, column]

    c = v(px, py)
    with np.errstate(all="ignore"):
        dx = (v(px + 1, py) - v(px - 1, py)) * _HALF
        dy = (v(px, py + 1) - v(px, py - 1)) * _HALF
        dxx = ((v(px + 2, py) - _TWO * c) + v(px - 2, py)) * _QUARTER
        dyy = ((v(px, py + 2) - _TWO * c) + v(px, py - 2)) * _QUARTER
        dxy = (
            ((v(px + 1, py + 1) - v(px + 1, py - 1)) - v(px - 1, py + 1)) + v(px - 1, py - 1)
        ) * _QUARTER
        det = dxx * dyy - dxy * dxy
        if det == 0:
            return x, y
        ox = (dy * dxy - dx * dyy) / det
        oy = (dx * dxy - dy * dxx) / det
        return finite_or_unmoved((x + ox, y + oy), (x, y))


def taylor_refine(heatmaps, preds, kernel):
    """The "unbiased" refinement: smooth, floor at 1e-10, logf, one Newton step per keypoint."""
    smoothed = gaussian_blur(heatmaps, kernel)
    with np.errstate(invalid="ignore"):
        logs = logf(np.where(smoothed < _LOG_FLOOR, _LOG_FLOOR, smoothed))
    refined = as_f32(preds)
    n_samples, channels = refined.shape[:2]
    for n in range(n_samples):
        for k in range(channels):
            refined[n, k] = taylor_step(logs[n, k], *refined[n, k])
    return refined


def post_dark_udp(coords, heatmaps, kernel):
    """DARK-UDP: mirrored smoothing without margin, clip to [0.001, 50], logf, a replicated
    one-pixel border and one guarded Newton step per keypoint from the seven-value stencil."""
    refined = as_f32(coords)
    hm = as_f32(heatmaps)
    n_heatmaps, channels, h, w = hm.shape
    n_coords = refined.shape[0]
    if n_coords == 0 or channels == 0 or h * w == 0:
        return refined
    for b in range(n_heatmaps):
        for k in range(channels):
            hm[b, k] = blur(hm[b, k], kernel)
    with np.errstate(invalid="ignore"):
        raised = np.where(hm < _UDP_LOWEST, _UDP_LOWEST, hm)
        clipped = np.where(hm > _UDP_HIGHEST, _UDP_HIGHEST, raised)
    bordered = np.pad(logf(clipped), ((0, 0), (0, 0), (1, 1), (1, 1)), mode="edge")
    for n in range(n_coords):
        b = 0 if n_heatmaps == 1 else n
        for k in range(channels):
            x, y = refined[n, k, 0], refined[n, k, 1]
            px = min(max(int(x) + 1, 1), w)
            py = min(max(int(y) + 1, 1), h)
            log = bordered[b, k]
            c = log[py, px]
            right, left = log[py, px + 1], log[py, px - 1]
            below, above = log[py + 1, px], log[py - 1, px]
            below_right, above_left = log[py + 1, px + 1], log[py - 1, px - 1]
            with np.errstate(all="ignore"):
                dx = (right - left) * _HALF
                dy = (below - above) * _HALF
                dxx = (right - _TWO * c) + left
                dyy = (below - _TWO * c) + above
                dxy = (below_right - right - below + c + c - left - above + above_left) * _HALF
                a = dxx + _UDP_EPSILON
                d = dyy + _UDP_EPSILON
                det = a * d - dxy * dxy
                if abs(det) < _UDP_SMALLEST_DETERMINANT:
                    det = _UDP_SMALLEST_DETERMINANT if det >= 0 else -_UDP_SMALLEST_DETERMINANT
                i_xx = d / det
                i_yy = a / det
                i_xy = (-dxy) / det
                refined[n, k, :2] = finite_or_unmoved(
                    (x - (i_xx * dx + i_xy * dy), y - (i_xy * dx + i_yy * dy)), (x, y)
                )
    return refined


def decode_combined_target(heatmaps, kernel, valid_radius_factor):
    """Combined target: channel 3j is keypoint j's heat map, 3j + 1 and 3j + 2 its x and y offset
    maps; leftover channels past the last complete triple are ignored. Heat channels are smoothed
    with 2 * kernel + 1, offset maps with kernel, both mirrored and unscaled; each peak moves by
    valid_radius times the offsets at its pixel. Returns (preds in heatmap pixels, maxvals)."""
    hm = as_f32(heatmaps)
    n_samples, channels, h, w = hm.shape
    keypoints = channels // 3
    if h * w > 0:
        for n in range(n_samples):
            for k in range(3 * keypoints):
                hm[n, k] = blur(hm[n, k], 2 * kernel + 1 if k % 3 == 0 else kernel)
    valid_radius = F32(h) * F32(valid_radius_factor)
    with np.errstate(all="ignore"):
        x_offsets = (valid_radius * hm[:, 1 : 3 * keypoints : 3]).ravel()
        y_offsets = (valid_radius * hm[:, 2 : 3 * keypoints : 3]).ravel()
    preds, maxvals = get_max_preds(hm[:, 0 : 3 * keypoints : 3])
    if n_samples > 0 and channels > 2:
        for n in range(n_samples):
            for j in range(keypoints):
                x, y = preds[n, j]
                idx = int(x) + w * int(y) + (n * keypoints + j) * h * w
                if idx < 0:
                    continue
                with np.errstate(all="ignore"):
                    moved_x = x_offsets[idx] + x if idx < x_offsets.size else x
                    moved_y = y_offsets[idx] + y if idx < y_offsets.size else y
                preds[n, j] = finite_or_unmoved((moved_x, moved_y), (x, y))
    return preds, maxvals


def decode(heatmaps, center, scale, **options):
    """(preds, maxvals) of keypoints_from_heatmaps for an accepted combination of options."""
    unknown = set(options) - set(DEFAULTS)
    if unknown:
        raise TypeError(f"decode() takes the options of keypoints_from_heatmaps, got {unknown}")
    options = {**DEFAULTS, **options}
    unbiased, post_process, kernel = options["unbiased"], options["post_process"], options["kernel"]
    valid_radius_factor, use_udp = options["valid_radius_factor"], options["use_udp"]
    target_type = options["target_type"]
    heatmaps = as_f32(heatmaps)
    _, _, h, w = heatmaps.shape
    if unbiased and post_process == "default":
        post_process = "unbiased"
    megvii = not use_udp and post_process == "megvii"
    if use_udp:
        kind = target_type.encode("ascii").lower()
        if kind == b"gaussianheatmap":
            preds, maxvals = get_max_preds(heatmaps)
            preds = post_dark_udp(preds, heatmaps, kernel)
        elif kind == b"combinedtarget":
            preds, maxvals = decode_combined_target(heatmaps, kernel, valid_radius_factor)
        else:
            raise ValueError(f"the model decodes no target type {target_type!r}")
    else:
        if megvii:
            heatmaps = gaussian_blur(heatmaps, kernel)
        preds, maxvals = get_max_preds(heatmaps)
        if post_process == "unbiased":
            preds = taylor_refine(heatmaps, preds, kernel)
        elif post_process not in ("null", ""):
            preds = quarter_shift(heatmaps, preds, megvii)
    preds = transform_batch(preds, center, scale, (w, h), use_udp)
    if megvii:
        maxvals = megvii_scores(maxvals)
    return preds, maxvals


def random_kernel(rng):
    """Mostly an odd kernel of 1 to 31, now and then one of the widest."""
    if rng.random() < 0.1:
        return int(rng.choice([51, 101]))
    return int(rng.integers(0, 16)) * 2 + 1


def random_shape(rng, max_channels=6):
    """[N, K, H, W], a third of the time with tiny planes (sides 1 to 5), where most kernels are
    wider than the heatmap and every peak lies near a border."""
    side = (1, 6) if rng.random() < 1 / 3 else (6, 33)
    return (
        int(rng.integers(1, 4)),
        int(rng.integers(1, max_channels + 1)),
        int(rng.integers(*side)),
        int(rng.integers(*side)),
    )


def random_heatmaps(rng, shape, sprinkle=False, offset_maps=False):
    """Heatmaps that reach the decoders' decision boundaries: Gaussian blobs of very different
    heights centred anywhere up to a pixel outside the plane, planes at or below zero, planes of a
    few repeated levels (ties) and noise. With `sprinkle`, a few values become NaN or +-inf. With
    `offset_maps`, channels 3j + 1 and 3j + 2 hold offsets in [-1, 1] as a combined target has."""
    n_samples, channels, h, w = shape
    rows, columns = np.mgrid[0:h, 0:w]
    heatmaps = np.empty(shape, dtype=np.float32)
    for n in range(n_samples):
        for k in range(channels):
            if offset_maps and k % 3 != 0:
                plane = rng.uniform(-1, 1, (h, w))
            else:
                kind = rng.integers(0, 8)
                if kind == 0:
                    plane = np.full((h, w), -rng.integers(0, 2) * rng.random())
                elif kind == 1:
                    plane = rng.integers(0, 3, (h, w)) * 0.5
                elif kind == 2:
                    plane = rng.normal(0, 1, (h, w))
                else:
                    cx, cy = rng.uniform(-1, w), rng.uniform(-1, h)
                    sigma = rng.uniform(0.5, 4)
                    height = 10.0 ** rng.uniform(-4, 2.5)
                    squared = (columns - cx) ** 2 + (rows - cy) ** 2
                    plane = height * np.exp(-squared / (2 * sigma**2))
                    plane += rng.normal(0, 1e-3 * height, (h, w))
            heatmaps[n, k] = plane
    if sprinkle and heatmaps.size:
        spots = rng.integers(0, heatmaps.size, 1 + heatmaps.size // 1000)
        specials = np.array([np.nan, np.inf, -np.inf], np.float32)
        heatmaps.ravel()[spots] = rng.choice(specials, spots.size)
    return heatmaps


def random_center_scale(rng, n_samples):
    center = rng.uniform(0, 500, (n_samples, 2)).astype(np.float32)
    scale = rng.uniform(0.2, 3, (n_samples, 2)).astype(np.float32)
    return center, scale


def gaussian_blobs(rng, count, width, height, sigma):
    """One noise-free blob per channel at a random sub-pixel centre well inside the plane."""
    centres = rng.uniform([8, 8], [width - 8, height - 8], (count, 2))
    rows, columns = np.mgrid[0:height, 0:width]
    blobs = [
        np.exp(-((columns - cx) ** 2 + (rows - cy) ** 2) / (2 * sigma**2)) for cx, cy in centres
    ]
    return np.stack(blobs)[None].astype(np.float32), centres


def pixel_frame(width, height, use_udp=False):
    """center and scale [1, 2] that map heatmap pixels onto image coordinates of the same value
    (to within a float step of the factor)."""
    extent = np.array([width, height], np.float64) - (1 if use_udp else 0)
    return (extent[None] / 2).astype(np.float32), (extent[None] / 200).astype(np.float32)


def run_module(heatmaps, center, scale, **options):
    """keypoints_from_heatmaps on NumPy arrays; returns (preds, maxvals) as NumPy arrays."""
    inputs = [torch.from_numpy(as_f32(a)) for a in (heatmaps, center, scale)]
    return tuple(t.numpy() for t in peakwise.keypoints_from_heatmaps(*inputs, **options))


def assert_matches_reference(heatmaps, center, scale, case="", **options):
    """The module's (preds, maxvals) equal the model's bit for bit, and the inputs are intact."""
    inputs = [torch.from_numpy(as_f32(a)) for a in (heatmaps, center, scale)]
    untouched = [t.clone() for t in inputs]
    preds, maxvals = peakwise.keypoints_from_heatmaps(*inputs, **options)
    for name, tensor, copy in zip(("heatmaps", "center", "scale"), inputs, untouched):
        assert_same_bits(tensor, copy, f"{name} after the call")
    expected_preds, expected_maxvals = decode(heatmaps, center, scale, **options)
    assert_same_results((preds, maxvals), (expected_preds, expected_maxvals), f"{case} {options}")
