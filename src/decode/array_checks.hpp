// Checks of the arrays, sizes and coordinates that reach the numeric core, shared by its steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>

#include "decode/keypoint_heatmap.hpp"

namespace peakwise::detail {

inline constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// Whether the smoothing image carries a zero margin of the kernel's radius around the plane.
enum class Margin { kZeros, kNone };

// True when `size` is exactly the product of the non-negative `dims`, computed without overflow.
bool holds_exactly(std::size_t size, std::initializer_list<int32_t> dims);

void require_consistent(const HeatmapView& a, const char* what);
void require_consistent(const Array3D& a, const char* what);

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

// Throws std::invalid_argument for a kernel that is not a positive odd number up to kMaxKernel,
// and for one whose smoothing image with `margin` would not fit 32-bit sizes.
void check_kernel(int32_t kernel, const HeatmapView& heatmaps, Margin margin);

// The refusal of a kernel outside 1, 3, ..., kMaxKernel: every rule about the kernel's value
// throws this one, so that a kernel gets one message whichever check meets it first.
[[noreturn]] void refuse_kernel(int32_t kernel);

}  // namespace peakwise::detail
