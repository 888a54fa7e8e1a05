// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <peakwise/keypoint_heatmap.hpp>

#include "decode/array_checks.hpp"
#include "decode/smoothing.hpp"
#include "builders.hpp"
#include "comparisons.hpp"
#include "references.hpp"

namespace peakwise::test {
namespace {

struct SmoothingCase {
    const char* name;
    int32_t kernel;
    Array4D plane;
};

TEST(GaussianBlur, SmoothsAsIfZerosLayOutsideAndRestoresThePeak) {
    Array4D with_nan = uniform_random(1, 1, 6, 7, 3, 0.0f, 1.0f);
    // first_peak skips NaN, so the reference still finds a maximum to rescale by. Kernel 3 spreads
    // the NaN over columns 2 to 4 and rows 1 to 3 and leaves the other pixels finite.
    at(with_nan, 0, 0, 2, 3) = std::numeric_limits<float>::quiet_NaN();
    // one_hot takes the column before the row: the far corner of 6 rows by 5 columns is (4, 5). In
    // the negative and all-zero cases the smoothed maximum is not above 0, so the reference uses
    // factor 1; for zeros this also avoids 0 / 0.
    const std::vector<SmoothingCase> cases = {
        {"corner peak", 5, one_hot(6, 5, 0, 0, 1.0f)},
        {"far corner peak", 3, one_hot(6, 5, 4, 5, 7.0f)},
        {"edge peak", 5, one_hot(6, 5, 2, 0, 3.0f)},
        {"kernel wider than the heatmap", 11, one_hot(4, 4, 1, 2, 2.0f)},
        {"largest kernel", kMaxKernel, uniform_random(1, 1, 3, 2, 1, 0.0f, 1.0f)},
        {"random values of both signs", 7, uniform_random(1, 1, 7, 9, 2, -1.0f, 2.0f)},
        {"all values negative: not rescaled", 3, uniform_random(1, 1, 5, 5, 4, -2.0f, -0.5f)},
        {"all zeros", 5, zeros(1, 1, 4, 6)},
        {"NaN pixel", 3, with_nan},
    };
    for (const SmoothingCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Array4D smoothed = gaussian_blur(c.plane, c.kernel);
        // expect_same_bits sees only the flat values, so swapped height and width would pass it
        // unnoticed.
        EXPECT_EQ(smoothed.H, c.plane.H);
        EXPECT_EQ(smoothed.W, c.plane.W);
        expect_same_bits(smoothed.data, zero_surrounded_reference(c.plane, c.kernel));
    }
}

TEST(GaussianBlur, KernelOneLeavesEveryValueUnchanged) {
    Array4D heatmaps = uniform_random(2, 3, 5, 6, 5, -1.0f, 1.0f);
    heatmaps.data[7] = std::numeric_limits<float>::quiet_NaN();
    expect_same_bits(gaussian_blur(heatmaps, 1).data, heatmaps.data);
}

TEST(GaussianBlur, SinglePositivePixelKeepsItsHeight) {
    struct Position {
        const char* name;
        int32_t x, y;
    };
    for (const int32_t kernel : {3, 5, 11}) {
        for (const Position p :
             {Position{"inside", 3, 4}, Position{"corner", 0, 0}, Position{"edge", 8, 2}}) {
            SCOPED_TRACE(testing::Message() << "kernel " << kernel << ", " << p.name);
            const Array4D smoothed = gaussian_blur(one_hot(7, 9, p.x, p.y, 2.5f), kernel);
            // With kernel 3 OpenCV's weights are 0.25, 0.5, 0.25, so the pixel drops to 2.5 * 0.25
            // = 0.625 and the factor 2.5 / 0.625 = 4 brings it back. Other kernels may round on
            // the way, which the float comparison tolerates.
            EXPECT_FLOAT_EQ(at(smoothed, 0, 0, p.y, p.x), 2.5f);
            EXPECT_EQ(first_peak(smoothed.data).index, p.y * 9 + p.x);
            // The bump spread to the neighbours.
            const int32_t nx = p.x == 0 ? 1 : p.x - 1;
            // nx is the left neighbour, or the right one in column 0, where x - 1 would leave the
            // plane. Kernel 3 gives it 2.5 * 0.5 * 0.25 * 4 = 1.25.
            EXPECT_GT(at(smoothed, 0, 0, p.y, nx), 0.0f);
            EXPECT_LT(at(smoothed, 0, 0, p.y, nx), 2.5f);
        }
    }
}

TEST(GaussianBlur, ChannelsDoNotInfluenceEachOther) {
    const Array4D batch = uniform_random(2, 3, 6, 5, 6, -0.5f, 1.0f);
    const Array4D smoothed = gaussian_blur(batch, 5);
    for (int32_t n = 0; n < 2; ++n) {
        for (int32_t k = 0; k < 3; ++k) {
            SCOPED_TRACE(testing::Message() << "sample " << n << ", channel " << k);
            // Both sides come from gaussian_blur, so this isolates the batching: values leaking
            // from a neighbouring plane, or one maximum shared by several planes for rescaling,
            // would make them differ.
            expect_same_bits(plane_of(smoothed, n, k).data,
                             gaussian_blur(plane_of(batch, n, k), 5).data);
        }
    }
}

// Batches of many heatmap-sized planes, smoothed in several groups if the planes share images,
// against each plane smoothed in zeros of its own.
TEST(GaussianBlur, LargeBatchesSmoothEveryPlaneAsIfAlone) {
    const Array4D batch = uniform_random(2, 17, 64, 48, 8, -0.2f, 1.0f);
    for (const int32_t kernel : {3, 11, kMaxKernel}) {
        const Array4D smoothed = gaussian_blur(batch, kernel);
        for (int32_t n = 0; n < batch.N; ++n) {
            for (int32_t k = 0; k < batch.K; ++k) {
                SCOPED_TRACE(testing::Message()
                             << "kernel " << kernel << ", sample " << n << ", channel " << k);
                expect_same_bits(plane_of(smoothed, n, k).data,
                                 zero_surrounded_reference(plane_of(batch, n, k), kernel));
            }
        }
    }
}

TEST(GaussianBlur, EmptyArraysComeBackUnchanged) {
    for (const Array4D& empty :
         {zeros(0, 2, 3, 3), zeros(2, 0, 3, 3), zeros(2, 2, 0, 3), zeros(2, 2, 3, 0)}) {
        SCOPED_TRACE(dims_of(empty));
        const Array4D smoothed = gaussian_blur(empty, 5);
        EXPECT_EQ(smoothed.N, empty.N);
        EXPECT_EQ(smoothed.K, empty.K);
        EXPECT_EQ(smoothed.H, empty.H);
        EXPECT_EQ(smoothed.W, empty.W);
        EXPECT_TRUE(smoothed.data.empty());
    }
}

// A batch without planes but with non-empty planes sized its stack of planes from an empty
// clamp range (the library's assertions abort on it), for any kernel.
TEST(GaussianBlur, BatchWithoutPlanesSizesNoStack) {
    for (const int32_t kernel : {1, 11, kMaxKernel}) {
        for (const Array4D& empty : {zeros(0, 3, 8, 8), zeros(2, 0, 8, 8)}) {
            SCOPED_TRACE("kernel " + std::to_string(kernel) + " on " + dims_of(empty));
            const Array4D smoothed = gaussian_blur(empty, kernel);
            EXPECT_EQ(smoothed.N, empty.N);
            EXPECT_EQ(smoothed.K, empty.K);
            EXPECT_TRUE(smoothed.data.empty());
        }
    }
}

TEST(GaussianBlur, RejectsKernelsThatAreNotPositiveOddUpToTheMaximum) {
    // 2 and 0 are even, -3 and -1 odd but negative. The last two are odd and positive, so only the
    // upper bound can refuse them.
    for (const int32_t kernel :
         {2, 0, -3, -1, kMaxKernel + 2, std::numeric_limits<int32_t>::max()}) {
        // Empty arrays must not hide a bad kernel, so the kernel has to be checked before any
        // early return for empty input.
        for (const Array4D& heatmaps : {zeros(1, 1, 4, 4), zeros(0, 1, 4, 4), zeros(1, 1, 0, 4)}) {
            SCOPED_TRACE("kernel " + std::to_string(kernel) + " on " + dims_of(heatmaps));
            EXPECT_THROW(gaussian_blur(heatmaps, kernel), std::invalid_argument);
        }
    }
}

// An array whose values do not fill its dims exactly is refused before any plane is read.
TEST(GaussianBlur, RejectsDataThatDoesNotMatchTheDims) {
    for (const std::ptrdiff_t extra : {-1, 1}) {
        Array4D heatmaps = zeros(1, 2, 4, 4);
        heatmaps.data.resize(static_cast<std::size_t>(32 + extra), 0.5f);
        SCOPED_TRACE(std::to_string(heatmaps.data.size()) + " values for " + dims_of(heatmaps));
        EXPECT_THROW(gaussian_blur(heatmaps, 3), std::invalid_argument);
    }
}

// The zero margin adds kernel - 1 columns (or rows): a plane of 2^31 - kernel values across fits
// a 32-bit image, one more does not. Only the dims are read.
TEST(GaussianBlur, RefusesExactlyThePlanesWhoseImageWouldNotFit32Bits) {
    constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();
    for (const int32_t kernel : {3, 11}) {
        for (const bool across : {true, false}) {
            const auto view = [&](int32_t side) {
                // The view carries no values: a real plane of this size would take about 8 GiB of
                // floats.
                return across ? HeatmapView{{}, 1, 1, 1, side} : HeatmapView{{}, 1, 1, side, 1};
            };
            SCOPED_TRACE("kernel " + std::to_string(kernel) + (across ? ", a row" : ", a column"));
            using peakwise::detail::check_kernel;
            using peakwise::detail::Border;
            // For kernel 3 the side 2^31 - 3 grows by 2 to 2^31 - 1, the largest int32_t; one more
            // value makes it 2^31.
            EXPECT_NO_THROW(check_kernel(kernel, view(kInt32Max - (kernel - 1)), Border::kZeros));
            EXPECT_THROW(check_kernel(kernel, view(kInt32Max - (kernel - 2)), Border::kZeros),
                         std::invalid_argument);
        }
    }
}

// ---- boxes: smoothing only the values read, against the whole plane ----

using peakwise::detail::Border;
using peakwise::detail::PlaneBox;
using peakwise::detail::RowRun;

// Plane shapes below, at and above a radius, odd and even, the model sizes, and values of both
// signs with negative and positive zeros among them.
struct PlaneShape {
    int32_t h, w;
};
constexpr PlaneShape kBoxShapes[] = {{2, 2}, {3, 5}, {5, 3}, {7, 9}, {16, 17}, {64, 48}, {9, 70}};

Array4D signed_plane(int32_t h, int32_t w, unsigned seed) {
    Array4D a = uniform_random(1, 1, h, w, seed, -1.0f, 1.0f);
    for (std::size_t i = 0; i < a.data.size(); i += 5) a.data[i] = i % 2 == 0 ? -0.0f : 0.0f;
    return a;
}

// First indices of a run of `length` in 0 ... `size` - 1: every one when there are few; else the
// ends, those a radius and one more or less from each, and the middle.
std::vector<int32_t> run_starts(int32_t size, int32_t length, int32_t radius) {
    const int32_t last = size - length;
    std::vector<int32_t> starts;
    if (last < 12) {
        for (int32_t v = 0; v <= last; ++v) starts.push_back(v);
        return starts;
    }
    for (const int32_t v : {0, 1, radius - 1, radius, radius + 1, last / 2, last - radius - 1,
                            last - radius, last - radius + 1, last - 1, last}) {
        if (v >= 0 && v <= last) starts.push_back(v);
    }
    return starts;
}

// Boxes of one value and of 3 x 3 along the plane's edges, and boxes of a third of the plane each
// way at its corners: boxes of several sizes in one image.
std::vector<PlaneBox> boxes_of(const Array4D& plane, int32_t radius) {
    std::vector<PlaneBox> boxes;
    for (const int32_t side : {1, 3, 0}) {
        const int32_t rows = std::min(plane.H, side == 0 ? std::max(plane.H / 3, 1) : side);
        const int32_t columns = std::min(plane.W, side == 0 ? std::max(plane.W / 3, 1) : side);
        const std::vector<int32_t> ys = run_starts(plane.H, rows, radius);
        const std::vector<int32_t> xs = run_starts(plane.W, columns, radius);
        const auto add = [&](int32_t y, int32_t x) {
            boxes.push_back({plane.data.data(), {y, y + rows - 1}, {x, x + columns - 1}});
        };
        if (side == 0) {
            for (const int32_t y : {ys.front(), ys.back()}) {
                add(y, xs.front());
                add(y, xs.back());
            }
            continue;
        }
        for (const int32_t y : ys) {
            add(y, xs.front());
            add(y, xs.back());
        }
        for (const int32_t x : xs) {
            add(ys.front(), x);
            add(ys.back(), x);
        }
    }
    return boxes;
}

// Kernels first, first + 2, ... last, on planes narrower and shorter than their radius and on the
// model sizes, both borders, with the boxes packed all in few images, in the reverse order (other
// region widths and other places in the image) and one alone: every value has the bits of the
// whole plane's smoothing.
void expect_boxes_have_the_whole_planes_bits(int32_t first, int32_t last) {
    unsigned seed = static_cast<unsigned>(first);
    for (int32_t kernel = first; kernel <= last; kernel += 2) {
        const std::vector<float> taps = peakwise::detail::gaussian_taps(kernel);
        for (const PlaneShape s : kBoxShapes) {
            const Array4D plane = signed_plane(s.h, s.w, seed++);
            for (const Border border : {Border::kMirrored, Border::kZeros}) {
                const std::vector<float> whole = border == Border::kMirrored
                                                     ? mirrored_smoothing(plane, 0, 0, kernel)
                                                     : zero_margin_smoothing(plane, kernel);
                const std::vector<PlaneBox> boxes = boxes_of(plane, kernel / 2);
                const auto check = [&](const std::vector<PlaneBox>& list) {
                    const std::vector<float> smoothed =
                        peakwise::detail::smooth_boxes(list, s.h, s.w, border, taps);
                    std::size_t i = 0;
                    for (std::size_t b = 0; b < list.size(); ++b) {
                        for (int32_t y = list[b].rows.first; y <= list[b].rows.last; ++y) {
                            for (int32_t x = list[b].columns.first; x <= list[b].columns.last;
                                 ++x, ++i) {
                                const float expected = whole[static_cast<std::size_t>(y * s.w + x)];
                                if (same_bits(smoothed[i], expected)) continue;
                                ADD_FAILURE() << "kernel " << kernel << ", " << s.h << " x " << s.w
                                              << (border == Border::kZeros ? ", zeros" : ", mirrored")
                                              << ", box " << b << " of " << list.size() << ", row "
                                              << y << ", column " << x << ": " << smoothed[i]
                                              << " != " << expected;
                            }
                        }
                    }
                    EXPECT_EQ(i, smoothed.size());
                };
                check(boxes);
                check(std::vector<PlaneBox>(boxes.rbegin(), boxes.rend()));
                check({boxes[boxes.size() / 2]});
            }
        }
    }
}

// Every kernel, in two halves of about equal work.
TEST(SmoothingBoxes, KernelsUpTo85GiveTheWholePlanesBitsAtEveryPosition) {
    expect_boxes_have_the_whole_planes_bits(1, 85);
}

TEST(SmoothingBoxes, KernelsFrom87GiveTheWholePlanesBitsAtEveryPosition) {
    expect_boxes_have_the_whole_planes_bits(87, kMaxKernel);
}

}  // namespace
}  // namespace peakwise::test
