// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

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

constexpr float kInf = std::numeric_limits<float>::infinity();

struct OffsetCase {
    const char* name;
    int32_t height;
    float valid_radius_factor;
    Point peak;
    Point offset;  // smoothed offset values at the peak pixel
    Point expected;
};

// Kernel 1: the offset maps keep their values and the heat channel (smoothed with 3) keeps its
// lone peak where it is.
TEST(CombinedTarget, MovesEachPeakByTheOffsetsAtItsPixelTimesTheValidRadius) {
    const std::vector<OffsetCase> cases = {
        // valid_radius = 64 * 0.0546875 = 3.5: an offset of 0.5 is 1.75 pixels.
        {"valid radius 3.5", 64, 0.0546875f, {3, 40}, {0.5f, -0.25f}, {4.75f, 39.125f}},
        {"valid radius from the height", 8, 0.5f, {3, 5}, {0.375f, -0.125f}, {4.5f, 4.5f}},
        {"factor 0", 64, 0.0f, {3, 40}, {0.5f, -0.25f}, {3, 40}},
        {"zero offsets", 64, 0.0546875f, {3, 40}, {0, 0}, {3, 40}},
        {"unbounded offsets", 64, 0.0546875f, {3, 40}, {100, -100}, {353, -310}},
        // Offsets that would make either coordinate NaN or infinite move neither.
        {"an infinite offset", 64, 0.0546875f, {3, 40}, {kInf, 0.5f}, {3, 40}},
        {"a NaN offset", 64, 0.0546875f, {3, 40}, {0.5f, std::nanf("")}, {3, 40}},
        {"an offset that overflows times the radius", 64, 0.0546875f, {3, 40}, {0.5f, -1e38f},
         {3, 40}},
    };
    for (const OffsetCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t width = 8;
        Array4D heatmaps = zeros(1, 3, c.height, width);
        const auto px = static_cast<int32_t>(c.peak.x);
        const auto py = static_cast<int32_t>(c.peak.y);
        for (int32_t y = 0; y < c.height; ++y) {
            for (int32_t x = 0; x < width; ++x) {
                // Values that differ from pixel to pixel, so a lookup elsewhere shows.
                at(heatmaps, 0, 1, y, x) = 0.01f * static_cast<float>(y * width + x + 1);
                at(heatmaps, 0, 2, y, x) = -0.02f * static_cast<float>(y * width + x + 1);
            }
        }
        at(heatmaps, 0, 0, py, px) = 1.0f;
        at(heatmaps, 0, 1, py, px) = c.offset.x;
        at(heatmaps, 0, 2, py, px) = c.offset.y;
        const auto [preds, maxvals] = decode_combined_target(heatmaps, 1, c.valid_radius_factor);
        expect_dims(preds, 1, 1, 2);
        expect_dims(maxvals, 1, 1, 1);
        EXPECT_EQ(point(preds, 0, 0).x, c.expected.x);
        EXPECT_EQ(point(preds, 0, 0).y, c.expected.y);
    }
}

TEST(CombinedTarget, SmoothsHeatWithTwiceTheKernelPlusOneAndOffsetsWithTheKernel) {
    Array4D heatmaps = uniform_random(1, 3, 8, 8, 21, -0.5f, 0.5f);
    fill(heatmaps, 0, 0, 0.0f);  // a heat channel with a lone peak
    at(heatmaps, 0, 0, 4, 3) = 2.0f;
    const int32_t kernel = 3;
    const std::vector<float> heat = mirrored_smoothing(heatmaps, 0, 0, 2 * kernel + 1);
    const std::vector<float> x_offsets = mirrored_smoothing(heatmaps, 0, 1, kernel);
    const std::vector<float> y_offsets = mirrored_smoothing(heatmaps, 0, 2, kernel);
    const float valid_radius = 8 * 0.25f;
    const auto [preds, maxvals] = decode_combined_target(heatmaps, kernel, 0.25f);
    EXPECT_EQ(point(preds, 0, 0).x, valid_radius * x_offsets[4 * 8 + 3] + 3);
    EXPECT_EQ(point(preds, 0, 0).y, valid_radius * y_offsets[4 * 8 + 3] + 4);
    // The smoothed height is not restored.
    EXPECT_EQ(score(maxvals, 0, 0), heat[4 * 8 + 3]);
    EXPECT_LT(score(maxvals, 0, 0), 2.0f);
}

TEST(CombinedTarget, EverySampleAndKeypointReadsItsOwnMaps) {
    // valid_radius 8 * 0.125 = 1. Offset maps hold 1 (x) and -1 (y) but at their own peak pixel.
    const int32_t samples = 2;
    const int32_t keypoints = 2;
    Array4D heatmaps = zeros(samples, 3 * keypoints, 8, 8);
    for (int32_t n = 0; n < samples; ++n) {
        for (int32_t j = 0; j < keypoints; ++j) {
            const int32_t m = n * keypoints + j;
            fill(heatmaps, n, 3 * j + 1, 1.0f);
            fill(heatmaps, n, 3 * j + 2, -1.0f);
            at(heatmaps, n, 3 * j, 2 + m, 5 - m) = 1.0f;
            at(heatmaps, n, 3 * j + 1, 2 + m, 5 - m) = 0.25f * static_cast<float>(m + 1);
            at(heatmaps, n, 3 * j + 2, 2 + m, 5 - m) = -0.125f * static_cast<float>(m + 1);
        }
    }
    const auto [preds, maxvals] = decode_combined_target(heatmaps, 1, 0.125f);
    expect_dims(preds, samples, keypoints, 2);
    for (int32_t n = 0; n < samples; ++n) {
        for (int32_t j = 0; j < keypoints; ++j) {
            SCOPED_TRACE(testing::Message() << "sample " << n << ", keypoint " << j);
            const int32_t m = n * keypoints + j;
            EXPECT_EQ(point(preds, n, j).x, static_cast<float>(5 - m) + 0.25f * (m + 1));
            EXPECT_EQ(point(preds, n, j).y, static_cast<float>(2 + m) - 0.125f * (m + 1));
        }
    }
}

// A keypoint without a positive peak is (-1, -1): its index trunc(x) + W * trunc(y) + m * H * W
// is negative for the first keypoint and otherwise falls on pixel (row H - 2, column W - 1) of
// the maps of keypoint m - 1.
TEST(CombinedTarget, MissesFollowTheLookupRule) {
    Array4D heatmaps = zeros(1, 6, 8, 8);
    at(heatmaps, 0, 1, 6, 7) = 0.25f;
    at(heatmaps, 0, 2, 6, 7) = 0.5f;
    fill(heatmaps, 0, 3, -1.0f);
    const auto [preds, maxvals] = decode_combined_target(heatmaps, 1, 0.125f);
    expect_same_bits(preds.data, {-1, -1, -0.75f, -0.5f});

    // In planes one row high the second keypoint's index is -1, before the lists: no lookup.
    Array4D row = zeros(1, 6, 1, 4);
    at(row, 0, 0, 0, 3) = 1.0f;
    fill(row, 0, 3, -1.0f);
    const auto [row_preds, row_maxvals] = decode_combined_target(row, 1, 0.125f);
    expect_same_bits(row_preds.data, {3, 0, -1, -1});
}

TEST(CombinedTarget, ChannelsBeyondTheLastTripleAreIgnored) {
    for (const int32_t channel_count : {4, 5}) {
        SCOPED_TRACE(testing::Message() << "K = " << channel_count);
        Array4D heatmaps = uniform_random(2, channel_count, 7, 6, 31, 0.0f, 1.0f);
        for (int32_t n = 0; n < 2; ++n) {
            for (int32_t k = 3; k < channel_count; ++k) at(heatmaps, n, k, 3, 3) = 1e6f;
        }
        const auto [preds, maxvals] = decode_combined_target(heatmaps, 3, 0.5f);
        const auto [prefix_preds, prefix_maxvals] =
            decode_combined_target(channels(heatmaps, 0, 3), 3, 0.5f);
        expect_same_bits(preds, prefix_preds);
        expect_same_bits(maxvals, prefix_maxvals);
    }
}

TEST(CombinedTarget, ShapesWithoutACompleteTripleOrWithoutPixels) {
    struct ShapeCase {
        Array4D heatmaps;
        int32_t keypoints;
    };
    const std::vector<ShapeCase> cases = {
        {zeros(2, 0, 4, 4), 0}, {zeros(2, 1, 4, 4), 0}, {zeros(2, 2, 4, 4), 0},
        {zeros(0, 6, 4, 4), 2}, {zeros(2, 3, 0, 4), 1}, {zeros(2, 6, 4, 0), 2},
    };
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(dims_of(c.heatmaps));
        const auto [preds, maxvals] = decode_combined_target(c.heatmaps, 11, 0.0546875f);
        expect_dims(preds, c.heatmaps.N, c.keypoints, 2);
        expect_dims(maxvals, c.heatmaps.N, c.keypoints, 1);
        for (const float v : preds.data) EXPECT_EQ(v, -1.0f);
        for (const float v : maxvals.data) EXPECT_EQ(v, -std::numeric_limits<float>::infinity());
    }
}

TEST(CombinedTarget, RejectsKernelsThatAreNotPositiveOddUpToTheMaximum) {
    for (const int32_t kernel : {0, 2, -1, -3, kMaxKernel + 2}) {
        for (const Array4D& heatmaps : {zeros(1, 3, 4, 4), zeros(1, 2, 4, 4), zeros(1, 3, 0, 4)}) {
            SCOPED_TRACE("kernel " + std::to_string(kernel) + " on " + dims_of(heatmaps));
            EXPECT_THROW(decode_combined_target(heatmaps, kernel, 0.0546875f),
                         std::invalid_argument);
        }
    }
}

// Fewer values than the dims say would be read past their end, more would be read as the wrong
// pixels.
TEST(CombinedTarget, RejectsDataThatDoesNotMatchTheDims) {
    Array4D short_by_one = zeros(1, 3, 4, 4);
    short_by_one.data.pop_back();
    Array4D one_too_many = zeros(1, 3, 4, 4);
    one_too_many.data.push_back(0.0f);
    for (const Array4D& heatmaps : {short_by_one, one_too_many}) {
        SCOPED_TRACE(std::to_string(heatmaps.data.size()) + " values for " + dims_of(heatmaps));
        EXPECT_THROW(decode_combined_target(heatmaps, 3, 0.0546875f), std::invalid_argument);
    }
}

// Heatmap-sized batches, where smoothing only the rows read pays off, against the long way
// (combined_target_reference). Some heat channels hold no positive value, so their keypoints take
// the lookup rule of misses.
TEST(CombinedTarget, LargeBatchesMatchTheWholePlaneDecoding) {
    Array4D heatmaps = uniform_random(2, 3 * 17, 64, 48, 51, -1.0f, 1.0f);
    for (int32_t j = 0; j < 17; j += 4) fill(heatmaps, 1, 3 * j, -0.5f);
    for (const int32_t kernel : {1, 3, 11}) {
        SCOPED_TRACE("kernel " + std::to_string(kernel));
        const auto [preds, maxvals] = decode_combined_target(heatmaps, kernel, 0.0546875f);
        const auto [expected_preds, expected_maxvals] =
            combined_target_reference(heatmaps, kernel, 0.0546875f);
        expect_same_bits(preds, expected_preds, "preds");
        expect_same_bits(maxvals, expected_maxvals, "maxvals");
    }
}

// Through the driver, on 9 x 9 heatmaps, where the UDP transform scales by 25.
TEST(CombinedTargetMode, TransformsTheOffsetPeaksOfEveryTriple) {
    for (const int32_t channel_count : {3, 4}) {
        SCOPED_TRACE(testing::Message() << "K = " << channel_count);
        Array4D heatmaps = zeros(1, channel_count, 9, 9);
        at(heatmaps, 0, 0, 4, 4) = 1.0f;
        at(heatmaps, 0, 1, 4, 4) = 0.5f;
        at(heatmaps, 0, 2, 4, 4) = -0.25f;
        DecodeOptions options;
        options.use_udp = true;
        options.target_type = "CombinedTarget";
        options.kernel = 1;
        options.valid_radius_factor = 0.5f;
        const auto [preds, maxvals] = decode(heatmaps, options);
        // valid_radius 4.5: (4 + 2.25, 4 - 1.125) in heatmap pixels.
        expect_same_bits(preds, coords(1, 1, {25 * 6.25f, 25 * 2.875f}));
        expect_same_bits(maxvals.data, {mirrored_smoothing(heatmaps, 0, 0, 3)[4 * 9 + 4]});
    }
}

}  // namespace
}  // namespace peakwise::test
