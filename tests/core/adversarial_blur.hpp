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

// Each value's exact smoothing s and magnitude sum A, and from them its bounds, `budget` times the
// premise's g wide (1 is the premise itself).
inline BlurBounds blur_bounds(const float* plane, int32_t height, int32_t width,
                              const std::vector<float>& taps, BlurBorder border,
                              long double budget) {
    const auto n = static_cast<int32_t>(taps.size());
    const int32_t r = n / 2;
    const long double error = budget * premise_error(taps.size());
    // The products that underflow: 3n halves of the least subnormal.
    const long double underflow = 3.0L * n * 0x1p-150L;
    BlurBounds b{height, width, std::vector<float>(static_cast<std::size_t>(height) * width),
                 std::vector<float>(static_cast<std::size_t>(height) * width)};
    // The pass along each row, of the values and of their magnitudes, then the pass down the
    // columns: the same sums as the n x n window, in long double.
    std::vector<long double> across(static_cast<std::size_t>(height) * width);
    std::vector<long double> across_magnitude(across.size());
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            long double s = 0.0L;
            long double a = 0.0L;
            for (int32_t j = 0; j < n; ++j) {
                const int32_t sx = blur_source(x + j - r, width, border);
                if (sx < 0) continue;
                const long double v = plane[static_cast<int64_t>(y) * width + sx];
                s += taps[j] * v;
                a += taps[j] * std::fabs(v);
            }
            across[static_cast<std::size_t>(y) * width + x] = s;
            across_magnitude[static_cast<std::size_t>(y) * width + x] = a;
        }
    }
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            long double s = 0.0L;
            long double a = 0.0L;
            for (int32_t i = 0; i < n; ++i) {
                const int32_t sy = blur_source(y + i - r, height, border);
                if (sy < 0) continue;
                s += taps[i] * across[static_cast<std::size_t>(sy) * width + x];
                a += taps[i] * across_magnitude[static_cast<std::size_t>(sy) * width + x];
            }
            const long double reach = error * a + underflow;
            // The floats within reach: the nearest ones, moved inwards where they lie outside.
            float low = static_cast<float>(s - reach);
            if (static_cast<long double>(low) < s - reach) low = std::nextafter(low, INFINITY);
            float high = static_cast<float>(s + reach);
            if (static_cast<long double>(high) > s + reach) high = std::nextafter(high, -INFINITY);
            const std::size_t at = static_cast<std::size_t>(y) * width + x;
            b.lowest[at] = low;
            b.highest[at] = high;
        }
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
