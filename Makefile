# Verbs over the CMake build. Every target that builds installs what is missing first.
PYTHON ?= /usr/bin/python3
BUILD_DIR ?= build
CMAKE_FLAGS ?=
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# Debian packages the build, the tests and the demo need; the fragments under mk/ add theirs.
APT_PACKAGES := cmake ninja-build g++ pybind11-dev libtorch-dev python3-torch \
	libopencv-core-dev libopencv-imgproc-dev python3-numpy python3-pytest python3-opencv \
	libgtest-dev

.PHONY: deps build test demo clean
.DEFAULT_GOAL := build

deps:
	@missing=""; \
	for p in $(APT_PACKAGES); do \
	  dpkg-query -W -f='$${db:Status-Status}' "$$p" 2>/dev/null | grep -qx installed || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing || \
	  { $(SUDO) apt-get update && \
	    $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing; }; \
	fi

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DPython_EXECUTABLE=$(PYTHON) $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure
	PYTHONPATH=$(BUILD_DIR) $(PYTHON) -m pytest tests/python

demo: build
	PYTHONPATH=$(BUILD_DIR) $(PYTHON) examples/demo.py --output $(BUILD_DIR)/demo.png

clean:
	rm -rf $(BUILD_DIR)

# Further verbs (benchmarks, sanitizers, fuzzing, ...) live in fragments of their own.
-include mk/*.mk
