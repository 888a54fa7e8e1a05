# SPDX-License-Identifier: Apache-2.0
"""The unbiased-data-processing modes: DARK-UDP refinement ("GaussianHeatmap") and combined-target
decoding ("CombinedTarget"), compared bit for bit with the NumPy model, with the UDP transform's
worked examples, the offset scale, the channels past the last complete triple, the target type's
spelling rules and the sub-pixel accuracy of DARK-UDP."""

import numpy as np
import pytest

from modes import modes
from reference import assert_same_bits, assert_same_results, transform_preds
from reference_refinements import (
    assert_matches_reference, gaussian_blobs, pixel_frame, random_center_scale, random_heatmaps,
    random_kernel, random_shape, run_module
)

TARGET_TYPE_MESSAGE = "target_type must be 'GaussianHeatmap' or 'CombinedTarget'"


def random_case(rng, name):
    return "".join(c.upper() if rng.random() < 0.5 else c.lower() for c in name)


@pytest.mark.exactness
@pytest.mark.parametrize("mode", modes(mirrored=True), ids=str)
def test_random_batches_match_reference(mode):
    combined = mode.combined
    target_type = mode.target_type
    rng = np.random.default_rng(sum(map(ord, target_type)))
    for trial in range(100):
        shape = random_shape(rng, max_channels=10 if combined else 6)
        heatmaps = random_heatmaps(rng, shape, sprinkle=trial % 5 == 0, offset_maps=combined)
        center, scale = random_center_scale(rng, shape[0])
        # post_process and the unbiased flag play no part once use_udp is set.
        post_process = str(rng.choice(["default", "unbiased", "null", "", "other"]))
        options = dict(
            use_udp=True,
            target_type=random_case(rng, target_type),
            kernel=random_kernel(rng),
            valid_radius_factor=float(rng.choice([0.0546875, 0.0, rng.uniform(-0.2, 0.5)])),
            post_process=post_process,
            unbiased=post_process not in ("null", "") and bool(rng.integers(0, 2)),
        )
        case = f"trial {trial}, shape {shape}"
        assert_matches_reference(heatmaps, center, scale, case, **options)


@pytest.mark.parametrize("target_type", [mode.target_type for mode in modes(mirrored=True)])
@pytest.mark.parametrize(
    "spelling",
    [str.upper, str.lower, lambda name: name.swapcase()],
    ids=["upper", "lower", "swapped"],
)
def test_target_type_in_any_letter_case_decodes_alike(target_type, spelling):
    rng = np.random.default_rng(2)
    heatmaps = random_heatmaps(rng, (2, 6, 16, 12), offset_maps=True)
    center, scale = random_center_scale(rng, 2)
    got = run_module(heatmaps, center, scale, use_udp=True, target_type=spelling(target_type))
    expected = run_module(heatmaps, center, scale, use_udp=True, target_type=target_type)
    assert_same_results(got, expected)


# Values that only resemble a target type name, and how the message shows them. The name is
# compared byte by byte after ASCII lower-casing, so neither a locale's case rules nor a decoder of
# the bytes may make one match; the message stays printable whatever the bytes.
REFUSED_TARGET_TYPES = [
    ("trailing-blank", "GaussianHeatmap ", "'GaussianHeatmap '"),
    ("leading-blank", " CombinedTarget", "' CombinedTarget'"),
    ("shortened", "Gaussian", "'Gaussian'"),
    ("plural", "CombinedTargets", "'CombinedTargets'"),
    ("snake-case", "gaussian_heatmap", "'gaussian_heatmap'"),
    ("empty", "", "''"),
    ("dotted-capital-i", "GAUSS\u0130ANHEATMAP", r"'GAUSS\xc4\xb0ANHEATMAP'"),
    ("dotless-i", "gaussıanheatmap", r"'gauss\xc4\xb1anheatmap'"),
    ("embedded-nul", "CombinedTarget\0", r"'CombinedTarget\x00'"),
    ("bytes-not-utf8", b"\xffCombinedTarget", r"'\xffCombinedTarget'"),
    ("quote-and-backslash", "Combined'Target\\", r"'Combined\'Target\\'"),
    ("control-character", "Gaussian\tHeatmap", r"'Gaussian\x09Heatmap'"),
    # DEL is the one control character above the printable range.
    ("delete-character", "Gauss\x7f", r"'Gauss\x7f'"),
    ("tilde-is-printable", "Gauss~", "'Gauss~'"),
]


@pytest.mark.parametrize(
    "target_type, shown",
    [pytest.param(value, shown, id=case) for case, value, shown in REFUSED_TARGET_TYPES],
)
def test_other_target_type_is_refused_under_udp(target_type, shown):
    heatmaps = np.ones((1, 3, 5, 5), np.float32)
    center, scale = pixel_frame(5, 5)
    with pytest.raises(ValueError) as caught:
        run_module(heatmaps, center, scale, use_udp=True, target_type=target_type)
    assert str(caught.value) == f"{TARGET_TYPE_MESSAGE}, got {shown}"


@pytest.mark.parametrize(
    "pixel, expected",
    [((0, 0), (0, 50)), ((12, 16), (60, 114)), ((20, 25), (100, 150)), ((40, 50), (200, 250))],
    ids=["0,0", "12,16", "20,25", "40,50"],
)
def test_udp_transform_worked_examples(pixel, expected):
    # A one-hot heat channel keeps its peak pixel through smoothing, and a factor of 0 turns every
    # offset into 0, so the combined target hands the peak pixel itself to the transform.
    heatmaps = np.zeros((1, 3, 51, 41), np.float32)
    heatmaps[0, 0, pixel[1], pixel[0]] = 1
    center, scale = np.array([[100, 150]], np.float32), np.ones((1, 2), np.float32)
    preds, maxvals = run_module(
        heatmaps, center, scale, use_udp=True, target_type="CombinedTarget", valid_radius_factor=0
    )
    assert preds.tolist() == [[list(expected)]]
    assert 0 < maxvals[0, 0, 0] < 1
    # The model's transform, which every bit-for-bit comparison relies on, gives the same points.
    modelled = transform_preds(np.array([pixel], np.float32), center[0], scale[0], (41, 51), True)
    assert_same_bits(modelled, np.array([expected], np.float32))


def test_offsets_move_peak_by_valid_radius_times_offset():
    # H = 64 and the default factor give a valid radius of 3.5 pixels; kernel 1 leaves the
    # offset maps as they are and smooths the heat channel with size 3, which keeps its peak.
    width, height = 41, 64
    heatmaps = np.zeros((1, 3, height, width), np.float32)
    heatmaps[0, 0, 20, 10] = 1
    heatmaps[0, 1] = 0.5
    heatmaps[0, 2] = -0.25
    preds, _ = run_module(
        heatmaps, *pixel_frame(width, height, use_udp=True),
        use_udp=True, target_type="CombinedTarget", kernel=1,
    )
    np.testing.assert_allclose(preds[0, 0], [10 + 1.75, 20 - 0.875], atol=1e-4)


@pytest.mark.parametrize("channels", [4, 5, 7, 8])
def test_channels_past_last_complete_triple_are_ignored(channels):
    rng = np.random.default_rng(channels)
    triples = channels // 3 * 3
    heatmaps = random_heatmaps(rng, (3, channels, 12, 10), offset_maps=True)
    heatmaps[:, triples:] = np.nan
    center, scale = random_center_scale(rng, 3)
    options = dict(use_udp=True, target_type="CombinedTarget", kernel=5, valid_radius_factor=0.5)
    got = run_module(heatmaps, center, scale, **options)
    expected = run_module(np.ascontiguousarray(heatmaps[:, :triples]), center, scale, **options)
    assert_same_results(got, expected)


def test_dark_udp_recovers_subpixel_centres():
    width, height = 48, 64
    heatmaps, centres = gaussian_blobs(np.random.default_rng(4), 32, width, height, sigma=2.0)
    preds, _ = run_module(
        heatmaps, *pixel_frame(width, height, use_udp=True), use_udp=True, kernel=11
    )
    errors = np.linalg.norm(preds[0] - centres, axis=1)
    integer_peak_errors = np.linalg.norm(np.round(centres) - centres, axis=1)
    assert errors.mean() < 0.01 and errors.mean() < integer_peak_errors.mean() / 10


def test_dark_udp_determinant_guard_bounds_the_step():
    # Logs 0, C, C along x with C = logf(1 + eps) = eps - 2^-47, equal rows: the x-curvature plus
    # epsilon is 2^-47 and the determinant about 1e-21, which the guard raises to 1e-15.
    one_up = np.nextafter(np.float32(1), np.float32(2))
    heatmaps = np.array([[[[1, one_up, one_up]] * 2]], np.float32)
    center, scale = pixel_frame(3, 2, use_udp=True)
    assert_matches_reference(heatmaps, center, scale, use_udp=True, kernel=1)
    preds, _ = run_module(heatmaps, center, scale, use_udp=True, kernel=1)
    assert -7 < preds[0, 0, 0] < -6 and preds[0, 0, 1] == 0
