# `cmake --install <build> --prefix <dir>`: the core's library and public headers, and the CMake
# package that gives installed programs peakwise::core:
#
#   <dir>/include/peakwise/          the public headers
#   <dir>/<libdir>/                  libpeakwise_core.a
#   <dir>/<libdir>/cmake/peakwise/   peakwiseConfig.cmake, its version file, the targets and the
#                                    OpenCV finder that the core's link needs
#
# Every path in the package is relative to the directory it is installed in, so the prefix can
# be moved or copied to a device as a whole.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(PEAKWISE_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/peakwise")

install(TARGETS peakwise_core EXPORT peakwiseCoreTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}")
install(FILES ${PEAKWISE_PUBLIC_HEADERS} DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/peakwise")
install(EXPORT peakwiseCoreTargets NAMESPACE peakwise::
  DESTINATION "${PEAKWISE_INSTALL_CMAKEDIR}")

configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/peakwiseConfig.cmake.in"
  "${CMAKE_CURRENT_BINARY_DIR}/peakwiseConfig.cmake"
  INSTALL_DESTINATION "${PEAKWISE_INSTALL_CMAKEDIR}" NO_SET_AND_CHECK_MACRO)
# Before 1.0 a new minor version may change the interface: 0.1 accepts 0.1.x only.
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/peakwiseConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/peakwiseConfig.cmake"
  "${CMAKE_CURRENT_BINARY_DIR}/peakwiseConfigVersion.cmake"
  "${CMAKE_CURRENT_LIST_DIR}/PeakwiseOpenCV.cmake"
  DESTINATION "${PEAKWISE_INSTALL_CMAKEDIR}")
