# SPDX-License-Identifier: Apache-2.0
"""The Python surface of peakwise: module contents, argument conversion and defaults, the errors a
caller gets, the tensors it accepts, and the tensors it returns."""

import ast
import fractions
import glob
import os
import re
import shutil
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest
import torch

import peakwise
import reference as ref
import reference_refinements as model
from reference import assert_same_results
from modes import DEFAULTS, MODES
from support import processes
from support.import_probe import import_from
from support.libraries import dynamic_entries, exported_symbols, soname
from support.tensors import replaced

F32 = np.float32

SIGNATURE = (
    "keypoints_from_heatmaps(heatmaps: torch.Tensor, center: torch.Tensor, scale: torch.Tensor, "
    "unbiased: bool = False, post_process: str = 'default', kernel: typing.SupportsInt = 11, "
    "valid_radius_factor: typing.SupportsFloat = 0.0546875, use_udp: bool = False, "
    "target_type: str = 'GaussianHeatmap') -> tuple[torch.Tensor, torch.Tensor]"
)


def plain_copy(tensor):
    """A contiguous copy built from the values alone, whatever the view's strides or flags."""
    return torch.tensor(tensor.tolist(), dtype=torch.float32)


# ---------------------------------------------------------------------------------------------
# Module surface


def test_module_holds_the_decoder_the_operator_library_and_a_one_line_docstring():
    assert [name for name in dir(peakwise) if not name.startswith("_")] == [
        "keypoints_from_heatmaps", "operator_library"
    ]
    library = Path(peakwise.operator_library)
    assert library.is_absolute() and library.name == "libpeakwise_ops.so"
    assert library.parent == Path(peakwise.__file__).resolve().parent / "peakwise.libs"
    project = (Path(__file__).resolve().parents[2] / "pyproject.toml").read_text()
    assert f'\nversion = "{peakwise.__version__}"\n' in project
    assert peakwise.__doc__.startswith("Peakwise:")
    assert "\n" not in peakwise.__doc__


def test_function_doc_is_the_signature_then_every_argument_with_its_default():
    """help() shows the signature line, then the docstring (test_typing holds the stub's copy of
    its text to it): every argument in order, each option with the default the function binds,
    and both results."""
    signature, docstring = peakwise.keypoints_from_heatmaps.__doc__.split("\n", 1)
    assert signature == SIGNATURE
    arguments = re.search(r"\nArgs:\n(.*?)\n\n", docstring, re.S).group(1).splitlines()
    assert [line.split()[0] for line in arguments] == [*TENSOR_NAMES, *DEFAULTS]
    stated = [re.search(r"Defaults to (.*)\.$", line) for line in arguments[len(TENSOR_NAMES):]]
    assert [ast.literal_eval(match.group(1)) for match in stated] == list(DEFAULTS.values())
    returns = docstring.split("\nReturns:\n", 1)[1]
    assert re.findall(r"^ +- (\w+):", returns, re.M) == ["preds", "maxvals"]


INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1

TENSOR_NAMES = ("heatmaps", "center", "scale")

# The calls below are made with batches of this size whose every value is RECOGNISABLE, so that a
# message that printed any argument's values would show it.
BIG_BATCH = (4, 17, 64, 48)
RECOGNISABLE = 0.123456789
RECOGNISABLE_TEXT = "0.12345"


@pytest.fixture
def big_batch():
    n = BIG_BATCH[0]
    return (torch.full(BIG_BATCH, RECOGNISABLE), torch.full((n, 2), RECOGNISABLE),
            torch.full((n, 2), RECOGNISABLE))


NOT_TENSORS = [
    ("none", None, "None"),
    ("float", 1.5, "float"),
    ("str", "peak-values", "str"),
    ("nested-list", np.full(BIG_BATCH, RECOGNISABLE).tolist(), "list"),
    ("ndarray", np.full(BIG_BATCH, RECOGNISABLE, np.float32), "numpy.ndarray"),
    ("ndarray-float64", np.full((4, 2), RECOGNISABLE), "numpy.ndarray"),
    ("object", object(), "object"),
]
# Values that no conversion accepts, by argument: (case, value, the type the message names).
REFUSED_VALUES = {
    **{name: NOT_TENSORS for name in TENSOR_NAMES},
    "unbiased": [("str", "yes-please", "str"), ("list", [RECOGNISABLE], "list"),
                 ("ndarray", np.full(BIG_BATCH, RECOGNISABLE), "numpy.ndarray"),
                 ("object", object(), "object")],
    "post_process": [("none", None, "None"), ("int", 4321, "int"),
                     ("list", ["default"], "list"), ("object", object(), "object")],
    "kernel": [("float", 11.0, "float"), ("numpy-float", np.float64(11), "numpy.float64"),
               ("numpy-float-3", np.float64(3), "numpy.float64"), ("str", "11", "str"),
               ("none", None, "None"), ("2^31", INT32_MAX + 1, "int"),
               ("below-int32", INT32_MIN - 1, "int"), ("2^64", 2**64, "int"),
               ("2^64+1", 2**64 + 1, "int"), ("complex", 3j, "complex"),
               ("ndarray", np.full(BIG_BATCH, 7, np.int32), "numpy.ndarray")],
    "valid_radius_factor": [("none", None, "None"), ("str", "0.1", "str"),
                            ("list", [RECOGNISABLE], "list"), ("complex", 1j, "complex"),
                            ("object", object(), "object")],
    "use_udp": [("str", "no-thanks", "str"), ("list", [], "list"), ("object", object(), "object")],
    "target_type": [("none", None, "None"), ("int", 4321, "int"),
                    ("list", ["GaussianHeatmap"], "list"), ("object", object(), "object")],
}


def _replacing(argument, value):
    """The call with one argument replaced by `value`: (positional, keyword arguments)."""

    def build(heatmaps, center, scale, options):
        tensors = {"heatmaps": heatmaps, "center": center, "scale": scale}
        if argument in tensors:
            tensors[argument] = value
            return [tensors[name] for name in TENSOR_NAMES], options
        return [heatmaps, center, scale], {**options, argument: value}

    return build


def assert_short_and_without_values(message, hidden):
    """A TypeError message of at most a dozen lines, whatever the arguments' size, that shows the
    signature and none of the texts `hidden` (the arguments' values)."""
    assert len(message.splitlines()) <= 12, message[:2000]
    assert SIGNATURE in message, message[:2000]
    for text in (RECOGNISABLE_TEXT, *hidden):
        assert text not in message, message[:2000]


@pytest.mark.parametrize(
    "argument, value, type_name",
    [pytest.param(argument, value, type_name, id=f"{argument}-{case}")
     for argument, values in REFUSED_VALUES.items() for case, value, type_name in values],
)
@pytest.mark.parametrize("mode", [MODES["default"], MODES["combined-target"]], ids=str)
def test_wrong_types_raise_a_short_type_error_naming_the_argument(big_batch, mode, argument,
                                                                  value, type_name):
    args, kwargs = _replacing(argument, value)(*big_batch, dict(mode.options))
    with pytest.raises(TypeError) as caught:
        peakwise.keypoints_from_heatmaps(*args, **kwargs)
    message = str(caught.value)
    # The first line names the argument and the type it got; the value itself never shows.
    fault = message.splitlines()[0]
    assert re.search(rf"\b{argument}\b", fault) and re.search(rf"\b{type_name}\b", fault), fault
    assert_short_and_without_values(message, [] if value is None else [repr(value)])
    converts_from_numpy = argument in TENSOR_NAMES and isinstance(value, np.ndarray)
    assert ("torch.from_numpy(array)" in fault) == converts_from_numpy, fault


def test_numpy_heatmaps_get_the_message_the_reference_shows(big_batch):
    reference = (Path(__file__).resolve().parents[2] / "docs" / "reference.md").read_text()
    shown = re.search(r"```text\n(TypeError: .*?)\n```", reference, re.S).group(1)
    _, center, scale = big_batch
    with pytest.raises(TypeError) as caught:
        peakwise.keypoints_from_heatmaps(np.zeros(BIG_BATCH, np.float32), center, scale)
    assert f"TypeError: {caught.value}" == shown


# (case, the call's positional and keyword arguments from the batch's tensors, the message's first
# line): calls that bind no value to a required parameter, or a value to none.
BAD_CALLS = [
    ("no-arguments", lambda h, c, s: ((), {}),
     "missing required arguments 'heatmaps', 'center', 'scale'"),
    ("scale-missing", lambda h, c, s: ((h, c), {}), "missing required argument 'scale'"),
    ("center-missing-by-keyword", lambda h, c, s: ((), {"heatmaps": h, "scale": s}),
     "missing required argument 'center'"),
    ("unknown-keyword", lambda h, c, s: ((h, c, s), {"sigma": RECOGNISABLE}),
     "got an unexpected keyword argument 'sigma'"),
    ("kernel-twice", lambda h, c, s: ((h, c, s, False, "default", 5), {"kernel": 5}),
     "got multiple values for argument 'kernel'"),
    ("ten-positional", lambda h, c, s: ((h, c, s, False, "default", 5, 0.5, False, "", 1), {}),
     "takes at most 9 arguments (10 given)"),
]


@pytest.mark.parametrize("call, fault", [pytest.param(*row[1:], id=row[0]) for row in BAD_CALLS])
def test_calls_that_bind_wrongly_raise_a_short_type_error(big_batch, call, fault):
    args, kwargs = call(*big_batch)
    with pytest.raises(TypeError) as caught:
        peakwise.keypoints_from_heatmaps(*args, **kwargs)
    message = str(caught.value)
    assert message.splitlines()[0] == f"keypoints_from_heatmaps(): {fault}", message[:2000]
    assert_short_and_without_values(message, [])


def test_signature_states_the_names_and_defaults_the_function_binds():
    """The signature line is written out. With test_omitted_options_take_their_defaults (the
    function's defaults are DEFAULTS, its positions DEFAULTS' order) and the keyword tests of
    test_typing, this holds it to the parameters the function binds."""
    parameters = ast.parse(f"def {SIGNATURE}: ...").body[0].args
    assert [argument.arg for argument in parameters.args] == [*TENSOR_NAMES, *DEFAULTS]
    assert [ast.literal_eval(default) for default in parameters.defaults] == list(DEFAULTS.values())

# ---------------------------------------------------------------------------------------------
# Arguments: defaults and conversions


@pytest.mark.parametrize("mode", ["default", "megvii", "dark-udp", "combined-target"])
def test_omitted_options_take_their_defaults(batch, mode):
    """Each mode listed reads a different default (kernel, target type, radius factor)."""
    options = MODES[mode].options
    explicit = {**DEFAULTS, **options}
    positional = [explicit[name] for name in DEFAULTS]
    expected = peakwise.keypoints_from_heatmaps(*batch, *positional)
    assert_same_results(peakwise.keypoints_from_heatmaps(*batch, **options), expected)
    assert_same_results(peakwise.keypoints_from_heatmaps(*batch, **explicit), expected)


def test_operator_schema_states_the_function_defaults():
    """With the test above, the function's defaults, the schema's and these agree (the C++ suite
    holds the schema's to the core's DecodeOptions)."""
    schema = torch.ops.peakwise.keypoints_from_heatmaps.default._schema
    stated = {argument.name: argument.default_value for argument in schema.arguments[3:]}
    assert stated == {("kernel_size" if name == "kernel" else name): value
                      for name, value in DEFAULTS.items()}


def test_default_call_is_the_plain_default_mode(batch):
    assert_same_results(peakwise.keypoints_from_heatmaps(*batch),
                        model.decode(*batch))


@pytest.mark.parametrize(
    "unbiased, read_as",
    [(None, False), (np.bool_(False), False), (np.bool_(True), True), (0, False), (2, True)],
    ids=["None", "np-False", "np-True", "int-0", "int-2"],
)
def test_unbiased_conversions(batch, unbiased, read_as):
    # unbiased=True is refused with "null", so the call shows which truth value arrived.
    if read_as:
        with pytest.raises(ValueError, match="unbiased"):
            peakwise.keypoints_from_heatmaps(*batch, unbiased=unbiased, post_process="null")
    else:
        assert_same_results(
            peakwise.keypoints_from_heatmaps(*batch, unbiased=unbiased, post_process="null"),
            model.decode(*batch, post_process="null"),
        )


@pytest.mark.parametrize(
    "use_udp, read_as",
    [(None, False), (np.bool_(True), True), (1, True)],
    ids=["None", "np-True", "int-1"],
)
def test_use_udp_conversions(batch, use_udp, read_as):
    assert_same_results(peakwise.keypoints_from_heatmaps(*batch, use_udp=use_udp),
                        peakwise.keypoints_from_heatmaps(*batch, use_udp=read_as))


# Any number but a Python float converts as int() converts it, truncating toward zero.
@pytest.mark.parametrize(
    "kernel, read_as",
    [
        (np.int64(5), 5),
        (np.int32(5), 5),
        (fractions.Fraction(5), 5),
        (np.float32(5.9), 5),
        (np.float16(7.5), 7),
        (torch.tensor(5.9), 5),
        (fractions.Fraction(-7, 2), -3),
    ],
    ids=["np-int64", "np-int32", "Fraction", "np-float32-5.9", "np-float16-7.5",
         "tensor-5.9", "Fraction-minus-3.5"],
)
def test_kernel_converts_other_numbers_by_truncation(batch, kernel, read_as):
    options = {"use_udp": True}  # refuses kernels <= 0 with the value it got
    if read_as > 0:
        assert_same_results(peakwise.keypoints_from_heatmaps(*batch, kernel=kernel, **options),
                            peakwise.keypoints_from_heatmaps(*batch, kernel=read_as, **options))
    else:
        with pytest.raises(ValueError, match=f"got {read_as}$"):
            peakwise.keypoints_from_heatmaps(*batch, kernel=kernel, **options)


@pytest.mark.parametrize(
    "convert", [lambda s: s.encode(), lambda s: bytearray(s.encode())], ids=["bytes", "bytearray"]
)
def test_strings_accept_bytes(batch, convert):
    assert_same_results(
        peakwise.keypoints_from_heatmaps(*batch, post_process=convert("null")),
        peakwise.keypoints_from_heatmaps(*batch, post_process="null"),
    )
    udp = {"use_udp": True, "kernel": 3}
    assert_same_results(
        peakwise.keypoints_from_heatmaps(*batch, target_type=convert("CombinedTarget"), **udp),
        peakwise.keypoints_from_heatmaps(*batch, target_type="CombinedTarget", **udp),
    )


def offset_target(offset):
    """One keypoint of a combined target: a heat peak at column 4, row 3 of a 9 x 8 map, and
    constant x and y offset maps of `offset`."""
    heatmaps = torch.zeros(1, 3, 9, 8)
    heatmaps[0, 0, 3, 4] = 1.0
    heatmaps[0, 1:] = float(offset)
    return heatmaps, torch.tensor([[50.0, 60.0]]), torch.tensor([[0.5, 0.75]])


@pytest.mark.parametrize(
    "given, arrives_as",
    [(None, F32(0.0546875)), (1, F32(1)), (0.1, F32(0.1)), (np.float32(0.3), F32(0.3))],
    ids=["default", "int-1", "0.1", "np-float32"],
)
def test_valid_radius_factor_arrives_in_single_precision(given, arrives_as):
    # The offsets move the peak by (H * factor) * offset pixels. With an offset of 1024, a factor
    # of 0.1 kept in double precision would land on another float than its single-precision form.
    offset = F32(1024)
    heatmaps, center, scale = offset_target(offset)
    options = {} if given is None else {"valid_radius_factor": given}
    # Kernel 1 leaves the offset maps as they are and the smoothed heat peak where it was.
    preds, _ = peakwise.keypoints_from_heatmaps(
        heatmaps, center, scale, kernel=1, use_udp=True, target_type="CombinedTarget", **options
    )
    radius = F32(9) * arrives_as
    in_pixels = np.array([[[radius * offset + F32(4), radius * offset + F32(3)]]], np.float32)
    ref.assert_same_bits(preds, ref.transform_batch(in_pixels, center, scale, (8, 9), True))


# ---------------------------------------------------------------------------------------------
# Errors


# Shapes that are not [N, K, H, W] for heatmaps, not [N, 2] for center and scale.
WRONG_SHAPES = {
    "heatmaps": [(), (4,), (5, 4), (3, 5, 4), (2, 3, 5, 4, 1)],
    "center": [(), (2,), (3,), (2, 1), (2, 3), (2, 0), (2, 2, 1), (1, 2, 2)],
    "scale": [(), (2,), (3,), (2, 1), (2, 3), (2, 0), (2, 2, 1), (1, 2, 2)],
}
SHAPE_MESSAGE = {"heatmaps": "heatmaps must be 4D", "center": "Tensor must be Nx2",
                 "scale": "Tensor must be Nx2"}
TYPE_MESSAGE = {"heatmaps": "heatmaps must be float32", "center": "Tensor must be float32",
                "scale": "Tensor must be float32"}
# One sample without its batch dimension, whose message says how to add it.
ONE_SAMPLE = {"heatmaps": (3, 5, 4), "center": (2,), "scale": (2,)}


def batch_dimension_hint(name):
    return f"; for one sample add the batch dimension: {name}[None] or {name}.unsqueeze(0)"


META_HINT = ("; a meta tensor holds no values: pass CPU tensors, or all three tensors on the meta "
             "device for the result shapes alone")
WRONG_DTYPES = [torch.float64, torch.float16, torch.bfloat16, torch.int32, torch.int64,
                torch.uint8, torch.bool, torch.complex64]


def _compressed(tensor):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # torch calls compressed layouts beta
        return tensor.to_sparse_csr()


def _storage_shrunk_to(kept):
    """A copy of the tensor whose storage is then resized under it to `kept` elements."""

    def shrink(tensor):
        tensor = tensor.clone()  # a tensor made from NumPy memory cannot be resized
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)  # newer torch calls typed storages legacy
            tensor.storage().resize_(kept)
        return tensor

    return shrink


TENSOR_ERRORS = [
    # (case, inputs from the batch, options, message start, words the message holds)
    ("heatmaps-3d-float64", replaced(heatmaps=lambda t: t[0].double()), {},
     "heatmaps must be 4D, got a tensor with 3 dimensions" + batch_dimension_hint("heatmaps"), []),
    ("heatmaps-5d", replaced(heatmaps=lambda t: t[None]), {}, "heatmaps must be 4D",
     ["5 dimensions"]),
    # Order: dimensions before the element type, heatmaps before center before scale, and every
    # tensor before any option.
    ("center-Nx3-float64", replaced(center=lambda t: torch.zeros(2, 3, dtype=torch.float64)), {},
     "Tensor must be Nx2", ["center"]),
    ("heatmaps-and-center-bad",
     replaced(heatmaps=lambda t: t.double(), center=lambda t: t[:, 0]), {},
     "heatmaps must be float32, got Double; convert it with .float()", []),
    ("center-and-scale-bad",
     replaced(center=lambda t: t.double(), scale=lambda t: t[:, 0]), {},
     "Tensor must be float32, got center of type Double; convert it with .float()", []),
    ("scale-bad-and-target-type-bad", replaced(scale=lambda t: t[:, 0]),
     {"use_udp": True, "target_type": "nonsense"}, "Tensor must be Nx2",
     ["scale", batch_dimension_hint("scale")]),
    ("heatmaps-bad-and-options-conflict", replaced(heatmaps=lambda t: t[0]),
     {"unbiased": True, "post_process": "null"}, "heatmaps must be 4D",
     [batch_dimension_hint("heatmaps")]),
    # Dense CPU tensors only, after the dimension and element-type checks.
    ("center-sparse-csr", replaced(center=_compressed), {}, "center must be a dense tensor",
     [".to_dense()"]),
    ("meta-float64", replaced(heatmaps=lambda t: t.double().to("meta")), {},
     "heatmaps must be float32", []),
    ("meta-3d", replaced(heatmaps=lambda t: t[0].to("meta")), {},
     "heatmaps must be 4D, got a tensor with 3 dimensions" + batch_dimension_hint("heatmaps"), []),
    ("meta-2^31-batch",
     replaced(heatmaps=lambda t: torch.empty(2**31, 1, 1, 1, device="meta")), {},
     "heatmaps must be a CPU tensor", []),
]
for _name in TENSOR_NAMES:
    TENSOR_ERRORS += [
        (f"{_name}-{list(shape)}",
         replaced(**{_name: lambda t, shape=shape: torch.zeros(shape)}), {},
         SHAPE_MESSAGE[_name], [_name]
         + ([batch_dimension_hint(_name)] if shape == ONE_SAMPLE[_name] else []))
        for shape in WRONG_SHAPES[_name]
    ] + [
        (f"{_name}-{dtype}", replaced(**{_name: lambda t, dtype=dtype: t.to(dtype)}), {},
         TYPE_MESSAGE[_name], [_name, "; convert it with .float()"])
        for dtype in WRONG_DTYPES
    ] + [
        (f"{_name}-meta", replaced(**{_name: lambda t: t.to("meta")}), {},
         f"{_name} must be a CPU tensor, got device meta{META_HINT}", []),
        (f"{_name}-sparse", replaced(**{_name: lambda t: t.to_sparse()}), {},
         f"{_name} must be a dense tensor", ["Sparse", ".to_dense()"]),
    ] + [
        (f"{_name}-storage-of-{kept}", replaced(**{_name: _storage_shrunk_to(kept)}), {},
         f"{_name} reaches past the end of its storage", [f"of a storage of {kept} elements"])
        for kept in (0, 1, 3)
    ]

# Sizes of 2^31 and more do not fit the decoder: refused before any copy, so views of that size
# cost nothing. Stride-0 views of one float have nothing behind them but a single element: any
# attempt to copy them first would have to allocate gigabytes.
# (case, heatmaps, the size the message names, and which size it is)
SIZE_ERRORS = [
    ("batch-2^31", lambda: torch.zeros(1, 1, 1, 1).expand(2**31, 1, 1, 1), 2**31, "batch size"),
    ("channels-2^31", lambda: torch.zeros(1, 1, 1, 1).expand(1, 2**31, 1, 1), 2**31,
     "channel count"),
    ("height-2^31", lambda: torch.zeros(1, 1, 1, 1).expand(1, 1, 2**31, 1), 2**31, "height"),
    ("width-2^31", lambda: torch.zeros(1, 1, 1, 1).expand(1, 1, 1, 2**31), 2**31, "width"),
    ("elements-2^31", lambda: torch.zeros(1, 1, 1, 1).expand(1, 2, 2**15, 2**15), 2**31,
     "element count"),
    ("expanded-elements-2^31", lambda: torch.ones(1, 1, 1, 1).expand(2, 2**15, 2**7, 2**8), 2**31,
     "element count"),
    ("expanded-elements-2^33", lambda: torch.ones(1, 1, 1, 1).expand(2**8, 2**8, 2**8, 2**9),
     2**33, "element count"),
    ("as-strided-elements-2^31",
     lambda: torch.ones(1).as_strided((2**16, 2**15, 1, 1), (0, 0, 0, 0)), 2**31, "element count"),
    ("expanded-batch-2^40", lambda: torch.ones(1, 1, 1, 1).expand(2**40, 1, 1, 1), 2**40,
     "batch size"),
    # No values at all: each size is refused on its own, before the product of the four (0) or
    # any size cut to 32 bits could be looked at.
    ("empty-batch-2^31", lambda: torch.empty(2**31, 0, 1, 1), 2**31, "batch size"),
    ("empty-channels-2^31", lambda: torch.empty(0, 2**31, 1, 1), 2**31, "channel count"),
    ("empty-height-2^31", lambda: torch.empty(1, 0, 2**31, 1), 2**31, "height"),
    ("empty-width-2^31", lambda: torch.empty(1, 1, 0, 2**31), 2**31, "width"),
    ("empty-width-2^32", lambda: torch.empty(1, 1, 0, 2**32), 2**32, "width"),
]
for _name, _build, _size, _what in SIZE_ERRORS:
    for _mode in ("default", "megvii", "dark-udp"):
        TENSOR_ERRORS.append((f"{_name}-{_mode}",
                              replaced(heatmaps=lambda t, build=_build: build()),
                              MODES[_mode].options, "heatmaps is too large",
                              [f"its {_what} is {_size},"]))


@pytest.mark.parametrize(
    "build, options, start, words", [pytest.param(*row[1:], id=row[0]) for row in TENSOR_ERRORS]
)
def test_tensor_errors(batch, build, options, start, words):
    with pytest.raises(RuntimeError) as caught:
        peakwise.keypoints_from_heatmaps(*build(*batch), **options)
    message = str(caught.value)
    assert message.startswith(start), message
    for word in words:
        assert word in message, message
    # Each hint stands where its row names it, and nowhere else.
    for hint in ("add the batch dimension", ".cpu()"):
        assert (hint in message) == any(hint in text for text in (start, *words)), message


# Sizes just below 2^31 fit. Planes without values are never smoothed, so every mode decodes them
# as misses, whatever their other side; only a plane that is smoothed needs a smoothing image
# whose sides, margins included, fit 32-bit sizes. Tensors of up to 2^31 - 5 values are made with
# torch.empty and never touched. (case, heatmaps, modes, the smoothing-image refusal or None)
SIZES_BELOW_2_31 = [
    ("empty-batch-of-2^31-1-wide-planes", lambda: torch.empty(0, 3, 1, 2**31 - 1), MODES, None),
    ("empty-channels-of-2^31-1-high-planes", lambda: torch.empty(1, 0, 2**31 - 1, 1), MODES, None),
    ("planes-0-high-2^31-1-wide", lambda: torch.empty(1, 3, 0, 2**31 - 1), MODES, None),
    ("planes-2^31-1-high-0-wide", lambda: torch.empty(1, 3, 2**31 - 1, 0), MODES, None),
    ("planes-0-high-2^30-wide", lambda: torch.empty(1, 3, 0, 2**30), MODES, None),
    # 2^31 - 5 + 10 columns with the zero margin of kernel 11: 5 more than 32-bit sizes allow.
    ("a-row-of-2^31-5", lambda: torch.empty(1, 1, 1, 2**31 - 5), ["megvii", "unbiased"],
     "kernel 11 on heatmaps of 1 x 2147483643 needs a smoothing image wider than 32-bit sizes "
     "allow"),
    ("a-column-of-2^31-5", lambda: torch.empty(1, 1, 2**31 - 5, 1), ["megvii", "unbiased"],
     "kernel 11 on heatmaps of 2147483643 x 1 needs a smoothing image wider than 32-bit sizes "
     "allow"),
]


@pytest.mark.parametrize(
    "build, mode_names, refusal",
    [pytest.param(*row[1:], id=row[0]) for row in SIZES_BELOW_2_31],
)
def test_sizes_just_below_2_31(build, mode_names, refusal):
    try:
        heatmaps = build()
    except RuntimeError as error:  # an emulator may not map that much address space
        pytest.skip(f"cannot reserve the tensor: {error}")
    n, channels, height, width = heatmaps.shape
    center, scale = torch.full((n, 2), 50.0), torch.ones(n, 2)
    for name in mode_names:
        mode = MODES[name]
        if refusal is not None:
            with pytest.raises(ValueError) as caught:
                peakwise.keypoints_from_heatmaps(heatmaps, center, scale, **mode.options)
            assert str(caught.value) == refusal, name
            continue
        preds, maxvals = peakwise.keypoints_from_heatmaps(heatmaps, center, scale, **mode.options)
        keypoints = channels // 3 if mode.combined else channels
        assert preds.shape == (n, keypoints, 2) and maxvals.shape == (n, keypoints, 1), name
        # Every channel a miss at pixel (-1, -1), mapped into the image like any other point.
        misses = np.full((n, keypoints, 2), -1.0, F32)
        expected = ref.transform_batch(misses, center.numpy(), scale.numpy(), (width, height),
                                       mode.options.get("use_udp", False))
        ref.assert_same_bits(preds, torch.from_numpy(expected), name)
        ref.assert_same_bits(maxvals, torch.full_like(maxvals, -float("inf")), name)


@pytest.mark.parametrize(
    "options, words",
    [
        pytest.param({"unbiased": True, "post_process": "null"},
                     ["unbiased=True", "post_process='null'"], id="unbiased-null"),
        pytest.param({"unbiased": True, "post_process": ""},
                     ["unbiased=True", "post_process=''"], id="unbiased-empty"),
        pytest.param({"unbiased": True, "post_process": "megvii"},
                     ["unbiased=True", "post_process='megvii'"], id="unbiased-megvii"),
        pytest.param({"use_udp": True, "post_process": "megvii"},
                     ["use_udp=True", "post_process='megvii'"], id="udp-megvii"),
        pytest.param({"use_udp": True, "post_process": "megvii", "target_type": "CombinedTarget"},
                     ["use_udp=True", "post_process='megvii'"], id="udp-megvii-combined"),
        # "megvii" refuses a kernel <= 0 before the conflict with use_udp is looked at.
        pytest.param({"use_udp": True, "post_process": "megvii", "kernel": 0},
                     ["kernel must be a positive odd number", "got 0"], id="udp-megvii-kernel-0"),
    ],
)
def test_conflicting_options_raise_value_error_naming_them(batch, options, words):
    with pytest.raises(ValueError) as caught:
        peakwise.keypoints_from_heatmaps(*batch, **options)
    for word in words:
        assert word in str(caught.value)


@pytest.mark.parametrize("short", ["center", "scale"])
def test_fewer_rows_than_samples(short):
    tensors = {
        "heatmaps": torch.rand(3, 2, 5, 5),
        "center": torch.zeros(3, 2),
        "scale": torch.ones(3, 2),
    }
    tensors[short] = tensors[short][:1]
    with pytest.raises(ValueError) as caught:
        peakwise.keypoints_from_heatmaps(**tensors)
    message = str(caught.value)
    assert short in message and re.search(r"\b1\b", message) and re.search(r"\b3\b", message)


def test_option_conflict_is_reported_before_missing_rows(batch):
    heatmaps, center, scale = batch
    with pytest.raises(ValueError, match="unbiased=True"):
        peakwise.keypoints_from_heatmaps(heatmaps, center[:1], scale, unbiased=True,
                                         post_process="null")


# ---------------------------------------------------------------------------------------------
# Input tensors


def _negated_view(values):
    """A strided float view with torch's lazy negation flag: the imaginary part of a conjugate."""
    view = torch.complex(torch.zeros_like(values), -values).conj().imag
    assert view.is_neg()
    return view


def _negated_contiguous(values):
    """A contiguous tensor with the lazy negation flag, whose memory holds the negated values."""
    view = torch._neg_view(-values)
    assert view.is_neg() and view.is_contiguous()
    return view


def _strided(values, dim):
    shape = list(values.shape)
    shape[dim] *= 2
    picked = torch.full(shape, 9.0)[(slice(None),) * dim + (slice(None, None, 2),)]
    picked.copy_(values)
    return picked


LAYOUTS = [
    ("permuted-heatmaps", 0, lambda t: t.permute(0, 2, 3, 1).contiguous().permute(0, 3, 1, 2)),
    ("strided-heatmaps", 0, lambda t: _strided(t, 3)),
    ("sliced-heatmaps", 0, lambda t: torch.cat([t, t], dim=1)[:, 1 : 1 + t.shape[1]]),
    ("expanded-heatmaps", 0, lambda t: t[:1].expand_as(t)),
    ("negated-contiguous-heatmaps", 0, _negated_contiguous),
    ("transposed-center", 1, lambda t: t.t().contiguous().t()),
    ("strided-center", 1, lambda t: _strided(t, 1)),
    ("negated-view-center", 1, _negated_view),
    ("expanded-scale", 2, lambda t: t[:1].expand_as(t)),
    ("strided-scale", 2, lambda t: _strided(t, 0)),
]


@pytest.mark.parametrize("position, view", [pytest.param(p, v, id=i) for i, p, v in LAYOUTS])
def test_views_decode_like_their_contiguous_copy(batch, position, view):
    tensors = list(batch)
    tensors[position] = view(tensors[position])
    assert not tensors[position].is_contiguous() or tensors[position].is_neg()
    copies = [plain_copy(t) for t in tensors]
    for options in (MODES["default"].options, MODES["dark-udp"].options):
        assert_same_results(peakwise.keypoints_from_heatmaps(*tensors, **options),
                            peakwise.keypoints_from_heatmaps(*copies, **options))


# center and scale rows past the batch, which are never read: (case, the [1, 2] row of every
# sample and the batch size -> the argument). Views of 2^31 rows and more are neither copied nor
# refused for their size, and NaN rows would show in the results if they were read.
ROWS_BEYOND_THE_BATCH = [
    ("2^31-1-rows", lambda row, n: row.expand(2**31 - 1, 2)),
    ("2^31-rows", lambda row, n: row.expand(2**31, 2)),
    ("2^40-rows", lambda row, n: row.expand(2**40, 2)),
    ("nan-rows", lambda row, n: torch.cat([row.repeat(n, 1), torch.full((5, 2), float("nan"))])),
]


@pytest.mark.parametrize("n", [0, 1, 3])
@pytest.mark.parametrize(
    "rows", [pytest.param(rows, id=case) for case, rows in ROWS_BEYOND_THE_BATCH]
)
def test_rows_beyond_the_batch_are_ignored(rows, n):
    heatmaps = torch.rand(n, 3, 5, 4, generator=torch.Generator().manual_seed(n))
    center = torch.tensor([[12.5, 40.0]])
    scale = torch.tensor([[0.75, 1.25]])
    expected = peakwise.keypoints_from_heatmaps(heatmaps, center.repeat(n, 1), scale.repeat(n, 1))
    assert_same_results(peakwise.keypoints_from_heatmaps(heatmaps, rows(center, n), rows(scale, n)),
                        expected)


# ---------------------------------------------------------------------------------------------
# Results


@pytest.mark.parametrize(
    "n, channels, mode, keypoints",
    [
        (2, 6, "default", 6),
        (2, 6, "combined-target", 2),
        (2, 7, "combined-target", 2),
        (0, 6, "default", 6),
        (0, 6, "combined-target", 2),
        (0, 3, "megvii", 3),
    ],
)
def test_results_are_fresh_float32_tensors(n, channels, mode, keypoints):
    heatmaps = torch.rand(n, channels, 6, 5, requires_grad=True)
    center = torch.rand(n, 2, requires_grad=True)
    scale = torch.rand(n, 2, requires_grad=True)
    preds, maxvals = peakwise.keypoints_from_heatmaps(heatmaps, center, scale, kernel=3,
                                                      **MODES[mode].options)
    assert preds.shape == (n, keypoints, 2) and maxvals.shape == (n, keypoints, 1)
    for result in (preds, maxvals):
        assert result.dtype == torch.float32
        assert result.device.type == "cpu" and result.layout == torch.strided
        assert result.is_contiguous()
        assert not result.requires_grad and result.grad_fn is None


def test_results_share_memory_with_nothing(batch):
    before = [t.clone() for t in batch]
    first = peakwise.keypoints_from_heatmaps(*batch)
    expected = [r.clone() for r in first]
    first[0].fill_(7.0)
    first[1].fill_(-7.0)
    for original, kept in zip(batch, before):
        assert torch.equal(original, kept)
    assert_same_results(peakwise.keypoints_from_heatmaps(*batch), expected)


def test_operator_library_links_torch_and_no_python():
    """C++ programs load it without an interpreter: torch's C++ libraries only."""
    needed = dynamic_entries(peakwise.operator_library, "NEEDED")
    assert any(name.startswith("libtorch_cpu") for name in needed), needed
    assert not [name for name in needed if "python" in name], needed


# What each library exports, demangled: the functions of <peakwise/keypoints_operator.hpp>, and
# the one function that the module looks up. Nothing of the core, nor of std's and torch's
# templates, whichever torch the headers come from.
STRING = "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >"
EXPORTS = {
    "libpeakwise_ops.so": {
        "peakwise::operator_library_version()",
        f"peakwise::set_warning_sink(void (*)({STRING} const&))",
    },
    "libpeakwise_python.so": {"peakwise_define_function"},
}



@pytest.mark.parametrize("library", list(EXPORTS))
def test_libraries_export_only_their_api(library):
    path = Path(peakwise.operator_library).with_name(library)
    assert exported_symbols(path) == EXPORTS[library]
    # Private copies, found by path: a plain name, as a wheel holds no links.
    assert soname(path) == library


# ---------------------------------------------------------------------------------------------
# Interpreter check at import

def _other_interpreters():
    """Every python3.X on PATH but the interpreter running the tests, each as the executable that
    it starts: a pyenv shim starts one only for a version that pyenv selects, and only with
    pyenv's environment, which the test does not pass on."""
    names = {os.path.basename(path)
             for directory in os.environ.get("PATH", "").split(os.pathsep) if directory
             for path in glob.glob(os.path.join(glob.escape(directory), "python3.*"))
             if re.fullmatch(r"python3\.\d+", os.path.basename(path))}
    own = os.path.realpath(sys.executable)
    found = {}
    for name in sorted(names, key=lambda name: int(name.split(".")[1])):
        run = subprocess.run([name, "-c", "import platform, sys; print(platform.python_version(), "
                              "sys.executable)"], capture_output=True, text=True, timeout=60)
        if run.returncode != 0:
            continue
        version, executable = run.stdout.split(maxsplit=1)
        executable = os.path.realpath(executable.strip())
        if executable != own:
            found.setdefault(executable, version)
    if not found:
        return [pytest.param(None, marks=pytest.mark.skip(reason="no other python3.X on PATH"))]
    return [pytest.param(path, id=version) for path, version in found.items()]


@pytest.mark.parametrize("interpreter", _other_interpreters())
def test_import_checks_the_interpreter_version(tmp_path, interpreter):
    built_for = f"{sys.version_info.major}.{sys.version_info.minor}"
    built = Path(peakwise.__file__)
    # Named peakwise.so, which every CPython loads whatever its own suffix.
    (tmp_path / "peakwise.so").write_bytes(built.read_bytes())
    shutil.copytree(built.with_name("peakwise.libs"), tmp_path / "peakwise.libs")
    outcome = import_from(tmp_path, interpreter, env={"PATH": os.environ.get("PATH", "")},
                          options=["-I"])
    version = outcome["version"]
    if re.match(re.escape(built_for) + r"(?!\d)", version):
        # Past the version check, an interpreter without torch stops at the module's torch check.
        assert (outcome["function"] == "keypoints_from_heatmaps" or outcome["errors"][1:] ==
                ["ModuleNotFoundError: No module named 'torch'"]), outcome["errors"]
        return
    assert outcome["errors"], f"imported into {version}"
    error = outcome["errors"][0]
    # The module itself needs only the C API that pybind11 uses, present from 3.9 to
    # 3.12; interpreters outside that range stop in the loader before the check can run.
    minor = int(re.match(r"3\.(\d+)", version).group(1))
    if "undefined symbol" in error and not 9 <= minor <= 12:
        pytest.skip(f"the loader stops before the module's check: {error}")
    assert error == (
        f"ImportError: Python version mismatch: module was compiled for Python {built_for}, "
        f"but the interpreter version is incompatible: {version}."
    )


def test_import_checks_the_torch_version():
    """Under another torch the libraries would fail to load with an undefined symbol that names
    neither release: the import says which one the module was built for. The running version is
    faked."""
    running = "0.1.0+other"
    script = f"import torch; torch.__version__ = {running!r}; import peakwise"
    env = {**os.environ, "PYTHONPATH": str(Path(peakwise.__file__).parent)}
    run = processes.run([sys.executable, "-c", script], limit=60, env=env)
    assert run.returncode != 0
    assert run.stderr.splitlines()[-1] == (
        f"ImportError: peakwise was built for torch {torch.__version__}, but torch {running} is "
        f"running: install torch {torch.__version__}, or build peakwise again under this torch "
        "(pip install . or make build)")
