# SPDX-License-Identifier: Apache-2.0
"""The modes that smooth before they refine: "megvii" and the Taylor refinement ("unbiased", or
unbiased=True with "default"), compared bit for bit with the NumPy model; the kernel rules of
every mode, the UDP ones included; the sub-pixel accuracy that the Taylor refinement exists for."""

import contextlib

import numpy as np
import pytest
from modes import modes
from reference import assert_same_results
from reference_refinements import (
    assert_matches_reference, gaussian_blobs, pixel_frame, random_center_scale, random_heatmaps,
    random_kernel, random_shape, run_module
)



# The UDP modes, which smooth without a margin, have random batches of their own.
@pytest.mark.exactness
@pytest.mark.parametrize("mode", modes(smooths=True, mirrored=False), ids=str)
def test_random_batches_match_reference(mode):
    options = mode.options
    rng = np.random.default_rng(sum(map(ord, str(dict(options)))))
    for trial in range(100):
        shape = random_shape(rng)
        kernel = random_kernel(rng)
        heatmaps = random_heatmaps(rng, shape, sprinkle=trial % 5 == 0)
        center, scale = random_center_scale(rng, shape[0])
        assert_matches_reference(
            heatmaps, center, scale, f"trial {trial}, shape {shape}", kernel=kernel, **options
        )


# ---------------------------------------------------------------------------------------------
# The kernel: every smoothing mode takes each odd kernel from 1 to 101 and refuses every other
# int32 value, whatever the shape; the other modes never read it. (Values beyond int32 are refused
# by the argument conversion, with the other arguments of the wrong type.)

KERNEL_MESSAGE = "kernel must be a positive odd number no larger than 101"
INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
ACCEPTED_KERNELS = [1, 3, 11, 99, 101]
REFUSED_KERNELS = [
    # not positive, odd ones included
    0, -1, -3, -101, INT32_MIN + 1, INT32_MIN,
    # even
    2, 10, 100, 102, INT32_MAX - 1,
    # odd, above 101
    103, 105, 1001, 2**30 + 1, INT32_MAX,
]
# Shapes that give the kernel every chance to be skipped: real planes, empty batches, empty
# planes, planes narrower than one pixel of the widest kernel, single rows and columns.
KERNEL_SHAPES = [(2, 6, 20, 17), (1, 2, 9, 9), (2, 2, 4, 4), (2, 3, 6, 5), (1, 1, 1, 1),
                 (1, 3, 1, 1), (2, 3, 1, 6), (1, 2, 6, 1), (0, 3, 8, 8), (0, 3, 6, 5),
                 (2, 0, 8, 8), (2, 3, 0, 5), (1, 2, 0, 9), (1, 3, 0, 5), (2, 3, 5, 0), (2, 6, 5, 0)]


@pytest.mark.exactness
@pytest.mark.parametrize("kernel", ACCEPTED_KERNELS)
@pytest.mark.parametrize("mode", modes(smooths=True), ids=str)
def test_accepted_kernels_match_reference(mode, kernel):
    rng = np.random.default_rng(kernel)
    for shape in KERNEL_SHAPES:
        heatmaps = random_heatmaps(rng, shape, offset_maps=mode.combined)
        center, scale = random_center_scale(rng, shape[0])
        assert_matches_reference(
            heatmaps, center, scale, f"shape {shape}", kernel=kernel, **mode.options
        )


def refusal(shape, **options):
    """The message of the ValueError a call on ones of `shape` raises, or None if it decodes."""
    heatmaps = np.ones(shape, dtype=np.float32)
    center, scale = np.zeros((shape[0], 2), np.float32), np.ones((shape[0], 2), np.float32)
    try:
        run_module(heatmaps, center, scale, **options)
    except ValueError as error:
        return str(error)
    return None


@pytest.mark.parametrize("kernel", REFUSED_KERNELS)
def test_kernel_that_cannot_smooth_is_refused(kernel):
    expected = f"{KERNEL_MESSAGE}, got {kernel}"
    wrong = [
        (str(mode), shape, got)
        for mode in modes(smooths=True)
        for shape in KERNEL_SHAPES
        if (got := refusal(shape, kernel=kernel, **mode.options)) != expected
    ]
    assert not wrong, wrong


@pytest.mark.parametrize("mode", modes(smooths=False), ids=str)
def test_modes_without_smoothing_ignore_the_kernel(mode):
    rng = np.random.default_rng(7)
    heatmaps = random_heatmaps(rng, (2, 3, 5, 4), sprinkle=True)
    center, scale = random_center_scale(rng, 2)
    expected = run_module(heatmaps, center, scale, **mode.options)
    for kernel in [INT32_MIN, -3, 0, 2, 102, 2**30, INT32_MAX]:
        got = run_module(heatmaps, center, scale, kernel=kernel, **mode.options)
        assert_same_results(got, expected, f"kernel {kernel}")


# ---------------------------------------------------------------------------------------------
# The unbiased flag and the accuracy of the Taylor refinement


@pytest.mark.parametrize(
    "options, same_as, warning",
    [
        (dict(unbiased=True), dict(post_process="unbiased"), None),
        (dict(unbiased=True, post_process="unbiased"), dict(post_process="unbiased"), None),
        # Only the exact spelling is rewritten: "Default" keeps the quarter-pixel shift, and
        # names no mode.
        (dict(unbiased=True, post_process="Default"), dict(post_process="default"),
         "post_process='Default' names no mode"),
    ],
    ids=["default", "unbiased", "Default"],
)
def test_unbiased_flag_rewrites_only_exact_default(options, same_as, warning):
    rng = np.random.default_rng(11)
    heatmaps = random_heatmaps(rng, (3, 5, 24, 20))
    center, scale = random_center_scale(rng, 3)
    with pytest.warns(UserWarning, match=warning) if warning else contextlib.nullcontext():
        got = run_module(heatmaps, center, scale, kernel=7, **options)
    expected = run_module(heatmaps, center, scale, kernel=7, **same_as)
    assert_same_results(got, expected)


def test_taylor_step_needs_two_pixels_to_every_border():
    # Channel k holds one blob whose peak lies in column k, 0.3 px left of the blob's centre; the
    # plane is taller than wide, so that a width rule taken from the height shows.
    width, height = 9, 12
    rows, columns = np.mgrid[0:height, 0:width]
    heatmaps = np.stack(
        [np.exp(-((columns - k - 0.3) ** 2 + (rows - 6.2) ** 2) / 4) for k in range(width)]
    )[None].astype(np.float32)
    preds, _ = run_module(heatmaps, *pixel_frame(width, height), post_process="unbiased", kernel=1)
    moved = np.abs(preds[0, :, 0] - np.arange(width)) > 0.1
    assert moved.tolist() == [2 <= k <= width - 3 for k in range(width)]


def test_unbiased_recovers_subpixel_centres_far_better_than_quarter_shift():
    width, height = 48, 64
    heatmaps, centres = gaussian_blobs(np.random.default_rng(3), 32, width, height, sigma=2.0)

    def mean_error(post_process):
        preds, _ = run_module(
            heatmaps, *pixel_frame(width, height), post_process=post_process, kernel=11
        )
        return np.linalg.norm(preds[0] - centres, axis=1).mean()

    unbiased, default = mean_error("unbiased"), mean_error("default")
    assert unbiased < 0.01 and unbiased < default / 10, (unbiased, default)
