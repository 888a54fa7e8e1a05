# SPDX-License-Identifier: Apache-2.0
"""The modes that smooth nothing ("default", "null", "" and unnamed post-processing values),
compared bit for bit with the NumPy reference, plus hand-built heatmaps on the decision
boundaries of the peak search and the quarter-pixel shift, and the worked examples of the plain
transform."""

import contextlib

import numpy as np
import pytest
import torch

import peakwise
import reference as ref
import reference_refinements as model

F32 = np.float32
TINY = np.nextafter(F32(0), F32(1))  # the smallest positive float, a subnormal


def random_batch(rng):
    """Heatmaps with plateaus, ties, NaN, +-inf, signed zeros and all-negative planes, of sizes
    from empty to 12 x 12, and centers and scales with up to two rows more than samples."""
    n = int(rng.integers(0, 4))
    k = int(rng.integers(0, 5))
    h, w = (int(rng.integers(0, 4) if rng.random() < 0.3 else rng.integers(4, 13)) for _ in "hw")
    heatmaps = rng.normal(size=(n, k, h, w)).astype(np.float32)
    per_plane = rng.random((n, k, 1, 1))
    # Quantised planes hold ties and plateaus, at the peak and among its neighbours.
    heatmaps = np.where(per_plane < 0.4, np.round(heatmaps * 2) / F32(2), heatmaps)
    heatmaps = np.where(per_plane > 0.85, -np.abs(heatmaps) - F32(0.5), heatmaps)
    if rng.random() < 0.5:
        special = np.array([np.nan, np.inf, -np.inf, -0.0, 0.0, TINY, -TINY], np.float32)
        sprinkled = rng.random(heatmaps.shape) < 0.08
        heatmaps[sprinkled] = rng.choice(special, size=int(sprinkled.sum()))
    rows = n + int(rng.integers(0, 3))
    center = rng.normal(0, 300, size=(rows, 2)).astype(np.float32)
    scale = rng.uniform(0.05, 5, size=(rows, 2)).astype(np.float32)
    return heatmaps, center, scale


# (post_process, further options that must not change the decoding)
PLAIN_CASES = [
    ("default", {}),
    ("null", {}),
    ("", {}),
    ("xyz", {}),
    ("Default", {"unbiased": True}),  # only exactly "default" is rewritten under unbiased
    ("null ", {}),
    ("NULL", {}),
    ("n\u00fcll", {}),
    # Options that only other modes read: the kernel, the target type, the radius factor.
    ("default", {"kernel": 0, "target_type": "nonsense"}),
    ("null", {"kernel": -5, "valid_radius_factor": 3.0}),
    # Values that come near a name without being one decode like "default".
    (b"\xff\xfe", {}),  # bytes that are not UTF-8
    ("default\0", {}),
    ("\u00e9", {}),
    ("DEFAULT", {}),
    (" default", {}),
    ("x" * 10000, {}),
]


def plain_case_id(post_process, options):
    shown = repr(post_process)
    if len(post_process) > 20:
        shown = f"{post_process[:1]!r}*{len(post_process)}"
    return shown + ("-" + "-".join(options) if options else "")


@pytest.mark.exactness
@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize(
    "post_process, options",
    [pytest.param(p, o, id=plain_case_id(p, o)) for p, o in PLAIN_CASES],
)
def test_random_batches_match_reference(post_process, options, seed):
    spelled = post_process if isinstance(post_process, bytes) else post_process.encode()
    rng = np.random.default_rng([seed, len(options), *spelled])
    # A value that names no mode, and a target type without use_udp, warn as they decode.
    warns = post_process not in ("default", "null", "") or "target_type" in options
    for trial in range(100):
        heatmaps, center, scale = random_batch(rng)
        with pytest.warns(UserWarning, match="so the call decodes as 'default'") if warns \
                else contextlib.nullcontext():
            preds, maxvals = peakwise.keypoints_from_heatmaps(
                torch.from_numpy(heatmaps), torch.from_numpy(center), torch.from_numpy(scale),
                post_process=post_process, **options,
            )
        expected_preds, expected_maxvals = model.decode(heatmaps, center, scale,
                                                         post_process=post_process)
        case = f"trial {trial}, heatmaps {heatmaps.shape}"
        ref.assert_same_bits(preds, expected_preds, f"preds, {case}")
        ref.assert_same_bits(maxvals, expected_maxvals, f"maxvals, {case}")


def plane(height, width, fill=0.0, **points):
    """A height x width plane of `fill` with values at named points "x_y" (column, row)."""
    values = np.full((height, width), fill, np.float32)
    for name, value in points.items():
        x, y = (int(c) for c in name[1:].split("_"))
        values[y, x] = value
    return values


NAN, INF = F32(np.nan), F32(np.inf)

# (case, plane, peak (x, y) or None for (-1, -1), score, quarter shift (dx, dy) under "default")
BOUNDARIES = [
    ("tie-upper-row-wins", plane(5, 6, p4_2=3, p2_3=3), (4, 2), 3, (0, 0)),
    ("tie-left-wins", plane(5, 6, p2_2=3, p4_2=3), (2, 2), 3, (0, 0)),
    ("plateau", plane(5, 6, 1.0), (0, 0), 1, (0, 0)),
    ("column-1-not-shifted", plane(5, 6, p1_2=5, p2_2=4, p1_3=1), (1, 2), 5, (0, 0)),
    ("row-1-not-shifted", plane(5, 6, p2_1=5, p3_1=4, p2_2=4), (2, 1), 5, (0, 0)),
    ("column-and-row-2-shifted", plane(5, 6, p2_2=5, p3_2=4, p2_1=1), (2, 2), 5, (0.25, -0.25)),
    ("last-but-one-shifted", plane(5, 6, p4_3=5, p3_3=2, p4_4=3), (4, 3), 5, (-0.25, 0.25)),
    ("last-column-not-shifted", plane(5, 6, p5_2=5, p4_2=4, p5_3=1), (5, 2), 5, (0, 0)),
    ("last-row-not-shifted", plane(5, 6, p2_4=5, p1_4=4, p2_3=1), (2, 4), 5, (0, 0)),
    ("nan-difference-not-shifted", plane(5, 6, p3_2=5, p2_2=NAN, p4_2=1, p3_3=2), (3, 2), 5,
     (0, 0.25)),
    ("inf-minus-inf-not-shifted", plane(5, 6, p3_2=5, p2_2=-INF, p4_2=-INF, p3_1=1), (3, 2), 5,
     (0, -0.25)),
    ("first-inf-wins", plane(5, 6, p3_2=INF, p4_3=INF, p4_2=1), (3, 2), INF, (0.25, 0)),
    ("nan-skipped", plane(5, 6, p0_0=NAN, p1_0=NAN, p3_2=2, p3_3=1), (3, 2), 2, (0, 0.25)),
    ("only-nan", plane(5, 6, NAN), None, -INF, None),
    ("only-minus-inf", plane(5, 6, -INF), None, -INF, None),
    ("all-negative", plane(5, 6, -3.0, p3_2=-1), None, -1, None),
    ("zeros", plane(5, 6), None, 0, None),
    ("smallest-positive-peak", plane(5, 6, -1.0, p3_2=TINY), (3, 2), TINY, (0, 0)),
    ("largest-negative-peak", plane(5, 6, -1.0, p3_2=-TINY), None, -TINY, None),
    ("negative-zero-first", plane(5, 6, -1.0, p1_1=-0.0, p2_2=0.0), None, -0.0, None),
    ("one-row", plane(1, 6, p3_0=2, p4_0=1), (3, 0), 2, (0, 0)),
    ("one-column", plane(6, 1, p0_3=2, p0_4=1), (0, 3), 2, (0, 0)),
    ("3x3-centre", plane(3, 3, p1_1=2, p2_1=1, p1_2=1), (1, 1), 2, (0, 0)),
    ("4x4-right-higher", plane(4, 4, p2_2=3, p3_2=2, p1_2=1, p2_1=1, p2_3=1), (2, 2), 3, (0.25, 0)),
]


@pytest.mark.parametrize("post_process", ["default", "null"])
@pytest.mark.parametrize(
    "values, peak, score, shift", [pytest.param(*row[1:], id=row[0]) for row in BOUNDARIES]
)
def test_boundary_heatmaps(values, peak, score, shift, post_process):
    height, width = values.shape
    center = np.array([[37.5, -12.25]], np.float32)
    scale = np.array([[0.8, 1.3]], np.float32)
    preds, maxvals = peakwise.keypoints_from_heatmaps(
        torch.from_numpy(values[None, None].copy()), torch.from_numpy(center),
        torch.from_numpy(scale), post_process=post_process,
    )
    if peak is None:
        in_pixels = np.array([-1, -1], np.float32)
    else:
        in_pixels = np.array(peak, np.float32)
        if post_process == "default":
            in_pixels = in_pixels + np.array(shift, np.float32)
    expected = ref.transform_preds(in_pixels[None], center[0], scale[0], (width, height), False)
    ref.assert_same_bits(preds, expected[None], "preds")
    ref.assert_same_bits(maxvals, np.array([[[score]]], np.float32), "maxvals")


def one_hot_channels(points, height, width):
    """One channel per point: a value of 1 at (x, y), or an all-zero plane for None."""
    heatmaps = torch.zeros(1, len(points), height, width)
    for i, point in enumerate(points):
        if point is not None:
            heatmaps[0, i, point[1], point[0]] = 1.0
    return heatmaps


CENTER = np.array([100, 150], np.float32)
SCALE = np.array([1, 1], np.float32)


# The UDP form of the worked examples runs with the UDP modes.
def test_transform_examples_without_udp():
    # (-1, -1), from the all-zero plane, is transformed like any other point.
    points = [(0, 0), (12, 16), (25, 20), None]
    image = np.array([[0, 50], [48, 130], [100, 150], [-4, 45]], np.float32)
    preds, _ = peakwise.keypoints_from_heatmaps(
        one_hot_channels(points, 40, 50), torch.from_numpy(CENTER[None]),
        torch.from_numpy(SCALE[None]), post_process="null",
    )
    ref.assert_same_bits(preds[0], image)
    pixels = np.array([p if p else (-1, -1) for p in points], np.float32)
    ref.assert_same_bits(ref.transform_preds(pixels, CENTER, SCALE, (50, 40), False), image)
