"""Hostile inputs through the Python API: arguments of every wrong kind, kernels across the whole
int32 range, the smallest shapes in every mode, non-finite planes, views of 2^31 elements, calls
from several threads and many calls in a row. Whatever arrives, the call returns correct results
or raises an exception; it never crashes, reads outside the data, changes an input or leaks."""

import ctypes
import itertools
import os
import threading
import warnings

import numpy as np
import pytest
import torch

import peakwise
import reference as ref
import reference_refinements as model
from modes import MODES, modes

decode = peakwise.keypoints_from_heatmaps

# make sanitize sets this: the sanitizers' own bookkeeping grows with every allocation.
SANITIZED = bool(os.environ.get("PEAKWISE_SANITIZED"))

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1



def tensors(n=2, channels=3, height=5, width=4, seed=0):
    generator = torch.Generator().manual_seed(seed)
    return [
        torch.rand(n, channels, height, width, generator=generator),
        torch.rand(n, 2, generator=generator) * 100,
        torch.rand(n, 2, generator=generator) + 0.5,
    ]


def assert_same_results(actual, expected, what=""):
    ref.assert_same_bits(actual[0], expected[0], f"preds {what}")
    ref.assert_same_bits(actual[1], expected[1], f"maxvals {what}")


# ---------------------------------------------------------------------------------------------
# Arguments of the wrong type, shape, element type, device or layout

TENSOR_NAMES = ["heatmaps", "center", "scale"]
NOT_TENSORS = {
    "none": None,
    "float": 1.5,
    "str": "heatmaps",
    "nested-list": [[0.5, 0.5], [0.5, 0.5]],
    "ndarray": np.zeros((2, 2), np.float32),
    "object": object(),
}
WRONG_SHAPES = {
    "heatmaps": [(), (4,), (5, 4), (3, 5, 4), (2, 3, 5, 4, 1)],
    "center": [(), (2,), (2, 1), (2, 3), (2, 0), (2, 2, 1), (1, 2, 2)],
    "scale": [(), (2,), (2, 1), (2, 3), (2, 0), (2, 2, 1), (1, 2, 2)],
}
SHAPE_MESSAGE = {"heatmaps": "heatmaps must be 4D", "center": "Tensor must be Nx2",
                 "scale": "Tensor must be Nx2"}
TYPE_MESSAGE = {"heatmaps": "heatmaps must be float32", "center": "Tensor must be float32",
                "scale": "Tensor must be float32"}
WRONG_DTYPES = [torch.float64, torch.float16, torch.bfloat16, torch.int32, torch.int64,
                torch.uint8, torch.bool, torch.complex64]


def with_replaced(position, value):
    arguments = tensors()
    arguments[position] = value(arguments[position]) if callable(value) else value
    return arguments


@pytest.mark.parametrize("position", range(3), ids=TENSOR_NAMES)
@pytest.mark.parametrize("value", NOT_TENSORS.values(), ids=NOT_TENSORS.keys())
def test_non_tensor_arguments_raise_type_error(position, value):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        decode(*with_replaced(position, value))


@pytest.mark.parametrize(
    "position, shape",
    [pytest.param(p, s, id=f"{name}-{list(s)}")
     for p, name in enumerate(TENSOR_NAMES) for s in WRONG_SHAPES[name]],
)
def test_tensors_of_the_wrong_shape_are_refused(position, shape):
    with pytest.raises(RuntimeError) as caught:
        decode(*with_replaced(position, torch.zeros(shape)))
    assert str(caught.value).startswith(SHAPE_MESSAGE[TENSOR_NAMES[position]])


@pytest.mark.parametrize("position", range(3), ids=TENSOR_NAMES)
@pytest.mark.parametrize("dtype", WRONG_DTYPES, ids=str)
def test_tensors_of_the_wrong_element_type_are_refused(position, dtype):
    with pytest.raises(RuntimeError) as caught:
        decode(*with_replaced(position, lambda t: t.to(dtype)))
    assert str(caught.value).startswith(TYPE_MESSAGE[TENSOR_NAMES[position]])


@pytest.mark.parametrize("position", range(3), ids=TENSOR_NAMES)
@pytest.mark.parametrize(
    "convert, start",
    [
        pytest.param(lambda t: t.to("meta"), "must be a CPU tensor", id="meta"),
        pytest.param(lambda t: t.to_sparse(), "must be a dense tensor", id="sparse-coo"),
    ],
)
def test_tensors_that_cannot_be_read_in_place_are_refused(position, convert, start):
    name = TENSOR_NAMES[position]
    with pytest.raises(RuntimeError) as caught:
        decode(*with_replaced(position, convert))
    assert str(caught.value).startswith(f"{name} {start}")


@pytest.mark.parametrize("position", range(3), ids=TENSOR_NAMES)
@pytest.mark.parametrize("kept", [0, 1, 3])
def test_storage_shrunk_under_a_tensor_is_not_read_past_its_end(position, kept):
    arguments = tensors()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # newer torch calls typed storages legacy
        arguments[position].storage().resize_(kept)
    with pytest.raises(RuntimeError, match=f"^{TENSOR_NAMES[position]} reaches past the end of "
                                           f"its storage.* of a storage of {kept} elements"):
        decode(*arguments)


BAD_OPTIONS = {
    "unbiased": ["yes", [], object()],
    "post_process": [None, 1, ["default"], object()],
    "kernel": [11.0, np.float64(3), "11", None, 2**31, INT32_MIN - 1, 2**64, 3j],
    "valid_radius_factor": [None, "0.1", [0.1], 1j, object()],
    "use_udp": ["no", [], object()],
    "target_type": [None, 3, ["GaussianHeatmap"], object()],
}


@pytest.mark.parametrize(
    "option, value",
    [pytest.param(o, v, id=f"{o}-{type(v).__name__}-{i}")
     for o, values in BAD_OPTIONS.items() for i, v in enumerate(values)],
)
@pytest.mark.parametrize("mode", [MODES["default"], MODES["udp_combined"]], ids=str)
def test_options_of_the_wrong_type_raise_type_error(mode, option, value):
    options = {**mode.options, option: value}
    with pytest.raises(TypeError, match="incompatible function arguments"):
        decode(*tensors(), **options)


@pytest.mark.parametrize(
    "post_process",
    [b"\xff\xfe", "default\0", "\u00e9", "DEFAULT", " default", "x" * 10000],
    ids=["bytes-not-utf8", "embedded-nul", "non-ascii", "capitals", "leading-blank", "long"],
)
def test_unknown_post_process_values_decode_like_default(post_process):
    arguments = tensors()
    assert_same_results(decode(*arguments, post_process=post_process), decode(*arguments))


@pytest.mark.parametrize(
    "target_type",
    ["GAUSS\u0130ANHEATMAP", "gaussıanheatmap", "CombinedTarget\0", b"\xffCombinedTarget", ""],
    ids=["dotted-capital-i", "dotless-i", "embedded-nul", "bytes-not-utf8", "empty"],
)
def test_target_types_that_only_resemble_a_name_are_refused_with_udp(target_type):
    with pytest.raises(ValueError, match="^target_type must be 'GaussianHeatmap' or 'CombinedTarget'$"):
        decode(*tensors(), use_udp=True, target_type=target_type)


# ---------------------------------------------------------------------------------------------
# Kernels across the int32 range

ACCEPTED_KERNELS = [1, 3, 11, 99, 101]
REFUSED_KERNELS = [103, 105, 1001, 2**30 + 1, INT32_MAX, INT32_MAX - 1, 2, 100, 102, 0, -1, -3,
                   -101, INT32_MIN + 1, INT32_MIN]
OUTSIDE_INT32_KERNELS = [INT32_MAX + 1, INT32_MIN - 1, 2**64 + 1]
# Shapes that give the kernel every chance to be skipped: real planes, empty batches, empty
# planes, and planes narrower than one pixel of the widest kernel.
KERNEL_SHAPES = [(2, 3, 6, 5), (0, 3, 6, 5), (1, 3, 0, 5), (2, 6, 5, 0), (1, 3, 1, 1)]


@pytest.mark.parametrize("shape", KERNEL_SHAPES, ids=lambda s: "x".join(map(str, s)))
@pytest.mark.parametrize("mode", modes(smooths=True), ids=str)
def test_smoothing_modes_take_every_odd_kernel_up_to_101_and_refuse_the_rest(mode, shape):
    arguments = tensors(*shape)
    for kernel in ACCEPTED_KERNELS:
        model.assert_matches_reference(*arguments, case=f"kernel {kernel}", kernel=kernel,
                                       **mode.options)
    for kernel in REFUSED_KERNELS:
        with pytest.raises(ValueError, match="kernel"):
            decode(*arguments, kernel=kernel, **mode.options)
    for kernel in OUTSIDE_INT32_KERNELS:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            decode(*arguments, kernel=kernel, **mode.options)


@pytest.mark.parametrize("mode", modes(smooths=False), ids=str)
def test_modes_without_smoothing_ignore_the_kernel(mode):
    arguments = tensors()
    expected = decode(*arguments, **mode.options)
    for kernel in [INT32_MIN, -3, 0, 2, 102, 2**30, INT32_MAX]:
        assert_same_results(decode(*arguments, kernel=kernel, **mode.options), expected, kernel)


# ---------------------------------------------------------------------------------------------
# The smallest shapes in every mode

SMALL_SIDES = [0, 1, 2, 3]


@pytest.mark.parametrize("mode", MODES.values(), ids=str)
def test_sizes_0_to_3_in_every_dimension_decode_like_the_model(mode):
    rng = np.random.default_rng(3)
    options = {**mode.options, "kernel": 3}
    for shape in itertools.product(SMALL_SIDES, repeat=4):
        heatmaps = model.random_heatmaps(rng, shape, sprinkle=True, offset_maps=mode.combined)
        center, scale = model.random_center_scale(rng, shape[0])
        model.assert_matches_reference(heatmaps, center, scale, case=f"shape {shape}", **options)


# ---------------------------------------------------------------------------------------------
# Non-finite planes

NAN, INF = np.float32(np.nan), np.float32(np.inf)


def mixed_plane():
    plane = np.arange(20, dtype=np.float32).reshape(4, 5) / np.float32(4)
    plane[0, 0], plane[1, 3], plane[2, 2], plane[3, 4] = NAN, INF, -INF, NAN
    return plane


PLANES = {
    "all-nan": np.full((4, 5), NAN),
    "all-inf": np.full((4, 5), INF),
    "all-minus-inf": np.full((4, 5), -INF),
    "nan-and-inf": np.where(np.indices((4, 5)).sum(0) % 2 == 0, NAN, INF).astype(np.float32),
    "nan-and-minus-inf": np.where(np.indices((4, 5)).sum(0) % 2 == 0, NAN, -INF).astype(np.float32),
    "mixed": mixed_plane(),
    "huge": np.full((4, 5), np.finfo(np.float32).max),
    "subnormal": np.full((4, 5), np.finfo(np.float32).smallest_subnormal),
}


@pytest.mark.parametrize("plane", PLANES.values(), ids=PLANES.keys())
@pytest.mark.parametrize("mode", MODES.values(), ids=str)
def test_non_finite_planes_decode_like_the_model(mode, plane):
    # One hostile plane beside an ordinary one in every channel triple, in both samples.
    ordinary = np.linspace(0, 1, plane.size, dtype=np.float32).reshape(plane.shape)
    heatmaps = np.stack([np.stack([plane, ordinary, plane]), np.stack([ordinary, plane, plane])])
    center = np.array([[10, 20], [NAN, INF]], np.float32)
    scale = np.array([[1, 1], [1, -INF]], np.float32)
    model.assert_matches_reference(heatmaps, center, scale, **mode.options, kernel=3)


@pytest.mark.parametrize("factor", [float("nan"), float("inf"), -float("inf"), 1e300, -1e-45])
def test_non_finite_valid_radius_factors_decode_like_the_model(factor):
    rng = np.random.default_rng(5)
    heatmaps = model.random_heatmaps(rng, (2, 6, 5, 6), offset_maps=True)
    center, scale = model.random_center_scale(rng, 2)
    with np.errstate(over="ignore"):  # 1e300 rounds to inf on its way to single precision
        model.assert_matches_reference(heatmaps, center, scale, **MODES["udp_combined"].options,
                                       kernel=3, valid_radius_factor=factor)


# ---------------------------------------------------------------------------------------------
# Views whose element count reaches 2^31

# Stride-0 views of one float: nothing behind them but a single element, so any attempt to copy
# them first would have to allocate 8 GiB.
HUGE_HEATMAPS = {
    "expanded-elements-2^31": lambda: torch.ones(1, 1, 1, 1).expand(2, 2**15, 2**7, 2**8),
    "expanded-elements-2^33": lambda: torch.ones(1, 1, 1, 1).expand(2**8, 2**8, 2**8, 2**9),
    "as-strided-elements-2^31": lambda: torch.ones(1).as_strided((2**16, 2**15, 1, 1), (0, 0, 0, 0)),
    "expanded-width-2^31": lambda: torch.ones(1, 1, 1, 1).expand(1, 1, 1, 2**31),
    "expanded-batch-2^40": lambda: torch.ones(1, 1, 1, 1).expand(2**40, 1, 1, 1),
}


@pytest.mark.parametrize("build", HUGE_HEATMAPS.values(), ids=HUGE_HEATMAPS.keys())
@pytest.mark.parametrize("mode", [MODES[name] for name in ("default", "megvii", "udp_gaussian")],
                         ids=str)
def test_heatmap_views_of_2_to_the_31_elements_are_refused_before_any_copy(mode, build):
    heatmaps = build()
    huge_rows = torch.zeros(1, 2).expand(heatmaps.shape[0], 2)
    with pytest.raises(RuntimeError, match="^heatmaps is too large"):
        decode(heatmaps, huge_rows, huge_rows, **mode.options)


@pytest.mark.parametrize("rows", [2**31 - 1, 2**31, 2**40], ids=["2^31-1", "2^31", "2^40"])
@pytest.mark.parametrize("n", [0, 1, 3])
def test_center_and_scale_views_with_rows_far_beyond_the_batch_are_accepted(n, rows):
    heatmaps = tensors(n=n)[0]
    center = torch.tensor([[12.5, 40.0]])
    scale = torch.tensor([[0.75, 1.25]])
    expected = decode(heatmaps, center.repeat(n, 1), scale.repeat(n, 1))
    assert_same_results(decode(heatmaps, center.expand(rows, 2), scale.expand(rows, 2)), expected)


# ---------------------------------------------------------------------------------------------
# Many calls

def call_table():
    """Calls in every mode, and rejected ones of every kind, with what each gives alone."""
    arguments = tensors(n=2, channels=6, height=9, width=8, seed=11)
    heatmaps, center, scale = arguments
    good = [(arguments, {**mode.options, "kernel": 5}) for mode in MODES.values()]
    bad = [
        (arguments, {"post_process": "megvii", "kernel": 4}),
        (arguments, {"unbiased": True, "post_process": "null"}),
        (arguments, {"use_udp": True, "target_type": "Gaussian"}),
        ([heatmaps, center[:1], scale], {}),
        ([heatmaps.double(), center, scale], {}),
        ([heatmaps, center.to("meta"), scale], {}),
        ([heatmaps[0], center, scale], {}),
        # The binding's TypeError shows the arguments, so tiny tensors keep it quick.
        (tensors(n=1, channels=1, height=1, width=1), {"kernel": "5"}),
    ]
    return good, bad


def outcome(arguments, options):
    try:
        return decode(*arguments, **options)
    except (ValueError, RuntimeError, TypeError) as error:
        return type(error), str(error).splitlines()[0]


def assert_same_outcome(actual, expected, what):
    if isinstance(expected[0], type):
        assert actual == expected, what
    else:
        assert_same_results(actual, expected, what)


def test_calls_from_several_threads_agree_with_a_single_thread():
    good, bad = call_table()
    table = good + bad
    expected = [outcome(*call) for call in table]
    threads = 8
    rounds = 4
    start = threading.Barrier(threads)
    seen = [[] for _ in range(threads)]
    failures = []

    def work(index):
        try:
            start.wait()
            for r in range(rounds):
                # Each thread walks the table from its own place, so different calls overlap.
                for step in range(len(table)):
                    which = (index + r + step) % len(table)
                    seen[index].append((which, outcome(*table[which])))
        except BaseException as error:  # reported below; a thread's exception is lost otherwise
            failures.append(error)

    workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert not failures, failures
    for results in seen:
        assert len(results) == rounds * len(table)
        for which, result in results:
            assert_same_outcome(result, expected[which], f"call {which}")


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


def heap_bytes_in_use():
    """Bytes the C allocator has handed out and not taken back, mapped blocks included."""
    mallinfo2 = ctypes.CDLL(None).mallinfo2
    mallinfo2.restype = _MallInfo2
    info = mallinfo2()
    return info.uordblks + info.hblkhd


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' own bookkeeping grows with every call")
def test_thousands_of_calls_leave_memory_in_use_where_it_was():
    good, bad = call_table()
    table = good + bad

    def run(rounds):
        for _ in range(rounds):
            for call in table:
                outcome(*call)

    run(200)  # allocator pools, torch's and the interpreter's caches reach their steady state
    rounds = 250
    calls = rounds * len(table)
    growth = {"resident memory": [], "heap in use": []}
    # A leak grows in every batch; a cache that fills up once does not, so the smaller growth of
    # two batches is what counts.
    for _ in range(2):
        resident, heap = resident_bytes(), heap_bytes_in_use()
        run(rounds)
        growth["resident memory"].append(resident_bytes() - resident)
        growth["heap in use"].append(heap_bytes_in_use() - heap)
    # Every leaked allocation costs at least one heap chunk (32 bytes), so even the smallest leak
    # per call would add 32 bytes times the calls; allow an eighth of that for noise. A small leak
    # is served from heap pages that are resident already, so resident memory alone would miss
    # it for a long time; the allocator's count of bytes in use shows it at once.
    for what, grown in growth.items():
        assert min(grown) < calls * 4, f"{what} grew by {grown} bytes in batches of {calls} calls"
