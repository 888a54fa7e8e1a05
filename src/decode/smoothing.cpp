// SPDX-License-Identifier: Apache-2.0
#include "decode/smoothing.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "decode/indexing.hpp"
#include "decode/peak_search.hpp"

namespace peakwise::detail {
namespace {

// Floats of one image that stacks a group of planes or runs for one smoothing call: it stays in
// cache.
constexpr int64_t kStackedFloats = 64 * 1024;
// Floats of one image of boxes side by side, which is wide and short: it is allocated for every
// group of boxes, and OpenCV's buffers for it grow with its width, so it is small enough that
// the allocator keeps their memory from call to call. Larger blocks are mapped afresh, and fault
// their pages in, every time.
constexpr int64_t kPackedFloats = 16 * 1024;

// Columns that OpenCV's float filters compute together in a row: 8 with AVX2, 4 with SSE or NEON
// (W3 of docs/pruning.md).
constexpr int32_t kColumnGroup = 8;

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

// The width of the image in which `border` smooths an H x W plane as a whole, and the column
// of that image that holds the plane's first.
int32_t whole_image_width(int32_t width, int32_t radius, Border border) {
    return border == Border::kZeros ? width + 2 * radius : width;
}
int32_t first_plane_column(int32_t radius, Border border) {
    return border == Border::kZeros ? radius : 0;
}

// Rows (or columns) in a run.
int64_t extent(RowRun run) { return int64_t{run.last} - run.first + 1; }

// A run of rows of one H x W plane whose smoothing a reader needs.
struct PlaneRows {
    const float* plane;
    RowRun rows;
};

// Receives smoothed row runs, item `index` of a call's list: plane row `first` from its column 0
// on, the rows `stride` floats apart. They stay valid during the call only.
using RunReader = std::function<void(std::size_t index, const float* rows, int64_t stride)>;

// Runs lie one after another in images as wide as the whole plane's, each between the `radius`
// rows that the border rule gives it. Every kept value is thus computed from the same values at
// the same row and column positions, with the same border columns, as in a smoothing of the
// whole plane, and has its bits, whichever runs share its image (R-P2 of docs/pruning.md).
void smooth_row_runs(const std::vector<PlaneRows>& runs, int32_t height, int32_t width,
                     int32_t kernel, Border border, const RunReader& read) {
    const int32_t radius = (kernel - 1) / 2;
    const int32_t image_width = whole_image_width(width, radius, border);
    const int32_t left = first_plane_column(radius, border);
    const auto rows_of = [radius](const PlaneRows& run) {
        return extent(run.rows) + 2 * int64_t{radius};
    };
    const int64_t rows_per_image = std::max<int64_t>(kStackedFloats / image_width, 1);
    std::vector<float> values;
    for (std::size_t first = 0; first < runs.size();) {
        // At least one run per image; the callers keep a run within 32-bit rows.
        std::size_t end = first + 1;
        int64_t rows = rows_of(runs[first]);
        while (end < runs.size() && rows + rows_of(runs[end]) <= rows_per_image) {
            rows += rows_of(runs[end++]);
        }
        // Zeros beyond the plane, for the zero margin.
        values.assign(static_cast<std::size_t>(rows * image_width), 0.0f);
        float* row = values.data();
        for (std::size_t i = first; i < end; ++i) {
            const PlaneRows& run = runs[i];
            for (int32_t y = run.rows.first - radius; y <= run.rows.last + radius;
                 ++y, row += image_width) {
                const int64_t source = source_row(y, height, border);
                if (source < 0) continue;
                std::copy(run.plane + source * width, run.plane + (source + 1) * width, row + left);
            }
        }
        cv::Mat image(static_cast<int>(rows), image_width, CV_32F, values.data());
        blur_in_place(image, kernel);
        const float* run_rows = values.data();
        for (std::size_t i = first; i < end; ++i) {
            read(i, run_rows + int64_t{radius} * image_width + left, image_width);
            run_rows += rows_of(runs[i]) * image_width;
        }
        first = end;
    }
}

}  // namespace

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
    std::vector<PlaneRows> runs;
    runs.reserve(planes.size());
    for (const float* plane : planes) runs.push_back({plane, {0, height - 1}});
    smooth_row_runs(runs, height, width, kernel, Border::kMirrored,
                    [&](std::size_t i, const float* rows, int64_t) { read(i, rows); });
}

std::vector<float> gaussian_taps(int32_t kernel) {
    const cv::Mat taps =
        out_of_memory_as_bad_alloc([kernel] { return cv::getGaussianKernel(kernel, 0, CV_32F); });
    return std::vector<float>(taps.ptr<float>(), taps.ptr<float>() + kernel);
}

// A plane of one row or one column is smoothed along one axis alone (W5 of docs/pruning.md).
bool windows_pay_off(int64_t windows, BlockSize block, int32_t kernel, int64_t planes,
                     int32_t height, int32_t width) {
    const int64_t margins = kernel - 1;
    const int64_t window = (block.rows + margins) * (block.columns + margins);
    return height >= 2 && width >= 2 && windows * window <= planes * height * int64_t{width};
}

// Each box's neighbourhood, continued beyond the plane as its border rule continues it, lies
// beside the others in one image whose rows above and below the boxes are a parent's (W1 of
// docs/pruning.md): every value read is computed from the values, taps and order of a smoothing
// of its whole plane (W2), and lies in neither the image's first columns nor its last. OpenCV
// computes the columns of a row in groups, and those after the last whole group otherwise (W3):
// so the image's width is a whole number of groups, and a box that reaches the columns after the
// whole plane's last group is smoothed as a run of whole rows, as wide as the whole plane's.
std::vector<float> smooth_boxes(const std::vector<PlaneBox>& boxes, int32_t height, int32_t width,
                                Border border, const std::vector<float>& taps) {
    std::vector<int64_t> starts(boxes.size() + 1, 0);
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        starts[i + 1] = starts[i] + extent(boxes[i].rows) * extent(boxes[i].columns);
    }
    std::vector<float> smoothed(static_cast<std::size_t>(starts.back()));
    // Rows first ... of the box's values, `stride` floats apart, into box i's place.
    const auto keep = [&](std::size_t i, const float* values, int64_t stride) {
        const int64_t columns = extent(boxes[i].columns);
        float* out = smoothed.data() + starts[i];
        for (int64_t y = 0; y < extent(boxes[i].rows); ++y, out += columns) {
            std::copy(values + y * stride, values + y * stride + columns, out);
        }
    };
    const auto radius = static_cast<int32_t>(taps.size() / 2);
    // A kernel of one tap leaves every value as it is, negative zero included (W4).
    if (radius == 0) {
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            keep(i, boxes[i].plane + int64_t{boxes[i].rows.first} * width + boxes[i].columns.first,
                 width);
        }
        return smoothed;
    }
    // Plane columns from `grouped_end` on lie after the whole plane's last group.
    const int32_t whole_width = whole_image_width(width, radius, border);
    const int32_t grouped_end =
        whole_width / kColumnGroup * kColumnGroup - first_plane_column(radius, border);
    std::vector<std::size_t> inside;
    std::vector<std::size_t> as_rows;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        (boxes[i].columns.last < grouped_end ? inside : as_rows).push_back(i);
    }
    if (!as_rows.empty()) {
        std::vector<PlaneRows> runs;
        runs.reserve(as_rows.size());
        for (const std::size_t i : as_rows) runs.push_back({boxes[i].plane, boxes[i].rows});
        smooth_row_runs(runs, height, width, static_cast<int32_t>(taps.size()), border,
                        [&](std::size_t r, const float* rows, int64_t stride) {
                            const std::size_t i = as_rows[r];
                            keep(i, rows + boxes[i].columns.first, stride);
                        });
    }

    // Boxes of like heights share images, which are as tall as their tallest box needs.
    std::stable_sort(inside.begin(), inside.end(), [&](std::size_t a, std::size_t b) {
        return extent(boxes[a].rows) < extent(boxes[b].rows);
    });
    const cv::Mat kernel_taps(static_cast<int>(taps.size()), 1, CV_32F,
                              const_cast<float*>(taps.data()));
    // The images: boxes first ... end - 1 of `inside`, at least one each, sharing the rows that
    // the tallest needs, and the columns of whole groups.
    struct Packed {
        std::size_t first;
        std::size_t end;
        int64_t rows;
        int64_t boxes_columns;
        int64_t columns;
    };
    std::vector<Packed> images;
    int64_t largest = 0;
    for (std::size_t first = 0; first < inside.size();) {
        Packed image{first, first, 0, 0, 0};
        while (image.end < inside.size()) {
            const PlaneBox& box = boxes[inside[image.end]];
            const int64_t rows = std::max(image.rows, extent(box.rows) + 2 * radius);
            const int64_t span = extent(box.columns) + 2 * radius;
            if (image.end > first && rows * (image.boxes_columns + span) > kPackedFloats) break;
            image.rows = rows;
            image.boxes_columns += span;
            ++image.end;
        }
        image.columns = (image.boxes_columns + kColumnGroup - 1) / kColumnGroup * kColumnGroup;
        largest = std::max(largest, image.rows * image.columns);
        images.push_back(image);
        first = image.end;
    }
    // Every value of an image is written before OpenCV reads it, and every value of its output
    // by OpenCV: neither is zeroed first.
    const auto image = std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>(largest));
    const auto output = std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>(largest));
    std::vector<int32_t> columns;
    for (const auto& [first, end, image_rows, boxes_columns, image_columns] : images) {
        // The boxes' neighbourhoods, zeros beyond the plane and below a box shorter than the
        // image, and the columns that fill the last group.
        for (int64_t y = 0; y < image_rows; ++y) {
            std::fill(image.get() + y * image_columns + boxes_columns,
                      image.get() + (y + 1) * image_columns, 0.0f);
        }
        int64_t left_of_box = 0;
        for (std::size_t b = first; b < end; ++b) {
            const PlaneBox& box = boxes[inside[b]];
            const int32_t left = box.columns.first - radius;
            const auto span = static_cast<int32_t>(extent(box.columns) + 2 * radius);
            // Span columns in_plane ... in_plane_end - 1 lie in the plane and are copied as they
            // lie; those either side of them continue it.
            const int32_t in_plane = std::clamp(-left, 0, span);
            const int32_t in_plane_end = std::clamp(width - left, in_plane, span);
            const std::pair<int32_t, int32_t> outside[] = {{0, in_plane}, {in_plane_end, span}};
            columns.resize(static_cast<std::size_t>(span));
            for (const auto& [from, to] : outside) {
                for (int32_t x = from; x < to; ++x) {
                    columns[static_cast<std::size_t>(x)] = source_row(left + x, width, border);
                }
            }
            float* out = image.get() + left_of_box;
            const auto span_rows = static_cast<int32_t>(extent(box.rows) + 2 * radius);
            for (int32_t y = 0; y < image_rows; ++y, out += image_columns) {
                const int32_t source =
                    y < span_rows ? source_row(box.rows.first - radius + y, height, border) : -1;
                if (source < 0) {
                    std::fill(out, out + span, 0.0f);
                    continue;
                }
                const float* row = box.plane + int64_t{source} * width;
                std::copy(row + (left + in_plane), row + (left + in_plane_end), out + in_plane);
                for (const auto& [from, to] : outside) {
                    for (int32_t x = from; x < to; ++x) {
                        const int32_t column = columns[static_cast<std::size_t>(x)];
                        out[x] = column >= 0 ? row[column] : 0.0f;
                    }
                }
            }
            left_of_box += span;
        }
        const auto output_rows = static_cast<int>(image_rows - 2 * radius);
        const cv::Mat parent(static_cast<int>(image_rows), static_cast<int>(image_columns), CV_32F,
                             image.get());
        const cv::Mat blocks = parent.rowRange(radius, radius + output_rows);
        cv::Mat result(output_rows, static_cast<int>(image_columns), CV_32F, output.get());
        out_of_memory_as_bad_alloc([&] {
            cv::sepFilter2D(blocks, result, CV_32F, kernel_taps, kernel_taps, cv::Point(-1, -1), 0,
                            cv::BORDER_DEFAULT);
        });
        left_of_box = 0;
        for (std::size_t b = first; b < end; ++b) {
            keep(inside[b], output.get() + left_of_box + radius, image_columns);
            left_of_box += extent(boxes[inside[b]].columns) + 2 * radius;
        }
    }
    return smoothed;
}

const SmoothedRows::Kept* SmoothedRows::run_of(int32_t y) const {
    for (const Kept& run : runs) {
        if (y >= run.rows.first && y <= run.rows.last) return &run;
    }
    return nullptr;
}

const float* SmoothedRows::Kept::row(int32_t y) const {
    return values + (int64_t{y} - rows.first) * extent(columns);
}

float SmoothedRows::at(int32_t column, int32_t y) const {
    const Kept* run = run_of(y);
    return run->row(y)[column - run->columns.first];
}

bool SmoothedRows::holds(int32_t column, int32_t y) const {
    const Kept* run = run_of(y);
    return run && column >= run->columns.first && column <= run->columns.last;
}

namespace {

// The first strictly greatest of a box's values, which lie row after row, and its index in the
// plane. The strict scan over the box in the plane's order ends where the scan over the whole
// plane does, when the values left out of the box are smaller (C-S3 of docs/pruning.md).
Peak box_peak(const float* values, RowRun rows, RowRun columns, int32_t width) {
    const int64_t box_columns = extent(columns);
    const Peak found = find_peak(values, extent(rows) * box_columns);
    return {found.value, (rows.first + found.index / box_columns) * int64_t{width} +
                             columns.first + found.index % box_columns};
}

}  // namespace

// Runs in the plane's order, each scanned in that order (C-S3).
Peak SmoothedRows::peak() const {
    Peak best{-std::numeric_limits<float>::infinity(), 0};
    for (const Kept& run : runs) {
        const Peak found = box_peak(run.values, run.rows, run.columns, width);
        if (found.value > best.value) best = found;
    }
    return best;
}

namespace {

// The factor that restores a plane's peak height; a channel whose smoothed values are all <= 0
// (or NaN) keeps them unscaled.
float rescale_factor(const SmoothedRows& smoothed, float before) {
    const float after = smoothed.peak().value;
    return after > 0 ? before / after : 1.0f;
}

}  // namespace

// Whole planes share one stacked image: every plane lies between the `radius` zero rows around
// it, and zero rows of two neighbouring planes are shared, so each row sits in the columns and
// among the values of a smoothing of its plane alone, and has its bits (R-P2). The values of a
// pruned plane are smoothed as boxes, one per run of its rows, by smooth_boxes.
void smooth_rescaled_rows(const float* planes, int64_t count, int32_t height, int32_t width,
                          int32_t kernel, Pruning pruning, const RowsRead& also_read,
                          const SmoothedRowsReader& read) {
    const int64_t size = static_cast<int64_t>(height) * width;
    // OpenCV refuses empty images.
    if (size == 0 || count == 0) return;
    const int32_t radius = (kernel - 1) / 2;
    const int64_t columns = whole_image_width(width, radius, Border::kZeros);
    const int64_t left = first_plane_column(radius, Border::kZeros);
    const int64_t capacity = std::max<int64_t>(kStackedFloats / columns, height + 2 * radius);
    const std::vector<float> taps = pruning == Pruning::kOn ? gaussian_taps(kernel) : std::vector<float>{};
    std::optional<RowPruner> pruner;
    if (pruning == Pruning::kOn) pruner.emplace(taps, Border::kZeros);

    // Whole planes in the stacked image, each at image_row.
    struct Stacked {
        int64_t plane;
        Peak before;
        int64_t image_row;  // image row of plane row 0
    };
    std::vector<float> image;
    std::vector<Stacked> stack;
    int64_t image_rows = 0;
    SmoothedRows smoothed;
    smoothed.width = width;

    const auto smooth_stack = [&] {
        cv::Mat stacked(static_cast<int>(image_rows), static_cast<int>(columns), CV_32F,
                        image.data());
        blur_in_place(stacked, kernel);
        for (const Stacked& planned : stack) {
            // The plane's smoothed rows move up into one contiguous block at the start of its own
            // image rows, where the maximum and the rescale are single passes. Each row lands
            // before its source, so the move reads nothing it has written.
            float* block = image.data() + (planned.image_row - radius) * columns;
            for (int64_t y = 0; y < height; ++y) {
                std::memmove(block + y * width,
                             image.data() + (planned.image_row + y) * columns + left,
                             static_cast<std::size_t>(width) * sizeof(float));
            }
            smoothed.runs.assign(1, {{0, height - 1}, {0, width - 1}, block});
            const float factor = rescale_factor(smoothed, planned.before.value);
            for (int64_t i = 0; i < size; ++i) block[i] *= factor;
            smoothed.unsmoothed = planned.before;
            read(static_cast<std::size_t>(planned.plane), smoothed);
        }
        stack.clear();
        image_rows = 0;
    };

    // Pruned planes, their boxes from first_box on.
    struct Boxed {
        int64_t plane;
        Peak before;
        std::size_t first_box;
    };
    std::vector<PlaneBox> boxes;
    std::vector<Boxed> boxed;
    int64_t boxed_floats = 0;
    const auto smooth_boxed = [&] {
        std::vector<float> values = smooth_boxes(boxes, height, width, Border::kZeros, taps);
        float* next = values.data();
        for (std::size_t b = 0; b < boxed.size(); ++b) {
            const std::size_t end = b + 1 < boxed.size() ? boxed[b + 1].first_box : boxes.size();
            smoothed.runs.clear();
            float* const first = next;
            for (std::size_t i = boxed[b].first_box; i < end; ++i) {
                const PlaneBox& box = boxes[i];
                smoothed.runs.push_back({box.rows, box.columns, next});
                next += extent(box.rows) * extent(box.columns);
            }
            // The plane's boxes lie one after another.
            const float factor = rescale_factor(smoothed, boxed[b].before.value);
            for (float* value = first; value != next; ++value) *value *= factor;
            smoothed.unsmoothed = boxed[b].before;
            read(static_cast<std::size_t>(boxed[b].plane), smoothed);
        }
        boxes.clear();
        boxed.clear();
        boxed_floats = 0;
    };

    for (int64_t p = 0; p < count; ++p) {
        const float* plane = planes + p * size;
        const auto asked = [p](const std::vector<RowRun>& runs) {
            return runs.empty() ? RowRun{0, -1} : runs[static_cast<std::size_t>(p)];
        };
        const bool pruned =
            pruner && pruner->choose(plane, height, width, also_read.spread, asked(also_read.read),
                                     asked(also_read.read_columns), also_read.around_peak);
        const Peak before = pruner && pruner->knows_peak()
                                ? Peak{plane[pruner->peak_index()], pruner->peak_index()}
                                : find_peak(plane, size);
        if (pruned) {
            boxed.push_back({p, before, boxes.size()});
            for (const Box& box : pruner->boxes()) {
                boxes.push_back({plane, box.rows, box.columns});
                boxed_floats += (extent(box.rows) + 2 * radius) * (extent(box.columns) + 2 * radius);
            }
            if (boxed_floats > kPackedFloats) smooth_boxed();
            continue;
        }
        if (!stack.empty() && image_rows + height + radius > capacity) smooth_stack();
        // The zero rows above the plane are shared with the plane before.
        const int64_t first_row = stack.empty() ? 0 : image_rows - radius;
        stack.push_back({p, before, first_row + radius});
        image_rows = first_row + height + 2 * int64_t{radius};
        if (image.size() < static_cast<std::size_t>(image_rows * columns)) {
            image.resize(static_cast<std::size_t>(std::max(image_rows, capacity) * columns));
        }
        // The plane's rows into the image, and zeros around them.
        std::fill(image.data() + first_row * columns, image.data() + image_rows * columns, 0.0f);
        for (int32_t y = 0; y < height; ++y) {
            std::copy(plane + static_cast<int64_t>(y) * width,
                      plane + static_cast<int64_t>(y + 1) * width,
                      image.data() + (first_row + radius + y) * columns + left);
        }
    }
    if (!stack.empty()) smooth_stack();
    if (!boxed.empty()) smooth_boxed();
}

// Whole planes where pruning saves nothing are smoothed by smooth_planes_mirrored's own means;
// elsewhere the boxes of the values that may hold a maximum.
std::vector<Peak> smooth_mirrored_peaks(const std::vector<const float*>& planes, int32_t height,
                                        int32_t width, int32_t kernel) {
    std::vector<Peak> peaks(planes.size(), Peak{-std::numeric_limits<float>::infinity(), 0});
    const int64_t size = static_cast<int64_t>(height) * width;
    if (size == 0 || planes.empty()) return peaks;
    const auto whole_planes = [&](const std::vector<std::size_t>& which) {
        std::vector<const float*> chosen;
        chosen.reserve(which.size());
        for (const std::size_t i : which) chosen.push_back(planes[i]);
        smooth_planes_mirrored(chosen, height, width, kernel,
                               [&](std::size_t i, const float* plane) {
                                   peaks[which[i]] = find_peak(plane, size);
                               });
    };
    std::vector<std::size_t> whole;
    if (height < 2 || kernel - 1 > height || height + int64_t{kernel} - 1 > kInt32Max) {
        for (std::size_t i = 0; i < planes.size(); ++i) whole.push_back(i);
        whole_planes(whole);
        return peaks;
    }
    const std::vector<float> taps = gaussian_taps(kernel);
    RowPruner pruner(taps, Border::kMirrored);
    std::vector<PlaneBox> boxes;
    std::vector<std::size_t> plane_of_box;
    for (std::size_t i = 0; i < planes.size(); ++i) {
        if (!pruner.choose(planes[i], height, width, 0, {0, -1}, {0, -1}, -1)) {
            whole.push_back(i);
            continue;
        }
        for (const Box& box : pruner.boxes()) {
            boxes.push_back({planes[i], box.rows, box.columns});
            plane_of_box.push_back(i);
        }
    }
    whole_planes(whole);
    // Box by box in the plane's order (C-S3).
    const std::vector<float> values = smooth_boxes(boxes, height, width, Border::kMirrored, taps);
    const float* next = values.data();
    for (std::size_t b = 0; b < boxes.size(); ++b) {
        const PlaneBox& box = boxes[b];
        const Peak found = box_peak(next, box.rows, box.columns, width);
        Peak& best = peaks[plane_of_box[b]];
        if (found.value > best.value) best = found;
        next += extent(box.rows) * extent(box.columns);
    }
    return peaks;
}

}  // namespace peakwise::detail
