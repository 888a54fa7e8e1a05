// The fast paths of the core against straightforward per-channel implementations written here
// from the description of each step, bit for bit over many random batches: the peak search's
// vectorised pass, the smoothing of planes stacked in one image, and the smoothing of only the
// rows that the refinements read.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "decode/keypoint_heatmap.hpp"
#include "test_support.hpp"

namespace peakwise {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

using test::bits;

// Equal bits, or both NaN: which NaN an operation passes on is left open by IEEE 754, and the
// compiler may swap the operands of a sum.
bool same(float a, float b) { return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b)); }

void expect_same(const Array3D& actual, const Array3D& expected) {
    ASSERT_EQ(actual.N, expected.N);
    ASSERT_EQ(actual.K, expected.K);
    ASSERT_EQ(actual.C, expected.C);
    ASSERT_EQ(actual.data.size(), expected.data.size());
    for (std::size_t i = 0; i < actual.data.size(); ++i) {
        ASSERT_TRUE(same(actual.data[i], expected.data[i]))
            << "value " << i << " is " << actual.data[i] << ", expected " << expected.data[i];
    }
}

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

// ---- references, one channel at a time ----

std::pair<Array3D, Array3D> peaks_reference(const Array4D& a, int32_t keypoints, int32_t step) {
    Array3D preds{std::vector<float>(static_cast<std::size_t>(a.N) * keypoints * 2), a.N,
                  keypoints, 2};
    Array3D maxvals{std::vector<float>(static_cast<std::size_t>(a.N) * keypoints), a.N,
                    keypoints, 1};
    const int64_t size = static_cast<int64_t>(a.H) * a.W;
    for (int64_t n = 0; n < a.N; ++n) {
        for (int64_t k = 0; k < keypoints; ++k) {
            const float* plane = a.data.data() + (n * a.K + k * step) * size;
            float best = -kInf;
            int64_t index = 0;
            for (int64_t i = 0; i < size; ++i) {
                if (plane[i] > best) {
                    best = plane[i];
                    index = i;
                }
            }
            const std::size_t p = static_cast<std::size_t>(n * keypoints + k);
            maxvals.data[p] = best;
            const bool found = size > 0 && best > 0;
            preds.data[2 * p] = found ? static_cast<float>(index % a.W) : -1.0f;
            preds.data[2 * p + 1] = found ? static_cast<float>(index / a.W) : -1.0f;
        }
    }
    return {preds, maxvals};
}

// Every channel smoothed on its own, mirrored at its edges, each with the kernel of its index.
template <typename KernelOf>
Array4D smooth_each_plane(Array4D a, const KernelOf& kernel_of) {
    if (static_cast<int64_t>(a.H) * a.W == 0) return a;
    for (int32_t n = 0; n < a.N; ++n) {
        for (int32_t k = 0; k < a.K; ++k) {
            const int32_t size = kernel_of(k);
            if (size == 0) continue;
            cv::Mat plane(a.H, a.W, CV_32F,
                          a.data.data() + (static_cast<int64_t>(n) * a.K + k) * a.H * a.W);
            cv::Mat image = plane.clone();
            cv::GaussianBlur(image, image, cv::Size(size, size), 0, 0, cv::BORDER_DEFAULT);
            image.copyTo(plane);
        }
    }
    return a;
}

Array3D dark_udp_reference(Array3D coords, const Array4D& heatmaps, int32_t kernel) {
    const int32_t h = heatmaps.H;
    const int32_t w = heatmaps.W;
    if (coords.N == 0 || coords.K == 0 || static_cast<int64_t>(h) * w == 0) return coords;
    Array4D log = smooth_each_plane(heatmaps, [kernel](int32_t) { return kernel; });
    for (float& v : log.data) v = logf(v > 50.0f ? 50.0f : (v < 0.001f ? 0.001f : v));
    for (int32_t n = 0; n < coords.N; ++n) {
        const int32_t b = heatmaps.N == 1 ? 0 : n;
        for (int32_t k = 0; k < coords.K; ++k) {
            const float* plane = log.data.data() + (static_cast<int64_t>(b) * log.K + k) * h * w;
            const auto at = [&](int32_t col, int32_t row) {
                return plane[static_cast<int64_t>(std::clamp(row, 0, h - 1)) * w +
                             std::clamp(col, 0, w - 1)];
            };
            float* point = &coords.data[(static_cast<std::size_t>(n) * coords.K + k) * coords.C];
            const float x = point[0];
            const float y = point[1];
            const auto pixel = [](float v, int32_t last) {
                if (!(v >= -2147483648.0f && v < 2147483648.0f)) return v > 0 ? last : 0;
                return std::clamp(static_cast<int32_t>(v), 0, last);
            };
            const int32_t cx = pixel(x, w - 1);
            const int32_t cy = pixel(y, h - 1);
            const test::LogStencil stencil{at(cx, cy),     at(cx + 1, cy),     at(cx - 1, cy),
                                           at(cx, cy + 1), at(cx, cy - 1),
                                           at(cx + 1, cy + 1), at(cx - 1, cy - 1)};
            const test::Point refined = test::dark_udp_step(stencil, {x, y});
            point[0] = refined.x;
            point[1] = refined.y;
        }
    }
    return coords;
}

std::pair<Array3D, Array3D> combined_reference(const Array4D& heatmaps, int32_t kernel,
                                               float valid_radius_factor) {
    const int32_t keypoints = heatmaps.K / 3;
    const Array4D smoothed = smooth_each_plane(heatmaps, [kernel, keypoints](int32_t k) {
        if (k >= 3 * keypoints) return 0;
        return k % 3 == 0 ? 2 * kernel + 1 : kernel;
    });
    auto [preds, maxvals] = peaks_reference(smoothed, keypoints, 3);
    const float radius = static_cast<float>(heatmaps.H) * valid_radius_factor;
    std::vector<float> x_list;
    std::vector<float> y_list;
    const int64_t size = static_cast<int64_t>(heatmaps.H) * heatmaps.W;
    for (int64_t n = 0; n < heatmaps.N; ++n) {
        for (int64_t j = 0; j < keypoints; ++j) {
            const float* x_map = smoothed.data.data() + (n * heatmaps.K + 3 * j + 1) * size;
            for (int64_t i = 0; i < size; ++i) {
                x_list.push_back(radius * x_map[i]);
                y_list.push_back(radius * x_map[size + i]);
            }
        }
    }
    for (int64_t p = 0; p < static_cast<int64_t>(heatmaps.N) * keypoints; ++p) {
        float* xy = &preds.data[static_cast<std::size_t>(p) * 2];
        const int64_t idx = static_cast<int64_t>(xy[0]) +
                            heatmaps.W * static_cast<int64_t>(xy[1]) + p * size;
        if (idx < 0 || idx >= static_cast<int64_t>(x_list.size())) continue;
        xy[0] = x_list[static_cast<std::size_t>(idx)] + xy[0];
        xy[1] = y_list[static_cast<std::size_t>(idx)] + xy[1];
    }
    return {preds, maxvals};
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

TEST(Differential, PeakSearchMatchesTheStrictScan) {
    std::mt19937 rng(11);
    for (const Shape& s : kShapes) {
        for (const int special : {0, 5, 200, 1000}) {
            SCOPED_TRACE(name_of(s, 0) + ", special values per mille " + std::to_string(special));
            for (int round = 0; round < 4; ++round) {
                const Array4D a = random_heatmaps(rng, s.n, s.k, s.h, s.w, special);
                const auto [preds, maxvals] = get_max_preds(a);
                const auto [expected_preds, expected_maxvals] = peaks_reference(a, a.K, 1);
                expect_same(preds, expected_preds);
                expect_same(maxvals, expected_maxvals);
            }
        }
    }
}

TEST(Differential, PeakSearchKeepsTheFirstZeroWithItsSign) {
    // -0 before +0 and the other way round, with negative values and NaN around them.
    const float nan = std::nanf("");
    const std::vector<std::vector<float>> planes = {
        {-1.0f, -0.0f, 0.0f, -2.0f}, {nan, 0.0f, -0.0f, -1.0f}, {-0.0f, -0.0f, -3.0f, nan},
        {-kInf, nan, -kInf, -kInf},  {nan, nan, nan, nan},      {-nan, -1.0f, nan, -0.5f}};
    for (const auto& values : planes) {
        const Array4D a{values, 1, 1, 2, 2};
        const auto [preds, maxvals] = get_max_preds(a);
        const auto [expected_preds, expected_maxvals] = peaks_reference(a, 1, 1);
        expect_same(preds, expected_preds);
        expect_same(maxvals, expected_maxvals);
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
            const auto [preds, maxvals] = get_max_preds(a);
            const auto [expected_preds, expected_maxvals] = peaks_reference(a, 1, 1);
            expect_same(preds, expected_preds);
            expect_same(maxvals, expected_maxvals);
        }
    }
}

// Kernels across OpenCV's fixed small tables (<= 7), the common sizes and the largest accepted.
const int32_t kKernels[] = {1, 3, 5, 7, 9, 11, 13, 17, 23, 31, 51, 101};

TEST(Differential, DarkUdpMatchesSmoothingEveryPlane) {
    std::mt19937 rng(12);
    for (const Shape& s : kShapes) {
        for (const int32_t kernel : kKernels) {
            SCOPED_TRACE(name_of(s, kernel));
            const Array4D heatmaps = random_heatmaps(rng, s.n, s.k, s.h, s.w, 2);
            // Peaks anywhere, outside the plane and NaN included, and a third value per point.
            Array3D coords{std::vector<float>(static_cast<std::size_t>(s.n) * s.k * 3), s.n, s.k,
                           3};
            std::uniform_real_distribution<float> position(-3.0f, static_cast<float>(s.w + 3));
            for (float& v : coords.data) v = position(rng);
            if (coords.data.size() > 4) coords.data[4] = std::nanf("");
            const Array3D expected = dark_udp_reference(coords, heatmaps, kernel);
            expect_same(post_dark_udp(coords, heatmaps, kernel), expected);
            // One set of heatmaps shared by a batch of coordinates.
            Array4D first{std::vector<float>(heatmaps.data.begin(),
                                             heatmaps.data.begin() + static_cast<std::ptrdiff_t>(
                                                                         s.k * s.h * s.w)),
                          1, s.k, s.h, s.w};
            expect_same(post_dark_udp(coords, first, kernel),
                        dark_udp_reference(coords, first, kernel));
        }
    }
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
                    combined_reference(heatmaps, kernel, 0.0546875f);
                expect_same(preds, expected_preds);
                expect_same(maxvals, expected_maxvals);
            }
        }
    }
}

TEST(Differential, ZeroMarginSmoothingMatchesOneImagePerPlane) {
    std::mt19937 rng(14);
    for (const Shape& s : kShapes) {
        for (const int32_t kernel : kKernels) {
            SCOPED_TRACE(name_of(s, kernel));
            const Array4D heatmaps = random_heatmaps(rng, s.n, s.k, s.h, s.w, 2);
            const Array4D smoothed = gaussian_blur(heatmaps, kernel);
            const int32_t r = (kernel - 1) / 2;
            const int64_t size = static_cast<int64_t>(s.h) * s.w;
            for (int64_t p = 0; p < static_cast<int64_t>(s.n) * s.k; ++p) {
                const float* plane = heatmaps.data.data() + p * size;
                cv::Mat image = cv::Mat::zeros(s.h + 2 * r, s.w + 2 * r, CV_32F);
                cv::Mat(s.h, s.w, CV_32F, const_cast<float*>(plane))
                    .copyTo(image(cv::Rect(r, r, s.w, s.h)));
                cv::GaussianBlur(image, image, cv::Size(kernel, kernel), 0, 0, cv::BORDER_DEFAULT);
                const Array4D before{std::vector<float>(plane, plane + size), 1, 1, s.h, s.w};
                Array4D after{std::vector<float>(static_cast<std::size_t>(size)), 1, 1, s.h, s.w};
                for (int32_t y = 0; y < s.h; ++y) {
                    for (int32_t x = 0; x < s.w; ++x) {
                        after.data[static_cast<std::size_t>(y) * s.w + x] =
                            image.at<float>(y + r, x + r);
                    }
                }
                const float m_before = peaks_reference(before, 1, 1).second.data[0];
                const float m_after = peaks_reference(after, 1, 1).second.data[0];
                const float factor = m_after > 0 ? m_before / m_after : 1.0f;
                for (int64_t i = 0; i < size; ++i) {
                    const float expected = after.data[static_cast<std::size_t>(i)] * factor;
                    ASSERT_TRUE(same(smoothed.data[static_cast<std::size_t>(p * size + i)],
                                     expected))
                        << "plane " << p << ", value " << i;
                }
            }
        }
    }
}

}  // namespace
}  // namespace peakwise
