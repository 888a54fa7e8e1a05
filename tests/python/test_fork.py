# SPDX-License-Identifier: Apache-2.0
"""Processes forked from one that decoded on torch's intra-op threads decode in the child, with the
parent's bits. GNU OpenMP's thread pool, which torch's Debian builds use, does not survive fork: a
child that entered it would wait forever for its parent's threads. Each case runs in an interpreter
of its own with four intra-op threads, under a time limit that kills it and every process it
forked, so that a hang fails the case."""

import json
import os
import sys
import textwrap

import pytest

from modes import DEFAULTS, SELECTIONS
from support.processes import EMULATED, run

# Native seconds: a case takes one to three, a few times that under the sanitizers.
TIME_LIMIT = 60

# The program of every case, run as a file: torch.jit.script reads the source of what it scripts,
# and spawned workers import the program's functions from it. argv: the case, the options of every
# mode by name. Prints the bits of the parent's results and of those its children returned.
PROGRAM = textwrap.dedent(
    '''
    import json, multiprocessing, os, sys, threading, traceback
    from typing import Tuple

    import torch, peakwise


    def batch(seed):
        """12 x 17 x 64 x 48: every mode spreads it over the threads."""
        generator = torch.Generator().manual_seed(seed)
        return (torch.rand(12, 17, 64, 48, generator=generator),
                torch.rand(12, 2, generator=generator) * 400,
                torch.rand(12, 2, generator=generator) + 0.5)


    def bits(results):
        return [result.view(torch.int32).flatten().tolist() for result in results]


    def operator_options(options):
        return {("kernel_size" if name == "kernel" else name): value
                for name, value in options.items()}


    def operator_call(heatmaps: torch.Tensor, center: torch.Tensor, scale: torch.Tensor,
                      unbiased: bool, post_process: str, kernel_size: int,
                      valid_radius_factor: float, use_udp: bool,
                      target_type: str) -> Tuple[torch.Tensor, torch.Tensor]:
        return torch.ops.peakwise.keypoints_from_heatmaps(
            heatmaps, center, scale, unbiased, post_process, kernel_size, valid_radius_factor,
            use_udp, target_type)


    def function(heatmaps, center, scale, options):
        return peakwise.keypoints_from_heatmaps(heatmaps, center, scale, **options)


    def operator(heatmaps, center, scale, options):
        return torch.ops.peakwise.keypoints_from_heatmaps(
            heatmaps, center, scale, **operator_options(options))


    def scripted(heatmaps, center, scale, options):
        return torch.jit.script(operator_call)(heatmaps, center, scale, **operator_options(options))


    def after_setting_threads(heatmaps, center, scale, options):
        """Threads asked for in the child: OpenMP's pool would crash there, so none come."""
        torch.set_num_threads(4)
        return function(heatmaps, center, scale, options)


    def as_given(heatmaps):
        return heatmaps


    def transposed(heatmaps):
        """The same values in another layout, which the decode copies before it reads them."""
        return heatmaps.transpose(2, 3).contiguous().transpose(2, 3)


    # The ways a child decodes: the layout of its heatmaps, made before the fork (torch's own copy
    # hangs in the child), and the call. Each in a child of its own, whose first decode it is.
    CHILD_PATHS = {
        "function": (as_given, function),
        "torch.ops": (as_given, operator),
        "scripted": (as_given, scripted),
        "transposed heatmaps": (transposed, function),
    }
    # torch.set_num_threads counts the processors in /sys, and aborts where there is none (an
    # emulated root filesystem).
    if os.path.exists("/sys/devices/system/cpu/possible"):
        CHILD_PATHS["after torch.set_num_threads(4)"] = (as_given, after_setting_threads)


    def decode_job(job):
        seed, options = job
        return bits(function(*batch(seed), options))


    def every_mode(decode, heatmaps, center, scale):
        return {name: bits(decode(heatmaps, center, scale, options))
                for name, options in MODES.items()}


    def in_child(work):
        """What work() returns in a forked child, or the child's exit status."""
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(read)
                with os.fdopen(write, "w") as pipe:
                    json.dump(work(), pipe)
            except BaseException:
                traceback.print_exc()
                os._exit(1)
            os._exit(0)
        os.close(write)
        with os.fdopen(read) as pipe:
            sent = pipe.read()
        status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        return json.loads(sent) if status == 0 else f"exit status {status}"


    def fork_after_parallel_decode():
        arguments = batch(0)
        report = {"parent": every_mode(function, *arguments),
                  "parent threads": len(os.listdir("/proc/self/task"))}
        for path, (layout, decode) in CHILD_PATHS.items():
            heatmaps = layout(arguments[0])
            report[path] = in_child(lambda: every_mode(decode, heatmaps, *arguments[1:]))
        return report


    def pools_after_parallel_decode():
        jobs = [(seed, options) for seed, options in enumerate(MODES.values())]
        report = {"parent": [decode_job(job) for job in jobs],
                  "parent threads": len(os.listdir("/proc/self/task"))}
        for method in ("fork", "spawn"):
            with multiprocessing.get_context(method).Pool(2) as pool:
                report[method] = pool.map(decode_job, jobs)
        return report


    def forks_while_a_thread_decodes():
        """The other thread decodes through torch.ops, which lets go of the interpreter lock, so
        that forks land inside its decode."""
        arguments = batch(1)
        report = {"parent": every_mode(function, *arguments)}
        stop = threading.Event()

        def keep_decoding():
            while not stop.is_set():
                operator(*arguments, MODES["megvii"])

        report["parent threads"] = len(os.listdir("/proc/self/task"))
        decoding = threading.Thread(target=keep_decoding)
        decoding.start()
        for fork in range(5):
            report[f"fork {fork}"] = in_child(lambda: every_mode(function, *arguments))
        stop.set()
        decoding.join()
        return report


    if __name__ == "__main__":
        case, MODES = sys.argv[1], json.loads(sys.argv[2])
        print(json.dumps(globals()[case]()))
    '''
)


def run_case(tmp_path, case):
    """The report of `case`, run in a fresh interpreter with four intra-op threads."""
    program = tmp_path / "fork_program.py"
    program.write_text(PROGRAM)
    modes = {str(mode): {**DEFAULTS, **mode.options} for mode in SELECTIONS}
    completed = run([sys.executable, program, case, json.dumps(modes)], limit=TIME_LIMIT,
                    env={**os.environ, "OMP_NUM_THREADS": "4"})
    assert completed.returncode == 0, completed.stderr
    report = json.loads(completed.stdout)
    # The parent's pool has run (the main thread and OpenMP's three), so the children meet it.
    assert report.pop("parent threads") >= 4
    return report


def assert_children_decode_like_the_parent(report):
    expected = report.pop("parent")
    for child, results in report.items():
        assert results == expected, f"{child} differs from the parent"


# make sanitize sets this. The sanitizers' allocator is not fork-safe: a fork taken while another
# thread allocates leaves its lock held in the child, which then waits on it in its first malloc.
SANITIZED = bool(os.environ.get("PEAKWISE_SANITIZED"))


@pytest.mark.parametrize(
    "case",
    ["fork_after_parallel_decode", "pools_after_parallel_decode",
     pytest.param("forks_while_a_thread_decodes", marks=[
         pytest.mark.skipif(SANITIZED, reason="the sanitizers' allocator is not fork-safe while "
                            "another thread allocates"),
         # The decoding thread starts its intra-op threads as the first forks land.
         pytest.mark.skipif(EMULATED, reason="qemu's user emulation forks without taking its "
                            "clone lock: a child forked while another thread starts a thread "
                            "waits on that lock forever when it starts one")])],
)
def test_fork_children_decode_like_their_parent(tmp_path, case):
    assert_children_decode_like_the_parent(run_case(tmp_path, case))
