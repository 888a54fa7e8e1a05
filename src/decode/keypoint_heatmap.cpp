// SPDX-License-Identifier: Apache-2.0
#include <peakwise/keypoint_heatmap.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "decode/array_checks.hpp"
#include "decode/driver_checks.hpp"
#include "decode/indexing.hpp"
#include "decode/mode_combined_target.hpp"
#include "decode/mode_dark_udp.hpp"
#include "decode/mode_unbiased.hpp"
#include "decode/modes.hpp"
#include "decode/peak_search.hpp"
#include "decode/smoothing.hpp"

namespace peakwise {

using namespace detail;

namespace {

// Keypoints decoded by one call of a mode, the bound on a thread's working memory whatever the
// batch: their results and lists take a few kilobytes, and the working image of a smoothing mode
// holds a group of planes at most.
constexpr int64_t kKeypointsPerPiece = 256;

// Maps points in place from heatmap pixels to the crop around center, whose sides are 200 times
// scale. With scale 1, width 50, no UDP and center 100, x = 10 becomes 10 * 4 + 100 - 100 = 40.
// Because the result overwrites its input, a point must pass through here once only. The caller
// makes sure that the points fit the buffer.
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

}  // namespace

// Runs the same settling as the driver, so both refuse the same options. The warnings it collects
// are dropped here; keypoints_from_heatmaps passes them on.
int32_t detail::channels_per_keypoint(const DecodeOptions& options,
                                      const HeatmapView& heatmaps) {
    return settle_mode(options, heatmaps).mode.channels_per_keypoint;
}

void detail::check_rows(int64_t rows, const char* name, int64_t samples) {
    // Surplus rows are accepted: the driver indexes center and scale by sample number, so it never
    // reaches them.
    if (rows < samples) {
        throw std::invalid_argument(std::string(name) + " has " + std::to_string(rows) +
                                    (rows == 1 ? " row" : " rows") + ", fewer than the " +
                                    std::to_string(samples) + " samples of heatmaps");
    }
}

// Remembers each distinct text for the life of the process, so a message that contains changing
// numbers would print once per variant and keep the set growing.
void warn_once_per_process(const std::string& message) {
    static std::mutex lock;
    static std::set<std::string> seen;
    // Held through the print as well as the insertion, so two threads with the same message cannot
    // both find it new.
    const std::lock_guard<std::mutex> hold(lock);
    if (seen.insert(message).second) {
        std::fprintf(stderr, "peakwise: warning: %s\n", message.c_str());
    }
}

// The peaks stay in heatmap pixels; mapping them to the image is left to transform_preds.
std::pair<Array3D, Array3D> get_max_preds(const Array4D& heatmaps) {
    const HeatmapView view = view_of(heatmaps);
    require_consistent(view, "heatmaps");
    return search_peaks(view);
}

// The checked entry to transform_points, for points that start every stride values in coords.
// Values between the pairs are left alone.
void transform_preds(std::vector<float>& coords, int32_t num_points, int32_t stride,
                     const CenterScale& center, const CenterScale& scale,
                     const OutputSize& output_size, bool use_udp) {
    // Returns before the stride is looked at, so a call without points never throws.
    if (num_points <= 0) return;
    // Index of the last point's y, computed in 64 bits: 3 points with stride 2 give 2 * 2 + 1 = 5,
    // so coords needs at least 6 values.
    const int64_t last = (static_cast<int64_t>(num_points) - 1) * stride + 1;
    // A negative stride needs its own test, since it makes last small or negative and would pass
    // the size comparison while the points ran off the front of the buffer.
    if (stride < 0 || last >= static_cast<int64_t>(coords.size())) {
        throw std::invalid_argument("transform_preds: " + std::to_string(num_points) +
                                    " points with stride " + std::to_string(stride) +
                                    " do not fit in " + std::to_string(coords.size()) + " values");
    }
    transform_points(coords.data(), num_points, stride, center, scale, output_size, use_udp);
}

// Works on its by-value parameter and returns it, so a caller that passes a named array keeps the
// original and one that moves it in saves the copy.
Array4D gaussian_blur(Array4D heatmaps, int32_t kernel) {
    const HeatmapView view = view_of(heatmaps);
    require_consistent(view, "heatmaps");
    check_kernel(kernel, view, Border::kZeros);
    const int64_t size = plane_size(view);
    // Each plane is copied into the working image before it is smoothed and handed back only
    // after, and no plane is read again later: the smoothed values can go back where they came
    // from.
    float* out = heatmaps.data.data();
    // The view and out address the same storage, so heatmaps must not be resized or moved until
    // this call is over.
    smooth_rescaled_rows(view.data.data(), plane_count(view), view.H, view.W, kernel,
                         Pruning::kOff, {},
                         [out, size](std::size_t p, const SmoothedRows& rows) {
                             // Unpruned, a plane is one run of whole rows.
                             const float* values = rows.runs.front().values;
                             // Plane p goes back to its own place: with 4 x 3 planes, plane 2
                             // fills values 24 to 35.
                             std::copy(values, values + size, out + static_cast<int64_t>(p) * size);
                         });
    return heatmaps;
}

// x and y are both the starting point and the result.
void taylor_inplace(const std::vector<float>& plane, int32_t height, int32_t width, float& x,
                    float& y) {
    // Sizes are compared only for positive dims, because a negative one would turn into a huge
    // unsigned number. A plane longer than height * width is accepted.
    if (height > 0 && width > 0 &&
        plane.size() < static_cast<std::size_t>(height) * static_cast<std::size_t>(width)) {
        throw std::invalid_argument("taylor_inplace: a " + std::to_string(height) + " x " +
                                    std::to_string(width) + " plane needs more than " +
                                    std::to_string(plane.size()) + " values");
    }
    taylor_step_on_plane(plane.data(), height, width, x, y);
}

// Checks that coordinates and heatmaps fit together, then leaves the refinement to
// refine_dark_udp, which does not repeat these checks.
Array3D post_dark_udp(Array3D coords, Array4D heatmaps, int32_t kernel) {
    const HeatmapView view = view_of(heatmaps);
    require_consistent(coords, "coordinates");
    require_consistent(view, "heatmaps");
    // A single heatmap sample is shared by all coordinate samples; otherwise coordinate sample n
    // reads heatmap sample n.
    if (!(view.N == 1 || view.N == coords.N)) {
        throw std::invalid_argument("post_dark_udp: the heatmap batch must be 1 or match the " +
                                    std::to_string(coords.N) + " coordinate samples, got " +
                                    std::to_string(view.N));
    }
    // Point k is refined on channel k, so the channel counts must agree. The first two of the C
    // values are x and y; further ones come back unchanged.
    if (view.K != coords.K || coords.C < 2) {
        throw std::invalid_argument(
            "post_dark_udp: coordinates must be [N, K, C >= 2] for heatmaps of K = " +
            std::to_string(view.K) + ", got K = " + std::to_string(coords.K) +
            ", C = " + std::to_string(coords.C));
    }
    check_kernel(kernel, view, Border::kMirrored);
    // Moving coords is harmless to the view, which addresses heatmaps.
    return refine_dark_udp(std::move(coords), view, kernel);
}

// Channels are taken in triples, so K = 7 gives 2 keypoints per sample and the seventh channel is
// not read. The points are returned in heatmap pixels.
std::pair<Array3D, Array3D> decode_combined_target(Array4D heatmaps, int32_t kernel,
                                                   float valid_radius_factor) {
    const HeatmapView view = view_of(heatmaps);
    require_consistent(view, "heatmaps");
    check_kernel(kernel, view, Border::kMirrored);
    // Empty planes may come in more than 2^31 keypoints, which have nothing to decode.
    if (plane_size(view) == 0) return unsearched_peaks(view.N, view.K / 3);
    // Decodes the whole batch as one range, without the pieces and threads of the driver.
    std::pair<Array3D, Array3D> result = combined_target_peaks(
        view, kernel, valid_radius_factor, {0, static_cast<int64_t>(view.N) * (view.K / 3)});
    // The mode returns its range as one sample. Keypoints are already ordered sample by sample, so
    // relabelling the dims is enough: for N = 2 and K = 7, preds go from [1, 4, 2] to [2, 2, 2]
    // with no value moved.
    result.first.N = result.second.N = view.N;
    result.first.K = result.second.K = view.K / 3;
    return result;
}

// The by-value heatmaps live until the decoding returns, which keeps the view valid.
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
    // The values in the braces are matched to DecodeOptions by position, so their order must
    // follow its declaration.
    return keypoints_from_heatmaps(
        heatmaps, center, scale,
        DecodeOptions{unbiased, std::move(post_process), kernel, valid_radius_factor, use_udp,
                      std::move(target_type)});
}

// The driver behind the other overloads: it makes its checks, allocates the full result, then lets
// parallel_for share out ranges of keypoints that are decoded, mapped and scored piece by piece.
std::pair<Array3D, Array3D> keypoints_from_heatmaps(
    const HeatmapView& heatmaps, const CenterScaleList& center, const CenterScaleList& scale,
    const DecodeOptions& options, const ParallelFor& parallel_for, const WarningSink& warn) {
    require_consistent(heatmaps, "heatmaps");
    const SettledMode settled = settle_mode(options, heatmaps);
    const DecodingMode& mode = settled.mode;
    check_rows(static_cast<int64_t>(center.size()), "center", heatmaps.N);
    check_rows(static_cast<int64_t>(scale.size()), "scale", heatmaps.N);
    // Warnings wait until the checks have passed, so a refused call throws without warning first.
    for (const std::string& warning : settled.warnings) warn(warning);

    // Channels left over after the last complete group are dropped by the integer division.
    const int32_t keypoints_per_sample = heatmaps.K / mode.channels_per_keypoint;
    const int64_t keypoints = static_cast<int64_t>(heatmaps.N) * keypoints_per_sample;
    // Heatmap values behind one keypoint, from which the grain is rounded up. A 64 x 48 plane has
    // 3072, so if values_per_thread were 10000, the grain would be 4 keypoints.
    const int64_t keypoint_values = mode.channels_per_keypoint * plane_size(heatmaps);
    // Keypoints without values have nothing to share out.
    const int64_t grain = keypoint_values == 0
                              ? keypoints
                              : (mode.values_per_thread + keypoint_values - 1) / keypoint_values;
    // Allocated at full size before the work is shared out, so threads write to separate places
    // without a lock or a resize.
    std::pair<Array3D, Array3D> result = unsearched_peaks(heatmaps.N, keypoints_per_sample);
    Array3D& preds = result.first;
    Array3D& maxvals = result.second;
    // Width comes first, the order in which transform_points reads it.
    const OutputSize output_size{heatmaps.W, heatmaps.H};
    // Each keypoint is decoded, mapped and scored by the same code on the same values whichever
    // piece and thread it falls to, and lands in its own place in the result.
    const auto decode_pieces = [&](int64_t begin, int64_t end) {
        // A range of 0 to 600 is decoded as 0 to 256, 256 to 512 and 512 to 600.
        for (int64_t first = begin; first < end; first += kKeypointsPerPiece) {
            const int64_t last = std::min(end, first + kKeypointsPerPiece);
            const auto [piece_preds, piece_maxvals] = mode.decode(heatmaps, {first, last}, options);
            // A piece's arrays start at its own first keypoint, so they are shifted into the
            // batch's numbering: with two values per point, the piece from 256 starts at value 512
            // of preds.
            std::copy(piece_preds.data.begin(), piece_preds.data.end(),
                      preds.data.begin() + first * 2);
            std::copy(piece_maxvals.data.begin(), piece_maxvals.data.end(),
                      maxvals.data.begin() + first);
            // A piece can span several samples, each with its own center and scale, so it is
            // mapped in runs that end at sample borders. With 17 keypoints per sample, the piece 0
            // to 256 ends with a run of one, keypoint 255 of sample 15, and the next piece maps
            // the rest of that sample.
            for (int64_t point = first; point < last;) {
                const int64_t n = point / keypoints_per_sample;
                const int64_t sample_end = std::min(last, (n + 1) * keypoints_per_sample);
                transform_points(preds.data.data() + point * 2,
                                 static_cast<int32_t>(sample_end - point), 2,
                                 center[static_cast<std::size_t>(n)],
                                 scale[static_cast<std::size_t>(n)], output_size, options.use_udp);
                point = sample_end;
            }
            // A mode without a score function leaves its maxvals as decoded.
            if (mode.score != nullptr) {
                for (int64_t point = first; point < last; ++point) {
                    float& score = maxvals.data[static_cast<std::size_t>(point)];
                    score = mode.score(score);
                }
            }
        }
    };
    // decode_pieces refers to locals of this call, so parallel_for has to finish all ranges before
    // it returns. The ranges must not overlap either, or points would be mapped twice.
    parallel_for(0, keypoints, grain, decode_pieces);
    return result;
}

}  // namespace peakwise
