# SPDX-License-Identifier: Apache-2.0
"""How failures reach Python: every allocation failure as MemoryError, whichever library
allocates, with the process alive and the inputs intact; an import that cannot register the
function as ImportError saying why. (Calls under torch.jit.trace and torch.compile are in
test_capture.py.)"""

import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import peakwise
from fresh_process import run_script
from modes import MODES, SELECTIONS
from support.import_probe import import_from


# make sanitize sets this: AddressSanitizer reserves terabytes of address space up front.
SANITIZED = bool(os.environ.get("PEAKWISE_SANITIZED"))

# Each case decodes a 1 x 3 x 1200 x 1200 batch (17 MB) in a process whose address space is
# capped a little above what it already uses, for caps from nothing to eight times the heatmaps.
# The heatmaps are large enough that each library allocates its working memory for them in
# blocks of its own: the bridge's copy of a non-contiguous view, OpenCV's images,
# the core's buffers and, for planes of one pixel, the result tensors.
MEMORY_CASES = {
    **{str(mode): ("contiguous", dict(mode.options)) for mode in SELECTIONS},
    "transposed-default": ("transposed", dict(MODES["default"].options)),
    "transposed-megvii": ("transposed", dict(MODES["megvii"].options)),
    "channels-last-combined-target": ("channels_last", dict(MODES["combined-target"].options)),
    # Results three times the size of the heatmaps.
    "pixel-planes-null": ("pixel_planes", dict(MODES["null"].options)),
    # Three keypoints, which several threads share out.
    "three-keypoints-combined-target": ("three_keypoints", dict(MODES["combined-target"].options)),
    # Samples of one pixel, whose center and scale rows, copied, take more than the heatmaps.
    "pixel-samples-null": ("pixel_samples", dict(MODES["null"].options)),
}


def decoder_memory(shape):
    return (f"out of memory: cannot allocate the decoder's results and working memory for "
            f"heatmaps of shape {shape}; decode fewer samples per call, or on fewer threads "
            f"(torch.set_num_threads), each of which holds working memory")


HEATMAPS = "[1, 3, 1200, 1200]"
COPY = ("out of memory: cannot allocate 17280000 bytes for a row-major copy of heatmaps of shape "
        f"{HEATMAPS}")
# What a MemoryError says, by layout: the allocations that can fail, the first one first (the one
# that the smallest cap fails where the heatmaps are not read in place).
MEMORY_MESSAGES = {
    "contiguous": [decoder_memory(HEATMAPS)],
    "transposed": [COPY, decoder_memory(HEATMAPS)],
    "channels_last": [COPY, decoder_memory(HEATMAPS)],
    "pixel_planes": [
        decoder_memory("[1, 4320000, 1, 1]"),
        "out of memory: cannot allocate 34560000 bytes for the result preds of shape "
        "[1, 4320000, 2]",
        "out of memory: cannot allocate 17280000 bytes for the result maxvals of shape "
        "[1, 4320000, 1]"],
    "three_keypoints": [decoder_memory("[1, 9, 400, 1200]")],
    "pixel_samples": [
        "out of memory: cannot allocate 23040000 bytes for the 1440000 rows of center",
        "out of memory: cannot allocate 23040000 bytes for the 1440000 rows of scale",
        decoder_memory("[1440000, 1, 1, 1]"),
        "out of memory: cannot allocate 11520000 bytes for the result preds of shape "
        "[1440000, 1, 2]",
        "out of memory: cannot allocate 5760000 bytes for the result maxvals of shape "
        "[1440000, 1, 1]"],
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
        "pixel_samples": base[0, 0].reshape(-1, 1, 1, 1),
    }

    def framed(heatmaps):  # the heatmaps with a center and a scale row for each sample
        samples = heatmaps.shape[0]
        return (heatmaps, torch.tensor([[320.0, 240.0]]).expand(samples, 2),
                torch.tensor([[0.96, 1.28]]).expand(samples, 2))

    def address_space():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[0]) * resource.getpagesize()

    def capped(heatmaps, options, limit):
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
        try:
            return peakwise.keypoints_from_heatmaps(*framed(heatmaps), **options)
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
    expected = {name: peakwise.keypoints_from_heatmaps(*framed(layouts[layout]), **options)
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
            except MemoryError as error:
                outcomes.append(f"MemoryError: {error}")
            except Exception as error:
                outcomes.append(f"{type(error).__name__}: {str(error).splitlines()[0]}")
        if not torch.equal(heatmaps, before):
            outcomes.append("heatmaps changed")
        after = peakwise.keypoints_from_heatmaps(*framed(heatmaps), **options)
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
    # Each says what the memory was for, and how much where the call knows it.
    messages = MEMORY_MESSAGES[MEMORY_CASES[case][0]]
    unexpected = [o for o in outcomes
                  if o != "decoded" and o.removeprefix("MemoryError: ") not in messages]
    shown = "; ".join(outcomes)
    assert not unexpected, shown
    assert outcomes[-1] == "decoded", shown
    if case not in READ_IN_PLACE:
        # The smallest cap leaves no room for a copy or a working image, the largest room for all.
        assert outcomes[0] == f"MemoryError: {messages[0]}", shown


# ---------------------------------------------------------------------------------------------
# Imports that cannot register the function

BUILD_DIR = Path(peakwise.__file__).parent
LIBS = "peakwise.libs"
PYTHON_LIBRARY = "libpeakwise_python.so"
OPERATOR_LIBRARY = "libpeakwise_ops.so"

# (case, the library copied in the Python library's place, or None, extra environment, the one
# line of the import's error that says why, with the library's path as {library})
IMPORT_FAILURES = [
    ("as-built", PYTHON_LIBRARY, {}, "keypoints_from_heatmaps"),
    ("registration-runs-out-of-memory", PYTHON_LIBRARY,
     {"LD_PRELOAD": str(BUILD_DIR / "tests" / "python" / "libpeakwise_failing_new.so"),
      "PEAKWISE_FAILING_NEW_IN": PYTHON_LIBRARY},
     "ImportError: std::bad_alloc"),
    ("library-missing", None, {},
     "ImportError: peakwise: cannot load {library}: {library}: cannot open shared object file: "
     "No such file or directory"),
    # A library that loads, but is not the one the module looks its function up in.
    ("library-without-the-function", OPERATOR_LIBRARY, {},
     "ImportError: peakwise: {library} has no function peakwise_define_function: {library}: "
     "undefined symbol: peakwise_define_function"),
]


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' runtime comes first and keeps operator new")
@pytest.mark.parametrize("copied, extra_env, printed",
                         [pytest.param(*row[1:], id=row[0]) for row in IMPORT_FAILURES])
def test_import_that_cannot_register_raises_import_error(tmp_path, copied, extra_env, printed):
    module = Path(peakwise.__file__)
    shutil.copy(module, tmp_path / module.name)
    (tmp_path / LIBS).mkdir()
    library = tmp_path / LIBS / PYTHON_LIBRARY
    if copied:
        shutil.copy(BUILD_DIR / LIBS / copied, library)
    shutil.copy(BUILD_DIR / LIBS / OPERATOR_LIBRARY, tmp_path / LIBS / OPERATOR_LIBRARY)
    for path in extra_env.get("LD_PRELOAD", "").split():
        assert Path(path).is_file(), f"{path} is not built"
    env = {**{k: v for k, v in os.environ.items() if k != "PYTHONPATH"}, **extra_env}
    outcome = import_from(tmp_path, env=env)
    if printed == "keypoints_from_heatmaps":
        assert outcome["function"] == printed, outcome["errors"]
        return
    errors = outcome["errors"]
    assert errors and errors[0].startswith("ImportError: "), errors
    assert printed.format(library=library) in errors, errors
