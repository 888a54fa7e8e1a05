#include "decode/keypoint_heatmap.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace peakwise {
namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// Floor of the Taylor refinement's logarithm, so that zero and negative values have one.
constexpr float kLogFloor = 1e-10f;
// Clipping range of the unbiased-data-processing refinement before its logarithm.
constexpr float kUdpLowest = 0.001f;
constexpr float kUdpHighest = 50.0f;
// Single-precision machine epsilon, added to the Hessian's diagonal.
constexpr float kUdpEpsilon = 1.1920929e-07f;
// Smallest determinant magnitude the unbiased-data-processing refinement divides by.
constexpr float kUdpSmallestDeterminant = 1e-15f;

enum class Mode { kNoRefinement, kQuarterShift, kMegvii, kTaylor, kDarkUdp, kCombinedTarget };

// Whether the smoothing image carries a zero margin of the kernel's radius around the plane.
enum class Margin { kZeros, kNone };

// True when `size` is exactly the product of the non-negative `dims`, computed without overflow.
bool holds_exactly(std::size_t size, std::initializer_list<int32_t> dims) {
    if (std::any_of(dims.begin(), dims.end(), [](int32_t d) { return d < 0; })) return false;
    if (std::any_of(dims.begin(), dims.end(), [](int32_t d) { return d == 0; })) return size == 0;
    std::size_t count = 1;
    for (const int32_t d : dims) {
        if (count > size / static_cast<std::size_t>(d)) return false;
        count *= static_cast<std::size_t>(d);
    }
    return count == size;
}

void require_consistent(const Array4D& a, const char* what) {
    if (!holds_exactly(a.data.size(), {a.N, a.K, a.H, a.W})) {
        throw std::invalid_argument(std::string(what) + " must hold N*K*H*W values for dims [" +
                                    std::to_string(a.N) + ", " + std::to_string(a.K) + ", " +
                                    std::to_string(a.H) + ", " + std::to_string(a.W) +
                                    "], got " + std::to_string(a.data.size()));
    }
}

void require_consistent(const Array3D& a, const char* what) {
    if (!holds_exactly(a.data.size(), {a.N, a.K, a.C})) {
        throw std::invalid_argument(std::string(what) + " must hold N*K*C values for dims [" +
                                    std::to_string(a.N) + ", " + std::to_string(a.K) + ", " +
                                    std::to_string(a.C) + "], got " +
                                    std::to_string(a.data.size()));
    }
}

int64_t plane_size(const Array4D& a) { return static_cast<int64_t>(a.H) * a.W; }

// Truncation toward zero to a 32-bit pixel index; NaN and values beyond the 32-bit range have none.
std::optional<int32_t> truncate_to_pixel(float v) {
    if (!(v >= -2147483648.0f && v < 2147483648.0f)) return std::nullopt;
    return static_cast<int32_t>(v);
}

// trunc(v) limited to 0 ... last; NaN takes 0.
int32_t truncate_clamped(float v, int32_t last) {
    const std::optional<int32_t> p = truncate_to_pixel(v);
    if (!p) return v > 0 ? last : 0;
    return std::clamp(*p, 0, last);
}

struct Peak {
    float value;
    int64_t index;
};

// Order-preserving integer image of a float: a greater float has a greater key, and -0 sits just
// below +0. A NaN with the sign bit clear lies above +inf, one with it set below -inf. Branch-free,
// so that a pass over a row compiles to vector instructions on any target.
int32_t order_key(float v) {
    int32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits ^ ((bits >> 31) & 0x7fffffff);
}

float from_order_key(int32_t key) {
    const int32_t bits = key ^ ((key >> 31) & 0x7fffffff);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// The peak search reads every heatmap value once and is bound by the width of the integer max
// the target offers: x86-64's baseline (SSE2) has none, so GCC also builds an AVX2 version and
// picks one at load time. Integer arithmetic, so every version gives the same bits.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define PEAKWISE_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define PEAKWISE_VECTOR_CLONES
#endif

// Four independent reductions over the quarters of the run, so that the vector units do not wait
// on a single chain of compares.
PEAKWISE_VECTOR_CLONES int32_t greatest_key(const float* values, int64_t count) {
    const int64_t quarter = count / 4;
    const float* second = values + quarter;
    const float* third = second + quarter;
    const float* fourth = third + quarter;
    int32_t b0 = std::numeric_limits<int32_t>::min();
    int32_t b1 = b0;
    int32_t b2 = b0;
    int32_t b3 = b0;
    for (int64_t i = 0; i < quarter; ++i) {
        b0 = std::max(b0, order_key(values[i]));
        b1 = std::max(b1, order_key(second[i]));
        b2 = std::max(b2, order_key(third[i]));
        b3 = std::max(b3, order_key(fourth[i]));
    }
    int32_t best = std::max(std::max(b0, b1), std::max(b2, b3));
    for (int64_t i = 4 * quarter; i < count; ++i) best = std::max(best, order_key(values[i]));
    return best;
}

// The strict scan itself, for runs that hold a NaN.
Peak scan_for_peak(const float* values, int64_t count) {
    Peak best{-kInfinity, 0};
    for (int64_t i = 0; i < count; ++i) {
        if (values[i] > best.value) best = {values[i], i};
    }
    return best;
}

// Floats of one image that stacks a group of planes for one smoothing call: it stays in cache.
constexpr int64_t kStackedFloats = 64 * 1024;

// Values whose greatest key one step of find_peak takes at once.
constexpr int64_t kPeakChunk = 256;

// First strictly greatest value of a run of `count` floats; NaN never compares greater, so it is
// never taken. A scan that keeps the first strictly greater value ends on the first value equal
// (as a float) to the greatest, so the search takes the greatest key of every chunk with vector
// instructions, remembers the first chunk that holds the greatest, and scans only that chunk one
// value at a time. The value returned is the one found, the sign of a zero included.
Peak find_peak(const float* values, int64_t count) {
    const int32_t minus_zero_key = order_key(-0.0f);
    int32_t best_key = std::numeric_limits<int32_t>::min();
    int64_t best_start = 0;
    // A greatest +0 is equalled by an earlier -0, whose chunk's greatest key is that of -0.
    std::optional<int64_t> first_minus_zero;
    for (int64_t start = 0; start < count; start += kPeakChunk) {
        const int32_t key = greatest_key(values + start, std::min(kPeakChunk, count - start));
        if (key > best_key) {
            best_key = key;
            best_start = start;
        }
        if (key == minus_zero_key && !first_minus_zero) first_minus_zero = start;
    }
    // A NaN above +inf hides the greatest number: the plain scan decides.
    if (best_key > order_key(kInfinity)) return scan_for_peak(values, count);
    const float best = from_order_key(best_key);
    // Nothing above -inf (only NaN and -inf, or no values): the scan never moves off index 0.
    if (!(best > -kInfinity)) return {-kInfinity, 0};
    if (best == 0.0f && first_minus_zero && *first_minus_zero < best_start) {
        best_start = *first_minus_zero;
    }
    int64_t i = best_start;
    while (values[i] != best) ++i;
    return {values[i], i};
}

// Peak search over `keypoints` planes per sample, taking every `channel_step`-th channel of the
// heatmaps: 1 for plain heatmaps, 3 for the heat channels of a combined target.
std::pair<Array3D, Array3D> search_peaks(const Array4D& heatmaps, int32_t keypoints,
                                         int32_t channel_step) {
    const int64_t size = plane_size(heatmaps);
    const int64_t count = static_cast<int64_t>(heatmaps.N) * keypoints;
    Array3D preds{std::vector<float>(static_cast<std::size_t>(count) * 2), heatmaps.N, keypoints, 2};
    Array3D maxvals{std::vector<float>(static_cast<std::size_t>(count)), heatmaps.N, keypoints, 1};
    for (int64_t n = 0; n < heatmaps.N; ++n) {
        for (int64_t k = 0; k < keypoints; ++k) {
            const int64_t keypoint = n * keypoints + k;
            float* xy = &preds.data[static_cast<std::size_t>(keypoint) * 2];
            float& score = maxvals.data[static_cast<std::size_t>(keypoint)];
            xy[0] = xy[1] = -1.0f;
            if (size <= 0) {
                score = -kInfinity;
                continue;
            }
            const float* plane =
                heatmaps.data.data() + (n * heatmaps.K + k * channel_step) * size;
            const Peak peak = find_peak(plane, size);
            score = peak.value;
            if (peak.value > 0) {
                xy[0] = static_cast<float>(peak.index % heatmaps.W);
                xy[1] = static_cast<float>(peak.index / heatmaps.W);
            }
        }
    }
    return {std::move(preds), std::move(maxvals)};
}

void transform_points(float* coords, int32_t num_points, int64_t stride, const CenterScale& center,
                      const CenterScale& scale, const OutputSize& output_size, bool use_udp) {
    const float sx = scale.first * 200.0f;
    const float sy = scale.second * 200.0f;
    const float width = static_cast<float>(output_size[0]);
    const float height = static_cast<float>(output_size[1]);
    const float fx = sx / (use_udp ? width - 1.0f : width);
    const float fy = sy / (use_udp ? height - 1.0f : height);
    const float hx = sx * 0.5f;
    const float hy = sy * 0.5f;
    for (int64_t i = 0; i < num_points; ++i) {
        float* point = coords + i * stride;
        point[0] = (point[0] * fx + center.first) - hx;
        point[1] = (point[1] * fy + center.second) - hy;
    }
}

void check_kernel(int32_t kernel, const Array4D& heatmaps, Margin margin) {
    if (!(kernel > 0 && kernel % 2 == 1 && kernel <= kMaxKernel)) {
        throw std::invalid_argument("kernel must be a positive odd number no larger than " +
                                    std::to_string(kMaxKernel) + ", got " +
                                    std::to_string(kernel));
    }
    // Empty planes are never smoothed, so only non-empty ones need an image that fits 32 bits.
    // Without a margin the images are the planes themselves, and 2 * kernel + 1 <= 203.
    if (margin == Margin::kZeros && plane_size(heatmaps) > 0 &&
        std::max(heatmaps.H, heatmaps.W) + static_cast<int64_t>(kernel) - 1 > kInt32Max) {
        throw std::invalid_argument("kernel " + std::to_string(kernel) + " on heatmaps of " +
                                    std::to_string(heatmaps.H) + " x " +
                                    std::to_string(heatmaps.W) +
                                    " needs a smoothing image wider than 32-bit sizes allow");
    }
}

// Smooths one H x W plane where it lies, mirrored at its edges (the imaging library's default
// border), without rescaling.
void smooth_plane_mirrored(float* plane, int32_t height, int32_t width, int32_t kernel) {
    cv::Mat image(height, width, CV_32F, plane);
    cv::GaussianBlur(image, image, cv::Size(kernel, kernel), 0, 0, cv::BORDER_DEFAULT);
}

// A run of rows [first, last] of one H x W plane whose mirrored smoothing a reader needs.
struct RowRun {
    const float* plane;
    int32_t first;
    int32_t last;
};

struct SmoothedRuns {
    cv::Mat image;
    std::vector<int32_t> first_row;  // image row of each run's row `first`
};

int64_t rows_for_runs(const std::vector<RowRun>& runs, int32_t radius) {
    int64_t rows = 0;
    for (const RowRun& run : runs) rows += run.last - run.first + 1 + 2 * int64_t{radius};
    return rows;
}

// The mirrored smoothing of chosen rows only, in one call: the runs lie one after another in an
// image of the planes' own width, each between `radius` rows mirrored as the border rule mirrors
// its plane. Every kept value is thus computed from the same values at the same row and column
// positions, with the same border columns, as in a smoothing of the whole plane, and has its bits.
// The caller keeps the image within 32-bit rows.
SmoothedRuns smooth_row_runs(const std::vector<RowRun>& runs, int32_t height, int32_t width,
                             int32_t kernel) {
    const int32_t radius = (kernel - 1) / 2;
    SmoothedRuns out{cv::Mat(static_cast<int>(rows_for_runs(runs, radius)), width, CV_32F), {}};
    out.first_row.reserve(runs.size());
    int32_t row = 0;
    for (const RowRun& run : runs) {
        out.first_row.push_back(row + radius);
        for (int32_t y = run.first - radius; y <= run.last + radius; ++y, ++row) {
            const int64_t source = cv::borderInterpolate(y, height, cv::BORDER_REFLECT_101);
            std::copy(run.plane + source * width, run.plane + (source + 1) * width,
                      out.image.ptr<float>(row));
        }
    }
    cv::GaussianBlur(out.image, out.image, cv::Size(kernel, kernel), 0, 0, cv::BORDER_DEFAULT);
    return out;
}

// Whether smoothing runs of `run_rows` rows each, `runs` of them, costs less than smoothing the
// `planes` whole planes, and fits one image.
bool runs_pay_off(int64_t runs, int32_t run_rows, int32_t kernel, int64_t planes, int32_t height) {
    const int64_t rows = runs * (run_rows + (kernel - 1));
    return run_rows + (kernel - 1) < height && rows <= planes * height && rows <= kInt32Max;
}

// Mirrored smoothing of whole planes in place. Planes whose mirrored margins add no more rows
// than they hold are smoothed a group at a time as row runs, one call per group; a single-row
// image is smoothed along its row alone by the imaging library, so such planes, like those with
// wide margins or too many rows for one image, get a call each.
void smooth_planes_mirrored(const std::vector<float*>& planes, int32_t height, int32_t width,
                            int32_t kernel) {
    const int64_t margins = kernel - 1;
    if (height < 2 || margins > height || height + margins > kInt32Max) {
        for (float* plane : planes) smooth_plane_mirrored(plane, height, width, kernel);
        return;
    }
    const int64_t rows = height + margins;
    const std::size_t group = static_cast<std::size_t>(
        std::clamp<int64_t>(kStackedFloats / (rows * width), 1, kInt32Max / rows));
    std::vector<RowRun> runs;
    for (std::size_t first = 0; first < planes.size(); first += group) {
        const std::size_t count = std::min(group, planes.size() - first);
        runs.clear();
        for (std::size_t i = 0; i < count; ++i) runs.push_back({planes[first + i], 0, height - 1});
        const SmoothedRuns smoothed = smooth_row_runs(runs, height, width, kernel);
        for (std::size_t i = 0; i < count; ++i) {
            for (int32_t y = 0; y < height; ++y) {
                const float* row = smoothed.image.ptr<float>(smoothed.first_row[i] + y);
                std::copy(row, row + width, planes[first + i] + static_cast<int64_t>(y) * width);
            }
        }
    }
}

float floored_log(float v) {
    if (v < kLogFloor) v = kLogFloor;
    return std::log(v);
}

float clipped_log(float v) {
    if (v > kUdpHighest) {
        v = kUdpHighest;
    } else if (v < kUdpLowest) {
        v = kUdpLowest;
    }
    return std::log(v);
}

// One Newton step on the log heatmap read through `log_at(column, row)`.
template <typename LogAt>
void taylor_step(const LogAt& log_at, int32_t height, int32_t width, float& x, float& y) {
    const std::optional<int32_t> px = truncate_to_pixel(x);
    const std::optional<int32_t> py = truncate_to_pixel(y);
    // The stencil reaches two pixels out along both axes; nearer a border there is no step.
    if (!px || !py || !(1 < *px && *px < static_cast<int64_t>(width) - 2 && 1 < *py &&
                        *py < static_cast<int64_t>(height) - 2)) {
        return;
    }
    const int32_t cx = *px;
    const int32_t cy = *py;
    const float c = log_at(cx, cy);
    const float dx = (log_at(cx + 1, cy) - log_at(cx - 1, cy)) * 0.5f;
    const float dy = (log_at(cx, cy + 1) - log_at(cx, cy - 1)) * 0.5f;
    const float dxx = ((log_at(cx + 2, cy) - 2.0f * c) + log_at(cx - 2, cy)) * 0.25f;
    const float dyy = ((log_at(cx, cy + 2) - 2.0f * c) + log_at(cx, cy - 2)) * 0.25f;
    const float dxy = (((log_at(cx + 1, cy + 1) - log_at(cx + 1, cy - 1)) -
                        log_at(cx - 1, cy + 1)) +
                       log_at(cx - 1, cy - 1)) *
                      0.25f;
    const float det = dxx * dyy - dxy * dxy;
    // A flat neighbourhood has no stationary point to move to. A NaN determinant goes on and
    // makes the coordinates NaN, which is what a NaN heatmap deserves.
    if (det == 0.0f) return;
    x += (dy * dxy - dx * dyy) / det;
    y += (dx * dxy - dy * dxx) / det;
}

void refine_taylor(Array4D heatmaps, Array3D& preds, int32_t kernel) {
    heatmaps = gaussian_blur(std::move(heatmaps), kernel);
    const int32_t width = heatmaps.W;
    const int64_t size = plane_size(heatmaps);
    const int64_t planes = static_cast<int64_t>(heatmaps.N) * heatmaps.K;
    // The logarithm acts value by value, so taking it at the 13 values the step reads gives the
    // same bits as taking it over the whole array first.
    for (int64_t p = 0; p < planes; ++p) {
        const float* plane = heatmaps.data.data() + p * size;
        const auto log_at = [plane, width](int32_t column, int32_t row) {
            return floored_log(plane[static_cast<int64_t>(row) * width + column]);
        };
        float* xy = &preds.data[static_cast<std::size_t>(p) * 2];
        taylor_step(log_at, heatmaps.H, width, xy[0], xy[1]);
    }
}

float quarter_step(float difference) {
    if (difference > 0) return 0.25f;
    if (difference < 0) return -0.25f;
    return 0.0f;  // equal neighbours, or NaN
}

void shift_quarter_pixel(const Array4D& heatmaps, Array3D& preds, bool add_half_pixel) {
    const int64_t width = heatmaps.W;
    const int64_t height = heatmaps.H;
    const int64_t size = plane_size(heatmaps);
    const int64_t planes = static_cast<int64_t>(heatmaps.N) * heatmaps.K;
    for (int64_t p = 0; p < planes; ++p) {
        float* xy = &preds.data[static_cast<std::size_t>(p) * 2];
        const std::optional<int32_t> px = truncate_to_pixel(xy[0]);
        const std::optional<int32_t> py = truncate_to_pixel(xy[1]);
        // Column and row 1 are left alone too, although their outer neighbours exist.
        if (!px || !py || !(1 < *px && *px < width - 1 && 1 < *py && *py < height - 1)) continue;
        const float* plane = heatmaps.data.data() + p * size;
        const float* row = plane + *py * width;
        const float dx = row[*px + 1] - row[*px - 1];
        const float dy = row[width + *px] - row[*px - width];
        xy[0] += quarter_step(dx);
        xy[1] += quarter_step(dy);
        if (add_half_pixel) {
            xy[0] += 0.5f;
            xy[1] += 0.5f;
        }
    }
}

std::string quoted(const std::string& value) { return "'" + value + "'"; }

void check_option_combination(bool unbiased, const std::string& post_process, int32_t kernel,
                              bool use_udp) {
    if (unbiased && (post_process == "megvii" || post_process == "null" || post_process.empty())) {
        throw std::invalid_argument("unbiased=True cannot be combined with post_process=" +
                                    quoted(post_process));
    }
    if ((post_process == "megvii" || post_process == "unbiased") && !(kernel > 0)) {
        throw std::invalid_argument("post_process=" + quoted(post_process) +
                                    " needs a positive kernel, got kernel=" +
                                    std::to_string(kernel));
    }
    if (use_udp && post_process == "megvii") {
        throw std::invalid_argument("use_udp=True cannot be combined with post_process='megvii'");
    }
}

void check_rows(const CenterScaleList& list, const char* name, int32_t samples) {
    if (list.size() < static_cast<std::size_t>(samples)) {
        throw std::invalid_argument(std::string(name) + " has " + std::to_string(list.size()) +
                                    " rows, fewer than the " + std::to_string(samples) +
                                    " samples of heatmaps");
    }
}

// Byte-wise ASCII lower case: the target type names are ASCII, and the result must not depend on
// the process locale (a Turkish locale lowers 'I' to a dotless i).
std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

Mode settle_mode(const std::string& post_process, bool use_udp, const std::string& target_type) {
    if (use_udp) {
        const std::string kind = ascii_lower(target_type);
        if (kind == "gaussianheatmap") return Mode::kDarkUdp;
        if (kind == "combinedtarget") return Mode::kCombinedTarget;
        throw std::invalid_argument("target_type must be 'GaussianHeatmap' or 'CombinedTarget'");
    }
    if (post_process == "megvii") return Mode::kMegvii;
    if (post_process == "unbiased") return Mode::kTaylor;
    if (post_process == "null" || post_process.empty()) return Mode::kNoRefinement;
    return Mode::kQuarterShift;
}

}  // namespace

std::pair<Array3D, Array3D> get_max_preds(const Array4D& heatmaps) {
    require_consistent(heatmaps, "heatmaps");
    return search_peaks(heatmaps, heatmaps.K, 1);
}

void transform_preds(std::vector<float>& coords, int32_t num_points, int32_t stride,
                     const CenterScale& center, const CenterScale& scale,
                     const OutputSize& output_size, bool use_udp) {
    if (num_points <= 0) return;
    const int64_t last = (static_cast<int64_t>(num_points) - 1) * stride + 1;
    if (stride < 0 || last >= static_cast<int64_t>(coords.size())) {
        throw std::invalid_argument("transform_preds: " + std::to_string(num_points) +
                                    " points with stride " + std::to_string(stride) +
                                    " do not fit in " + std::to_string(coords.size()) + " values");
    }
    transform_points(coords.data(), num_points, stride, center, scale, output_size, use_udp);
}

Array4D gaussian_blur(Array4D heatmaps, int32_t kernel) {
    require_consistent(heatmaps, "heatmaps");
    check_kernel(kernel, heatmaps, Margin::kZeros);
    const int32_t height = heatmaps.H;
    const int32_t width = heatmaps.W;
    const int64_t size = plane_size(heatmaps);
    // The imaging library refuses empty images, and a batch without planes has no group to size.
    if (size == 0 || heatmaps.N == 0 || heatmaps.K == 0) return heatmaps;
    const int32_t radius = (kernel - 1) / 2;
    // Zero margin of the kernel's radius, so the border rule never reaches the values we keep.
    // Planes are smoothed a group at a time, stacked in one image: `radius` zero rows above,
    // between and below them and `radius` zero columns on either side, so every plane sits in
    // zeros as it would in an image of its own, at the same column positions, while the
    // imaging library is called once per group. A group stays within a few hundred kilobytes.
    const int64_t pitch = static_cast<int64_t>(height) + radius;  // image rows per plane
    const int64_t columns = static_cast<int64_t>(width) + 2 * radius;
    const int64_t planes = static_cast<int64_t>(heatmaps.N) * heatmaps.K;
    const int64_t group = std::clamp<int64_t>(kStackedFloats / (pitch * columns), 1,
                                              std::min(planes, (kInt32Max - radius) / pitch));
    cv::Mat stack(static_cast<int>(group * pitch + radius), static_cast<int>(columns), CV_32F);
    std::vector<float> before(static_cast<std::size_t>(group));
    for (int64_t first = 0; first < planes; first += group) {
        const int64_t count = std::min(group, planes - first);
        // A header of its own over the rows in use, so that the border rule sees no parent image.
        cv::Mat image(static_cast<int>(count * pitch + radius), stack.cols, CV_32F, stack.data);
        image.setTo(0.0f);
        for (int64_t g = 0; g < count; ++g) {
            const float* plane = heatmaps.data.data() + (first + g) * size;
            before[static_cast<std::size_t>(g)] = find_peak(plane, size).value;
            for (int32_t y = 0; y < height; ++y) {
                std::copy(plane + static_cast<int64_t>(y) * width,
                          plane + static_cast<int64_t>(y + 1) * width,
                          image.ptr<float>(static_cast<int>(g * pitch + radius + y)) + radius);
            }
        }
        cv::GaussianBlur(image, image, cv::Size(kernel, kernel), 0, 0, cv::BORDER_DEFAULT);
        for (int64_t g = 0; g < count; ++g) {
            // Back into the plane first, where the maximum is one contiguous pass.
            float* plane = heatmaps.data.data() + (first + g) * size;
            for (int32_t y = 0; y < height; ++y) {
                const float* smoothed =
                    image.ptr<float>(static_cast<int>(g * pitch + radius + y)) + radius;
                std::copy(smoothed, smoothed + width, plane + static_cast<int64_t>(y) * width);
            }
            const float after = find_peak(plane, size).value;
            // Restore the peak height; a channel whose smoothed values are all <= 0 (or NaN)
            // keeps them unscaled.
            const float peak = before[static_cast<std::size_t>(g)];
            const float factor = after > 0 ? peak / after : 1.0f;
            for (int64_t i = 0; i < size; ++i) plane[i] *= factor;
        }
    }
    return heatmaps;
}

void taylor_inplace(const std::vector<float>& plane, int32_t height, int32_t width, float& x,
                    float& y) {
    if (height > 0 && width > 0 &&
        plane.size() < static_cast<std::size_t>(height) * static_cast<std::size_t>(width)) {
        throw std::invalid_argument("taylor_inplace: a " + std::to_string(height) + " x " +
                                    std::to_string(width) + " plane needs more than " +
                                    std::to_string(plane.size()) + " values");
    }
    const auto value_at = [&plane, width](int32_t column, int32_t row) {
        return plane[static_cast<std::size_t>(static_cast<int64_t>(row) * width + column)];
    };
    taylor_step(value_at, height, width, x, y);
}

Array3D post_dark_udp(Array3D coords, Array4D heatmaps, int32_t kernel) {
    require_consistent(coords, "coordinates");
    require_consistent(heatmaps, "heatmaps");
    if (!(heatmaps.N == 1 || heatmaps.N == coords.N)) {
        throw std::invalid_argument("post_dark_udp: the heatmap batch must be 1 or match the " +
                                    std::to_string(coords.N) + " coordinate samples, got " +
                                    std::to_string(heatmaps.N));
    }
    if (heatmaps.K != coords.K || coords.C < 2) {
        throw std::invalid_argument(
            "post_dark_udp: coordinates must be [N, K, C >= 2] for heatmaps of K = " +
            std::to_string(heatmaps.K) + ", got K = " + std::to_string(coords.K) +
            ", C = " + std::to_string(coords.C));
    }
    check_kernel(kernel, heatmaps, Margin::kNone);
    const int32_t height = heatmaps.H;
    const int32_t width = heatmaps.W;
    const int64_t size = plane_size(heatmaps);
    // Empty channels have no pixel to centre a stencil on: the coordinates stay unrefined.
    if (coords.N == 0 || coords.K == 0 || size == 0) return coords;

    // The stencil reads the smoothed log heatmap with a one-pixel replicated border: neighbour
    // rows and columns are clamped onto the plane, and the logarithm is taken only where it is
    // read. Only the rows around each stencil centre are smoothed, unless smoothing whole planes
    // costs less.
    const int64_t planes = static_cast<int64_t>(heatmaps.N) * heatmaps.K;
    const int64_t points = static_cast<int64_t>(coords.N) * coords.K;
    std::vector<std::pair<int32_t, int32_t>> centers(static_cast<std::size_t>(points));
    std::vector<RowRun> runs;
    const bool by_rows = runs_pay_off(points, 3, kernel, planes, height);
    if (by_rows) runs.reserve(static_cast<std::size_t>(points));
    for (int64_t n = 0; n < coords.N; ++n) {
        const int64_t sample = heatmaps.N == 1 ? 0 : n;
        for (int64_t k = 0; k < coords.K; ++k) {
            const std::size_t i = static_cast<std::size_t>(n * coords.K + k);
            const float* point = &coords.data[i * static_cast<std::size_t>(coords.C)];
            const int32_t cx = truncate_clamped(point[0], width - 1);
            const int32_t cy = truncate_clamped(point[1], height - 1);
            centers[i] = {cx, cy};
            if (by_rows) {
                runs.push_back({heatmaps.data.data() + (sample * heatmaps.K + k) * size,
                                std::max(cy - 1, 0), std::min(cy + 1, height - 1)});
            }
        }
    }
    SmoothedRuns smoothed;
    if (by_rows) {
        smoothed = smooth_row_runs(runs, height, width, kernel);
    } else {
        std::vector<float*> whole;
        whole.reserve(static_cast<std::size_t>(planes));
        for (int64_t p = 0; p < planes; ++p) whole.push_back(heatmaps.data.data() + p * size);
        smooth_planes_mirrored(whole, height, width, kernel);
    }
    for (int64_t n = 0; n < coords.N; ++n) {
        const int64_t sample = heatmaps.N == 1 ? 0 : n;
        for (int64_t k = 0; k < coords.K; ++k) {
            const std::size_t i = static_cast<std::size_t>(n * coords.K + k);
            const float* plane = heatmaps.data.data() + (sample * heatmaps.K + k) * size;
            const auto log_at = [&, plane, i](int32_t column, int32_t row) {
                const int64_t r = std::clamp(row, 0, height - 1);
                const int64_t c = std::clamp(column, 0, width - 1);
                if (!by_rows) return clipped_log(plane[r * width + c]);
                const int32_t image_row = smoothed.first_row[i] + static_cast<int32_t>(r) -
                                          runs[i].first;
                return clipped_log(smoothed.image.ptr<float>(image_row)[c]);
            };
            float* point = &coords.data[i * static_cast<std::size_t>(coords.C)];
            const float x = point[0];
            const float y = point[1];
            const auto [cx, cy] = centers[i];
            const float c = log_at(cx, cy);
            const float right = log_at(cx + 1, cy);
            const float left = log_at(cx - 1, cy);
            const float below = log_at(cx, cy + 1);
            const float above = log_at(cx, cy - 1);
            const float below_right = log_at(cx + 1, cy + 1);
            const float above_left = log_at(cx - 1, cy - 1);

            const float dx = (right - left) * 0.5f;
            const float dy = (below - above) * 0.5f;
            const float dxx = (right - 2.0f * c) + left;
            const float dyy = (below - 2.0f * c) + above;
            const float dxy =
                (below_right - right - below + c + c - left - above + above_left) * 0.5f;
            const float a = dxx + kUdpEpsilon;
            const float d = dyy + kUdpEpsilon;
            float det = a * d - dxy * dxy;
            // Keep the divisor away from zero; a NaN determinant is left as it is.
            if (std::fabs(det) < kUdpSmallestDeterminant) {
                det = det >= 0 ? kUdpSmallestDeterminant : -kUdpSmallestDeterminant;
            }
            const float i_xx = d / det;
            const float i_yy = a / det;
            const float i_xy = (-dxy) / det;
            point[0] = x - (i_xx * dx + i_xy * dy);
            point[1] = y - (i_xy * dx + i_yy * dy);
        }
    }
    return coords;
}

std::pair<Array3D, Array3D> decode_combined_target(Array4D heatmaps, int32_t kernel,
                                                   float valid_radius_factor) {
    require_consistent(heatmaps, "heatmaps");
    check_kernel(kernel, heatmaps, Margin::kNone);
    const int32_t channels = heatmaps.K;
    const int32_t keypoints = channels / 3;
    const int32_t height = heatmaps.H;
    const int32_t width = heatmaps.W;
    const int64_t size = plane_size(heatmaps);
    // Channels beyond the last complete triple are never read, so they are not smoothed. The peak
    // search reads every smoothed value of a heat channel, but of an offset map only the value at
    // the peak is read: unless smoothing whole planes costs less, only that row is smoothed.
    const int64_t offset_maps = 2 * static_cast<int64_t>(heatmaps.N) * keypoints;
    const bool offsets_by_rows = runs_pay_off(offset_maps, 1, kernel, offset_maps, height);
    if (size > 0) {
        std::vector<float*> heat;
        std::vector<float*> offsets;
        for (int64_t n = 0; n < heatmaps.N; ++n) {
            for (int32_t k = 0; k < 3 * keypoints; ++k) {
                float* plane = heatmaps.data.data() + (n * channels + k) * size;
                if (k % 3 == 0) {
                    heat.push_back(plane);
                } else if (!offsets_by_rows) {
                    offsets.push_back(plane);
                }
            }
        }
        smooth_planes_mirrored(heat, height, width, 2 * kernel + 1);
        smooth_planes_mirrored(offsets, height, width, kernel);
    }
    std::pair<Array3D, Array3D> result = search_peaks(heatmaps, keypoints, 3);
    Array3D& preds = result.first;

    // Offset value v at a pixel moves the keypoint by valid_radius * v heatmap pixels. Index idx
    // addresses the x- and y-offset lists of the complete triples, both N * J * H * W long, which
    // are read in place from channels 3j + 1 and 3j + 2.
    struct OffsetRead {
        float* xy;
        const float* x_offsets;  // the y offsets follow one plane later
        int64_t within;
    };
    std::vector<OffsetRead> reads;
    const int64_t list_length = static_cast<int64_t>(heatmaps.N) * keypoints * size;
    for (int64_t n = 0; n < heatmaps.N; ++n) {
        for (int64_t j = 0; j < keypoints; ++j) {
            float* xy = &preds.data[static_cast<std::size_t>((n * keypoints + j) * 2)];
            const std::optional<int32_t> px = truncate_to_pixel(xy[0]);
            const std::optional<int32_t> py = truncate_to_pixel(xy[1]);
            if (!px || !py) continue;
            const int64_t idx =
                *px + static_cast<int64_t>(width) * *py + (n * keypoints + j) * size;
            if (idx < 0 || idx >= list_length) continue;
            const int64_t map = idx / size;
            const int64_t x_channel = (map / keypoints) * channels + 3 * (map % keypoints) + 1;
            reads.push_back({xy, heatmaps.data.data() + x_channel * size, idx % size});
        }
    }
    SmoothedRuns smoothed;
    if (offsets_by_rows) {
        std::vector<RowRun> runs;
        runs.reserve(2 * reads.size());
        for (const OffsetRead& read : reads) {
            const auto row = static_cast<int32_t>(read.within / width);
            runs.push_back({read.x_offsets, row, row});
            runs.push_back({read.x_offsets + size, row, row});
        }
        if (!runs.empty()) smoothed = smooth_row_runs(runs, height, width, kernel);
    }
    const float valid_radius = static_cast<float>(height) * valid_radius_factor;
    for (std::size_t i = 0; i < reads.size(); ++i) {
        const OffsetRead& read = reads[i];
        float x_offset = read.x_offsets[read.within];
        float y_offset = read.x_offsets[size + read.within];
        if (offsets_by_rows) {
            const int64_t column = read.within % width;
            x_offset = smoothed.image.ptr<float>(smoothed.first_row[2 * i])[column];
            y_offset = smoothed.image.ptr<float>(smoothed.first_row[2 * i + 1])[column];
        }
        read.xy[0] = valid_radius * x_offset + read.xy[0];
        read.xy[1] = valid_radius * y_offset + read.xy[1];
    }
    return result;
}

std::pair<Array3D, Array3D> keypoints_from_heatmaps(Array4D heatmaps, const CenterScaleList& center,
                                                    const CenterScaleList& scale, bool unbiased,
                                                    std::string post_process, int32_t kernel,
                                                    float valid_radius_factor, bool use_udp,
                                                    std::string target_type) {
    require_consistent(heatmaps, "heatmaps");
    check_option_combination(unbiased, post_process, kernel, use_udp);
    check_rows(center, "center", heatmaps.N);
    check_rows(scale, "scale", heatmaps.N);
    if (unbiased && post_process == "default") post_process = "unbiased";
    const Mode mode = settle_mode(post_process, use_udp, target_type);
    if (mode == Mode::kMegvii || mode == Mode::kTaylor) {
        check_kernel(kernel, heatmaps, Margin::kZeros);
    } else if (mode == Mode::kDarkUdp || mode == Mode::kCombinedTarget) {
        check_kernel(kernel, heatmaps, Margin::kNone);
    }

    if (mode == Mode::kMegvii) heatmaps = gaussian_blur(std::move(heatmaps), kernel);
    const OutputSize output_size{heatmaps.W, heatmaps.H};

    std::pair<Array3D, Array3D> result;
    switch (mode) {
        case Mode::kNoRefinement:
            result = get_max_preds(heatmaps);
            break;
        case Mode::kQuarterShift:
        case Mode::kMegvii:
            result = get_max_preds(heatmaps);
            shift_quarter_pixel(heatmaps, result.first, mode == Mode::kMegvii);
            break;
        case Mode::kTaylor:
            result = get_max_preds(heatmaps);
            refine_taylor(std::move(heatmaps), result.first, kernel);
            break;
        case Mode::kDarkUdp:
            result = get_max_preds(heatmaps);
            result.first = post_dark_udp(std::move(result.first), std::move(heatmaps), kernel);
            break;
        case Mode::kCombinedTarget:
            result = decode_combined_target(std::move(heatmaps), kernel, valid_radius_factor);
            break;
    }

    Array3D& preds = result.first;
    for (int64_t n = 0; n < preds.N; ++n) {
        transform_points(preds.data.data() + n * preds.K * 2, preds.K, 2,
                         center[static_cast<std::size_t>(n)], scale[static_cast<std::size_t>(n)],
                         output_size, use_udp);
    }
    if (mode == Mode::kMegvii) {
        for (float& score : result.second.data) score = score / 255.0f + 0.5f;
    }
    return result;
}

}  // namespace peakwise
