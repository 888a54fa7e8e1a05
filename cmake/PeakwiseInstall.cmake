# SPDX-License-Identifier: Apache-2.0
# `cmake --install <build> --prefix <dir>`: the core's library and public headers, the operator
# library where the module is built, and the CMake package that gives installed programs
# peakwise::core and peakwise::ops:
#
#   <dir>/include/peakwise/          the public headers, and the operator library's
#   <dir>/<libdir>/                  libpeakwise_core.a, and libpeakwise_ops.so.<version> with
#                                    its links .so.<major>.<minor> (the SONAME) and .so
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

# The operator library, as peakwise::peakwise_ops, and its header, which keeps the library in a
# program linked without the package's target. The package config defines peakwise::ops on the
# library as this tree defines it on peakwise_ops.
if(TARGET peakwise_ops)
  # The SONAME follows the package's compatibility rule: before 1.0 a program linked against
  # 0.1.x loads any 0.1.y and never a 0.2, which may change the interface.
  set_target_properties(peakwise_ops PROPERTIES
    VERSION "${PROJECT_VERSION}" SOVERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}")
  install(TARGETS peakwise_ops EXPORT peakwiseOpsTargets
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")
  install(FILES include/peakwise/keypoints_operator.hpp
    DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/peakwise")
  install(EXPORT peakwiseOpsTargets NAMESPACE peakwise:: DESTINATION "${PEAKWISE_INSTALL_CMAKEDIR}")
endif()

install(FILES LICENSE DESTINATION "${CMAKE_INSTALL_DOCDIR}")
