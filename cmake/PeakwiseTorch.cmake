# SPDX-License-Identifier: Apache-2.0
# Torch, its Python bindings and pybind11, for the interpreter the module is built for
# (Python_EXECUTABLE; the Makefile pins /usr/bin/python3).
set(PYBIND11_FINDPYTHON ON)
find_package(Python REQUIRED COMPONENTS Interpreter Development.Module)
find_package(pybind11 CONFIG REQUIRED)
find_package(Torch REQUIRED)

# The tensor caster lives in torch_python, which the Torch package does not link.
get_filename_component(PEAKWISE_TORCH_LIBRARY_DIR "${TORCH_LIBRARY}" DIRECTORY)
find_library(PEAKWISE_TORCH_PYTHON_LIBRARY torch_python
  HINTS "${PEAKWISE_TORCH_LIBRARY_DIR}" "${TORCH_INSTALL_PREFIX}/lib" REQUIRED)

# torch's C++ libraries alone, for what must load without Python (the operator library), and
# with torch_python for the library of the Python function (libpeakwise_python.so).
add_library(peakwise::libtorch INTERFACE IMPORTED)
target_link_libraries(peakwise::libtorch INTERFACE ${TORCH_LIBRARIES})
add_library(peakwise::torch INTERFACE IMPORTED)
target_link_libraries(peakwise::torch INTERFACE peakwise::libtorch "${PEAKWISE_TORCH_PYTHON_LIBRARY}")

# The core's API takes std::string, so it must be built with the same choice of the standard
# library's ABI as torch; the Torch package passes that choice on only to what links torch, and
# the core does not.
# PEAKWISE_TORCH_CXX11_ABI is torch's choice, 0 or 1, or empty where torch states none.
set(PEAKWISE_TORCH_CXX11_ABI "")
if(TORCH_CXX_FLAGS MATCHES "-D_GLIBCXX_USE_CXX11_ABI=([01])")
  set(PEAKWISE_TORCH_CXX11_ABI "${CMAKE_MATCH_1}")
endif()

# Exceptions cross from this module into torch's pybind11 translators only when both were built
# with the same pybind11 ABI: build with the one torch reports, whichever compiler this is.
# Asked together: torch.__version__, which the module checks at import (PEAKWISE_TORCH_VERSION).
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c
    "import torch; c = torch._C; print(';'.join(getattr(c, '_PYBIND11_' + n, None) or '' for n in ('COMPILER_TYPE', 'STDLIB', 'BUILD_ABI')), torch.__version__, sep=';')"
  OUTPUT_VARIABLE _peakwise_torch_pybind11_abi OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
list(GET _peakwise_torch_pybind11_abi 3 PEAKWISE_TORCH_VERSION)
set(_peakwise_pybind11_abi_names COMPILER_TYPE STDLIB BUILD_ABI)
foreach(_index RANGE 2)
  list(GET _peakwise_pybind11_abi_names ${_index} _name)
  list(GET _peakwise_torch_pybind11_abi ${_index} _value)
  if(NOT _value STREQUAL "")
    target_compile_definitions(peakwise::torch INTERFACE PYBIND11_${_name}="${_value}")
  endif()
endforeach()

# torch's at::parallel_for compiles into its caller. With torch's OpenMP backend (Debian's torch
# has it) the caller needs OpenMP too, and the same runtime as torch: GCC's libgomp.
find_file(PEAKWISE_ATEN_CONFIG ATen/Config.h PATHS ${TORCH_INCLUDE_DIRS} NO_DEFAULT_PATH REQUIRED)
file(STRINGS "${PEAKWISE_ATEN_CONFIG}" _peakwise_torch_openmp REGEX "^#define AT_PARALLEL_OPENMP 1")
if(_peakwise_torch_openmp)
  find_package(OpenMP REQUIRED COMPONENTS CXX)
  target_link_libraries(peakwise::libtorch INTERFACE OpenMP::OpenMP_CXX)
endif()
