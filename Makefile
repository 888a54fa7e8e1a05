# SPDX-License-Identifier: Apache-2.0
# Verbs over the CMake build. Every target that builds installs what is missing first.
PYTHON ?= /usr/bin/python3
BUILD_DIR ?= build
CMAKE_FLAGS ?=
# Parallel build jobs of every verb, for its own builds and for those its tests and pip start
# (cmake --build reads CMAKE_BUILD_PARALLEL_LEVEL itself); `make -j` does not reach them.
JOBS ?= $(or $(CMAKE_BUILD_PARALLEL_LEVEL),$(shell nproc))
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# Debian packages, one list per verb: each verb installs only what it needs, and the fragments
# under mk/ keep lists of their own. The build: the module, the core and its GoogleTest suite.
BUILD_PACKAGES := cmake ninja-build g++ pybind11-dev libtorch-dev python3-torch \
	libopencv-core-dev libopencv-imgproc-dev libgtest-dev
# The Python suites: NumPy and OpenCV for the references, mypy on the stub, and a pip install
# into a virtual environment with Debian's setuptools and wheel. libopencv-dev for docs/cpp.md's
# program that finds OpenCV itself: it ships OpenCVConfig.cmake, which libopencv-core-dev lacks.
TEST_PACKAGES := python3-numpy python3-pytest python3-opencv python3-mypy python3-venv \
	python3-pip python3-setuptools python3-wheel libopencv-dev
DEMO_PACKAGES := python3-numpy python3-opencv

# Installs the packages of $(1) that are missing.
define apt_install
missing=""; \
for p in $(1); do \
  dpkg-query -W -f='$${db:Status-Status}' "$$p" 2>/dev/null | grep -qx installed || missing="$$missing $$p"; \
done; \
if [ -n "$$missing" ]; then \
  echo "installing:$$missing"; \
  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing || \
  { $(SUDO) apt-get update && \
    $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing; }; \
fi
endef

.PHONY: deps deps-test deps-demo configure build test demo clean
.DEFAULT_GOAL := build

deps:
	@$(call apt_install,$(BUILD_PACKAGES))

deps-test: deps
	@$(call apt_install,$(TEST_PACKAGES))

deps-demo: deps
	@$(call apt_install,$(DEMO_PACKAGES))

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DPython_EXECUTABLE=$(PYTHON) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) --parallel $(JOBS)

# Between the native suites, the exactness suites again under each other OpenCV dispatch level
# of the CPU (tests/python/support/dispatch_levels.py).
test: deps-test build
	ctest --test-dir $(BUILD_DIR) --output-on-failure
	PYTHONPATH=$(BUILD_DIR) $(PYTHON) tests/python/support/dispatch_levels.py --skip-native \
	  --core-tests $(BUILD_DIR)/tests/core/peakwise_core_tests
	PYTHONPATH=$(BUILD_DIR) $(PYTHON) -m pytest tests/python

# The module and the libraries it loads, none of the suites.
demo: deps-demo configure
	cmake --build $(BUILD_DIR) --target peakwise --parallel $(JOBS)
	PYTHONPATH=$(BUILD_DIR) $(PYTHON) examples/demo.py --output $(BUILD_DIR)/demo.png

# Never into a file system mounted below it (make test-distro mounts the host's /dev there).
clean:
	rm -rf --one-file-system $(BUILD_DIR)

# Further verbs (benchmarks, sanitizers, fuzzing, ...) live in fragments of their own.
-include mk/*.mk
