// SPDX-License-Identifier: Apache-2.0
// The one function that libpeakwise_python.so gives the module, which finds it with dlsym.
#pragma once

#include <Python.h>

// Defines keypoints_from_heatmaps and operator_library in `module`. Returns 0, or -1 with a
// Python error set: no C++ exception crosses between the two libraries.
extern "C" [[gnu::visibility("default")]] int peakwise_define_function(PyObject* module);
