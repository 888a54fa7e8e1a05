// SPDX-License-Identifier: Apache-2.0
// libFuzzer harness of the numeric core. The input picks an entry point, small shapes, hostile
// values (NaN, +-inf, subnormals, huge and negative numbers) and option combinations; every call
// must either return results of the promised dimensions or throw std::invalid_argument exactly
// when the documented rules reject it, and must leave its inputs as they were. The smoothing of
// only the rows that decide a maximum must give the bits of smoothing every row.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <peakwise/keypoint_heatmap.hpp>

#include "decode/smoothing.hpp"

// Turns the fuzzer's bytes into calls of the numeric core and aborts as soon as an outcome differs
// from the prediction, which libFuzzer records as a crash. The entry point spends the first byte
// on choosing a check and passes one ByteReader on by reference, so the order of the draws fixes
// what an input means, and changing it gives a saved input another meaning. A typical check draws
// arguments, works out whether they must be rejected, makes the call, and then compares shapes and
// bits. An exception other than std::invalid_argument is not caught and also ends the process.
#define FUZZ_REQUIRE(condition)                                                             \
    do {                                                                                    \
        if (!(condition)) {                                                                 \
            std::fprintf(stderr, "fuzz_decode: %s:%d: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                   \
        }                                                                                   \
    } while (0)

namespace peakwise {
namespace {

// Consumes the input from the front; an exhausted input reads as zeros, so every prefix of a
// seed is a valid case too.
class ByteReader {
public:
    // Borrows the fuzzer's buffer without copying it, so the reader must not outlive the call that
    // supplied it.
    ByteReader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    uint8_t byte() {
        if (size_ == 0) return 0;
        --size_;
        return *data_++;
    }

    // Assembles the object from single bytes, so an input that ends midway is filled up with
    // zeros. memcpy allows any bit pattern and needs no alignment.
    template <typename T>
    T raw() {
        uint8_t bytes[sizeof(T)] = {};
        for (uint8_t& b : bytes) b = byte();
        T value;
        std::memcpy(&value, bytes, sizeof(T));
        return value;
    }

    // Gives 0 to bound - 1, and 0 once the input is used up. The bound must be positive, and as
    // one byte is drawn, bounds above 256 would leave their upper values out of reach.
    int32_t below(int32_t bound) { return byte() % bound; }

    // An exhausted input picks the first entry, so each table starts with an ordinary, accepted
    // choice.
    template <typename T, std::size_t Count>
    const T& pick(const T (&table)[Count]) {
        return table[byte() % Count];
    }

    // Mostly small values around the peak-search threshold, with the hostile ones mixed in.
    float value() {
        // Categories 9 to 255 give steps of 1/16 from -3.4375 to 11.9375; category 104, for
        // example, gives 2.5. An exhausted input reads category 0, so the values missing at its
        // end become NaN.
        const uint8_t category = byte();
        switch (category) {
            case 0: return std::numeric_limits<float>::quiet_NaN();
            case 1: return std::numeric_limits<float>::infinity();
            case 2: return -std::numeric_limits<float>::infinity();
            case 3: return std::numeric_limits<float>::denorm_min();
            case 4: return -std::numeric_limits<float>::denorm_min();
            case 5: return std::numeric_limits<float>::max();
            case 6: return std::numeric_limits<float>::lowest();
            case 7: return -0.0f;
            case 8: return raw<float>();
            default: return static_cast<float>(category - 64) / 16.0f;
        }
    }

private:
    const uint8_t* data_;
    std::size_t size_;
};

// Names the driver does not know, such as "Default" or "median", are not grounds for rejection in
// the prediction below; the empty string is, but only together with the unbiased flag.
const char* const kPostProcess[] = {"default", "megvii", "unbiased", "null", "", "Default",
                                    "UNBIASED", "median"};
const char* const kTargetType[] = {"GaussianHeatmap", "CombinedTarget", "gaussianheatmap",
                                   "COMBINEDTARGET", "Gaussian", "", "combinedtarget ",
                                   "GAUSS\u0130ANHEATMAP"};
// Mixes odd sizes with zero, negative and even ones and both ends of int32_t, where arithmetic
// such as 2 * kernel would overflow.
const int32_t kKernel[] = {1, 3, 5, 11, 101, 103, 0, -1, 2, -3, 99, 7,
                           std::numeric_limits<int32_t>::max(),
                           std::numeric_limits<int32_t>::min()};

// Compares bytes because == would call two equal NaNs different and would take -0.0 for 0.0. The
// test for empty keeps a possibly null data pointer away from memcmp.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// The dimensions count as well: a 2 by 3 plane and a 3 by 2 plane can hold the same floats.
bool same_bits(const Array4D& a, const Array4D& b) {
    return a.N == b.N && a.K == b.K && a.H == b.H && a.W == b.W && same_bits(a.data, b.data);
}

bool same_bits(const Array3D& a, const Array3D& b) {
    return a.N == b.N && a.K == b.K && a.C == b.C && same_bits(a.data, b.data);
}

bool same_bits(const CenterScaleList& a, const CenterScaleList& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(CenterScale)) == 0);
}

bool has_dims(const Array3D& a, int64_t n, int64_t k, int64_t c) {
    return a.N == n && a.K == k && a.C == c && a.data.size() == static_cast<std::size_t>(n * k * c);
}

// The kernel rule shared by the checks' predictions: positive, odd and no larger than kMaxKernel.
bool smoothable(int32_t kernel) { return kernel > 0 && kernel % 2 == 1 && kernel <= kMaxKernel; }

std::vector<float> values(ByteReader& in, std::size_t count) {
    std::vector<float> result(count);
    for (float& v : result) v = in.value();
    return result;
}

// Dimensions of at most `largest` each, with an occasional storage one value off.
Array4D heatmaps(ByteReader& in, int32_t largest_batch, int32_t largest_channels,
                 int32_t largest_side) {
    Array4D a;
    a.N = in.below(largest_batch + 1);
    a.K = in.below(largest_channels + 1);
    a.H = in.below(largest_side + 1);
    a.W = in.below(largest_side + 1);
    std::size_t count = static_cast<std::size_t>(a.N) * a.K * a.H * a.W;
    // 0xFF makes the storage one value too long and 0xFE one too short, which consistent then
    // reports. An empty array cannot shrink, so 0xFE leaves it valid.
    const uint8_t damage = in.byte();
    if (damage == 0xFF) ++count;
    if (damage == 0xFE && count > 0) --count;
    a.data = values(in, count);
    return a;
}

bool consistent(const Array4D& a) {
    return a.data.size() == static_cast<std::size_t>(a.N) * a.K * a.H * a.W;
}

// For a batch of 2 this gives 1, 2 or 3 rows. Only too few rows count as an error in fuzz_driver;
// a surplus row must be accepted.
CenterScaleList center_scale(ByteReader& in, int32_t samples) {
    // One row short, exact, or one row more than the batch.
    const int32_t rows = std::max(0, samples + in.below(3) - 1);
    CenterScaleList list(static_cast<std::size_t>(rows));
    for (CenterScale& row : list) row = {in.value(), in.value()};
    return list;
}

// The first strictly greatest value of a plane; NaN never wins.
float plane_peak(const float* plane, int64_t count) {
    // Stays at minus infinity when nothing is greater, as for a plane that is empty or holds only
    // NaN.
    float best = -std::numeric_limits<float>::infinity();
    for (int64_t i = 0; i < count; ++i) {
        if (plane[i] > best) best = plane[i];
    }
    return best;
}

// A refinement step moves a point only to finite coordinates; otherwise both keep their bits.
bool kept_or_finite(float x_before, float y_before, float x, float y) {
    // Compares bits so that a coordinate that was NaN before the call and was left alone counts as
    // kept.
    const bool kept = std::memcmp(&x, &x_before, sizeof(float)) == 0 &&
                      std::memcmp(&y, &y_before, sizeof(float)) == 0;
    return kept || (std::isfinite(x) && std::isfinite(y));
}

void fuzz_driver(ByteReader& in) {
    const Array4D maps = heatmaps(in, 3, 7, 12);
    const CenterScaleList center = center_scale(in, maps.N);
    const CenterScaleList scale = center_scale(in, maps.N);
    const bool unbiased = in.byte() & 1;
    const std::string post_process = in.pick(kPostProcess);
    // One byte value in eight (224 to 255) draws an arbitrary int32_t instead of a table entry.
    const int32_t kernel = in.byte() < 224 ? in.pick(kKernel) : in.raw<int32_t>();
    const float factor = in.value();
    const bool use_udp = in.byte() & 1;
    const std::string target_type = in.pick(kTargetType);

    const bool megvii = post_process == "megvii";
    // Two ways to ask for the same refinement: the post_process name, or the flag together with
    // "default". Both smooth the heatmaps, so both need a kernel that smoothable accepts.
    const bool taylor = post_process == "unbiased" || (unbiased && post_process == "default");
    const std::string kind = [&] {
        std::string lowered = target_type;
        for (char& c : lowered) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        return lowered;
    }();
    // The target type matters only under use_udp; without it an unknown name is no reason to
    // reject.
    const bool combined = use_udp && kind == "combinedtarget";
    const bool dark_udp = use_udp && kind == "gaussianheatmap";
    // Has to agree with the core's argument rules in both directions, so a rule changed there must
    // be changed here too. The kernel is judged only where it is used: size 2 is fine for "null"
    // without use_udp, but not for "megvii". The factor is absent because no value of it, NaN
    // included, may cause a rejection.
    const bool rejected =
        !consistent(maps) ||
        (unbiased && (megvii || post_process == "null" || post_process.empty())) ||
        ((megvii || post_process == "unbiased") && kernel <= 0) || (use_udp && megvii) ||
        center.size() < static_cast<std::size_t>(maps.N) ||
        scale.size() < static_cast<std::size_t>(maps.N) || (use_udp && !combined && !dark_udp) ||
        ((megvii || taylor || use_udp) && !smoothable(kernel));

    // The view entry point reads the heatmaps from an allocation of exactly their size, so the
    // sanitizer reports any read past them; the by-value entry point decodes its own copy.
    const std::size_t count = maps.data.size();
    const std::unique_ptr<float[]> exact(new float[count]);
    std::copy(maps.data.begin(), maps.data.end(), exact.get());
    const HeatmapView view{{exact.get(), count}, maps.N, maps.K, maps.H, maps.W};
    const CenterScaleList center_before = center;
    const CenterScaleList scale_before = scale;
    // maps is not handed to the view call, so it serves as the reference copy for the allocation
    // that is.
    const auto view_unchanged = [&] {
        return count == 0 || std::memcmp(exact.get(), maps.data.data(), count * sizeof(float)) == 0;
    };
    std::pair<Array3D, Array3D> result;
    try {
        result = keypoints_from_heatmaps(view, center, scale, unbiased, post_process, kernel,
                                         factor, use_udp, target_type);
    } catch (const std::invalid_argument&) {
        // A throw is accepted only if it was predicted. The matching test after the try block
        // catches the opposite case, arguments that should have been refused but were decoded.
        FUZZ_REQUIRE(rejected);
        FUZZ_REQUIRE(view_unchanged());
        return;
    }
    FUZZ_REQUIRE(!rejected);
    FUZZ_REQUIRE(view_unchanged());
    FUZZ_REQUIRE(same_bits(center, center_before));
    FUZZ_REQUIRE(same_bits(scale, scale_before));

    // A combined target spends three channels on each keypoint and drops the remainder, so 7
    // channels give 2 keypoints.
    const int32_t keypoints = combined ? maps.K / 3 : maps.K;
    FUZZ_REQUIRE(has_dims(result.first, maps.N, keypoints, 2));
    FUZZ_REQUIRE(has_dims(result.second, maps.N, keypoints, 1));
    // The by-value driver gives the same bits: one algorithm, and nothing depends on memory the
    // call did not write.
    const Array4D maps_before = maps;
    const std::pair<Array3D, Array3D> by_value = keypoints_from_heatmaps(
        maps, center, scale, unbiased, post_process, kernel, factor, use_udp, target_type);
    FUZZ_REQUIRE(same_bits(maps, maps_before));
    FUZZ_REQUIRE(same_bits(result.first, by_value.first));
    FUZZ_REQUIRE(same_bits(result.second, by_value.second));

    // Only the megvii rescale and the combined target's smoothing change the scores.
    if (!megvii && !combined) {
        const int64_t size = static_cast<int64_t>(maps.H) * maps.W;
        // Outside the combined target there is one keypoint per channel and one score per
        // keypoint, so the plane number p also indexes the scores. A plane without pixels is
        // expected to score minus infinity.
        for (int64_t p = 0; p < static_cast<int64_t>(maps.N) * maps.K; ++p) {
            const float expected = plane_peak(maps.data.data() + p * size, size);
            const float score = result.second.data[static_cast<std::size_t>(p)];
            FUZZ_REQUIRE(std::memcmp(&expected, &score, sizeof(float)) == 0);
        }
    }
}

void fuzz_post_dark_udp(ByteReader& in) {
    Array4D maps = heatmaps(in, 3, 5, 8);
    Array3D coords;
    coords.N = in.below(4);
    // Usually copies the channel count of the heatmaps, as independent draws would mostly differ
    // and end in rejection before any refinement is reached.
    coords.K = in.byte() < 200 ? maps.K : in.below(6);
    coords.C = in.below(5);
    coords.data = values(in, static_cast<std::size_t>(coords.N) * coords.K * coords.C);
    if (in.byte() == 0xFF) coords.data.push_back(0.0f);
    const int32_t kernel = in.pick(kKernel);
    // Heatmaps of a single sample may serve any number of coordinate samples; otherwise the two
    // batch sizes must match. Each keypoint needs at least x and y, and further values are
    // allowed.
    const bool rejected = !consistent(maps) ||
                          coords.data.size() != static_cast<std::size_t>(coords.N) * coords.K * coords.C ||
                          !(maps.N == 1 || maps.N == coords.N) || maps.K != coords.K ||
                          coords.C < 2 || !smoothable(kernel);
    Array3D refined;
    try {
        refined = post_dark_udp(coords, maps, kernel);
    } catch (const std::invalid_argument&) {
        FUZZ_REQUIRE(rejected);
        return;
    }
    FUZZ_REQUIRE(!rejected);
    FUZZ_REQUIRE(has_dims(refined, coords.N, coords.K, coords.C));
    // Only x and y of each keypoint are refined; empty planes leave everything unrefined.
    const bool empty = maps.H == 0 || maps.W == 0;
    // Accepted input has C of at least 2, so the modulo is defined here. With C = 4, positions 2
    // and 3 of each keypoint must keep their bits.
    for (std::size_t i = 0; i < coords.data.size(); ++i) {
        if (empty || i % static_cast<std::size_t>(coords.C) >= 2) {
            FUZZ_REQUIRE(std::memcmp(&refined.data[i], &coords.data[i], sizeof(float)) == 0);
        }
    }
    // Steps from one keypoint's x to the next and judges the pair together, as a step may not
    // replace just one coordinate with something that is not finite.
    for (std::size_t i = 0; i + 1 < coords.data.size(); i += static_cast<std::size_t>(coords.C)) {
        FUZZ_REQUIRE(kept_or_finite(coords.data[i], coords.data[i + 1], refined.data[i],
                                    refined.data[i + 1]));
    }
}

void fuzz_taylor_inplace(ByteReader& in) {
    // Runs from -2 to 9, so negative sizes and planes too small for the stencil are both tried.
    const int32_t height = in.below(12) - 2;
    const int32_t width = in.below(12) - 2;
    // Zero unless both sides are positive, which keeps a negative size from turning into a huge
    // std::size_t.
    const std::size_t cells = height > 0 && width > 0 ? static_cast<std::size_t>(height) * width : 0;
    const std::size_t size = in.byte() == 0xFF && cells > 0 ? cells - 1 : cells;
    const std::vector<float> plane = values(in, size);
    const float x_before = in.value();
    const float y_before = in.value();
    // The call changes its arguments in place, so it works on copies and the originals remain for
    // comparison.
    float x = x_before;
    float y = y_before;
    try {
        taylor_inplace(plane, height, width, x, y);
    } catch (const std::invalid_argument&) {
        // A plane with fewer values than its dimensions need is the only accepted reason to throw;
        // negative sizes and coordinates that are NaN must simply leave the point alone.
        FUZZ_REQUIRE(size < cells);
        return;
    }
    FUZZ_REQUIRE(size == cells);
    // The step needs two pixels on every side of the stencil's centre.
    const bool interior = std::isfinite(x_before) && std::isfinite(y_before) &&
                          std::trunc(x_before) >= 2 && std::trunc(x_before) <= width - 3 &&
                          std::trunc(y_before) >= 2 && std::trunc(y_before) <= height - 3;
    // With a width of 5 only a truncated x of 2 is interior. Outside the interior both coordinates
    // must keep their exact bits, even if only one of them is near a border.
    if (!interior) {
        FUZZ_REQUIRE(std::memcmp(&x, &x_before, sizeof(float)) == 0);
        FUZZ_REQUIRE(std::memcmp(&y, &y_before, sizeof(float)) == 0);
    }
    FUZZ_REQUIRE(kept_or_finite(x_before, y_before, x, y));
}

void fuzz_transform_preds(ByteReader& in) {
    const std::vector<float> before = values(in, static_cast<std::size_t>(in.below(11)));
    const int32_t num_points = in.below(9) - 2;
    const int32_t stride = in.below(7) - 2;
    const CenterScale center{in.value(), in.value()};
    const CenterScale scale{in.value(), in.value()};
    const OutputSize output_size{in.below(6) - 1, in.below(6) - 1};
    const bool use_udp = in.byte() & 1;
    // The last point's y is at (num_points - 1) * stride + 1 and must lie within the storage: 3
    // points at stride 2 reach index 5 and need six values. Stride 0 is allowed and puts every
    // point on the first two. Without points nothing is read, so nothing is rejected.
    const bool rejected =
        num_points > 0 &&
        (stride < 0 || (num_points - 1) * stride + 1 >= static_cast<int32_t>(before.size()));
    std::vector<float> coords = before;
    try {
        transform_preds(coords, num_points, stride, center, scale, output_size, use_udp);
    } catch (const std::invalid_argument&) {
        FUZZ_REQUIRE(rejected);
        // Rejection must come before the first write, so a caller's coordinates survive a failed
        // call.
        FUZZ_REQUIRE(same_bits(coords, before));
        return;
    }
    FUZZ_REQUIRE(!rejected);
    FUZZ_REQUIRE(coords.size() == before.size());
    // Positions that belong to no point are never written.
    std::vector<bool> touched(coords.size(), false);
    for (int32_t i = 0; i < num_points; ++i) {
        // Marks what the call may write, not what it must change. The indices are in range because
        // rejected input has already returned.
        touched[static_cast<std::size_t>(i * stride)] = true;
        touched[static_cast<std::size_t>(i * stride + 1)] = true;
    }
    for (std::size_t i = 0; i < coords.size(); ++i) {
        if (!touched[i]) FUZZ_REQUIRE(std::memcmp(&coords[i], &before[i], sizeof(float)) == 0);
    }
}

void fuzz_gaussian_blur(ByteReader& in) {
    const Array4D maps = heatmaps(in, 2, 3, 10);
    const int32_t kernel = in.pick(kKernel);
    const bool rejected = !consistent(maps) || !smoothable(kernel);
    Array4D smoothed;
    try {
        smoothed = gaussian_blur(maps, kernel);
    } catch (const std::invalid_argument&) {
        FUZZ_REQUIRE(rejected);
        return;
    }
    FUZZ_REQUIRE(!rejected);
    // Checks only the shape; the smoothed values are compared in fuzz_pruned_smoothing.
    FUZZ_REQUIRE(smoothed.N == maps.N && smoothed.K == maps.K && smoothed.H == maps.H &&
                 smoothed.W == maps.W && smoothed.data.size() == maps.data.size());
}

void fuzz_get_max_preds(ByteReader& in) {
    const Array4D maps = heatmaps(in, 3, 5, 8);
    std::pair<Array3D, Array3D> peaks;
    try {
        peaks = get_max_preds(maps);
    } catch (const std::invalid_argument&) {
        // Nothing but a mismatch between storage and dimensions may make this function throw.
        FUZZ_REQUIRE(!consistent(maps));
        return;
    }
    FUZZ_REQUIRE(consistent(maps));
    FUZZ_REQUIRE(has_dims(peaks.first, maps.N, maps.K, 2));
    FUZZ_REQUIRE(has_dims(peaks.second, maps.N, maps.K, 1));
    const int64_t size = static_cast<int64_t>(maps.H) * maps.W;
    for (int64_t p = 0; p < static_cast<int64_t>(maps.N) * maps.K; ++p) {
        const float* plane = maps.data.data() + p * size;
        const float score = peaks.second.data[static_cast<std::size_t>(p)];
        const float expected = plane_peak(plane, size);
        FUZZ_REQUIRE(std::memcmp(&score, &expected, sizeof(float)) == 0);
        const float x = peaks.first.data[static_cast<std::size_t>(p) * 2];
        const float y = peaks.first.data[static_cast<std::size_t>(p) * 2 + 1];
        // A plane whose peak is zero, negative or minus infinity has no position and reports -1
        // for both coordinates, while its score is still returned and checked above.
        if (score > 0) {
            // The coordinates name a pixel of the plane that holds the score.
            FUZZ_REQUIRE(x >= 0 && x < maps.W && y >= 0 && y < maps.H);
            // With a width of 5, x = 2 and y = 1 read value 7. Plain == suffices, as the score is
            // greater than zero and so cannot be NaN.
            FUZZ_REQUIRE(plane[static_cast<int64_t>(y) * maps.W + static_cast<int64_t>(x)] == score);
        } else {
            FUZZ_REQUIRE(x == -1.0f && y == -1.0f);
        }
    }
}

void fuzz_decode_combined_target(ByteReader& in) {
    const Array4D maps = heatmaps(in, 3, 8, 8);
    const int32_t kernel = in.pick(kKernel);
    // Can be NaN or infinite. The factor is no ground for rejection, and the positions must still
    // come out finite.
    const float factor = in.value();
    std::pair<Array3D, Array3D> decoded;
    try {
        decoded = decode_combined_target(maps, kernel, factor);
    } catch (const std::invalid_argument&) {
        FUZZ_REQUIRE(!consistent(maps) || !smoothable(kernel));
        return;
    }
    FUZZ_REQUIRE(consistent(maps) && smoothable(kernel));
    FUZZ_REQUIRE(has_dims(decoded.first, maps.N, maps.K / 3, 2));
    FUZZ_REQUIRE(has_dims(decoded.second, maps.N, maps.K / 3, 1));
    // Peaks are whole pixels or (-1, -1), and offsets that are not finite move nothing.
    for (const float v : decoded.first.data) FUZZ_REQUIRE(std::isfinite(v));
}

// Planes where smoothing only some rows pays: a floor of small values with a few peaks of any
// height on it, hostile values included. The rows chosen must come out with the bits of the
// whole plane's smoothing, and the peak must be the whole plane's.
void fuzz_pruned_smoothing(ByteReader& in) {
    // All three sizes are at least 1, so every plane has a pixel for a peak and the divisions by
    // width below are defined.
    const int32_t planes = 1 + in.below(4);
    const int32_t height = 1 + in.below(48);
    const int32_t width = 1 + in.below(24);
    const int32_t sizes[] = {1, 3, 5, 7, 11, 23, 51, 101};
    const int32_t kernel = in.pick(sizes);
    const int64_t size = static_cast<int64_t>(height) * width;
    // Usually shrinks the ordinary values to at most 11.9375 / 256, about 0.047, so the unscaled
    // peaks placed next stand far above them. Otherwise the scale is itself a drawn value and may
    // be hostile.
    const float floor_scale = in.byte() < 200 ? 1.0f / 256.0f : in.value();
    std::vector<float> data(static_cast<std::size_t>(planes * size));
    for (float& v : data) v = in.value() * floor_scale;
    for (int32_t p = 0; p < planes; ++p) {
        // Places up to three peaks per plane; two may fall on the same pixel, and the later one
        // stays.
        for (int32_t peak = in.below(4); peak > 0; --peak) {
            data[static_cast<std::size_t>(p * size + in.below(height) * width + in.below(width))] =
                in.value();
        }
    }
    // A spread of -1 makes the loops around the smoothed peak empty, so nothing is demanded there.
    const detail::RowsRead wanted{in.below(3), {}, in.below(4) - 1};

    std::vector<std::vector<float>> whole(static_cast<std::size_t>(planes));
    std::vector<detail::Peak> whole_peaks(static_cast<std::size_t>(planes));
    // The reference pass. Without pruning each plane must arrive as a single run that reaches its
    // last row and column, which is what allows copying `size` consecutive values from it.
    detail::smooth_rescaled_rows(data.data(), planes, height, width, kernel,
                                 detail::Pruning::kOff, {},
                                 [&](std::size_t p, const detail::SmoothedRows& rows) {
                                     FUZZ_REQUIRE(rows.runs.size() == 1 &&
                                                  rows.runs[0].rows.last == height - 1 &&
                                                  rows.runs[0].columns.last == width - 1);
                                     whole[p].assign(rows.runs[0].values,
                                                     rows.runs[0].values + size);
                                     whole_peaks[p] = rows.peak();
                                 });
    // The same data with pruning on. The callback compares each plane with the copy that the first
    // pass stored under the same index, so this pass has to come second.
    detail::smooth_rescaled_rows(
        data.data(), planes, height, width, kernel, detail::Pruning::kOn, wanted,
        [&](std::size_t p, const detail::SmoothedRows& rows) {
            const detail::Peak peak = rows.peak();
            FUZZ_REQUIRE(peak.index == whole_peaks[p].index);
            FUZZ_REQUIRE(std::memcmp(&peak.value, &whole_peaks[p].value, sizeof(float)) == 0);
            // The peak before smoothing is found again independently, as the pruned pass must
            // report it along with the smoothed one.
            const detail::Peak unsmoothed = detail::find_peak(data.data() + p * size, size);
            FUZZ_REQUIRE(rows.unsmoothed.index == unsmoothed.index);
            FUZZ_REQUIRE(std::memcmp(&rows.unsmoothed.value, &unsmoothed.value, sizeof(float)) == 0);
            for (const detail::SmoothedRows::Kept& run : rows.runs) {
                const detail::RowRun columns = run.columns;
                // Both ends of a run are inclusive, hence the + 1 in the byte count: columns 3 to
                // 7 compare five floats. Each kept row is compared with the same stretch of the
                // full smoothing.
                for (int32_t y = run.rows.first; y <= run.rows.last; ++y) {
                    FUZZ_REQUIRE(std::memcmp(
                                     run.row(y),
                                     &whole[p][static_cast<std::size_t>(y * width + columns.first)],
                                     static_cast<std::size_t>(columns.last - columns.first + 1) *
                                         sizeof(float)) == 0);
                }
            }
            // What the readers asked for was smoothed.
            const int32_t around = static_cast<int32_t>(unsmoothed.index / width);
            // Splits a plane index into its column; with a width of 12, index 29 is row 2, column
            // 5.
            const int32_t around_column = static_cast<int32_t>(unsmoothed.index % width);
            // Even a reach of 0 demands the peak's own pixel. Rows beyond the plane are skipped,
            // since nothing can be held there.
            for (int32_t y = around - wanted.around_peak; y <= around + wanted.around_peak; ++y) {
                if (y >= 0 && y < height) FUZZ_REQUIRE(rows.holds(around_column, y));
            }
            const int32_t peak_row = static_cast<int32_t>(peak.index / width);
            const int32_t peak_column = static_cast<int32_t>(peak.index % width);
            for (int32_t y = peak_row - wanted.spread; y <= peak_row + wanted.spread; ++y) {
                if (y >= 0 && y < height) FUZZ_REQUIRE(rows.holds(peak_column, y));
            }
            // Together with the loop before it this covers a cross around the smoothed peak, not a
            // full square: its column over the rows and its row over the columns.
            for (int32_t x = peak_column - wanted.spread; x <= peak_column + wanted.spread; ++x) {
                if (x >= 0 && x < width) FUZZ_REQUIRE(rows.holds(x, peak_row));
            }
            for (int32_t x = around_column - wanted.around_peak;
                 x <= around_column + wanted.around_peak; ++x) {
                if (x >= 0 && x < width) FUZZ_REQUIRE(rows.holds(x, around));
            }
        });

    // The mirrored form, with the heat channels' wider kernels too.
    const int32_t mirrored_kernel = in.byte() & 1 ? 2 * kernel + 1 : kernel;
    std::vector<const float*> starts;
    for (int32_t p = 0; p < planes; ++p) starts.push_back(data.data() + p * size);
    // Asks for the peaks alone, then smooths the whole planes and searches them in the callback.
    // Index and value must match bit for bit, so a shortcut in the peak search cannot change the
    // result.
    const std::vector<detail::Peak> peaks =
        detail::smooth_mirrored_peaks(starts, height, width, mirrored_kernel);
    detail::smooth_planes_mirrored(starts, height, width, mirrored_kernel,
                                   [&](std::size_t p, const float* plane) {
                                       const detail::Peak expected = detail::find_peak(plane, size);
                                       FUZZ_REQUIRE(peaks[p].index == expected.index);
                                       FUZZ_REQUIRE(std::memcmp(&peaks[p].value, &expected.value,
                                                                sizeof(float)) == 0);
                                   });
}

}  // namespace
}  // namespace peakwise

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    peakwise::ByteReader in(data, size);
    // Remainders 6, 8 and 9 join the default, which gives the full driver three shares of ten. An
    // empty input reads as 0 and runs fuzz_post_dark_udp on zeros.
    switch (in.byte() % 10) {
        case 0: peakwise::fuzz_post_dark_udp(in); break;
        case 1: peakwise::fuzz_taylor_inplace(in); break;
        case 2: peakwise::fuzz_transform_preds(in); break;
        case 3: peakwise::fuzz_gaussian_blur(in); break;
        case 4: peakwise::fuzz_get_max_preds(in); break;
        case 5: peakwise::fuzz_decode_combined_target(in); break;
        case 7: peakwise::fuzz_pruned_smoothing(in); break;
        default: peakwise::fuzz_driver(in); break;
    }
    return 0;
}
