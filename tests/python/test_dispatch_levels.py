# SPDX-License-Identifier: Apache-2.0
"""The dispatch levels that the exactness suites run under (support/dispatch_levels.py) really
change the path OpenCV takes: a level whose feature OpenCV no longer knows by that name would
otherwise run the native path again and prove nothing."""

import pytest

from support.dispatch_levels import (BLUR_BITS_FEATURE, NATIVE, Level, LevelError, check_level,
                                     levels)


@pytest.fixture(scope="module")
def probed():
    return [(level, check_level(level)) for level in levels()]


def test_each_level_switches_off_one_more_group_of_features_and_nothing_else(probed):
    (native, native_probe), *lower = probed
    assert native == NATIVE
    above = native_probe.available
    for level, seen in lower:
        assert seen.available == native_probe.available - set(level.disabled), level
        assert seen.available < above, f"{level.name} takes the path of the level above it"
        above = seen.available


def test_the_level_without_avx2_smooths_with_other_bits_than_the_level_above(probed):
    # OpenCV's float blur has code of its own for AVX2 and for the baseline; the levels between
    # change only the flags its dispatch reads.
    steps = [(level, upper, lower) for (_, upper), (level, lower) in zip(probed, probed[1:])
             if BLUR_BITS_FEATURE in upper.available - lower.available]
    if not steps:
        pytest.skip(f"this CPU has no {BLUR_BITS_FEATURE} level")
    for level, upper, lower in steps:
        assert lower.blur_digest != upper.blur_digest, level.name


@pytest.mark.parametrize("disabled", [("NO_SUCH_FEATURE",), ("AVX2", "AVX_TWO")])
def test_a_feature_name_opencv_does_not_know_fails_the_level(disabled):
    with pytest.raises(LevelError, match="unknown CPU feature"):
        check_level(Level("renamed", disabled))
