// SPDX-License-Identifier: Apache-2.0
#include "decode/indexing.hpp"

#include <algorithm>

namespace peakwise::detail {

std::optional<int32_t> truncate_to_pixel(float v) {
    // Negating the range test also catches NaN, which fails both comparisons; casting such values
    // would be undefined.
    if (!(v >= -2147483648.0f && v < 2147483648.0f)) return std::nullopt;
    return static_cast<int32_t>(v);
}

int32_t truncate_clamped(float v, int32_t last) {
    const std::optional<int32_t> p = truncate_to_pixel(v);
    // Infinity and 3e9 take last; -infinity and NaN take 0.
    if (!p) return v > 0 ? last : 0;
    return std::clamp(*p, 0, last);
}

}  // namespace peakwise::detail
