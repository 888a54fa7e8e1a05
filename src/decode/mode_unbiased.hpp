// SPDX-License-Identifier: Apache-2.0
// The mode "unbiased", over heatmaps that hold their dims and a kernel checked for its border, and
// taylor_inplace's step on an H x W plane.
#pragma once

#include <cstdint>

#include <peakwise/arrays.hpp>

#include "decode/decoded_keypoints.hpp"

namespace peakwise::detail {

Decoded unbiased_peaks(const HeatmapView& heatmaps, int32_t kernel);
void taylor_step_on_plane(const float* plane, int32_t height, int32_t width, float& x, float& y);

}  // namespace peakwise::detail
