// SPDX-License-Identifier: Apache-2.0
// The bare cost of the cv::GaussianBlur calls that each smoothing mode needs, one plane at a time
// on images of the size the mode smooths: the floor that the module's smoothing is measured
// against. Loaded into the benchmark's own process, so both are timed side by side.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace {

struct Call {
    int rows;
    int cols;
    int kernel;
};

// The calls of one decoding of an [n, k, h, w] batch, or none for a mode that does not smooth.
std::vector<Call> calls_of(const char* mode, int n, int k, int h, int w, int kernel) {
    std::vector<Call> calls;
    const int radius = (kernel - 1) / 2;
    const bool zero_margin = std::strcmp(mode, "megvii") == 0 || std::strcmp(mode, "unbiased") == 0;
    for (int64_t sample = 0; sample < n; ++sample) {
        for (int channel = 0; channel < k; ++channel) {
            if (zero_margin) {
                // The plane inside a zero margin of the kernel's radius.
                calls.push_back({h + 2 * radius, w + 2 * radius, kernel});
            } else if (std::strcmp(mode, "dark-udp") == 0) {
                calls.push_back({h, w, kernel});
            } else if (std::strcmp(mode, "combined-target") == 0 && channel < k / 3 * 3) {
                // Heat channels take the wider kernel; their offset maps the given one.
                calls.push_back({h, w, channel % 3 == 0 ? 2 * kernel + 1 : kernel});
            }
        }
    }
    return calls;
}

}  // namespace

// Seconds that the calls of `mode` take on one batch, timed around the calls alone; the images
// are filled with random values beforehand. Returns -1 for a mode that smooths nothing.
extern "C" double peakwise_smoothing_floor(const char* mode, int n, int k, int h, int w,
                                           int kernel) {
    cv::setNumThreads(1);
    const std::vector<Call> calls = calls_of(mode, n, k, h, w, kernel);
    if (calls.empty()) return -1.0;
    std::mt19937 generator(5);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    std::vector<cv::Mat> images;
    images.reserve(calls.size());
    for (const Call& call : calls) {
        images.emplace_back(call.rows, call.cols, CV_32F);
        for (int y = 0; y < call.rows; ++y) {
            float* row = images.back().ptr<float>(y);
            for (int x = 0; x < call.cols; ++x) row[x] = uniform(generator);
        }
    }
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const cv::Size size(calls[i].kernel, calls[i].kernel);
        cv::GaussianBlur(images[i], images[i], size, 0, 0, cv::BORDER_DEFAULT);
    }
    const auto stop = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(stop - start).count();
}
