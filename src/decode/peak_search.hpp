// SPDX-License-Identifier: Apache-2.0
// The peak search: the first strictly greatest value of a plane, at the speed of one read of it.
#pragma once

#include <cstdint>
#include <utility>

#include <peakwise/arrays.hpp>

namespace peakwise::detail {

struct Peak {
    float value;
    int64_t index;
};

// First strictly greatest value of a run of `count` floats; NaN is never taken. With nothing
// above -inf the result is {-inf, 0}. The value returned is the one found, the sign of a zero
// included.
Peak find_peak(const float* values, int64_t count);

// (preds, maxvals) of `samples` x `keypoints` empty planes: (-1, -1) and a score of -inf each.
std::pair<Array3D, Array3D> unsearched_peaks(int32_t samples, int32_t keypoints);

// The peak of one non-empty plane of `size` values in rows of `width`: its value as the score, and
// its (column, row) as xy, or (-1, -1) when the value is not above 0.
void record_peak(const float* plane, int64_t size, int32_t width, float* xy, float& score);
// The same for a peak found in a plane `width` wide.
void record_peak(const Peak& peak, int32_t width, float* xy, float& score);

// The peak of every plane: (preds [N, K, 2], maxvals [N, K, 1]), as get_max_preds returns them.
std::pair<Array3D, Array3D> search_peaks(const HeatmapView& heatmaps);

}  // namespace peakwise::detail
