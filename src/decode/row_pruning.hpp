// SPDX-License-Identifier: Apache-2.0
// Which rows of a plane a Gaussian smoothing must compute so that the result keeps the bits of a
// smoothing of the whole plane: the rows that can hold or tie the smoothed maximum, by a bound that
// covers the rounding of single-precision arithmetic, and the rows read after smoothing.
#pragma once

#include <cstdint>
#include <vector>

namespace peakwise::detail {

// Rows (or columns) first ... last of a plane, both included; empty when first > last.
struct RowRun {
    int32_t first;
    int32_t last;
};

// Rows by columns of a plane: a run of rows and the run of columns kept in each of them.
struct Box {
    RowRun rows;
    RowRun columns;
};

// How the smoothing continues a plane beyond its edges: with zeros (a zero margin of the kernel's
// radius), or mirrored without repeating the edge (OpenCV's default border).
enum class Border { kZeros, kMirrored };

// Row (or column) y beyond a plane of `height` rows, as `border` maps it onto the plane; -1 for
// one of the zero margin.
int32_t source_row_beyond(int32_t y, int32_t height, Border border);

// Row (or column) y of the image that a smoothing reads, as `border` maps it onto a plane of
// `height` rows; -1 for one of the zero margin. Inline, as most rows read lie in the plane.
inline int32_t source_row(int32_t y, int32_t height, Border border) {
    return y >= 0 && y < height ? y : source_row_beyond(y, height, border);
}

// The keep test of a plane's rows and columns: output y may hold or tie its smoothed maximum
// unless tap_sum W_y + rounding < threshold, for W_y the taps' sum of the greatest values around y.
struct KeepTest {
    double tap_sum;
    double rounding;
    double threshold;
};

// Chooses, plane after plane, the rows that a smoothing with the Gaussian `taps` (the same along
// both axes) and `border` must compute. Its buffers are reused from plane to plane.
class RowPruner {
public:
    RowPruner(const std::vector<float>& taps, Border border);

    // Promise: no value outside boxes() holds or ties the plane's smoothed maximum, before or
    // after the rescale, as docs/pruning.md shows.
    // Reads the plane once and chooses its rows to smooth, in ascending runs that lie at least
    // 2r + 1 rows apart, then reads each run's rows again for its run of columns: every row, and
    // every column of a run, whose smoothed values might reach the plane's smoothed maximum,
    // widened by `spread` either way; the rows of `read` and, in their run, the columns of
    // `read_columns`; and the rows and columns within `around_peak` of the unsmoothed peak's
    // (unless it is negative). A run left with no column is left out. False (smooth the whole
    // plane) when the plane holds a non-finite or an extreme value, when its smoothed maximum is
    // too small to bound, when the runs would save too little, or when another thread changed the
    // plane between the reads so that the peak's row no longer holds its greatest value or no
    // value is kept.
    bool choose(const float* plane, int32_t height, int32_t width, int32_t spread, RowRun read,
                RowRun read_columns, int32_t around_peak);

    const std::vector<Box>& boxes() const { return boxes_; }
    // Of the plane last chosen for: whether its first strictly greatest value was found, as it
    // is in a finite plane with a positive value, and then its index.
    bool knows_peak() const { return knows_peak_; }
    int64_t peak_index() const { return peak_index_; }

private:
    double lowest_maximum(const float* plane, int32_t height, int32_t width);
    // The edges of padded_, which holds G_y (or C_x) after its first r values; then whether
    // each of the `length` rows (or columns) may hold the maximum, into may_hold_.
    void pad_edges(int32_t length);
    void mark(int32_t length, const KeepTest& test);

    std::vector<double> taps_;
    Border border_;
    int32_t radius_;
    double tap_sum_ = 0.0;  // T of docs/pruning.md
    double error_;          // g of docs/pruning.md, doubled
    // Of the plane last chosen for: knows_peak() and peak_index(), its greatest magnitude (M).
    bool knows_peak_ = false;
    int64_t peak_index_ = 0;
    float magnitude_ = 0.0f;
    // C_x of the run last bounded, then G_y (or C_x) padded as the border pads the plane, W_y (or
    // V_x), and which rows (or columns) may hold the maximum by them.
    std::vector<float> column_greatest_;
    std::vector<double> padded_;
    std::vector<double> weighted_;
    std::vector<uint8_t> may_hold_;
    // Of lowest_maximum: the plane's rows under the kernel's taps (-1 for the zero margin's),
    // and the sums down the columns around the peak, of the values and of their magnitudes.
    std::vector<int32_t> probe_rows_;
    std::vector<double> down_;
    std::vector<double> down_magnitude_;
    std::vector<RowRun> wanted_;
    std::vector<RowRun> runs_;
    std::vector<Box> boxes_;
};

}  // namespace peakwise::detail
