"""How failures reach Python: every allocation failure as MemoryError, whichever library
allocates, with the process alive and the inputs intact; an import that cannot register the
function as ImportError saying why. (Calls under torch.jit.trace and torch.compile are in
test_capture.py.)"""

import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import peakwise
from fresh_process import run_script
from modes import MODES
from support.import_probe import import_from


# make sanitize sets this: AddressSanitizer reserves terabytes of address space up front.
SANITIZED = bool(os.environ.get("PEAKWISE_SANITIZED"))

# Each case decodes a 1 x 3 x 1200 x 1200 batch (17 MB) in a process whose address space is
# capped a little above what it already uses, for caps from nothing to eight times the heatmaps.
# The heatmaps are large enough that each library allocates its working memory for them in
# blocks of its own: the bridge's copy of a non-contiguous view, OpenCV's images,
# the core's buffers and, for planes of one pixel, the result tensors.
MEMORY_CASES = {
    **{mode.name: ("contiguous", dict(mode.options)) for mode in MODES.values()},
    "transposed-default": ("transposed", dict(MODES["default"].options)),
    "transposed-megvii": ("transposed", dict(MODES["megvii"].options)),
    "channels-last-combined-target": ("channels_last", dict(MODES["combined-target"].options)),
    # Results three times the size of the heatmaps.
    "pixel-planes-null": ("pixel_planes", dict(MODES["null"].options)),
    # Three keypoints, which several threads share out.
    "three-keypoints-combined-target": ("three_keypoints", dict(MODES["combined-target"].options)),
}

# One thread, and several: then every worker allocates for its planes while the others do, and a
# failure in any of them must reach the caller alone.
THREAD_COUNTS = [1, 4]

# Contiguous heatmaps that these modes read where they lie, with working memory far smaller than
# the heatmaps (results of a few bytes, or the rows around each peak): even the smallest cap may
# leave room for all of it.
READ_IN_PLACE = {"default", "null", "dark-udp", "three-keypoints-combined-target"}

CAPPED_CALLS = textwrap.dedent(
    """
    import ctypes, json, resource, sys
    import torch, peakwise

    # Every block of a megabyte or more is mapped on its own and unmapped when freed, so that
    # the address space in use says how much memory a call can still get.
    M_MMAP_THRESHOLD = -3
    ctypes.CDLL(None).mallopt(M_MMAP_THRESHOLD, 1 << 20)

    cases = json.loads(sys.argv[1])
    generator = torch.Generator().manual_seed(7)
    base = torch.rand(1, 3, 1200, 1200, generator=generator) * 0.5
    base[0, :, 600, 500] = 1.0
    layouts = {
        "contiguous": base,
        "transposed": base.transpose(2, 3),
        "channels_last": base.contiguous(memory_format=torch.channels_last),
        "pixel_planes": base.reshape(1, -1, 1, 1),
        "three_keypoints": base.reshape(1, 9, 400, 1200),
    }
    center = torch.tensor([[320.0, 240.0]])
    scale = torch.tensor([[0.96, 1.28]])

    def address_space():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[0]) * resource.getpagesize()

    def capped(heatmaps, options, limit):
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
        try:
            return peakwise.keypoints_from_heatmaps(heatmaps, center, scale, **options)
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY,) * 2)

    # qemu's user emulation accepts a cap on the address space and ignores it.
    def caps_are_kept():
        resource.setrlimit(resource.RLIMIT_AS, (address_space(), resource.RLIM_INFINITY))
        try:
            bytearray(256 << 20)
            return False
        except MemoryError:
            return True
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY,) * 2)

    if not caps_are_kept():
        print(json.dumps(None))
        sys.exit()

    # Uncapped first: the expected results, and torch's threads, which a capped process could not
    # start.
    expected = {name: peakwise.keypoints_from_heatmaps(layouts[layout], center, scale, **options)
                for name, (layout, options) in cases.items()}
    nbytes = base.numel() * base.element_size()
    report = {}
    for name, (layout, options) in cases.items():
        heatmaps = layouts[layout]
        before = heatmaps.clone()
        outcomes = []
        for step in range(33):
            try:
                preds, maxvals = capped(heatmaps, options, address_space() + step * nbytes // 4)
                same = all(torch.equal(a.view(torch.int32), b.view(torch.int32))
                           for a, b in zip((preds, maxvals), expected[name]))
                outcomes.append("decoded" if same else "decoded a different result")
            except MemoryError:
                outcomes.append("MemoryError")
            except Exception as error:
                outcomes.append(f"{type(error).__name__}: {str(error).splitlines()[0]}")
        if not torch.equal(heatmaps, before):
            outcomes.append("heatmaps changed")
        after = peakwise.keypoints_from_heatmaps(heatmaps, center, scale, **options)
        if not all(torch.equal(a, b) for a, b in zip(after, expected[name])):
            outcomes.append("an uncapped call afterwards decoded a different result")
        report[name] = outcomes
    print(json.dumps(report))
    """
)


@pytest.fixture(scope="module", params=THREAD_COUNTS, ids=lambda threads: f"{threads}-threads")
def capped_outcomes(request):
    return run_script(CAPPED_CALLS, MEMORY_CASES, threads=request.param)


@pytest.mark.skipif(SANITIZED, reason="the sanitizers reserve more address space than any cap")
@pytest.mark.parametrize("case", MEMORY_CASES)
def test_every_allocation_failure_is_a_memory_error(capped_outcomes, case):
    if capped_outcomes is None:
        pytest.skip("this system does not keep a cap on the address space (qemu's user emulation)")
    outcomes = capped_outcomes[case]
    unexpected = [o for o in outcomes if o not in ("MemoryError", "decoded")]
    shown = "; ".join(outcomes)
    assert not unexpected, shown
    assert outcomes[-1] == "decoded", shown
    if case not in READ_IN_PLACE:
        # The smallest cap leaves no room for a copy or a working image, the largest room for all.
        assert outcomes[0] == "MemoryError", shown


# ---------------------------------------------------------------------------------------------
# Imports that cannot register the function

BUILD_DIR = Path(peakwise.__file__).parent
BRIDGE = "libpeakwise_bridge.so"
OPERATOR_LIBRARY = "libpeakwise_ops.so"

def _bridge_without_registration(data):
    # The registration function's name in the symbol tables, one letter changed: the library
    # still loads and is of the module's build, but dlsym finds no registration.
    assert data.count(b"peakwise_register\0") >= 1
    return data.replace(b"peakwise_register\0", b"peakwise_registeR\0")


# (case, the bridge's bytes as they are copied beside the module (None: no bridge), extra
# environment, the one line of the import's error that says why, with the library's path as
# {bridge})
IMPORT_FAILURES = [
    ("as-built", lambda data: data, {}, "keypoints_from_heatmaps"),
    ("registration-runs-out-of-memory", lambda data: data,
     {"LD_PRELOAD": str(BUILD_DIR / "tests" / "python" / "libpeakwise_failing_new.so"),
      "PEAKWISE_FAILING_NEW_IN": BRIDGE},
     "ImportError: std::bad_alloc"),
    ("bridge-without-registration", _bridge_without_registration, {},
     "ImportError: peakwise: {bridge} does not register the function"),
    ("bridge-missing", None, {},
     "ImportError: peakwise: cannot load {bridge}: {bridge}: cannot open shared object file: "
     "No such file or directory"),
]


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' runtime comes first and keeps operator new")
@pytest.mark.parametrize("prepare, extra_env, printed",
                         [pytest.param(*row[1:], id=row[0]) for row in IMPORT_FAILURES])
def test_import_that_cannot_register_raises_import_error(tmp_path, prepare, extra_env, printed):
    module = Path(peakwise.__file__)
    shutil.copy(module, tmp_path / module.name)
    bridge = tmp_path / BRIDGE
    if prepare is not None:
        bridge.write_bytes(prepare((BUILD_DIR / BRIDGE).read_bytes()))
    shutil.copy(BUILD_DIR / OPERATOR_LIBRARY, tmp_path / OPERATOR_LIBRARY)
    for path in extra_env.get("LD_PRELOAD", "").split():
        assert Path(path).is_file(), f"{path} is not built"
    env = {**{k: v for k, v in os.environ.items() if k != "PYTHONPATH"}, **extra_env}
    outcome = import_from(tmp_path, env=env)
    if printed == "keypoints_from_heatmaps":
        assert outcome["function"] == printed, outcome["errors"]
        return
    errors = outcome["errors"]
    assert errors and errors[0].startswith("ImportError: "), errors
    assert printed.format(bridge=bridge) in errors, errors


# Initialises the module (as import does) in one forked child per allocation, with the
# interpreter's n-th allocation from then on failing, for n = 0, 1, ... until 50 in a row
# initialise; prints [n, the error and the errors it came from, or ["initialised"]] per n.
# The module's own initialisation runs through its init function and the two steps of a
# multi-phase module, as the import runs them, but without the import's bookkeeping around them:
# Python 3.13's extension cache itself dies when it runs out of memory, after the module was made.
_INITIALISE_RUNNING_OUT = r"""
import ctypes, importlib.util, json, os, sys
import _testcapi

library = ctypes.PyDLL(sys.argv[1])
library.PyInit_peakwise.restype = ctypes.py_object
api = ctypes.pythonapi
api.PyModule_FromDefAndSpec2.restype = ctypes.py_object
api.PyModule_FromDefAndSpec2.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.c_int]
api.PyModule_ExecDef.restype = ctypes.c_int
api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.py_object]
module_spec = importlib.util.spec_from_file_location("peakwise", sys.argv[1])

def initialise():
    made = library.PyInit_peakwise()
    if type(made).__name__ != "moduledef":
        return made
    module = api.PyModule_FromDefAndSpec2(made, module_spec, sys.api_version)
    # As the import sets them between the two steps.
    module.__spec__ = module_spec
    module.__file__ = module_spec.origin
    api.PyModule_ExecDef(module, made)
    return module

def initialise_failing(n):
    reader, writer = os.pipe()
    child = os.fork()
    if child == 0:
        _testcapi.set_nomemory(n, n + 1)
        try:
            initialise()
            _testcapi.remove_mem_hooks()
            chain = ["initialised"]
        except BaseException as error:
            _testcapi.remove_mem_hooks()
            chain = []
            while error is not None:
                chain.append(f"{type(error).__name__}: {error}")
                error = error.__cause__ or error.__context__
        os.write(writer, json.dumps(chain).encode())
        os._exit(0)
    os.close(writer)
    with os.fdopen(reader, "rb") as pipe:
        printed = pipe.read()
    _, status = os.waitpid(child, 0)
    return json.loads(printed) if printed else [f"the process died (wait status {status})"]

outcomes, in_a_row, n = [], 0, 0
while in_a_row < 50:
    chain = initialise_failing(n)
    outcomes.append([n, chain])
    in_a_row = in_a_row + 1 if chain == ["initialised"] else 0
    n += 1
print(json.dumps(outcomes))
"""


# What a failed initialisation may raise: ImportError or MemoryError, or ctypes' own error when it
# runs out of memory converting the arguments of a step (Python 3.14).
_RAISED_RUNNING_OUT = re.compile(
    r"ImportError: |MemoryError: |ArgumentError: argument \d+: MemoryError")


def test_import_running_out_of_memory_anywhere_raises_the_error_it_met():
    """Wherever the interpreter runs out of memory during the import (making the module, loading
    the bridge, registering the function), the import raises ImportError or MemoryError carrying
    what happened; it never kills the interpreter, and never loses the error on the way (an
    "error indicator not set" or "unreported exception" in its place)."""
    try:
        import _testcapi

        _testcapi.set_nomemory  # noqa: B018
    except (ImportError, AttributeError):
        pytest.skip("this interpreter has no _testcapi.set_nomemory")
    run = subprocess.run([sys.executable, "-c", _INITIALISE_RUNNING_OUT, peakwise.__file__],
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    failed = [(n, chain) for n, chain in json.loads(run.stdout) if chain != ["initialised"]]
    wrong = [(n, chain) for n, chain in failed
             if not _RAISED_RUNNING_OUT.match(chain[0])
             or any("Internal error" in line or "unreported exception" in line for line in chain)]
    # A child that dies leaves its last words on the shared stderr.
    assert not wrong, (wrong, run.stderr[-3000:])
    assert any("MemoryError: " in chain for _, chain in failed), failed
