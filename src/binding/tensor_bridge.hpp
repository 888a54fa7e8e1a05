// SPDX-License-Identifier: Apache-2.0
// Conversions between torch tensors and the core's arrays, and the operator's decoding call.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include <ATen/ATen.h>

#include <peakwise/keypoint_heatmap.hpp>
#include "binding/known_size.hpp"

namespace peakwise {

// The checks that need shapes only, for the Meta kernel; symbolic sizes wait for real tensors.
void check_heatmap_form(const at::Tensor& tensor);
void check_heatmap_sizes(c10::SymIntArrayRef sizes, const c10::SymInt& numel);
void check_pair_list_form(const at::Tensor& tensor, const char* name);

// Heatmaps as the core reads them: `view` addresses the memory of `tensor` or, for any other
// layout, `copy`. Moves keep the view valid; copies would not, so there are none.
struct HeatmapInput {
    HeatmapView view;
    at::Tensor tensor;
    Array4D copy;

    HeatmapInput() = default;
    HeatmapInput(HeatmapInput&&) = default;
    HeatmapInput& operator=(HeatmapInput&&) = default;
    HeatmapInput(const HeatmapInput&) = delete;
    HeatmapInput& operator=(const HeatmapInput&) = delete;
};

// Checks [N, K, H, W] float32 dense CPU heatmaps; views their memory if row-major, else a copy.
HeatmapInput tensor_to_heatmap_view(at::Tensor tensor);

// Checks an [N, 2] float32 dense CPU tensor (`name` in the messages) and copies its first
// `rows_needed` rows as (x, y) pairs; later rows are never read, so their number is not limited.
CenterScaleList tensor_to_vec_array(at::Tensor tensor, const char* name, int64_t rows_needed);

// Converts the three tensors, decodes, and returns (preds, maxvals) as new tensors.
std::tuple<at::Tensor, at::Tensor> keypoints_from_heatmaps_wrapper(
    at::Tensor heatmaps, at::Tensor center, at::Tensor scale, bool unbiased,
    std::string post_process, int32_t kernel, float valid_radius_factor, bool use_udp,
    std::string target_type);

}  // namespace peakwise
