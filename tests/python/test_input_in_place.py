# SPDX-License-Identifier: Apache-2.0
"""The heatmaps are read where they lie: a contiguous float32 tensor is never copied, whatever the
mode; only other layouts get their one row-major copy. The bytes of every input tensor are the
same after every mode."""

import textwrap

import pytest
import torch

import peakwise
from fresh_process import run_script
from modes import MODES, SELECTIONS


# Peak resident memory during one call, above what the process held just before it. The kernel's
# peak is reset right before the call, and every block of 64 KiB or more is mapped afresh, so a
# copy of the heatmaps shows up in full however the allocator was used before.
PEAK_GROWTH = textwrap.dedent(
    """
    import ctypes, json, sys
    import torch, peakwise

    M_MMAP_THRESHOLD = -3
    ctypes.CDLL(None).mallopt(M_MMAP_THRESHOLD, 64 * 1024)

    def status(field):
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024

    def peak_growth(call):
        with open("/proc/self/clear_refs", "w") as clear_refs:
            clear_refs.write("5")
        before = status("VmRSS")
        call()
        return status("VmHWM") - before

    generator = torch.Generator().manual_seed(3)
    layouts = {
        "one plane": lambda: torch.rand(1, 1, 2048, 2048, generator=generator),
        "many planes": lambda: torch.rand(16, 64, 64, 64, generator=generator),
        "one plane, transposed":
            lambda: torch.rand(1, 1, 2048, 2048, generator=generator).transpose(2, 3),
    }
    report = {}
    for name, (layout, options) in json.loads(sys.argv[1]).items():
        heatmaps = layouts[layout]()
        center = torch.zeros(heatmaps.shape[0], 2)
        scale = torch.ones(heatmaps.shape[0], 2)
        # Warm: thread pools, kernels and the allocator's small pools.
        peakwise.keypoints_from_heatmaps(heatmaps[:, :, :32, :32], center, scale, **options)
        nbytes = heatmaps.numel() * heatmaps.element_size()
        call = lambda: peakwise.keypoints_from_heatmaps(heatmaps, center, scale, **options)
        report[name] = min(peak_growth(call) for _ in range(2)) / nbytes
    print(json.dumps(report))
    """
)

# case: (layout, options, lowest and highest peak growth as a fraction of the heatmaps' bytes)
# The bounds of a call that copies nothing of the heatmaps' size. Resident memory may also shrink a
# little during the call, where the allocator (the sanitizers' above all) returns pages.
NO_COPY = (-0.125, 0.125)
GROWTH_CASES = {
    # Nothing of the heatmaps' size: peaks, neighbours and stencil rows are read in place.
    **{f"{mode}, one plane": ("one plane", MODES[mode].options, *NO_COPY)
       for mode in ("default", "null", "dark-udp", "combined-target")},
    # Many small planes: each smoothing mode holds the working image of one group of planes.
    **{f"{mode}, many planes": ("many planes", mode.options, *NO_COPY) for mode in SELECTIONS},
    # One large plane needs one working image as large as itself to smooth, and no copy on top.
    **{f"{mode}, one plane": ("one plane", MODES[mode].options, 0.5, 1.25)
       for mode in ("megvii", "unbiased")},
    # The control: a transposed view has its one row-major copy, which the measure must see.
    "default, one plane, transposed": ("one plane, transposed", MODES["default"].options, 0.9,
                                       1.25),
}


def resettable_peak():
    try:
        with open("/proc/self/clear_refs", "w") as clear_refs:
            clear_refs.write("5")
        return True
    except OSError:
        return False


@pytest.fixture(scope="module")
def peak_growth():
    if not resettable_peak():
        pytest.skip("this kernel does not let a process reset its peak resident memory")
    cases = {name: (layout, dict(options)) for name, (layout, options, _, _) in GROWTH_CASES.items()}
    return run_script(PEAK_GROWTH, cases)


@pytest.mark.parametrize("case", GROWTH_CASES)
def test_peak_memory_of_a_call_shows_no_copy_of_the_heatmaps(peak_growth, case):
    _, _, lowest, highest = GROWTH_CASES[case]
    assert lowest <= peak_growth[case] <= highest, (
        f"{case}: the call's peak memory grew by {peak_growth[case]:.3f} times the heatmaps' "
        f"bytes, expected {lowest} to {highest}"
    )


def hostile_heatmaps():
    """NaNs with payloads and both signs, infinities, signed zeros, subnormals and a plateau,
    on 2 x 6 planes of 12 x 10: bytes that a write through any float operation would change."""
    generator = torch.Generator().manual_seed(17)
    heatmaps = torch.rand(2, 6, 12, 10, generator=generator)
    bits = heatmaps.view(torch.int32)
    bits[0, 0, 3, 4] = 0x7FC01234  # NaN with a payload
    bits[0, 1, 0, 0] = -0x00400001  # negative NaN (0xFFBFFFFF)
    heatmaps[0, 2, 11, 9] = float("inf")
    heatmaps[1, 0, 5, 5] = float("-inf")
    heatmaps[1, 1] = -0.0
    bits[1, 2, 6, 3] = 1  # smallest subnormal
    heatmaps[1, 3, 2:9, 2:8] = 0.75
    return heatmaps


@pytest.mark.parametrize("mode", SELECTIONS, ids=str)
@pytest.mark.parametrize("layout", ["contiguous", "transposed"])
def test_the_input_bytes_are_unchanged_after_every_mode(mode, layout):
    base = hostile_heatmaps()
    heatmaps = base if layout == "contiguous" else base.transpose(2, 3)
    center = torch.tensor([[10.0, 20.0], [30.0, 40.0]])
    scale = torch.tensor([[1.0, 1.5], [0.5, 0.25]])
    inputs = {"heatmaps": base, "center": center, "scale": scale}
    before = {name: tensor.view(torch.int32).clone() for name, tensor in inputs.items()}
    for kernel in (1, 3, 11):
        peakwise.keypoints_from_heatmaps(heatmaps, center, scale, kernel=kernel, **mode.options)
        for name, tensor in inputs.items():
            assert torch.equal(tensor.view(torch.int32), before[name]), f"{name}, kernel {kernel}"
