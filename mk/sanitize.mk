# SPDX-License-Identifier: Apache-2.0
# make sanitize: the core, its GoogleTest suite and the module built with AddressSanitizer and
# UndefinedBehaviorSanitizer (GCC), both suites run under them; any report fails the target.
SAN_BUILD_DIR ?= build-san

# The interpreter is not instrumented, so the module's runtimes must be loaded before anything
# else. Its own allocations are left alone by the leak checker (CPython and torch keep memory
# until exit by design), and PYTHONMALLOC=malloc puts Python objects under the address checks.
SAN_RUNTIME = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libubsan.so)
SAN_ASAN_OPTIONS = detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
SAN_UBSAN_OPTIONS = print_stacktrace=1:halt_on_error=1
SAN_CORE_ENV = env ASAN_OPTIONS=$(SAN_ASAN_OPTIONS) UBSAN_OPTIONS=$(SAN_UBSAN_OPTIONS)
SAN_PYTHON_ENV = env ASAN_OPTIONS=$(SAN_ASAN_OPTIONS):detect_leaks=0 UBSAN_OPTIONS=$(SAN_UBSAN_OPTIONS) \
	LD_PRELOAD="$(SAN_RUNTIME)" PYTHONMALLOC=malloc PEAKWISE_SANITIZED=1 PYTHONPATH=$(SAN_BUILD_DIR)
# That test imports the module into other interpreters with a bare environment, where the
# sanitizer runtime the instrumented module needs is not preloaded.
SAN_PYTEST_DESELECT = --deselect tests/python/test_module.py::test_import_checks_the_interpreter_version
# A heap read one past an allocation, from the interpreter's own (uninstrumented) code.
SAN_PYTHON_CANARY = import ctypes; libc = ctypes.CDLL(None); libc.malloc.restype = ctypes.c_void_p; \
	ctypes.string_at(libc.malloc(8), 9)

.PHONY: sanitize

sanitize: deps-test
	cmake -S . -B $(SAN_BUILD_DIR) -G Ninja -DPython_EXECUTABLE=$(PYTHON) \
	  -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEAKWISE_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(SAN_BUILD_DIR) --parallel $(JOBS)
	@for library in $(SAN_BUILD_DIR)/peakwise*.so $(SAN_BUILD_DIR)/peakwise.libs/libpeakwise_python.so \
	  $(SAN_BUILD_DIR)/peakwise.libs/libpeakwise_ops.so; do \
	  nm -D "$$library" | grep -q __asan_report_load || \
	    { echo "sanitize: $$library carries no AddressSanitizer instrumentation"; exit 1; }; \
	done
	$(SAN_CORE_ENV) ctest --test-dir $(SAN_BUILD_DIR) --output-on-failure
	@if $(SAN_PYTHON_ENV) $(PYTHON) -c '$(SAN_PYTHON_CANARY)' 2>$(SAN_BUILD_DIR)/python-canary.log; then \
	  echo "sanitize: an out-of-bounds read in the interpreter went unreported"; exit 1; fi; \
	grep -q 'AddressSanitizer: heap-buffer-overflow' $(SAN_BUILD_DIR)/python-canary.log || \
	  { cat $(SAN_BUILD_DIR)/python-canary.log; echo "sanitize: the interpreter canary failed without a report"; exit 1; }
	$(SAN_PYTHON_ENV) $(PYTHON) -m pytest tests/python $(SAN_PYTEST_DESELECT)
