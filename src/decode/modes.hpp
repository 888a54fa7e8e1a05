// SPDX-License-Identifier: Apache-2.0
// The decoding modes, one entry each in a table, and the function that settles which entry a
// call's options select.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <peakwise/arrays.hpp>
#include <peakwise/options.hpp>

#include "decode/decoded_keypoints.hpp"
#include "decode/row_pruning.hpp"

namespace peakwise::detail {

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

}  // namespace peakwise::detail
