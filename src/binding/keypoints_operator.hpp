// The torch operator peakwise::keypoints_from_heatmaps, registered with torch's dispatcher by the
// shared library libpeakwise_ops.so as it loads. The library links the decoding core and torch's
// C++ libraries only, so C++ programs (libtorch) and Python (torch.ops.load_library, or the
// peakwise module) load the same one.
//
// Schema, with the defaults of the Python function peakwise.keypoints_from_heatmaps:
//   peakwise::keypoints_from_heatmaps(Tensor heatmaps, Tensor center, Tensor scale,
//       bool unbiased=False, str post_process="default", int kernel_size=11,
//       float valid_radius_factor=0.0546875, bool use_udp=False,
//       str target_type="GaussianHeatmap") -> (Tensor preds, Tensor maxvals)
//
// A program that only registers through the library references none of its symbols, and a linker
// that drops unreferenced libraries (--as-needed, Debian's default) then leaves it out without a
// word; loading a model that holds the operator fails later with "Unknown builtin op". Link it
// through the CMake target peakwise::ops, which keeps it, or call the function below.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The build the library comes from ("peakwise-build:<digest>"). Calling it makes the program
// need the library, whatever the linker's options.
const char* peakwise_operator_build_identity(void);

#ifdef __cplusplus
}
#endif
