# OpenCV's core and imgproc as peakwise::opencv: from OpenCV's own CMake package where one is
# installed, otherwise by header and library (Debian's -dev packages of the two components ship
# no package description of their own; the full libopencv-dev does).
add_library(peakwise::opencv INTERFACE IMPORTED)
find_package(OpenCV QUIET COMPONENTS core imgproc)
if(OpenCV_FOUND)
  target_include_directories(peakwise::opencv SYSTEM INTERFACE ${OpenCV_INCLUDE_DIRS})
  target_link_libraries(peakwise::opencv INTERFACE opencv_imgproc opencv_core)
else()
  find_path(PEAKWISE_OPENCV_INCLUDE_DIR opencv2/imgproc.hpp PATH_SUFFIXES opencv4 REQUIRED)
  find_library(PEAKWISE_OPENCV_CORE_LIBRARY opencv_core REQUIRED)
  find_library(PEAKWISE_OPENCV_IMGPROC_LIBRARY opencv_imgproc REQUIRED)
  target_include_directories(peakwise::opencv SYSTEM INTERFACE "${PEAKWISE_OPENCV_INCLUDE_DIR}")
  target_link_libraries(peakwise::opencv INTERFACE
    "${PEAKWISE_OPENCV_IMGPROC_LIBRARY}" "${PEAKWISE_OPENCV_CORE_LIBRARY}")
endif()
