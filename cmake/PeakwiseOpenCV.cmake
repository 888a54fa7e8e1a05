# OpenCV's core and imgproc, found by header and library: Debian's -dev packages of the two
# components ship no CMake package description of their own.
find_path(PEAKWISE_OPENCV_INCLUDE_DIR opencv2/imgproc.hpp PATH_SUFFIXES opencv4 REQUIRED)
find_library(PEAKWISE_OPENCV_CORE_LIBRARY opencv_core REQUIRED)
find_library(PEAKWISE_OPENCV_IMGPROC_LIBRARY opencv_imgproc REQUIRED)

add_library(peakwise::opencv INTERFACE IMPORTED)
target_include_directories(peakwise::opencv SYSTEM INTERFACE "${PEAKWISE_OPENCV_INCLUDE_DIR}")
target_link_libraries(peakwise::opencv INTERFACE
  "${PEAKWISE_OPENCV_IMGPROC_LIBRARY}" "${PEAKWISE_OPENCV_CORE_LIBRARY}")
