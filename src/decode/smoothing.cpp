#include "decode/smoothing.hpp"

#include <algorithm>
#include <cstddef>
#include <new>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "decode/array_checks.hpp"
#include "decode/peak_search.hpp"

namespace peakwise::detail {
namespace {

// Floats of one image that stacks a group of planes for one smoothing call: it stays in cache.
constexpr int64_t kStackedFloats = 64 * 1024;

// OpenCV reports a failed allocation as an exception of its own; the core's callers
// get std::bad_alloc for it, as for every other allocation that fails.
template <typename Call>
auto out_of_memory_as_bad_alloc(const Call& call) -> decltype(call()) {
    try {
        return call();
    } catch (const cv::Exception& error) {
        if (error.code == cv::Error::StsNoMem) throw std::bad_alloc();
        throw;
    }
}

// In place, mirrored at the edges (OpenCV's default border), sigma from the size.
void blur_in_place(cv::Mat& image, int32_t kernel) {
    out_of_memory_as_bad_alloc([&] {
        cv::GaussianBlur(image, image, cv::Size(kernel, kernel), 0, 0, cv::BORDER_DEFAULT);
    });
}

// Smooths one H x W plane where it lies, mirrored at its edges, without rescaling.
void smooth_plane_mirrored(float* plane, int32_t height, int32_t width, int32_t kernel) {
    cv::Mat image(height, width, CV_32F, plane);
    blur_in_place(image, kernel);
}

int64_t rows_for_runs(const std::vector<RowRun>& runs, int32_t radius) {
    int64_t rows = 0;
    for (const RowRun& run : runs) rows += run.last - run.first + 1 + 2 * int64_t{radius};
    return rows;
}

}  // namespace

// The runs lie one after another in the image, each between `radius` rows mirrored as the border
// rule mirrors its plane. Every kept value is thus computed from the same values at the same row
// and column positions, with the same border columns, as in a smoothing of the whole plane, and
// has its bits.
SmoothedRuns smooth_row_runs(const std::vector<RowRun>& runs, int32_t height, int32_t width,
                             int32_t kernel) {
    const int32_t radius = (kernel - 1) / 2;
    const int64_t rows = rows_for_runs(runs, radius);
    SmoothedRuns out{std::unique_ptr<float[]>(new float[static_cast<std::size_t>(rows * width)]),
                     width, {}};
    out.first_row.reserve(runs.size());
    int32_t row = 0;
    for (const RowRun& run : runs) {
        out.first_row.push_back(row + radius);
        for (int32_t y = run.first - radius; y <= run.last + radius; ++y, ++row) {
            const int64_t source = cv::borderInterpolate(y, height, cv::BORDER_REFLECT_101);
            std::copy(run.plane + source * width, run.plane + (source + 1) * width,
                      out.image.get() + static_cast<int64_t>(row) * width);
        }
    }
    cv::Mat image(static_cast<int>(rows), width, CV_32F, out.image.get());
    blur_in_place(image, kernel);
    return out;
}

bool runs_pay_off(int64_t runs, int32_t run_rows, int32_t kernel, int64_t planes, int32_t height) {
    const int64_t rows = runs * (run_rows + (kernel - 1));
    return run_rows + (kernel - 1) < height && rows <= planes * height && rows <= kInt32Max;
}

// Planes whose mirrored margins add no more rows than they hold are smoothed a group at a time as
// row runs, one call per group; a single-row image is smoothed along its row alone by OpenCV, so
// such planes, like those with wide margins or too many rows for one image, get a
// call each.
void smooth_planes_mirrored(const std::vector<float*>& planes, int32_t height, int32_t width,
                            int32_t kernel) {
    const int64_t margins = kernel - 1;
    if (height < 2 || margins > height || height + margins > kInt32Max) {
        for (float* plane : planes) smooth_plane_mirrored(plane, height, width, kernel);
        return;
    }
    const int64_t rows = height + margins;
    const std::size_t group = static_cast<std::size_t>(
        std::clamp<int64_t>(kStackedFloats / (rows * width), 1, kInt32Max / rows));
    std::vector<RowRun> runs;
    for (std::size_t first = 0; first < planes.size(); first += group) {
        const std::size_t count = std::min(group, planes.size() - first);
        runs.clear();
        for (std::size_t i = 0; i < count; ++i) runs.push_back({planes[first + i], 0, height - 1});
        const SmoothedRuns smoothed = smooth_row_runs(runs, height, width, kernel);
        for (std::size_t i = 0; i < count; ++i) {
            for (int32_t y = 0; y < height; ++y) {
                const float* row = smoothed.row(smoothed.first_row[i] + y);
                std::copy(row, row + width, planes[first + i] + static_cast<int64_t>(y) * width);
            }
        }
    }
}

void smooth_rescaled_zero_margin(float* planes, int64_t count, int32_t height, int32_t width,
                                 int32_t kernel) {
    const int64_t size = static_cast<int64_t>(height) * width;
    // OpenCV refuses empty images, and a batch without planes has no group to size.
    if (size == 0 || count == 0) return;
    const int32_t radius = (kernel - 1) / 2;
    // Zero margin of the kernel's radius, so the border rule never reaches the values we keep.
    // Planes are smoothed a group at a time, stacked in one image: `radius` zero rows above,
    // between and below them and `radius` zero columns on either side, so every plane sits in
    // zeros as it would in an image of its own, at the same column positions, while OpenCV is
    // called once per group. A group stays within a few hundred kilobytes.
    const int64_t pitch = static_cast<int64_t>(height) + radius;  // image rows per plane
    const int64_t columns = static_cast<int64_t>(width) + 2 * radius;
    const int64_t group = std::clamp<int64_t>(kStackedFloats / (pitch * columns), 1,
                                              std::min(count, (kInt32Max - radius) / pitch));
    cv::Mat stack = out_of_memory_as_bad_alloc([&] {
        return cv::Mat(static_cast<int>(group * pitch + radius), static_cast<int>(columns), CV_32F);
    });
    std::vector<float> before(static_cast<std::size_t>(group));
    for (int64_t first = 0; first < count; first += group) {
        const int64_t in_group = std::min(group, count - first);
        // A header of its own over the rows in use, so that the border rule sees no parent image.
        cv::Mat image(static_cast<int>(in_group * pitch + radius), stack.cols, CV_32F, stack.data);
        image.setTo(0.0f);
        for (int64_t g = 0; g < in_group; ++g) {
            const float* plane = planes + (first + g) * size;
            before[static_cast<std::size_t>(g)] = find_peak(plane, size).value;
            for (int32_t y = 0; y < height; ++y) {
                std::copy(plane + static_cast<int64_t>(y) * width,
                          plane + static_cast<int64_t>(y + 1) * width,
                          image.ptr<float>(static_cast<int>(g * pitch + radius + y)) + radius);
            }
        }
        blur_in_place(image, kernel);
        for (int64_t g = 0; g < in_group; ++g) {
            // Back into the plane first, where the maximum is one contiguous pass.
            float* plane = planes + (first + g) * size;
            for (int32_t y = 0; y < height; ++y) {
                const float* smoothed =
                    image.ptr<float>(static_cast<int>(g * pitch + radius + y)) + radius;
                std::copy(smoothed, smoothed + width, plane + static_cast<int64_t>(y) * width);
            }
            const float after = find_peak(plane, size).value;
            // Restore the peak height; a channel whose smoothed values are all <= 0 (or NaN)
            // keeps them unscaled.
            const float peak = before[static_cast<std::size_t>(g)];
            const float factor = after > 0 ? peak / after : 1.0f;
            for (int64_t i = 0; i < size; ++i) plane[i] *= factor;
        }
    }
}

}  // namespace peakwise::detail
