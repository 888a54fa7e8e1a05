// SPDX-License-Identifier: Apache-2.0
// The operator called through torch's dispatcher, as a C++ program calls it, for the programs of
// this directory.
#pragma once

#include <cstdint>
#include <tuple>

#include <ATen/ATen.h>
#include <ATen/core/dispatch/Dispatcher.h>

inline c10::OperatorHandle keypoints_operator() {
    return c10::Dispatcher::singleton().findSchemaOrThrow("peakwise::keypoints_from_heatmaps", "");
}

using TensorPair = std::tuple<at::Tensor, at::Tensor>;

inline TensorPair decode(const at::Tensor& heatmaps, c10::string_view post_process) {
    return keypoints_operator()
        .typed<TensorPair(const at::Tensor&, const at::Tensor&, const at::Tensor&, bool,
                          c10::string_view, int64_t, double, bool, c10::string_view)>()
        .call(heatmaps, at::zeros({1, 2}), at::ones({1, 2}), false, post_process, 11, 0.0546875,
              false, "GaussianHeatmap");
}

// The warning of a call with post_process="Unbiased".
constexpr const char* kUnnamedMode =
    "post_process='Unbiased' names no mode, so the call decodes as 'default'; the modes are "
    "post_process='default', 'unbiased', 'megvii', 'null' (also ''), and use_udp=True with "
    "target_type='GaussianHeatmap' for 'dark-udp', 'CombinedTarget' for 'combined-target'";
