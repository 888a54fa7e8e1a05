// SPDX-License-Identifier: Apache-2.0
// A model of OpenCV's float Gaussian blur that rounds as badly as the pruning's error premise
// allows: every smoothed value may come out anywhere within budget * g * A + z of its exact value
// s (S1 and S2 of the proof above RowPruner::choose), the adversary choosing each one; the exact
// sums are taken in long double. Pruning rests on that premise and not on how one CPU rounds, so
// a test against this model holds whatever path OpenCV takes. It judges which smoothed values a
// pruner computes, not how it chooses them: `chosen(y, x)` names the values the adversary raises.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace peakwise::test {

enum class BlurBorder { kZeros, kMirrored };

// The lowest and highest float each smoothed value of an H x W plane may come out as.
struct BlurBounds {
    int32_t height = 0;
    int32_t width = 0;
    std::vector<float> lowest;
    std::vector<float> highest;
};

// g of the premise for n taps: a product reaches a pass's sum through at most n roundings.
inline long double premise_error(std::size_t taps) {
    const long double two_n_u = 2.0L * static_cast<long double>(taps) * 0x1p-24L;
    return two_n_u / (1.0L - two_n_u);
}

inline int32_t blur_source(int32_t i, int32_t size, BlurBorder border) {
    if (i >= 0 && i < size) return i;
    if (border == BlurBorder::kZeros) return -1;
    if (size == 1) return 0;
    while (i < 0 || i >= size) i = i < 0 ? -i : 2 * size - 2 - i;
    return i;
}

// Sums over an H x W plane, of its values and of their magnitudes, in long double.
struct BlurSums {
    std::vector<long double> value, magnitude;
};

// The taps' pass along every row, or down every column, of both sums.
inline BlurSums blur_pass(const BlurSums& in, int32_t height, int32_t width,
                          const std::vector<float>& taps, BlurBorder border, bool down_columns) {
    const auto n = static_cast<int32_t>(taps.size());
    const int32_t r = n / 2;
    BlurSums out{std::vector<long double>(in.value.size()),
                 std::vector<long double>(in.value.size())};
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const std::size_t at = static_cast<std::size_t>(y) * width + x;
            for (int32_t i = 0; i < n; ++i) {
                const int32_t source = down_columns ? blur_source(y + i - r, height, border)
                                                    : blur_source(x + i - r, width, border);
                if (source < 0) continue;
                const std::size_t from = down_columns
                                             ? static_cast<std::size_t>(source) * width + x
                                             : static_cast<std::size_t>(y) * width + source;
                out.value[at] += taps[i] * in.value[from];
                out.magnitude[at] += taps[i] * in.magnitude[from];
            }
        }
    }
    return out;
}

// Each value's exact smoothing s and magnitude sum A (the pass along the rows, then down the
// columns: the same sums as the n x n window), and from them its bounds, `budget` times the
// premise's g wide (1 is the premise itself).
inline BlurBounds blur_bounds(const float* plane, int32_t height, int32_t width,
                              const std::vector<float>& taps, BlurBorder border,
                              long double budget) {
    const std::size_t count = static_cast<std::size_t>(height) * width;
    BlurSums sums{std::vector<long double>(plane, plane + count), std::vector<long double>(count)};
    for (std::size_t i = 0; i < count; ++i) sums.magnitude[i] = std::fabs(sums.value[i]);
    sums = blur_pass(blur_pass(sums, height, width, taps, border, false), height, width, taps,
                     border, true);
    const long double error = budget * premise_error(taps.size());
    // The products that underflow: 3n halves of the least subnormal.
    const long double underflow = 3.0L * static_cast<long double>(taps.size()) * 0x1p-150L;
    BlurBounds b{height, width, std::vector<float>(count), std::vector<float>(count)};
    for (std::size_t i = 0; i < count; ++i) {
        const long double s = sums.value[i];
        const long double reach = error * sums.magnitude[i] + underflow;
        // The floats within reach: the nearest ones, moved inwards where they lie outside.
        float low = static_cast<float>(s - reach);
        if (static_cast<long double>(low) < s - reach) low = std::nextafter(low, INFINITY);
        float high = static_cast<float>(s + reach);
        if (static_cast<long double>(high) > s + reach) high = std::nextafter(high, -INFINITY);
        b.lowest[i] = low;
        b.highest[i] = high;
    }
    return b;
}

// Whether the adversary can make a value where `chosen` holds hold or tie the plane's smoothed
// maximum, before the rescale to the unsmoothed maximum `rescale_to` or after it (no rescale when
// it is empty): it moves the chosen values up and all others down. Returns where and how, or
// nothing.
inline std::optional<std::string> chosen_value_can_win(
    const BlurBounds& b, const std::function<bool(int32_t y, int32_t x)>& chosen,
    std::optional<float> rescale_to) {
    float best_chosen = -INFINITY;
    float best_other = -INFINITY;
    int32_t best_y = -1;
    int32_t best_x = -1;
    for (int32_t y = 0; y < b.height; ++y) {
        for (int32_t x = 0; x < b.width; ++x) {
            const std::size_t at = static_cast<std::size_t>(y) * b.width + x;
            if (chosen(y, x)) {
                if (b.highest[at] > best_chosen) {
                    best_chosen = b.highest[at];
                    best_y = y;
                    best_x = x;
                }
            } else if (b.lowest[at] > best_other) {
                best_other = b.lowest[at];
            }
        }
    }
    if (best_y < 0) return std::nullopt;
    const std::string where = "(" + std::to_string(best_y) + ", " + std::to_string(best_x) + ")";
    if (!(best_chosen < best_other)) {
        return where + " reaches " + std::to_string(best_chosen) + " against " +
               std::to_string(best_other);
    }
    if (rescale_to) {
        // The rescale of the zero-margin smoothing: one factor, in single precision.
        const float factor = best_other > 0.0f ? *rescale_to / best_other : 1.0f;
        if (!(best_chosen * factor < best_other * factor)) {
            return where + " ties the maximum after the rescale by " + std::to_string(factor);
        }
    }
    return std::nullopt;
}

}  // namespace peakwise::test
