# SPDX-License-Identifier: Apache-2.0
"""Slow, plainly written float32 model of the peak search, the coordinate transform, the
quarter-pixel shift and the megvii score rescale, and the bit-for-bit comparison of results. The
one decoder of every mode built from them is decode() in reference_refinements.py.

Every operation is on np.float32 values with np.float32 constants, in the order the decoder
uses, so its results can be compared with the module's bit for bit (see assert_same_bits). Like
the model of the refinements (reference_refinements.py, whose docstring names the tests that check
the rules on their own), it follows the decoder step for step: it catches faults of the fast
paths, not a wrong rule.
"""

import numpy as np

F32 = np.float32
_QUARTER = F32(0.25)
_HALF = F32(0.5)


def as_f32(array):
    """A float32 NumPy copy of an array or a CPU tensor."""
    if hasattr(array, "detach"):
        array = array.detach().cpu().numpy()
    return np.array(array, dtype=np.float32, copy=True)


def assert_same_bits(actual, expected, what="values"):
    """Shapes equal and every float32 identical in its bits; any two NaNs count as equal."""
    actual = as_f32(actual)
    expected = as_f32(expected)
    assert actual.shape == expected.shape, f"{what}: shape {actual.shape} != {expected.shape}"
    actual_nan = np.isnan(actual)
    expected_nan = np.isnan(expected)
    actual[actual_nan] = 0
    expected[expected_nan] = 0
    differ = (actual_nan != expected_nan) | (actual.view(np.uint32) != expected.view(np.uint32))
    if differ.any():
        where = np.argwhere(differ)[:5]
        shown = ", ".join(
            f"{tuple(int(i) for i in at)}: "
            f"{'nan' if actual_nan[tuple(at)] else repr(actual[tuple(at)])} != "
            f"{'nan' if expected_nan[tuple(at)] else repr(expected[tuple(at)])}"
            for at in where
        )
        raise AssertionError(f"{what}: {int(differ.sum())} of {differ.size} differ; {shown}")


def assert_same_results(actual, expected, what=""):
    """Two (preds, maxvals) results of the module or a model, equal as assert_same_bits compares."""
    assert len(actual) == 2 and len(expected) == 2
    context = f", {what}" if what else ""
    assert_same_bits(actual[0], expected[0], f"preds{context}")
    assert_same_bits(actual[1], expected[1], f"maxvals{context}")


def get_max_preds(heatmaps):
    """Peak of every (n, k) plane: (preds [N, K, 2] as (column, row), maxvals [N, K, 1]).

    The score is the first strictly greatest value in row-major order, NaN never taken, -inf for
    a plane without a usable value; the coordinates are (-1, -1) unless that score is above 0.
    """
    heatmaps = as_f32(heatmaps)
    n, k, h, w = heatmaps.shape
    preds = np.full((n, k, 2), F32(-1), dtype=np.float32)
    maxvals = np.full((n, k, 1), F32(-np.inf), dtype=np.float32)
    if h * w == 0:
        return preds, maxvals
    planes = heatmaps.reshape(n, k, h * w)
    # A NaN never beats the running best, which starts at -inf: it acts exactly like -inf.
    # argmax returns the first occurrence of the maximum, as the strict scan keeps the first.
    searchable = np.where(np.isnan(planes), F32(-np.inf), planes)
    index = np.argmax(searchable, axis=2)
    best = np.take_along_axis(searchable, index[..., None], axis=2)
    maxvals[...] = best
    found = best[..., 0] > 0
    preds[..., 0] = np.where(found, (index % w).astype(np.float32), F32(-1))
    preds[..., 1] = np.where(found, (index // w).astype(np.float32), F32(-1))
    return preds, maxvals


def transform_preds(coords, center, scale, output_size, use_udp):
    """Heatmap pixels [M, 2] to image coordinates for one sample; output_size is (W, H)."""
    coords = as_f32(coords).reshape(-1, 2)
    center = as_f32(center).reshape(2)
    scale = as_f32(scale).reshape(2)
    width, height = F32(output_size[0]), F32(output_size[1])
    sx = scale[0] * F32(200)
    sy = scale[1] * F32(200)
    if use_udp:
        width = width - F32(1)
        height = height - F32(1)
    with np.errstate(divide="ignore", invalid="ignore"):
        fx = sx / width
        fy = sy / height
    hx = sx * _HALF
    hy = sy * _HALF
    out = np.empty_like(coords)
    with np.errstate(invalid="ignore", over="ignore"):
        out[:, 0] = (coords[:, 0] * fx + center[0]) - hx
        out[:, 1] = (coords[:, 1] * fy + center[1]) - hy
    # Under UDP a heatmap one pixel wide (high) puts every x (y) at the crop's centre.
    if use_udp and output_size[0] == 1:
        out[:, 0] = center[0]
    if use_udp and output_size[1] == 1:
        out[:, 1] = center[1]
    return out


def transform_batch(preds, center, scale, output_size, use_udp):
    """transform_preds for every sample n of preds [N, K, 2], with row n of center and scale."""
    preds = as_f32(preds)
    center = as_f32(center)
    scale = as_f32(scale)
    out = np.empty_like(preds)
    for n in range(preds.shape[0]):
        out[n] = transform_preds(preds[n], center[n], scale[n], output_size, use_udp)
    return out


def _quarter_step(difference):
    if difference > 0:
        return _QUARTER
    if difference < 0:
        return -_QUARTER
    return F32(0)  # equal neighbours, or NaN


def quarter_shift(heatmaps, preds, megvii=False):
    """The quarter-pixel shift toward the higher neighbour (and +0.5 more for megvii) of every
    peak that lies strictly inside the border ring of width 2; returns new preds."""
    heatmaps = as_f32(heatmaps)
    shifted = as_f32(preds)
    n_samples, channels, h, w = heatmaps.shape
    for n in range(n_samples):
        for k in range(channels):
            x, y = shifted[n, k]
            if not (np.isfinite(x) and np.isfinite(y)):
                continue
            px, py = int(np.trunc(x)), int(np.trunc(y))
            if not (1 < px < w - 1 and 1 < py < h - 1):
                continue
            plane = heatmaps[n, k]
            with np.errstate(invalid="ignore"):
                dx = plane[py, px + 1] - plane[py, px - 1]
                dy = plane[py + 1, px] - plane[py - 1, px]
            x = x + _quarter_step(dx)
            y = y + _quarter_step(dy)
            if megvii:
                x = x + _HALF
                y = y + _HALF
            shifted[n, k] = (x, y)
    return shifted


def megvii_scores(maxvals):
    """The megvii score rescale, v / 255 + 0.5, of scores from already smoothed heatmaps."""
    with np.errstate(invalid="ignore"):
        return as_f32(maxvals) / F32(255) + _HALF
