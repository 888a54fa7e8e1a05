// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <peakwise/keypoint_heatmap.hpp>

#include "decode/peak_search.hpp"
#include "builders.hpp"
#include "comparisons.hpp"

namespace peakwise::test {
namespace {

// Checks the peak search and the mapping of its coordinates back into the image, on tables of
// small inputs with known answers. The first group runs get_max_preds on planes and compares
// locations and scores, including planes that have no positive value, hold NaN or infinities, or
// have no pixels. The second runs transform_preds, which rewrites a flat vector of coordinates in
// place. Every test builds its own inputs and shares only constants and case types with the
// others, so they can run in any order.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct PeakCase {
    const char* name;
    // The outer vector is y and the inner one x, while the expected point is written x first: 6 in
    // {{1, 2, 3}, {4, 5, 6}} is at {2, 1}.
    std::vector<std::vector<float>> rows;
    Point expected;
    // The score is the plane's greatest value even where no location is reported: {{-3, -2}, {-7,
    // -2.5}} gives the point (-1, -1) but the score -2.
    float expected_score;
};

// Two rules meet here. A later value wins only if it is strictly greater, so ties go to the first
// in row-major order, and a location is reported only for a maximum above 0, otherwise (-1, -1).
TEST(GetMaxPreds, FindsFirstStrictlyGreatestValueOfEachPlane) {
    // The least float above 0: a threshold larger than 0, or arithmetic that flushes subnormals to
    // zero, would turn the expected (1, 1) into (-1, -1).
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
        // Compared by bits because -0.0f == 0.0f holds, so an ordinary comparison could not tell
        // which of two zeros became the score.
        expect_same_bits(score(maxvals, 0, 0), c.expected_score);
    }
}

TEST(GetMaxPreds, SearchesEverySampleAndChannelInItsOwnPlane) {
    Array4D heatmaps = zeros(2, 3, 4, 5);
    for (int32_t n = 0; n < 2; ++n) {
        // Each plane gets one peak with a value of its own, so a mix-up of samples or channels
        // shows. Sample 1, channel 2 holds 13 at row 3, column 1. The row k + n reaches at most 3,
        // the last of the four.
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

// Planes without pixels still get an entry each: 2 x 2 planes of 0 x 3 give four points of (-1,
// -1) and four scores of -inf. With no samples or no channels the results hold no values, and only
// their dims are checked.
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

// The peak search reads values by chunks of 256 and compares the chunks by an integer image of
// their greatest value: a plane whose first chunk holds one value and the rest another, for values
// one float step apart, finds the greater one, and the first of two that are equal as floats.
TEST(GetMaxPreds, ComparesChunksAsTheirValuesOrder) {
    // Also the plane's width, so that each row is exactly one chunk and the change of value falls
    // on a chunk boundary.
    constexpr int32_t kChunk = 256;
    // Negative floats need care in an integer comparison: their raw bit patterns grow as the
    // values fall, so this one's pattern is above that of -1.
    const float below_minus_one = std::nextafter(-1.0f, -2.0f);
    const float tiny = std::numeric_limits<float>::denorm_min();
    const float largest = std::numeric_limits<float>::max();
    struct ChunkCase {
        const char* name;
        float first, rest;
        float expected_score;
        // Row-major index in the plane: 0 is the start of the first chunk, 256 the start of the
        // second.
        int64_t expected_index;
    };
    const std::vector<ChunkCase> cases = {
        {"-1 after the float below it", below_minus_one, -1.0f, -1.0f, kChunk},
        {"-1 before the float below it", -1.0f, below_minus_one, -1.0f, 0},
        {"-0 after the least negative", -tiny, -0.0f, -0.0f, kChunk},
        {"-largest after -inf", -kInf, -largest, -largest, kChunk},
        {"-0 before +0", -0.0f, 0.0f, -0.0f, 0},
        {"+0 before -0", 0.0f, -0.0f, 0.0f, 0},
        {"+0 after -tiny", -tiny, 0.0f, 0.0f, kChunk},
        {"the least positive after +0", 0.0f, tiny, tiny, kChunk},
        {"2 after the float below it", std::nextafter(2.0f, 0.0f), 2.0f, 2.0f, kChunk},
    };
    for (const ChunkCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Three chunks: the second and third both hold the rest value, so when that one wins, the
        // tie between them must go to index 256 and not 512.
        Array4D plane = zeros(1, 1, 3, kChunk);
        std::fill(plane.data.begin(), plane.data.end(), c.rest);
        std::fill(plane.data.begin(), plane.data.begin() + kChunk, c.first);
        const auto [preds, maxvals] = get_max_preds(plane);
        expect_same_bits(score(maxvals, 0, 0), c.expected_score);
        // Only a positive maximum has a location in preds; index 256 becomes x = 0, y = 1. For the
        // other cases the index is checked through find_peak below.
        if (c.expected_score > 0) {
            EXPECT_EQ(point(preds, 0, 0).x, static_cast<float>(c.expected_index % kChunk));
            EXPECT_EQ(point(preds, 0, 0).y, static_cast<float>(c.expected_index / kChunk));
        }
        // find_peak reports the index whatever the sign of the maximum, which shows where ties
        // between zeros and negative values were decided.
        const peakwise::detail::Peak peak = peakwise::detail::find_peak(plane.data.data(), 3 * kChunk);
        EXPECT_EQ(peak.index, c.expected_index);
    }
}

// A wrapped product of 0 would agree with empty data, and so would a dim of 0 times a negative
// one. The check therefore has to look at each dim as well as at an exact product.
TEST(GetMaxPreds, RejectsDataThatDoesNotMatchTheDims) {
    struct MismatchCase {
        const char* name;
        Array4D heatmaps;
    };
    // The dims ask for 18 values and 17 remain.
    Array4D short_by_one = zeros(1, 2, 3, 3);
    short_by_one.data.pop_back();
    // Without data: the dims' product must be taken without wrapping around.
    const std::vector<MismatchCase> cases = {
        {"one value short", short_by_one},
        {"one value too many", Array4D{std::vector<float>(10), 1, 1, 3, 3}},
        {"2^64 values, which wrap to 0", Array4D{{}, 1, 1 << 22, 1 << 21, 1 << 21}},
        {"2^32 values, which wrap to 0 in 32 bits", Array4D{{}, 1, 1 << 16, 1 << 16, 1}},
        // Every partial product at most the data's size times the next dim, and the last one
        // wrapping to the data's own 1024 values.
        {"dims whose product wraps to the data's size",
         Array4D{std::vector<float>(1024), 1, 92, 1971340544, 2135942395}},
        {"a negative dim", Array4D{{}, 1, -1, 3, 3}},
        {"a negative dim and a zero one", Array4D{{}, 0, -2, 3, 3}},
    };
    for (const MismatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(get_max_preds(c.heatmaps), std::invalid_argument);
    }
}

struct TransformCase {
    const char* name;
    CenterScale center;
    CenterScale scale;
    // Width first, then height.
    OutputSize output_size;
    // Chooses the divisor of the extent: W - 1 and H - 1 when true, W and H when false.
    bool use_udp;
    Point in;
    Point expected;
};

// A scale of 1 spans 200 image pixels. Plain, x = 12 over a width of 50 gives 12 * 200 / 50 + 100
// - 100 = 48; under UDP, over a width of 41, it gives 12 * 200 / 40 + 100 - 100 = 60.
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
        // One point is its own pair whatever the stride, 0 included.
        for (const int32_t stride : {2, 0}) {
            SCOPED_TRACE(std::string(c.name) + ", stride " + std::to_string(stride));
            // Built anew for each stride, since the call overwrites the coordinates.
            std::vector<float> xy = {c.in.x, c.in.y};
            transform_preds(xy, 1, stride, c.center, c.scale, c.output_size, c.use_udp);
            EXPECT_EQ(xy[0], c.expected.x);
            EXPECT_EQ(xy[1], c.expected.y);
        }
    }
}

TEST(TransformPreds, TouchesOnlyTheStridedPairsOfTheFirstPoints) {
    const float marker = -7.5f;
    // With stride 3 the pairs start at 0 and 3. The markers would show a write between pairs, and
    // the last triple a third point being mapped, as (0, 0) would become (0, 50).
    std::vector<float> xyz = {12, 16, marker, 25, 20, marker, 0, 0, marker};
    transform_preds(xyz, 2, 3, {100, 150}, {1, 1}, {50, 40}, false);
    expect_same_bits(xyz, {48, 130, marker, 100, 150, marker, 0, 0, marker});
}

TEST(TransformPreds, NoPointsLeavesCoordsUnchanged) {
    struct NoPointsCase {
        // Zero and negative counts both mean that there is nothing to map, and the stride is then
        // not held against the vector's size.
        int32_t num_points;
        int32_t stride;
        std::vector<float> coords;
    };
    // No point reaches any value, whatever the stride and however few values there are.
    const std::vector<NoPointsCase> cases = {
        {0, 2, {12, 16}}, {-1, 2, {12, 16}}, {0, 0, {}}, {0, -3, {}}, {-5, 0, {}}, {0, 7, {1}},
    };
    for (const NoPointsCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.num_points << " points, stride " << c.stride << ", "
                                        << c.coords.size() << " values");
        std::vector<float> xy = c.coords;
        EXPECT_NO_THROW(transform_preds(xy, c.num_points, c.stride, {100, 150}, {1, 1}, {50, 40},
                                        false));
        expect_same_bits(xy, c.coords);
    }
}

TEST(TransformPreds, RejectsPointsBeyondTheVector) {
    std::vector<float> xy = {1, 2, 3};
    // Two points at stride 2 need four values; the second point's y would lie one past the end of
    // the three.
    EXPECT_THROW(transform_preds(xy, 2, 2, {0, 0}, {1, 1}, {4, 4}, false), std::invalid_argument);
    // A stride of -1 puts the second point's x one value before the vector.
    EXPECT_THROW(transform_preds(xy, 2, -1, {0, 0}, {1, 1}, {4, 4}, false), std::invalid_argument);
    // The first point fits in the vector and would have become (-50, 0), so unchanged values show
    // that the refusal comes before any write.
    expect_same_bits(xy, {1, 2, 3});
}

}  // namespace
}  // namespace peakwise::test
