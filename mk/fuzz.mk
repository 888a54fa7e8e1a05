# SPDX-License-Identifier: Apache-2.0
# make fuzz: the libFuzzer harness of the numeric core (clang, with ASan and UBSan), run for
# FUZZ_SECONDS from the committed seed corpus. New inputs it finds stay in the build directory;
# a failing input is written there as crash-* (or timeout-*, leak-*) and fails the target.
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
# The release's own clang and its libFuzzer runtime; the core alone, so none of the build's
# packages.
FUZZ_CXX ?= clang++
FUZZ_PACKAGES := cmake ninja-build clang libclang-rt-dev libopencv-core-dev libopencv-imgproc-dev

.PHONY: deps-fuzz fuzz

deps-fuzz:
	@$(call apt_install,$(FUZZ_PACKAGES))

fuzz: deps-fuzz
	cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEAKWISE_FUZZ=ON -DPEAKWISE_BUILD_MODULE=OFF \
	  -DPEAKWISE_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD_DIR) --parallel $(JOBS)
	mkdir -p $(FUZZ_BUILD_DIR)/corpus
	env UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(FUZZ_BUILD_DIR)/fuzz/peakwise_fuzz_decode -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
	  -rss_limit_mb=2048 -verbosity=0 -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD_DIR)/ \
	  $(FUZZ_BUILD_DIR)/corpus fuzz/corpus
