// SPDX-License-Identifier: Apache-2.0
#include "decode/peak_search.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "decode/float_bits.hpp"
#include "decode/indexing.hpp"

namespace peakwise::detail {
namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Order-preserving integer image of a float: a greater float has a greater key, and -0 sits just
// below +0. A NaN with the sign bit clear lies above +inf, one with it set below -inf. The map is
// its own inverse.
int32_t order_key_of_bits(int32_t bits) { return bits ^ ((bits >> 31) & 0x7fffffff); }

int32_t order_key(float v) { return order_key_of_bits(bits_of(v)); }

float from_order_key(int32_t key) { return from_bits(order_key_of_bits(key)); }

// The greatest key of a non-empty run. Read as signed integers, the bits of floats whose sign bit
// is clear order as their keys, and those of floats whose sign bit is set order against their
// keys, below every clear one. So the greatest key is that of the greatest bits when any value's
// sign bit is clear, and that of the least bits otherwise: one max and one min per value, which
// compile to vector instructions. Inlined into the clones of its callers.
inline __attribute__((always_inline)) int32_t greatest_key(const float* values, int64_t count) {
    int32_t greatest = std::numeric_limits<int32_t>::min();
    int32_t least = std::numeric_limits<int32_t>::max();
    for (int64_t i = 0; i < count; ++i) {
        greatest = std::max(greatest, bits_of(values[i]));
        least = std::min(least, bits_of(values[i]));
    }
    return greatest >= 0 ? greatest : order_key_of_bits(least);
}

// The strict scan itself, for runs that hold a NaN.
Peak scan_for_peak(const float* values, int64_t count) {
    Peak best{-kInfinity, 0};
    for (int64_t i = 0; i < count; ++i) {
        if (values[i] > best.value) best = {values[i], i};
    }
    return best;
}

// Values whose greatest key one step of find_peak takes at once.
constexpr int64_t kPeakChunk = 256;

// Where the greatest key lies, chunk by chunk: the key, the start of the first chunk whose
// greatest key it is, and the start of the first chunk whose greatest key is that of -0 (-1 for
// none), since a greatest +0 is equalled by an earlier -0.
struct ChunkedSearch {
    int32_t best_key;
    int64_t best_start;
    int64_t first_minus_zero;
};

PEAKWISE_VECTOR_CLONES ChunkedSearch search_chunks(const float* values, int64_t count) {
    const int32_t minus_zero_key = order_key(-0.0f);
    ChunkedSearch found{std::numeric_limits<int32_t>::min(), 0, -1};
    for (int64_t start = 0; start < count; start += kPeakChunk) {
        const int32_t key = greatest_key(values + start, std::min(kPeakChunk, count - start));
        if (key > found.best_key) {
            found.best_key = key;
            found.best_start = start;
        }
        if (key == minus_zero_key && found.first_minus_zero < 0) found.first_minus_zero = start;
    }
    return found;
}

// Values that first_equal compares at once before it looks at them one by one.
constexpr int64_t kEqualBlock = 32;

// Index of the first of `count` values equal to `value`, or `count` when none is. Whole blocks
// are compared with vector instructions first.
PEAKWISE_VECTOR_CLONES int64_t first_equal(const float* values, int64_t count, float value) {
    int64_t start = 0;
    for (; start + kEqualBlock <= count; start += kEqualBlock) {
        int32_t equal = 0;
        for (int64_t i = 0; i < kEqualBlock; ++i) equal |= values[start + i] == value ? 1 : 0;
        if (equal != 0) break;
    }
    for (int64_t i = start; i < count; ++i) {
        if (values[i] == value) return i;
    }
    return count;
}

}  // namespace

// A scan that keeps the first strictly greater value ends on the first value equal (as a float) to
// the greatest, so the search takes the greatest key of every chunk with vector instructions,
// remembers the first chunk that holds the greatest, and scans only that chunk one value at a time.
Peak find_peak(const float* values, int64_t count) {
    const ChunkedSearch found = search_chunks(values, count);
    // A NaN above +inf hides the greatest number: the plain scan decides.
    if (found.best_key > order_key(kInfinity)) return scan_for_peak(values, count);
    const float best = from_order_key(found.best_key);
    // Nothing above -inf (only NaN and -inf, or no values): the scan never moves off index 0.
    if (!(best > -kInfinity)) return {-kInfinity, 0};
    int64_t start = found.best_start;
    if (best == 0.0f && found.first_minus_zero >= 0 && found.first_minus_zero < start) {
        start = found.first_minus_zero;
    }
    // The chunk holds the value, unless another thread changed the memory since it was read: then
    // the plain scan decides, and the search never reads past the run.
    const int64_t length = std::min(kPeakChunk, count - start);
    const int64_t i = start + first_equal(values + start, length, best);
    if (i < start + length) return {values[i], i};
    return scan_for_peak(values, count);
}

std::pair<Array3D, Array3D> unsearched_peaks(int32_t samples, int32_t keypoints) {
    const auto count = static_cast<std::size_t>(samples) * static_cast<std::size_t>(keypoints);
    return {Array3D{std::vector<float>(count * 2, -1.0f), samples, keypoints, 2},
            Array3D{std::vector<float>(count, -kInfinity), samples, keypoints, 1}};
}

void record_peak(const float* plane, int64_t size, int32_t width, float* xy, float& score) {
    record_peak(find_peak(plane, size), width, xy, score);
}

void record_peak(const Peak& peak, int32_t width, float* xy, float& score) {
    score = peak.value;
    if (peak.value > 0) {
        xy[0] = static_cast<float>(peak.index % width);
        xy[1] = static_cast<float>(peak.index / width);
    } else {
        xy[0] = xy[1] = -1.0f;
    }
}

std::pair<Array3D, Array3D> search_peaks(const HeatmapView& heatmaps) {
    std::pair<Array3D, Array3D> result = unsearched_peaks(heatmaps.N, heatmaps.K);
    const int64_t size = plane_size(heatmaps);
    if (size <= 0) return result;
    for (int64_t p = 0; p < plane_count(heatmaps); ++p) {
        record_peak(plane_at(heatmaps, p), size, heatmaps.W,
                    &result.first.data[static_cast<std::size_t>(p) * 2],
                    result.second.data[static_cast<std::size_t>(p)]);
    }
    return result;
}

}  // namespace peakwise::detail
