// SPDX-License-Identifier: Apache-2.0
// Where a plane lies in the heatmaps, and which pixel a coordinate falls in.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include <peakwise/arrays.hpp>

namespace peakwise::detail {

inline constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

inline int64_t plane_size(const HeatmapView& a) { return static_cast<int64_t>(a.H) * a.W; }
inline int64_t plane_count(const HeatmapView& a) { return static_cast<int64_t>(a.N) * a.K; }

// Plane p of the heatmaps: the run of H*W values of sample p / K, channel p % K.
inline const float* plane_at(const HeatmapView& a, int64_t p) {
    return a.data.data() + p * plane_size(a);
}

// Truncation toward zero to a 32-bit pixel index; NaN and values beyond the 32-bit range have none.
std::optional<int32_t> truncate_to_pixel(float v);

// trunc(v) limited to 0 ... last; NaN takes 0.
int32_t truncate_clamped(float v, int32_t last);

}  // namespace peakwise::detail
