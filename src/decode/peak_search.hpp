// The peak search: the first strictly greatest value of a plane, at the speed of one read of it.
#pragma once

#include <cstdint>
#include <utility>

#include "decode/keypoint_heatmap.hpp"

namespace peakwise::detail {

struct Peak {
    float value;
    int64_t index;
};

// First strictly greatest value of a run of `count` floats; NaN is never taken. With nothing
// above -inf the result is {-inf, 0}. The value returned is the one found, the sign of a zero
// included.
Peak find_peak(const float* values, int64_t count);

// Peak search over `keypoints` planes per sample, taking every `channel_step`-th channel of the
// heatmaps: 1 for plain heatmaps, 3 for the heat channels of a combined target.
std::pair<Array3D, Array3D> search_peaks(const Array4D& heatmaps, int32_t keypoints,
                                         int32_t channel_step);

}  // namespace peakwise::detail
