# SPDX-License-Identifier: Apache-2.0
"""A full pip install, offline: the working tree, copied, is built by pip through the CMake
description into a wheel, as docs/platforms.md builds one for another machine, and the wheel is
installed into a fresh virtual environment that sees Debian's torch (what `pip install .` does in
one step). The install adds the module, its libraries in peakwise.libs/, the stub package and the
metadata, which names the torch the module was built for, and nothing else; the module, torch.ops
and a saved model work from another directory, and mypy finds the stub package. This compiles the
module from scratch and takes about 40 seconds."""

import os
import shutil
import sys
import textwrap
from pathlib import Path

import pytest
import torch
from support import processes
from test_typing import STUB, errors_of, run_mypy

SOURCE_DIR = Path(__file__).resolve().parents[2]

# The sanitized run loads its runtimes into every process it starts; a compiler and CMake run
# under them prove nothing about the package.
pytestmark = pytest.mark.skipif(
    bool(os.environ.get("PEAKWISE_SANITIZED")), reason="pip builds an uninstrumented module"
)

DECODE_ONE_BLOB = textwrap.dedent(
    """\
    import numpy as np
    import torch
    import peakwise

    rows, columns = np.mgrid[0:64, 0:48]
    blob = np.exp(-((columns - 20.3) ** 2 + (rows - 30.6) ** 2) / 8.0).astype(np.float32)
    preds, maxvals = peakwise.keypoints_from_heatmaps(
        torch.from_numpy(blob[None, None]), torch.tensor([[24.0, 32.0]]),
        torch.tensor([[0.24, 0.32]]), post_process="unbiased")
    print(peakwise.__file__)
    print(*preds.flatten().tolist())
    print(peakwise.__version__)
    """
)


def copy_of_working_tree(destination):
    """The checkout without its build trees and version control, as pip would see a source
    distribution, so that the build can't lean on (or disturb) a developer's build tree."""

    def left_out(directory, names):
        top = Path(directory) == SOURCE_DIR
        return [
            name for name in names
            if name == "__pycache__" or top and (name.startswith("build") or name == ".git")
        ]

    shutil.copytree(SOURCE_DIR, destination, ignore=left_out, symlinks=True)
    return destination


def no_deps_where_torch_does_not_resolve(python, env):
    """--no-deps where pip cannot resolve the installed torch offline, as the README says.
    Debian's own metadata can break that: Debian 13's torch asks for sympy==1.13.1 beside
    Debian's sympy 1.13.3, and unstable's sympy for an older mpmath than Debian's."""
    resolve = processes.run(
        [python, "-m", "pip", "install", "--dry-run", "--no-index", "torch"], limit=120, env=env
    )
    return [] if resolve.returncode == 0 else ["--no-deps"]


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    """A virtual environment with system site packages and peakwise's wheel pip-installed into it,
    built with the documented command."""
    work = tmp_path_factory.mktemp("pip")
    source = copy_of_working_tree(work / "source")
    processes.run(
        [sys.executable, "-m", "venv", "--system-site-packages", work / "venv"], limit=120
    ).check_returncode()
    python = work / "venv" / "bin" / "python"
    # Nothing from the test run's environment may lead the venv to another peakwise.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    before = set(os.listdir(site_packages(python, env)))
    wheel = processes.run(
        [python, "-m", "pip", "wheel", "--no-build-isolation", "--no-index", "--no-deps",
         "-w", work / "dist", source],
        limit=180, cwd=work, env=env,
    )
    assert wheel.returncode == 0, wheel.stdout + wheel.stderr
    [built] = (work / "dist").glob("peakwise-*.whl")
    install = processes.run(
        [python, "-m", "pip", "install", "--no-index",
         *no_deps_where_torch_does_not_resolve(python, env), built],
        limit=120, cwd=work, env=env,
    )
    assert install.returncode == 0, install.stdout + install.stderr
    added = set(os.listdir(site_packages(python, env))) - before
    return work, python, env, added


def site_packages(python, env):
    result = processes.run(
        [python, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
        limit=60, env=env,
    )
    result.check_returncode()
    return Path(result.stdout.strip())


def test_install_adds_the_module_its_libraries_the_stubs_and_the_metadata_only(venv):
    _, python, env, added = venv
    [module] = [name for name in added if name.endswith(".so")]
    assert module.startswith("peakwise.cpython-")
    [metadata] = [name for name in added if name.endswith(".dist-info")]
    assert metadata.startswith("peakwise-")
    assert added == {module, metadata, "peakwise-stubs", "peakwise.libs"}
    libraries = site_packages(python, env) / "peakwise.libs"
    assert sorted(os.listdir(libraries)) == ["libpeakwise_ops.so", "libpeakwise_python.so"]
    # setuptools before 77 puts the licence at the top of the metadata, later ones in licenses/.
    dist_info = site_packages(python, env) / metadata
    [licence] = [path for path in dist_info.rglob("LICENSE")]
    assert licence.read_text() == (SOURCE_DIR / "LICENSE").read_text()
    # The module imports under the torch it was built with alone, as the wheel says.
    requirements = [line for line in (dist_info / "METADATA").read_text().splitlines()
                    if line.startswith("Requires-Dist:")]
    assert [line.replace(" ", "").replace("(", "").replace(")", "") for line in requirements] == [
        f"Requires-Dist:torch=={torch.__version__}"]


def test_installed_module_imports_and_decodes(venv, tmp_path):
    _, python, env, _ = venv
    result = processes.run([python, "-c", DECODE_ONE_BLOB], limit=60, cwd=tmp_path, env=env)
    assert result.returncode == 0, result.stderr
    module_file, coordinates, version = result.stdout.splitlines()
    assert Path(module_file).parent == site_packages(python, env)
    project = (SOURCE_DIR / "pyproject.toml").read_text()
    assert f'\nversion = "{version}"\n' in project
    # The frame maps heatmap pixels onto image pixels; the refinement lands on the blob's centre.
    x, y = map(float, coordinates.split())
    assert abs(x - 20.3) < 0.01 and abs(y - 30.6) < 0.01


def test_installed_stub_package_is_found_by_mypy(venv):
    work, python, env, _ = venv
    installed_stub = site_packages(python, env) / "peakwise-stubs" / "__init__.pyi"
    assert installed_stub.read_text() == STUB.read_text()
    calls = ["peakwise.keypoints_from_heatmaps(h, c, s, kernel=11)",
             "peakwise.keypoints_from_heatmaps(h, c, s, kernal=11)"]
    messages = run_mypy(work, calls, "--python-executable", str(python))
    assert errors_of(messages, 0) == []
    assert len(errors_of(messages, 1)) == 1
    assert 'Unexpected keyword argument "kernal"' in errors_of(messages, 1)[0]


LOAD_OPERATOR_LIBRARY_ONLY = textwrap.dedent(
    """\
    import sys
    import torch

    torch.ops.load_library(sys.argv[1])
    preds, maxvals = torch.ops.peakwise.keypoints_from_heatmaps(
        torch.ones(1, 1, 2, 2), torch.zeros(1, 2), torch.ones(1, 2), post_process="null")
    print(*preds.flatten().tolist(), *maxvals.flatten().tolist())
    print(sorted(name for name in sys.modules if "peakwise" in name))
    """
)


def test_installed_operator_library_loads_without_the_module(venv, tmp_path):
    _, python, env, _ = venv
    where = processes.run(
        [python, "-c", "import torch, peakwise; print(peakwise.operator_library)"],
        limit=60, cwd=tmp_path, env=env,
    )
    assert where.returncode == 0, where.stderr
    library = Path(where.stdout.strip())
    assert library == site_packages(python, env) / "peakwise.libs" / "libpeakwise_ops.so"
    result = processes.run(
        [python, "-c", LOAD_OPERATOR_LIBRARY_ONLY, library], limit=60, cwd=tmp_path, env=env
    )
    assert result.returncode == 0, result.stderr
    # The first pixel of a flat 2 x 2 plane, mapped onto a crop of 200 x 200 image pixels.
    assert result.stdout.splitlines() == ["-100.0 -100.0 1.0", "[]"]


SAVE_MODEL = textwrap.dedent(
    """\
    import sys
    import torch
    import peakwise

    def decode(heatmaps, center, scale):
        return torch.ops.peakwise.keypoints_from_heatmaps(
            heatmaps, center, scale, post_process="null")

    torch.jit.script(decode).save(sys.argv[1])
    """
)

# A new process: importing the module registers the operator that the saved model holds.
LOAD_MODEL = textwrap.dedent(
    """\
    import sys
    import torch
    import peakwise

    preds, maxvals = torch.jit.load(sys.argv[1])(
        torch.ones(1, 1, 2, 2), torch.zeros(1, 2), torch.ones(1, 2))
    print(*preds.flatten().tolist(), *maxvals.flatten().tolist())
    """
)


def test_model_saved_with_the_installed_operator_loads_and_runs(venv, tmp_path):
    _, python, env, _ = venv
    model = tmp_path / "model.pt"
    for name, script in (("save_model.py", SAVE_MODEL), ("load_model.py", LOAD_MODEL)):
        # From a file: TorchScript reads the source of what it scripts.
        (tmp_path / name).write_text(script)
        result = processes.run([python, name, model], limit=60, cwd=tmp_path, env=env)
        assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["-100.0 -100.0 1.0"]
