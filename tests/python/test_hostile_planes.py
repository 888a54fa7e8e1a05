# SPDX-License-Identifier: Apache-2.0
"""Hostile heatmap values in every mode: no refinement makes a keypoint's coordinates NaN or
infinite, a keypoint that is not found follows the README's rule, non-finite centers and scales
decode as the model's transform does, and heatmaps one pixel wide or high under UDP map that axis
to the crop's centre."""

import numpy as np
import pytest

import reference as ref
import reference_refinements as model
from modes import SELECTIONS, modes

# Every case compares the module with the model, in the same process.
pytestmark = pytest.mark.exactness

F32 = np.float32
NAN, INF = F32(np.nan), F32(np.inf)
HEIGHT, WIDTH = 9, 8


def blob(cx=3.6, cy=4.3):
    rows, columns = np.mgrid[0:HEIGHT, 0:WIDTH]
    return np.exp(-((columns - cx) ** 2 + (rows - cy) ** 2) / 2).astype(np.float32)


def with_values(plane, **where):
    """plane with value v at (row, column) for each keyword r<row>_<column>=v."""
    plane = plane.copy()
    for spot, value in where.items():
        row, column = (int(i) for i in spot[1:].split("_"))
        plane[row, column] = value
    return plane


def scattered_nan():
    plane = blob()
    plane.ravel()[::5] = NAN
    return plane


def checkerboard(even, odd):
    return np.where(np.indices((HEIGHT, WIDTH)).sum(0) % 2 == 0, even, odd).astype(np.float32)


def ramp_with_nan_and_infinities():
    plane = np.arange(HEIGHT * WIDTH, dtype=np.float32).reshape(HEIGHT, WIDTH) / F32(4)
    return with_values(plane, r0_0=NAN, r1_3=INF, r2_2=-INF, r8_7=NAN)


# Each plane is used as a heat channel and as both offset maps of a combined target.
HOSTILE_PLANES = {
    "one-nan-beside-the-peak": with_values(blob(), r4_5=NAN),
    "scattered-nan": scattered_nan(),
    "one-plus-inf-near-the-peak": with_values(blob(), r5_3=INF),
    "one-minus-inf-at-the-peak": with_values(blob(), r4_4=-INF),
    "near-the-float-limit": blob() * F32(3e38),
    "all-equal": np.full((HEIGHT, WIDTH), F32(0.5)),
    "all-negative": -(blob() + F32(0.1)),
    "zeros": np.zeros((HEIGHT, WIDTH), np.float32),
    "all-nan": np.full((HEIGHT, WIDTH), NAN),
    "all-plus-inf": np.full((HEIGHT, WIDTH), INF),
    "all-minus-inf": np.full((HEIGHT, WIDTH), -INF),
    "nan-and-plus-inf": checkerboard(NAN, INF),
    "nan-and-minus-inf": checkerboard(NAN, -INF),
    "ramp-with-nan-and-infinities": ramp_with_nan_and_infinities(),
    "all-float-max": np.full((HEIGHT, WIDTH), np.finfo(np.float32).max),
    "all-smallest-subnormal": np.full((HEIGHT, WIDTH), np.finfo(np.float32).smallest_subnormal),
}


def hostile_batch(plane):
    """Two samples of six channels, read as six keypoints or as two combined-target triples: the
    hostile plane as a heat channel with ordinary offsets, and an ordinary heat channel with the
    hostile plane as both offset maps; the second sample holds the hostile plane everywhere."""
    offsets = np.linspace(-1, 1, HEIGHT * WIDTH, dtype=np.float32).reshape(HEIGHT, WIDTH)
    first = [plane, offsets, offsets[::-1], blob(5.2, 2.7), plane, plane]
    return np.stack([np.stack(first), np.stack([plane] * 6)])


@pytest.mark.parametrize("plane", HOSTILE_PLANES.values(), ids=HOSTILE_PLANES.keys())
@pytest.mark.parametrize("mode", SELECTIONS, ids=str)
def test_hostile_planes_give_finite_keypoints_or_the_no_keypoint_rule(mode, plane):
    heatmaps = hostile_batch(plane)
    use_udp = mode.options.get("use_udp", False)
    # A frame that maps heatmap pixels onto equal image coordinates, so that a coordinate the
    # refinement moved far stays finite through the transform.
    center, scale = (np.repeat(a, 2, axis=0) for a in pixel_frame(use_udp))
    options = {**mode.options, "kernel": 3}
    model.assert_matches_reference(heatmaps, center, scale, **options)

    preds, maxvals = model.run_module(heatmaps, center, scale, **options)
    assert not np.isnan(maxvals).any()
    assert np.isfinite(preds).all(), preds
    # A score of 0 or less (0.5 or less after the megvii rescale): nothing was found, and outside
    # the UDP modes, whose refinements still move it, the keypoint lies at (-1, -1) transformed.
    not_found = maxvals[..., 0] <= (0.5 if mode.name == "megvii" else 0)
    if not use_udp:
        for n, k in zip(*np.nonzero(not_found)):
            expected = ref.transform_preds([[-1, -1]], center[n], scale[n], (WIDTH, HEIGHT), False)
            ref.assert_same_bits(preds[n, k], expected[0], f"keypoint {(n, k)} not found")


@pytest.mark.parametrize("plane", HOSTILE_PLANES.values(), ids=HOSTILE_PLANES.keys())
@pytest.mark.parametrize("mode", SELECTIONS, ids=str)
def test_non_finite_centers_and_scales_decode_like_the_model(mode, plane):
    # The transform follows IEEE arithmetic: a NaN or infinite center or scale is not refused, and
    # gives what the model's formula gives.
    center = np.array([[10, 20], [NAN, INF]], np.float32)
    scale = np.array([[1, 1], [1, -INF]], np.float32)
    model.assert_matches_reference(hostile_batch(plane), center, scale, **mode.options, kernel=3)


def pixel_frame(use_udp):
    return model.pixel_frame(WIDTH, HEIGHT, use_udp)


# ---------------------------------------------------------------------------------------------
# UDP on heatmaps one pixel wide or high

@pytest.mark.parametrize("height, width", [(1, 40), (40, 1), (1, 1)])
@pytest.mark.parametrize("mode", modes(mirrored=True), ids=str)
def test_udp_maps_a_one_pixel_axis_to_the_crop_centre(mode, height, width):
    plane = np.zeros((height, width), np.float32)
    plane.ravel()[min(17, plane.size - 1)] = 1.0
    channels = [plane, np.full_like(plane, 0.25), np.full_like(plane, -0.5)] if mode.combined else [plane]
    heatmaps = np.stack(channels)[None]
    center = np.array([[102.5, 64.0]], np.float32)
    scale = np.array([[0.75, 1.25]], np.float32)
    options = {**mode.options, "kernel": 3}
    model.assert_matches_reference(heatmaps, center, scale, **options)

    preds, maxvals = model.run_module(heatmaps, center, scale, **options)
    assert maxvals[0, 0, 0] > 0 and np.isfinite(preds).all(), preds
    if width == 1:
        assert preds[0, 0, 0] == center[0, 0]
    if height == 1:
        assert preds[0, 0, 1] == center[0, 1]
