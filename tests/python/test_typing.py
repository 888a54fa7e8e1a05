# SPDX-License-Identifier: Apache-2.0
"""The hand-written type stub against the runtime function: the same signature, every keyword
accepted, mypy holding calls to it, and help() showing the signature line before the docstring."""

import ast
import inspect
import pydoc
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest
import torch
from reference import assert_same_bits
from support import processes

import peakwise

STUB = Path(__file__).resolve().parents[2] / "stubs" / "peakwise-stubs" / "__init__.pyi"


def stub_function():
    """The stub's one function definition."""
    tree = ast.parse(STUB.read_text(), filename=str(STUB))
    functions = [node for node in tree.body if isinstance(node, ast.FunctionDef)]
    assert len(functions) == 1, "the stub declares exactly the runtime's one function"
    return functions[0]


def stub_parameters(function):
    """(argument node, default node or None) of every parameter, in order."""
    args = function.args
    return list(zip(args.args, [None] * (len(args.args) - len(args.defaults)) + args.defaults))


def stub_signature_line(function):
    """The signature line as pybind11 writes it at the top of __doc__."""
    parameters = [
        f"{arg.arg}: {ast.unparse(arg.annotation)}"
        + ("" if default is None else f" = {ast.unparse(default)}")
        for arg, default in stub_parameters(function)
    ]
    return f"{function.name}({', '.join(parameters)}) -> {ast.unparse(function.returns)}"


def stub_keywords():
    """(name, default value) of every parameter of the stub; None for the required ones."""
    return [
        (arg.arg, None if default is None else ast.literal_eval(default))
        for arg, default in stub_parameters(stub_function())
    ]


def test_stub_declares_the_runtime_signature():
    function = stub_function()
    assert not (function.args.posonlyargs or function.args.kwonlyargs)
    assert function.args.vararg is None and function.args.kwarg is None
    runtime_signature = peakwise.keypoints_from_heatmaps.__doc__.split("\n", 1)[0]
    assert stub_signature_line(function) == runtime_signature


def test_stub_carries_the_runtime_docstrings():
    tree = ast.parse(STUB.read_text(), filename=str(STUB))
    assert ast.get_docstring(tree) == peakwise.__doc__
    runtime_docstring = peakwise.keypoints_from_heatmaps.__doc__.split("\n", 1)[1]
    assert ast.get_docstring(stub_function()) == inspect.cleandoc(runtime_docstring)


def stub_attributes():
    """The names of the stub's annotated module attributes."""
    tree = ast.parse(STUB.read_text(), filename=str(STUB))
    return {node.target.id for node in tree.body if isinstance(node, ast.AnnAssign)}


def test_runtime_module_has_only_what_the_stub_declares():
    public = {name for name in vars(peakwise) if not name.startswith("__")}
    assert public | {"__version__"} == {stub_function().name} | stub_attributes()
    assert stub_attributes() == {"operator_library", "__version__"}
    assert isinstance(peakwise.__version__, str)


@pytest.fixture
def tensors():
    """Two samples of three channels, one blob at a sub-pixel position in each."""
    rows, columns = np.mgrid[0:16, 0:12]
    peaks = [(3.3, 7.6), (8.4, 3.2), (5.5, 12.7), (8.9, 9.1), (2.6, 4.4), (6.2, 11.8)]
    blobs = [np.exp(-((columns - x) ** 2 + (rows - y) ** 2) / 8.0) for x, y in peaks]
    heatmaps = np.stack(blobs).reshape(2, 3, 16, 12).astype(np.float32)
    center = np.array([[60.0, 80.0], [31.5, 44.25]], np.float32)
    scale = np.array([[0.3, 0.4], [0.25, 0.5]], np.float32)
    arrays = {"heatmaps": heatmaps, "center": center, "scale": scale}
    return {name: torch.from_numpy(array) for name, array in arrays.items()}


OPTION_SETS = {
    "the stub's defaults": {},
    "other values": dict(unbiased=True, post_process="default", kernel=5,
                         valid_radius_factor=0.125, use_udp=True, target_type="CombinedTarget"),
}


@pytest.mark.parametrize("changes", OPTION_SETS.values(), ids=OPTION_SETS.keys())
def test_every_stub_keyword_reaches_its_parameter(tensors, changes):
    """A call naming every parameter of the stub decodes like the positional call in the stub's
    order, so a name the runtime lacks or a parameter order that differs shows here."""
    arguments = {name: tensors.get(name, default) for name, default in stub_keywords()}
    arguments.update(changes)
    by_keyword = peakwise.keypoints_from_heatmaps(**arguments)
    by_position = peakwise.keypoints_from_heatmaps(*arguments.values())
    for name, keyword_result, positional_result in zip(
        ("preds", "maxvals"), by_keyword, by_position
    ):
        assert_same_bits(keyword_result, positional_result, name)


# Each call is one line of the script that mypy checks; the expected text is part of the message
# that mypy gives for that line, or None where the line must pass.
MYPY_CASES = {
    "positional": ("peakwise.keypoints_from_heatmaps(h, c, s)", None),
    "every keyword": (
        "peakwise.keypoints_from_heatmaps(heatmaps=h, center=c, scale=s, unbiased=False, "
        "post_process='unbiased', kernel=np.int32(11), valid_radius_factor=1, use_udp=False, "
        "target_type='GaussianHeatmap')",
        None,
    ),
    "the result unpacked as tensors": (
        "preds, maxvals = peakwise.keypoints_from_heatmaps(h, c, s); preds.sum(); maxvals.sum()",
        None,
    ),
    "a misspelt keyword": (
        "peakwise.keypoints_from_heatmaps(h, c, s, kernal=11)",
        'Unexpected keyword argument "kernal"',
    ),
    "an array for a tensor": (
        "peakwise.keypoints_from_heatmaps(np.zeros((1, 3, 8, 6), np.float32), c, s)",
        'Argument 1 to "keypoints_from_heatmaps" has incompatible type',
    ),
    "None for a string": (
        "peakwise.keypoints_from_heatmaps(h, c, s, post_process=None)",
        'Argument "post_process" to "keypoints_from_heatmaps" has incompatible type "None"',
    ),
    "a string for the factor": (
        "peakwise.keypoints_from_heatmaps(h, c, s, valid_radius_factor='0.1')",
        'Argument "valid_radius_factor" to "keypoints_from_heatmaps" has incompatible type "str"',
    ),
    "a missing tensor": (
        "peakwise.keypoints_from_heatmaps(h, c)",
        'Missing positional argument "scale"',
    ),
    # What the function converts: an int, NumPy's numbers, a tensor of one value.
    "an int and NumPy's and torch's numbers for the kernel": (
        "peakwise.keypoints_from_heatmaps(h, c, s, kernel=11); "
        "peakwise.keypoints_from_heatmaps(h, c, s, kernel=np.int64(5)); "
        "peakwise.keypoints_from_heatmaps(h, c, s, kernel=np.uint8(3)); "
        "peakwise.keypoints_from_heatmaps(h, c, s, kernel=np.float32(11)); "
        "peakwise.keypoints_from_heatmaps(h, c, s, kernel=torch.tensor(11))",
        None,
    ),
    "a string for the kernel": (
        "peakwise.keypoints_from_heatmaps(h, c, s, kernel='11')",
        'Argument "kernel" to "keypoints_from_heatmaps" has incompatible type "str"',
    ),
    "the version as a string": ("version: str = peakwise.__version__", None),
    "the result taken as a tensor": (
        "result: torch.Tensor = peakwise.keypoints_from_heatmaps(h, c, s)",
        "Incompatible types in assignment",
    ),
}

# torch ships its own type information, but analysing all of it takes about a minute; the calls
# checked here need only the Tensor class, so every other torch module is taken as untyped.
MYPY_CONFIG = """\
[mypy]
strict = True
{search_path}[mypy-torch.*]
follow_imports = skip
[mypy-torch]
follow_imports = silent
[mypy-torch._tensor]
follow_imports = silent
"""

SCRIPT_HEADER = """\
import numpy as np
import torch
import peakwise

h = torch.zeros(1, 3, 8, 6)
c = torch.zeros(1, 2)
s = torch.ones(1, 2)
"""


def run_mypy(work, calls, *options, mypy_path=None):
    """mypy's messages on a script of SCRIPT_HEADER and one line per call, as a dict from the
    index of the call to its messages; only notes may point elsewhere (at the stub)."""
    search_path = "" if mypy_path is None else f"mypy_path = {mypy_path}\n"
    (work / "mypy.ini").write_text(MYPY_CONFIG.format(search_path=search_path))
    (work / "calls.py").write_text(SCRIPT_HEADER + "".join(f"{call}\n" for call in calls))
    result = processes.run(
        [sys.executable, "-m", "mypy", "--config-file", "mypy.ini", "--cache-dir", "/dev/null",
         "--no-error-summary", *options, "calls.py"],
        limit=60, cwd=work,
    )
    assert result.returncode in (0, 1), result.stdout + result.stderr
    first_call_line = SCRIPT_HEADER.count("\n") + 1
    messages = {}
    for line in result.stdout.splitlines():
        path, number, text = line.split(":", 2)
        text = text.strip()
        if path == "calls.py":
            messages.setdefault(int(number) - first_call_line, []).append(text)
        else:
            assert text.startswith("note:"), line
    return messages


def errors_of(messages, index):
    return [text for text in messages.get(index, []) if text.startswith("error:")]


@pytest.fixture(scope="module")
def mypy_report(tmp_path_factory):
    """run_mypy on every call of MYPY_CASES, with the stub found on mypy's search path as
    peakwise.pyi (a stub package is looked up in site-packages only)."""
    work = tmp_path_factory.mktemp("mypy")
    (work / "stubs").mkdir()
    (work / "stubs" / "peakwise.pyi").write_text(STUB.read_text())
    calls = [call for call, _ in MYPY_CASES.values()]
    return run_mypy(work, calls, mypy_path=work / "stubs")


@pytest.mark.parametrize("index", range(len(MYPY_CASES)), ids=MYPY_CASES.keys())
def test_mypy_checks_calls_against_the_stub(mypy_report, index):
    call, expected = list(MYPY_CASES.values())[index]
    errors = errors_of(mypy_report, index)
    if expected is None:
        assert errors == [], call
    else:
        assert len(errors) == 1 and expected in errors[0], (call, errors)


def test_mypy_script_has_no_other_messages(mypy_report):
    assert set(mypy_report) <= set(range(len(MYPY_CASES))), mypy_report


def test_help_shows_the_signature_line_then_the_docstring():
    function = peakwise.keypoints_from_heatmaps
    text = pydoc.render_doc(function, renderer=pydoc.plaintext)
    # The title and pydoc's own header line come first, then __doc__ indented.
    body = text.split("\n")[3:]
    assert body[0].startswith("    keypoints_from_heatmaps(heatmaps: torch.Tensor, ")
    assert body[2] == "    Decode heatmaps to keypoints using sub-pixel refinement."
    rendered = "\n".join(line.rstrip() for line in body).rstrip()
    assert rendered == textwrap.indent(function.__doc__, "    ").rstrip()
