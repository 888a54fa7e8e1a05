// SPDX-License-Identifier: Apache-2.0
// The six options of a decoding call, with the defaults the Python function gives them.
#pragma once

#include <cstdint>
#include <string>

namespace peakwise {

// Largest smoothing kernel any mode accepts, so that a call's smoothing work stays bounded; every
// odd kernel up to it is usable.
inline constexpr int32_t kMaxKernel = 101;

struct DecodeOptions {
    bool unbiased = false;
    std::string post_process = "default";
    int32_t kernel = 11;
    float valid_radius_factor = 0.0546875f;
    bool use_udp = false;
    std::string target_type = "GaussianHeatmap";
};

}  // namespace peakwise
