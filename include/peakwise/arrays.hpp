// SPDX-License-Identifier: Apache-2.0
// The arrays the numeric core decodes: heatmaps, their read-only view, coordinate and score
// arrays, and the per-sample centers and scales.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace peakwise {

// Row-major [N, K, H, W]; element (n, k, y, x) lies at ((n*K + k)*H + y)*W + x.
struct Array4D {
    std::vector<float> data;
    int32_t N = 0;
    int32_t K = 0;
    int32_t H = 0;
    int32_t W = 0;
};

// Read-only row-major [N, K, H, W] heatmaps in memory that the caller owns and keeps unchanged for
// the whole call; the internal steps read the heatmaps through it and never write them.
struct HeatmapView {
    std::span<const float> data;
    int32_t N = 0;
    int32_t K = 0;
    int32_t H = 0;
    int32_t W = 0;
};

inline HeatmapView view_of(const Array4D& a) { return {a.data, a.N, a.K, a.H, a.W}; }

// Row-major [N, K, C]; data holds exactly N*K*C values.
struct Array3D {
    std::vector<float> data;
    int32_t N = 0;
    int32_t K = 0;
    int32_t C = 0;
};

// One (x, y) pair per sample: a center in image pixels, or a scale in units of 200 image pixels.
using CenterScale = std::pair<float, float>;
using CenterScaleList = std::vector<CenterScale>;

}  // namespace peakwise
