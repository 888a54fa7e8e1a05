// SPDX-License-Identifier: Apache-2.0
// The keypoints that a mode decodes: a range of a batch's keypoints, their results, and the rule
// that every refinement step keeps.
#pragma once

#include <cmath>
#include <cstdint>
#include <utility>

#include <peakwise/arrays.hpp>

namespace peakwise::detail {

// (preds [N, K', 2] in heatmap pixels, maxvals [N, K', 1]).
using Decoded = std::pair<Array3D, Array3D>;

// Keypoints first ... last - 1 of a batch, numbered n * K' + k across it.
struct KeypointRange {
    int64_t first;
    int64_t last;
};

// A refinement step moves a point only to finite coordinates: where NaN or infinite heatmap
// values, or values near the float limit, would make either coordinate NaN or infinite, the
// point keeps the coordinates it had before the step.
inline bool finite_point(float x, float y) { return std::isfinite(x) && std::isfinite(y); }

}  // namespace peakwise::detail
