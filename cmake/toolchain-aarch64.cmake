# SPDX-License-Identifier: Apache-2.0
# Cross build for 64-bit ARM Linux with Debian's aarch64-linux-gnu toolchain; the binaries run
# under qemu-aarch64 user emulation.
#
# PEAKWISE_AARCH64_SYSROOT names a directory that holds the arm64 builds of the libraries the core
# and its tests link (OpenCV core and imgproc, GoogleTest, and what they load), unpacked from
# Debian's arm64 packages; `make test-arm64` fills one under its build directory. The C and C++
# runtime comes from the cross toolchain's own tree, /usr/aarch64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(PEAKWISE_AARCH64_SYSROOT "" CACHE PATH "arm64 libraries unpacked from Debian packages")
# try_compile projects see the variable only when it is passed on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PEAKWISE_AARCH64_SYSROOT)
set(PEAKWISE_AARCH64_RUNTIME /usr/aarch64-linux-gnu)

set(CMAKE_FIND_ROOT_PATH "${PEAKWISE_AARCH64_SYSROOT}" "${PEAKWISE_AARCH64_RUNTIME}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The libraries that OpenCV itself loads are not linked directly; the linker still has to see them.
set(_peakwise_aarch64_libdirs
  "${PEAKWISE_AARCH64_SYSROOT}/usr/lib/aarch64-linux-gnu"
  "${PEAKWISE_AARCH64_SYSROOT}/lib/aarch64-linux-gnu")
list(JOIN _peakwise_aarch64_libdirs ":" _peakwise_aarch64_libpath)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_peakwise_aarch64_libpath}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_peakwise_aarch64_libpath}")

# ctest and the test discovery run every test binary through the emulator.
set(CMAKE_CROSSCOMPILING_EMULATOR
  qemu-aarch64 -L "${PEAKWISE_AARCH64_RUNTIME}" -E "LD_LIBRARY_PATH=${_peakwise_aarch64_libpath}")
