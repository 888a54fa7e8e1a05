#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "decode/keypoint_heatmap.hpp"
#include "builders.hpp"
#include "comparisons.hpp"

namespace peakwise::test {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct PeakCase {
    const char* name;
    std::vector<std::vector<float>> rows;
    Point expected;
    float expected_score;
};

TEST(GetMaxPreds, FindsFirstStrictlyGreatestValueOfEachPlane) {
    const float tiny = std::numeric_limits<float>::denorm_min();
    const std::vector<PeakCase> cases = {
        {"tie in one row: left wins", {{0, 0, 0}, {0, 5, 5}}, {1, 1}, 5},
        {"tie across rows: upper wins", {{0, 0, 5}, {5, 0, 0}}, {2, 0}, 5},
        {"column from the index modulo W", {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 3}, {0, 0, 0, 0, 0}},
         {4, 1}, 3},
        {"last pixel of a non-square plane", {{1, 2, 3}, {4, 5, 6}}, {2, 1}, 6},
        {"all zeros", {{0, 0}, {0, 0}}, {-1, -1}, 0},
        {"all negative keeps the largest as score", {{-3, -2}, {-7, -2.5f}}, {-1, -1}, -2},
        {"smallest positive value is a peak", {{0, 0}, {0, tiny}}, {1, 1}, tiny},
        {"NaN is skipped", {{kNaN, 2}, {1, kNaN}}, {1, 0}, 2},
        {"only NaN", {{kNaN, kNaN}}, {-1, -1}, -kInf},
        {"only -inf", {{-kInf, -kInf}}, {-1, -1}, -kInf},
        {"first +inf", {{1, kInf}, {kInf, 2}}, {1, 0}, kInf},
        {"NaN of either sign is skipped", {{-kNaN, 0.5f}, {kNaN, 0.25f}}, {1, 0}, 0.5f},
        {"-0 before +0: the first zero is the score", {{-0.0f, 0.0f}}, {-1, -1}, -0.0f},
        {"+0 before -0", {{0.0f, -0.0f}}, {-1, -1}, 0.0f},
    };
    for (const PeakCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [preds, maxvals] = get_max_preds(single_plane(c.rows));
        expect_dims(preds, 1, 1, 2);
        expect_dims(maxvals, 1, 1, 1);
        EXPECT_EQ(point(preds, 0, 0).x, c.expected.x);
        EXPECT_EQ(point(preds, 0, 0).y, c.expected.y);
        expect_same_bits(score(maxvals, 0, 0), c.expected_score);
    }
}

TEST(GetMaxPreds, SearchesEverySampleAndChannelInItsOwnPlane) {
    Array4D heatmaps = zeros(2, 3, 4, 5);
    for (int32_t n = 0; n < 2; ++n) {
        for (int32_t k = 0; k < 3; ++k) at(heatmaps, n, k, k + n, 4 - k - n) = 10.0f * n + k + 1;
    }
    const auto [preds, maxvals] = get_max_preds(heatmaps);
    expect_dims(preds, 2, 3, 2);
    expect_dims(maxvals, 2, 3, 1);
    for (int32_t n = 0; n < 2; ++n) {
        for (int32_t k = 0; k < 3; ++k) {
            SCOPED_TRACE("sample " + std::to_string(n) + ", channel " + std::to_string(k));
            EXPECT_EQ(point(preds, n, k).x, static_cast<float>(4 - k - n));
            EXPECT_EQ(point(preds, n, k).y, static_cast<float>(k + n));
            EXPECT_EQ(score(maxvals, n, k), 10.0f * n + k + 1);
        }
    }
}

TEST(GetMaxPreds, EmptyShapes) {
    for (const Array4D& empty :
         {zeros(2, 2, 0, 3), zeros(2, 2, 3, 0), zeros(0, 4, 3, 3), zeros(3, 0, 3, 3)}) {
        SCOPED_TRACE(dims_of(empty));
        const auto [preds, maxvals] = get_max_preds(empty);
        expect_dims(preds, empty.N, empty.K, 2);
        expect_dims(maxvals, empty.N, empty.K, 1);
        for (const float v : preds.data) EXPECT_EQ(v, -1.0f);
        for (const float v : maxvals.data) EXPECT_EQ(v, -kInf);
    }
}

TEST(GetMaxPreds, RejectsDataThatDoesNotMatchTheDims) {
    Array4D heatmaps = zeros(1, 2, 3, 3);
    heatmaps.data.pop_back();
    EXPECT_THROW(get_max_preds(heatmaps), std::invalid_argument);
}

struct TransformCase {
    const char* name;
    CenterScale center;
    CenterScale scale;
    OutputSize output_size;
    bool use_udp;
    Point in;
    Point expected;
};

TEST(TransformPreds, MapsHeatmapPixelsIntoTheImage) {
    const std::vector<TransformCase> cases = {
        {"plain origin", {100, 150}, {1, 1}, {50, 40}, false, {0, 0}, {0, 50}},
        {"plain inside", {100, 150}, {1, 1}, {50, 40}, false, {12, 16}, {48, 130}},
        {"plain centre", {100, 150}, {1, 1}, {50, 40}, false, {25, 20}, {100, 150}},
        {"plain (-1, -1) like any point", {100, 150}, {1, 1}, {50, 40}, false, {-1, -1}, {-4, 45}},
        {"udp origin", {100, 150}, {1, 1}, {41, 51}, true, {0, 0}, {0, 50}},
        {"udp inside", {100, 150}, {1, 1}, {41, 51}, true, {12, 16}, {60, 114}},
        {"udp centre", {100, 150}, {1, 1}, {41, 51}, true, {20, 25}, {100, 150}},
        {"udp last pixel", {100, 150}, {1, 1}, {41, 51}, true, {40, 50}, {200, 250}},
        // One pixel spans nothing under UDP (the divisor W - 1 is 0): that axis is the centre.
        {"udp one pixel wide", {100, 150}, {1, 1}, {1, 51}, true, {0, 16}, {100, 114}},
        {"udp one pixel high", {100, 150}, {1, 1}, {41, 1}, true, {12, 0}, {60, 150}},
        {"udp one pixel, any point", {100, 150}, {1, 1}, {1, 1}, true, {-1, 7.5f}, {100, 150}},
        {"plain one pixel wide as usual", {100, 150}, {1, 1}, {1, 40}, false, {0, 16}, {0, 130}},
        // No pixel at all keeps the formula: the divisor W - 1 is -1.
        {"udp no pixel wide", {100, 150}, {1, 1}, {0, 51}, true, {-1, -1}, {200, 46}},
        {"scale differs per axis", {10, 20}, {0.5f, 2}, {50, 40}, false, {12, 16}, {-16, -20}},
        // (5 + 1e8) rounds up to 100000008 before the half extent goes: 99999904, where
        // 5 + (1e8 - 100) would give 99999912.
        {"center added before the half extent", {1e8f, 0}, {1, 1}, {200, 200}, false, {5, 0},
         {99999904.0f, -100}},
        // 16777217 converts to 16777216 before the 1 is subtracted; subtracting first would give
        // the divisor 16777216 and x = 99.99998.
        {"udp subtracts after the conversion", {0, 0}, {1, 1}, {16777217, 41}, true,
         {16777215, 0}, {100, -100}},
    };
    for (const TransformCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> xy = {c.in.x, c.in.y};
        transform_preds(xy, 1, 2, c.center, c.scale, c.output_size, c.use_udp);
        EXPECT_EQ(xy[0], c.expected.x);
        EXPECT_EQ(xy[1], c.expected.y);
    }
}

TEST(TransformPreds, TouchesOnlyTheStridedPairsOfTheFirstPoints) {
    const float marker = -7.5f;
    std::vector<float> xyz = {12, 16, marker, 25, 20, marker, 0, 0, marker};
    transform_preds(xyz, 2, 3, {100, 150}, {1, 1}, {50, 40}, false);
    expect_same_bits(xyz, {48, 130, marker, 100, 150, marker, 0, 0, marker});
}

TEST(TransformPreds, NoPointsLeavesCoordsUnchanged) {
    for (const int32_t num_points : {0, -1}) {
        SCOPED_TRACE(num_points);
        std::vector<float> xy = {12, 16};
        transform_preds(xy, num_points, 2, {100, 150}, {1, 1}, {50, 40}, false);
        expect_same_bits(xy, {12, 16});
    }
}

TEST(TransformPreds, RejectsPointsBeyondTheVector) {
    std::vector<float> xy = {1, 2, 3};
    EXPECT_THROW(transform_preds(xy, 2, 2, {0, 0}, {1, 1}, {4, 4}, false), std::invalid_argument);
}

}  // namespace
}  // namespace peakwise::test
