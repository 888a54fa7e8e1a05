// SPDX-License-Identifier: Apache-2.0
// The combined-target mode (use_udp with "CombinedTarget"): every keypoint owns a heat channel,
// whose smoothed peak it starts from, and two offset maps, which move it.
#include "decode/mode_combined_target.hpp"

#include <cstddef>
#include <optional>
#include <vector>

#include "decode/indexing.hpp"
#include "decode/peak_search.hpp"
#include "decode/smoothing.hpp"

namespace peakwise::detail {

Decoded combined_target_peaks(const HeatmapView& heatmaps, int32_t kernel,
                              float valid_radius_factor, KeypointRange keypoints) {
    const int32_t channels = heatmaps.K;
    const int32_t keypoints_per_sample = channels / 3;
    const int32_t height = heatmaps.H;
    const int32_t width = heatmaps.W;
    const int64_t size = plane_size(heatmaps);
    const auto count = static_cast<int32_t>(keypoints.last - keypoints.first);
    Decoded result = unsearched_peaks(1, count);
    if (size == 0) return result;
    Array3D& preds = result.first;
    Array3D& maxvals = result.second;
    // Keypoint m's channel c of its triple.
    const auto channel_of = [channels, keypoints_per_sample](int64_t m, int64_t c) {
        return (m / keypoints_per_sample) * channels + 3 * (m % keypoints_per_sample) + c;
    };

    // Channels beyond the last complete triple are never read, so they are not smoothed. Of a heat
    // channel only the rows that may hold or tie its maximum are.
    std::vector<const float*> heat;
    heat.reserve(static_cast<std::size_t>(count));
    for (int64_t m = keypoints.first; m < keypoints.last; ++m) {
        heat.push_back(plane_at(heatmaps, channel_of(m, 0)));
    }
    const std::vector<Peak> peaks = smooth_mirrored_peaks(heat, height, width, 2 * kernel + 1);
    for (std::size_t i = 0; i < peaks.size(); ++i) {
        record_peak(peaks[i], width, &preds.data[i * 2], maxvals.data[i]);
    }

    // Offset value v at a pixel moves the keypoint by valid_radius * v heatmap pixels. Index idx
    // addresses the x- and y-offset lists of the complete triples of the whole batch, both
    // N * J * H * W long, which are read in place from channels 3j + 1 and 3j + 2: a keypoint
    // without a positive peak, at (-1, -1), reads the maps of the keypoint before it.
    struct OffsetRead {
        float* xy;
        const float* x_offsets;  // the y offsets follow one plane later
        int64_t within;
    };
    std::vector<OffsetRead> reads;
    const int64_t list_length = static_cast<int64_t>(heatmaps.N) * keypoints_per_sample * size;
    for (int64_t m = keypoints.first; m < keypoints.last; ++m) {
        float* xy = &preds.data[static_cast<std::size_t>((m - keypoints.first) * 2)];
        const std::optional<int32_t> px = truncate_to_pixel(xy[0]);
        const std::optional<int32_t> py = truncate_to_pixel(xy[1]);
        if (!px || !py) continue;
        const int64_t idx = *px + static_cast<int64_t>(width) * *py + m * size;
        if (idx < 0 || idx >= list_length) continue;
        reads.push_back({xy, plane_at(heatmaps, channel_of(idx / size, 1)), idx % size});
    }
    // Of an offset map only the value at the peak is read: unless smoothing whole planes costs
    // less, only that value's window is smoothed. offsets[2i] and offsets[2i + 1] are the smoothed
    // x and y offsets of read i.
    std::vector<float> offsets(2 * reads.size());
    const int64_t offset_maps = 2 * int64_t{count};
    constexpr BlockSize kOneValue{1, 1};
    if (windows_pay_off(offset_maps, kOneValue, kernel, offset_maps, height, width)) {
        std::vector<PlaneBox> windows;
        windows.reserve(offsets.size());
        for (const OffsetRead& read : reads) {
            const auto row = static_cast<int32_t>(read.within / width);
            const auto column = static_cast<int32_t>(read.within % width);
            windows.push_back({read.x_offsets, {row, row}, {column, column}});
            windows.push_back({read.x_offsets + size, {row, row}, {column, column}});
        }
        offsets = smooth_boxes(windows, height, width, Border::kMirrored, gaussian_taps(kernel));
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

}  // namespace peakwise::detail
