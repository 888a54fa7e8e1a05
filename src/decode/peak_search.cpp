#include "decode/peak_search.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "decode/array_checks.hpp"

namespace peakwise::detail {
namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Order-preserving integer image of a float: a greater float has a greater key, and -0 sits just
// below +0. A NaN with the sign bit clear lies above +inf, one with it set below -inf. Branch-free,
// so that a pass over a row compiles to vector instructions on any target.
int32_t order_key(float v) {
    int32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits ^ ((bits >> 31) & 0x7fffffff);
}

float from_order_key(int32_t key) {
    const int32_t bits = key ^ ((key >> 31) & 0x7fffffff);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// The peak search reads every heatmap value once and is bound by the width of the integer max
// the target offers: x86-64's baseline (SSE2) has none, so GCC also builds an AVX2 version and
// picks one at load time. Integer arithmetic, so every version gives the same bits.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define PEAKWISE_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define PEAKWISE_VECTOR_CLONES
#endif

// Four independent reductions over the quarters of the run, so that the vector units do not wait
// on a single chain of compares.
PEAKWISE_VECTOR_CLONES int32_t greatest_key(const float* values, int64_t count) {
    const int64_t quarter = count / 4;
    const float* second = values + quarter;
    const float* third = second + quarter;
    const float* fourth = third + quarter;
    int32_t b0 = std::numeric_limits<int32_t>::min();
    int32_t b1 = b0;
    int32_t b2 = b0;
    int32_t b3 = b0;
    for (int64_t i = 0; i < quarter; ++i) {
        b0 = std::max(b0, order_key(values[i]));
        b1 = std::max(b1, order_key(second[i]));
        b2 = std::max(b2, order_key(third[i]));
        b3 = std::max(b3, order_key(fourth[i]));
    }
    int32_t best = std::max(std::max(b0, b1), std::max(b2, b3));
    for (int64_t i = 4 * quarter; i < count; ++i) best = std::max(best, order_key(values[i]));
    return best;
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

}  // namespace

// A scan that keeps the first strictly greater value ends on the first value equal (as a float) to
// the greatest, so the search takes the greatest key of every chunk with vector instructions,
// remembers the first chunk that holds the greatest, and scans only that chunk one value at a time.
Peak find_peak(const float* values, int64_t count) {
    const int32_t minus_zero_key = order_key(-0.0f);
    int32_t best_key = std::numeric_limits<int32_t>::min();
    int64_t best_start = 0;
    // A greatest +0 is equalled by an earlier -0, whose chunk's greatest key is that of -0.
    std::optional<int64_t> first_minus_zero;
    for (int64_t start = 0; start < count; start += kPeakChunk) {
        const int32_t key = greatest_key(values + start, std::min(kPeakChunk, count - start));
        if (key > best_key) {
            best_key = key;
            best_start = start;
        }
        if (key == minus_zero_key && !first_minus_zero) first_minus_zero = start;
    }
    // A NaN above +inf hides the greatest number: the plain scan decides.
    if (best_key > order_key(kInfinity)) return scan_for_peak(values, count);
    const float best = from_order_key(best_key);
    // Nothing above -inf (only NaN and -inf, or no values): the scan never moves off index 0.
    if (!(best > -kInfinity)) return {-kInfinity, 0};
    if (best == 0.0f && first_minus_zero && *first_minus_zero < best_start) {
        best_start = *first_minus_zero;
    }
    // The chunk holds the value, unless another thread changed the memory since it was read: then
    // the plain scan decides, and the search never reads past the run.
    const int64_t chunk_end = std::min(best_start + kPeakChunk, count);
    for (int64_t i = best_start; i < chunk_end; ++i) {
        if (values[i] == best) return {values[i], i};
    }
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

std::pair<Array3D, Array3D> search_peaks(const HeatmapView& heatmaps, int32_t keypoints,
                                         int32_t channel_step) {
    std::pair<Array3D, Array3D> result = unsearched_peaks(heatmaps.N, keypoints);
    const int64_t size = plane_size(heatmaps);
    if (size <= 0) return result;
    for (int64_t n = 0; n < heatmaps.N; ++n) {
        for (int64_t k = 0; k < keypoints; ++k) {
            const int64_t keypoint = n * keypoints + k;
            record_peak(plane_at(heatmaps, n * heatmaps.K + k * channel_step), size, heatmaps.W,
                        &result.first.data[static_cast<std::size_t>(keypoint) * 2],
                        result.second.data[static_cast<std::size_t>(keypoint)]);
        }
    }
    return result;
}

}  // namespace peakwise::detail
