// SPDX-License-Identifier: Apache-2.0
// Smoothing only the rows that decide a plane's maximum, against smoothing every row of it: on
// planes built to sit on the bound's edge, every row computed has the bits of the whole plane's,
// and the peak is the one the whole plane gives.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <initializer_list>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "decode/float_bits.hpp"
#include "decode/row_pruning.hpp"
#include "decode/smoothing.hpp"
#include "adversarial_blur.hpp"
#include "builders.hpp"
#include "comparisons.hpp"
#include "references.hpp"

namespace peakwise::test {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// value * exp(-((x - cx)^2 + (y - cy)^2) / (2 sigma^2)), added onto plane p.
void add_blob(Array4D& a, int32_t p, float cx, float cy, float value, float sigma = 2.0f) {
    test::add_blob(a.data.data() + static_cast<std::size_t>(p) * a.H * a.W, a.H, a.W, cx, cy, sigma,
                   value);
}

Array4D blob_plane(int32_t h, int32_t w, float cx, float cy, unsigned noise_seed) {
    Array4D a = uniform_random(1, 1, h, w, noise_seed, 0.0f, 0.01f);
    add_blob(a, 0, cx, cy, 1.0f);
    return a;
}

Array4D with_value(Array4D a, int32_t x, int32_t y, float value) {
    at(a, 0, 0, y, x) = value;
    return a;
}

// Planes stacked as the channels of one sample.
Array4D batch_of(const std::vector<Array4D>& planes) {
    Array4D a = zeros(1, static_cast<int32_t>(planes.size()), planes[0].H, planes[0].W);
    for (std::size_t k = 0; k < planes.size(); ++k) {
        std::copy(planes[k].data.begin(), planes[k].data.end(),
                  a.data.begin() + static_cast<std::ptrdiff_t>(k * planes[k].data.size()));
    }
    return a;
}

// Two blobs of one shape in the same columns, the lower one `lowered` floats below 1.2 and the
// upper one `steps` floats below that. Smoothing at kernel 11 takes sigma-3 blobs to 0.7 of their
// height: the rescale then spreads neighbouring smoothed values less than one float apart, so
// that some of them meet.
Array4D rival_blobs(int32_t lowered, int32_t steps) {
    const auto below = [](float v, int32_t floats) {
        for (int32_t i = 0; i < floats; ++i) v = std::nextafter(v, 0.0f);
        return v;
    };
    const float lower = below(1.2f, lowered);
    Array4D a = zeros(1, 1, 64, 48);
    add_blob(a, 0, 20.0f, 44.0f, lower, 3.0f);
    add_blob(a, 0, 20.0f, 14.0f, below(lower, steps), 3.0f);
    return a;
}

// The smoothed maxima of the two rival blobs at kernel 11, upper and lower, before and after the
// rescale.
struct Rivals {
    float upper, lower, upper_rescaled, lower_rescaled;
};

Rivals rival_peaks(const Array4D& a) {
    constexpr int32_t kernel = 11;
    constexpr int32_t r = 5;
    cv::Mat image = cv::Mat::zeros(a.H + 2 * r, a.W + 2 * r, CV_32F);
    cv::Mat(a.H, a.W, CV_32F, const_cast<float*>(a.data.data()))
        .copyTo(image(cv::Rect(r, r, a.W, a.H)));
    cv::GaussianBlur(image, image, cv::Size(kernel, kernel), 0, 0, cv::BORDER_DEFAULT);
    const float upper = image.at<float>(14 + r, 20 + r);
    const float lower = image.at<float>(44 + r, 20 + r);
    const float factor = first_peak(a.data).value / std::max(upper, lower);
    return {upper, lower, upper * factor, lower * factor};
}

// The first pair of rival blobs whose smoothed peaks stand in `relation`.
template <typename Relation>
Array4D rivals_where(const Relation& relation) {
    for (int32_t lowered = 0; lowered < 200; ++lowered) {
        for (int32_t steps = 1; steps < 4; ++steps) {
            Array4D a = rival_blobs(lowered, steps);
            if (relation(rival_peaks(a))) return a;
        }
    }
    ADD_FAILURE() << "no pair of rival blobs stands in the relation";
    return rival_blobs(0, 1);
}

enum class Expect { kPrunes, kWholePlanes, kEither };

struct PruningCase {
    std::string name;
    Array4D planes;
    Expect at_kernel_11;  // for the zero margin
};

std::vector<PruningCase> pruning_cases() {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Array4D two_equal = zeros(1, 1, 64, 48);
    add_blob(two_equal, 0, 30.0f, 10.0f, 1.0f);
    add_blob(two_equal, 0, 30.0f, 50.0f, 1.0f);
    // Ties in other rows and other columns: the first in the plane's order is the upper one,
    // though its column comes later.
    Array4D crossed_equal = zeros(1, 1, 64, 48);
    add_blob(crossed_equal, 0, 35.0f, 10.0f, 1.0f);
    add_blob(crossed_equal, 0, 12.0f, 50.0f, 1.0f);
    // A band two columns short of the last, so that with the column read either side of the
    // candidates the second plane keeps all columns but the last, after a plane whose peak lies
    // on the last column: the peak scan must not read that column's values of the first plane.
    Array4D short_band = zeros(1, 1, 64, 48);
    for (int32_t y = 20; y <= 40; ++y) {
        for (int32_t x = 0; x < 46; ++x) at(short_band, 0, 0, y, x) = 1.0f;
    }
    Array4D plateau = zeros(1, 1, 64, 48);
    for (int32_t y = 20; y < 30; ++y) {
        for (int32_t x = 10; x < 40; ++x) at(plateau, 0, 0, y, x) = 0.5f;
    }
    // The maximum in the last row, where its run's column bound must read it, with a rival in
    // the row above that keeps columns of its own.
    Array4D last_row_peak = zeros(1, 1, 64, 48);
    at(last_row_peak, 0, 0, 63, 3) = 1.0f;
    at(last_row_peak, 0, 0, 62, 40) = 0.9f;
    Array4D negative_blob = uniform_random(1, 1, 64, 48, 9, -1.0f, -0.5f);
    // Equal to the zeros below it, so the first strictly greatest value is its first.
    Array4D negative_first_row = zeros(1, 1, 64, 48);
    for (int32_t x = 0; x < 48; ++x) at(negative_first_row, 0, 0, 0, x) = -0.0f;
    add_blob(negative_blob, 0, 24.0f, 31.0f, 3.0f);
    // Rows of 3 over two last rows of 1: mirrored, the last row's smoothing reads the rows of 3
    // again beyond the edge and rises to the plane's maximum, above that of a brighter band higher
    // up. Its bound holds only with the edge padded from the rows the border mirrors.
    // Its upside-down copy lifts the first row.
    Array4D mirror_lifted = zeros(1, 1, 64, 48);
    Array4D mirror_lifted_first = zeros(1, 1, 64, 48);
    for (int32_t x = 0; x < 48; ++x) {
        for (const auto& [y, value] : {std::pair{10, 7.5f}, std::pair{60, 3.0f},
                                       std::pair{61, 3.0f}, std::pair{62, 1.0f},
                                       std::pair{63, 1.0f}}) {
            at(mirror_lifted, 0, 0, y, x) = at(mirror_lifted_first, 0, 0, 63 - y, x) = value;
        }
    }
    // A band two rows above the last, which the mirror reflects two rows below it: mirrored, the
    // last row's smoothing reads the band twice, and at kernel 11 the maximum lies there, above
    // the smoothed value at a brighter pixel higher up, the unsmoothed peak. A mirror that
    // repeated the edge row would bound the band's rows below that value and keep only the
    // pixel's.
    Array4D band_reflected = zeros(1, 1, 64, 48);
    for (int32_t x = 0; x < 48; ++x) at(band_reflected, 0, 0, 61, x) = 1.0f;
    at(band_reflected, 0, 0, 20, 24) = 5.5f;
    return {
        {"one blob", blob_plane(64, 48, 21.3f, 30.6f, 1), Expect::kPrunes},
        {"two equal blobs", two_equal, Expect::kPrunes},
        {"two equal blobs in other rows and columns", crossed_equal, Expect::kPrunes},
        {"upper blob one float below the lower after the rescale",
         rivals_where([](const Rivals& r) {
             return r.upper_rescaled == std::nextafter(r.lower_rescaled, 0.0f);
         }),
         Expect::kPrunes},
        {"upper blob lower before the rescale, equal after it",
         rivals_where([](const Rivals& r) {
             return r.upper < r.lower && r.upper_rescaled == r.lower_rescaled;
         }),
         Expect::kPrunes},
        {"blob on the top edge", blob_plane(64, 48, 20.0f, 0.0f, 2), Expect::kPrunes},
        {"blob on the bottom edge", blob_plane(64, 48, 20.0f, 63.0f, 3), Expect::kPrunes},
        {"blob on the left edge", blob_plane(64, 48, 0.0f, 30.0f, 4), Expect::kPrunes},
        {"blob on the right edge", blob_plane(64, 48, 47.0f, 30.0f, 5), Expect::kPrunes},
        {"blob in a corner", blob_plane(64, 48, 47.0f, 63.0f, 6), Expect::kPrunes},
        {"blob one row from the top", blob_plane(64, 48, 12.0f, 1.0f, 7), Expect::kPrunes},
        {"plateau", plateau, Expect::kPrunes},
        {"a peak in the last row, a rival above it in another column", last_row_peak,
         Expect::kPrunes},
        {"blob over negative values", negative_blob, Expect::kPrunes},
        {"last rows the mirror lifts above a brighter band", mirror_lifted, Expect::kPrunes},
        {"first rows the mirror lifts above a brighter band", mirror_lifted_first,
         Expect::kPrunes},
        {"a band the mirror reflects into the last row, a bright pixel above", band_reflected,
         Expect::kPrunes},
        {"a plane narrower than the kernel, whose mirror folds",
         blob_plane(64, 3, 0.0f, 30.0f, 25),
         Expect::kPrunes},
        {"all values negative", uniform_random(1, 1, 64, 48, 10, -2.0f, -0.5f),
         Expect::kWholePlanes},
        {"all zeros", zeros(1, 1, 64, 48), Expect::kWholePlanes},
        {"zeros, the first row negative ones", negative_first_row, Expect::kWholePlanes},
        {"noise only", uniform_random(1, 1, 64, 48, 11, 0.0f, 1.0f), Expect::kWholePlanes},
        {"NaN far from the blob", with_value(blob_plane(64, 48, 20.0f, 30.0f, 12), 3, 60, nan),
         Expect::kWholePlanes},
        {"+inf far from the blob", with_value(blob_plane(64, 48, 20.0f, 30.0f, 13), 3, 60, kInf),
         Expect::kWholePlanes},
        {"-inf far from the blob", with_value(blob_plane(64, 48, 20.0f, 30.0f, 14), 3, 60, -kInf),
         Expect::kWholePlanes},
        {"a single row", blob_plane(1, 48, 20.0f, 0.0f, 15), Expect::kWholePlanes},
        {"a single column", blob_plane(64, 1, 0.0f, 30.0f, 16), Expect::kPrunes},
        {"a band one column short after a peak on the last column",
         batch_of({blob_plane(64, 48, 47.0f, 30.0f, 24), [&short_band] {
                       Array4D a = short_band;
                       for (float& v : a.data) v *= 0.1f;
                       return a;
                   }()}),
         Expect::kEither},
        {"planes that prune between planes that do not",
         batch_of({blob_plane(64, 48, 10.0f, 5.0f, 17), uniform_random(1, 1, 64, 48, 18, 0.0f, 1.0f),
                   blob_plane(64, 48, 30.0f, 60.0f, 19),
                   with_value(blob_plane(64, 48, 20.0f, 20.0f, 20), 0, 0, nan),
                   blob_plane(64, 48, 40.0f, 0.0f, 21), two_equal}),
         Expect::kEither},
    };
}

struct Computed {
    std::vector<std::vector<float>> rows;  // the kept columns of each row; empty where left out
    std::vector<peakwise::detail::RowRun> columns;  // which they are, row by row
    peakwise::detail::Peak peak{};
    peakwise::detail::Peak unsmoothed{};
    int32_t row_count = 0;

    bool holds(int32_t x, int32_t y) const {
        const peakwise::detail::RowRun kept = columns[static_cast<std::size_t>(y)];
        return kept.first <= x && x <= kept.last;
    }
};

std::vector<Computed> collect(int64_t planes, int32_t height,
                              const std::function<void(const peakwise::detail::SmoothedRowsReader&)>& run) {
    std::vector<Computed> out(static_cast<std::size_t>(planes));
    run([&](std::size_t p, const peakwise::detail::SmoothedRows& rows) {
        Computed& c = out[p];
        c.rows.assign(static_cast<std::size_t>(height), {});
        c.columns.assign(static_cast<std::size_t>(height), {0, -1});
        for (const peakwise::detail::SmoothedRows::Kept& run : rows.runs) {
            for (int32_t y = run.rows.first; y <= run.rows.last; ++y) {
                const float* row = run.row(y);
                c.rows[static_cast<std::size_t>(y)].assign(
                    row, row + (run.columns.last - run.columns.first + 1));
                c.columns[static_cast<std::size_t>(y)] = run.columns;
                ++c.row_count;
            }
        }
        c.peak = rows.peak();
        c.unsmoothed = rows.unsmoothed;
    });
    return out;
}

void expect_matches_whole_plane(const Computed& computed, const std::vector<float>& whole,
                                int32_t width) {
    const auto expected = first_peak(whole);
    EXPECT_EQ(bits(computed.peak.value), bits(expected.value));
    EXPECT_EQ(computed.peak.index, expected.index);
    for (std::size_t y = 0; y < computed.rows.size(); ++y) {
        if (computed.rows[y].empty()) continue;
        SCOPED_TRACE("row " + std::to_string(y));
        const auto start = whole.begin() + static_cast<std::ptrdiff_t>(y * width);
        expect_same_bits(computed.rows[y],
                         std::vector<float>(start + computed.columns[y].first,
                                            start + computed.columns[y].last + 1));
    }
}

// Both smoothing paths, the zero margin with its rescale and the mirrored one, against the
// whole plane's smoothing.
void expect_pruned_smoothing_matches_whole_planes(const PruningCase& c,
                                                  std::initializer_list<int32_t> kernels) {
    const int64_t planes = static_cast<int64_t>(c.planes.N) * c.planes.K;
    const int32_t h = c.planes.H;
    const int32_t w = c.planes.W;
    for (const int32_t kernel : kernels) {
        SCOPED_TRACE(c.name + ", kernel " + std::to_string(kernel));
        // Zero margin and rescale, with the rows and columns either side of every candidate and
        // a stencil's rows and columns around the plane's middle read as well.
        peakwise::detail::RowsRead read{
            1, std::vector<peakwise::detail::RowRun>(static_cast<std::size_t>(planes),
                                                     {h / 2 - 2, h / 2 + 2}),
            -1,
            std::vector<peakwise::detail::RowRun>(static_cast<std::size_t>(planes),
                                                  {w / 2 - 2, w / 2 + 2})};
        const std::vector<Computed> zero = collect(planes, h, [&](const auto& consume) {
            peakwise::detail::smooth_rescaled_rows(c.planes.data.data(), planes, h, w, kernel,
                                                   peakwise::detail::Pruning::kOn, read, consume);
        });
        std::vector<const float*> starts;
        for (int64_t p = 0; p < planes; ++p) starts.push_back(&c.planes.data[p * h * w]);
        const std::vector<peakwise::detail::Peak> mirrored =
            peakwise::detail::smooth_mirrored_peaks(starts, h, w, kernel);
        for (int64_t p = 0; p < planes; ++p) {
            SCOPED_TRACE("plane " + std::to_string(p));
            const Array4D plane = plane_of(c.planes, 0, static_cast<int32_t>(p));
            const Computed& z = zero[static_cast<std::size_t>(p)];
            expect_matches_whole_plane(z, zero_surrounded_reference(plane, kernel), w);
            const auto unsmoothed = first_peak(plane.data);
            EXPECT_EQ(bits(z.unsmoothed.value), bits(unsmoothed.value));
            EXPECT_EQ(z.unsmoothed.index, unsmoothed.index);
            const auto mirrored_peak = first_peak(mirrored_smoothing(c.planes, 0, static_cast<int32_t>(p), kernel));
            EXPECT_EQ(bits(mirrored[static_cast<std::size_t>(p)].value), bits(mirrored_peak.value));
            EXPECT_EQ(mirrored[static_cast<std::size_t>(p)].index, mirrored_peak.index);
            // What the refinements read afterwards was smoothed: the peak's neighbours, and the
            // rows and columns read, where the plane has them.
            const int32_t peak_row = static_cast<int32_t>(z.peak.index / w);
            const int32_t peak_column = static_cast<int32_t>(z.peak.index % w);
            std::vector<std::pair<int32_t, int32_t>> wanted{
                {peak_column, peak_row - 1}, {peak_column - 1, peak_row}, {peak_column, peak_row},
                {peak_column + 1, peak_row}, {peak_column, peak_row + 1}};
            for (int32_t y = h / 2 - 2; y <= h / 2 + 2; ++y) {
                for (int32_t x = w / 2 - 2; x <= w / 2 + 2; ++x) wanted.emplace_back(x, y);
            }
            for (const auto& [x, y] : wanted) {
                if (x >= 0 && x < w && y >= 0 && y < h) {
                    EXPECT_TRUE(z.holds(x, y)) << "column " << x << ", row " << y;
                }
            }
            if (kernel == 11 && c.at_kernel_11 != Expect::kEither) {
                EXPECT_EQ(z.row_count < h, c.at_kernel_11 == Expect::kPrunes) << z.row_count;
            }
        }
    }
}

// The case turned by 90 degrees, plane by plane: rows become columns, for the column bound.
PruningCase across(const PruningCase& c) {
    Array4D turned{std::vector<float>(c.planes.data.size()), c.planes.N, c.planes.K, c.planes.W,
                   c.planes.H};
    for (int32_t k = 0; k < c.planes.K; ++k) {
        for (int32_t y = 0; y < c.planes.H; ++y) {
            for (int32_t x = 0; x < c.planes.W; ++x) at(turned, 0, k, x, y) = at(c.planes, 0, k, y, x);
        }
    }
    return {c.name + ", across", turned, Expect::kEither};
}

TEST(RowPruning, SmoothedRowsMatchTheWholePlane) {
    for (const PruningCase& c : pruning_cases()) {
        expect_pruned_smoothing_matches_whole_planes(c, {1, 3, 11, 101});
        expect_pruned_smoothing_matches_whole_planes(across(c), {1, 3, 11, 101});
    }
}

// Rows constant along x make each row's bound exact: it is the row's smoothed value plus the
// rounding margin. The peak's row and a rival row above it hold the same value, the peak's one
// float step (or a few) higher at one column; the rival's smoothed values then lie within
// rounding of the peak, and a tie goes to the rival, the first. Only the margin keeps the rival,
// and the bits of the whole plane's smoothing.
Array4D rival_rows(int32_t rival_row, int32_t peak_row, float value, int32_t column,
                   int32_t steps) {
    Array4D a = zeros(1, 1, 64, 48);
    for (int32_t x = 0; x < a.W; ++x) at(a, 0, 0, rival_row, x) = at(a, 0, 0, peak_row, x) = value;
    float& bumped = at(a, 0, 0, peak_row, column);
    for (int32_t i = 0; i < steps; ++i) bumped = std::nextafter(bumped, kInf);
    return a;
}

// The same along the columns: two columns hold one value over rows first_row ... first_row + 20,
// so that every row whose kernel reaches only them has an exact column bound, and the peak's
// column is one float step (or a few) higher at one row. The rival's smoothed values lie within
// rounding of the peak's in the same rows, and a tie goes to the rival, the column before.
Array4D rival_columns(int32_t rival_column, int32_t peak_column, float value, int32_t first_row,
                      int32_t peak_row, int32_t steps) {
    Array4D a = zeros(1, 1, 64, 48);
    for (int32_t y = first_row; y <= first_row + 20; ++y) {
        at(a, 0, 0, y, rival_column) = at(a, 0, 0, y, peak_column) = value;
    }
    float& bumped = at(a, 0, 0, peak_row, peak_column);
    for (int32_t i = 0; i < steps; ++i) bumped = std::nextafter(bumped, kInf);
    return a;
}

TEST(RowPruning, RivalColumnWithinRoundingOfThePeakIsKept) {
    struct Place {
        const char* name;
        int32_t rival_column, peak_column, first_row, peak_row;
    };
    const Place places[] = {{"inside", 12, 30, 20, 30},
                            {"peak on the last column", 20, 47, 20, 30},
                            {"rival on the first column", 0, 30, 20, 30},
                            {"peak in a corner", 10, 47, 0, 0},
                            {"neighbouring columns", 30, 31, 20, 30}};
    for (const Place& place : places) {
        for (const float value : {1.0f, 0.7f, 3.0e5f, 1.0e-30f}) {
            for (const int32_t steps : {1, 2, 4}) {
                expect_pruned_smoothing_matches_whole_planes(
                    {std::string(place.name) + ", " + testing::PrintToString(value) + ", " +
                         std::to_string(steps) + " steps",
                     rival_columns(place.rival_column, place.peak_column, value, place.first_row,
                                   place.peak_row, steps),
                     Expect::kEither},
                    {3, 5, 11});
            }
        }
    }
}

TEST(RowPruning, RivalRowWithinRoundingOfThePeakIsKept) {
    std::vector<PruningCase> cases;
    for (const float value : {1.0f, 0.7f, 3.0e5f, 1.0e-30f}) {
        for (const int32_t column : {0, 20}) {
            for (const int32_t steps : {1, 2, 4}) {
                cases.push_back({testing::PrintToString(value) + ", column " +
                                     std::to_string(column) + ", " + std::to_string(steps) +
                                     " steps",
                                 rival_rows(10, 40, value, column, steps), Expect::kEither});
            }
        }
    }
    // Rows next to each other, and rows at the two edges.
    cases.push_back({"neighbouring rows", rival_rows(30, 31, 1.0f, 20, 1), Expect::kEither});
    cases.push_back({"edge rows", rival_rows(0, 63, 1.0f, 47, 1), Expect::kEither});
    for (const PruningCase& c : cases) {
        expect_pruned_smoothing_matches_whole_planes(c, {3, 11});
        expect_pruned_smoothing_matches_whole_planes(across(c), {3, 11});
    }

    // Values whose smoothings round apart by more than the tie factor's 4u (found by searching
    // OpenCV's rounding for each kernel): the rival's row comes out up, the peak's down, and the
    // rival, a few float steps below the peak, wins. The peak's row is one step lower left of
    // column 12, so that the unsmoothed peak lies inside on the zero-margin path.
    const struct {
        int32_t kernel;
        float rival, peak;
    } rounding_apart[] = {{11, 1.7035000324249268f, 1.703500509262085f},
                          {23, 1.1890602111816406f, 1.1890606880187988f}};
    for (const auto& r : rounding_apart) {
        Array4D planes = rival_rows(10, 40, r.peak, 0, 0);
        for (int32_t x = 0; x < planes.W; ++x) {
            at(planes, 0, 0, 10, x) = r.rival;
            if (x < 12) at(planes, 0, 0, 40, x) = std::nextafter(r.peak, 0.0f);
        }
        const PruningCase rows_apart{"rows rounding apart at kernel " + std::to_string(r.kernel),
                                     planes, Expect::kEither};
        expect_pruned_smoothing_matches_whole_planes(rows_apart, {r.kernel});
        expect_pruned_smoothing_matches_whole_planes(across(rows_apart), {r.kernel});
    }

    // Negative values enter the bound by their magnitude, in M and in L. Three rival rows whose
    // smoothing comes out 15u above the peak's, with a row of -1 far from both: a margin that took
    // that row's value for M would be negative and lose the rival.
    const std::vector<float> taps = peakwise::detail::gaussian_taps(11);
    const double centre = taps[5];
    const double near = centre + taps[4] + taps[6];
    Array4D negative_row = rival_rows(40, 40, 1.0f, 20, 1);
    for (int32_t x = 0; x < negative_row.W; ++x) {
        for (const int32_t y : {9, 10, 11}) {
            at(negative_row, 0, 0, y, x) = static_cast<float>(centre / near * (1.0 + 15 * 0x1p-24));
        }
        at(negative_row, 0, 0, 60, x) = -1.0f;
    }
    // A peak in row 1 beside a first row of -10 smooths to below 0, a rival row far below it to
    // above: L leaves out no row the kernel reaches.
    Array4D negative_first_row = rival_rows(40, 1, 1.0f, 20, 1);
    for (int32_t x = 0; x < negative_first_row.W; ++x) {
        at(negative_first_row, 0, 0, 0, x) = -10.0f;
        at(negative_first_row, 0, 0, 40, x) = 0.99f;
    }
    // A first row of 1 over a row of -0.8 smooths to more in the zero margin above the plane than
    // anywhere in it, and so does the same at the last rows below it: the runs kept around the
    // peak stop at the plane's edges.
    Array4D margin_above = zeros(1, 1, 64, 48);
    Array4D margin_below = zeros(1, 1, 64, 48);
    for (int32_t x = 0; x < margin_above.W; ++x) {
        at(margin_above, 0, 0, 0, x) = at(margin_below, 0, 0, 63, x) = 1.0f;
        at(margin_above, 0, 0, 1, x) = at(margin_below, 0, 0, 62, x) = -0.8f;
    }
    for (const PruningCase& c : {PruningCase{"a row of -1 far from the rivals", negative_row,
                                             Expect::kEither},
                                 PruningCase{"a peak beside a first row of -10",
                                             negative_first_row, Expect::kEither},
                                 PruningCase{"a margin above the plane smoothing to more",
                                             margin_above, Expect::kEither},
                                 PruningCase{"a margin below the plane smoothing to more",
                                             margin_below, Expect::kEither}}) {
        expect_pruned_smoothing_matches_whole_planes(c, {11});
        expect_pruned_smoothing_matches_whole_planes(across(c), {11});
    }
}

// The values a pruner computes for one plane, row-major: those of its runs' rows in its columns,
// or all of them. The pruner has chosen for a plane with its peak on the right edge first, as it
// is reused from plane to plane: nothing of that plane's must reach the next one's bound.
std::vector<bool> computed_values(const Array4D& plane, int32_t kernel,
                                  peakwise::detail::Border border) {
    peakwise::detail::RowPruner pruner(peakwise::detail::gaussian_taps(kernel), border);
    const Array4D before = one_hot(plane.H, plane.W, plane.W - 1, plane.H / 2, 1.0f);
    pruner.choose(before.data.data(), before.H, before.W, 0, {1, 0}, {1, 0}, -1);
    std::vector<bool> computed(static_cast<std::size_t>(plane.H) * plane.W, true);
    if (pruner.choose(plane.data.data(), plane.H, plane.W, 0, {1, 0}, {1, 0}, -1)) {
        computed.assign(computed.size(), false);
        for (const auto& box : pruner.boxes()) {
            for (int32_t y = box.rows.first; y <= box.rows.last; ++y) {
                for (int32_t x = box.columns.first; x <= box.columns.last; ++x) {
                    computed[static_cast<std::size_t>(y) * plane.W + x] = true;
                }
            }
        }
    }
    return computed;
}

// Planes whose row kRivalRow (or column, across), the rival, rises with a tuning value; the peak
// lies in row (or column) kPeakRow.
struct RivalFamily {
    std::string name;
    std::function<Array4D(int32_t kernel, float tune)> plane;
    float lowest, highest;  // tuning values between which the pruner starts to keep the rival
    // Rows constant along x (columns along y) and none negative: the pruner's bound is then exact
    // but for its margin.
    bool margin_decides;
    bool across = false;
    bool is_rival(int32_t y, int32_t x) const { return (across ? x : y) == kRivalRowOrColumn; }
    static constexpr int32_t kRivalRowOrColumn = 12;
};

// The rival's band, and the peak's, fit the plane for kernels up to 23.
constexpr int32_t kPlaneHeight = 72;
constexpr int32_t kRivalRow = RivalFamily::kRivalRowOrColumn;
constexpr int32_t kPeakRow = 48;

// The plane just below the rival's pruning edge and the one just above it, found by bisection
// over the tuning value's floats.
std::pair<Array4D, Array4D> around_pruning_edge(const RivalFamily& family, int32_t kernel,
                                                peakwise::detail::Border border) {
    const auto kept = [&](float tune) -> bool {
        const Array4D plane = family.plane(kernel, tune);
        const std::vector<bool> computed = computed_values(plane, kernel, border);
        for (int32_t y = 0; y < plane.H; ++y) {
            for (int32_t x = 0; x < plane.W; ++x) {
                if (family.is_rival(y, x) && computed[static_cast<std::size_t>(y) * plane.W + x]) {
                    return true;
                }
            }
        }
        return false;
    };
    int32_t pruned = peakwise::detail::bits_of(family.lowest);
    int32_t computed = peakwise::detail::bits_of(family.highest);
    EXPECT_FALSE(kept(family.lowest));
    EXPECT_TRUE(kept(family.highest));
    while (computed - pruned > 1) {
        const int32_t middle = pruned + (computed - pruned) / 2;
        (kept(peakwise::detail::from_bits(middle)) ? computed : pruned) = middle;
    }
    return {family.plane(kernel, peakwise::detail::from_bits(pruned)),
            family.plane(kernel, peakwise::detail::from_bits(computed))};
}

std::vector<RivalFamily> rival_families() {
    std::vector<RivalFamily> families;
    // Bands of 2r + 1 rows constant along x, the peak's one float step higher at one column: the
    // bound is then exact but for its margin, so that the margin alone decides the rival's edge.
    // Magnitudes above 1 and below it weigh the margin's M.
    for (const float peak : {1.0f, 0.7f, 3.0e5f, 1.0e-20f}) {
        families.push_back({"bands of " + testing::PrintToString(peak),
                            [peak](int32_t kernel, float rival) {
                                const int32_t r = kernel / 2;
                                Array4D a = zeros(1, 1, kPlaneHeight, 48);
                                for (int32_t i = -r; i <= r; ++i) {
                                    for (int32_t x = 0; x < a.W; ++x) {
                                        at(a, 0, 0, kRivalRow + i, x) = rival;
                                        at(a, 0, 0, kPeakRow + i, x) = peak;
                                    }
                                }
                                at(a, 0, 0, kPeakRow, 20) = std::nextafter(peak, kInf);
                                return a;
                            },
                            peak / 2, peak, true});
    }
    // The same across: bands of 2r + 1 columns constant along y over 2r + 1 rows, so that the
    // column bound is exact but for its margin in the bands' middle row, and the rows prune.
    for (const float peak : {1.0f, 0.7f, 3.0e5f, 1.0e-20f}) {
        RivalFamily family{"column bands of " + testing::PrintToString(peak),
                           [peak](int32_t kernel, float rival) {
                               const int32_t r = kernel / 2;
                               Array4D a = zeros(1, 1, kPlaneHeight, 72);
                               for (int32_t i = -r; i <= r; ++i) {
                                   for (int32_t y = 30 - r; y <= 30 + r; ++y) {
                                       at(a, 0, 0, y, kRivalRow + i) = rival;
                                       at(a, 0, 0, y, kPeakRow + i) = peak;
                                   }
                               }
                               at(a, 0, 0, 30, kPeakRow) = std::nextafter(peak, kInf);
                               return a;
                           },
                           peak / 2, peak, true};
        family.across = true;
        families.push_back(family);
    }
    // A single peak with a value a radius to its right, which the lower bound weighs with the
    // last tap.
    families.push_back({"a value a radius right of the peak",
                        [](int32_t kernel, float rival) {
                            Array4D a = zeros(1, 1, kPlaneHeight, 48);
                            at(a, 0, 0, kPeakRow, 20) = 1.0f;
                            at(a, 0, 0, kPeakRow, 20 + kernel / 2) = 0.99f;
                            for (int32_t x = 0; x < a.W; ++x) at(a, 0, 0, kRivalRow, x) = rival;
                            return a;
                        },
                        0.0f, 0.98f, false});
    // A single peak with negative values where the kernel around it ends, in a column or a row:
    // they lower its smoothed value, which the lower bound must see through every tap.
    for (const bool column : {true, false}) {
        families.push_back({column ? "negative column beside the peak"
                                   : "negative row above the peak",
                            [column](int32_t kernel, float rival) {
                                const int32_t r = kernel / 2;
                                Array4D a = zeros(1, 1, kPlaneHeight, 48);
                                for (int32_t i = -r; i <= r; ++i) {
                                    at(a, 0, 0, column ? kPeakRow + i : kPeakRow - r,
                                       column ? 20 - r : 20 + i) = -0.5f;
                                }
                                at(a, 0, 0, kPeakRow, 20) = 1.0f;
                                for (int32_t x = 0; x < a.W; ++x) at(a, 0, 0, kRivalRow, x) = rival;
                                return a;
                            },
                            0.0f, 0.99f, false});
    }
    return families;
}

// The pruner's bound against the adversarial blur. The bound's margin is twice the premise's g
// (error_): a pruned row or column can neither hold nor tie the maximum of a blur rounding up to
// twice as badly as R-S1 allows, at the very edge of the pruning, before the rescale or after it,
// along either axis (the column bands). And the margin is no wider than that asks: a rival kept
// at the edge is one that a blur rounding three times as badly can make the maximum, on planes
// where the bound is exact but for the margin.
// Both hold whatever the CPU's rounding; OpenCV's own smoothing of the edge planes is compared too.
TEST(RowPruning, BoundHoldsAgainstABlurRoundingTwiceAsBadlyAsItsPremise) {
    using peakwise::detail::Border;
    for (const RivalFamily& family : rival_families()) {
        for (const int32_t kernel : {3, 11, 23}) {
            for (const Border border : {Border::kZeros, Border::kMirrored}) {
                const bool zeros = border == Border::kZeros;
                SCOPED_TRACE(family.name + ", kernel " + std::to_string(kernel) +
                             (zeros ? ", zero margin" : ", mirrored"));
                const auto [pruned, kept] = around_pruning_edge(family, kernel, border);
                const std::vector<float> taps = peakwise::detail::gaussian_taps(kernel);
                const BlurBorder blur_border = zeros ? BlurBorder::kZeros : BlurBorder::kMirrored;
                const auto rescale_to = [&](const Array4D& a) {
                    return zeros ? std::optional<float>(first_peak(a.data).value) : std::nullopt;
                };
                for (const Array4D* plane : {&pruned, &kept}) {
                    const std::vector<bool> computed = computed_values(*plane, kernel, border);
                    const BlurBounds twice = blur_bounds(plane->data.data(), plane->H, plane->W,
                                                         taps, blur_border, 2.0L);
                    EXPECT_EQ(chosen_value_can_win(
                                  twice,
                                  [&](int32_t y, int32_t x) {
                                      return !computed[static_cast<std::size_t>(y) * plane->W + x];
                                  },
                                  rescale_to(*plane)),
                              std::nullopt);
                }
                if (family.margin_decides) {
                    const BlurBounds thrice =
                        blur_bounds(kept.data.data(), kept.H, kept.W, taps, blur_border, 3.0L);
                    EXPECT_NE(chosen_value_can_win(
                                  thrice,
                                  [&family](int32_t y, int32_t x) { return family.is_rival(y, x); },
                                  rescale_to(kept)),
                              std::nullopt)
                        << "a rival kept beyond the margin";
                }
                if (zeros) {
                    expect_pruned_smoothing_matches_whole_planes(
                        {"edge planes", batch_of({pruned, kept}), Expect::kEither}, {kernel});
                }
            }
        }
    }
}

// Beyond 2^100 a smoothing's sums may overflow where the bound, taken in double precision, sees
// none; below 2^-100 the rescaled maximum may leave the normal range. Such planes are smoothed
// whole.
TEST(RowPruning, PlanesBeyondTheGuardedMagnitudesAreSmoothedWhole) {
    Array4D overflowing = zeros(1, 1, 5, 1);
    at(overflowing, 0, 0, 2, 0) = 1e38f;
    at(overflowing, 0, 0, 4, 0) = 3e38f;
    Array4D overflowing_rows = zeros(1, 1, 64, 48);
    for (int32_t x = 0; x < 48; ++x) {
        at(overflowing_rows, 0, 0, 20, x) = 3e38f;
        at(overflowing_rows, 0, 0, 22, x) = 3e38f;
        at(overflowing_rows, 0, 0, 50, x) = 2.9e38f;
    }
    Array4D tiny_rows = zeros(1, 1, 64, 48);
    for (int32_t x = 0; x < 48; ++x) {
        at(tiny_rows, 0, 0, 10, x) = 0x1p-110f;
        at(tiny_rows, 0, 0, 40, x) = std::nextafter(0x1p-110f, kInf);
    }
    Array4D subnormal_rows = rival_rows(10, 40, 1e-39f, 20, 1);
    const std::vector<PruningCase> cases = {
        {"a column whose sums overflow", overflowing, Expect::kEither},
        {"rows whose sums overflow", overflowing_rows, Expect::kWholePlanes},
        {"blob of 2^101", [] {
             Array4D a = blob_plane(64, 48, 20.0f, 30.0f, 22);
             for (float& v : a.data) v *= 0x1p101f;
             return a;
         }(), Expect::kWholePlanes},
        {"blob of 2^-101", [] {
             Array4D a = blob_plane(64, 48, 20.0f, 30.0f, 23);
             for (float& v : a.data) v *= 0x1p-101f;
             return a;
         }(), Expect::kWholePlanes},
        {"rows of 2^-110", tiny_rows, Expect::kWholePlanes},
        {"subnormal rows", subnormal_rows, Expect::kWholePlanes},
    };
    for (const PruningCase& c : cases) expect_pruned_smoothing_matches_whole_planes(c, {1, 3, 11});
}

// The bound rests on the taps being those OpenCV smooths with: an impulse comes out
// as the products of the taps, along both axes.
TEST(RowPruning, TapsAreOpenCVsOwn) {
    for (const int32_t kernel : {1, 3, 5, 7, 9, 11, 23, 51, 101, 203}) {
        SCOPED_TRACE("kernel " + std::to_string(kernel));
        const std::vector<float> taps = peakwise::detail::gaussian_taps(kernel);
        ASSERT_EQ(taps.size(), static_cast<std::size_t>(kernel));
        const int32_t r = (kernel - 1) / 2;
        cv::Mat image = cv::Mat::zeros(2 * kernel + 1, 2 * kernel + 1, CV_32F);
        image.at<float>(kernel, kernel) = 1.0f;
        cv::GaussianBlur(image, image, cv::Size(kernel, kernel), 0, 0, cv::BORDER_DEFAULT);
        for (int32_t i = 0; i < kernel; ++i) {
            for (int32_t j = 0; j < kernel; ++j) {
                ASSERT_EQ(bits(image.at<float>(kernel - r + i, kernel - r + j)),
                          bits(taps[static_cast<std::size_t>(i)] * taps[static_cast<std::size_t>(j)]))
                    << i << ", " << j;
            }
        }
    }
}

}  // namespace
}  // namespace peakwise::test
