// SPDX-License-Identifier: Apache-2.0
// Gaussian smoothing of heatmap planes: stacked planes with a zero margin, mirrored planes, and
// chosen rows of either, down to the rows that decide a plane's maximum. Every form gives each
// kept value the bits of a smoothing of its whole plane on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "decode/peak_search.hpp"
#include "decode/row_pruning.hpp"

namespace peakwise::detail {

// Receives smoothed values, item `index` of a call's list: W values per row, the rows one after
// another. They stay valid during the call only, and the items come in order.
using SmoothedReader = std::function<void(std::size_t index, const float* rows)>;

// Mirrored smoothing of whole H x W planes, without rescaling; `read` gets plane i of the list.
// The planes are only read.
void smooth_planes_mirrored(const std::vector<const float*>& planes, int32_t height, int32_t width,
                            int32_t kernel, const SmoothedReader& read);

// The Gaussian taps OpenCV smooths with for a kernel size and both sigmas 0.
std::vector<float> gaussian_taps(int32_t kernel);

// The outputs of one H x W plane that a reader needs: rows x columns, inside the plane.
struct PlaneBox {
    const float* plane;
    RowRun rows;
    RowRun columns;
};

// The rows and columns of a block of outputs, the same for every read of a call.
struct BlockSize {
    int32_t rows;
    int32_t columns;
};

// Whether smoothing `windows` blocks of `block` outputs costs less than smoothing the `planes`
// whole planes, and the planes have the two rows and columns a window needs.
bool windows_pay_off(int64_t windows, BlockSize block, int32_t kernel, int64_t planes,
                     int32_t height, int32_t width);

// The smoothing with the `taps` of gaussian_taps of only the boxes' values: mirrored as
// smooth_planes_mirrored smooths, or with zeros around the plane as gaussian_blur smooths before
// its rescale. Box i's values, row-major, follow those of box i - 1 in the result. The planes are
// only read; mirrored ones have at least two rows.
std::vector<float> smooth_boxes(const std::vector<PlaneBox>& boxes, int32_t height, int32_t width,
                                Border border, const std::vector<float>& taps);

// The mirrored smoothing of smooth_planes_mirrored, of only the values of each plane that may hold
// or tie its smoothed maximum: the first strictly greatest smoothed value of every plane and its
// index in the plane, as the peak search over the whole smoothed plane finds them.
std::vector<Peak> smooth_mirrored_peaks(const std::vector<const float*>& planes, int32_t height,
                                        int32_t width, int32_t kernel);

// The values of one plane that a smoothing computed: runs of rows, ascending, and the columns
// computed in each. A value left out can neither hold nor tie the plane's smoothed maximum, and
// is not one that the caller asked to read.
struct SmoothedRows {
    // Where the smoothed values of a run of rows are kept.
    struct Kept {
        RowRun rows;
        RowRun columns;       // computed in every row of the run; the others hold no values
        const float* values;  // row `rows.first` from column `columns.first`, then the rows after
                              // it, each of the columns' values alone

        // Row y of the run, from its first column on.
        const float* row(int32_t y) const;
    };
    std::vector<Kept> runs;
    int32_t width = 0;
    // The plane's first strictly greatest value before smoothing, and its index.
    Peak unsmoothed{};

    // The value at (column, y), which holds() tells was computed.
    float at(int32_t column, int32_t y) const;
    // Whether the value at (column, y) was computed.
    bool holds(int32_t column, int32_t y) const;
    // The first strictly greatest smoothed value and its index in the plane, as the peak search
    // over the whole smoothed plane finds them.
    Peak peak() const;

private:
    // The run that holds row y, or nullptr.
    const Kept* run_of(int32_t y) const;
};

using SmoothedRowsReader = std::function<void(std::size_t plane, const SmoothedRows& rows)>;

// The values a reader of smoothed planes needs besides those that may hold or tie a maximum:
// `spread` rows and columns either side of each of those, rows read[p] and columns
// read_columns[p] of plane p (when not empty), and the rows and columns within `around_peak` of
// the unsmoothed peak's (unless it is negative).
struct RowsRead {
    int32_t spread = 0;
    std::vector<RowRun> read;
    int32_t around_peak = -1;
    std::vector<RowRun> read_columns;
};

// Whether a smoothing computes every row of a plane, or prunes the rows that cannot decide its
// maximum.
enum class Pruning { kOff, kOn };

// Smooths `count` consecutive H x W planes, each as if it were surrounded by zeros, and rescales
// each so that its maximum is what it was before (when the smoothed maximum is positive): every
// row, or with Pruning::kOn only the values that decide each plane's maximum and those
// `also_read` names, with the bits of the whole plane's smoothing. `read` gets plane i of the run
// while its values are at hand. The planes are only read, and the working memory is that of a
// group of planes, whatever the count. The kernel has been checked for a zero border.
void smooth_rescaled_rows(const float* planes, int64_t count, int32_t height, int32_t width,
                          int32_t kernel, Pruning pruning, const RowsRead& also_read,
                          const SmoothedRowsReader& read);

}  // namespace peakwise::detail
