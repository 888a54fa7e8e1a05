// Gaussian smoothing of heatmap planes: stacked planes with a zero margin, mirrored planes, and
// chosen rows of mirrored planes. Every form gives each kept value the bits of a smoothing of its
// whole plane on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace peakwise::detail {

// A run of rows [first, last] of one H x W plane whose mirrored smoothing a reader needs.
struct RowRun {
    const float* plane;
    int32_t first;
    int32_t last;
};

// Receives smoothed values, item `index` of a call's list: W values per row, the rows one after
// another. They stay valid during the call only, and the items come in order.
using SmoothedReader = std::function<void(std::size_t index, const float* rows)>;

// The mirrored smoothing of the runs' rows only: `read` gets the smoothed rows first ... last of
// run i. The planes are only read; a few runs at a time share one image of the planes' width.
void smooth_row_runs(const std::vector<RowRun>& runs, int32_t height, int32_t width,
                     int32_t kernel, const SmoothedReader& read);

// Whether smoothing runs of `run_rows` rows each, `runs` of them, costs less than smoothing the
// `planes` whole planes.
bool runs_pay_off(int64_t runs, int32_t run_rows, int32_t kernel, int64_t planes, int32_t height);

// Mirrored smoothing of whole H x W planes, without rescaling; `read` gets plane i of the list.
// The planes are only read.
void smooth_planes_mirrored(const std::vector<const float*>& planes, int32_t height, int32_t width,
                            int32_t kernel, const SmoothedReader& read);

// Smooths `count` consecutive H x W planes, each as if it were surrounded by zeros, and rescales
// each so that its maximum is what it was before (when the smoothed maximum is positive); `read`
// gets plane i of the run. The planes are only read, and the working memory is that of a group of
// planes, whatever the count. The kernel has been checked for a zero margin.
void smooth_rescaled_zero_margin(const float* planes, int64_t count, int32_t height,
                                 int32_t width, int32_t kernel, const SmoothedReader& read);

}  // namespace peakwise::detail
