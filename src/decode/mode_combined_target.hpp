// SPDX-License-Identifier: Apache-2.0
// The combined-target mode, which decode_combined_target runs too, over heatmaps that hold their
// dims, planes that are not empty, fewer than 2^31 keypoints and a kernel checked for its border.
#pragma once

#include <cstdint>

#include <peakwise/arrays.hpp>

#include "decode/decoded_keypoints.hpp"

namespace peakwise::detail {

Decoded combined_target_peaks(const HeatmapView& heatmaps, int32_t kernel,
                              float valid_radius_factor, KeypointRange keypoints);

}  // namespace peakwise::detail
