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

add_library(peakwise::torch INTERFACE IMPORTED)
target_link_libraries(peakwise::torch INTERFACE ${TORCH_LIBRARIES} "${PEAKWISE_TORCH_PYTHON_LIBRARY}")

# Exceptions cross from this module into torch's pybind11 translators only when both were built
# with the same pybind11 ABI; under another compiler than torch's, say so explicitly.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  execute_process(
    COMMAND "${Python_EXECUTABLE}" -c
      "import torch; c = torch._C; print(';'.join([c._PYBIND11_COMPILER_TYPE, c._PYBIND11_STDLIB, c._PYBIND11_BUILD_ABI]))"
    OUTPUT_VARIABLE PEAKWISE_TORCH_PYBIND11_ABI OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  list(GET PEAKWISE_TORCH_PYBIND11_ABI 0 _compiler_type)
  list(GET PEAKWISE_TORCH_PYBIND11_ABI 1 _stdlib)
  list(GET PEAKWISE_TORCH_PYBIND11_ABI 2 _build_abi)
  target_compile_definitions(peakwise::torch INTERFACE
    PYBIND11_COMPILER_TYPE="${_compiler_type}"
    PYBIND11_STDLIB="${_stdlib}"
    PYBIND11_BUILD_ABI="${_build_abi}")
endif()
