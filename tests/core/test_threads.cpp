// SPDX-License-Identifier: Apache-2.0
// The driver's loop runner: results that do not depend on how the loop is split or on which
// threads run it, the grain that keeps small calls on the calling thread, and OpenCV's smoothing,
// which never hands work to OpenCV's own threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/parallel/parallel_backend.hpp>
#include <opencv2/imgproc.hpp>

#include <peakwise/keypoint_heatmap.hpp>

#include "builders.hpp"
#include "comparisons.hpp"

namespace peakwise::test {
namespace {

// Blobs on noise; every fifth plane negated, so that it has no positive peak.
Array4D mixed_heatmaps(int32_t n, int32_t k, int32_t h, int32_t w, unsigned seed) {
    Array4D a = uniform_random(n, k, h, w, seed, 0.0f, 0.05f);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> where(0.0f, 1.0f);
    for (int32_t s = 0; s < n; ++s) {
        for (int32_t c = 0; c < k; ++c) {
            const float cx = where(rng) * static_cast<float>(w - 1);
            const float cy = where(rng) * static_cast<float>(h - 1);
            const float sign = (s * k + c) % 5 == 2 ? -1.0f : 1.0f;
            for (int32_t y = 0; y < h; ++y) {
                for (int32_t x = 0; x < w; ++x) {
                    const float dx = static_cast<float>(x) - cx;
                    const float dy = static_cast<float>(y) - cy;
                    const float blob = std::exp(-(dx * dx + dy * dy) / 8.0f);
                    at(a, s, c, y, x) = sign * (at(a, s, c, y, x) + blob);
                }
            }
        }
    }
    return a;
}

std::pair<Array3D, Array3D> decode_with(const Array4D& heatmaps, const DecodeOptions& options,
                                        const ParallelFor& parallel_for) {
    const CenterScaleList center(static_cast<std::size_t>(heatmaps.N), {120.5f, 80.25f});
    const CenterScaleList scale(static_cast<std::size_t>(heatmaps.N), {1.25f, 0.75f});
    return keypoints_from_heatmaps(view_of(heatmaps), center, scale, options, parallel_for);
}

// A loop runner harsher than any pool: it ignores the grain, cuts the loop at random places into
// ranges of one index and more, and runs them on threads of their own in reverse order. A lambda
// with captures, as a program's own runner may be: its random cuts and its count of the ranges it
// ran are the caller's.
ParallelFor scattered(std::mt19937& rng, int64_t& ranges_run) {
    return [&rng, &ranges_run](int64_t begin, int64_t end, int64_t /*grain*/,
                               const RangeBody& body) {
        std::vector<int64_t> cuts{begin};
        std::uniform_int_distribution<int64_t> step(1, std::max<int64_t>((end - begin) / 3, 1));
        while (cuts.back() < end) cuts.push_back(std::min(end, cuts.back() + step(rng)));
        std::vector<std::thread> threads;
        std::exception_ptr failure;
        std::mutex failure_lock;
        for (std::size_t i = cuts.size() - 1; i > 0; --i) {
            threads.emplace_back([&, first = cuts[i - 1], last = cuts[i]] {
                try {
                    body(first, last);
                } catch (...) {
                    const std::lock_guard<std::mutex> hold(failure_lock);
                    failure = std::current_exception();
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        ranges_run += static_cast<int64_t>(threads.size());
        if (failure) std::rethrow_exception(failure);
    };
}

TEST(Threads, AnySplitOfTheLoopGivesTheSerialBits) {
    // Planes of 64 x 48, more planes than one piece holds, large planes, one row, and a combined
    // target whose last channel is left out (17 is not a multiple of 3).
    const struct {
        int32_t n, k, h, w;
    } shapes[] = {{9, 17, 64, 48}, {30, 17, 12, 10}, {2, 3, 300, 260}, {6, 17, 1, 40}};
    std::mt19937 rng(5);
    for (const auto& s : shapes) {
        const Array4D heatmaps =
            mixed_heatmaps(s.n, s.k, s.h, s.w, static_cast<unsigned>(s.n * s.k));
        for (const Mode& mode : every_mode()) {
            SCOPED_TRACE(std::string(mode.name) + " " + dims_of(heatmaps));
            const auto [preds, maxvals] = decode_with(heatmaps, mode.options, run_serially);
            int64_t ranges_run = 0;
            for (int round = 0; round < 3; ++round) {
                const auto [split_preds, split_maxvals] =
                    decode_with(heatmaps, mode.options, scattered(rng, ranges_run));
                expect_same_bits_or_both_nan(split_preds, preds, "preds");
                expect_same_bits_or_both_nan(split_maxvals, maxvals, "maxvals");
            }
            // Each call split its loop into more than one range.
            EXPECT_GT(ranges_run, 3);
        }
    }
}

// The loop the driver hands its runner, recorded.
struct Loop {
    int64_t units;
    int64_t grain;
};
thread_local std::vector<Loop> recorded_loops;

void recording(int64_t begin, int64_t end, int64_t grain, const RangeBody& body) {
    recorded_loops.push_back({end - begin, grain});
    run_serially(begin, end, grain, body);
}

TEST(Threads, OneSampleOfSeventeenSmallPlanesStaysOnTheCallingThread) {
    // Splitting them would cost more than it saves; twice as many would be split.
    for (const Mode& mode : every_mode()) {
        SCOPED_TRACE(mode.name);
        const bool triples = mode.options.target_type == "CombinedTarget";
        const int32_t channels = triples ? 51 : 17;
        for (const int32_t n : {1, 4}) {
            recorded_loops.clear();
            decode_with(mixed_heatmaps(n, channels, 64, 48, 3), mode.options, recording);
            ASSERT_EQ(recorded_loops.size(), 1u);
            EXPECT_EQ(recorded_loops[0].units, n * 17);
            if (n == 1) {
                EXPECT_GE(recorded_loops[0].grain, recorded_loops[0].units);
            } else {
                EXPECT_LT(recorded_loops[0].grain, recorded_loops[0].units);
            }
        }
    }
}

// OpenCV's parallel loops, recorded and run on the calling thread.
class RecordingBackend : public cv::parallel::ParallelForAPI {
public:
    std::atomic<int> loops{0};
    void parallel_for(int tasks, FN_parallel_for_body_cb_t body, void* data) override {
        ++loops;
        body(0, tasks, data);
    }
    int getThreadNum() const override { return 0; }
    int getNumThreads() const override { return 8; }
    int setNumThreads(int) override { return 8; }
    const char* getName() const override { return "recording"; }
};

// The premise of running the smoothing inside a worker of torch's pool: OpenCV smooths float
// images on the calling thread, whatever cv::getNumThreads() says, and hands no work to its own
// threads, which would otherwise multiply with torch's. (Its 8-bit smoothing does hand work
// over, which shows that the backend would see any loop.)
TEST(Threads, OpenCvSmoothsFloatImagesOnTheCallingThread) {
    const auto backend = std::make_shared<RecordingBackend>();
    cv::parallel::setParallelForBackend(backend);
    cv::setNumThreads(8);
    // Groups of stacked planes, planes larger than a group, a single row, and single columns.
    const struct {
        int32_t n, k, h, w;
    } shapes[] = {{4, 17, 64, 48}, {1, 1, 1200, 900}, {2, 3, 1, 700}, {2, 3, 500, 1}};
    for (const auto& s : shapes) {
        const Array4D heatmaps = mixed_heatmaps(s.n, 3 * s.k, s.h, s.w, 11);
        for (const Mode& mode : every_mode()) {
            for (const int32_t kernel : {3, 11, 101}) {
                DecodeOptions options = mode.options;
                options.kernel = kernel;
                if (mode.options.target_type == "CombinedTarget" && 2 * kernel + 1 > kMaxKernel) {
                    continue;
                }
                decode(heatmaps, options);
            }
        }
        gaussian_blur(heatmaps, 11);
    }
    EXPECT_EQ(backend->loops.load(), 0);

    cv::Mat bytes(600, 800, CV_8U, cv::Scalar(7));
    cv::GaussianBlur(bytes, bytes, cv::Size(11, 11), 0, 0, cv::BORDER_DEFAULT);
    EXPECT_GT(backend->loops.load(), 0) << "the recording backend saw no loop at all";
}

}  // namespace
}  // namespace peakwise::test
