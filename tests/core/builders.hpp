// SPDX-License-Identifier: Apache-2.0
// Builders of the core tests' inputs, readers of their results, the decoding modes, and the call
// of the driver in one frame.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <peakwise/keypoint_heatmap.hpp>

namespace peakwise::test {

inline Array4D zeros(int32_t n, int32_t k, int32_t h, int32_t w) {
    return Array4D{std::vector<float>(static_cast<std::size_t>(n) * k * h * w, 0.0f), n, k, h, w};
}

// "[N, K, H, W]", for naming a case. Streamed rather than joined with operator+: GCC 12 warns
// falsely (-Wrestrict) on a chain of string concatenations that starts with a literal.
inline std::string dims_of(const Array4D& a) {
    std::ostringstream dims;
    dims << "[" << a.N << ", " << a.K << ", " << a.H << ", " << a.W << "]";
    return dims.str();
}

inline std::size_t offset(const Array4D& a, int32_t n, int32_t k, int32_t y, int32_t x) {
    return ((static_cast<std::size_t>(n) * a.K + k) * a.H + y) * a.W + x;
}

inline float& at(Array4D& a, int32_t n, int32_t k, int32_t y, int32_t x) {
    return a.data[offset(a, n, k, y, x)];
}

inline float at(const Array4D& a, int32_t n, int32_t k, int32_t y, int32_t x) {
    return a.data[offset(a, n, k, y, x)];
}

inline void fill(Array4D& a, int32_t n, int32_t k, float value) {
    const auto first = a.data.begin() + static_cast<std::ptrdiff_t>(offset(a, n, k, 0, 0));
    std::fill(first, first + static_cast<std::ptrdiff_t>(a.H) * a.W, value);
}

// A batch of one sample and one channel holding `rows` (rows[y][x]).
inline Array4D single_plane(const std::vector<std::vector<float>>& rows) {
    const auto h = static_cast<int32_t>(rows.size());
    const auto w = static_cast<int32_t>(rows.front().size());
    Array4D a = zeros(1, 1, h, w);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) at(a, 0, 0, y, x) = rows[y][x];
    }
    return a;
}

// A single plane of zeros but for `value` at column x, row y.
inline Array4D one_hot(int32_t h, int32_t w, int32_t x, int32_t y, float value) {
    Array4D a = zeros(1, 1, h, w);
    at(a, 0, 0, y, x) = value;
    return a;
}

// A batch of one sample and one channel holding value(column, row) at every pixel.
template <typename Value>
Array4D plane_from(int32_t h, int32_t w, const Value& value) {
    Array4D a = zeros(1, 1, h, w);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) at(a, 0, 0, y, x) = value(x, y);
    }
    return a;
}

// height * exp(-((x - cx)^2 + (y - cy)^2) / (2 sigma^2)), added onto the H x W plane at `plane`:
// the one blob of the tests.
inline void add_blob(float* plane, int32_t h, int32_t w, float cx, float cy, float sigma,
                     float height) {
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const float ex = static_cast<float>(x) - cx;
            const float ey = static_cast<float>(y) - cy;
            plane[y * w + x] += height * std::exp(-(ex * ex + ey * ey) / (2 * sigma * sigma));
        }
    }
}

// Gaussian blobs exp(-((x - cx)^2 + (y - cy)^2) / 2) with a sub-pixel centre that differs from
// plane to plane.
inline Array4D blobs(int32_t n, int32_t k, int32_t h, int32_t w) {
    Array4D a = zeros(n, k, h, w);
    for (int32_t s = 0; s < n; ++s) {
        for (int32_t c = 0; c < k; ++c) {
            const float cx = 2.3f + 0.9f * static_cast<float>((s * k + c) % 4);
            const float cy = 3.6f - 0.7f * static_cast<float>((s * k + c) % 3);
            add_blob(a.data.data() + offset(a, s, c, 0, 0), h, w, cx, cy, 1.0f, 1.0f);
        }
    }
    return a;
}

inline Array4D uniform_random(int32_t n, int32_t k, int32_t h, int32_t w, unsigned seed,
                              float low, float high) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> draw(low, high);
    Array4D a = zeros(n, k, h, w);
    for (float& v : a.data) v = draw(engine);
    return a;
}

// Channels [first, first + count) of every sample.
inline Array4D channels(const Array4D& a, int32_t first, int32_t count) {
    Array4D part = zeros(a.N, count, a.H, a.W);
    for (int32_t n = 0; n < a.N; ++n) {
        for (int32_t k = 0; k < count; ++k) {
            for (int32_t y = 0; y < a.H; ++y) {
                for (int32_t x = 0; x < a.W; ++x) at(part, n, k, y, x) = at(a, n, first + k, y, x);
            }
        }
    }
    return part;
}

// Plane (n, k) as a batch of its own.
inline Array4D plane_of(const Array4D& a, int32_t n, int32_t k) {
    Array4D plane = zeros(1, 1, a.H, a.W);
    const auto first = a.data.begin() + static_cast<std::ptrdiff_t>(offset(a, n, k, 0, 0));
    std::copy(first, first + static_cast<std::ptrdiff_t>(plane.data.size()), plane.data.begin());
    return plane;
}

inline Array3D coords(int32_t n, int32_t k, std::vector<float> xy) {
    return Array3D{std::move(xy), n, k, 2};
}

struct Point {
    float x;
    float y;
};

inline Point point(const Array3D& preds, int32_t n, int32_t k) {
    const std::size_t i = (static_cast<std::size_t>(n) * preds.K + k) * preds.C;
    return {preds.data[i], preds.data[i + 1]};
}

inline float score(const Array3D& maxvals, int32_t n, int32_t k) {
    return maxvals.data[static_cast<std::size_t>(n) * maxvals.K + k];
}

// A decoding mode under the name users read, and the options that select it.
struct Mode {
    const char* name;
    DecodeOptions options;
};

// Every mode, in the order the documents list them.
inline const std::vector<Mode>& every_mode() {
    static const std::vector<Mode> modes = {
        {"default", {}},
        {"null", {.post_process = "null"}},
        {"megvii", {.post_process = "megvii"}},
        {"unbiased", {.post_process = "unbiased"}},
        {"dark-udp", {.use_udp = true}},
        {"combined-target", {.use_udp = true, .target_type = "CombinedTarget"}},
    };
    return modes;
}

// Scale 1 and center (100, 100) map heatmap pixel p to image coordinate 200 * p / W (plain) or
// 200 * p / (W - 1) (UDP): a factor of 25 on 8 x 8 plain and 9 x 9 UDP heatmaps.
inline constexpr CenterScale kFrameCenter{100.0f, 100.0f};
inline constexpr CenterScale kFrameScale{1.0f, 1.0f};

inline std::pair<Array3D, Array3D> decode(Array4D heatmaps, const DecodeOptions& options) {
    const CenterScaleList center(static_cast<std::size_t>(heatmaps.N), kFrameCenter);
    const CenterScaleList scale(static_cast<std::size_t>(heatmaps.N), kFrameScale);
    return keypoints_from_heatmaps(std::move(heatmaps), center, scale, options.unbiased,
                                   options.post_process, options.kernel,
                                   options.valid_radius_factor, options.use_udp,
                                   options.target_type);
}

}  // namespace peakwise::test
