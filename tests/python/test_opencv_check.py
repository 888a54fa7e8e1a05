# SPDX-License-Identifier: Apache-2.0
"""The configure's check of the OpenCV it finds: a build whose float Gaussian blur may take IPP's or
a custom HAL's path gets a warning, and Debian's OpenCV none. cmake/PeakwiseOpenCV.cmake runs in a
project of its own, on the system's OpenCV or on a stand-in: a cvconfig.h and a core library that
holds the build information's line."""

import subprocess
from pathlib import Path

import pytest

SOURCE_DIR = Path(__file__).resolve().parents[2]
PROJECT = f"""cmake_minimum_required(VERSION 3.18)
project(probe CXX)
list(APPEND CMAKE_MODULE_PATH "{SOURCE_DIR / "cmake"}")
include(PeakwiseOpenCV)
"""
IPP = "/* Intel Integrated Performance Primitives */\n#define HAVE_IPP\n#define HAVE_IPP_IW\n"
NO_IPP = "/* Intel Integrated Performance Primitives */\n/* #undef HAVE_IPP */\n"
HAL = "    Custom HAL:                  YES (carotene (ver 0.0.1))\n"
NO_HAL = "    Custom HAL:                  NO\n"


def configure(directory, options=()):
    (directory / "CMakeLists.txt").write_text(PROJECT)
    run = subprocess.run(["cmake", "-S", directory, "-B", directory / "build", *options],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    # CMake wraps a warning's text at word boundaries.
    return " ".join(run.stderr.split())


def stand_in(directory, config_header, build_information):
    """Options that make the configure find an OpenCV of these two files."""
    (directory / "include" / "opencv2").mkdir(parents=True)
    (directory / "include" / "opencv2" / "cvconfig.h").write_text(config_header)
    (directory / "include" / "opencv2" / "imgproc.hpp").write_text("")
    core, imgproc = directory / "libopencv_core.so", directory / "libopencv_imgproc.so"
    core.write_bytes(b"\0General configuration for OpenCV\n" + build_information.encode() + b"\0")
    imgproc.write_bytes(b"")
    return ["-DCMAKE_DISABLE_FIND_PACKAGE_OpenCV=ON",
            f"-DPEAKWISE_OPENCV_INCLUDE_DIR={directory / 'include'}",
            f"-DPEAKWISE_OPENCV_CORE_LIBRARY={core}",
            f"-DPEAKWISE_OPENCV_IMGPROC_LIBRARY={imgproc}"]


def test_debians_opencv_gets_no_warning(tmp_path):
    # The system's, with "/* #undef HAVE_IPP */" and "Custom HAL: NO" on every release that
    # make test-distro runs.
    assert "OpenCV found was built with" not in configure(tmp_path)


@pytest.mark.parametrize("config_header, build_information, said", [
    pytest.param(IPP, NO_HAL, "built with IPP (", id="ipp"),
    pytest.param(NO_IPP, HAL, "built with a custom HAL (", id="custom-hal"),
    pytest.param(IPP, HAL, "defines HAVE_IPP) and a custom HAL (", id="both"),
])
def test_opencv_with_another_blur_path_gets_a_warning(tmp_path, config_header, build_information,
                                                      said):
    printed = configure(tmp_path, stand_in(tmp_path, config_header, build_information))
    assert said in printed, printed
    assert "bit-exactness nor the row pruning of the smoothing modes was verified" in printed

