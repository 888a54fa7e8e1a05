// The decoding modes, one entry each in a table, and the function that settles which entry a
// call's options select.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include "decode/arrays.hpp"
#include "decode/options.hpp"
#include "decode/row_pruning.hpp"

namespace peakwise::detail {

// (preds [N, K', 2] in heatmap pixels, maxvals [N, K', 1]).
using Decoded = std::pair<Array3D, Array3D>;

// Everything in which one mode differs from another.
struct DecodingMode {
    // The mode as users name it.
    const char* name;
    // How the mode's smoothing continues a plane beyond its edges; none for a mode that does not
    // smooth, and takes any kernel.
    std::optional<Border> smoothing;
    // Peak search and refinement, over heatmaps that hold their dims, with options that settled
    // on this mode.
    Decoded (*decode)(const HeatmapView& heatmaps, const DecodeOptions& options);
    // Each score from its peak value; nullptr keeps the peak values.
    float (*score)(float peak_value);
    // The heatmap channels that one decoded keypoint takes.
    int32_t channels_per_keypoint;
};

// The mode that the options select for heatmaps of their H and W. Throws std::invalid_argument,
// before anything is decoded, for options that do not fit together, for an unknown target type
// with use_udp, and for a kernel that the mode cannot smooth with.
const DecodingMode& settle_mode(const DecodeOptions& options, const HeatmapView& heatmaps);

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

// mode_combined_target, which decode_combined_target runs too.
Decoded combined_target_peaks(const HeatmapView& heatmaps, int32_t kernel,
                              float valid_radius_factor);

}  // namespace peakwise::detail
