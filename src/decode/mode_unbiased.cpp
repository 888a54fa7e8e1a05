// SPDX-License-Identifier: Apache-2.0
// The mode "unbiased": each peak moved by one Taylor (Newton) step on the logarithm of the
// heatmaps smoothed as gaussian_blur smooths them.
#include "decode/mode_unbiased.hpp"

#include <cmath>
#include <cstddef>
#include <optional>

#include "decode/indexing.hpp"
#include "decode/peak_search.hpp"
#include "decode/smoothing.hpp"

namespace peakwise::detail {
namespace {

// Floor of the Taylor refinement's logarithm, so that zero and negative values have one.
constexpr float kLogFloor = 1e-10f;

float floored_log(float v) {
    if (v < kLogFloor) v = kLogFloor;
    return std::log(v);
}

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

}  // namespace

Decoded unbiased_peaks(const HeatmapView& heatmaps, int32_t kernel) {
    const int32_t height = heatmaps.H;
    const int32_t width = heatmaps.W;
    Decoded result = unsearched_peaks(heatmaps.N, heatmaps.K);
    // The step reads the 5 x 5 stencil around the unsmoothed peak, which the smoothing's first
    // read of each plane finds; besides the rows that decide the rescale, only its rows are
    // smoothed. The logarithm acts value by value, so taking it at the 13 values the step reads
    // gives the same bits as taking it over the whole array first.
    RowsRead stencil;
    stencil.around_peak = 2;
    smooth_rescaled_rows(
        heatmaps.data.data(), plane_count(heatmaps), height, width, kernel, Pruning::kOn, stencil,
        [&result, height, width](std::size_t p, const SmoothedRows& rows) {
            float* xy = &result.first.data[p * 2];
            record_peak(rows.unsmoothed, width, xy, result.second.data[p]);
            const auto log_at = [&rows](int32_t column, int32_t row) {
                return floored_log(rows.at(column, row));
            };
            taylor_step(log_at, height, width, xy[0], xy[1]);
        });
    return result;
}

void taylor_step_on_plane(const float* plane, int32_t height, int32_t width, float& x, float& y) {
    const auto value_at = [plane, width](int32_t column, int32_t row) {
        return plane[static_cast<std::size_t>(static_cast<int64_t>(row) * width + column)];
    };
    taylor_step(value_at, height, width, x, y);
}

}  // namespace peakwise::detail
