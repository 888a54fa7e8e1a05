#include "decode/refinement.hpp"

#include <cstddef>

#include "decode/peak_search.hpp"
#include "decode/smoothing.hpp"

namespace peakwise::detail {

std::pair<Array3D, Array3D> taylor_refined_peaks(const HeatmapView& heatmaps, int32_t kernel) {
    const int32_t height = heatmaps.H;
    const int32_t width = heatmaps.W;
    std::pair<Array3D, Array3D> result = unsearched_peaks(heatmaps.N, heatmaps.K);
    // The step reads the 5 x 5 stencil around the unsmoothed peak, which the smoothing's first
    // read of each plane finds; besides the rows that decide the rescale, only its rows are
    // smoothed. The logarithm acts value by value, so taking it at the 13 values the step reads
    // gives the same bits as taking it over the whole array first.
    RowsRead stencil;
    stencil.around_peak = 2;
    smooth_rescaled_rows(
        heatmaps.data.data(), plane_count(heatmaps), height, width, kernel, stencil,
        [&result, height, width](std::size_t p, const SmoothedRows& rows) {
            float* xy = &result.first.data[p * 2];
            record_peak(rows.unsmoothed, width, xy, result.second.data[p]);
            const auto log_at = [&rows](int32_t column, int32_t row) {
                return floored_log(rows.row(row)[column]);
            };
            taylor_step(log_at, height, width, xy[0], xy[1]);
        });
    return result;
}

}  // namespace peakwise::detail
