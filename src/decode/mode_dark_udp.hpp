// SPDX-License-Identifier: Apache-2.0
// The dark-udp mode, over heatmaps that hold their dims and a kernel checked for its border, and
// post_dark_udp's refinement of coordinates that fit the heatmaps (heatmaps.N 1 or coords.N, the
// same K, coords.C >= 2).
#pragma once

#include <cstdint>

#include <peakwise/arrays.hpp>

#include "decode/decoded_keypoints.hpp"

namespace peakwise::detail {

Decoded dark_udp_peaks(const HeatmapView& heatmaps, int32_t kernel);
Array3D refine_dark_udp(Array3D coords, const HeatmapView& heatmaps, int32_t kernel);

}  // namespace peakwise::detail
