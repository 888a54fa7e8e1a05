#include "decode/keypoint_heatmap.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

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

// Mode normalisation, the target type and the kernel rule of the settled mode, in that order.
Mode checked_mode(bool unbiased, std::string post_process, int32_t kernel, bool use_udp,
                  const std::string& target_type, const HeatmapView& heatmaps) {
    if (unbiased && post_process == "default") post_process = "unbiased";
    const Mode mode = settle_mode(post_process, use_udp, target_type);
    if (mode == Mode::kMegvii || mode == Mode::kTaylor) {
        check_kernel(kernel, heatmaps, Margin::kZeros);
    } else if (mode == Mode::kDarkUdp || mode == Mode::kCombinedTarget) {
        check_kernel(kernel, heatmaps, Margin::kNone);
    }
    return mode;
}

// Each plane's neighbours are read right after its peak is found, while the plane is in cache.
std::pair<Array3D, Array3D> shifted_peaks(const HeatmapView& heatmaps) {
    std::pair<Array3D, Array3D> result = unsearched_peaks(heatmaps.N, heatmaps.K);
    const int64_t size = plane_size(heatmaps);
    if (size <= 0) return result;
    const int64_t width = heatmaps.W;
    for (int64_t p = 0; p < plane_count(heatmaps); ++p) {
        const float* plane = plane_at(heatmaps, p);
        const auto value_at = [plane, width](int32_t column, int32_t row) {
            return plane[row * width + column];
        };
        float* xy = &result.first.data[static_cast<std::size_t>(p) * 2];
        record_peak(plane, size, heatmaps.W, xy, result.second.data[static_cast<std::size_t>(p)]);
        shift_quarter_pixel(value_at, heatmaps.H, heatmaps.W, xy, false);
    }
    return result;
}

// The megvii mode reads peaks, scores and neighbours from the smoothed planes alone, so each
// plane is decoded as soon as it is smoothed and no smoothed batch is ever kept. The rows that
// may hold the peak nearly always hold its neighbours too; a plane whose peak lies on the edge of
// its rows is smoothed once more, with the neighbours' rows, which leaves the peak and the
// rescale as they were.
std::pair<Array3D, Array3D> smoothed_peaks_shifted(const HeatmapView& heatmaps, int32_t kernel) {
    std::pair<Array3D, Array3D> result = unsearched_peaks(heatmaps.N, heatmaps.K);
    // False, with the shift not taken, where a neighbour's row was left out.
    const auto decode_plane = [&](int64_t p, const SmoothedRows& rows) {
        float* xy = &result.first.data[static_cast<std::size_t>(p) * 2];
        record_peak(rows.peak(), heatmaps.W, xy, result.second.data[static_cast<std::size_t>(p)]);
        // Only a peak in rows 2 ... H - 2 is shifted (and (-1, -1) is not).
        const auto row = static_cast<int32_t>(xy[1]);
        if (1 < row && row < heatmaps.H - 1 &&
            (rows.row(row - 1) == nullptr || rows.row(row + 1) == nullptr)) {
            return false;
        }
        const auto value_at = [&rows](int32_t column, int32_t y) { return rows.row(y)[column]; };
        shift_quarter_pixel(value_at, heatmaps.H, heatmaps.W, xy, true);
        return true;
    };
    std::vector<int64_t> again;
    smooth_rescaled_rows(heatmaps.data.data(), plane_count(heatmaps), heatmaps.H, heatmaps.W,
                         kernel, RowsRead{}, [&](std::size_t p, const SmoothedRows& rows) {
                             if (!decode_plane(static_cast<int64_t>(p), rows)) again.push_back(p);
                         });
    for (const int64_t p : again) {
        const auto row = static_cast<int32_t>(result.first.data[static_cast<std::size_t>(p) * 2 + 1]);
        smooth_rescaled_rows(plane_at(heatmaps, p), 1, heatmaps.H, heatmaps.W, kernel,
                             RowsRead{0, {{row - 1, row + 1}}},
                             [&](std::size_t, const SmoothedRows& rows) { decode_plane(p, rows); });
    }
    return result;
}

Array3D refine_dark_udp(Array3D coords, const HeatmapView& heatmaps, int32_t kernel) {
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
    // Empty channels have no pixel to centre a stencil on: the coordinates stay unrefined.
    if (coords.N == 0 || coords.K == 0 || plane_size(heatmaps) == 0) return coords;

    // The stencil reads the smoothed log heatmap with a one-pixel replicated border: neighbour
    // rows and columns are clamped onto the plane, and the logarithm is taken only where it is
    // read. `smoothed_row(r)` is row r of the point's smoothed plane.
    const auto refine_point = [&](std::size_t i, const auto& smoothed_row) {
        float* point = &coords.data[i * static_cast<std::size_t>(coords.C)];
        const auto log_at = [&](int32_t column, int32_t row) {
            return clipped_log(
                smoothed_row(std::clamp(row, 0, height - 1))[std::clamp(column, 0, width - 1)]);
        };
        dark_udp_step(log_at, truncate_clamped(point[0], width - 1),
                      truncate_clamped(point[1], height - 1), point);
    };
    const int64_t planes = plane_count(heatmaps);
    const int64_t points = static_cast<int64_t>(coords.N) * coords.K;
    // Only the rows around each stencil centre are smoothed, unless smoothing whole planes costs
    // less.
    if (runs_pay_off(points, 3, kernel, planes, height)) {
        std::vector<RowRun> runs;
        runs.reserve(static_cast<std::size_t>(points));
        for (int64_t n = 0; n < coords.N; ++n) {
            const int64_t sample = heatmaps.N == 1 ? 0 : n;
            for (int64_t k = 0; k < coords.K; ++k) {
                const std::size_t i = static_cast<std::size_t>(n * coords.K + k);
                const int32_t cy = truncate_clamped(
                    coords.data[i * static_cast<std::size_t>(coords.C) + 1], height - 1);
                runs.push_back({plane_at(heatmaps, sample * heatmaps.K + k), std::max(cy - 1, 0),
                                std::min(cy + 1, height - 1)});
            }
        }
        smooth_row_runs(runs, height, width, kernel, [&](std::size_t i, const float* rows) {
            refine_point(i, [&](int32_t row) {
                return rows + static_cast<int64_t>(row - runs[i].first) * width;
            });
        });
        return coords;
    }
    std::vector<const float*> whole;
    whole.reserve(static_cast<std::size_t>(planes));
    for (int64_t p = 0; p < planes; ++p) whole.push_back(plane_at(heatmaps, p));
    smooth_planes_mirrored(whole, height, width, kernel, [&](std::size_t i, const float* plane) {
        // The points of channel k: of every coordinate sample when one heatmap sample is shared.
        const auto p = static_cast<int64_t>(i);
        const int64_t k = p % heatmaps.K;
        const int64_t first = heatmaps.N == 1 ? 0 : p / heatmaps.K;
        const int64_t last = heatmaps.N == 1 ? coords.N - 1 : first;
        for (int64_t n = first; n <= last; ++n) {
            refine_point(static_cast<std::size_t>(n * coords.K + k), [plane, width](int32_t row) {
                return plane + static_cast<int64_t>(row) * width;
            });
        }
    });
    return coords;
}

std::pair<Array3D, Array3D> decode_combined(const HeatmapView& heatmaps, int32_t kernel,
                                            float valid_radius_factor) {
    require_consistent(heatmaps, "heatmaps");
    check_kernel(kernel, heatmaps, Margin::kNone);
    const int32_t channels = heatmaps.K;
    const int32_t keypoints = channels / 3;
    const int32_t height = heatmaps.H;
    const int32_t width = heatmaps.W;
    const int64_t size = plane_size(heatmaps);
    std::pair<Array3D, Array3D> result = unsearched_peaks(heatmaps.N, keypoints);
    if (size == 0) return result;
    Array3D& preds = result.first;
    Array3D& maxvals = result.second;

    // Channels beyond the last complete triple are never read, so they are not smoothed. Of a heat
    // channel only the rows that may hold or tie its maximum are.
    std::vector<const float*> heat;
    heat.reserve(static_cast<std::size_t>(heatmaps.N) * keypoints);
    for (int64_t n = 0; n < heatmaps.N; ++n) {
        for (int64_t j = 0; j < keypoints; ++j) {
            heat.push_back(plane_at(heatmaps, n * channels + 3 * j));
        }
    }
    const std::vector<Peak> peaks = smooth_mirrored_peaks(heat, height, width, 2 * kernel + 1);
    for (std::size_t i = 0; i < peaks.size(); ++i) {
        record_peak(peaks[i], width, &preds.data[i * 2], maxvals.data[i]);
    }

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
            reads.push_back({xy, plane_at(heatmaps, x_channel), idx % size});
        }
    }
    // Of an offset map only the value at the peak is read: unless smoothing whole planes costs
    // less, only that row is smoothed. offsets[2i] and offsets[2i + 1] are the smoothed x and y
    // offsets of read i.
    std::vector<float> offsets(2 * reads.size());
    const int64_t offset_maps = 2 * static_cast<int64_t>(heatmaps.N) * keypoints;
    if (runs_pay_off(offset_maps, 1, kernel, offset_maps, height)) {
        std::vector<RowRun> runs;
        runs.reserve(offsets.size());
        for (const OffsetRead& read : reads) {
            const auto row = static_cast<int32_t>(read.within / width);
            runs.push_back({read.x_offsets, row, row});
            runs.push_back({read.x_offsets + size, row, row});
        }
        smooth_row_runs(runs, height, width, kernel, [&](std::size_t i, const float* row) {
            offsets[i] = row[reads[i / 2].within % width];
        });
    } else {
        std::vector<const float*> maps;
        maps.reserve(offsets.size());
        for (const OffsetRead& read : reads) {
            maps.push_back(read.x_offsets);
            maps.push_back(read.x_offsets + size);
        }
        smooth_planes_mirrored(maps, height, width, kernel, [&](std::size_t i, const float* plane) {
            offsets[i] = plane[reads[i / 2].within];
        });
    }
    const float valid_radius = static_cast<float>(height) * valid_radius_factor;
    for (std::size_t i = 0; i < reads.size(); ++i) {
        const float x = valid_radius * offsets[2 * i] + reads[i].xy[0];
        const float y = valid_radius * offsets[2 * i + 1] + reads[i].xy[1];
        if (!finite_point(x, y)) continue;
        reads[i].xy[0] = x;
        reads[i].xy[1] = y;
    }
    return result;
}

}  // namespace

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

void check_rows(int64_t rows, const char* name, int64_t samples) {
    if (rows < samples) {
        throw std::invalid_argument(std::string(name) + " has " + std::to_string(rows) +
                                    " rows, fewer than the " + std::to_string(samples) +
                                    " samples of heatmaps");
    }
}

int32_t channels_per_keypoint(bool unbiased, const std::string& post_process, int32_t kernel,
                              bool use_udp, const std::string& target_type,
                              const HeatmapView& heatmaps) {
    return checked_mode(unbiased, post_process, kernel, use_udp, target_type, heatmaps) ==
                   Mode::kCombinedTarget
               ? 3
               : 1;
}

std::pair<Array3D, Array3D> get_max_preds(const Array4D& heatmaps) {
    const HeatmapView view = view_of(heatmaps);
    require_consistent(view, "heatmaps");
    return search_peaks(view, view.K, 1);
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
    const HeatmapView view = view_of(heatmaps);
    require_consistent(view, "heatmaps");
    check_kernel(kernel, view, Margin::kZeros);
    const int64_t size = plane_size(view);
    // Each plane is copied into the working image before it is smoothed and handed back only
    // after, and no plane is read again later: the smoothed values can go back where they came
    // from.
    float* out = heatmaps.data.data();
    smooth_rescaled_rows(view.data.data(), plane_count(view), view.H, view.W, kernel, std::nullopt,
                         [out, size, &view](std::size_t p, const SmoothedRows& rows) {
                             for (int32_t y = 0; y < view.H; ++y) {
                                 std::copy(rows.row(y), rows.row(y) + view.W,
                                           out + static_cast<int64_t>(p) * size +
                                               static_cast<int64_t>(y) * view.W);
                             }
                         });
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
    return refine_dark_udp(std::move(coords), view_of(heatmaps), kernel);
}

std::pair<Array3D, Array3D> decode_combined_target(Array4D heatmaps, int32_t kernel,
                                                   float valid_radius_factor) {
    return decode_combined(view_of(heatmaps), kernel, valid_radius_factor);
}

std::pair<Array3D, Array3D> keypoints_from_heatmaps(Array4D heatmaps, const CenterScaleList& center,
                                                    const CenterScaleList& scale, bool unbiased,
                                                    std::string post_process, int32_t kernel,
                                                    float valid_radius_factor, bool use_udp,
                                                    std::string target_type) {
    return keypoints_from_heatmaps(view_of(heatmaps), center, scale, unbiased,
                                   std::move(post_process), kernel, valid_radius_factor, use_udp,
                                   std::move(target_type));
}

std::pair<Array3D, Array3D> keypoints_from_heatmaps(const HeatmapView& heatmaps,
                                                    const CenterScaleList& center,
                                                    const CenterScaleList& scale, bool unbiased,
                                                    std::string post_process, int32_t kernel,
                                                    float valid_radius_factor, bool use_udp,
                                                    std::string target_type) {
    require_consistent(heatmaps, "heatmaps");
    check_option_combination(unbiased, post_process, kernel, use_udp);
    check_rows(static_cast<int64_t>(center.size()), "center", heatmaps.N);
    check_rows(static_cast<int64_t>(scale.size()), "scale", heatmaps.N);
    const Mode mode =
        checked_mode(unbiased, std::move(post_process), kernel, use_udp, target_type, heatmaps);

    std::pair<Array3D, Array3D> result;
    switch (mode) {
        case Mode::kNoRefinement:
            result = search_peaks(heatmaps, heatmaps.K, 1);
            break;
        case Mode::kQuarterShift:
            result = shifted_peaks(heatmaps);
            break;
        case Mode::kMegvii:
            result = smoothed_peaks_shifted(heatmaps, kernel);
            break;
        case Mode::kTaylor:
            result = taylor_refined_peaks(heatmaps, kernel);
            break;
        case Mode::kDarkUdp:
            result = search_peaks(heatmaps, heatmaps.K, 1);
            result.first = refine_dark_udp(std::move(result.first), heatmaps, kernel);
            break;
        case Mode::kCombinedTarget:
            result = decode_combined(heatmaps, kernel, valid_radius_factor);
            break;
    }

    const OutputSize output_size{heatmaps.W, heatmaps.H};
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
