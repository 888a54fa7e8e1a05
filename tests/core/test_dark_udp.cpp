// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <peakwise/keypoint_heatmap.hpp>

#include "builders.hpp"
#include "comparisons.hpp"
#include "references.hpp"

namespace peakwise::test {
namespace {

// The column comes first, as in a point's (x, y), while at() takes the row before the column. Code
// that passes a Pixel to at() has to swap the two.
struct Pixel {
    int32_t column, row;
};

// The seven log-heatmap values a step reads, named by the heatmap pixel each one comes from.
struct Stencil {
    // The order matches the arguments of dark_udp_step and the brace lists in the cases, so
    // reordering the members would silently give each value another role. Only two diagonal
    // neighbours take part; the above-right and below-left pixels are not read.
    Pixel centre, right, left, below, above, below_right, above_left;
};

// The step from the smoothed values at the seven stencil pixels.
Point expected_step(const std::vector<float>& smoothed, int32_t width, const Stencil& s,
                    Point start) {
    // Logs are taken after smoothing, one value at a time. Nothing is clamped here, so the stencil
    // must already name pixels inside the plane.
    const auto log_at = [&](Pixel p) {
        return udp_log(smoothed[static_cast<std::size_t>(p.row * width + p.column)]);
    };
    return dark_udp_step({log_at(s.centre), log_at(s.right), log_at(s.left), log_at(s.below),
                          log_at(s.above), log_at(s.below_right), log_at(s.above_left)},
                         start);
}

// 4 rows, 5 columns of distinct values, one below the clipping range and one above it.
Array4D stencil_fixture() {
    // The values differ at all 20 pixels, so reading a wrong neighbour changes the expected step;
    // pixel (2, 1), for example, holds 0.5 + 1.4 + 0.3 + 0.22 = 2.42.
    Array4D a = plane_from(4, 5, [](int32_t x, int32_t y) {
        const float fx = static_cast<float>(x);
        const float fy = static_cast<float>(y);
        return 0.5f + 0.7f * fx + 0.3f * fy + 0.11f * fx * fy;
    });
    // The two out-of-range values sit in opposite corners, the first pixel and the last one (row
    // 3, column 4), where the corner cases read them several times over.
    at(a, 0, 0, 0, 0) = 0.0001f;
    at(a, 0, 0, 3, 4) = 80.0f;
    return a;
}

// The stencil is written out by hand as the pixels left after clamping, so the test does not
// repeat the clamping arithmetic it checks.
struct StencilCase {
    const char* name;
    Point start;
    Stencil stencil;
};

// The start is cut to a whole pixel and clamped into the plane first, and the neighbours are then
// taken around that clamped centre and clamped in turn. For (7.5, -3.2) the centre is (4, 0), so
// the value below comes from row 1; neighbours taken around the unclamped row -3 would all land on
// row 0. The step is still added to the start as given, not to the clamped pixel.
TEST(PostDarkUdp, StencilReadsTheReplicatedBorderAroundTheClampedCentre) {
    const std::vector<StencilCase> cases = {
        {"inside", {2, 1}, {{2, 1}, {3, 1}, {1, 1}, {2, 2}, {2, 0}, {3, 2}, {1, 0}}},
        {"fractional, step from the value read", {2.7f, 1.2f},
         {{2, 1}, {3, 1}, {1, 1}, {2, 2}, {2, 0}, {3, 2}, {1, 0}}},
        {"(-1, -1) centred on pixel (0, 0)", {-1, -1},
         {{0, 0}, {1, 0}, {0, 0}, {0, 1}, {0, 0}, {1, 1}, {0, 0}}},
        {"first column", {0, 2}, {{0, 2}, {1, 2}, {0, 2}, {0, 3}, {0, 1}, {1, 3}, {0, 1}}},
        // The right neighbour repeats the centre: dx = (c - left) * 0.5.
        {"last column", {4, 2}, {{4, 2}, {4, 2}, {3, 2}, {4, 3}, {4, 1}, {4, 3}, {3, 1}}},
        {"last row", {1, 3}, {{1, 3}, {2, 3}, {0, 3}, {1, 3}, {1, 2}, {2, 3}, {0, 2}}},
        {"last corner", {4, 3}, {{4, 3}, {4, 3}, {3, 3}, {4, 3}, {4, 2}, {4, 3}, {3, 2}}},
        {"outside: right of and above the heatmap", {7.5f, -3.2f},
         {{4, 0}, {4, 0}, {3, 0}, {4, 1}, {4, 0}, {4, 1}, {3, 0}}},
        {"beyond 32 bits", {1e20f, 1}, {{4, 1}, {4, 1}, {3, 1}, {4, 2}, {4, 0}, {4, 2}, {3, 0}}},
        // 2^31 is the first float that no 32-bit index holds; -2^31 still fits.
        {"at 2^31", {2147483648.0f, 1}, {{4, 1}, {4, 1}, {3, 1}, {4, 2}, {4, 0}, {4, 2}, {3, 0}}},
        {"at -2^31", {-2147483648.0f, 1},
         {{0, 1}, {1, 1}, {0, 1}, {0, 2}, {0, 0}, {1, 2}, {0, 0}}},
        {"one float below -2^31", {-2147483904.0f, 1},
         {{0, 1}, {1, 1}, {0, 1}, {0, 2}, {0, 0}, {1, 2}, {0, 0}}},
    };
    const Array4D heatmaps = stencil_fixture();
    // Kernel 1 feeds the raw values to the logs, clipped corners included. Kernel 11 reaches 5
    // pixels to each side, more than the 4 rows there are, so mirroring once is not enough to get
    // back inside the plane.
    for (const int32_t kernel : {1, 3, 11}) {
        // Smoothed in place, mirrored at the edges and not rescaled.
        const std::vector<float> smoothed = mirrored_smoothing(heatmaps, 0, 0, kernel);
        for (const StencilCase& c : cases) {
            SCOPED_TRACE(testing::Message() << "kernel " << kernel << ", " << c.name);
            const Array3D refined =
                post_dark_udp(coords(1, 1, {c.start.x, c.start.y}), heatmaps, kernel);
            const Point expected = expected_step(smoothed, 5, c.stencil, c.start);
            expect_same_bits(point(refined, 0, 0).x, expected.x);
            expect_same_bits(point(refined, 0, 0).y, expected.y);
        }
    }
}

// The float `steps` representable values above 1 (below it for negative steps).
float floats_from_one(int32_t steps) {
    float v = 1.0f;
    // The second argument of nextafter only sets the direction. Floats just below 1 lie half as
    // far apart as those just above it, so -4 steps cover the same distance as 2 steps up.
    for (int32_t i = 0; i < std::abs(steps); ++i) v = std::nextafter(v, steps > 0 ? 2.0f : 0.0f);
    return v;
}

// Stencils a few float steps from flat, where a * d - dxy^2 falls below 1e-15 in magnitude: the
// divisor becomes 1e-15 with the determinant's sign (+ for 0), and the step spans many pixels.
TEST(PostDarkUdp, NearSingularHessianKeepsTheSignOfItsDeterminant) {
    struct NearSingularCase {
        const char* name;
        // Float steps from 1 of the centre, right, left, below, above, below-right and
        // above-left values.
        std::array<int32_t, 7> steps;
    };
    const std::vector<NearSingularCase> cases = {
        {"small negative determinant", {3, 2, 3, 0, -4, -4, -2}},
        {"small positive determinant", {1, -2, 0, 1, -1, 2, -5}},
        {"zero determinant", {3, 4, 4, 5, 3, 4, 0}},
    };
    // In a 3 x 3 plane centred on (1, 1) all seven pixels exist, so clamping plays no part in
    // these cases.
    const Stencil around_centre{{1, 1}, {2, 1}, {0, 1}, {1, 2}, {1, 0}, {2, 2}, {0, 0}};
    for (const NearSingularCase& c : cases) {
        SCOPED_TRACE(c.name);
        Array4D heatmaps = zeros(1, 1, 3, 3);
        // The two corners outside the stencil keep this 1.
        fill(heatmaps, 0, 0, 1.0f);
        const Stencil& s = around_centre;
        // This order has to follow the order of the steps array, because the loop below pairs the
        // two by index.
        const std::array<Pixel, 7> pixels = {s.centre, s.right,       s.left,      s.below,
                                             s.above,  s.below_right, s.above_left};
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            at(heatmaps, 0, 0, pixels[i].row, pixels[i].column) = floats_from_one(c.steps[i]);
        }
        const Array3D refined = post_dark_udp(coords(1, 1, {1, 1}), heatmaps, 1);
        // With kernel 1 the smoothed plane is the heatmap itself, so its data can be passed on
        // directly.
        const Point expected = expected_step(heatmaps.data, 3, around_centre, {1, 1});
        expect_same_bits(point(refined, 0, 0).x, expected.x);
        expect_same_bits(point(refined, 0, 0).y, expected.y);
        // Shows that the case really is near singular: if the step were short, the comparisons
        // above could agree without the guarded divisor having had an effect.
        EXPECT_GT(std::fabs(point(refined, 0, 0).x - 1) + std::fabs(point(refined, 0, 0).y - 1),
                  10.0f);
    }
}

// A NaN that reaches the stencil makes the step NaN, and a step that is not finite is not taken:
// the keypoint keeps the coordinates it had, as a channel of NaN keeps the peak search's (-1, -1).
TEST(PostDarkUdp, AStepThatIsNotFiniteIsNotTaken) {
    struct NanCase {
        const char* name;
        Pixel nan_at;
        Point start;
    };
    // The last case starts outside the plane, yet its centre clamps to pixel (0, 0), so the NaN is
    // read as the centre and also as the left, above and above-left values.
    const std::vector<NanCase> cases = {
        {"NaN at the centre", {1, 1}, {1.25f, 1.5f}},
        {"NaN at the right neighbour", {2, 1}, {1, 1}},
        {"NaN at the above-left neighbour", {0, 0}, {1, 1}},
        {"(-1, -1) beside a NaN at pixel (0, 0)", {0, 0}, {-1, -1}},
    };
    for (const NanCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture for each case, so the NaN of an earlier case does not linger.
        Array4D heatmaps = stencil_fixture();
        at(heatmaps, 0, 0, c.nan_at.row, c.nan_at.column) = std::nanf("");
        // Kernel 1 keeps the NaN at its one pixel; a wider kernel would spread it to the
        // neighbours, and the cases would no longer tell the stencil positions apart.
        const Array3D refined = post_dark_udp(coords(1, 1, {c.start.x, c.start.y}), heatmaps, 1);
        EXPECT_EQ(bits(point(refined, 0, 0).x), bits(c.start.x));
        EXPECT_EQ(bits(point(refined, 0, 0).y), bits(c.start.y));
    }
    Array4D all_nan = zeros(1, 1, 4, 5);
    fill(all_nan, 0, 0, std::nanf(""));
    const Array3D refined = post_dark_udp(coords(1, 1, {-1, -1}), all_nan, 3);
    EXPECT_EQ(point(refined, 0, 0).x, -1.0f);
    EXPECT_EQ(point(refined, 0, 0).y, -1.0f);
}

// Where all seven values are clipped alike the derivatives vanish; det = epsilon^2 stays above
// the guard and the step is exactly 0.
TEST(PostDarkUdp, FlatStencilLeavesTheKeypointExactly) {
    // Six (x, y) pairs, one for each channel: inside, fractional, missing, first corner, last
    // corner (5, 4) of the 5 x 6 plane, and outside.
    const std::vector<float> xy = {3, 2, 3.7f, 2.2f, -1, -1, 0, 0, 5, 4, 20, -4};
    // One level lies below the clipping range and one above it, so all the logs are equal even if
    // smoothing rounds the values slightly.
    for (const float level : {0.0f, 100.0f}) {
        SCOPED_TRACE(level);
        Array4D heatmaps = zeros(1, 6, 5, 6);
        for (float& v : heatmaps.data) v = level;
        expect_same_bits(post_dark_udp(coords(1, 6, xy), heatmaps, 3).data, xy);
    }
}

// The log is -0.5 * ex^2 - 0.25 * ey^2, for which central differences are exact. At (3, 3), ex =
// -0.4 and ey = 0.3: the slopes are 0.4 and -0.15, the curvatures -1 and -0.5, so the step is
// (0.4, -0.3) and ends on (3.4, 2.7). Kernel 1 matters, since smoothing would change the shape of
// the log.
TEST(PostDarkUdp, KernelOneOnTheExponentialOfAQuadraticMovesOntoItsVertex) {
    const Array4D heatmaps = plane_from(7, 7, [](int32_t x, int32_t y) {
        const float ex = static_cast<float>(x) - 3.4f;
        const float ey = static_cast<float>(y) - 2.7f;
        return std::exp(-0.5f * ex * ex - 0.25f * ey * ey);
    });
    const Array3D refined = post_dark_udp(coords(1, 1, {3, 3}), heatmaps, 1);
    EXPECT_NEAR(point(refined, 0, 0).x, 3.4f, 1e-4f);
    EXPECT_NEAR(point(refined, 0, 0).y, 2.7f, 1e-4f);
}

// A heatmap batch of 1 is shared by the whole coordinate batch, so the result must equal that of a
// batch with the sample written out three times.
TEST(PostDarkUdp, OneHeatmapSampleServesEveryCoordinateSample) {
    const Array4D shared = uniform_random(1, 2, 6, 7, 11, 0.0f, 2.0f);
    const Array3D xy = coords(3, 2, {2, 1, 4, 3, 5, 0, 1.5f, 2.5f, 2, 1, 4, 3});
    Array4D repeated = zeros(3, 2, 6, 7);
    for (std::size_t i = 0; i < repeated.data.size(); ++i) {
        // One sample holds 2 * 6 * 7 = 84 values and samples follow each other in the data, so
        // index 84 wraps to 0 and starts the next copy.
        repeated.data[i] = shared.data[i % shared.data.size()];
    }
    const Array3D refined = post_dark_udp(xy, shared, 3);
    expect_same_bits(refined, post_dark_udp(xy, repeated, 3));
    // Samples 0 and 2 start from the same coordinates.
    const std::vector<float> first(refined.data.begin(), refined.data.begin() + 4);
    // Each sample holds 2 keypoints of 2 values, so sample 2 starts at value 8.
    const std::vector<float> last(refined.data.begin() + 8, refined.data.end());
    expect_same_bits(last, first);
    // Without this, a refinement that returned its input would pass all the checks above.
    EXPECT_NE(bits(refined.data[0]), bits(xy.data[0]));
}

// Both samples start from the same point, so a difference between their results can only come from
// the heatmaps.
TEST(PostDarkUdp, EachCoordinateSampleUsesItsOwnHeatmapSample) {
    const Array4D heatmaps = uniform_random(2, 1, 6, 7, 12, 0.0f, 2.0f);
    const Array3D refined = post_dark_udp(coords(2, 1, {3, 2, 3, 2}), heatmaps, 3);
    for (int32_t n = 0; n < 2; ++n) {
        SCOPED_TRACE(n);
        const Array3D alone = post_dark_udp(coords(1, 1, {3, 2}), plane_of(heatmaps, n, 0), 3);
        expect_same_bits(point(refined, n, 0).x, point(alone, 0, 0).x);
        expect_same_bits(point(refined, n, 0).y, point(alone, 0, 0).y);
    }
    // Proves that the two heatmaps give different steps; otherwise reading sample 0 twice could go
    // unnoticed.
    EXPECT_NE(point(refined, 0, 0).x, point(refined, 1, 0).x);
}

// Only the first two of the C values are coordinates. With C = 3 they must move just as a plain
// pair does, while the third keeps its bits.
TEST(PostDarkUdp, LeavesFurtherValuesOfAKeypointAlone) {
    const Array4D heatmaps = stencil_fixture();
    const Array3D refined = post_dark_udp(Array3D{{2, 1, -9.5f}, 1, 1, 3}, heatmaps, 3);
    const Array3D pair = post_dark_udp(coords(1, 1, {2, 1}), heatmaps, 3);
    expect_same_bits(refined.data, {pair.data[0], pair.data[1], -9.5f});
}

// The batch and channel counts agree in each case, so these inputs are valid and must not throw.
// Where there are keypoints but no pixels, the coordinates come back bit for bit, fractional ones
// included.
TEST(PostDarkUdp, EmptyInputsComeBackUnrefined) {
    struct EmptyCase {
        const char* name;
        Array3D coords;
        Array4D heatmaps;
    };
    const std::vector<EmptyCase> cases = {
        {"no coordinate samples", coords(0, 2, {}), zeros(1, 2, 4, 4)},
        {"no samples at all", coords(0, 2, {}), zeros(0, 2, 4, 4)},
        {"no channels", coords(2, 0, {}), zeros(2, 0, 4, 4)},
        {"no rows", coords(2, 1, {-1, -1, 1.5f, 2}), zeros(2, 1, 0, 4)},
        {"no columns", coords(1, 2, {-1, -1, 3, 0.5f}), zeros(1, 2, 4, 0)},
    };
    for (const EmptyCase& c : cases) {
        SCOPED_TRACE(c.name);
        expect_same_bits(post_dark_udp(c.coords, c.heatmaps, 3), c.coords);
    }
}

TEST(PostDarkUdp, RejectsMismatchedArraysAndBadKernels) {
    struct RejectedCase {
        const char* name;
        Array3D coords;
        Array4D heatmaps;
        int32_t kernel;
    };
    // Six values fill both 3 x 1 x 2 and 1 x 3 x 2, so the cases that use them fail on the batch
    // or channel count and not on the data size.
    const std::vector<float> three_pairs = {1, 1, 2, 2, 3, 3};
    const std::vector<RejectedCase> cases = {
        {"heatmap batch neither 1 nor the coordinate batch", coords(3, 1, three_pairs),
         zeros(2, 1, 4, 4), 3},
        {"no heatmap sample for one coordinate sample", coords(1, 1, {1, 1}), zeros(0, 1, 4, 4),
         3},
        {"more heatmap samples than coordinate samples", coords(1, 1, {1, 1}), zeros(3, 1, 4, 4),
         3},
        {"channel counts differ", coords(1, 3, three_pairs), zeros(1, 2, 4, 4), 3},
        {"one value per keypoint", Array3D{{1, 2}, 1, 2, 1}, zeros(1, 2, 4, 4), 3},
        {"coordinates short of N*K*C values", Array3D{{1}, 1, 1, 2}, zeros(1, 1, 4, 4), 3},
        {"coordinates beyond N*K*C values", Array3D{{1, 1, 2}, 1, 1, 2}, zeros(1, 1, 4, 4), 3},
        {"kernel 0", coords(1, 1, {1, 1}), zeros(1, 1, 4, 4), 0},
        {"even kernel", coords(1, 1, {1, 1}), zeros(1, 1, 4, 4), 2},
        {"negative kernel", coords(1, 1, {1, 1}), zeros(1, 1, 4, 4), -1},
        {"kernel above the maximum", coords(1, 1, {1, 1}), zeros(1, 1, 4, 4), kMaxKernel + 2},
        {"bad kernel on empty heatmaps", coords(1, 1, {1, 1}), zeros(1, 1, 0, 4), 2},
    };
    // Two of the cases have heatmaps without any values and must still throw, so the checks have
    // to run before the early return for empty input.
    for (const RejectedCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(post_dark_udp(c.coords, c.heatmaps, c.kernel), std::invalid_argument);
    }
}

// Heatmap-sized batches, where smoothing only the rows the stencils read pays off, against the
// long way (dark_udp_reference): keypoints on every border, outside, fractional and missing,
// shared heatmaps too.
TEST(PostDarkUdp, LargeBatchesMatchTheWholePlaneRefinement) {
    const int32_t h = 64;
    const int32_t w = 48;
    const int32_t k = 17;
    const Array4D heatmaps = uniform_random(2, k, h, w, 41, 0.0f, 3.0f);
    // The standard fixes the output of mt19937 for a given seed but not that of its distributions,
    // hence the plain remainder below: it picks the same coordinates with every library.
    std::mt19937 engine(42);
    const std::vector<float> xs = {-1, 0, 1, 23, 23.6f, 46, 47, 52.5f};
    const std::vector<float> ys = {-1, 0, 1, 31, 31.2f, 62, 63, -4};
    struct BatchCase {
        const char* name;
        int32_t coordinate_samples;
        Array4D heatmaps;
    };
    Array4D first_sample = heatmaps;
    // Sample 0 is the first 17 * 64 * 48 = 52224 values. N has to be lowered along with the data,
    // since the two must agree.
    first_sample.data.resize(static_cast<std::size_t>(k) * h * w);
    first_sample.N = 1;
    const std::vector<BatchCase> cases = {
        {"own heatmaps", 2, heatmaps},
        {"shared heatmaps", 3, first_sample},
    };
    // The engine runs on from one case to the next, so reordering the cases changes the
    // coordinates they get.
    for (const BatchCase& c : cases) {
        std::vector<float> xy;
        for (int32_t i = 0; i < c.coordinate_samples * k; ++i) {
            xy.push_back(xs[engine() % xs.size()]);
            xy.push_back(ys[engine() % ys.size()]);
        }
        const Array3D start = coords(c.coordinate_samples, k, xy);
        for (const int32_t kernel : {1, 3, 11}) {
            SCOPED_TRACE(testing::Message() << c.name << ", kernel " << kernel);
            expect_same_bits(post_dark_udp(start, c.heatmaps, kernel),
                             dark_udp_reference(start, c.heatmaps, kernel));
        }
    }
}

// Through the driver, on 9 x 9 heatmaps, where the UDP transform scales by 25.
TEST(DarkUdpMode, RefinesPeaksOntoBlobCentresAndKeepsTheRawScores) {
    // Blob 0 is centred at (2.3, 3.6), blob 1 at (3.2, 2.9); the log of each is a paraboloid.
    const Array4D heatmaps = blobs(1, 2, 9, 9);
    // The target type keeps its default, which together with use_udp leads to this refinement.
    DecodeOptions options;
    options.use_udp = true;
    options.kernel = 1;
    const auto [preds, maxvals] = decode(heatmaps, options);
    // The tolerance is that of the heatmap-pixel test, 1e-4, scaled by the same 25 as the
    // coordinates.
    EXPECT_NEAR(point(preds, 0, 0).x, 25 * 2.3f, 25 * 1e-4f);
    EXPECT_NEAR(point(preds, 0, 0).y, 25 * 3.6f, 25 * 1e-4f);
    EXPECT_NEAR(point(preds, 0, 1).x, 25 * 3.2f, 25 * 1e-4f);
    EXPECT_NEAR(point(preds, 0, 1).y, 25 * 2.9f, 25 * 1e-4f);
    // The scores are the heatmap values at the pixels nearest the blob centres: row 4, column 2
    // for (2.3, 3.6) and row 3, column 3 for (3.2, 2.9).
    expect_same_bits(maxvals.data, {at(heatmaps, 0, 0, 4, 2), at(heatmaps, 0, 1, 3, 3)});
}

// Without rows there is no peak to find and nothing to refine, but the misses still pass through
// the transform, so callers do not see (-1, -1) here.
TEST(DarkUdpMode, EmptyPlanesComeBackAsTransformedMisses) {
    DecodeOptions options;
    options.use_udp = true;
    const auto [preds, maxvals] = decode(zeros(2, 3, 0, 9), options);
    // (-1, -1) transformed: x with the divisor W - 1 = 8, y with H - 1 = -1.
    std::vector<float> misses;
    // Six keypoints, 2 samples of 3. The extent is 200 on both axes: x = -1 * 200 / 8 = -25 and y
    // = -1 * 200 / -1 = 200.
    for (int32_t i = 0; i < 6; ++i) {
        misses.push_back(-25.0f);
        misses.push_back(200.0f);
    }
    expect_same_bits(preds, coords(2, 3, misses));
}

}  // namespace
}  // namespace peakwise::test
