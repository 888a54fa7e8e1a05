# SPDX-License-Identifier: Apache-2.0
"""The documents' examples, run as written.

Every Python block of README.md, docs/*.md and CONTRIBUTING.md is marked, by an HTML comment line
right before its fence, for the torch it needs (`<!-- torch >= 2 -->`); `; fresh process` in the
mark runs the block in an interpreter of its own that does not see the module's directory. The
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


# Runs the blocks of sys.argv[1] (JSON) in order in one namespace, each fresh-process one in an
# interpreter of its own, and writes the failures to sys.argv[2].
RUN_BLOCKS = r"""
import json, os, subprocess, sys, traceback
blocks = json.loads(open(sys.argv[1]).read())
failures = []
namespace = {"__name__": "__main__"}
for block in blocks:
    code = "\n" * (block["line"] - 1) + block["text"]
    if block["fresh"]:
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        completed = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                                   text=True)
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
