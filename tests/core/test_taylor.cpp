// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <peakwise/keypoint_heatmap.hpp>

#include "builders.hpp"
#include "comparisons.hpp"
#include "references.hpp"

namespace peakwise::test {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A log-heatmap plane, v(x, y) at plane[y * width + x].
template <typename Value>
std::vector<float> log_plane(int32_t height, int32_t width, const Value& value) {
    return plane_from(height, width, value).data;
}

// Maximum at (4.25, 3.5); central differences are exact on it.
float paraboloid(int32_t x, int32_t y) {
    const float ex = static_cast<float>(x) - 4.25f;
    const float ey = static_cast<float>(y) - 3.5f;
    return -(ex * ex) - 2.0f * (ey * ey);
}

float saddle(int32_t x, int32_t y) {
    const float ex = static_cast<float>(x) - 4.25f;
    const float ey = static_cast<float>(y) - 3.5f;
    return ex * ex - 2.0f * (ey * ey);
}

struct TaylorCase {
    const char* name;
    std::vector<float> plane;  // 9 x 9
    Point start;
    Point expected;
};

TEST(TaylorInplace, OneNewtonStepOnTheLogHeatmap) {
    const std::vector<float> peak = log_plane(9, 9, paraboloid);
    std::vector<float> nan_in_stencil = peak;
    nan_in_stencil[4 * 9 + 5] = kNaN;
    std::vector<float> inf_in_stencil = peak;
    inf_in_stencil[3 * 9 + 4] = std::numeric_limits<float>::infinity();
    // Its determinant overflows to infinity, which makes the offsets NaN.
    const std::vector<float> near_float_limit =
        log_plane(9, 9, [](int32_t x, int32_t y) { return 2e37f * paraboloid(x, y); });
    const std::vector<float> floor_everywhere(81, std::log(1e-10f));
    const std::vector<float> ridge = log_plane(9, 9, [](int32_t, int32_t y) {
        const float ey = static_cast<float>(y) - 3.5f;
        return -2.0f * (ey * ey);
    });
    const std::vector<TaylorCase> cases = {
        {"from the nearest pixel", peak, {4, 4}, {4.25f, 3.5f}},
        {"an offset of more than two pixels in full", peak, {2, 2}, {4.25f, 3.5f}},
        {"saddle", log_plane(9, 9, saddle), {4, 4}, {4.25f, 3.5f}},
        // The offset (0.25, -0.5) of pixel (4, 4) goes onto the coordinates as passed.
        {"fractional start", peak, {4.7f, 4}, {4.7f + 0.25f, 3.5f}},
        {"fractional start near the last column", peak, {6.99f, 4}, {6.99f - 1.75f, 3.5f}},
        {"flat neighbourhood: det = 0", floor_everywhere, {4, 4}, {4, 4}},
        {"ridge without curvature along x: det = 0", ridge, {4, 4}, {4, 4}},
        // A step that would make a coordinate NaN or infinite is not taken.
        {"NaN in the stencil", nan_in_stencil, {4, 4}, {4, 4}},
        {"+inf in the stencil", inf_in_stencil, {4, 4}, {4, 4}},
        {"values near the float limit", near_float_limit, {4.5f, 4}, {4.5f, 4}},
        {"NaN coordinate", peak, {kNaN, 4}, {kNaN, 4}},
        {"coordinate beyond 32 bits", peak, {3e9f, 4}, {3e9f, 4}},
        {"(-1, -1)", peak, {-1, -1}, {-1, -1}},
        {"just left of column 2", peak, {1.99f, 4}, {1.99f, 4}},
        {"just above row 2", peak, {4, 1.99f}, {4, 1.99f}},
    };
    for (const TaylorCase& c : cases) {
        SCOPED_TRACE(c.name);
        float x = c.start.x;
        float y = c.start.y;
        taylor_inplace(c.plane, 9, 9, x, y);
        expect_same_bits_or_both_nan(x, c.expected.x);
        expect_same_bits_or_both_nan(y, c.expected.y);
    }
}

// Steps only from 2 <= x <= width - 3 and 2 <= y <= height - 3: the stencil reaches two pixels
// out. From every pixel in there the paraboloid's step lands exactly on its vertex.
TEST(TaylorInplace, NoStepWithinTwoPixelsOfABorder) {
    struct Size {
        int32_t height, width;
    };
    for (const Size size : {Size{9, 9}, Size{5, 5}, Size{4, 9}, Size{9, 4}, Size{1, 1}}) {
        const std::vector<float> plane = log_plane(size.height, size.width, paraboloid);
        for (int32_t py = -1; py <= size.height; ++py) {
            for (int32_t px = -1; px <= size.width; ++px) {
                SCOPED_TRACE(testing::Message() << size.height << " x " << size.width
                                                << " plane, from (" << px << ", " << py << ")");
                const bool inside = 2 <= px && px <= size.width - 3 && 2 <= py &&
                                    py <= size.height - 3;
                float x = static_cast<float>(px);
                float y = static_cast<float>(py);
                taylor_inplace(plane, size.height, size.width, x, y);
                EXPECT_EQ(x, inside ? 4.25f : static_cast<float>(px));
                EXPECT_EQ(y, inside ? 3.5f : static_cast<float>(py));
            }
        }
    }
}

TEST(TaylorInplace, RejectsAPlaneShorterThanItsSize) {
    struct ShortCase {
        int32_t height, width;
        std::size_t values;
    };
    // Also where the step would read nothing: a plane of one row or column is never stepped.
    for (const ShortCase& c : {ShortCase{9, 9, 80}, ShortCase{1, 5, 4}, ShortCase{5, 1, 0}}) {
        SCOPED_TRACE(testing::Message() << c.height << " x " << c.width << ", " << c.values);
        const std::vector<float> plane(c.values, 0.0f);
        float x = 0;
        float y = 0;
        EXPECT_THROW(taylor_inplace(plane, c.height, c.width, x, y), std::invalid_argument);
    }
}

// Through the driver: smoothing, logarithm, then the step, in heatmap pixels scaled by 25.
TEST(UnbiasedMode, RefinesOnTheLogOfTheSmoothedHeatmapAndKeepsTheRawScores) {
    struct Tolerance {
        int32_t kernel;
        float pixels;
    };
    // Blob 0 is centred at (2.3, 3.6), blob 1 at (3.2, 2.9), both with sigma 1: a Gaussian's
    // logarithm is a paraboloid, so with kernel 1 one step lands on the centre. Smoothing a
    // sampled Gaussian moves its centre a little.
    const Array4D heatmaps = blobs(1, 2, 8, 8);
    for (const Tolerance t : {Tolerance{1, 1e-4f}, Tolerance{3, 0.015f}, Tolerance{5, 0.015f}}) {
        SCOPED_TRACE("kernel " + std::to_string(t.kernel));
        const auto [preds, maxvals] = decode(heatmaps, DecodeOptions{false, "unbiased", t.kernel});
        EXPECT_NEAR(point(preds, 0, 0).x, 25 * 2.3f, 25 * t.pixels);
        EXPECT_NEAR(point(preds, 0, 0).y, 25 * 3.6f, 25 * t.pixels);
        EXPECT_NEAR(point(preds, 0, 1).x, 25 * 3.2f, 25 * t.pixels);
        EXPECT_NEAR(point(preds, 0, 1).y, 25 * 2.9f, 25 * t.pixels);
        expect_same_bits(maxvals.data, {at(heatmaps, 0, 0, 4, 2), at(heatmaps, 0, 1, 3, 3)});
    }
}

// Heatmap-sized batches of blobs and noise, against the long way (unbiased_reference).
TEST(UnbiasedMode, LargeBatchesMatchTheWholePlaneRefinement) {
    Array4D heatmaps = uniform_random(2, 17, 64, 48, 61, -0.05f, 0.05f);
    const Array4D peaks = blobs(2, 17, 64, 48);
    for (std::size_t i = 0; i < heatmaps.data.size(); ++i) heatmaps.data[i] += peaks.data[i];
    fill(heatmaps, 1, 5, -1.0f);  // a channel without a peak
    for (const int32_t kernel : {1, 3, 11}) {
        SCOPED_TRACE("kernel " + std::to_string(kernel));
        expect_same_bits(decode(heatmaps, DecodeOptions{false, "unbiased", kernel}).first,
                         unbiased_reference(heatmaps, kernel).first);
    }
}

TEST(UnbiasedMode, ValuesBelowTheFloorCountAsTheFloor) {
    // A peak of 1 with a right neighbour of 0.5; everything else lies below 1e-10.
    const std::vector<float> below_floor = {0.0f, -3.0f, 1e-11f,
                                            -std::numeric_limits<float>::infinity()};
    Array4D below = zeros(1, 1, 8, 8);
    Array4D floored = zeros(1, 1, 8, 8);
    for (std::size_t i = 0; i < below.data.size(); ++i) {
        below.data[i] = below_floor[i % below_floor.size()];
        floored.data[i] = 1e-10f;
    }
    for (Array4D* a : {&below, &floored}) {
        at(*a, 0, 0, 4, 4) = 1.0f;
        at(*a, 0, 0, 4, 5) = 0.5f;
    }
    // Kernel 1 leaves the values as they are.
    const auto [preds, maxvals] = decode(below, DecodeOptions{false, "unbiased", 1});
    const auto [floored_preds, floored_maxvals] =
        decode(floored, DecodeOptions{false, "unbiased", 1});
    expect_same_bits(preds, floored_preds);
    EXPECT_TRUE(std::isfinite(point(preds, 0, 0).x));
    EXPECT_GT(point(preds, 0, 0).x, 25 * 4.0f);
    EXPECT_EQ(point(preds, 0, 0).y, 25 * 4.0f);
}

}  // namespace
}  // namespace peakwise::test
