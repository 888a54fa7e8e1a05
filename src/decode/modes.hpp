// SPDX-License-Identifier: Apache-2.0
// The decoding modes, one entry each in a table, and the function that settles which entry a
// call's options select.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <peakwise/arrays.hpp>
#include <peakwise/options.hpp>

#include "decode/row_pruning.hpp"

namespace peakwise::detail {

// (preds [N, K', 2] in heatmap pixels, maxvals [N, K', 1]).
using Decoded = std::pair<Array3D, Array3D>;

// Keypoints first ... last - 1 of a batch, numbered n * K' + k across it.
struct KeypointRange {
    int64_t first;
    int64_t last;
};

// Everything in which one mode differs from another.
struct DecodingMode {
    // The mode as users name it, and as post_process names the modes it selects.
    std::string_view name;
    // The target type that selects the mode under use_udp=True, in any case; empty for a mode
    // that post_process selects.
    std::string_view target_type;
    // How the mode's smoothing continues a plane beyond its edges; none for a mode that does not
    // smooth, and takes any kernel.
    std::optional<Border> smoothing;
    // The channels of its sample that each keypoint reads: its own plane, or a combined target's
    // triple.
    int32_t channels_per_keypoint;
    // Heatmap values per thread below which a thread of its own costs more than it saves.
    int64_t values_per_thread;
    // Peak search and refinement of a range of keypoints, over heatmaps that hold their dims,
    // with options that settled on this mode: (preds [1, count, 2], maxvals [1, count, 1]).
    // A keypoint comes out the same whichever range it is decoded in.
    Decoded (*decode)(const HeatmapView& heatmaps, KeypointRange keypoints,
                      const DecodeOptions& options);
    // Each score from its peak value; nullptr keeps the peak values.
    float (*score)(float peak_value);
};

// The mode that the options select, and a warning for each option whose value selects no mode
// and leaves the call to decode in another one: a post_process that names no mode, and a target
// type other than "GaussianHeatmap" without use_udp; and for heatmaps whose channels do not divide
// into the mode's channels per keypoint. No warnings for a call that names its mode and fits it.
struct SettledMode {
    const DecodingMode& mode;
    std::vector<std::string> warnings;
};

// The mode that the options select for heatmaps of their K, H and W. Throws std::invalid_argument,
// before anything is decoded, for options that do not fit together, for an unknown target type
// with use_udp, and for a kernel that the mode cannot smooth with.
SettledMode settle_mode(const DecodeOptions& options, const HeatmapView& heatmaps);

// A refinement step moves a point only to finite coordinates: where NaN or infinite heatmap
// values, or values near the float limit, would make either coordinate NaN or infinite, the
// point keeps the coordinates it had before the step.
inline bool finite_point(float x, float y) { return std::isfinite(x) && std::isfinite(y); }

// Each mode's decoding, in the file of its name ("null" is the peak search alone), and the steps
// of the named functions that stand for a mode's refinement. Arguments as the driver passes them:
// heatmaps that hold their dims and a kernel checked for the mode's border.

// mode_quarter_shift
Decoded default_peaks(const HeatmapView& heatmaps);
Decoded megvii_peaks(const HeatmapView& heatmaps, int32_t kernel);
float megvii_score(float peak_value);

// mode_unbiased; taylor_inplace's step on an H x W plane.
Decoded unbiased_peaks(const HeatmapView& heatmaps, int32_t kernel);
void taylor_step_on_plane(const float* plane, int32_t height, int32_t width, float& x, float& y);

// mode_dark_udp; post_dark_udp's refinement of coordinates that fit the heatmaps (heatmaps.N 1 or
// coords.N, the same K, coords.C >= 2).
Decoded dark_udp_peaks(const HeatmapView& heatmaps, int32_t kernel);
Array3D refine_dark_udp(Array3D coords, const HeatmapView& heatmaps, int32_t kernel);

// mode_combined_target, which decode_combined_target runs too, over planes that are not empty
// and fewer than 2^31 keypoints.
Decoded combined_target_peaks(const HeatmapView& heatmaps, int32_t kernel,
                              float valid_radius_factor, KeypointRange keypoints);

}  // namespace peakwise::detail
