# SPDX-License-Identifier: Apache-2.0
"""The installed CMake package and the C++ programs of examples/cpp that use it.

The build tree that holds the imported module is installed with `cmake --install` into a
temporary prefix, which is then moved elsewhere (the package must not know where it was made).
Each program is copied out of the checkout and built as a project of its own against the moved
prefix, and what it prints must equal the module's results for the same inputs, bit for bit, in
every mode."""

import importlib.util
import os
import re
import shutil
import sys
from pathlib import Path

import numpy as np
import pytest
import torch
from modes import MODES
from reference import assert_same_results
from reference_refinements import random_heatmaps, run_module
from support import processes
from support.libraries import exported_symbols, soname

import peakwise

SOURCE_DIR = Path(__file__).resolve().parents[2]
EXAMPLES = SOURCE_DIR / "examples" / "cpp"
LICENSE = SOURCE_DIR / "LICENSE"
BUILD_DIR = Path(peakwise.__file__).resolve().parent
# Before 1.0 a minor version may change the interface, so programs linked against 0.1.x load the
# library of any 0.1.y and of no other minor version.
OPERATOR_SONAME = "libpeakwise_ops.so." + ".".join(peakwise.__version__.split(".")[:2])

pytestmark = [
    # The sanitized build's libraries need the sanitizer runtimes in every program that links them.
    pytest.mark.skipif(
        bool(os.environ.get("PEAKWISE_SANITIZED")), reason="the sanitized core is not installed"
    ),
    pytest.mark.skipif(
        not (BUILD_DIR / "CMakeCache.txt").exists(),
        reason="the module was not imported from a CMake build tree",
    ),
]

# Floats the programs read exactly: the hexadecimal form of float32 values.
CENTER = np.array([[123.4, -56.7]], np.float32)
SCALE = np.array([[0.96, 1.28]], np.float32)


def hex_pair(values):
    return ",".join(float(v).hex() for v in values.ravel())


def run(command, **kwargs):
    # A build of a libtorch program takes about 10 s here, a few times that on two slow cores.
    completed = processes.run(command, limit=180, **kwargs)
    assert completed.returncode == 0, (
        f"{' '.join(map(str, command))} failed:\n{completed.stdout}\n{completed.stderr}"
    )
    return completed


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    """The package installed from this build tree, then moved to another directory."""
    work = tmp_path_factory.mktemp("package")
    run(["cmake", "--install", BUILD_DIR, "--prefix", work / "staging"])
    moved = work / "moved" / "prefix"
    moved.parent.mkdir()
    shutil.move(work / "staging", moved)
    return moved


def build_program(name, prefix, work):
    """Builds examples/cpp/<name>, copied outside the checkout, against the installed package."""
    source = shutil.copytree(EXAMPLES / name, work / name)
    build = work / f"{name}-build"
    # Without OpenCV's own CMake package, as where only libopencv-core-dev and
    # libopencv-imgproc-dev are installed: the package then finds OpenCV's libraries itself.
    run(["cmake", "-S", source, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
         f"-DCMAKE_PREFIX_PATH={prefix}", "-DCMAKE_DISABLE_FIND_PACKAGE_OpenCV=TRUE"], cwd=work)
    run(["cmake", "--build", build], cwd=work)
    return build / name


@pytest.fixture(scope="module")
def decode_buffer(prefix, tmp_path_factory):
    return build_program("decode_buffer", prefix, tmp_path_factory.mktemp("programs"))


def loaded_libraries(program):
    """Every shared library the dynamic loader maps for `program`, by file name."""
    listing = run(["ldd", program]).stdout
    return [Path(line.split()[0]).name for line in listing.splitlines() if ".so" in line]


def read_keypoints(output, samples, keypoints):
    """(preds [N, K, 2], maxvals [N, K, 1]) from a program's lines "n k x y score"."""
    rows = [line.split() for line in output.splitlines() if line and not line.startswith("#")]
    assert [(int(r[0]), int(r[1])) for r in rows] == [
        (n, k) for n in range(samples) for k in range(keypoints)
    ]
    values = np.array([[float(v) for v in r[2:]] for r in rows], np.float64).astype(np.float32)
    shape = (samples, keypoints)
    return values[:, :2].reshape(*shape, 2), values[:, 2:].reshape(*shape, 1)


def test_installed_files_name_no_directory_of_the_tree(prefix):
    installed = [path for path in prefix.rglob("*") if path.is_file()]
    assert {path.relative_to(prefix).parts[0] for path in installed} == {"include", "lib", "share"}
    assert (prefix / "share" / "doc" / "peakwise" / "LICENSE").read_text() == LICENSE.read_text()
    for path in installed:
        content = path.read_bytes()
        for directory in (SOURCE_DIR, BUILD_DIR, prefix.parent.parent / "staging"):
            assert bytes(str(directory), "utf-8") not in content, f"{path} names {directory}"


def test_installed_operator_library_has_a_versioned_soname_and_the_usual_links(prefix):
    lib = prefix / "lib"
    library = lib / f"libpeakwise_ops.so.{peakwise.__version__}"
    assert library.is_file() and not library.is_symlink()
    assert os.readlink(lib / OPERATOR_SONAME) == library.name
    assert os.readlink(lib / "libpeakwise_ops.so") == OPERATOR_SONAME
    assert soname(library) == OPERATOR_SONAME
    # The same objects as the module's copy, whose exports test_module.py lists.
    assert exported_symbols(library) == exported_symbols(peakwise.operator_library)


def test_public_headers_include_only_the_standard_library_and_each_other(prefix):
    headers = sorted((prefix / "include" / "peakwise").glob("*"))
    assert headers, "no public header installed"
    for header in headers:
        for included in re.findall(r"^\s*#\s*include\s*<([^>]*)>", header.read_text(),
                                   re.MULTILINE):
            if included.startswith("peakwise/"):
                assert (prefix / "include" / included).is_file(), f"{header.name}: {included}"
            else:
                # Standard headers have neither a directory nor an extension.
                assert "/" not in included and "." not in included, f"{header.name}: {included}"
        assert not re.search(r'^\s*#\s*include\s*"', header.read_text(), re.MULTILINE), header.name


def test_package_versions_and_components(prefix, tmp_path):
    """0.1 accepts this 0.1.x release only, both components are there, and an unknown one is
    refused."""
    (tmp_path / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.18)\n"
        "project(probe LANGUAGES CXX)\n"
        "foreach(request IN ITEMS \"0.1\" \"0.2\" \"1.0\" \"0.1;COMPONENTS;core\" "
        "\"0.1;COMPONENTS;ops\" \"0.1;COMPONENTS;tracker\")\n"
        "  find_package(peakwise ${request} CONFIG QUIET)\n"
        "  message(STATUS \"probe ${request}: ${peakwise_FOUND}\")\n"
        "endforeach()\n"
    )
    output = run(["cmake", "-S", tmp_path, "-B", tmp_path / "build",
                  f"-DCMAKE_PREFIX_PATH={prefix}"])
    found = dict(re.findall(r"-- probe (\S+): (\w*)", output.stdout))
    assert peakwise_version().startswith("0.1.")
    assert found == {
        "0.1": "1", "0.2": "0", "1.0": "0", "0.1;COMPONENTS;core": "1",
        "0.1;COMPONENTS;ops": "1", "0.1;COMPONENTS;tracker": "0",
    }


def peakwise_version():
    return re.search(r'^version = "(.*)"$', (SOURCE_DIR / "pyproject.toml").read_text(),
                     re.MULTILINE).group(1)


def test_decode_buffer_loads_no_torch_and_no_python(decode_buffer):
    libraries = loaded_libraries(decode_buffer)
    assert any(name.startswith("libopencv_imgproc") for name in libraries)
    assert not [n for n in libraries if re.match(r"lib(torch|c10|python|pybind)", n)], libraries


def hostile_heatmaps(shape):
    """Planes that reach the decoders' edges: ties, a peak on the border, no positive value,
    NaN and infinities, a value one float step above its neighbour."""
    heatmaps = np.zeros(shape, np.float32)
    heatmaps[0, 0, 2, 1] = heatmaps[0, 0, 3, 2] = 1.0
    heatmaps[0, 1, 0, shape[3] - 1] = 0.75
    heatmaps[0, 2] = -1.0
    heatmaps[1, 0, 1, 1] = np.nan
    heatmaps[1, 0, 2, 2] = np.inf
    heatmaps[1, 1, :, 0] = -np.inf
    heatmaps[1, 1, 1, 1] = 2.0
    heatmaps[1, 2, 2, 2] = 0.5
    heatmaps[1, 2, 2, 3] = np.nextafter(np.float32(0.5), np.float32(1))
    return heatmaps


def heatmaps_file(kind, mode_name, path):
    """The raw float32 file of one input kind, and its shape."""
    combined = MODES[mode_name].combined
    if kind == "random":
        rng = np.random.default_rng(21)
        heatmaps = random_heatmaps(rng, (3, 6, 64, 48), sprinkle=True, offset_maps=combined)
    else:
        heatmaps = hostile_heatmaps((2, 6, 5, 4))
    heatmaps.tofile(path)
    return heatmaps.shape


@pytest.mark.parametrize("kernel", [11, 3])
@pytest.mark.parametrize("kind", ["random", "hostile", "synthetic"])
@pytest.mark.parametrize("mode_name", list(MODES))
def test_decode_buffer_prints_the_module_results(decode_buffer, tmp_path, mode_name, kind,
                                                 kernel):
    path = tmp_path / "heatmaps.f32"
    if kind == "synthetic":
        shape = (2, 6, 64, 48)
        source = ["--synthetic", *shape, "--save", path]
    else:
        shape = heatmaps_file(kind, mode_name, path)
        source = ["--heatmaps", path, *shape]
    output = run([decode_buffer, mode_name, "--kernel", kernel, "--center", hex_pair(CENTER),
                  "--scale", hex_pair(SCALE), *source]).stdout

    mode = MODES[mode_name]
    heatmaps = np.fromfile(path, np.float32).reshape(shape)
    samples = shape[0]
    expected = run_module(heatmaps, np.repeat(CENTER, samples, 0), np.repeat(SCALE, samples, 0),
                          kernel=kernel, **mode.options)
    keypoints = expected[0].shape[1]
    assert_same_results(read_keypoints(output, samples, keypoints), expected, mode_name)


@pytest.mark.parametrize(
    "arguments, status, message",
    [
        (["tracker", "--synthetic", 1, 1, 4, 4], 2, "unknown mode 'tracker'"),
        (["null", "--synthetic", 1, 1, 4], 2, "option --synthetic lacks a value"),
        (["null", "--synthetic", 1, -1, 4, 4], 2, "K must be an integer of at least 0, got '-1'"),
        (["megvii", "--kernel", 4, "--synthetic", 1, 1, 4, 4], 1,
         "kernel must be a positive odd number no larger than 101, got 4"),
        (["null", "--heatmaps", "{file}", 1, 1, 4, 4], 1,
         "holds 60 bytes, not the 64 of the dimensions given"),
    ],
)
def test_decode_buffer_refuses_what_it_cannot_decode(decode_buffer, tmp_path, arguments, status,
                                                     message):
    short = tmp_path / "short.f32"
    np.zeros(15, np.float32).tofile(short)
    command = [decode_buffer, *(str(a).format(file=short) for a in arguments)]
    completed = processes.run(command, limit=60)
    assert completed.returncode == status
    assert message in completed.stderr
    assert completed.stdout == ""



def load_model_script():
    """examples/cpp/run_model/make_model.py, imported as a module."""
    script = EXAMPLES / "run_model" / "make_model.py"
    module_spec = importlib.util.spec_from_file_location("make_model", script)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


MAKE_MODEL = load_model_script()


@pytest.fixture(scope="module")
def run_model(prefix, tmp_path_factory):
    return build_program("run_model", prefix, tmp_path_factory.mktemp("programs"))


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    """The .pt files of make_model.py, saved by the script run as its README says."""
    directory = tmp_path_factory.mktemp("models")
    run([sys.executable, EXAMPLES / "run_model" / "make_model.py", "--out", directory])
    return directory


def test_run_model_links_the_operator_library_and_no_python(run_model):
    libraries = loaded_libraries(run_model)
    assert OPERATOR_SONAME in libraries
    assert any(name.startswith("libtorch_cpu") for name in libraries)
    assert not [n for n in libraries if re.match(r"lib(python|torch_python|pybind)", n)], libraries


@pytest.mark.parametrize("model", ["scripted", "traced"])
@pytest.mark.parametrize("mode_name", list(MODES))
def test_run_model_prints_the_module_results(run_model, models, tmp_path, model, mode_name):
    image = MAKE_MODEL.example_image(samples=3, seed=21)
    path = tmp_path / "image.f32"
    image.numpy().tofile(path)
    if model == "scripted":
        file, mode_arguments = models / "scripted.pt", ["--mode", mode_name]
    else:
        file, mode_arguments = models / f"traced-{mode_name}.pt", []
    output = run([run_model, file, "--image", path, *image.shape, "--center", hex_pair(CENTER),
                  "--scale", hex_pair(SCALE), *mode_arguments]).stdout

    with torch.no_grad():
        heatmaps = MAKE_MODEL.PoseNetwork()(image)
    samples = len(image)
    expected = run_module(heatmaps, np.repeat(CENTER, samples, 0), np.repeat(SCALE, samples, 0),
                          **MODES[mode_name].options)
    keypoints = expected[0].shape[1]
    assert_same_results(read_keypoints(output, samples, keypoints), expected,
                        f"{model} {mode_name}")
