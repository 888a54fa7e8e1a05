#include "decode/refinement.hpp"

#include <cstddef>

#include "decode/smoothing.hpp"

namespace peakwise::detail {
namespace {

float quarter_step(float difference) {
    if (difference > 0) return 0.25f;
    if (difference < 0) return -0.25f;
    return 0.0f;  // equal neighbours, or NaN
}

}  // namespace

void refine_taylor(const HeatmapView& heatmaps, Array3D& preds, int32_t kernel) {
    const int32_t height = heatmaps.H;
    const int32_t width = heatmaps.W;
    // The logarithm acts value by value, so taking it at the 13 values the step reads gives the
    // same bits as taking it over the whole array first.
    smooth_rescaled_zero_margin(
        heatmaps.data.data(), plane_count(heatmaps), height, width, kernel,
        [&preds, height, width](std::size_t p, const float* plane) {
            const auto log_at = [plane, width](int32_t column, int32_t row) {
                return floored_log(plane[static_cast<int64_t>(row) * width + column]);
            };
            float* xy = &preds.data[p * 2];
            taylor_step(log_at, height, width, xy[0], xy[1]);
        });
}

void shift_quarter_pixel(const float* plane, int32_t height, int32_t width, float* xy,
                         bool add_half_pixel) {
    const std::optional<int32_t> px = truncate_to_pixel(xy[0]);
    const std::optional<int32_t> py = truncate_to_pixel(xy[1]);
    // Column and row 1 are left alone too, although their outer neighbours exist.
    if (!px || !py || !(1 < *px && *px < width - 1 && 1 < *py && *py < height - 1)) return;
    const int64_t stride = width;
    const float* row = plane + *py * stride;
    const float dx = row[*px + 1] - row[*px - 1];
    const float dy = row[stride + *px] - row[*px - stride];
    xy[0] += quarter_step(dx);
    xy[1] += quarter_step(dy);
    if (add_half_pixel) {
        xy[0] += 0.5f;
        xy[1] += 0.5f;
    }
}

}  // namespace peakwise::detail
