// SPDX-License-Identifier: Apache-2.0
// Numeric core of peakwise: decodes [N, K, H, W] heatmaps into keypoint coordinates and scores.
// Plain arrays and standard containers only; nothing here knows about Python or tensors.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <peakwise/arrays.hpp>
#include <peakwise/options.hpp>
#include <peakwise/parallel.hpp>

namespace peakwise {

// Heatmap width first, then height.
using OutputSize = std::array<int32_t, 2>;

// For every (n, k) plane: the first strictly greatest value (NaN never wins) as the score, and its
// (column, row) as the coordinates, or (-1, -1) when that value is not above 0.
// Returns (preds [N, K, 2], maxvals [N, K, 1]).
std::pair<Array3D, Array3D> get_max_preds(const Array4D& heatmaps);

// Maps points i < num_points (x at i*stride, y at i*stride + 1) from heatmap pixels into image
// coordinates: x' = (x * scale_x * 200 / W + center_x) - scale_x * 200 / 2, and likewise for y.
// With use_udp the divisors are W - 1 and H - 1, and an axis one pixel long maps every point to
// the centre (x' = center_x for W = 1, y' = center_y for H = 1).
void transform_preds(std::vector<float>& coords, int32_t num_points, int32_t stride,
                     const CenterScale& center, const CenterScale& scale,
                     const OutputSize& output_size, bool use_udp);

// Smooths every plane as if it were surrounded by zeros, then rescales it so that its maximum is
// what it was before (when the smoothed maximum is positive). Throws std::invalid_argument for a
// kernel that is not a positive odd number up to kMaxKernel.
Array4D gaussian_blur(Array4D heatmaps, int32_t kernel);

// One Newton step on a log-heatmap plane around the pixel (trunc(x), trunc(y)); leaves x and y
// unchanged within two pixels of a border, where the Hessian's determinant is zero, and where the
// step would make either of them NaN or infinite.
void taylor_inplace(const std::vector<float>& plane, int32_t height, int32_t width, float& x,
                    float& y);

// Distribution-aware refinement in its unbiased-data-processing form. heatmaps.N must be 1 (shared
// by every coordinate sample) or coords.N, and both must have the same K; coords.C >= 2.
// Throws std::invalid_argument otherwise, and for a kernel as gaussian_blur refuses it. A point
// whose step would make either coordinate NaN or infinite keeps its coordinates.
Array3D post_dark_udp(Array3D coords, Array4D heatmaps, int32_t kernel);

// Combined-target decoding: channel 3j is keypoint j's heat map, 3j + 1 and 3j + 2 its x and y
// offset maps; channels beyond the last complete triple are ignored. A keypoint whose offsets
// would make either coordinate NaN or infinite keeps its peak's coordinates. Returns
// (preds [N, K/3, 2] in heatmap pixels, maxvals [N, K/3, 1]).
std::pair<Array3D, Array3D> decode_combined_target(Array4D heatmaps, int32_t kernel,
                                                   float valid_radius_factor);

// Receives a call's warnings, on the calling thread.
using WarningSink = std::function<void(const std::string& message)>;

// The driver's default sink: writes "peakwise: warning: <message>" to stderr the first time the
// process meets the message, and nothing after.
void warn_once_per_process(const std::string& message);

// The decoding driver: checks the options, settles the mode, finds and refines the peaks and maps
// them into image coordinates. Returns (preds [N, K', 2], maxvals [N, K', 1]).
// Throws std::invalid_argument for options that do not fit together, for center or scale lists
// shorter than the batch, for an unknown target type with use_udp, and for a kernel that the
// selected mode cannot smooth with. Only working images, logarithms that are read and the results
// are allocated: the heatmaps are read where they lie. The keypoints are decoded in pieces through
// `parallel_for`, each piece on one thread with working memory of its own; the bits do not depend
// on how the pieces are spread.
// An option whose value selects no mode, so that the call decodes in the mode it falls to (a
// post_process that names no mode, a target type other than "GaussianHeatmap" without use_udp),
// gives `warn` a message once every check has passed: the value, the mode the call decodes as,
// and the values that select each mode. So does a combined target whose channels are not a
// multiple of 3: the keypoints decoded and the channels ignored.
std::pair<Array3D, Array3D> keypoints_from_heatmaps(
    const HeatmapView& heatmaps, const CenterScaleList& center, const CenterScaleList& scale,
    const DecodeOptions& options, const ParallelFor& parallel_for = run_serially,
    const WarningSink& warn = warn_once_per_process);

// The driver with the options one by one, as the Python function names them; the same checks and
// the same bits as the form above, over a view of its own array.
std::pair<Array3D, Array3D> keypoints_from_heatmaps(Array4D heatmaps, const CenterScaleList& center,
                                                    const CenterScaleList& scale, bool unbiased,
                                                    std::string post_process, int32_t kernel,
                                                    float valid_radius_factor, bool use_udp,
                                                    std::string target_type);

// The same over heatmaps that stay where they lie.
std::pair<Array3D, Array3D> keypoints_from_heatmaps(const HeatmapView& heatmaps,
                                                    const CenterScaleList& center,
                                                    const CenterScaleList& scale, bool unbiased,
                                                    std::string post_process, int32_t kernel,
                                                    float valid_radius_factor, bool use_udp,
                                                    std::string target_type);

}  // namespace peakwise
