# SPDX-License-Identifier: Apache-2.0
"""The documents' examples, run as written.

Every Python block of README.md, docs/*.md and CONTRIBUTING.md is marked, by an HTML comment line
right before its fence, for the torch it needs (`<!-- torch >= 2 -->`); `; fresh process` in the
mark runs the block as a script of its own in an interpreter of its own (where multiprocessing's
"spawn" finds the script's functions). The
blocks of one document run in order in one interpreter, in a temporary directory where `build` is
the build tree under test, so that the files one block writes are there for the next.

The shell commands of the README's "From C++" section and of docs/cpp.md run in such a directory
too, with the C++ and CMake blocks whose first line names a file written out first, and the
install prefix /opt/peakwise standing for a temporary one. `make build` stands for the tree under
test, which is built already."""

import json
import os
import re
import sys
from pathlib import Path
from typing import NamedTuple

import pytest
import torch

import peakwise
from support import processes
from test_cpp_package import BUILD_DIR, SOURCE_DIR
from test_cpp_package import pytestmark as CPP_PACKAGE_MARKS

DOCUMENTS = [SOURCE_DIR / "README.md", *sorted((SOURCE_DIR / "docs").glob("*.md")),
             SOURCE_DIR / "CONTRIBUTING.md"]
# Where the C++ programs are shown: (document, the section's heading, or None for all of it).
SHELL_SECTIONS = [(SOURCE_DIR / "README.md", "## From C++"), (SOURCE_DIR / "docs" / "cpp.md", None)]
PREFIX_IN_THE_TEXT = "/opt/peakwise"
TORCH_VERSION = tuple(int(part) for part in re.findall(r"\d+", torch.__version__)[:2])


class Block(NamedTuple):
    document: Path
    line: int  # of the block's first line of code
    language: str
    text: str
    mark: str  # the HTML comment right before the fence, without its delimiters

    @property
    def name(self):
        return f"{self.document.relative_to(SOURCE_DIR)}:{self.line}"


def code_blocks(document, section=None):
    """The fenced blocks of `document`, or of its `section` only (up to the next heading of that
    level)."""
    lines = document.read_text().splitlines()
    if section:
        start = lines.index(section)
        level = section.split()[0] + " "
        end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith(level)),
                   len(lines))
    else:
        start, end = 0, len(lines)
    blocks, index = [], start
    while index < end:
        fence = re.match(r"^```(\w*)\s*$", lines[index])
        if not fence:
            index += 1
            continue
        closing = next(i for i in range(index + 1, len(lines)) if lines[i].startswith("```"))
        mark = re.match(r"^<!--(.*)-->$", lines[index - 1].strip()) if index else None
        blocks.append(Block(document, index + 2, fence.group(1),
                            "\n".join(lines[index + 1:closing]) + "\n",
                            mark.group(1).strip() if mark else ""))
        index = closing + 1
    return blocks


def torch_requirement(block):
    """(operator, (major, minor)) of the block's mark, or None when it names no torch."""
    found = re.search(r"torch\s*(>=|<)\s*(\d+)(?:\.(\d+))?", block.mark)
    if not found:
        return None
    return found.group(1), (int(found.group(2)), int(found.group(3) or 0))


def runs_here(block):
    operator, version = torch_requirement(block)
    return TORCH_VERSION >= version if operator == ">=" else TORCH_VERSION < version


PYTHON_BLOCKS = [b for d in DOCUMENTS for b in code_blocks(d) if b.language == "python"]
MARKED = [b for b in PYTHON_BLOCKS if torch_requirement(b)]


def test_every_python_block_is_marked_for_its_torch():
    assert [b.name for b in PYTHON_BLOCKS if not torch_requirement(b)] == []


@pytest.fixture
def work(tmp_path):
    """A directory as the documents' commands assume: `build` is the tree under test, `examples`
    the checkout's."""
    (tmp_path / "build").symlink_to(BUILD_DIR)
    (tmp_path / "examples").symlink_to(SOURCE_DIR / "examples")
    return tmp_path


# Runs the blocks of sys.argv[1] (JSON) in order in one namespace, each fresh-process one as a
# script in an interpreter of its own, and writes the failures to sys.argv[2].
RUN_BLOCKS = r"""
import json, os, subprocess, sys, traceback
blocks = json.loads(open(sys.argv[1]).read())
failures = []
namespace = {"__name__": "__main__"}
for block in blocks:
    code = "\n" * (block["line"] - 1) + block["text"]
    if block["fresh"]:
        script = f"block_{block['line']}.py"
        open(script, "w").write(code)
        completed = subprocess.run([sys.executable, script], capture_output=True, text=True)
        if completed.returncode != 0:
            failures.append([block["name"], completed.stderr])
        continue
    try:
        exec(compile(code, block["document"], "exec"), namespace)
    except BaseException:
        failures.append([block["name"], traceback.format_exc()])
open(sys.argv[2], "w").write(json.dumps(failures))
"""


@pytest.mark.parametrize(
    "document", sorted({b.document for b in MARKED if runs_here(b)}),
    ids=lambda document: str(document.relative_to(SOURCE_DIR)))
def test_python_blocks_run_as_written(document, work):
    chosen = [b for b in MARKED if b.document == document and runs_here(b)]
    # The code as a Python file with the document's line numbers and nothing but the code: what
    # reads the source of a function (torch.jit.script, torch.compile) must not read the prose.
    source = [""] * len(document.read_text().splitlines())
    for b in chosen:
        source[b.line - 1:b.line - 1 + len(b.text.splitlines())] = b.text.splitlines()
    code_file = work / f"{document.name}.py"
    code_file.write_text("\n".join(source) + "\n")
    blocks = [{"name": b.name, "document": str(code_file), "line": b.line, "text": b.text,
               "fresh": "fresh process" in b.mark} for b in chosen]
    (work / "blocks.json").write_text(json.dumps(blocks))
    # On torch 2, torch.compile's default backend runs a C++ compiler: time for a slow machine.
    completed = processes.run(
        [sys.executable, "-c", RUN_BLOCKS, work / "blocks.json", work / "failures.json"],
        limit=300, cwd=work, env={**os.environ, "PYTHONPATH": str(BUILD_DIR)})
    assert completed.returncode == 0, completed.stderr
    failures = json.loads((work / "failures.json").read_text())
    assert not failures, "\n".join(f"{name} failed:\n{error}" for name, error in failures)


@pytest.mark.parametrize("block", [b for b in MARKED if not runs_here(b)], ids=lambda b: b.name)
def test_python_block_for_another_torch(block):
    operator, (major, minor) = torch_requirement(block)
    pytest.skip(f"{block.name} needs torch {operator} {major}.{minor}, this is {torch.__version__}")


def needs_the_installable_build_tree(test):
    """The package test's conditions: a CMake build tree that is not sanitized."""
    for mark in CPP_PACKAGE_MARKS:
        test = mark(test)
    return test


def file_name(block):
    """The path a C++ or CMake block names on its first line (`// programs/main.cpp`)."""
    found = re.match(r"^(?://|#)\s*([\w./-]+/[\w.-]+\.\w+)\s*$", block.text.splitlines()[0])
    return found.group(1) if found else None


@needs_the_installable_build_tree
@pytest.mark.parametrize("document, section", SHELL_SECTIONS,
                         ids=[str(d.relative_to(SOURCE_DIR)) for d, _ in SHELL_SECTIONS])
def test_shell_commands_run_as_written(document, section, work):
    blocks = code_blocks(document, section)
    for block in blocks:
        if block.language in ("cpp", "cmake") and file_name(block):
            (work / file_name(block)).parent.mkdir(parents=True, exist_ok=True)
            (work / file_name(block)).write_text(block.text)
    failures = []
    for block in [b for b in blocks if b.language == "sh"]:
        script = re.sub(r"^make build\b", "true", block.text, flags=re.MULTILINE)
        script = script.replace(PREFIX_IN_THE_TEXT, str(work / "prefix"))
        completed = processes.run(["bash", "-euo", "pipefail", "-c", script], limit=180, cwd=work)
        if completed.returncode != 0:
            failures.append(f"{block.name} failed:\n{completed.stdout}\n{completed.stderr}")
    assert not failures, "\n".join(failures)


def documented(document, name):
    """The namespace of the block of `document` that defines `name`, run as written."""
    [block] = [b for b in code_blocks(document) if f"def {name}(" in b.text]
    namespace = {}
    exec(compile("\n" * (block.line - 1) + block.text, str(document), "exec"), namespace)
    return namespace


# One crop of 48 x 64 heatmaps at stride 4 (192 x 256 input and image pixels, a scale of 1 standing
# for 200 of them) holding five keypoints: two left-right pairs and one on the axis.
FLIP_INDEX = [1, 0, 3, 2, 4]
KEYPOINTS = [(14.3, 20.6), (31.8, 21.2), (17.45, 40.1), (30.2, 39.7), (24.6, 12.35)]
FRAME = dict(center=torch.tensor([[320.0, 240.0]]), scale=torch.tensor([[0.96, 1.28]]))
HEIGHT, WIDTH, STRIDE = 64, 48, 4
# The crop's input pixels, which say whether it is flipped.
IMAGES = torch.arange(float(WIDTH * STRIDE)).expand(1, 3, HEIGHT * STRIDE, WIDTH * STRIDE)


def drawn(points, peak):
    """Heatmaps [1, K, H, W] of Gaussians (sigma 2) of height `peak` at `points` (x, y)."""
    rows, columns = torch.meshgrid(torch.arange(HEIGHT, dtype=torch.float64),
                                   torch.arange(WIDTH, dtype=torch.float64), indexing="ij")
    return torch.stack([peak * torch.exp(-((columns - x) ** 2 + (rows - y) ** 2) / 8)
                        for x, y in points])[None].float()


class Network:
    """Stands for a network: the heatmaps of the keypoints for the crop, and for the crop flipped
    (its columns descending) those of the keypoints mirrored to `mirrored_x`, each channel holding
    its partner's, a little lower."""

    def __init__(self, mirrored_x):
        self.mirrored_x = mirrored_x

    def __call__(self, images):
        if images[0, 0, 0, 0] < images[0, 0, 0, -1]:
            return drawn(KEYPOINTS, 1.0)
        return drawn([(self.mirrored_x(x), y) for x, y in (KEYPOINTS[k] for k in FLIP_INDEX)], 0.8)


# (mirror, the network's mirrored x, modes with their options, how far the recipe lands from the
# crop's own decode in image pixels: at most, or between): the mirror of each convention, and the
# plain convention's network trained on warped crops, whose flip mirrors about a point half an
# input pixel left of the centre.
FLIP_CASES = [
    ("plain", lambda x: WIDTH - x,
     {"default": {}, "null": {"post_process": "null"}, "megvii": {"post_process": "megvii"},
      "unbiased": {"post_process": "unbiased"}}, (0, 0.01)),
    ("udp", lambda x: WIDTH - 1 - x, {"dark-udp": {"use_udp": True}}, (0, 0.01)),
    ("plain-warped", lambda x: WIDTH - 1 / STRIDE - x, {"unbiased": {"post_process": "unbiased"}},
     (0.4, 0.5)),
]


@pytest.mark.parametrize("network, modes, reach", [pytest.param(*row[1:], id=row[0])
                                                   for row in FLIP_CASES])
def test_flip_recipe_lands_on_the_unflipped_decode(network, modes, reach):
    decode_with_flip = documented(SOURCE_DIR / "docs" / "reference.md",
                                  "decode_with_flip")["decode_with_flip"]
    network = Network(network)
    for mode, options in modes.items():
        preds, _ = decode_with_flip(network, IMAGES, **FRAME, flip_index=FLIP_INDEX, **options)
        alone, _ = peakwise.keypoints_from_heatmaps(network(IMAGES), **FRAME, **options)
        assert reach[0] <= float((preds - alone).abs().max()) <= reach[1], mode


def test_flip_without_the_shift_moves_up_to_half_a_pixel_in_the_plain_convention():
    """Toward the mirror's peaks one heatmap pixel (4 image pixels) to the left, by the share of
    their height in the sum."""
    network = Network(FLIP_CASES[0][1])
    mirrored = network(IMAGES.flip(3)).flip(3)[:, FLIP_INDEX]
    options = {"post_process": "unbiased"}
    preds, _ = peakwise.keypoints_from_heatmaps((network(IMAGES) + mirrored) / 2, **FRAME,
                                                **options)
    alone, _ = peakwise.keypoints_from_heatmaps(network(IMAGES), **FRAME, **options)
    moved = (preds - alone)[..., 0]
    assert torch.all((moved > -4 * 0.8 / 1.8 - 0.01) & (moved < -4 * 0.8 / 1.8 + 0.01)), moved
