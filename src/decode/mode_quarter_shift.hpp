// SPDX-License-Identifier: Apache-2.0
// The modes "default" and "megvii", over heatmaps that hold their dims; megvii's kernel is checked
// for its border.
#pragma once

#include <cstdint>

#include <peakwise/arrays.hpp>

#include "decode/decoded_keypoints.hpp"

namespace peakwise::detail {

Decoded default_peaks(const HeatmapView& heatmaps);
Decoded megvii_peaks(const HeatmapView& heatmaps, int32_t kernel);
float megvii_score(float peak_value);

}  // namespace peakwise::detail
