// SPDX-License-Identifier: Apache-2.0
// The fast paths of the core against the plain per-plane references of references.hpp, bit for
// bit over many random batches: the peak search's vectorised pass, the smoothing of planes stacked
// in one image, and the smoothing of only the rows that the refinements read.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <peakwise/keypoint_heatmap.hpp>

#include "builders.hpp"
#include "comparisons.hpp"
#include "references.hpp"

namespace peakwise {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

using test::expect_same_bits;
using test::expect_same_bits_or_both_nan;

// Random heatmaps; `special` of every 1000 values are drawn from the values the peak search must
// get right: both zeros, both infinities, NaN of either sign, and repeats of one value (ties).
Array4D random_heatmaps(std::mt19937& rng, int32_t n, int32_t k, int32_t h, int32_t w,
                        int special) {
    std::uniform_real_distribution<float> value(-0.2f, 1.0f);
    std::uniform_int_distribution<int> per_mille(0, 999);
    std::uniform_int_distribution<int> pick(0, 6);
    const float specials[] = {0.0f, -0.0f, kInf, -kInf, std::nanf(""), -std::nanf(""), 0.75f};
    Array4D a{std::vector<float>(static_cast<std::size_t>(n) * k * h * w), n, k, h, w};
    for (float& v : a.data) v = per_mille(rng) < special ? specials[pick(rng)] : value(rng);
    return a;
}

// ---- the cases ----

struct Shape {
    int32_t n, k, h, w;
};

// Streamed rather than joined with operator+: GCC 12 warns falsely (-Wrestrict) on a chain of
// string concatenations that starts with a literal.
std::string name_of(const Shape& s, int32_t kernel) {
    std::ostringstream name;
    name << "[" << s.n << ", " << s.k << ", " << s.h << ", " << s.w << "] kernel " << kernel;
    return name.str();
}

// Plane sizes around the vector and chunk widths of the peak search, rows and columns shorter
// than a kernel's radius, single rows and columns, the model sizes, and enough planes to fill
// several of the zero-margin smoothing's stacked images.
const Shape kShapes[] = {{2, 3, 1, 1},  {1, 2, 1, 7},   {2, 2, 7, 1},   {3, 2, 2, 3},
                         {2, 3, 5, 5},  {2, 2, 9, 13},  {1, 3, 17, 15}, {2, 2, 16, 16},
                         {1, 2, 23, 29}, {2, 3, 64, 48}, {1, 2, 40, 70}, {1, 1, 96, 72},
                         {1, 2, 3, 300}, {1, 1, 257, 1}, {4, 9, 64, 48}};

void expect_peaks_as_the_strict_scan_finds_them(const Array4D& a) {
    const auto [preds, maxvals] = get_max_preds(a);
    const auto [expected_preds, expected_maxvals] = test::peak_search_reference(a);
    expect_same_bits(preds, expected_preds, "preds");
    expect_same_bits(maxvals, expected_maxvals, "maxvals");
}

TEST(Differential, PeakSearchMatchesTheStrictScan) {
    std::mt19937 rng(11);
    for (const Shape& s : kShapes) {
        for (const int special : {0, 5, 200, 1000}) {
            SCOPED_TRACE(name_of(s, 0) + ", special values per mille " + std::to_string(special));
            for (int round = 0; round < 4; ++round) {
                expect_peaks_as_the_strict_scan_finds_them(
                    random_heatmaps(rng, s.n, s.k, s.h, s.w, special));
            }
        }
    }
    // Planes of up to 40 x 70 drawn from a few values of a palette per round, so that ties, zeros
    // of both signs, infinities and NaN of both signs are everywhere, and in many rounds a zero, a
    // negative value or -inf is the greatest.
    const float nan = std::nanf("");
    const std::vector<float> palette = {-kInf, -1, -0.0f, 0, 0.5f, 1, 2, kInf, nan, -nan};
    std::mt19937 engine(7);
    for (int32_t round = 0; round < 200; ++round) {
        const auto h = static_cast<int32_t>(1 + engine() % 40);
        const auto w = static_cast<int32_t>(1 + engine() % 70);
        std::vector<float> values = palette;
        std::shuffle(values.begin(), values.end(), engine);
        values.resize(2 + engine() % 4);
        Array4D a = test::zeros(2, 3, h, w);
        for (float& v : a.data) v = values[engine() % values.size()];
        SCOPED_TRACE(testing::Message() << "palette round " << round << ", " << h << " x " << w);
        expect_peaks_as_the_strict_scan_finds_them(a);
    }
}

TEST(Differential, PeakSearchKeepsTheFirstZeroWithItsSign) {
    // -0 before +0 and the other way round, with negative values and NaN around them.
    const float nan = std::nanf("");
    const std::vector<std::vector<float>> planes = {
        {-1.0f, -0.0f, 0.0f, -2.0f}, {nan, 0.0f, -0.0f, -1.0f}, {-0.0f, -0.0f, -3.0f, nan},
        {-kInf, nan, -kInf, -kInf},  {nan, nan, nan, nan},      {-nan, -1.0f, nan, -0.5f}};
    for (const auto& values : planes) {
        expect_peaks_as_the_strict_scan_finds_them(Array4D{values, 1, 1, 2, 2});
    }
    // Planes long enough to be searched in several pieces, holding nothing above zero: the
    // first zero of either sign may lie in any piece, before or after one of the other sign.
    std::mt19937 rng(15);
    const float below[] = {0.0f, -0.0f, -1.0f, -kInf, -nan};
    std::uniform_int_distribution<int> pick(0, 4);
    std::uniform_int_distribution<int> rare(0, 299);
    for (const auto& [h, w] : {std::pair(1, 700), std::pair(3, 300), std::pair(40, 30)}) {
        for (int round = 0; round < 200; ++round) {
            Array4D a{std::vector<float>(static_cast<std::size_t>(h) * w), 1, 1, h, w};
            for (float& v : a.data) v = rare(rng) == 0 ? below[pick(rng)] : -1.0f;
            expect_peaks_as_the_strict_scan_finds_them(a);
        }
    }
}

// Kernels across OpenCV's fixed small tables (<= 7), the common sizes and the largest accepted.
const int32_t kKernels[] = {1, 3, 5, 7, 9, 11, 13, 17, 23, 31, 51, 101};

// check(rng, shape, kernel) for every shape and kernel, from one engine seeded per test.
template <typename Check>
void for_every_shape_and_kernel(unsigned seed, const Check& check) {
    std::mt19937 rng(seed);
    for (const Shape& s : kShapes) {
        for (const int32_t kernel : kKernels) {
            SCOPED_TRACE(name_of(s, kernel));
            check(rng, s, kernel);
        }
    }
}

TEST(Differential, DarkUdpMatchesSmoothingEveryPlane) {
    for_every_shape_and_kernel(12, [](std::mt19937& rng, const Shape& s, int32_t kernel) {
        const Array4D heatmaps = random_heatmaps(rng, s.n, s.k, s.h, s.w, 2);
        // Peaks anywhere, outside the plane and NaN included, and a third value per point.
        Array3D coords{std::vector<float>(static_cast<std::size_t>(s.n) * s.k * 3), s.n, s.k, 3};
        std::uniform_real_distribution<float> position(-3.0f, static_cast<float>(s.w + 3));
        for (float& v : coords.data) v = position(rng);
        if (coords.data.size() > 4) coords.data[4] = std::nanf("");
        expect_same_bits_or_both_nan(post_dark_udp(coords, heatmaps, kernel),
                                     test::dark_udp_reference(coords, heatmaps, kernel));
        // One set of heatmaps, the first sample's, shared by a batch of coordinates.
        Array4D first = heatmaps;
        first.N = 1;
        first.data.resize(static_cast<std::size_t>(s.k) * s.h * s.w);
        expect_same_bits_or_both_nan(post_dark_udp(coords, first, kernel),
                                     test::dark_udp_reference(coords, first, kernel));
    });
}

TEST(Differential, CombinedTargetMatchesSmoothingEveryPlane) {
    std::mt19937 rng(13);
    for (const Shape& s : kShapes) {
        for (const int32_t kernel : kKernels) {
            if (kernel > 51) continue;  // heat channels take 2 * kernel + 1
            for (const int32_t extra : {0, 1, 2}) {
                SCOPED_TRACE(name_of(s, kernel) + ", channels beyond the triples " +
                             std::to_string(extra));
                const Array4D heatmaps = random_heatmaps(rng, s.n, 3 * s.k + extra, s.h, s.w, 2);
                const auto [preds, maxvals] = decode_combined_target(heatmaps, kernel, 0.0546875f);
                const auto [expected_preds, expected_maxvals] =
                    test::combined_target_reference(heatmaps, kernel, 0.0546875f);
                expect_same_bits_or_both_nan(preds, expected_preds, "preds");
                expect_same_bits_or_both_nan(maxvals, expected_maxvals, "maxvals");
            }
        }
    }
}

TEST(Differential, ZeroMarginSmoothingMatchesOneImagePerPlane) {
    for_every_shape_and_kernel(14, [](std::mt19937& rng, const Shape& s, int32_t kernel) {
        const Array4D heatmaps = random_heatmaps(rng, s.n, s.k, s.h, s.w, 2);
        expect_same_bits_or_both_nan(gaussian_blur(heatmaps, kernel).data,
                                     test::zero_surrounded_batch_reference(heatmaps, kernel).data);
    });
}

// Heatmaps like a network's, where smoothing only the rows near the peaks pays: blobs of any
// height and width centred anywhere up to a pixel outside the plane, on a little noise, one or
// two per plane (two of one shape in the same columns tie), and plateaus, among planes the
// pruning must leave whole: noise alone, values all below zero, and a blob with a NaN or an
// infinity beside it.
Array4D blob_heatmaps(std::mt19937& rng, int32_t n, int32_t k, int32_t h, int32_t w) {
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    Array4D a{std::vector<float>(static_cast<std::size_t>(n) * k * h * w), n, k, h, w};
    const float specials[] = {std::nanf(""), kInf, -kInf};
    for (int64_t p = 0; p < static_cast<int64_t>(n) * k; ++p) {
        float* plane = a.data.data() + p * h * w;
        const int kind = std::uniform_int_distribution<int>(0, 9)(rng);
        const float height = std::pow(10.0f, -2.0f + 4.0f * unit(rng));
        const float sigma = 1.0f + 2.5f * unit(rng);
        const float cx = -1.0f + (static_cast<float>(w) + 1.0f) * unit(rng);
        const float cy = -1.0f + (static_cast<float>(h) + 1.0f) * unit(rng);
        for (int64_t i = 0; i < static_cast<int64_t>(h) * w; ++i) {
            plane[i] = kind == 7 ? unit(rng) : (kind == 8 ? -0.5f - unit(rng) : 0.01f * height * unit(rng));
        }
        if (kind >= 7 && kind != 9) continue;
        if (kind == 6) {
            // A plateau, whose first peak lies on its top edge.
            for (int32_t y = h / 4; y < h / 2; ++y) {
                for (int32_t x = w / 4; x < w / 2; ++x) plane[y * w + x] = height;
            }
            continue;
        }
        test::add_blob(plane, h, w, cx, cy, sigma, height);
        if (kind == 4 || kind == 5) {
            // A rival: the same blob in the same columns, or one of another height anywhere.
            const float other_cy = -1.0f + (static_cast<float>(h) + 1.0f) * unit(rng);
            if (kind == 4) {
                test::add_blob(plane, h, w, cx, other_cy, sigma, height);
            } else {
                test::add_blob(plane, h, w, -1.0f + (static_cast<float>(w) + 1.0f) * unit(rng),
                               other_cy, sigma, height * (0.9f + 0.2f * unit(rng)));
            }
        }
        if (kind == 9) {
            plane[std::uniform_int_distribution<int64_t>(0, int64_t{h} * w - 1)(rng)] =
                specials[std::uniform_int_distribution<int>(0, 2)(rng)];
        }
    }
    return a;
}

// The smoothing modes smooth only the rows that can hold or tie a maximum, and those read around
// the peaks; their results are those of smoothing every row.
TEST(Differential, SmoothingModesMatchWholePlanesOnBlobs) {
    std::mt19937 rng(16);
    const Shape shapes[] = {{3, 17, 64, 48}, {2, 5, 23, 29}, {1, 4, 96, 72},
                            {2, 3, 1, 40},   {2, 3, 40, 1},  {2, 6, 5, 5}};
    for (const Shape& s : shapes) {
        for (const int32_t kernel : {1, 3, 5, 7, 9, 11, 23, 101}) {
            SCOPED_TRACE(name_of(s, kernel));
            const Array4D heatmaps = blob_heatmaps(rng, s.n, s.k, s.h, s.w);
            DecodeOptions megvii;
            megvii.post_process = "megvii";
            megvii.kernel = kernel;
            const auto [preds, maxvals] = test::decode(heatmaps, megvii);
            const auto [expected_preds, expected_maxvals] =
                test::megvii_reference(heatmaps, kernel);
            expect_same_bits_or_both_nan(preds, expected_preds, "megvii preds");
            expect_same_bits_or_both_nan(maxvals, expected_maxvals, "megvii maxvals");

            DecodeOptions unbiased = megvii;
            unbiased.post_process = "unbiased";
            const auto [taylor_preds, taylor_maxvals] = test::decode(heatmaps, unbiased);
            const auto [expected_taylor_preds, expected_taylor_maxvals] =
                test::unbiased_reference(heatmaps, kernel);
            expect_same_bits_or_both_nan(taylor_preds, expected_taylor_preds, "unbiased preds");
            expect_same_bits_or_both_nan(taylor_maxvals, expected_taylor_maxvals,
                                         "unbiased maxvals");

            if (kernel > 23) continue;  // heat channels take 2 * kernel + 1
            // Heat channels of blobs, offset maps of noise in [-1, 1).
            Array4D combined = blob_heatmaps(rng, s.n, 3 * s.k, s.h, s.w);
            std::uniform_real_distribution<float> offset(-1.0f, 1.0f);
            for (int32_t n = 0; n < s.n; ++n) {
                for (int32_t k = 0; k < 3 * s.k; ++k) {
                    if (k % 3 == 0) continue;
                    for (int32_t y = 0; y < s.h; ++y) {
                        for (int32_t x = 0; x < s.w; ++x) test::at(combined, n, k, y, x) = offset(rng);
                    }
                }
            }
            const auto [combined_preds, combined_maxvals] =
                decode_combined_target(combined, kernel, 0.0546875f);
            const auto [expected_combined_preds, expected_combined_maxvals] =
                test::combined_target_reference(combined, kernel, 0.0546875f);
            expect_same_bits_or_both_nan(combined_preds, expected_combined_preds, "combined preds");
            expect_same_bits_or_both_nan(combined_maxvals, expected_combined_maxvals,
                                         "combined maxvals");
        }
    }
}

}  // namespace
}  // namespace peakwise
