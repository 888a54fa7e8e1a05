// SPDX-License-Identifier: Apache-2.0
#include "decode/row_pruning.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "decode/float_bits.hpp"

namespace peakwise::detail {
namespace {

// Unit roundoff of single precision.
constexpr double kRoundoff = 0x1p-24;
// Planes with a value beyond this magnitude are smoothed whole, so that no sum overflows.
constexpr float kLargestPruned = 0x1p100f;
// Smoothed maxima below this are smoothed whole, so that the rescaled maximum stays normal.
constexpr double kSmallestBoundedMaximum = 0x1p-100;

// Row y of the image the smoothing reads, as the border rule maps it onto the plane; -1 for a row
// of the zero margin. The mirror is OpenCV's: edge pixel not repeated, and folded again for
// kernels wider than the plane.
int32_t source_row(int32_t y, int32_t height, Border border) {
    if (y >= 0 && y < height) return y;
    if (border == Border::kZeros) return -1;
    if (height == 1) return 0;
    while (y < 0 || y >= height) y = y < 0 ? -y : 2 * height - 2 - y;
    return y;
}

// Image rows of the runs of a plane, margins included, from which smoothing the whole plane (H + r
// rows in a stack) costs less than the runs with the work of choosing them.
int64_t pruning_pays_below(int32_t height, int32_t radius) {
    return (3 * (int64_t{height} + radius)) / 4;
}

// One read of an H x W plane: row_greatest[y] becomes G_y, the greatest of row y's values and 0,
// and `magnitude` M, the plane's greatest magnitude. False, with the outputs left unspecified,
// when the plane holds a NaN or an infinity.
//
// Read as signed integers, the bits of the values whose sign bit is clear order as the values do,
// above every other; read as unsigned ones, the bits of the values whose sign bit is set order as
// their magnitudes do, above every other. So the greatest of each, one max apiece per value, give
// the row's greatest non-negative value and its most negative one, and show an infinity or a NaN
// of either sign as bits at or beyond those of an infinity.
PEAKWISE_VECTOR_CLONES bool summarize_rows(const float* plane, int32_t height, int32_t width,
                                           float* row_greatest, float& magnitude) {
    constexpr int32_t kInfinityBits = 0x7f800000;
    constexpr uint32_t kSignBit = 0x80000000u;
    bool finite = true;
    uint32_t magnitude_bits = 0;
    for (int32_t y = 0; y < height; ++y) {
        const float* row = plane + static_cast<int64_t>(y) * width;
        int32_t greatest = std::numeric_limits<int32_t>::min();
        uint32_t most_negative = 0;
        for (int32_t x = 0; x < width; ++x) {
            const int32_t bits = bits_of(row[x]);
            greatest = std::max(greatest, bits);
            most_negative = std::max(most_negative, static_cast<uint32_t>(bits));
        }
        finite = finite && greatest < kInfinityBits &&
                 most_negative < (kSignBit | static_cast<uint32_t>(kInfinityBits));
        row_greatest[y] = greatest >= 0 ? from_bits(greatest) : 0.0f;
        if (greatest >= 0) magnitude_bits = std::max(magnitude_bits, static_cast<uint32_t>(greatest));
        if (most_negative >= kSignBit) {
            magnitude_bits = std::max(magnitude_bits, most_negative & ~kSignBit);
        }
    }
    magnitude = from_bits(static_cast<int32_t>(magnitude_bits));
    return finite;
}

}  // namespace

RowPruner::RowPruner(std::vector<float> taps, Border border)
    : taps_(std::move(taps)),
      border_(border),
      radius_(static_cast<int32_t>(taps_.size() / 2)),
      error_(2.0 * (2.0 * static_cast<double>(taps_.size()) * kRoundoff /
                    (1.0 - 2.0 * static_cast<double>(taps_.size()) * kRoundoff))) {
    for (const float t : taps_) tap_sum_ += t;
}

// L of S5, the lowest the smoothed value at the unsmoothed peak can come out: the value and the
// sum of the magnitudes of its products, sum_i sum_j t_i t_j P and sum_i sum_j t_i t_j |P| over
// the rows and columns the kernel reaches, in double precision.
double RowPruner::lowest_maximum(const float* plane, int32_t height, int32_t width) {
    const auto row = static_cast<int32_t>(peak_index_ / width);
    const auto column = static_cast<int32_t>(peak_index_ % width);
    probe_columns_.clear();
    probe_taps_.clear();
    for (int32_t j = 0; j < static_cast<int32_t>(taps_.size()); ++j) {
        const int32_t x = source_row(column + j - radius_, width, border_);
        if (x < 0) continue;
        probe_columns_.push_back(x);
        probe_taps_.push_back(taps_[static_cast<std::size_t>(j)]);
    }
    double value = 0.0;
    double magnitude = 0.0;
    for (int32_t i = 0; i < static_cast<int32_t>(taps_.size()); ++i) {
        const int32_t y = source_row(row + i - radius_, height, border_);
        if (y < 0) continue;
        const float* values = plane + static_cast<int64_t>(y) * width;
        double across = 0.0;
        double across_magnitude = 0.0;
        for (std::size_t j = 0; j < probe_columns_.size(); ++j) {
            const float v = values[probe_columns_[j]];
            across += probe_taps_[j] * v;
            across_magnitude += probe_taps_[j] * std::fabs(v);
        }
        value += static_cast<double>(taps_[static_cast<std::size_t>(i)]) * across;
        magnitude += static_cast<double>(taps_[static_cast<std::size_t>(i)]) * across_magnitude;
    }
    return value - error_ * magnitude - std::numeric_limits<float>::min();
}

// Why a pruned row can neither hold nor tie the plane's smoothed maximum, before the rescale or
// after it. Each line names the test that fails without it, or says why none can. With the whole
// margin gone (S1, S2 and S7), RowPruning.RivalRowWithinRoundingOfThePeakIsKept and
// Differential.SmoothingModesMatchWholePlanesOnBlobs fail. The margin's terms are guarded whatever
// the CPU's rounding by RowPruning.BoundHoldsAgainstABlurRoundingTwiceAsBadlyAsItsPremise, which
// bisects to the edge where a rival row starts to be kept and smooths it with a model of the blur
// that rounds each value as far as the margin allows, the worst way
// (tests/core/adversarial_blur.hpp).
//
// Premises, about OpenCV's GaussianBlur on single-channel floats with both sigmas 0:
//  P1. It smooths with the separable taps t_0 ... t_(n-1) of getGaussianKernel, n = 2r + 1, the
//      same along both axes (RowPruning.TapsAreOpenCVsOwn).
//  P2. Output row y is computed from the rows y - r ... y + r around it alone, the border rows
//      mirrored as source_row maps them, and not from the image's height: so a run of rows,
//      stacked between the r rows it reads, has the bits of the whole plane's smoothing
//      (RowPruning.SmoothedRowsMatchTheWholePlane, "planes that prune between planes that do
//      not"; Differential.SmoothingModesMatchWholePlanesOnBlobs).
//  P3. A one-row image is smoothed along its row alone, not as P2 says: such planes are never
//      pruned (RowPruning.SmoothedRowsMatchTheWholePlane, "a single row").
//  P4. No path that is not bit-exact is taken (no IPP or OpenCL branch that depends on the image's
//      size): the bits depend on the values, the width and the column only (ExactVectors, the
//      vectors kept from x86-64, on every architecture the suite runs on).
//
// Steps. A smoothed value at (y, x) is s = sum_i t_i h_i, where h_i = sum_j t_j P(y+i-r, x+j-r)
// is the pass along input row y + i - r (zeros, or mirrored rows and columns, beyond the plane).
//  S1. Each pass sums n products in single precision. In whatever order the sums are taken, with
//      multiply-adds fused or not and with symmetric pairs added before they are weighted, a
//      product reaches the result through at most n roundings in each pass, so the computed value
//      lies within e = g A + z of s, with A = sum_i sum_j t_i t_j |P|, g = 2n u / (1 - 2n u),
//      u = 2^-24. error_ is 2g: the bound holds for a blur that rounds twice as badly as S1 allows,
//      which also covers evaluating U and L in double precision, and S9 rests on it. Without g,
//      rows whose smoothings OpenCV rounds apart by more than 4u lose a rival that wins
//      (RowPruning.RivalRowWithinRoundingOfThePeakIsKept, "rows rounding apart", built from one
//      processor's rounding), and a rival rounded up by 2g A beats the peak rounded down by as
//      much (RowPruning.BoundHoldsAgainstABlurRoundingTwiceAsBadlyAsItsPremise). A g twice as
//      large keeps rivals that no such blur can make win (the same test, "a rival kept beyond the
//      margin"). g's form decides no result: 2n u (1 - 2n u) in its place moves the edge by less
//      than 10^-8 of a value for kernels up to kMaxKernel, inside the 2u that S7's 4u keeps beyond
//      any tie.
//  S2. z covers the products that underflow, 3n halves of the least subnormal; it is taken as
//      FLT_MIN, which is larger. No test can fail without it alone: see S9.
//  S3. Guard: every value of the plane is finite and at most 2^100 in magnitude (M =
//      magnitude_), so that no sum of S1 overflows: a single-precision smoothing may overflow to
//      inf where the bound, taken in double precision, would not see it
//      (RowPruning.PlanesBeyondTheGuardedMagnitudesAreSmoothedWhole, "a column whose sums
//      overflow", "rows whose sums overflow"; test_hostile_planes.py for the non-finite ones).
//  S4. With G_y the greatest value of row y or 0 (row_greatest_), T = sum_j t_j (tap_sum_) and
//      W_y = sum_i t_i G_(y+i-r) (weighted_), every value computed in output row y is at most
//      U_y = T W_y + g T^2 M + z (upper_bound; rounding is g T^2 M + z). Rows constant along x
//      make U_y exact but for the margin (RowPruning.RivalRowWithinRoundingOfThePeakIsKept; bands
//      of them in RowPruning.BoundHoldsAgainstABlurRoundingTwiceAsBadlyAsItsPremise, where without
//      the g T^2 M, or with M divided instead of multiplied, a rival rounded up wins).
//  S5. The smoothed maximum m is not below the value computed at the unsmoothed peak, which is at
//      least L = s - e there (lowest, from lowest_maximum). s and A take every tap, along both
//      axes: negative values where the kernel around the peak ends lower s, and without them L
//      lies above m (RowPruning.BoundHoldsAgainstABlurRoundingTwiceAsBadlyAsItsPremise,
//      "negative column beside the peak", "negative row above the peak", in exact arithmetic).
//  S6. Guard: L >= 2^-100, so that m >= L is normal, and so is m f below; by S2 L > 0 alone
//      implies m > FLT_MIN, and the guard keeps that far from the edge
//      (RowPruning.PlanesBeyondTheGuardedMagnitudesAreSmoothedWhole, "rows of 2^-110" and "blob
//      of 2^-101" must be smoothed whole).
//  S7. A row with U_y < L (1 - 4u) (threshold) thus holds only values v < m (1 - 4u). The rescale
//      multiplies every value by one f > 0 and rounds: v f (1 + u) < m f (1 - u), so
//      fl(v f) < fl(m f) while m f is normal (S6): the rescale cannot make a pruned row tie the
//      maximum, and a tie would go to the first, possibly pruned, row. No test can fail without
//      the 4u alone: see S9.
//  S8. Rows within `spread` of a kept row, the rows a caller reads and those around the
//      unsmoothed peak are kept besides; so a pruned row can neither hold nor tie the maximum,
//      before the rescale or after it, and no reader needs it.
//  S9. Why z and the 4u cannot decide alone: the doubled g leaves room for both. By S1 a computed
//      value lies within g A + z of its exact value, and no exact value exceeds T^2 M, so
//      m <= T^2 M (1 + g) + z. A row the code prunes has T W_y + 2g T^2 M + z < L (1 - 4u) with
//      L = s - 2g A - z: its values are v <= T W_y + g T^2 M + z < s - 2g A - g T^2 M - z, and
//      m >= s - g A - z, so v < m - g T^2 M; with z gone from the code, v < m - g T^2 M + 2z, and
//      with the 4u gone, the same. For n >= 3, g > 6u, and by S6 T^2 M >= A >= s >= L >= 2^-100
//      while z = 2^-126: g T^2 M > 4u m + 2z, so v < m (1 - 4u) either way, all that S7 uses. For
//      n = 1 the one tap is 1 and the smoothing exact: v <= T W_y, m >= s, and 2g M >= 4u m.
//      Both gone, or the doubling too, changes no result on any plane we built (OpenCV's rounding
//      of these sums stays within a few u of each value, far inside g), but then only that measured
//      rounding, not this proof, would hold.
bool RowPruner::choose(const float* plane, int32_t height, int32_t width, int32_t spread,
                       RowRun read, int32_t around_peak) {
    knows_peak_ = false;
    if (height <= 0 || width <= 0) return false;
    row_greatest_.resize(static_cast<std::size_t>(height));
    if (!summarize_rows(plane, height, width, row_greatest_.data(), magnitude_)) return false;
    const float greatest = *std::max_element(row_greatest_.begin(), row_greatest_.end());
    // A plane without a positive value has no positive smoothed maximum to bound.
    if (!(greatest > 0.0f)) return false;
    // The first row holding the plane's greatest value, and its first column: where the strict
    // scan ends, since no value is NaN.
    const auto peak_row = static_cast<int32_t>(
        std::find(row_greatest_.begin(), row_greatest_.end(), greatest) - row_greatest_.begin());
    const float* peak_values = plane + static_cast<int64_t>(peak_row) * width;
    const int64_t peak_column = std::find(peak_values, peak_values + width, greatest) - peak_values;
    // Another thread changed the row since it was read: the plane is smoothed whole, and its peak
    // searched, so that nothing reads past the row (past the tensor, for its last row).
    if (peak_column == width) return false;
    peak_index_ = static_cast<int64_t>(peak_row) * width + peak_column;
    knows_peak_ = true;
    // S3.
    if (!(magnitude_ <= kLargestPruned)) return false;

    const auto taps_count = static_cast<int32_t>(taps_.size());
    const int32_t radius = radius_;
    // g T^2 M + z of S4.
    const double rounding =
        error_ * tap_sum_ * tap_sum_ * magnitude_ + std::numeric_limits<float>::min();
    // L of S5; S6. Also false for a NaN, which no finite plane gives.
    const double lowest = lowest_maximum(plane, height, width);
    if (!(lowest >= kSmallestBoundedMaximum)) return false;
    // L (1 - 4u) of S7.
    const double threshold = lowest * (1.0 - 4.0 * kRoundoff);
    // Whether output row y, of W_y = `weighted`, may hold or tie the maximum: !(U_y < L (1 - 4u)).
    const auto may_hold_maximum = [&](double weighted) {
        const double upper_bound = tap_sum_ * weighted + rounding;
        return !(upper_bound < threshold);
    };

    // G over the rows the smoothing reads, padded as the border pads the plane.
    padded_.resize(static_cast<std::size_t>(height + 2 * radius));
    for (int32_t y = -radius; y < height + radius; ++y) {
        const int32_t source = source_row(y, height, border_);
        padded_[static_cast<std::size_t>(y + radius)] =
            source < 0 ? 0.0 : row_greatest_[static_cast<std::size_t>(source)];
    }
    const auto kept = [&](int32_t y) {
        double weighted = 0.0;
        for (int32_t i = 0; i < taps_count; ++i) {
            weighted += static_cast<double>(taps_[static_cast<std::size_t>(i)]) *
                        padded_[static_cast<std::size_t>(y + i)];
        }
        return may_hold_maximum(weighted);
    };
    // k kept rows 2r + 1 apart cost at least k (2r + 1) image rows, in one run or in several: a few
    // such rows tell a plane that keeps most of its rows before all of them are bounded.
    const int64_t whole_plane = pruning_pays_below(height, radius);
    int64_t sampled = 0;
    for (int32_t y = radius; y < height && sampled < whole_plane; y += 2 * radius + 1) {
        if (kept(std::min(y, height - 1))) sampled += 2 * int64_t{radius} + 1;
    }
    if (sampled >= whole_plane) return false;

    // sum_i t_i G_(y+i-r) tap by tap over all rows, so that the rows' sums do not wait on one
    // another.
    weighted_.assign(static_cast<std::size_t>(height), 0.0);
    for (int32_t i = 0; i < taps_count; ++i) {
        const double tap = taps_[static_cast<std::size_t>(i)];
        const double* source = padded_.data() + i;
        double* sums = weighted_.data();
        for (int32_t y = 0; y < height; ++y) sums[y] += tap * source[y];
    }
    wanted_.clear();
    if (read.first <= read.last) wanted_.push_back(read);
    if (around_peak >= 0) wanted_.push_back({peak_row - around_peak, peak_row + around_peak});
    for (int32_t y = 0; y < height; ++y) {
        if (may_hold_maximum(weighted_[static_cast<std::size_t>(y)])) {
            wanted_.push_back({y - spread, y + spread});
        }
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

    // By S4 and S5 the row of the smoothed maximum is kept, unless another thread changed the
    // plane between the reads: then no row may be, and the whole plane is smoothed.
    if (runs_.empty()) return false;
    int64_t rows = 0;
    for (const RowRun& run : runs_) rows += run.last - run.first + 1 + 2 * int64_t{radius};
    return rows < whole_plane;
}

}  // namespace peakwise::detail
