// SPDX-License-Identifier: Apache-2.0
// Values of any strided layout gathered into row-major order, for callers whose arrays are views.
#pragma once

#include <cstdint>
#include <span>

#include <peakwise/parallel.hpp>

namespace peakwise::detail {

// Writes the values of the array at `source` with `sizes` (one dimension at least) and element
// `strides` (0 for a repeated dimension) to `target` in row-major order, negated when `negate`.
void copy_strided(const float* source, std::span<const int64_t> sizes,
                  std::span<const int64_t> strides, bool negate, float* target,
                  const ParallelFor& parallel_for);

}  // namespace peakwise::detail
