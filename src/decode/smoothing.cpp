#include "decode/smoothing.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "decode/array_checks.hpp"
#include "decode/peak_search.hpp"

namespace peakwise::detail {
namespace {

// Floats of one image that stacks a group of planes or runs for one smoothing call: it stays in
// cache.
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

}  // namespace

// Runs lie one after another in an image, each between `radius` rows mirrored as the border rule
// mirrors its plane. Every kept value is thus computed from the same values at the same row and
// column positions, with the same border columns, as in a smoothing of the whole plane, and has
// its bits, whichever runs share its image.
void smooth_row_runs(const std::vector<RowRun>& runs, int32_t height, int32_t width,
                     int32_t kernel, const SmoothedReader& read) {
    const int32_t radius = (kernel - 1) / 2;
    const auto rows_of = [radius](const RowRun& run) {
        return int64_t{run.last} - run.first + 1 + 2 * int64_t{radius};
    };
    const int64_t rows_per_image = std::max<int64_t>(kStackedFloats / std::max(width, 1), 1);
    std::vector<float> values;
    for (std::size_t first = 0; first < runs.size();) {
        // At least one run per image; the callers keep a run within 32-bit rows.
        std::size_t end = first + 1;
        int64_t rows = rows_of(runs[first]);
        while (end < runs.size() && rows + rows_of(runs[end]) <= rows_per_image) {
            rows += rows_of(runs[end++]);
        }
        values.resize(static_cast<std::size_t>(rows * width));
        float* row = values.data();
        for (std::size_t i = first; i < end; ++i) {
            const RowRun& run = runs[i];
            for (int32_t y = run.first - radius; y <= run.last + radius; ++y, row += width) {
                const int64_t source = cv::borderInterpolate(y, height, cv::BORDER_REFLECT_101);
                std::copy(run.plane + source * width, run.plane + (source + 1) * width, row);
            }
        }
        cv::Mat image(static_cast<int>(rows), width, CV_32F, values.data());
        blur_in_place(image, kernel);
        const float* run_rows = values.data();
        for (std::size_t i = first; i < end; ++i) {
            read(i, run_rows + static_cast<int64_t>(radius) * width);
            run_rows += rows_of(runs[i]) * width;
        }
        first = end;
    }
}

bool runs_pay_off(int64_t runs, int32_t run_rows, int32_t kernel, int64_t planes, int32_t height) {
    const int64_t rows = runs * (run_rows + (kernel - 1));
    return run_rows + (kernel - 1) < height && rows <= planes * height;
}

// Planes whose mirrored margins add no more rows than they hold are smoothed as row runs of the
// whole plane, a group per call, and read where they lie in the image. A single-row image is
// smoothed along its row alone by OpenCV, so such planes, like those with wide
// margins or too many rows for one image, get a call each, on a copy.
void smooth_planes_mirrored(const std::vector<const float*>& planes, int32_t height, int32_t width,
                            int32_t kernel, const SmoothedReader& read) {
    if (planes.empty()) return;
    const int64_t size = static_cast<int64_t>(height) * width;
    const int64_t margins = kernel - 1;
    if (height < 2 || margins > height || height + margins > kInt32Max) {
        std::vector<float> copy(static_cast<std::size_t>(size));
        cv::Mat image(height, width, CV_32F, copy.data());
        for (std::size_t i = 0; i < planes.size(); ++i) {
            std::copy(planes[i], planes[i] + size, copy.begin());
            blur_in_place(image, kernel);
            read(i, copy.data());
        }
        return;
    }
    std::vector<RowRun> runs;
    runs.reserve(planes.size());
    for (const float* plane : planes) runs.push_back({plane, 0, height - 1});
    smooth_row_runs(runs, height, width, kernel, read);
}

void smooth_rescaled_zero_margin(const float* planes, int64_t count, int32_t height,
                                 int32_t width, int32_t kernel, const SmoothedReader& read) {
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
            const float* source = planes + (first + g) * size;
            before[static_cast<std::size_t>(g)] = find_peak(source, size).value;
            for (int32_t y = 0; y < height; ++y) {
                std::copy(source + static_cast<int64_t>(y) * width,
                          source + static_cast<int64_t>(y + 1) * width,
                          image.ptr<float>(static_cast<int>(g * pitch + radius + y)) + radius);
            }
        }
        blur_in_place(image, kernel);
        for (int64_t g = 0; g < in_group; ++g) {
            // The smoothed rows move up into one contiguous run at the start of the plane's own
            // pitch * columns floats, where the maximum is one pass. Each row lands before its
            // source (on it, without a margin), so the move reads nothing it has written.
            float* plane = image.ptr<float>(static_cast<int>(g * pitch));
            for (int32_t y = 0; y < height; ++y) {
                const float* smoothed =
                    image.ptr<float>(static_cast<int>(g * pitch + radius + y)) + radius;
                std::memmove(plane + static_cast<int64_t>(y) * width, smoothed,
                             static_cast<std::size_t>(width) * sizeof(float));
            }
            const float after = find_peak(plane, size).value;
            // Restore the peak height; a channel whose smoothed values are all <= 0 (or NaN)
            // keeps them unscaled.
            const float peak = before[static_cast<std::size_t>(g)];
            const float factor = after > 0 ? peak / after : 1.0f;
            for (int64_t i = 0; i < size; ++i) plane[i] *= factor;
            read(static_cast<std::size_t>(first + g), plane);
        }
    }
}

}  // namespace peakwise::detail
