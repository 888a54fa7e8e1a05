// SPDX-License-Identifier: Apache-2.0
// The driver's checks that read no heatmap value, as it makes them and in this order, for a
// caller that has the sizes but no values (the operator's Meta kernel): the options, then each
// list's rows against the batch's samples. Each throws std::invalid_argument with the driver's
// message.
#pragma once

#include <cstdint>

#include <peakwise/arrays.hpp>
#include <peakwise/options.hpp>

namespace peakwise::detail {

// Settles the mode as the driver does (every option rule, the target type, the kernel the mode
// smooths with against the dims of `heatmaps`, whose data is not read; planes of no values skip
// the size rule) and returns the channels each decoded keypoint takes: 3 for the combined target,
// otherwise 1. The results have K / channels_per_keypoint keypoints.
int32_t channels_per_keypoint(const DecodeOptions& options, const HeatmapView& heatmaps);
void check_rows(int64_t rows, const char* name, int64_t samples);

}  // namespace peakwise::detail
