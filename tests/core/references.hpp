// SPDX-License-Identifier: Apache-2.0
// Slow, plainly written references of the core's steps and modes, value by value and plane by
// plane, that the tests compare the core with bit for bit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <peakwise/arrays.hpp>

#include "builders.hpp"

namespace peakwise::test {

// The log-heatmap values one DARK-UDP step reads around its centre pixel.
struct LogStencil {
    float centre, right, left, below, above, below_right, above_left;
};

// A refinement step's result, or the point before it where the step would make either
// coordinate NaN or infinite.
inline Point finite_or_unmoved(Point moved, Point before) {
    return std::isfinite(moved.x) && std::isfinite(moved.y) ? moved : before;
}

// The DARK-UDP Newton step written out from its formulas: central differences, a Hessian with
// the float epsilon on its diagonal, its determinant kept at 1e-15 or more in magnitude.
inline Point dark_udp_step(const LogStencil& v, Point start) {
    const float c = v.centre;
    const float dx = (v.right - v.left) * 0.5f;
    const float dy = (v.below - v.above) * 0.5f;
    const float dxx = (v.right - 2.0f * c) + v.left;
    const float dyy = (v.below - 2.0f * c) + v.above;
    const float dxy =
        (v.below_right - v.right - v.below + c + c - v.left - v.above + v.above_left) * 0.5f;
    const float a = dxx + 1.1920929e-07f;
    const float d = dyy + 1.1920929e-07f;
    float det = a * d - dxy * dxy;
    if (std::fabs(det) < 1e-15f) det = det >= 0 ? 1e-15f : -1e-15f;
    const float i_xx = d / det;
    const float i_yy = a / det;
    const float i_xy = (-dxy) / det;
    return finite_or_unmoved({start.x - (i_xx * dx + i_xy * dy), start.y - (i_xy * dx + i_yy * dy)},
                             start);
}

// OpenCV's smoothing of plane (n, k) where it lies, mirrored at the edges and not rescaled: the
// reference for the paths that smooth without a margin. An empty plane has nothing to smooth.
inline std::vector<float> mirrored_smoothing(const Array4D& a, int32_t n, int32_t k,
                                             int32_t ksize) {
    Array4D plane = plane_of(a, n, k);
    if (plane.data.empty()) return plane.data;
    cv::Mat image(a.H, a.W, CV_32F, plane.data.data());
    cv::GaussianBlur(image, image, cv::Size(ksize, ksize), 0, 0, cv::BORDER_DEFAULT);
    return plane.data;
}

struct Peak {
    float value;
    int32_t index;
};

// Value by value from -inf: only a strictly greater value replaces the best, so the first of
// equal values wins and NaN never does.
inline Peak first_peak(const std::vector<float>& values) {
    Peak best{-std::numeric_limits<float>::infinity(), 0};
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] > best.value) best = {values[i], static_cast<int32_t>(i)};
    }
    return best;
}

// The pixel (column, row) of a peak in a plane `width` wide, or (-1, -1) unless it is above 0.
inline Point peak_pixel(const Peak& peak, int32_t width) {
    if (!(peak.value > 0)) return {-1, -1};
    return {static_cast<float>(peak.index % width), static_cast<float>(peak.index / width)};
}

// The plane smoothed as if zeros lay all around it: embedded in a zero margin of the kernel's
// radius, smoothed and cropped. The image is exactly the smoothing's own (W + 2r columns):
// OpenCV's last bits depend on an image's width, so a wider margin would change them.
inline std::vector<float> zero_margin_smoothing(const Array4D& plane, int32_t kernel) {
    const int32_t h = plane.H;
    const int32_t w = plane.W;
    const int32_t r = (kernel - 1) / 2;
    std::vector<float> values = plane.data;
    cv::Mat window_values(h, w, CV_32F, values.data());
    cv::Mat image = cv::Mat::zeros(h + 2 * r, w + 2 * r, CV_32F);
    const cv::Rect window(r, r, w, h);
    window_values.copyTo(image(window));
    cv::GaussianBlur(image, image, cv::Size(kernel, kernel), 0, 0, cv::BORDER_DEFAULT);
    image(window).copyTo(window_values);
    return values;
}

// zero_margin_smoothing, then rescaled to the maximum the plane had before.
inline std::vector<float> zero_surrounded_reference(const Array4D& plane, int32_t kernel) {
    std::vector<float> values = zero_margin_smoothing(plane, kernel);
    const float before = first_peak(plane.data).value;
    const float after = first_peak(values).value;
    const float factor = after > 0 ? before / after : 1.0f;
    for (float& v : values) v *= factor;
    return values;
}

// The peak search value by value, plane by plane: (preds, maxvals) as get_max_preds returns them.
inline std::pair<Array3D, Array3D> peak_search_reference(const Array4D& heatmaps) {
    Array3D preds{{}, heatmaps.N, heatmaps.K, 2};
    Array3D maxvals{{}, heatmaps.N, heatmaps.K, 1};
    for (int32_t n = 0; n < heatmaps.N; ++n) {
        for (int32_t k = 0; k < heatmaps.K; ++k) {
            const Peak peak = first_peak(plane_of(heatmaps, n, k).data);
            const Point pixel = peak_pixel(peak, heatmaps.W);
            preds.data.insert(preds.data.end(), {pixel.x, pixel.y});
            maxvals.data.push_back(peak.value);
        }
    }
    return {preds, maxvals};
}

// The logarithm DARK-UDP takes, of a smoothed value clipped to [0.001, 50].
inline float udp_log(float v) {
    if (v > 50.0f) {
        v = 50.0f;
    } else if (v < 0.001f) {
        v = 0.001f;
    }
    return std::log(v);
}

// trunc(v) limited to the pixels 0 ... last; NaN, for which every comparison is false, takes 0.
inline int32_t pixel_of(float v, int32_t last) {
    if (!(v > 0.0f)) return 0;
    if (v >= static_cast<float>(last)) return last;
    return static_cast<int32_t>(v);
}

// DARK-UDP the long way: every plane smoothed whole, mirrored at its edges, clipped and logged,
// then bordered by one replicated pixel all round ([N_h, K, H + 2, W + 2]). Each keypoint of
// coordinate sample n takes one step from the centre px = trunc(x) + 1 limited to 1 ... W
// (likewise py) in heatmap sample n, or in the only one. Values past x and y stay as they are.
inline Array3D dark_udp_reference(Array3D coords, const Array4D& heatmaps, int32_t kernel) {
    const int32_t h = heatmaps.H;
    const int32_t w = heatmaps.W;
    if (coords.N == 0 || coords.K == 0 || static_cast<int64_t>(h) * w == 0) return coords;
    std::vector<float> bordered;
    for (int32_t n = 0; n < heatmaps.N; ++n) {
        for (int32_t k = 0; k < heatmaps.K; ++k) {
            const std::vector<float> smoothed = mirrored_smoothing(heatmaps, n, k, kernel);
            for (int32_t row = -1; row <= h; ++row) {
                for (int32_t column = -1; column <= w; ++column) {
                    const int32_t y = std::clamp(row, 0, h - 1);
                    const int32_t x = std::clamp(column, 0, w - 1);
                    bordered.push_back(udp_log(smoothed[static_cast<std::size_t>(y) * w + x]));
                }
            }
        }
    }
    for (int32_t n = 0; n < coords.N; ++n) {
        const int32_t b = heatmaps.N == 1 ? 0 : n;
        for (int32_t k = 0; k < coords.K; ++k) {
            const std::size_t base =
                (static_cast<std::size_t>(b) * heatmaps.K + k) * (h + 2) * (w + 2);
            const auto log_at = [&](int32_t py, int32_t px) {
                return bordered[base + static_cast<std::size_t>(py) * (w + 2) + px];
            };
            float* point = &coords.data[(static_cast<std::size_t>(n) * coords.K + k) * coords.C];
            const int32_t px = pixel_of(point[0], w - 1) + 1;
            const int32_t py = pixel_of(point[1], h - 1) + 1;
            const Point refined = dark_udp_step(
                {log_at(py, px), log_at(py, px + 1), log_at(py, px - 1), log_at(py + 1, px),
                 log_at(py - 1, px), log_at(py + 1, px + 1), log_at(py - 1, px - 1)},
                {point[0], point[1]});
            point[0] = refined.x;
            point[1] = refined.y;
        }
    }
    return coords;
}

// Combined-target decoding the long way: every channel of the complete triples smoothed whole and
// mirrored (heat channels with 2 * kernel + 1, offset maps with kernel), the heat channels
// searched value by value, and each peak moved by the offsets at
// idx = trunc(x) + W * trunc(y) + (n * J + j) * H * W of lists that hold valid_radius times
// every offset map, where idx is not negative and lies within the list, and only to finite
// coordinates.
inline std::pair<Array3D, Array3D> combined_target_reference(const Array4D& heatmaps,
                                                             int32_t kernel,
                                                             float valid_radius_factor) {
    const int32_t keypoints = heatmaps.K / 3;
    const int64_t size = static_cast<int64_t>(heatmaps.H) * heatmaps.W;
    const float valid_radius = static_cast<float>(heatmaps.H) * valid_radius_factor;
    std::vector<float> x_offsets;
    std::vector<float> y_offsets;
    Array4D heat = zeros(heatmaps.N, keypoints, heatmaps.H, heatmaps.W);
    for (int32_t n = 0; n < heatmaps.N; ++n) {
        for (int32_t j = 0; j < keypoints; ++j) {
            const std::vector<float> smoothed =
                mirrored_smoothing(heatmaps, n, 3 * j, 2 * kernel + 1);
            std::copy(smoothed.begin(), smoothed.end(),
                      heat.data.begin() + static_cast<std::ptrdiff_t>(offset(heat, n, j, 0, 0)));
            for (const float v : mirrored_smoothing(heatmaps, n, 3 * j + 1, kernel)) {
                x_offsets.push_back(valid_radius * v);
            }
            for (const float v : mirrored_smoothing(heatmaps, n, 3 * j + 2, kernel)) {
                y_offsets.push_back(valid_radius * v);
            }
        }
    }
    auto [preds, maxvals] = peak_search_reference(heat);
    for (int64_t m = 0; m < static_cast<int64_t>(heatmaps.N) * keypoints; ++m) {
        float* xy = &preds.data[static_cast<std::size_t>(m) * 2];
        const int64_t idx = static_cast<int64_t>(xy[0]) +
                            heatmaps.W * static_cast<int64_t>(xy[1]) + m * size;
        if (idx < 0) continue;
        Point moved{xy[0], xy[1]};
        if (idx < static_cast<int64_t>(x_offsets.size())) {
            moved.x = x_offsets[static_cast<std::size_t>(idx)] + xy[0];
        }
        if (idx < static_cast<int64_t>(y_offsets.size())) {
            moved.y = y_offsets[static_cast<std::size_t>(idx)] + xy[1];
        }
        const Point kept = finite_or_unmoved(moved, {xy[0], xy[1]});
        xy[0] = kept.x;
        xy[1] = kept.y;
    }
    return {preds, maxvals};
}

// Every plane smoothed in zeros of its own and rescaled, as gaussian_blur smooths a batch.
inline Array4D zero_surrounded_batch_reference(const Array4D& a, int32_t kernel) {
    Array4D out = a;
    for (int32_t n = 0; n < a.N; ++n) {
        for (int32_t k = 0; k < a.K; ++k) {
            const std::vector<float> smoothed =
                zero_surrounded_reference(plane_of(a, n, k), kernel);
            std::copy(smoothed.begin(), smoothed.end(),
                      out.data.begin() + static_cast<std::ptrdiff_t>(offset(a, n, k, 0, 0)));
        }
    }
    return out;
}

// The plain transform into the frame of decode(), written out for every point:
// x' = (x * (sx / W) + center_x) - sx * 0.5 with sx = scale_x * 200, and likewise y with H.
inline void frame_transform_reference(Array3D& preds, int32_t width, int32_t height) {
    const float sx = kFrameScale.first * 200.0f;
    const float sy = kFrameScale.second * 200.0f;
    const float fx = sx / static_cast<float>(width);
    const float fy = sy / static_cast<float>(height);
    for (std::size_t i = 0; i + 1 < preds.data.size(); i += 2) {
        preds.data[i] = (preds.data[i] * fx + kFrameCenter.first) - sx * 0.5f;
        preds.data[i + 1] = (preds.data[i + 1] * fy + kFrameCenter.second) - sy * 0.5f;
    }
}

// One Taylor step written out from its formulas on an H x W log plane, from the pixel
// (trunc(x), trunc(y)), which must lie two pixels or more inside every border. A zero
// determinant, or a step to a coordinate that is not finite, leaves the point where it was.
inline Point taylor_step_reference(const std::vector<float>& log, int32_t h, int32_t w,
                                   Point start) {
    // 2 <= trunc(x) <= W - 3 is 2 <= x < W - 2; NaN fails every comparison.
    if (!(start.x >= 2.0f && start.x < static_cast<float>(w - 2) && start.y >= 2.0f &&
          start.y < static_cast<float>(h - 2))) {
        return start;
    }
    const auto px = static_cast<int32_t>(start.x);
    const auto py = static_cast<int32_t>(start.y);
    const auto v = [&](int32_t column, int32_t row) {
        return log[static_cast<std::size_t>(row) * w + column];
    };
    const float c = v(px, py);
    const float dx = (v(px + 1, py) - v(px - 1, py)) * 0.5f;
    const float dy = (v(px, py + 1) - v(px, py - 1)) * 0.5f;
    const float dxx = ((v(px + 2, py) - 2.0f * c) + v(px - 2, py)) * 0.25f;
    const float dyy = ((v(px, py + 2) - 2.0f * c) + v(px, py - 2)) * 0.25f;
    const float dxy =
        (((v(px + 1, py + 1) - v(px + 1, py - 1)) - v(px - 1, py + 1)) + v(px - 1, py - 1)) *
        0.25f;
    const float det = dxx * dyy - dxy * dxy;
    if (det == 0.0f) return start;
    return finite_or_unmoved(
        {start.x + (dy * dxy - dx * dyy) / det, start.y + (dx * dxy - dy * dxx) / det}, start);
}

// The unbiased mode the long way, in the frame of decode(): the peaks of the heatmaps as given,
// then one Taylor step each on the floored logarithm of whole planes smoothed and rescaled.
inline std::pair<Array3D, Array3D> unbiased_reference(const Array4D& heatmaps, int32_t kernel) {
    auto [preds, maxvals] = peak_search_reference(heatmaps);
    Array4D log = zero_surrounded_batch_reference(heatmaps, kernel);
    for (float& v : log.data) v = std::log(v < 1e-10f ? 1e-10f : v);
    for (int32_t n = 0; n < heatmaps.N; ++n) {
        for (int32_t k = 0; k < heatmaps.K; ++k) {
            float* xy = &preds.data[(static_cast<std::size_t>(n) * heatmaps.K + k) * 2];
            const Point refined = taylor_step_reference(plane_of(log, n, k).data, heatmaps.H,
                                                        heatmaps.W, {xy[0], xy[1]});
            xy[0] = refined.x;
            xy[1] = refined.y;
        }
    }
    frame_transform_reference(preds, heatmaps.W, heatmaps.H);
    return {preds, maxvals};
}

// The megvii mode the long way, in the frame of decode(): whole planes smoothed and rescaled,
// searched, each peak inside the border ring of width 2 shifted a quarter pixel toward its higher
// neighbour and then half a pixel, transformed, and every score rescaled to v / 255 + 0.5.
inline std::pair<Array3D, Array3D> megvii_reference(const Array4D& heatmaps, int32_t kernel) {
    const Array4D smoothed = zero_surrounded_batch_reference(heatmaps, kernel);
    auto [preds, maxvals] = peak_search_reference(smoothed);
    const auto step = [](float d) { return d > 0 ? 0.25f : (d < 0 ? -0.25f : 0.0f); };
    for (int32_t n = 0; n < heatmaps.N; ++n) {
        for (int32_t k = 0; k < heatmaps.K; ++k) {
            float* xy = &preds.data[(static_cast<std::size_t>(n) * heatmaps.K + k) * 2];
            const auto px = static_cast<int32_t>(xy[0]);
            const auto py = static_cast<int32_t>(xy[1]);
            if (!(1 < px && px < heatmaps.W - 1 && 1 < py && py < heatmaps.H - 1)) continue;
            const auto v = [&](int32_t y, int32_t x) { return at(smoothed, n, k, y, x); };
            const float dx = v(py, px + 1) - v(py, px - 1);
            const float dy = v(py + 1, px) - v(py - 1, px);
            xy[0] = (xy[0] + step(dx)) + 0.5f;
            xy[1] = (xy[1] + step(dy)) + 0.5f;
        }
    }
    frame_transform_reference(preds, heatmaps.W, heatmaps.H);
    for (float& score : maxvals.data) score = score / 255.0f + 0.5f;
    return {preds, maxvals};
}

}  // namespace peakwise::test
