// Sub-pixel refinement of found peaks: the quarter-pixel shift, the Taylor step on the log
// heatmap, and the Newton step of the unbiased-data-processing form.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include "decode/array_checks.hpp"
#include "decode/keypoint_heatmap.hpp"

namespace peakwise::detail {

// Floor of the Taylor refinement's logarithm, so that zero and negative values have one.
inline constexpr float kLogFloor = 1e-10f;
// Clipping range of the unbiased-data-processing refinement before its logarithm.
inline constexpr float kUdpLowest = 0.001f;
inline constexpr float kUdpHighest = 50.0f;
// Single-precision machine epsilon, added to the Hessian's diagonal.
inline constexpr float kUdpEpsilon = 1.1920929e-07f;
// Smallest determinant magnitude the unbiased-data-processing refinement divides by.
inline constexpr float kUdpSmallestDeterminant = 1e-15f;

inline float floored_log(float v) {
    if (v < kLogFloor) v = kLogFloor;
    return std::log(v);
}

inline float clipped_log(float v) {
    if (v > kUdpHighest) {
        v = kUdpHighest;
    } else if (v < kUdpLowest) {
        v = kUdpLowest;
    }
    return std::log(v);
}

// A refinement step moves a point only to finite coordinates: where NaN or infinite heatmap
// values, or values near the float limit, would make either coordinate NaN or infinite, the
// point keeps the coordinates it had before the step.
inline bool finite_point(float x, float y) { return std::isfinite(x) && std::isfinite(y); }

// One Newton step on the log heatmap read through `log_at(column, row)`.
template <typename LogAt>
void taylor_step(const LogAt& log_at, int32_t height, int32_t width, float& x, float& y) {
    const std::optional<int32_t> px = truncate_to_pixel(x);
    const std::optional<int32_t> py = truncate_to_pixel(y);
    // The stencil reaches two pixels out along both axes; nearer a border there is no step.
    if (!px || !py || !(1 < *px && *px < static_cast<int64_t>(width) - 2 && 1 < *py &&
                        *py < static_cast<int64_t>(height) - 2)) {
        return;
    }
    const int32_t cx = *px;
    const int32_t cy = *py;
    const float c = log_at(cx, cy);
    const float dx = (log_at(cx + 1, cy) - log_at(cx - 1, cy)) * 0.5f;
    const float dy = (log_at(cx, cy + 1) - log_at(cx, cy - 1)) * 0.5f;
    const float dxx = ((log_at(cx + 2, cy) - 2.0f * c) + log_at(cx - 2, cy)) * 0.25f;
    const float dyy = ((log_at(cx, cy + 2) - 2.0f * c) + log_at(cx, cy - 2)) * 0.25f;
    const float dxy = (((log_at(cx + 1, cy + 1) - log_at(cx + 1, cy - 1)) -
                        log_at(cx - 1, cy + 1)) +
                       log_at(cx - 1, cy - 1)) *
                      0.25f;
    const float det = dxx * dyy - dxy * dxy;
    // A flat neighbourhood has no stationary point to move to. A NaN determinant goes on, and
    // the offsets it gives are not taken.
    if (det == 0.0f) return;
    const float refined_x = x + (dy * dxy - dx * dyy) / det;
    const float refined_y = y + (dx * dxy - dy * dxx) / det;
    if (!finite_point(refined_x, refined_y)) return;
    x = refined_x;
    y = refined_y;
}

// The unbiased-data-processing Newton step at the stencil centre (cx, cy): moves point[0] and
// point[1] by the inverse Hessian times the gradient of the log heatmap read through
// `log_at(column, row)`, which clamps its neighbours onto the plane; not to a point that is not
// finite.
template <typename LogAt>
void dark_udp_step(const LogAt& log_at, int32_t cx, int32_t cy, float* point) {
    const float x = point[0];
    const float y = point[1];
    const float c = log_at(cx, cy);
    const float right = log_at(cx + 1, cy);
    const float left = log_at(cx - 1, cy);
    const float below = log_at(cx, cy + 1);
    const float above = log_at(cx, cy - 1);
    const float below_right = log_at(cx + 1, cy + 1);
    const float above_left = log_at(cx - 1, cy - 1);

    const float dx = (right - left) * 0.5f;
    const float dy = (below - above) * 0.5f;
    const float dxx = (right - 2.0f * c) + left;
    const float dyy = (below - 2.0f * c) + above;
    const float dxy = (below_right - right - below + c + c - left - above + above_left) * 0.5f;
    const float a = dxx + kUdpEpsilon;
    const float d = dyy + kUdpEpsilon;
    float det = a * d - dxy * dxy;
    // Keep the divisor away from zero; a NaN determinant is left as it is.
    if (std::fabs(det) < kUdpSmallestDeterminant) {
        det = det >= 0 ? kUdpSmallestDeterminant : -kUdpSmallestDeterminant;
    }
    const float i_xx = d / det;
    const float i_yy = a / det;
    const float i_xy = (-dxy) / det;
    const float refined_x = x - (i_xx * dx + i_xy * dy);
    const float refined_y = y - (i_xy * dx + i_yy * dy);
    if (!finite_point(refined_x, refined_y)) return;
    point[0] = refined_x;
    point[1] = refined_y;
}

// The unbiased mode's (preds, maxvals): the peaks of the heatmaps, each moved by one Taylor step
// on the heatmaps smoothed as gaussian_blur smooths them. The kernel has been checked for a zero
// margin.
std::pair<Array3D, Array3D> taylor_refined_peaks(const HeatmapView& heatmaps, int32_t kernel);

inline float quarter_step(float difference) {
    if (difference > 0) return 0.25f;
    if (difference < 0) return -0.25f;
    return 0.0f;  // equal neighbours, or NaN
}

// Moves the peak xy of an H x W plane, read through `value_at(column, row)`, a quarter pixel
// toward its greater neighbour along each axis, and half a pixel more with add_half_pixel; peaks
// in column or row 0, 1 or the last one stay where they are.
template <typename ValueAt>
void shift_quarter_pixel(const ValueAt& value_at, int32_t height, int32_t width, float* xy,
                         bool add_half_pixel) {
    const std::optional<int32_t> px = truncate_to_pixel(xy[0]);
    const std::optional<int32_t> py = truncate_to_pixel(xy[1]);
    // Column and row 1 are left alone too, although their outer neighbours exist.
    if (!px || !py || !(1 < *px && *px < width - 1 && 1 < *py && *py < height - 1)) return;
    const float dx = value_at(*px + 1, *py) - value_at(*px - 1, *py);
    const float dy = value_at(*px, *py + 1) - value_at(*px, *py - 1);
    xy[0] += quarter_step(dx);
    xy[1] += quarter_step(dy);
    if (add_half_pixel) {
        xy[0] += 0.5f;
        xy[1] += 0.5f;
    }
}

}  // namespace peakwise::detail
