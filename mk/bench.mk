# SPDX-License-Identifier: Apache-2.0
# make bench: builds with the benchmarks on, then times every mode and shape against the NumPy
# baseline and the floors, prints the table and writes the chart, then a threaded server's calls.
# BENCH_SHORT=1 runs each in a short form (few rounds), to check that they run.
BENCH_PACKAGES := python3-numpy python3-opencv python3-matplotlib

BENCH_CHART ?= $(BUILD_DIR)/bench.png
BENCH_SHORT ?=
BENCH_SPEED_ARGS := $(if $(BENCH_SHORT),--rounds 3 --thread-rounds 1)
BENCH_SERVER_ARGS := $(if $(BENCH_SHORT),--short)

.PHONY: deps-bench bench
deps-bench: deps
	@$(call apt_install,$(BENCH_PACKAGES))

bench: deps-bench
	cmake -S . -B $(BUILD_DIR) -G Ninja -DPython_EXECUTABLE=$(PYTHON) \
	  -DPEAKWISE_BUILD_BENCHMARKS=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) --parallel $(JOBS)
	OMP_NUM_THREADS=1 PYTHONPATH=$(BUILD_DIR) $(PYTHON) bench/decode_speed.py \
	  --floor-library $(BUILD_DIR)/bench/libpeakwise_smoothing_floor.so --chart $(BENCH_CHART) \
	  $(BENCH_SPEED_ARGS)
	OMP_NUM_THREADS=1 PYTHONPATH=$(BUILD_DIR) $(PYTHON) bench/server_threads.py $(BENCH_SERVER_ARGS)
