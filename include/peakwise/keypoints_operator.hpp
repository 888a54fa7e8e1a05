// SPDX-License-Identifier: Apache-2.0
// The torch operator peakwise::keypoints_from_heatmaps, which libpeakwise_ops.so registers with
// torch's dispatcher as it loads: the Python function's options and defaults, with `kernel`
// named `kernel_size`.
//
// A program that uses the operator only through the dispatcher references no symbol of the
// library, and a link with --as-needed (Debian's default) drops it; a model holding the operator
// then fails to load with "Unknown builtin op". Including this header keeps the library, as does
// linking the CMake target peakwise::ops.
#pragma once

#include <string>

namespace peakwise {

// The version of the operator library, "0.1.0" for this one.
[[gnu::visibility("default")]] const char* operator_library_version();

// Where the operator's warnings go while torch's own warning handler is in place: to `sink`, on
// the thread that makes the call, or with nullptr (the default) to stderr as
// "peakwise: warning: <message>", once per process for each message. A handler of the caller's
// (c10::WarningUtils::WarningHandlerGuard) gets every warning through TORCH_WARN instead.
// `import peakwise` sets a sink that raises Python warnings.
[[gnu::visibility("default")]] void set_warning_sink(void (*sink)(const std::string& message));

// Holding the function's address makes every program that includes this header need the library.
[[gnu::used]] inline const auto keep_operator_library = &operator_library_version;

}  // namespace peakwise
