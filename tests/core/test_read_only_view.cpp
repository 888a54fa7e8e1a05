// SPDX-License-Identifier: Apache-2.0
// The driver over a HeatmapView reads the caller's memory and nothing else: every mode decodes
// heatmaps that lie in read-only pages between inaccessible ones, ending at one or starting at one,
// so a write anywhere in them, or a read one value past their end or before their start, ends the
// test binary; and it decodes them as the by-value driver decodes its own copy.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <peakwise/keypoint_heatmap.hpp>

#include "builders.hpp"
#include "comparisons.hpp"

namespace peakwise::test {
namespace {

// Which end of the heatmaps touches the inaccessible page.
enum class Guarded { kEnd, kStart };

// A copy of `values` in read-only pages between two pages that cannot be read or written, placed
// so that its last value ends where the page after it begins, or its first value begins where the
// page before it ends.
class ReadOnlyCopy {
public:
    ReadOnlyCopy(const std::vector<float>& values, Guarded guarded) {
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t bytes = values.size() * sizeof(float);
        const std::size_t data_pages = (bytes + page - 1) / page;
        length_ = (data_pages + 2) * page;
        void* mapping = mmap(nullptr, length_, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED) throw std::runtime_error("mmap failed");
        base_ = static_cast<std::byte*>(mapping);
        std::byte* data = base_ + page;
        std::byte* guard_after = data + data_pages * page;
        first_ = reinterpret_cast<float*>(guarded == Guarded::kEnd ? guard_after - bytes : data);
        if (bytes > 0) std::memcpy(first_, values.data(), bytes);
        // No call for empty data: emulators refuse an mprotect of no pages.
        if ((data_pages > 0 && mprotect(data, data_pages * page, PROT_READ) != 0) ||
            mprotect(base_, page, PROT_NONE) != 0 || mprotect(guard_after, page, PROT_NONE) != 0) {
            munmap(base_, length_);
            throw std::runtime_error("mprotect failed");
        }
        size_ = values.size();
    }
    ReadOnlyCopy(const ReadOnlyCopy&) = delete;
    ReadOnlyCopy& operator=(const ReadOnlyCopy&) = delete;
    ~ReadOnlyCopy() { munmap(base_, length_); }

    std::span<const float> values() const { return {first_, size_}; }

private:
    std::byte* base_ = nullptr;
    std::size_t length_ = 0;
    float* first_ = nullptr;
    std::size_t size_ = 0;
};

std::pair<Array3D, Array3D> decode_view(const HeatmapView& view, const DecodeOptions& options) {
    const auto samples = static_cast<std::size_t>(std::max(view.N, 0));
    const CenterScaleList center(samples, kFrameCenter);
    const CenterScaleList scale(samples, kFrameScale);
    return keypoints_from_heatmaps(view, center, scale, options.unbiased, options.post_process,
                                   options.kernel, options.valid_radius_factor, options.use_udp,
                                   options.target_type);
}

// Blobs, with hostile values on a few planes, peaks on the last row and column (whose
// neighbours and stencils lie next to the end of the memory), and shapes whose planes are
// smoothed whole, in row runs, or one row or column wide.
std::vector<std::pair<std::string, Array4D>> input_table() {
    Array4D hostile = blobs(2, 6, 9, 7);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    at(hostile, 0, 1, 4, 3) = nan;
    at(hostile, 0, 2, 0, 0) = inf;
    at(hostile, 1, 3, 8, 6) = -inf;
    fill(hostile, 1, 4, -0.0f);
    Array4D last_pixel = uniform_random(2, 3, 30, 12, 11, -1.0f, 0.5f);
    for (int32_t k = 0; k < 3; ++k) at(last_pixel, 1, k, 29, 11) = 4.0f;
    return {
        {"blobs", blobs(3, 6, 40, 31)},
        {"hostile values", hostile},
        {"peaks on the last pixel", last_pixel},
        {"one row", uniform_random(2, 3, 1, 17, 5, -1.0f, 1.0f)},
        {"one column", uniform_random(2, 3, 17, 1, 6, -1.0f, 1.0f)},
        {"no samples", zeros(0, 3, 8, 8)},
        {"empty planes", zeros(2, 3, 0, 5)},
    };
}

TEST(ReadOnlyView, EveryModeReadsOnlyTheHeatmapsAndDecodesAsTheByValueDriver) {
    const std::pair<Guarded, std::string> placements[] = {{Guarded::kEnd, "ending at a guard"},
                                                          {Guarded::kStart, "after a guard"}};
    for (const auto& [input_name, heatmaps] : input_table()) {
        for (const auto& [guarded, placement] : placements) {
            const ReadOnlyCopy memory(heatmaps.data, guarded);
            const HeatmapView view{memory.values(), heatmaps.N, heatmaps.K, heatmaps.H,
                                   heatmaps.W};
            for (const Mode& mode : every_mode()) {
                for (const int32_t kernel : {1, 3, 11, 101}) {
                    SCOPED_TRACE(input_name + ", " + placement + ", " + mode.name + ", kernel " +
                                 std::to_string(kernel));
                    DecodeOptions options = mode.options;
                    options.kernel = kernel;
                    const auto [preds, maxvals] = decode_view(view, options);
                    const auto [expected_preds, expected_maxvals] = decode(heatmaps, options);
                    expect_same_bits_or_both_nan(preds, expected_preds, "preds");
                    expect_same_bits_or_both_nan(maxvals, expected_maxvals, "maxvals");
                }
            }
        }
    }
}

TEST(ReadOnlyView, ViewsThatDoNotHoldTheirDimsAreRefused) {
    const std::vector<float> values(2 * 3 * 4 * 5, 0.5f);
    const std::span<const float> all(values);
    const struct {
        const char* name;
        HeatmapView view;
    } cases[] = {
        {"one value short", {all.first(values.size() - 1), 2, 3, 4, 5}},
        {"one value more", {all, 2, 3, 4, 4}},
        {"negative dim", {all, -2, -3, 4, 5}},
        {"empty view of a non-empty batch", {{}, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(decode_view(c.view, {}), std::invalid_argument);
    }
}

}  // namespace
}  // namespace peakwise::test
