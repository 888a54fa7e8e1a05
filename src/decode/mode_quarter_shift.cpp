// SPDX-License-Identifier: Apache-2.0
// The modes "default" and "megvii": each peak moved a quarter pixel toward its greater neighbour
// along each axis; "megvii" finds the peaks on smoothed heatmaps and adds half a pixel.
#include "decode/mode_quarter_shift.hpp"

#include <cstddef>
#include <optional>
#include <vector>

#include "decode/indexing.hpp"
#include "decode/peak_search.hpp"
#include "decode/smoothing.hpp"

namespace peakwise::detail {
namespace {

float quarter_step(float difference) {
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

}  // namespace

// Each plane's neighbours are read right after its peak is found, while the plane is in cache.
Decoded default_peaks(const HeatmapView& heatmaps) {
    Decoded result = unsearched_peaks(heatmaps.N, heatmaps.K);
    const int64_t size = plane_size(heatmaps);
    if (size <= 0) return result;
    const int64_t width = heatmaps.W;
    for (int64_t p = 0; p < plane_count(heatmaps); ++p) {
        const float* plane = plane_at(heatmaps, p);
        const auto value_at = [plane, width](int32_t column, int32_t row) {
            return plane[row * width + column];
        };
        float* xy = &result.first.data[static_cast<std::size_t>(p) * 2];
        record_peak(plane, size, heatmaps.W, xy, result.second.data[static_cast<std::size_t>(p)]);
        shift_quarter_pixel(value_at, heatmaps.H, heatmaps.W, xy, false);
    }
    return result;
}

// The megvii mode reads peaks, scores and neighbours from the smoothed planes alone, so each
// plane is decoded as soon as it is smoothed and no smoothed batch is ever kept. The values that
// may hold the peak nearly always hold its neighbours too; a plane whose peak lies on the edge of
// its rows or columns is smoothed once more, with the neighbours', which leaves the peak and the
// rescale as they were.
Decoded megvii_peaks(const HeatmapView& heatmaps, int32_t kernel) {
    Decoded result = unsearched_peaks(heatmaps.N, heatmaps.K);
    // False, with the shift not taken, where a neighbour's row was left out.
    const auto decode_plane = [&](int64_t p, const SmoothedRows& rows) {
        float* xy = &result.first.data[static_cast<std::size_t>(p) * 2];
        record_peak(rows.peak(), heatmaps.W, xy, result.second.data[static_cast<std::size_t>(p)]);
        // Only a peak in rows and columns 2 ... H - 2 and W - 2 is shifted (and (-1, -1) is not).
        const auto row = static_cast<int32_t>(xy[1]);
        const auto column = static_cast<int32_t>(xy[0]);
        if (1 < row && row < heatmaps.H - 1 && 1 < column && column < heatmaps.W - 1 &&
            !(rows.holds(column - 1, row) && rows.holds(column + 1, row) &&
              rows.holds(column, row - 1) && rows.holds(column, row + 1))) {
            return false;
        }
        const auto value_at = [&rows](int32_t column, int32_t y) { return rows.at(column, y); };
        shift_quarter_pixel(value_at, heatmaps.H, heatmaps.W, xy, true);
        return true;
    };
    std::vector<int64_t> again;
    smooth_rescaled_rows(heatmaps.data.data(), plane_count(heatmaps), heatmaps.H, heatmaps.W,
                         kernel, Pruning::kOn, RowsRead{},
                         [&](std::size_t p, const SmoothedRows& rows) {
                             if (!decode_plane(static_cast<int64_t>(p), rows)) again.push_back(p);
                         });
    for (const int64_t p : again) {
        const float* xy = &result.first.data[static_cast<std::size_t>(p) * 2];
        const auto row = static_cast<int32_t>(xy[1]);
        const auto column = static_cast<int32_t>(xy[0]);
        smooth_rescaled_rows(plane_at(heatmaps, p), 1, heatmaps.H, heatmaps.W, kernel,
                             Pruning::kOn,
                             RowsRead{0, {{row - 1, row + 1}}, -1, {{column - 1, column + 1}}},
                             [&](std::size_t, const SmoothedRows& rows) { decode_plane(p, rows); });
    }
    return result;
}

float megvii_score(float value) { return value / 255.0f + 0.5f; }

}  // namespace peakwise::detail
