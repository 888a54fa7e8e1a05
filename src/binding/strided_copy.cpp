// SPDX-License-Identifier: Apache-2.0
#include "binding/strided_copy.hpp"

namespace peakwise::detail {
namespace {

// Values that one thread copies at least, as torch's own element-wise loops do.
constexpr int64_t kValuesPerCopyThread = 32768;

}  // namespace

void copy_strided(const float* source, std::span<const int64_t> sizes,
                  std::span<const int64_t> strides, bool negate, float* target,
                  const ParallelFor& parallel_for) {
    int64_t count = 1;
    for (const int64_t size : sizes) count *= size;
    if (count == 0) return;
    const auto last = static_cast<int64_t>(sizes.size()) - 1;
    const int64_t row_length = sizes[last];
    const int64_t step = strides[last];
    const auto copy_rows = [&](int64_t begin, int64_t end) {
        for (int64_t row = begin; row < end; ++row) {
            int64_t offset = 0;
            for (int64_t d = last - 1, rest = row; d >= 0; --d) {
                offset += rest % sizes[d] * strides[d];
                rest /= sizes[d];
            }
            const float* const from = source + offset;
            float* const to = target + row * row_length;
            for (int64_t i = 0; i < row_length; ++i) {
                // Unary minus flips the sign bit, of NaN too, as torch's negation does.
                to[i] = negate ? -from[i * step] : from[i * step];
            }
        }
    };
    parallel_for(0, count / row_length, (kValuesPerCopyThread + row_length - 1) / row_length,
                 copy_rows);
}

}  // namespace peakwise::detail
