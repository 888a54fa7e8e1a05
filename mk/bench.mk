# SPDX-License-Identifier: Apache-2.0
# make bench: builds with the benchmarks on, then times every mode and shape against the NumPy
# baseline and the floors, prints the table and writes the chart.
BENCH_PACKAGES := python3-numpy python3-opencv python3-matplotlib

BENCH_CHART ?= $(BUILD_DIR)/bench.png
# Timed rounds of every table (BENCH_ROUNDS=1: a short run that shows the benchmarks work, as CI
# makes it); empty, each table takes its own default.
BENCH_ROUNDS ?=

.PHONY: deps-bench bench
deps-bench: deps
	@$(call apt_install,$(BENCH_PACKAGES))

bench: deps-bench
	cmake -S . -B $(BUILD_DIR) -G Ninja -DPython_EXECUTABLE=$(PYTHON) \
	  -DPEAKWISE_BUILD_BENCHMARKS=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) --parallel $(JOBS)
	OMP_NUM_THREADS=1 PYTHONPATH=$(BUILD_DIR) $(PYTHON) bench/decode_speed.py \
	  --floor-library $(BUILD_DIR)/bench/libpeakwise_smoothing_floor.so --chart $(BENCH_CHART) \
	  $(if $(BENCH_ROUNDS),--rounds $(BENCH_ROUNDS) --thread-rounds $(BENCH_ROUNDS))
