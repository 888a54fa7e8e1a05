// SPDX-License-Identifier: Apache-2.0
// Running out of memory in the entry points that smooth: whichever library fails to allocate (the
// core's buffers or OpenCV's images), the caller gets std::bad_alloc, and a call
// that has room gives the usual bits. Each test runs in a process of its own.
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <peakwise/keypoint_heatmap.hpp>

#include "builders.hpp"
#include "comparisons.hpp"

namespace peakwise::test {
namespace {

std::size_t address_space_in_use() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

void limit_address_space(rlim_t limit) {
    const rlimit bound{limit, RLIM_INFINITY};
    ASSERT_EQ(setrlimit(RLIMIT_AS, &bound), 0);
}

// Whether a cap just above the address space in use stops a large allocation: it does not under
// AddressSanitizer, which reserves far more up front, nor under user-mode emulation, which
// ignores the limit.
bool caps_are_enforced() {
#if defined(__SANITIZE_ADDRESS__)
    return false;
#else
    limit_address_space(address_space_in_use() + (1 << 20));
    void* block = std::malloc(std::size_t{64} << 20);
    limit_address_space(RLIM_INFINITY);
    std::free(block);
    return block == nullptr;
#endif
}

// One decoding step on its own copy of the inputs, the copy made before any cap.
struct Entry {
    const char* name;
    std::function<std::vector<float>(Array4D)> run;
};

TEST(OutOfMemory, EveryAllocationThatFailsIsBadAlloc) {
    // Every block of a megabyte or more is mapped on its own and unmapped when freed, so that the
    // address space in use says how much a call can still get.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    if (!caps_are_enforced()) GTEST_SKIP() << "address space caps are not enforced here";

    // Planes large enough that every library allocates its working memory for them in blocks
    // of its own: 3 x 1200 x 1200 floats, 17 MB.
    const Array4D heatmaps = uniform_random(1, 3, 1200, 1200, 7, 0.0f, 1.0f);
    // Heatmaps shared by so many coordinate samples that smoothing whole planes costs less than a
    // window around each point: the whole planes' images are blocks of their own.
    const Array3D peaks = get_max_preds(heatmaps).first;
    Array3D shared_peaks{{}, 10000, 3, 2};
    for (int32_t n = 0; n < shared_peaks.N; ++n) {
        shared_peaks.data.insert(shared_peaks.data.end(), peaks.data.begin(), peaks.data.end());
    }
    const std::vector<Entry> entries = {
        {"gaussian_blur", [](Array4D maps) { return gaussian_blur(std::move(maps), 11).data; }},
        {"post_dark_udp",
         [&shared_peaks](Array4D maps) {
             return post_dark_udp(shared_peaks, std::move(maps), 11).data;
         }},
        {"decode_combined_target",
         [](Array4D maps) {
             return decode_combined_target(std::move(maps), 11, 0.0546875f).first.data;
         }},
        {"driver, unbiased",
         [](Array4D maps) {
             return decode(std::move(maps), DecodeOptions{.post_process = "unbiased"}).first.data;
         }},
    };
    const std::size_t bytes = heatmaps.data.size() * sizeof(float);
    for (const Entry& entry : entries) {
        SCOPED_TRACE(entry.name);
        const std::vector<float> expected = entry.run(heatmaps);
        std::vector<std::string> outcomes;
        for (std::size_t step = 0; step <= 16; ++step) {
            Array4D copy = heatmaps;
            limit_address_space(address_space_in_use() + step * bytes / 4);
            try {
                const std::vector<float> result = entry.run(std::move(copy));
                limit_address_space(RLIM_INFINITY);
                expect_same_bits(result, expected);
                outcomes.push_back("decoded");
            } catch (const std::bad_alloc&) {
                outcomes.push_back("bad_alloc");
            } catch (const cv::Exception& error) {
                outcomes.push_back(std::string("cv::Exception: ") + error.what());
            }
            limit_address_space(RLIM_INFINITY);
        }
        std::string shown;
        for (const std::string& outcome : outcomes) shown += outcome + "; ";
        for (const std::string& outcome : outcomes) {
            EXPECT_TRUE(outcome == "decoded" || outcome == "bad_alloc") << shown;
        }
        // No room for the first buffer at the smallest cap, room for all of them at the largest.
        EXPECT_EQ(outcomes.front(), "bad_alloc") << shown;
        EXPECT_EQ(outcomes.back(), "decoded") << shown;
    }
}

// OpenCV's own images (the kernels it builds, its temporary buffers) come from its default
// allocator, which reports running out of memory as cv::Exception with StsNoMem. Whichever entry
// point meets it, the caller gets std::bad_alloc; other OpenCV errors are not turned into it.
class FailingMatAllocator : public cv::MatAllocator {
public:
    explicit FailingMatAllocator(int code) : code_(code) {}
    cv::UMatData* allocate(int, const int*, int, void*, size_t*, cv::AccessFlag,
                           cv::UMatUsageFlags) const override {
        throw cv::Exception(code_, "allocation refused by the test", "allocate", __FILE__,
                            __LINE__);
    }
    bool allocate(cv::UMatData*, cv::AccessFlag, cv::UMatUsageFlags) const override {
        return false;
    }
    void deallocate(cv::UMatData* data) const override {
        cv::Mat::getStdAllocator()->deallocate(data);
    }

private:
    int code_;
};

TEST(OutOfMemory, OpenCVsOwnAllocationFailureIsBadAlloc) {
    const Array4D heatmaps = blobs(1, 3, 16, 12);
    const Array3D peaks = get_max_preds(heatmaps).first;
    const std::vector<Entry> entries = {
        {"gaussian_blur", [](Array4D maps) { return gaussian_blur(std::move(maps), 11).data; }},
        {"post_dark_udp",
         [&peaks](Array4D maps) { return post_dark_udp(peaks, std::move(maps), 11).data; }},
        {"decode_combined_target",
         [](Array4D maps) {
             return decode_combined_target(std::move(maps), 11, 0.0546875f).first.data;
         }},
        {"driver, megvii",
         [](Array4D maps) {
             return decode(std::move(maps), DecodeOptions{.post_process = "megvii"}).first.data;
         }},
        {"driver, unbiased",
         [](Array4D maps) {
             return decode(std::move(maps), DecodeOptions{.post_process = "unbiased"}).first.data;
         }},
    };
    struct Restore {
        ~Restore() { cv::Mat::setDefaultAllocator(cv::Mat::getStdAllocator()); }
    } restore;
    const FailingMatAllocator out_of_memory(cv::Error::StsNoMem);
    const FailingMatAllocator other_error(cv::Error::StsInternal);
    for (const Entry& entry : entries) {
        SCOPED_TRACE(entry.name);
        cv::Mat::setDefaultAllocator(const_cast<FailingMatAllocator*>(&out_of_memory));
        EXPECT_THROW(entry.run(heatmaps), std::bad_alloc);
        cv::Mat::setDefaultAllocator(const_cast<FailingMatAllocator*>(&other_error));
        EXPECT_THROW(entry.run(heatmaps), cv::Exception);
        cv::Mat::setDefaultAllocator(cv::Mat::getStdAllocator());
        EXPECT_NO_THROW(entry.run(heatmaps));
    }
}

}  // namespace
}  // namespace peakwise::test
