# SPDX-License-Identifier: Apache-2.0
"""pip builds the module through the project's CMake description:
`pip install --no-build-isolation .` configures a CMake tree for the installing interpreter, builds
the module target alone and installs it with its type stub package (`pip wheel --no-deps` makes the
same into a wheel). Nothing is downloaded: CMake finds torch, pybind11 and OpenCV as installed on
the system. The metadata requires the torch release that the module is built against."""

import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE_DIR = Path(__file__).resolve().parent
# Out of the way of the CMake trees named build*/ that developers configure by hand; setuptools
# wants the metadata directory to exist already.
BUILD_BASE = "build-pip"
(SOURCE_DIR / BUILD_BASE).mkdir(exist_ok=True)
LIBS_DIR = "peakwise.libs"


class CMakeExtension(Extension):
    def __init__(self, name):
        # CMake lists the sources; setuptools compiles nothing itself.
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake", "-S", str(SOURCE_DIR), "-B", str(build_dir),
            f"-DPython_EXECUTABLE={sys.executable}",
            "-DCMAKE_BUILD_TYPE=Release",
            "-DPEAKWISE_BUILD_TESTS=OFF",
        ]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        build = ["cmake", "--build", str(build_dir), "--target", "peakwise"]
        if self.parallel:
            build += ["--parallel", str(self.parallel)]
        subprocess.run(build, check=True)

        # The layout of the install, as in the build tree: the module at the top, the libraries
        # it loads in peakwise.libs/ beside it.
        module = build_dir / self.get_ext_filename(ext.name)
        if not module.exists():
            raise RuntimeError(f"CMake built no {module.name} in {build_dir}")
        self.libraries = sorted((build_dir / LIBS_DIR).glob("*.so"))
        destination = Path(self.get_ext_fullpath(ext.name)).parent
        (destination / LIBS_DIR).mkdir(parents=True, exist_ok=True)
        shutil.copyfile(module, destination / module.name)
        for library in self.libraries:
            shutil.copyfile(library, destination / LIBS_DIR / library.name)

    def copy_extensions_to_source(self):
        # An editable install: setuptools puts the module at the top of the checkout (it is a
        # top-level module); the libraries it loads go beside it there too.
        super().copy_extensions_to_source()
        (SOURCE_DIR / LIBS_DIR).mkdir(exist_ok=True)
        for library in self.libraries:
            self.copy_file(str(library), str(SOURCE_DIR / LIBS_DIR / library.name),
                           level=self.verbose)



def torch_requirement():
    """The torch the module is built against, which alone it imports under (as torchvision's
    wheels name theirs): the interpreter's, which CMake finds too."""
    try:
        import torch
    except ImportError as error:
        raise SystemExit(f"peakwise builds against an installed torch: {error}") from error
    return f"torch=={torch.__version__}"


setup(
    install_requires=[torch_requirement()],
    ext_modules=[CMakeExtension("peakwise")],
    cmdclass={"build_ext": CMakeBuild},
    packages=["peakwise-stubs"],
    package_dir={"peakwise-stubs": "stubs/peakwise-stubs"},
    package_data={"peakwise-stubs": ["__init__.pyi"]},
    options={"build": {"build_base": BUILD_BASE}, "egg_info": {"egg_base": BUILD_BASE}},
)
