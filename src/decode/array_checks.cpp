// SPDX-License-Identifier: Apache-2.0
#include "decode/array_checks.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <peakwise/options.hpp>

#include "decode/indexing.hpp"

namespace peakwise::detail {

// A negative dimension gives false even beside a zero one, so its cast to an unsigned size below
// never happens.
bool holds_exactly(std::size_t size, std::initializer_list<int32_t> dims) {
    if (std::any_of(dims.begin(), dims.end(), [](int32_t d) { return d < 0; })) return false;
    // Settled before the loop, which divides by each dimension and so must not meet a zero.
    if (std::any_of(dims.begin(), dims.end(), [](int32_t d) { return d == 0; })) return size == 0;
    std::size_t count = 1;
    for (const int32_t d : dims) {
        // Comparing with the quotient before multiplying keeps count at or below size, so the
        // product cannot wrap. For size 10 and dims {2, 3, 2}, count goes 1, 2, 6, and then 6 > 10
        // / 2 returns false.
        if (count > size / static_cast<std::size_t>(d)) return false;
        count *= static_cast<std::size_t>(d);
    }
    return count == size;
}

// Callers run this before plane pointers are formed, because plane_at steps through the data by
// the dims alone.
void require_consistent(const HeatmapView& a, const char* what) {
    if (!holds_exactly(a.data.size(), {a.N, a.K, a.H, a.W})) {
        throw std::invalid_argument(std::string(what) + " must hold N*K*H*W values for dims [" +
                                    std::to_string(a.N) + ", " + std::to_string(a.K) + ", " +
                                    std::to_string(a.H) + ", " + std::to_string(a.W) +
                                    "], got " + std::to_string(a.data.size()));
    }
}

void require_consistent(const Array3D& a, const char* what) {
    if (!holds_exactly(a.data.size(), {a.N, a.K, a.C})) {
        throw std::invalid_argument(std::string(what) + " must hold N*K*C values for dims [" +
                                    std::to_string(a.N) + ", " + std::to_string(a.K) + ", " +
                                    std::to_string(a.C) + "], got " +
                                    std::to_string(a.data.size()));
    }
}

void refuse_kernel(int32_t kernel) {
    throw std::invalid_argument("kernel must be a positive odd number no larger than " +
                                std::to_string(kMaxKernel) + ", got " + std::to_string(kernel));
}

// The kernel's value is judged first, so an even or too large kernel gets that message whatever
// the heatmaps' size.
void check_kernel(int32_t kernel, const HeatmapView& heatmaps, Border border) {
    if (!(kernel > 0 && kernel % 2 == 1 && kernel <= kMaxKernel)) refuse_kernel(kernel);
    // Only a batch with values is smoothed (no plane of an empty batch, no empty plane), so only
    // it needs an image that fits 32 bits. Mirrored, the images are the planes themselves, and
    // 2 * kernel + 1 <= 203.
    if (border == Border::kZeros && plane_count(heatmaps) > 0 && plane_size(heatmaps) > 0 &&
        std::max(heatmaps.H, heatmaps.W) + static_cast<int64_t>(kernel) - 1 > kInt32Max) {
        // The sum above is taken in 64 bits. With kernel 3, a side of 2147483645 gives 2147483647
        // and passes, while one pixel more is refused.
        throw std::invalid_argument("kernel " + std::to_string(kernel) + " on heatmaps of " +
                                    std::to_string(heatmaps.H) + " x " +
                                    std::to_string(heatmaps.W) +
                                    " needs a smoothing image wider than 32-bit sizes allow");
    }
}

}  // namespace peakwise::detail
