// Small builders and checks shared by the core's test files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "decode/keypoint_heatmap.hpp"

namespace peakwise::test {

inline Array4D zeros(int32_t n, int32_t k, int32_t h, int32_t w) {
    return Array4D{std::vector<float>(static_cast<std::size_t>(n) * k * h * w, 0.0f), n, k, h, w};
}

// "[N, K, H, W]", for naming a case.
inline std::string dims_of(const Array4D& a) {
    return "[" + std::to_string(a.N) + ", " + std::to_string(a.K) + ", " + std::to_string(a.H) +
           ", " + std::to_string(a.W) + "]";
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

// Gaussian blobs exp(-((x - cx)^2 + (y - cy)^2) / 2) with a sub-pixel centre that differs from
// plane to plane.
inline Array4D blobs(int32_t n, int32_t k, int32_t h, int32_t w) {
    Array4D a = zeros(n, k, h, w);
    for (int32_t s = 0; s < n; ++s) {
        for (int32_t c = 0; c < k; ++c) {
            const float cx = 2.3f + 0.9f * static_cast<float>((s * k + c) % 4);
            const float cy = 3.6f - 0.7f * static_cast<float>((s * k + c) % 3);
            for (int32_t y = 0; y < h; ++y) {
                for (int32_t x = 0; x < w; ++x) {
                    const float ex = static_cast<float>(x) - cx;
                    const float ey = static_cast<float>(y) - cy;
                    at(a, s, c, y, x) = std::exp(-(ex * ex + ey * ey) * 0.5f);
                }
            }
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

// The log-heatmap values one DARK-UDP step reads around its centre pixel.
struct LogStencil {
    float centre, right, left, below, above, below_right, above_left;
};

// The DARK-UDP Newton step written out from its formulas: central differences, a Hessian with
// the float epsilon on its diagonal, its determinant kept at 1e-15 or more in magnitude.
inline Point dark_udp_step(const LogStencil& v, Point start) {
    const float c = v.centre;
    const float dx = (v.right - v.left) * 0.5f;
    const float dy = (v.below - v.above) * 0.5f;
    const float dxx = (v.right - 2.0f * c) + v.left;
    const float dyy = (v.below - 2.0f * c) + v.above;
    const float dxy =
        (v.below_right - v.right - v.below + c + c - v.left - v.above + v.above_left) * 0.5f;
    const float a = dxx + 1.1920929e-07f;
    const float d = dyy + 1.1920929e-07f;
    float det = a * d - dxy * dxy;
    if (std::fabs(det) < 1e-15f) det = det >= 0 ? 1e-15f : -1e-15f;
    const float i_xx = d / det;
    const float i_yy = a / det;
    const float i_xy = (-dxy) / det;
    return {start.x - (i_xx * dx + i_xy * dy), start.y - (i_xy * dx + i_yy * dy)};
}

inline float score(const Array3D& maxvals, int32_t n, int32_t k) {
    return maxvals.data[static_cast<std::size_t>(n) * maxvals.K + k];
}

inline uint32_t bits(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Bit-for-bit equality, so that NaN equals NaN and -0 differs from +0.
inline void expect_same_bits(const std::vector<float>& actual, const std::vector<float>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_EQ(bits(actual[i]), bits(expected[i]))
            << "at " << i << ": " << actual[i] << " vs " << expected[i];
    }
}

inline void expect_same_bits(const Array3D& actual, const Array3D& expected) {
    EXPECT_EQ(actual.N, expected.N);
    EXPECT_EQ(actual.K, expected.K);
    EXPECT_EQ(actual.C, expected.C);
    expect_same_bits(actual.data, expected.data);
}

// Equality, with any NaN equal to any other.
inline void expect_same_value(float actual, float expected) {
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << actual;
    } else {
        EXPECT_EQ(actual, expected);
    }
}

inline void expect_dims(const Array3D& a, int32_t n, int32_t k, int32_t c) {
    EXPECT_EQ(a.N, n);
    EXPECT_EQ(a.K, k);
    EXPECT_EQ(a.C, c);
    EXPECT_EQ(a.data.size(), static_cast<std::size_t>(n) * k * c);
}

// The options of the driver, with the defaults the Python function gives them.
struct Options {
    bool unbiased = false;
    std::string post_process = "default";
    int32_t kernel = 11;
    float valid_radius_factor = 0.0546875f;
    bool use_udp = false;
    std::string target_type = "GaussianHeatmap";
};

// Scale 1 and center (100, 100) map heatmap pixel p to image coordinate 200 * p / W (plain) or
// 200 * p / (W - 1) (UDP): a factor of 25 on 8 x 8 plain and 9 x 9 UDP heatmaps.
inline constexpr CenterScale kFrameCenter{100.0f, 100.0f};
inline constexpr CenterScale kFrameScale{1.0f, 1.0f};

inline std::pair<Array3D, Array3D> decode(Array4D heatmaps, const Options& options) {
    const CenterScaleList center(static_cast<std::size_t>(heatmaps.N), kFrameCenter);
    const CenterScaleList scale(static_cast<std::size_t>(heatmaps.N), kFrameScale);
    return keypoints_from_heatmaps(std::move(heatmaps), center, scale, options.unbiased,
                                   options.post_process, options.kernel,
                                   options.valid_radius_factor, options.use_udp,
                                   options.target_type);
}

// The imaging library's smoothing of one plane where it lies, mirrored at the edges: the
// reference for the paths that smooth without a margin.
inline std::vector<float> mirrored_smoothing(const Array4D& a, int32_t n, int32_t k,
                                             int32_t ksize) {
    Array4D plane = plane_of(a, n, k);
    cv::Mat image(a.H, a.W, CV_32F, plane.data.data());
    cv::GaussianBlur(image, image, cv::Size(ksize, ksize), 0, 0, cv::BORDER_DEFAULT);
    return plane.data;
}

struct Peak {
    float value;
    int32_t index;
};

// Value by value from -inf: only a strictly greater value replaces the best, so the first of
// equal values wins and NaN never does.
inline Peak first_peak(const std::vector<float>& values) {
    Peak best{-std::numeric_limits<float>::infinity(), 0};
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] > best.value) best = {values[i], static_cast<int32_t>(i)};
    }
    return best;
}

// The pixel (column, row) of a peak in a plane `width` wide, or (-1, -1) unless it is above 0.
inline Point peak_pixel(const Peak& peak, int32_t width) {
    if (!(peak.value > 0)) return {-1, -1};
    return {static_cast<float>(peak.index % width), static_cast<float>(peak.index / width)};
}

// The plane smoothed as if zeros lay all around it: embedded in a zero margin of the kernel's
// radius, smoothed, cropped, then rescaled to the maximum it had before. The image is exactly the
// smoothing's own (W + 2r columns): the imaging library's last bits depend on an image's width,
// so a wider margin would change them.
inline std::vector<float> zero_surrounded_reference(const Array4D& plane, int32_t kernel) {
    const int32_t h = plane.H;
    const int32_t w = plane.W;
    const int32_t r = (kernel - 1) / 2;
    std::vector<float> values = plane.data;
    cv::Mat window_values(h, w, CV_32F, values.data());
    cv::Mat image = cv::Mat::zeros(h + 2 * r, w + 2 * r, CV_32F);
    const cv::Rect window(r, r, w, h);
    window_values.copyTo(image(window));
    cv::GaussianBlur(image, image, cv::Size(kernel, kernel), 0, 0, cv::BORDER_DEFAULT);
    const float before = first_peak(values).value;
    image(window).copyTo(window_values);
    const float after = first_peak(values).value;
    const float factor = after > 0 ? before / after : 1.0f;
    for (float& v : values) v *= factor;
    return values;
}

}  // namespace peakwise::test
