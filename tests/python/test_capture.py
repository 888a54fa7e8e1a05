# SPDX-License-Identifier: Apache-2.0
"""The decode inside captured models, as the operator peakwise::keypoints_from_heatmaps:
torch.jit.trace of the Python function, torch.jit.script and torch.fx of the operator, a saved
model run in a process that loaded only the operator library, the Meta kernel's shapes and
checks, and on torch 2.x torch.compile, torch.export and torch.library.opcheck, with sizes left
dynamic too. Every captured result equals the eager one bit for bit; each path's errors arrive
with their classes."""

import importlib
import json
import os
import sys
import textwrap
import warnings

import numpy as np
import pytest
import torch

import peakwise
import reference as ref
import reference_refinements as model
from fresh_process import run_script
from modes import SELECTIONS
from support import processes
from support.tensors import replaced

operator = torch.ops.peakwise.keypoints_from_heatmaps
KERNEL = 3  # small, so that 9 x 8 planes take every mode's smoothing

# torch 2.14 under Python 3.14 warns that TorchScript may break there; the tests run it anyway.
ALLOW_TORCHSCRIPT_WARNING = pytest.mark.filterwarnings(
    r"ignore:`torch\.jit\.\w+` is not supported in Python:FutureWarning")

TORCH_2 = int(torch.__version__.split(".")[0]) >= 2
needs_torch_2 = pytest.mark.skipif(not TORCH_2, reason="torch.compile and torch.export: torch 2")


def operator_options(options):
    """The Python function's options as the operator's schema names them."""
    return {("kernel_size" if name == "kernel" else name): value for name, value in options.items()}


def inputs(n, channels, seed, height=9, width=8):
    rng = np.random.default_rng(seed)
    heatmaps = model.random_heatmaps(rng, (n, channels, height, width), offset_maps=True)
    center, scale = model.random_center_scale(rng, n)
    return tuple(torch.from_numpy(array) for array in (heatmaps, center, scale))


# (N, K) of the inputs a capture is made with, and of those it must then decode right.
CAPTURED_ON = (2, 6)
OTHER_SIZES = [(3, 9), (1, 3), (2, 7), (0, 6)]


def network(heatmaps):
    """The last layers of a model, before the decode."""
    return torch.relu(heatmaps) * 2


# Plain dicts, which the compiler reads as constants.
MODE_OPTIONS = [dict(mode.options, kernel=KERNEL) for mode in SELECTIONS]


def python_function_in_every_mode(heatmaps, center, scale):
    maps = network(heatmaps)
    return tuple(peakwise.keypoints_from_heatmaps(maps, center, scale, **options)
                 for options in MODE_OPTIONS)


def operator_in_every_mode(heatmaps: torch.Tensor, center: torch.Tensor, scale: torch.Tensor):
    """The selections of SELECTIONS, in its order, written out so that TorchScript compiles it."""
    maps = torch.relu(heatmaps) * 2
    return (
        operator(maps, center, scale, kernel_size=3),
        operator(maps, center, scale, post_process="null", kernel_size=3),
        operator(maps, center, scale, post_process="megvii", kernel_size=3),
        operator(maps, center, scale, post_process="unbiased", kernel_size=3),
        operator(maps, center, scale, use_udp=True, kernel_size=3),
        operator(maps, center, scale, use_udp=True, target_type="CombinedTarget", kernel_size=3),
        operator(maps, center, scale, unbiased=True, kernel_size=3),
    )


def assert_same_as_eager(results, arguments, what=""):
    """Each mode's pair of results equals the Python function's eager call, bit for bit."""
    expected = python_function_in_every_mode(*arguments)
    assert len(results) == len(expected)
    for mode, pair, wanted in zip(SELECTIONS, results, expected):
        assert len(pair) == 2
        for name, actual, value in zip(("preds", "maxvals"), pair, wanted):
            ref.assert_same_bits(actual, value, f"{what} {mode} {name}")


def assert_decodes_every_size(captured, what):
    for seed, (n, channels) in enumerate([CAPTURED_ON, *OTHER_SIZES]):
        arguments = inputs(n, channels, seed)
        assert_same_as_eager(captured(*arguments), arguments, f"{what} N={n} K={channels}")


def operator_calls(graph):
    return [node for node in graph.nodes() if node.kind() == "peakwise::keypoints_from_heatmaps"]


def test_operator_decodes_as_the_python_function():
    arguments = inputs(*CAPTURED_ON, seed=1)
    assert_same_as_eager(operator_in_every_mode(*arguments), arguments)


# ---------------------------------------------------------------------------------------------
# TorchScript and torch.fx


@ALLOW_TORCHSCRIPT_WARNING
def test_trace_of_the_python_function_records_the_operator_in_every_mode():
    traced = torch.jit.trace(python_function_in_every_mode, inputs(*CAPTURED_ON, seed=1))
    assert len(operator_calls(traced.graph)) == len(SELECTIONS)
    assert_decodes_every_size(traced, "traced")


@ALLOW_TORCHSCRIPT_WARNING
def test_script_of_the_operator_in_every_mode():
    scripted = torch.jit.script(operator_in_every_mode)
    assert len(operator_calls(scripted.graph)) == len(SELECTIONS)
    assert_decodes_every_size(scripted, "scripted")


def test_fx_symbolic_trace_of_the_operator_in_every_mode():
    module = torch.fx.symbolic_trace(operator_in_every_mode)
    calls = [node for node in module.graph.nodes if node.op == "call_function"
             and "peakwise.keypoints_from_heatmaps" in str(node.target)]
    assert len(calls) == len(SELECTIONS)
    assert_decodes_every_size(module, "fx")


# A fresh interpreter that loads the operator library and nothing of the module, then runs saved
# models on saved inputs. argv: the library, the file of inputs and expected results, models.
RUN_SAVED_MODELS = textwrap.dedent(
    """
    import json, sys, warnings
    import torch

    warnings.simplefilter("ignore")  # TorchScript's warning under Python 3.14
    library, cases_file, *models = sys.argv[1:]
    report = {"before loading": [], "results": {}}
    for path in models:
        try:
            torch.jit.load(path)
        except RuntimeError as error:
            report["before loading"].append(str(error))
    torch.ops.load_library(library)
    cases = torch.load(cases_file)
    for path in models:
        loaded = torch.jit.load(path)
        report["results"][path] = [
            all(torch.equal(actual.view(torch.int32), wanted.view(torch.int32))
                for pair, wanted_pair in zip(loaded(*arguments), expected)
                for actual, wanted in zip(pair, wanted_pair))
            for arguments, expected in cases
        ]
    report["modules"] = sorted(name for name in sys.modules if "peakwise" in name)
    print(json.dumps(report))
    """
)


@ALLOW_TORCHSCRIPT_WARNING
def test_saved_models_run_in_a_process_that_loaded_only_the_operator_library(tmp_path):
    models = [str(tmp_path / "traced.pt"), str(tmp_path / "scripted.pt")]
    torch.jit.trace(python_function_in_every_mode, inputs(*CAPTURED_ON, seed=1)).save(models[0])
    torch.jit.script(operator_in_every_mode).save(models[1])
    cases = []
    for seed, (n, channels) in enumerate([CAPTURED_ON, *OTHER_SIZES]):
        arguments = inputs(n, channels, seed)
        cases.append((arguments, python_function_in_every_mode(*arguments)))
    torch.save(cases, tmp_path / "cases.pt")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    run = processes.run(
        [sys.executable, "-c", RUN_SAVED_MODELS, peakwise.operator_library, tmp_path / "cases.pt",
         *models],
        limit=60, env=env, cwd=tmp_path,
    )
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout)
    # Without the library, the models do not load; with it, they decode as the module does.
    assert len(report["before loading"]) == 2
    for message in report["before loading"]:
        assert "Unknown builtin op: peakwise::keypoints_from_heatmaps" in message, message
    assert report["results"] == {path: [True] * len(cases) for path in models}
    assert report["modules"] == []


# ---------------------------------------------------------------------------------------------
# The Meta kernel


def meta(tensor):
    return tensor.to("meta")


@pytest.mark.parametrize("mode", SELECTIONS, ids=str)
@pytest.mark.parametrize("n, channels", [(2, 6), (0, 7), (3, 1)])
def test_meta_results_have_the_result_shapes(mode, n, channels):
    heatmaps, center, scale = inputs(n, channels, seed=5)
    # Inputs that require gradients too: the Autograd fallthrough lets them through.
    arguments = (meta(heatmaps).requires_grad_(), meta(center), meta(scale))
    expected = peakwise.keypoints_from_heatmaps(heatmaps, center, scale, kernel=KERNEL,
                                                **mode.options)
    for call in (lambda: peakwise.keypoints_from_heatmaps(*arguments, kernel=KERNEL,
                                                          **mode.options),
                 lambda: operator(*arguments, **operator_options({"kernel": KERNEL,
                                                                  **mode.options}))):
        results = call()
        for result, wanted in zip(results, expected):
            assert result.device.type == "meta" and result.dtype == torch.float32
            assert result.shape == wanted.shape and result.is_contiguous()
            assert not result.requires_grad


# Every check that needs no values, with a call that fails it: (case, inputs, operator options).
VALUE_FREE_ERRORS = [
    ("heatmaps-3d", replaced(heatmaps=lambda t: t[0]), {}),
    ("heatmaps-float64", replaced(heatmaps=lambda t: t.double()), {}),
    ("center-Nx3", replaced(center=lambda t: torch.zeros(len(t), 3)), {}),
    ("scale-1d", replaced(scale=lambda t: t[:, 0]), {}),
    ("scale-float16", replaced(scale=lambda t: t.half()), {}),
    # Views of one value: sizes of 2^31, for nothing.
    ("batch-2^31", replaced(heatmaps=lambda t: torch.zeros(1, 1, 1, 1).expand(2**31, 1, 1, 1)),
     {}),
    ("width-2^31", replaced(heatmaps=lambda t: torch.zeros(1, 1, 1, 1).expand(1, 1, 1, 2**31)),
     {}),
    ("unbiased-null", replaced(), {"unbiased": True, "post_process": "null"}),
    ("megvii-kernel-4", replaced(), {"post_process": "megvii", "kernel_size": 4}),
    ("unbiased-kernel-0", replaced(), {"post_process": "unbiased", "kernel_size": 0}),
    ("udp-megvii", replaced(), {"use_udp": True, "post_process": "megvii"}),
    ("center-fewer-rows", replaced(center=lambda t: t[:1]), {}),
    ("scale-fewer-rows", replaced(scale=lambda t: t[:1]), {}),
    ("scale-fewer-rows-and-target-type", replaced(scale=lambda t: t[:0]),
     {"use_udp": True, "target_type": "Combined"}),
    ("target-type", replaced(), {"use_udp": True, "target_type": "GaussianHeatmap "}),
    ("udp-kernel-103", replaced(), {"use_udp": True, "kernel_size": 103}),
    ("combined-kernel-even", replaced(),
     {"use_udp": True, "target_type": "CombinedTarget", "kernel_size": 2}),
    ("kernel-size-2^31", replaced(), {"kernel_size": 2**31}),
    # Every tensor is reported before the kernel that does not fit.
    ("kernel-size-2^31-and-heatmaps-3d", replaced(heatmaps=lambda t: t[0]),
     {"kernel_size": 2**31}),
    ("kernel-size-2^31-and-center-float64", replaced(center=lambda t: t.double()),
     {"kernel_size": -(2**31) - 1}),
    ("kernel-size-2^31-and-scale-1d", replaced(scale=lambda t: t[:, 0]),
     {"kernel_size": 2**31}),
]


def outcome(call):
    try:
        call()
    except Exception as error:  # noqa: BLE001 - the class is what is compared
        return type(error), str(error).splitlines()[0]
    return None


@pytest.mark.parametrize(
    "build, options", [pytest.param(*row[1:], id=row[0]) for row in VALUE_FREE_ERRORS]
)
def test_meta_kernel_refuses_as_the_decoding_kernel_does(build, options):
    tensors = build(*inputs(2, 6, seed=7))
    on_cpu = outcome(lambda: operator(*tensors, **options))
    on_meta = outcome(lambda: operator(*[meta(t) for t in tensors], **options))
    assert on_cpu is not None and on_cpu[0] in (ValueError, RuntimeError)
    assert on_meta == on_cpu


@pytest.mark.parametrize("height, width", [(2**31 - 1, 1), (1, 2**31 - 1)])
def test_meta_kernel_refuses_a_smoothing_image_beyond_32_bits(height, width):
    # The decoding kernel refuses these too, but only after copying the gigabytes of a view.
    heatmaps = torch.empty(1, 1, height, width, device="meta")
    with pytest.raises(ValueError) as caught:
        operator(heatmaps, meta(torch.zeros(1, 2)), meta(torch.ones(1, 2)), post_process="megvii")
    assert str(caught.value) == (f"kernel 11 on heatmaps of {height} x {width} needs a smoothing "
                                 "image wider than 32-bit sizes allow")


@pytest.mark.parametrize("device", ["cpu", "meta"])
@pytest.mark.parametrize("n, channels", [(1, 0), (0, 1)])
def test_such_heatmaps_in_an_empty_batch_are_decoded(device, n, channels):
    # No plane is smoothed, so none needs an image.
    heatmaps = torch.empty(n, channels, 2**31 - 1, 1, device=device)
    preds, maxvals = operator(heatmaps, torch.zeros(n, 2, device=device),
                              torch.ones(n, 2, device=device), post_process="megvii")
    assert preds.shape == (n, channels, 2) and maxvals.shape == (n, channels, 1)


# ---------------------------------------------------------------------------------------------
# Errors through torch.ops and TorchScript (torch.compile's further down)

OPERATOR_ERRORS = [
    # (case, inputs, options, class through torch.ops, message start)
    ("options", replaced(), {"post_process": "megvii", "kernel_size": 4}, ValueError,
     "kernel must be a positive odd number no larger than 101, got 4"),
    ("rows", replaced(center=lambda t: t[:1]), {}, ValueError,
     "center has 1 row, fewer than the 2 samples of heatmaps"),
    ("tensor", replaced(heatmaps=lambda t: t[0]), {}, RuntimeError, "heatmaps must be 4D"),
    ("device", replaced(scale=meta), {}, RuntimeError, "scale must be a CPU tensor"),
]


@pytest.mark.parametrize("build, options, error, start",
                         [pytest.param(*row[1:], id=row[0]) for row in OPERATOR_ERRORS])
def test_errors_through_torch_ops_keep_their_classes(build, options, error, start):
    with pytest.raises(error) as caught:
        operator(*build(*inputs(2, 6, seed=7)), **options)
    assert str(caught.value).startswith(start)


def scripted_with_options(options):
    """A TorchScript function calling the operator with the options as constants."""
    keywords = ", ".join(f"{name}={value!r}" for name, value in options.items())
    source = textwrap.dedent(
        f"""
        def decode_in_script(heatmaps: torch.Tensor, center: torch.Tensor, scale: torch.Tensor):
            return torch.ops.peakwise.keypoints_from_heatmaps(heatmaps, center, scale, {keywords})
        """
    )
    return torch.jit.CompilationUnit(source).decode_in_script


@ALLOW_TORCHSCRIPT_WARNING
@pytest.mark.parametrize("build, options, error, start",
                         [pytest.param(*row[1:], id=row[0]) for row in OPERATOR_ERRORS])
def test_errors_through_torchscript_are_runtime_errors_keeping_the_message(
        build, options, error, start):
    tensors = build(*inputs(2, 6, seed=7))
    with pytest.raises(RuntimeError) as caught:
        scripted_with_options(options or {"kernel_size": 11})(*tensors)
    assert start in str(caught.value)


# Through torch.ops and TorchScript, a copy of 4 GiB (an expanded view of one value, read in
# row-major order) in a process capped at 64 MiB more than it uses: no cap leaves room for it.
CALLS_WITHOUT_MEMORY = textwrap.dedent(
    """
    import json, resource, warnings
    import torch, peakwise

    warnings.simplefilter("ignore")  # TorchScript's warning under Python 3.14
    unit = torch.jit.CompilationUnit(
        "def decode(heatmaps: torch.Tensor, center: torch.Tensor, scale: torch.Tensor):\\n"
        "    return torch.ops.peakwise.keypoints_from_heatmaps(heatmaps, center, scale)\\n")
    heatmaps = torch.ones(1, 1, 1, 1).expand(1, 4, 2**14, 2**14)
    center, scale = torch.zeros(1, 2), torch.ones(1, 2)
    entries = {"torch.ops": torch.ops.peakwise.keypoints_from_heatmaps,
               "TorchScript": unit.decode}
    small = torch.ones(1, 1, 2, 2)
    for entry in entries.values():
        entry(small, center, scale)

    def address_space():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[0]) * resource.getpagesize()

    outcomes = {}
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + (64 << 20), resource.RLIM_INFINITY))
    try:
        bytearray(256 << 20)
        outcomes = None  # qemu's user emulation ignores the cap
    except MemoryError:
        for name, entry in entries.items():
            try:
                entry(heatmaps, center, scale)
                outcomes[name] = "decoded"
            except Exception as error:
                outcomes[name] = [type(error).__name__, str(error).strip().splitlines()[-1]]
    print(json.dumps(outcomes))
    """
)


@pytest.mark.skipif(bool(os.environ.get("PEAKWISE_SANITIZED")),
                    reason="the sanitizers reserve more address space than any cap")
def test_memory_exhaustion_through_torch_ops_and_torchscript():
    outcomes = run_script(CALLS_WITHOUT_MEMORY, None)
    if outcomes is None:
        pytest.skip("this system does not keep a cap on the address space")
    # Each says what the memory was for.
    message = ("out of memory: cannot allocate 4294967296 bytes for a row-major copy of heatmaps "
               "of shape [1, 4, 16384, 16384]")
    assert outcomes == {"torch.ops": ["MemoryError", message],
                        "TorchScript": ["RuntimeError", f"RuntimeError: {message}"]}


# ---------------------------------------------------------------------------------------------
# torch.compile, torch.export and torch.library.opcheck (torch 2)


@pytest.fixture
def dynamo():
    if not TORCH_2:
        pytest.skip("torch.compile arrived in torch 2.0")
    dynamo = importlib.import_module("torch._dynamo")
    if not dynamo.is_dynamo_supported():
        pytest.skip("torch.compile does not support this interpreter")
    dynamo.reset()
    yield dynamo
    dynamo.reset()


@pytest.mark.parametrize("dynamic", [False, True], ids=["static", "dynamic"])
@pytest.mark.parametrize("backend", ["inductor", "eager"])
def test_compile_fullgraph_of_the_operator_in_every_mode(dynamo, backend, dynamic):
    compiled = torch.compile(operator_in_every_mode, fullgraph=True, backend=backend,
                             dynamic=dynamic)
    assert_decodes_every_size(compiled, f"compiled {backend}")


def counting_backend(graphs):
    """A backend that runs the captured graph as it is, and keeps each graph it is given."""
    def compile_graph(graph_module, example_inputs):
        graphs.append(graph_module)
        return graph_module.forward
    return compile_graph


# Sizes that a graph compiled with dynamic sizes decodes without compiling again: none 0 or 1,
# which torch specializes, K of 6 or more (see export_dynamic_shapes), and the first call's sizes
# all different from one another and from 2, so that none shares a symbol with another.
DYNAMIC_SIZES = [(3, 6, 9, 8), (2, 9, 12, 5), (4, 7, 4, 16), (5, 12, 6, 6)]


def test_compile_with_dynamic_sizes_keeps_one_graph_for_every_height_and_width(dynamo):
    graphs = []
    compiled = torch.compile(operator_in_every_mode, fullgraph=True,
                             backend=counting_backend(graphs), dynamic=True)
    for seed, (n, channels, height, width) in enumerate(DYNAMIC_SIZES):
        arguments = inputs(n, channels, seed, height, width)
        assert_same_as_eager(compiled(*arguments), arguments,
                             f"compiled N={n} K={channels} H={height} W={width}")
    assert len(graphs) == 1


def with_rows(tensor, rows):
    """The [N, 2] tensor with rows of its own appended, up to `rows`."""
    return torch.cat([tensor, tensor[:1].expand(rows - len(tensor), 2) + 1])


@pytest.mark.parametrize("short", ["center", "scale"])
def test_compile_keeps_a_row_count_symbolic_and_checks_it_when_the_graph_runs(dynamo, short):
    graphs = []
    compiled = torch.compile(lambda h, c, s: operator(h, c, s), fullgraph=True,
                             backend=counting_backend(graphs), dynamic=True)
    # More rows than samples, as the decoder accepts: each row count has a symbol of its own (the
    # first call's sizes all differ), and one graph decodes every count not below the batch's.
    for seed, (n, rows) in enumerate([(3, 5), (4, 7), (2, 9)]):
        heatmaps, center, scale = inputs(n, 6, seed)
        center, scale = with_rows(center, rows), with_rows(scale, rows + 2)
        expected = operator(heatmaps, center, scale)
        for name, actual, wanted in zip(("preds", "maxvals"), compiled(heatmaps, center, scale),
                                        expected):
            ref.assert_same_bits(actual, wanted, f"compiled N={n} rows={rows} {name}")
    assert len(graphs) == 1
    # Fewer rows than samples: refused with the decoding kernel's class and message.
    tensors = replaced(**{short: lambda t: t[:2]})(*inputs(3, 6, seed=9))
    eager = outcome(lambda: operator(*tensors))
    assert eager is not None and eager[0] is ValueError
    with pytest.raises(dynamo.exc.TorchRuntimeError) as caught:
        compiled(*tensors)
    assert any(type(link) is eager[0] and str(link).splitlines()[0] == eager[1]
               for link in error_chain(caught.value)), error_chain(caught.value)


# Before the test below, which marks the function for the rest of the process.
def test_compile_of_the_python_function_gives_the_eager_results(dynamo):
    compiled = torch.compile(python_function_in_every_mode, backend="eager")
    with warnings.catch_warnings():
        # Some torch versions announce the break in the graph where the function runs eagerly.
        warnings.simplefilter("ignore")
        assert_decodes_every_size(compiled, "compiled function")


def test_compile_fullgraph_of_the_python_function_allowed_in_graph(dynamo):
    # The function calls the operator through the dispatcher, so the compiler may record it as a
    # whole: the README asks compiled code to mark it so once.
    torch.compiler.allow_in_graph(peakwise.keypoints_from_heatmaps)
    compiled = torch.compile(python_function_in_every_mode, fullgraph=True)
    assert_decodes_every_size(compiled, "compiled function")


@pytest.mark.parametrize("build, options, error, start",
                         [pytest.param(*row[1:], id=row[0]) for row in OPERATOR_ERRORS
                          if row[0] != "device"])
def test_errors_through_compile_arrive_as_torch_runtime_errors(dynamo, build, options, error,
                                                               start):
    tensors = build(*inputs(2, 6, seed=7))
    compiled = torch.compile(lambda h, c, s: operator(h, c, s, **options), fullgraph=True,
                             backend="eager")
    with pytest.raises(dynamo.exc.TorchRuntimeError) as caught:
        compiled(*tensors)
    chain = error_chain(caught.value)
    assert any(type(link) is error and str(link).startswith(start) for link in chain), chain


def error_chain(error):
    """The error and those it was raised from or during, outermost first."""
    chain = []
    while error is not None:
        chain.append(error)
        error = error.__cause__ or error.__context__
    return chain


class EveryMode(torch.nn.Module):
    def forward(self, heatmaps, center, scale):
        return operator_in_every_mode(heatmaps, center, scale)


def export_dynamic_shapes(kind):
    from torch.export import Dim

    if kind == "static":
        return None
    if kind == "named":
        # The combined target decodes K // 3 keypoints, and torch specializes a size of 0 or 1:
        # the graph holds only for K >= 3 (torch 2.6) or K >= 6 (torch 2.14), and export refuses
        # a K that may be smaller.
        n, k, h, w = Dim("N"), Dim("K", min=6), Dim("H", min=2), Dim("W", min=2)
    else:
        n = k = h = w = Dim.AUTO
    return {"heatmaps": {0: n, 1: k, 2: h, 3: w}, "center": {0: n}, "scale": {0: n}}


# Sizes (N, K, H, W) that an export with dynamic sizes decodes: K of 6 or more (see
# export_dynamic_shapes), heights and widths of 2 or more.
EXPORTED_SIZES = [CAPTURED_ON + (9, 8), (3, 9, 12, 5), (1, 7, 4, 16), (0, 6, 9, 8),
                  (4, 12, 6, 6), (2, 6, 2, 3)]


def exported(kind):
    return torch.export.export(EveryMode(), inputs(*CAPTURED_ON, seed=1),
                               dynamic_shapes=export_dynamic_shapes(kind))


@pytest.mark.parametrize("kind", ["static", "named", "auto"])
def test_export_of_the_operator_in_every_mode(dynamo, kind):
    program = exported(kind)
    targets = [str(node.target) for node in program.graph.nodes if node.op == "call_function"]
    assert targets.count("peakwise.keypoints_from_heatmaps.default") == len(SELECTIONS)
    sizes = {"static": EXPORTED_SIZES[:1], "named": EXPORTED_SIZES,
             # Dim.AUTO keeps the ranges the capture infers: on torch 2.14, N >= 1 as well.
             "auto": [size for size in EXPORTED_SIZES if size[0] >= 1]}[kind]
    for seed, (n, channels, height, width) in enumerate(sizes):
        arguments = inputs(n, channels, seed, height, width)
        assert_same_as_eager(program.module()(*arguments), arguments,
                             f"exported N={n} K={channels} H={height} W={width}")


def test_export_with_a_k_that_may_be_below_6_is_refused(dynamo):
    """What the README's note on dynamic K says: the combined target needs a minimum K."""
    from torch.export import Dim

    class CombinedTarget(torch.nn.Module):
        def forward(self, heatmaps, center, scale):
            return operator(heatmaps, center, scale, use_udp=True, target_type="CombinedTarget")

    n = Dim("N")
    with pytest.raises(dynamo.exc.UserError) as caught:
        torch.export.export(CombinedTarget(), inputs(*CAPTURED_ON, seed=1), dynamic_shapes={
            "heatmaps": {0: n, 1: Dim("K")}, "center": {0: n}, "scale": {0: n}})
    assert "Constraints violated (K)" in str(caught.value)


RUN_EXPORTED_PROGRAM = textwrap.dedent(
    """
    import json, sys
    import torch

    library, program_file, cases_file = sys.argv[1:]
    torch.ops.load_library(library)
    program = torch.export.load(program_file).module()
    cases = torch.load(cases_file)
    print(json.dumps({
        "results": [
            all(torch.equal(actual.view(torch.int32), wanted.view(torch.int32))
                for pair, wanted_pair in zip(program(*arguments), expected)
                for actual, wanted in zip(pair, wanted_pair))
            for arguments, expected in cases
        ],
        "modules": sorted(name for name in sys.modules if "peakwise" in name),
    }))
    """
)


def test_exported_program_saved_and_loaded_in_a_fresh_process(dynamo, tmp_path):
    torch.export.save(exported("named"), tmp_path / "decoder.pt2")
    cases = []
    for seed, (n, channels, height, width) in enumerate(EXPORTED_SIZES):
        arguments = inputs(n, channels, seed, height, width)
        cases.append((arguments, python_function_in_every_mode(*arguments)))
    torch.save(cases, tmp_path / "cases.pt")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    run = processes.run(
        [sys.executable, "-c", RUN_EXPORTED_PROGRAM, peakwise.operator_library,
         tmp_path / "decoder.pt2", tmp_path / "cases.pt"],
        limit=60, env=env, cwd=tmp_path,
    )
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout) == {"results": [True] * len(cases), "modules": []}


def opcheck_samples():
    """(case, arguments, options) for every mode: a batch, an empty one, inputs that require
    gradients, and views that are not contiguous."""
    samples = []
    for mode in SELECTIONS:
        options = operator_options({"kernel": KERNEL, **mode.options})
        heatmaps, center, scale = inputs(2, 6, seed=11)
        samples += [
            (f"{mode}-batch", (heatmaps, center, scale), options),
            (f"{mode}-empty", inputs(0, 6, seed=12), options),
            (f"{mode}-requires-grad",
             (heatmaps.clone().requires_grad_(), center.clone().requires_grad_(), scale), options),
            (f"{mode}-views", (heatmaps.transpose(2, 3), center.t().contiguous().t(), scale),
             options),
        ]
    return samples


@pytest.mark.parametrize("arguments, options",
                         [pytest.param(*row[1:], id=row[0]) for row in opcheck_samples()])
def test_opcheck(dynamo, arguments, options):
    if not hasattr(torch.library, "opcheck"):
        pytest.skip("torch.library.opcheck arrived in torch 2.4")
    with warnings.catch_warnings():
        # opcheck's autograd check asks for inputs that require gradients, and says so otherwise.
        warnings.simplefilter("ignore", UserWarning)
        torch.library.opcheck(operator.default, arguments, options)
