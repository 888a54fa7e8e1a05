// SPDX-License-Identifier: Apache-2.0
// Deliberate faults, built and run only in the sanitizer build. Its tests pass only when the
// sanitizer reports the fault, so a build whose instrumentation or runtime went missing fails
// instead of passing every suite in silence.
#include <cstdio>
#include <cstring>
#include <limits>

#include <peakwise/keypoint_heatmap.hpp>

namespace {

// Reads the value one past the end of a heatmap plane's storage.
int read_past_heatmap_end() {
    peakwise::Array4D heatmaps{std::vector<float>(6, 1.0f), 1, 1, 2, 3};
    const float* volatile values = heatmaps.data.data();
    const std::size_t past_end = heatmaps.data.size();
    std::printf("%f\n", static_cast<double>(values[past_end]));
    return 0;
}

int overflow_element_count() {
    volatile int32_t width = std::numeric_limits<int32_t>::max();
    const int32_t height = 2;
    std::printf("%d\n", height * width);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "heap-read") == 0) return read_past_heatmap_end();
    if (argc == 2 && std::strcmp(argv[1], "signed-overflow") == 0) return overflow_element_count();
    std::fprintf(stderr, "usage: %s heap-read|signed-overflow\n", argv[0]);
    return 2;
}
