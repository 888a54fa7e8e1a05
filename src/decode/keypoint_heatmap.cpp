#include "decode/keypoint_heatmap.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

#include "decode/array_checks.hpp"
#include "decode/peak_search.hpp"
#include "decode/refinement.hpp"
#include "decode/smoothing.hpp"

namespace peakwise {

using namespace detail;

namespace {

enum class Mode { kNoRefinement, kQuarterShift, kMegvii, kTaylor, kDarkUdp, kCombinedTarget };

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
    // Under UDP the pixel centres 0 and W - 1 span the crop; one pixel spans nothing, and the
    // divisor W - 1 would be 0: that axis maps to the crop's centre.
    const bool x_at_center = use_udp && output_size[0] == 1;
    const bool y_at_center = use_udp && output_size[1] == 1;
    for (int64_t i = 0; i < num_points; ++i) {
        float* point = coords + i * stride;
        point[0] = x_at_center ? center.first : (point[0] * fx + center.first) - hx;
        point[1] = y_at_center ? center.second : (point[1] * fy + center.second) - hy;
    }
}

// A string value as a message shows it: in single quotes, printable ASCII as it is, a quote or a
// backslash after a backslash, and every other byte as \xNN. The message must stay printable and
// valid UTF-8 whatever the caller passed: the Python error built from it is decoded as UTF-8 and
// ends at the first NUL.
std::string quoted(const std::string& value) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string shown = "'";
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\'' || c == '\\') {
            shown += '\\';
            shown += c;
        } else if (byte >= 0x20 && byte < 0x7f) {
            shown += c;
        } else {
            shown += "\\x";
            shown += kHex[byte >> 4];
            shown += kHex[byte & 0xf];
        }
    }
    return shown + "'";
}

void check_option_combination(bool unbiased, const std::string& post_process, int32_t kernel,
                              bool use_udp) {
    if (unbiased && (post_process == "megvii" || post_process == "null" || post_process.empty())) {
        throw std::invalid_argument("unbiased=True cannot be combined with post_process=" +
                                    quoted(post_process));
    }
    // Only the sign is checked this early, for the modes named as passed; the whole kernel rule
    // follows once the mode is settled.
    if ((post_process == "megvii" || post_process == "unbiased") && !(kernel > 0)) {
        refuse_kernel(kernel);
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
        throw std::invalid_argument(
            "target_type must be 'GaussianHeatmap' or 'CombinedTarget', got " +
            quoted(target_type));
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
    smooth_rescaled_zero_margin(heatmaps.data.data(), static_cast<int64_t>(heatmaps.N) * heatmaps.K,
                                heatmaps.H, heatmaps.W, kernel);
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
                return clipped_log(smoothed.row(image_row)[c]);
            };
            const auto [cx, cy] = centers[i];
            dark_udp_step(log_at, cx, cy, &coords.data[i * static_cast<std::size_t>(coords.C)]);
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
            x_offset = smoothed.row(smoothed.first_row[2 * i])[column];
            y_offset = smoothed.row(smoothed.first_row[2 * i + 1])[column];
        }
        const float x = valid_radius * x_offset + read.xy[0];
        const float y = valid_radius * y_offset + read.xy[1];
        if (!finite_point(x, y)) continue;
        read.xy[0] = x;
        read.xy[1] = y;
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
