// Gaussian smoothing of heatmap planes: stacked planes with a zero margin, mirrored planes, and
// chosen rows of mirrored planes. Every form gives each kept value the bits of a smoothing of its
// whole plane on its own.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace peakwise::detail {

// A run of rows [first, last] of one H x W plane whose mirrored smoothing a reader needs.
struct RowRun {
    const float* plane;
    int32_t first;
    int32_t last;
};

// The smoothed rows of a list of runs, in one image of the planes' own width.
struct SmoothedRuns {
    std::unique_ptr<float[]> image;
    int32_t width = 0;
    std::vector<int32_t> first_row;  // image row of each run's row `first`

    const float* row(int32_t image_row) const {
        return image.get() + static_cast<int64_t>(image_row) * width;
    }
};

// The mirrored smoothing of the runs' rows only, in one call of OpenCV. The caller
// keeps the image within 32-bit rows (runs_pay_off checks that).
SmoothedRuns smooth_row_runs(const std::vector<RowRun>& runs, int32_t height, int32_t width,
                             int32_t kernel);

// Whether smoothing runs of `run_rows` rows each, `runs` of them, costs less than smoothing the
// `planes` whole planes, and fits one image.
bool runs_pay_off(int64_t runs, int32_t run_rows, int32_t kernel, int64_t planes, int32_t height);

// Mirrored smoothing of whole H x W planes in place, without rescaling.
void smooth_planes_mirrored(const std::vector<float*>& planes, int32_t height, int32_t width,
                            int32_t kernel);

// Smooths `count` consecutive H x W planes in place, each as if it were surrounded by zeros, and
// rescales each so that its maximum is what it was before (when the smoothed maximum is positive).
// The kernel has been checked for a zero margin.
void smooth_rescaled_zero_margin(float* planes, int64_t count, int32_t height, int32_t width,
                                 int32_t kernel);

}  // namespace peakwise::detail
