// SPDX-License-Identifier: Apache-2.0
#include "decode/smoothing.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "decode/indexing.hpp"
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
// its bits, whichever runs share its image (R-P2 of docs/pruning.md).
void smooth_row_runs(const std::vector<PlaneRows>& runs, int32_t height, int32_t width,
                     int32_t kernel, const SmoothedReader& read) {
    const int32_t radius = (kernel - 1) / 2;
    const auto rows_of = [radius](const PlaneRows& run) {
        return int64_t{run.rows.last} - run.rows.first + 1 + 2 * int64_t{radius};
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
            const PlaneRows& run = runs[i];
            for (int32_t y = run.rows.first - radius; y <= run.rows.last + radius;
                 ++y, row += width) {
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
    smooth_row_runs(runs, height, width, kernel, read);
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

// Each window's neighbourhood, mirrored as the border rule mirrors its plane, lies beside the
// others in one image whose rows above and below the blocks are a parent's (W1 of
// docs/pruning.md): every value read is computed from the values, taps and order of a smoothing
// of its whole plane (W2), and lies in neither the image's first columns nor its last. A block on
// the plane's last column is smoothed as a run of whole rows instead, since OpenCV may compute a
// row's last value otherwise (W3).
std::vector<float> smooth_windows_mirrored(const std::vector<PlaneWindow>& windows, int32_t height,
                                           int32_t width, BlockSize block,
                                           const std::vector<float>& taps) {
    const int64_t block_values = int64_t{block.rows} * block.columns;
    std::vector<float> smoothed(windows.size() * static_cast<std::size_t>(block_values));
    const auto block_of = [&smoothed, block_values](std::size_t i) {
        return smoothed.data() + static_cast<int64_t>(i) * block_values;
    };
    const auto radius = static_cast<int32_t>(taps.size() / 2);
    // A kernel of one tap leaves every value as it is, negative zero included (W4).
    if (radius == 0) {
        for (std::size_t i = 0; i < windows.size(); ++i) {
            const PlaneWindow& window = windows[i];
            for (int32_t y = 0; y < block.rows; ++y) {
                const float* row = window.plane + int64_t{window.row + y} * width + window.column;
                std::copy(row, row + block.columns, block_of(i) + int64_t{y} * block.columns);
            }
        }
        return smoothed;
    }
    std::vector<std::size_t> inside;
    std::vector<std::size_t> on_last_column;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        (windows[i].column + block.columns == width ? on_last_column : inside).push_back(i);
    }
    if (!on_last_column.empty()) {
        std::vector<PlaneRows> runs;
        runs.reserve(on_last_column.size());
        for (const std::size_t i : on_last_column) {
            runs.push_back({windows[i].plane, {windows[i].row, windows[i].row + block.rows - 1}});
        }
        smooth_row_runs(runs, height, width, static_cast<int32_t>(taps.size()),
                        [&](std::size_t r, const float* rows) {
                            const std::size_t i = on_last_column[r];
                            for (int32_t y = 0; y < block.rows; ++y) {
                                const float* row =
                                    rows + int64_t{y} * width + windows[i].column;
                                std::copy(row, row + block.columns,
                                          block_of(i) + int64_t{y} * block.columns);
                            }
                        });
    }

    const int32_t span_rows = block.rows + 2 * radius;
    const int32_t span_columns = block.columns + 2 * radius;
    const auto source_of = [](int32_t y, int32_t length) {
        return cv::borderInterpolate(y, length, cv::BORDER_REFLECT_101);
    };
    const auto per_image = static_cast<std::size_t>(
        std::max<int64_t>(kStackedFloats / (int64_t{span_rows} * span_columns), 1));
    const cv::Mat kernel_taps(static_cast<int>(taps.size()), 1, CV_32F,
                              const_cast<float*>(taps.data()));
    std::vector<float> image;
    std::vector<float> output;
    std::vector<int32_t> columns(static_cast<std::size_t>(span_columns));
    for (std::size_t first = 0; first < inside.size(); first += per_image) {
        const std::size_t count = std::min(per_image, inside.size() - first);
        const auto image_columns = static_cast<int32_t>(count) * span_columns;
        image.resize(static_cast<std::size_t>(span_rows) * static_cast<std::size_t>(image_columns));
        for (std::size_t i = 0; i < count; ++i) {
            const PlaneWindow& window = windows[inside[first + i]];
            const int32_t left = window.column - radius;
            const bool contiguous = left >= 0 && left + span_columns <= width;
            if (!contiguous) {
                for (int32_t x = 0; x < span_columns; ++x) {
                    columns[static_cast<std::size_t>(x)] = source_of(left + x, width);
                }
            }
            float* out = image.data() + static_cast<int64_t>(i) * span_columns;
            for (int32_t y = 0; y < span_rows; ++y, out += image_columns) {
                const float* row =
                    window.plane + int64_t{source_of(window.row - radius + y, height)} * width;
                if (contiguous) {
                    std::copy(row + left, row + left + span_columns, out);
                } else {
                    for (int32_t x = 0; x < span_columns; ++x) {
                        out[x] = row[columns[static_cast<std::size_t>(x)]];
                    }
                }
            }
        }
        output.resize(static_cast<std::size_t>(block.rows) * static_cast<std::size_t>(image_columns));
        const cv::Mat parent(span_rows, image_columns, CV_32F, image.data());
        const cv::Mat blocks = parent.rowRange(radius, radius + block.rows);
        cv::Mat result(block.rows, image_columns, CV_32F, output.data());
        out_of_memory_as_bad_alloc([&] {
            cv::sepFilter2D(blocks, result, CV_32F, kernel_taps, kernel_taps, cv::Point(-1, -1), 0,
                            cv::BORDER_DEFAULT);
        });
        for (std::size_t i = 0; i < count; ++i) {
            const float* values = output.data() + static_cast<int64_t>(i) * span_columns + radius;
            float* out = block_of(inside[first + i]);
            for (int32_t y = 0; y < block.rows; ++y, out += block.columns) {
                const float* row = values + static_cast<int64_t>(y) * image_columns;
                std::copy(row, row + block.columns, out);
            }
        }
    }
    return smoothed;
}

const float* SmoothedRows::row(int32_t y) const {
    for (const Kept& run : runs) {
        if (y >= run.rows.first && y <= run.rows.last) {
            return run.values + (y - run.rows.first) * int64_t{width};
        }
    }
    return nullptr;
}

// The strict scan carried from run to run ends where the scan over the whole plane does: the rows
// left out hold smaller values.
Peak SmoothedRows::peak() const {
    Peak best{-std::numeric_limits<float>::infinity(), 0};
    for (const Kept& run : runs) {
        const Peak found =
            find_peak(run.values, (run.rows.last - run.rows.first + 1) * int64_t{width});
        if (found.value > best.value) {
            best = {found.value, run.rows.first * int64_t{width} + found.index};
        }
    }
    return best;
}

// Runs of several planes share one stacked image, as whole planes do: every run lies between the
// `radius` rows around it that its smoothing reads, with zeros beyond the plane, and zero rows of
// two neighbouring runs are shared. Each kept row thus sits in the columns and among the values of
// a smoothing of its whole plane, and has its bits.
void smooth_rescaled_rows(const float* planes, int64_t count, int32_t height, int32_t width,
                          int32_t kernel, Pruning pruning, const RowsRead& also_read,
                          const SmoothedRowsReader& read) {
    const int64_t size = static_cast<int64_t>(height) * width;
    // OpenCV refuses empty images.
    if (size == 0 || count == 0) return;
    const int32_t radius = (kernel - 1) / 2;
    const int64_t columns = static_cast<int64_t>(width) + 2 * radius;
    const int64_t capacity = std::max<int64_t>(kStackedFloats / columns, height + 2 * radius);
    std::optional<RowPruner> pruner;
    if (pruning == Pruning::kOn) pruner.emplace(gaussian_taps(kernel), Border::kZeros);

    // A run of rows of a plane in the stacked image.
    struct Placed {
        RowRun rows;
        int64_t image_row;  // image row of plane row rows.first
    };
    struct Planned {
        int64_t plane;
        Peak before;
        std::size_t first_segment;
        std::size_t end_segment;
    };
    std::vector<float> image;
    std::vector<Placed> segments;
    std::vector<Planned> group;
    int64_t image_rows = 0;
    int32_t trailing_zeros = 0;
    SmoothedRows smoothed;
    smoothed.width = width;

    const auto row_at = [&image, columns, radius](int64_t image_row) {
        return image.data() + image_row * columns + radius;
    };
    const auto block_of = [&image, columns, radius](const Placed& segment) {
        return image.data() + (segment.image_row - radius) * columns;
    };
    const auto smooth_group = [&] {
        cv::Mat stack(static_cast<int>(image_rows), static_cast<int>(columns), CV_32F,
                      image.data());
        blur_in_place(stack, kernel);
        for (const Planned& planned : group) {
            // Each run's smoothed rows move up into one contiguous block at the start of its own
            // image rows, where the maximum and the rescale are single passes. Each row lands
            // before its source, so the move reads nothing it has written.
            smoothed.runs.clear();
            for (std::size_t s = planned.first_segment; s < planned.end_segment; ++s) {
                const RowRun rows = segments[s].rows;
                float* block = block_of(segments[s]);
                for (int64_t i = 0; i <= rows.last - rows.first; ++i) {
                    std::memmove(block + i * width, row_at(segments[s].image_row + i),
                                 static_cast<std::size_t>(width) * sizeof(float));
                }
                smoothed.runs.push_back({rows, block});
            }
            const float after = smoothed.peak().value;
            // Restore the peak height; a channel whose smoothed values are all <= 0 (or NaN)
            // keeps them unscaled.
            const float factor = after > 0 ? planned.before.value / after : 1.0f;
            for (std::size_t s = planned.first_segment; s < planned.end_segment; ++s) {
                float* block = block_of(segments[s]);
                const int64_t count =
                    (int64_t{segments[s].rows.last} - segments[s].rows.first + 1) * width;
                for (int64_t i = 0; i < count; ++i) block[i] *= factor;
            }
            smoothed.unsmoothed = planned.before;
            read(static_cast<std::size_t>(planned.plane), smoothed);
        }
        segments.clear();
        group.clear();
        image_rows = 0;
        trailing_zeros = 0;
    };

    const std::vector<RowRun> whole{{0, height - 1}};
    for (int64_t p = 0; p < count; ++p) {
        const float* plane = planes + p * size;
        const RowRun asked = also_read.read.empty()
                                 ? RowRun{0, -1}
                                 : also_read.read[static_cast<std::size_t>(p)];
        const bool pruned = pruner && pruner->choose(plane, height, width, also_read.spread,
                                                     asked, also_read.around_peak);
        const std::vector<RowRun>& rows = pruned ? pruner->runs() : whole;
        const Peak before = pruner && pruner->knows_peak()
                                ? Peak{plane[pruner->peak_index()], pruner->peak_index()}
                                : find_peak(plane, size);
        int64_t needed = 0;
        for (const RowRun& run : rows) needed += run.last - run.first + 1 + 2 * int64_t{radius};
        if (!group.empty() && image_rows + needed > capacity) smooth_group();

        const std::size_t first_segment = segments.size();
        for (const RowRun& run : rows) {
            const int32_t leading_zeros = std::max(radius - run.first, 0);
            const int64_t start =
                image_rows - std::min(image_rows > 0 ? trailing_zeros : 0, leading_zeros);
            segments.push_back({run, start + radius});
            image_rows = start + (run.last - run.first + 1) + 2 * int64_t{radius};
            trailing_zeros = std::max(run.last + radius - (height - 1), 0);
        }
        group.push_back({p, before, first_segment, segments.size()});
        if (image.size() < static_cast<std::size_t>(image_rows * columns)) {
            image.resize(static_cast<std::size_t>(std::max(image_rows, capacity) * columns));
        }
        // The plane's rows into the image, and zeros around them.
        const int64_t first_row = segments[first_segment].image_row - radius;
        std::fill(image.data() + first_row * columns, image.data() + image_rows * columns, 0.0f);
        for (std::size_t s = first_segment; s < segments.size(); ++s) {
            const RowRun run = segments[s].rows;
            for (int32_t y = std::max(run.first - radius, 0);
                 y <= std::min(run.last + radius, height - 1); ++y) {
                std::copy(plane + static_cast<int64_t>(y) * width,
                          plane + static_cast<int64_t>(y + 1) * width,
                          row_at(segments[s].image_row + (y - run.first)));
            }
        }
    }
    smooth_group();
}

// Whole planes where pruning saves nothing, and runs of the rows that may hold a maximum
// elsewhere, are smoothed by smooth_planes_mirrored's own means: planes too short for row runs
// whole, the others as row runs.
std::vector<Peak> smooth_mirrored_peaks(const std::vector<const float*>& planes, int32_t height,
                                        int32_t width, int32_t kernel) {
    std::vector<Peak> peaks(planes.size(), Peak{-std::numeric_limits<float>::infinity(), 0});
    const int64_t size = static_cast<int64_t>(height) * width;
    if (size == 0 || planes.empty()) return peaks;
    if (height < 2 || kernel - 1 > height || height + int64_t{kernel} - 1 > kInt32Max) {
        smooth_planes_mirrored(planes, height, width, kernel, [&peaks, size](std::size_t i, const float* plane) {
            peaks[i] = find_peak(plane, size);
        });
        return peaks;
    }
    RowPruner pruner(gaussian_taps(kernel), Border::kMirrored);
    const std::vector<RowRun> whole{{0, height - 1}};
    std::vector<PlaneRows> runs;
    std::vector<std::size_t> plane_of_run;
    for (std::size_t i = 0; i < planes.size(); ++i) {
        const bool pruned = pruner.choose(planes[i], height, width, 0, {0, -1}, -1);
        for (const RowRun& rows : pruned ? pruner.runs() : whole) {
            runs.push_back({planes[i], rows});
            plane_of_run.push_back(i);
        }
    }
    // The strict scan carried from run to run ends where the scan over the whole plane does: the
    // rows left out hold smaller values.
    smooth_row_runs(runs, height, width, kernel, [&](std::size_t r, const float* rows) {
        const RowRun& run = runs[r].rows;
        const Peak found = find_peak(rows, (int64_t{run.last} - run.first + 1) * width);
        Peak& best = peaks[plane_of_run[r]];
        if (found.value > best.value) best = {found.value, int64_t{run.first} * width + found.index};
    });
    return peaks;
}

}  // namespace peakwise::detail
