// SPDX-License-Identifier: Apache-2.0
// The dark-udp mode (use_udp with "GaussianHeatmap"): each peak moved by the Newton step of the
// distribution-aware refinement in its unbiased-data-processing form.
#include "decode/mode_dark_udp.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "decode/indexing.hpp"
#include "decode/peak_search.hpp"
#include "decode/smoothing.hpp"

namespace peakwise::detail {
namespace {

// Clipping range of the smoothed values before their logarithm.
constexpr float kUdpLowest = 0.001f;
constexpr float kUdpHighest = 50.0f;
// Single-precision machine epsilon, added to the Hessian's diagonal.
constexpr float kUdpEpsilon = 1.1920929e-07f;
// Smallest determinant magnitude the step divides by.
constexpr float kUdpSmallestDeterminant = 1e-15f;

float clipped_log(float v) {
    if (v > kUdpHighest) {
        v = kUdpHighest;
    } else if (v < kUdpLowest) {
        v = kUdpLowest;
    }
    return std::log(v);
}

// The Newton step at the stencil centre (cx, cy): moves point[0] and point[1] by the inverse
// Hessian times the gradient of the log heatmap read through `log_at(column, row)`, which clamps
// its neighbours onto the plane; not to a point that is not finite.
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

}  // namespace

Array3D refine_dark_udp(Array3D coords, const HeatmapView& heatmaps, int32_t kernel) {
    const int32_t height = heatmaps.H;
    const int32_t width = heatmaps.W;
    // Empty channels have no pixel to centre a stencil on: the coordinates stay unrefined.
    if (coords.N == 0 || coords.K == 0 || plane_size(heatmaps) == 0) return coords;

    // The stencil reads the smoothed log heatmap with a one-pixel replicated border: neighbour
    // rows and columns are clamped onto the plane, and the logarithm is taken only where it is
    // read. `smoothed_at(column, row)` is a value of the point's smoothed plane.
    const auto refine_point = [&](std::size_t i, const auto& smoothed_at) {
        float* point = &coords.data[i * static_cast<std::size_t>(coords.C)];
        const auto log_at = [&](int32_t column, int32_t row) {
            return clipped_log(
                smoothed_at(std::clamp(column, 0, width - 1), std::clamp(row, 0, height - 1)));
        };
        dark_udp_step(log_at, truncate_clamped(point[0], width - 1),
                      truncate_clamped(point[1], height - 1), point);
    };
    const int64_t planes = plane_count(heatmaps);
    const int64_t points = static_cast<int64_t>(coords.N) * coords.K;
    // Only the 3 x 3 block around each stencil centre is smoothed, unless smoothing whole planes
    // costs less.
    const BlockSize block{std::min(height, 3), std::min(width, 3)};
    if (windows_pay_off(points, block, kernel, planes, height, width)) {
        std::vector<PlaneBox> windows;
        windows.reserve(static_cast<std::size_t>(points));
        const auto block_at = [](float v, int32_t length, int32_t block_length) {
            const int32_t first =
                std::clamp(truncate_clamped(v, length - 1) - 1, 0, length - block_length);
            return RowRun{first, first + block_length - 1};
        };
        for (int64_t n = 0; n < coords.N; ++n) {
            const int64_t sample = heatmaps.N == 1 ? 0 : n;
            for (int64_t k = 0; k < coords.K; ++k) {
                const float* point =
                    &coords.data[static_cast<std::size_t>((n * coords.K + k) * coords.C)];
                windows.push_back({plane_at(heatmaps, sample * heatmaps.K + k),
                                   block_at(point[1], height, block.rows),
                                   block_at(point[0], width, block.columns)});
            }
        }
        const std::vector<float> smoothed =
            smooth_boxes(windows, height, width, Border::kMirrored, gaussian_taps(kernel));
        for (std::size_t i = 0; i < windows.size(); ++i) {
            const float* values =
                smoothed.data() + i * static_cast<std::size_t>(block.rows * block.columns);
            refine_point(i, [&](int32_t column, int32_t row) {
                return values[(row - windows[i].rows.first) * block.columns +
                              (column - windows[i].columns.first)];
            });
        }
        return coords;
    }
    std::vector<const float*> whole;
    whole.reserve(static_cast<std::size_t>(planes));
    for (int64_t p = 0; p < planes; ++p) whole.push_back(plane_at(heatmaps, p));
    smooth_planes_mirrored(whole, height, width, kernel, [&](std::size_t i, const float* plane) {
        // The points of channel k: of every coordinate sample when one heatmap sample is shared.
        const auto p = static_cast<int64_t>(i);
        const int64_t k = p % heatmaps.K;
        const int64_t first = heatmaps.N == 1 ? 0 : p / heatmaps.K;
        const int64_t last = heatmaps.N == 1 ? coords.N - 1 : first;
        for (int64_t n = first; n <= last; ++n) {
            refine_point(static_cast<std::size_t>(n * coords.K + k),
                         [plane, width](int32_t column, int32_t row) {
                             return plane[static_cast<int64_t>(row) * width + column];
                         });
        }
    });
    return coords;
}

Decoded dark_udp_peaks(const HeatmapView& heatmaps, int32_t kernel) {
    Decoded result = search_peaks(heatmaps);
    result.first = refine_dark_udp(std::move(result.first), heatmaps, kernel);
    return result;
}

}  // namespace peakwise::detail
