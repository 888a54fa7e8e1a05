# SPDX-License-Identifier: Apache-2.0
"""Calls that decode otherwise than their options suggest decode as they always have, and warn: a
post_process that names no mode, a target type other than "GaussianHeatmap" without use_udp, and a
combined target whose channels are not a multiple of 3. The warning is a UserWarning through the
module's function, torch.ops, and scripted and traced models; Python's filters decide whether it
shows, and turn it into an error. Values that select a mode warn nowhere."""

import inspect
import warnings

import numpy as np
import pytest
import torch

import peakwise
import reference as ref
import reference_refinements as model
from modes import DEFAULTS

# torch 2.14 under Python 3.14 warns that TorchScript may break there; the tests run it anyway.
pytestmark = pytest.mark.filterwarnings(
    r"ignore:`torch\.jit\.\w+` is not supported in Python:FutureWarning")

MODE_VALUES = ("the modes are post_process='default', 'unbiased', 'megvii', 'null' (also ''), and "
               "use_udp=True with target_type='GaussianHeatmap' for 'dark-udp', 'CombinedTarget' "
               "for 'combined-target'")


def unnamed_mode(value):
    return f"post_process={value} names no mode, so the call decodes as 'default'; {MODE_VALUES}"


def unread_target_type(value, mode):
    return (f"target_type={value} is read only with use_udp=True, so the call decodes as "
            f"'{mode}'; {MODE_VALUES}")


# (case, options, the warnings in order, options of the mode the call decodes as)
SILENT_CASES = [
    ("differently cased", dict(post_process="Unbiased"), [unnamed_mode("'Unbiased'")], {}),
    ("misspelt", dict(post_process="unbaised"), [unnamed_mode("'unbaised'")], {}),
    ("a mode's other name", dict(post_process="dark"), [unnamed_mode("'dark'")], {}),
    # The unbiased flag rewrites only "default" itself.
    ("Default with the unbiased flag", dict(post_process="Default", unbiased=True),
     [unnamed_mode("'Default'")], {}),
    # Shown printable, whatever the caller passed.
    ("not ASCII", dict(post_process="\u00fcnbiased"), [unnamed_mode(r"'\xc3\xbcnbiased'")], {}),
    ("combined target without udp", dict(target_type="CombinedTarget"),
     [unread_target_type("'CombinedTarget'", "default")], {}),
    ("unknown target type, megvii", dict(post_process="megvii", target_type="heatmap"),
     [unread_target_type("'heatmap'", "megvii")], dict(post_process="megvii")),
    ("both", dict(post_process="dark", target_type="combinedtarget"),
     [unnamed_mode("'dark'"), unread_target_type("'combinedtarget'", "default")], {}),
]

VALID_CASES = [
    ("default", {}),
    ("null", dict(post_process="null")),
    ("empty", dict(post_process="")),
    ("megvii", dict(post_process="megvii")),
    ("unbiased", dict(post_process="unbiased")),
    ("unbiased flag", dict(unbiased=True)),
    ("Gaussian heatmaps in capitals", dict(target_type="GAUSSIANHEATMAP")),
    ("dark-udp", dict(use_udp=True)),
    ("dark-udp reads no post_process", dict(use_udp=True, post_process="dark")),
    ("dark-udp in lower case", dict(use_udp=True, target_type="gaussianheatmap")),
    ("combined-target", dict(use_udp=True, target_type="CombinedTarget")),
    ("combined-target in mixed case", dict(use_udp=True, target_type="cOMBINEDtARGET",
                                           post_process="Unbiased")),
]


class Decode(torch.nn.Module):
    """The operator with every option an argument of forward."""

    def forward(self, heatmaps: torch.Tensor, center: torch.Tensor, scale: torch.Tensor,
                unbiased: bool, post_process: str, kernel: int, valid_radius_factor: float,
                use_udp: bool, target_type: str):
        return torch.ops.peakwise.keypoints_from_heatmaps(
            heatmaps, center, scale, unbiased, post_process, kernel, valid_radius_factor,
            use_udp, target_type)


class DecodeWith(torch.nn.Module):
    """The operator with options fixed, as a trace records them."""

    def __init__(self, options):
        super().__init__()
        self.options = dict(DEFAULTS, **options)

    def forward(self, heatmaps, center, scale):
        return torch.ops.peakwise.keypoints_from_heatmaps(heatmaps, center, scale,
                                                          *self.options.values())


# Each path makes the call with these inputs and options; a model is made before the call.
def through_function(inputs, options):
    return lambda: peakwise.keypoints_from_heatmaps(*inputs, **options)


def through_torch_ops(inputs, options):
    return lambda: torch.ops.peakwise.keypoints_from_heatmaps(*inputs, **options)


def through_scripted_model(inputs, options):
    scripted = torch.jit.script(Decode())
    return lambda: scripted(*inputs, *dict(DEFAULTS, **options).values())


def through_traced_model(inputs, options):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # the trace makes the call, and warns too
        traced = torch.jit.trace(DecodeWith(options), inputs)
    return lambda: traced(*inputs)


PATHS = {"function": through_function, "torch.ops": through_torch_ops,
         "scripted": through_scripted_model, "traced": through_traced_model}


@pytest.fixture(scope="module")
def inputs():
    rng = np.random.default_rng(26)
    heatmaps = model.random_heatmaps(rng, (2, 6, 9, 8), offset_maps=True)
    center, scale = model.random_center_scale(rng, 2)
    return tuple(torch.from_numpy(array) for array in (heatmaps, center, scale))


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("options, expected, same_as",
                         [pytest.param(*row[1:], id=row[0]) for row in SILENT_CASES])
def test_silent_cases_warn_and_decode_as_before(inputs, path, options, expected, same_as):
    call = PATHS[path](inputs, options)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        preds, maxvals = call()
    messages = [str(warning.message) for warning in caught]
    assert [warning.category for warning in caught] == [UserWarning] * len(expected), messages
    # TorchScript's warnings reach Python through torch's own handler, which appends where in
    # the operator it was raised.
    for message, text in zip(messages, expected):
        assert message == text or message.startswith(text + " (Triggered internally at "), message
    expected_preds, expected_maxvals = peakwise.keypoints_from_heatmaps(*inputs, **same_as)
    ref.assert_same_bits(preds, expected_preds, "preds")
    ref.assert_same_bits(maxvals, expected_maxvals, "maxvals")


@pytest.mark.parametrize("path", PATHS)
def test_the_error_filter_turns_the_warning_into_the_exception(inputs, path):
    call = PATHS[path](inputs, dict(post_process="dark"))
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        with pytest.raises(UserWarning, match="^post_process='dark' names no mode"):
            call()


@pytest.mark.parametrize("path", ["function", "torch.ops"])
def test_every_call_warns_and_the_filters_decide_what_shows(inputs, path):
    call = PATHS[path](inputs, dict(post_process="dark"))
    for action, shown in (("always", 3), ("default", 1)):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter(action)
            for _ in range(3):
                call()
        assert len(caught) == shown, action


def ignored_channels(channels, decoded, last):
    return (f"'combined-target' reads 3 channels per keypoint (its heat map, then its x and y "
            f"offset maps), and heatmaps have {channels} channels: the call decodes {decoded} and "
            f"ignores the last {last}")


COMBINED_TARGET = dict(use_udp=True, target_type="CombinedTarget")


def with_channels_of(inputs, extra):
    """The inputs' 6 channels (two whole triples) and `extra` more."""
    heatmaps, center, scale = inputs
    return torch.cat([heatmaps, heatmaps[:, :extra]], 1), center, scale


# Offset maps left out of a combined target's output: the channels past the last whole triple.
@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("extra, last", [(1, "1 channel"), (2, "2 channels")])
def test_combined_target_warns_of_channels_past_the_last_triple(inputs, path, extra, last):
    call = PATHS[path](with_channels_of(inputs, extra), COMBINED_TARGET)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        preds, maxvals = call()
    messages = [str(warning.message) for warning in caught]
    assert [warning.category for warning in caught] == [UserWarning], messages
    text = ignored_channels(6 + extra, "2 keypoints", last)
    assert messages[0] == text or messages[0].startswith(text + " (Triggered internally at ")
    # Decoded from the whole triples alone.
    expected_preds, expected_maxvals = peakwise.keypoints_from_heatmaps(*inputs, **COMBINED_TARGET)
    ref.assert_same_bits(preds, expected_preds, "preds")
    ref.assert_same_bits(maxvals, expected_maxvals, "maxvals")


@pytest.mark.parametrize("extra, options", [(0, dict(post_process="dark")),
                                            (1, COMBINED_TARGET)], ids=["unnamed", "channels"])
def test_the_function_warns_at_the_callers_line(inputs, extra, options):
    inputs = with_channels_of(inputs, extra)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        line = inspect.currentframe().f_lineno + 1
        peakwise.keypoints_from_heatmaps(*inputs, **options)
    assert (caught[0].filename, caught[0].lineno) == (__file__, line)


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("options", [pytest.param(row[1], id=row[0]) for row in VALID_CASES])
def test_values_that_select_a_mode_warn_nowhere(inputs, path, options):
    call = PATHS[path](inputs, options)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call()
    assert [str(warning.message) for warning in caught] == []
