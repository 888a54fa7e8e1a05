// SPDX-License-Identifier: Apache-2.0
// Checks of the arrays and kernels that reach the numeric core, shared by its steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include <peakwise/arrays.hpp>

#include "decode/row_pruning.hpp"

namespace peakwise::detail {

// True when `size` is exactly the product of the non-negative `dims`, computed without overflow.
bool holds_exactly(std::size_t size, std::initializer_list<int32_t> dims);

void require_consistent(const HeatmapView& a, const char* what);
void require_consistent(const Array3D& a, const char* what);

// Throws std::invalid_argument for a kernel that is not a positive odd number up to kMaxKernel,
// and for one whose smoothing image with `border` would not fit 32-bit sizes.
void check_kernel(int32_t kernel, const HeatmapView& heatmaps, Border border);

// The refusal of a kernel outside 1, 3, ..., kMaxKernel: every rule about the kernel's value
// throws this one, so that a kernel gets one message whichever check meets it first.
[[noreturn]] void refuse_kernel(int32_t kernel);

}  // namespace peakwise::detail
