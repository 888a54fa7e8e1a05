// SPDX-License-Identifier: Apache-2.0
#include "decode/row_pruning.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "decode/float_bits.hpp"

namespace peakwise::detail {

// The mirror is OpenCV's: edge pixel not repeated, and folded again for kernels wider than the
// plane.
int32_t source_row_beyond(int32_t y, int32_t height, Border border) {
    if (border == Border::kZeros) return -1;
    if (height == 1) return 0;
    while (y < 0 || y >= height) y = y < 0 ? -y : 2 * height - 2 - y;
    return y;
}

namespace {

// Unit roundoff of single precision.
constexpr double kRoundoff = 0x1p-24;
// Planes with a value beyond this magnitude are smoothed whole, so that no sum overflows.
constexpr float kLargestPruned = 0x1p100f;
// Smoothed maxima below this are smoothed whole, so that the rescaled maximum stays normal.
constexpr double kSmallestBoundedMaximum = 0x1p-100;

// Image rows of the runs of a plane, margins included, from which smoothing the whole plane (H + r
// rows in a stack) costs less than the runs with the work of choosing them.
int64_t pruning_pays_below(int32_t height, int32_t radius) {
    return (3 * (int64_t{height} + radius)) / 4;
}

// The plane's greatest value as bits (below zero when it holds no value with the sign bit clear),
// the first row holding it, and its greatest magnitude M.
struct PlaneSummary {
    int32_t greatest_bits;
    int32_t greatest_row;
    float magnitude;
};

// One read of an H x W plane: row_greatest[y] becomes G_y, the greatest of row y's values and 0,
// and `summary` the rest. False, with the outputs left unspecified, when the plane holds a NaN or
// an infinity.
//
// Read as signed integers, the bits of the values whose sign bit is clear order as the values do,
// above every other, so the greatest bits give the row's greatest non-negative value. Without the
// sign bit, the bits order as the magnitudes do, with those of an infinity or a NaN at or beyond
// an infinity's: one max apiece per value, and the plane's greatest magnitude tells a NaN or an
// infinity anywhere in it.
PEAKWISE_VECTOR_CLONES bool summarize_rows(const float* __restrict plane, int32_t height,
                                           int32_t width, double* __restrict row_greatest,
                                           PlaneSummary& summary) {
    constexpr int32_t kInfinityBits = 0x7f800000;
    constexpr int32_t kMagnitudeBits = 0x7fffffff;
    int32_t magnitude_bits = 0;
    int32_t greatest_bits = std::numeric_limits<int32_t>::min();
    int32_t greatest_row = 0;
    for (int32_t y = 0; y < height; ++y) {
        const float* row = plane + static_cast<int64_t>(y) * width;
        int32_t greatest = std::numeric_limits<int32_t>::min();
        int32_t row_magnitude = 0;
        for (int32_t x = 0; x < width; ++x) {
            const int32_t bits = bits_of(row[x]);
            greatest = std::max(greatest, bits);
            row_magnitude = std::max(row_magnitude, bits & kMagnitudeBits);
        }
        magnitude_bits = std::max(magnitude_bits, row_magnitude);
        row_greatest[y] = from_bits(std::max(greatest, 0));
        if (greatest > greatest_bits) {
            greatest_bits = greatest;
            greatest_row = y;
        }
    }
    summary = {greatest_bits, greatest_row, from_bits(magnitude_bits)};
    return magnitude_bits < kInfinityBits;
}

// greatest[x] becomes C_x, the greatest of 0 and column x's values in rows top ... bottom of a
// finite H x W plane, by way of `column`, W floats. Four rows a pass take a quarter of the loads
// and stores of the maxima.
PEAKWISE_VECTOR_CLONES void greatest_in_columns(const float* __restrict plane, int32_t top,
                                                int32_t bottom, int32_t width,
                                                float* __restrict column,
                                                double* __restrict greatest) {
    std::fill(column, column + width, 0.0f);
    int32_t y = top;
    for (; y + 3 <= bottom; y += 4) {
        const float* first = plane + static_cast<int64_t>(y) * width;
        const float* second = first + width;
        const float* third = second + width;
        const float* fourth = third + width;
        for (int32_t x = 0; x < width; ++x) {
            column[x] = std::max(std::max(std::max(std::max(column[x], first[x]), second[x]),
                                          third[x]),
                                 fourth[x]);
        }
    }
    for (; y <= bottom; ++y) {
        const float* row = plane + static_cast<int64_t>(y) * width;
        for (int32_t x = 0; x < width; ++x) column[x] = std::max(column[x], row[x]);
    }
    for (int32_t x = 0; x < width; ++x) greatest[x] = column[x];
}

}  // namespace

RowPruner::RowPruner(const std::vector<float>& taps, Border border)
    : taps_(taps.begin(), taps.end()),
      border_(border),
      radius_(static_cast<int32_t>(taps_.size() / 2)),
      error_(2.0 * (2.0 * static_cast<double>(taps_.size()) * kRoundoff /
                    (1.0 - 2.0 * static_cast<double>(taps_.size()) * kRoundoff))) {
    for (const double t : taps_) tap_sum_ += t;
}

namespace {

// down[x] = sum_i taps[i] P(rows[i], x) and down_magnitude[x] the same of |P|, for the kCount
// columns x from `values`' in row 0, each sum taken in the order of i; the sums stay in registers
// while the rows are added.
template <int32_t kCount>
[[gnu::always_inline]] inline void add_down_block(const float* values, int32_t width,
                                                  const int32_t* rows, const double* taps,
                                                  int32_t taps_count, double* down,
                                                  double* down_magnitude) {
    double value[kCount] = {};
    double magnitude[kCount] = {};
    for (int32_t i = 0; i < taps_count; ++i) {
        if (rows[i] < 0) continue;
        const float* row = values + static_cast<int64_t>(rows[i]) * width;
        const double tap = taps[i];
        for (int32_t x = 0; x < kCount; ++x) {
            const double v = row[x];
            value[x] += tap * v;
            magnitude[x] += tap * std::fabs(v);
        }
    }
    for (int32_t x = 0; x < kCount; ++x) {
        down[x] = value[x];
        down_magnitude[x] = magnitude[x];
    }
}

// down[x] and down_magnitude[x] of add_down_block for the `count` columns from `first`: in blocks
// of 8, the last one moved back to end at `count` (a column in two blocks gets the same sums from
// each), or one by one when fewer.
PEAKWISE_VECTOR_CLONES void add_down_columns(const float* __restrict plane, int32_t width,
                                             const int32_t* __restrict rows,
                                             const double* __restrict taps, int32_t taps_count,
                                             int32_t first, int32_t count,
                                             double* __restrict down,
                                             double* __restrict down_magnitude) {
    constexpr int32_t kBlock = 8;
    if (count < kBlock) {
        for (int32_t x = 0; x < count; ++x) {
            add_down_block<1>(plane + first + x, width, rows, taps, taps_count, down + x,
                              down_magnitude + x);
        }
        return;
    }
    for (int32_t start = 0; start < count; start += kBlock) {
        const int32_t x = std::min(start, count - kBlock);
        add_down_block<kBlock>(plane + first + x, width, rows, taps, taps_count, down + x,
                               down_magnitude + x);
    }
}

}  // namespace

// L of R-S5, the lowest the smoothed value at the unsmoothed peak can come out: the value and the
// sum of the magnitudes of its products, sum_j t_j sum_i t_i P and sum_j t_j sum_i t_i |P| over
// the rows and columns the kernel reaches, in double precision. The sums down the columns run
// over the columns the kernel reaches inside the plane, where every mirrored column lies too.
double RowPruner::lowest_maximum(const float* plane, int32_t height, int32_t width) {
    const auto row = static_cast<int32_t>(peak_index_ / width);
    const auto column = static_cast<int32_t>(peak_index_ % width);
    const int32_t first = std::max(column - radius_, 0);
    const int32_t count = std::min(column + radius_, width - 1) - first + 1;
    const auto taps = static_cast<int32_t>(taps_.size());
    probe_rows_.resize(static_cast<std::size_t>(taps));
    for (int32_t i = 0; i < taps; ++i) {
        probe_rows_[static_cast<std::size_t>(i)] = source_row(row + i - radius_, height, border_);
    }
    down_.resize(static_cast<std::size_t>(count));
    down_magnitude_.resize(static_cast<std::size_t>(count));
    add_down_columns(plane, width, probe_rows_.data(), taps_.data(), taps, first, count,
                     down_.data(), down_magnitude_.data());
    double value = 0.0;
    double magnitude = 0.0;
    for (int32_t j = 0; j < taps; ++j) {
        const int32_t x = source_row(column + j - radius_, width, border_);
        if (x < 0) continue;
        const double tap = taps_[static_cast<std::size_t>(j)];
        value += tap * down_[static_cast<std::size_t>(x - first)];
        magnitude += tap * down_magnitude_[static_cast<std::size_t>(x - first)];
    }
    return value - error_ * magnitude - std::numeric_limits<float>::min();
}

namespace {

// may_hold[y] tells whether output y may hold or tie the maximum by `test`, for y below
// `length`, with W_y = sum_i taps[i] padded[y + i] (into `weighted`), each sum taken in the order
// of i, y in vector lanes. Four taps a pass take a quarter of the loads and stores of the sums.
PEAKWISE_VECTOR_CLONES void mark_padded(const double* __restrict padded,
                                        const double* __restrict taps, int32_t taps_count,
                                        int32_t length, const KeepTest test,
                                        double* __restrict weighted,
                                        uint8_t* __restrict may_hold) {
    std::fill(weighted, weighted + length, 0.0);
    int32_t i = 0;
    for (; i + 4 <= taps_count; i += 4) {
        const double* source = padded + i;
        const double t0 = taps[i];
        const double t1 = taps[i + 1];
        const double t2 = taps[i + 2];
        const double t3 = taps[i + 3];
        for (int32_t y = 0; y < length; ++y) {
            weighted[y] = (((weighted[y] + t0 * source[y]) + t1 * source[y + 1]) +
                           t2 * source[y + 2]) +
                          t3 * source[y + 3];
        }
    }
    for (; i < taps_count; ++i) {
        const double tap = taps[i];
        const double* source = padded + i;
        for (int32_t y = 0; y < length; ++y) weighted[y] += tap * source[y];
    }
    for (int32_t y = 0; y < length; ++y) {
        may_hold[y] = !(test.tap_sum * weighted[y] + test.rounding < test.threshold) ? 1 : 0;
    }
}

}  // namespace

// The r values on either side of the `length` values of G (or C) in padded_, as the border pads
// the plane.
void RowPruner::pad_edges(int32_t length) {
    double* const first = padded_.data() + radius_;
    double* const end = first + length;
    if (border_ == Border::kZeros) {
        std::fill(padded_.data(), first, 0.0);
        std::fill(end, end + radius_, 0.0);
        return;
    }
    // The mirror maps every row of a one-row plane onto it.
    if (length == 1) {
        std::fill(padded_.data(), first, *first);
        std::fill(end, end + radius_, *first);
        return;
    }
    // Reflections about both edges, nearest first: beyond the far edge, for kernels wider than
    // the plane, each reads a value that the loop set before it, and so folds as the mirror does.
    for (int32_t i = 1; i <= radius_; ++i) {
        first[-i] = first[i];
        end[i - 1] = end[-1 - i];
    }
}

// Whether each of the `length` rows (or columns) of what padded_ holds may hold the maximum.
void RowPruner::mark(int32_t length, const KeepTest& test) {
    weighted_.resize(static_cast<std::size_t>(length));
    may_hold_.resize(static_cast<std::size_t>(length));
    mark_padded(padded_.data(), taps_.data(), static_cast<int32_t>(taps_.size()), length, test,
                weighted_.data(), may_hold_.data());
}

// Why a pruned row can neither hold nor tie the plane's smoothed maximum, before the rescale or
// after it: docs/pruning.md, "Rows", whose labels the lines below cite.
bool RowPruner::choose(const float* plane, int32_t height, int32_t width, int32_t spread,
                       RowRun read, RowRun read_columns, int32_t around_peak) {
    knows_peak_ = false;
    if (height <= 0 || width <= 0) return false;
    padded_.resize(static_cast<std::size_t>(std::max(height, width) + 2 * radius_));
    PlaneSummary summary{};
    if (!summarize_rows(plane, height, width, padded_.data() + radius_, summary)) {
        return false;
    }
    magnitude_ = summary.magnitude;
    // A plane without a positive value has no positive smoothed maximum to bound.
    if (summary.greatest_bits <= 0) return false;
    const float greatest = from_bits(summary.greatest_bits);
    // The first row holding the plane's greatest value, and its first column: where the strict
    // scan ends, since no value is NaN.
    const int32_t peak_row = summary.greatest_row;
    const float* peak_values = plane + static_cast<int64_t>(peak_row) * width;
    const int64_t peak_column = std::find(peak_values, peak_values + width, greatest) - peak_values;
    // Another thread changed the row since it was read: the plane is smoothed whole, and its peak
    // searched, so that nothing reads past the row (past the tensor, for its last row).
    if (peak_column == width) return false;
    peak_index_ = static_cast<int64_t>(peak_row) * width + peak_column;
    knows_peak_ = true;
    // R-S3.
    if (!(magnitude_ <= kLargestPruned)) return false;

    const int32_t radius = radius_;
    // g T^2 M + z of R-S4.
    const double rounding =
        error_ * tap_sum_ * tap_sum_ * magnitude_ + std::numeric_limits<float>::min();
    // L of R-S5; R-S6. Also false for a NaN, which no finite plane gives.
    const double lowest = lowest_maximum(plane, height, width);
    if (!(lowest >= kSmallestBoundedMaximum)) return false;
    // L (1 - 4u) of R-S7.
    const double threshold = lowest * (1.0 - 4.0 * kRoundoff);
    // The test of R-S7 for rows, of C-S1 for columns.
    const KeepTest test{tap_sum_, rounding, threshold};

    pad_edges(height);
    mark(height, test);
    wanted_.clear();
    if (read.first <= read.last) wanted_.push_back(read);
    if (around_peak >= 0) wanted_.push_back({peak_row - around_peak, peak_row + around_peak});
    // Each band of rows that may hold the maximum, widened by `spread`.
    for (auto band = std::find(may_hold_.begin(), may_hold_.end(), 1); band != may_hold_.end();) {
        const auto band_end = std::find(band, may_hold_.end(), 0);
        wanted_.push_back({static_cast<int32_t>(band - may_hold_.begin()) - spread,
                           static_cast<int32_t>(band_end - may_hold_.begin()) - 1 + spread});
        band = std::find(band_end, may_hold_.end(), 1);
    }
    std::sort(wanted_.begin(), wanted_.end(),
              [](const RowRun& a, const RowRun& b) { return a.first < b.first; });
    runs_.clear();
    for (RowRun range : wanted_) {
        range.first = std::max(range.first, 0);
        range.last = std::min(range.last, height - 1);
        if (range.first > range.last) continue;
        // Runs closer than their margins share them: one run costs no more than two.
        if (!runs_.empty() && range.first - runs_.back().last - 1 <= 2 * radius) {
            runs_.back().last = std::max(runs_.back().last, range.last);
        } else {
            runs_.push_back(range);
        }
    }

    // By R-S4 and R-S5 the row of the smoothed maximum is kept, unless another thread changed the
    // plane between the reads: then no row may be, and the whole plane is smoothed.
    if (runs_.empty()) return false;
    int64_t rows = 0;
    for (const RowRun& run : runs_) rows += run.last - run.first + 1 + 2 * int64_t{radius};
    if (rows >= pruning_pays_below(height, radius)) return false;

    // The columns of each run, as the rows, from the rows its smoothing reads (C-S1, C-S2).
    column_greatest_.resize(static_cast<std::size_t>(width));
    boxes_.clear();
    bool bounded = false;
    for (const RowRun& run : runs_) {
        greatest_in_columns(plane, std::max(run.first - radius, 0),
                            std::min(run.last + radius, height - 1), width,
                            column_greatest_.data(), padded_.data() + radius_);
        pad_edges(width);
        mark(width, test);
        int32_t first = width;
        int32_t last = -1;
        const auto first_kept = std::find(may_hold_.begin(), may_hold_.end(), 1);
        if (first_kept != may_hold_.end()) {
            first = static_cast<int32_t>(first_kept - may_hold_.begin()) - spread;
            last = static_cast<int32_t>(may_hold_.rend() -
                                        std::find(may_hold_.rbegin(), may_hold_.rend(), 1)) -
                   1 + spread;
        }
        bounded = bounded || last >= 0;
        // The columns asked for, in the run that holds the rows asked for.
        const auto widen = [&](RowRun rows, RowRun columns) {
            if (rows.first > rows.last || rows.last < run.first || rows.first > run.last) return;
            first = std::min(first, columns.first);
            last = std::max(last, columns.last);
        };
        if (read_columns.first <= read_columns.last) widen(read, read_columns);
        if (around_peak >= 0) {
            const auto column = static_cast<int32_t>(peak_column);
            widen({peak_row - around_peak, peak_row + around_peak},
                  {column - around_peak, column + around_peak});
        }
        first = std::max(first, 0);
        last = std::min(last, width - 1);
        // A run none of whose values may hold the maximum or is asked for is left out.
        if (first <= last) boxes_.push_back({run, {first, last}});
    }
    // By C-S1 a column of the maximum's run is kept, unless another thread changed the plane
    // between the reads.
    return bounded;
}

}  // namespace peakwise::detail
