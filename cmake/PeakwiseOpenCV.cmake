# SPDX-License-Identifier: Apache-2.0
# OpenCV's core and imgproc as peakwise::opencv: from OpenCV's own CMake package where one is
# installed, otherwise by header and library (Debian's -dev packages of the two components ship
# no package description of their own; the full libopencv-dev does). The build and the installed
# package both use this file. The core links OpenCV privately, so the package needs OpenCV's
# libraries for the link of a static core but never its headers: it sets
# PEAKWISE_OPENCV_LINK_ONLY, and the headers are not looked for.
#
# Sets PEAKWISE_OPENCV_FOUND, and PEAKWISE_OPENCV_MISSING to what was not found.
set(PEAKWISE_OPENCV_MISSING "")
find_package(OpenCV QUIET COMPONENTS core imgproc)
if(OpenCV_FOUND)
  set(_peakwise_opencv_includes ${OpenCV_INCLUDE_DIRS})
  set(_peakwise_opencv_libraries opencv_imgproc opencv_core)
  get_target_property(_peakwise_opencv_core_file opencv_core LOCATION)
else()
  find_library(PEAKWISE_OPENCV_CORE_LIBRARY opencv_core)
  find_library(PEAKWISE_OPENCV_IMGPROC_LIBRARY opencv_imgproc)
  set(_peakwise_opencv_wanted PEAKWISE_OPENCV_CORE_LIBRARY PEAKWISE_OPENCV_IMGPROC_LIBRARY)
  set(_peakwise_opencv_includes "")
  if(NOT PEAKWISE_OPENCV_LINK_ONLY)
    find_path(PEAKWISE_OPENCV_INCLUDE_DIR opencv2/imgproc.hpp PATH_SUFFIXES opencv4)
    list(APPEND _peakwise_opencv_wanted PEAKWISE_OPENCV_INCLUDE_DIR)
    set(_peakwise_opencv_includes "${PEAKWISE_OPENCV_INCLUDE_DIR}")
  endif()
  foreach(_peakwise_found IN LISTS _peakwise_opencv_wanted)
    if(NOT ${_peakwise_found})
      list(APPEND PEAKWISE_OPENCV_MISSING ${_peakwise_found})
    endif()
  endforeach()
  set(_peakwise_opencv_libraries
    "${PEAKWISE_OPENCV_IMGPROC_LIBRARY}" "${PEAKWISE_OPENCV_CORE_LIBRARY}")
  set(_peakwise_opencv_core_file "${PEAKWISE_OPENCV_CORE_LIBRARY}")
endif()

if(PEAKWISE_OPENCV_MISSING)
  set(PEAKWISE_OPENCV_FOUND FALSE)
  return()
endif()
set(PEAKWISE_OPENCV_FOUND TRUE)

# The bit-exactness and the row pruning are verified with OpenCV's own float Gaussian blur, as
# Debian builds it (docs/platforms.md). An OpenCV built with IPP (cvconfig.h defines HAVE_IPP) or
# with a custom HAL (the build information in its core library, which cv2.getBuildInformation()
# prints, says "Custom HAL: YES") may smooth by another path; the build says so and goes on.
if(NOT PEAKWISE_OPENCV_LINK_ONLY)
  find_file(PEAKWISE_OPENCV_CONFIG_HEADER opencv2/cvconfig.h
    HINTS ${_peakwise_opencv_includes} PATH_SUFFIXES opencv4)
  set(_peakwise_opencv_paths "")
  if(PEAKWISE_OPENCV_CONFIG_HEADER)
    file(STRINGS "${PEAKWISE_OPENCV_CONFIG_HEADER}" _peakwise_opencv_ipp REGEX "^#define HAVE_IPP$")
    if(_peakwise_opencv_ipp)
      list(APPEND _peakwise_opencv_paths "IPP (${PEAKWISE_OPENCV_CONFIG_HEADER} defines HAVE_IPP)")
    endif()
  endif()
  set(_peakwise_opencv_hal "")
  if(EXISTS "${_peakwise_opencv_core_file}")
    file(STRINGS "${_peakwise_opencv_core_file}" _peakwise_opencv_hal REGEX "Custom HAL: +YES")
  endif()
  if(_peakwise_opencv_hal)
    string(STRIP "${_peakwise_opencv_hal}" _peakwise_opencv_hal)
    list(APPEND _peakwise_opencv_paths
      "a custom HAL (${_peakwise_opencv_core_file}: \"${_peakwise_opencv_hal}\")")
  endif()
  if(_peakwise_opencv_paths)
    list(JOIN _peakwise_opencv_paths " and " _peakwise_opencv_paths)
    message(WARNING "The OpenCV found was built with ${_peakwise_opencv_paths}. Its float "
      "Gaussian blur may then take a path with which neither the results' bit-exactness nor the "
      "row pruning of the smoothing modes was verified (docs/platforms.md).")
  endif()
endif()
# A project may find the package more than once.
if(NOT TARGET peakwise::opencv)
  add_library(peakwise::opencv INTERFACE IMPORTED)
  target_include_directories(peakwise::opencv SYSTEM INTERFACE ${_peakwise_opencv_includes})
  target_link_libraries(peakwise::opencv INTERFACE ${_peakwise_opencv_libraries})
endif()
