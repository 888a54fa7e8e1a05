// SPDX-License-Identifier: Apache-2.0
// Inline, as both the operator library and the Python function's library read sizes this way.
#pragma once

#include <cstdint>
#include <optional>

#include <c10/core/SymInt.h>
#include <torch/version.h>

namespace peakwise {

// The size as a number, or nothing for a symbolic one (a size that a graph capture keeps open).
inline std::optional<int64_t> known_size(const c10::SymInt& size) {
#if TORCH_VERSION_MAJOR >= 2
    if (const auto value = size.maybe_as_int()) return *value;
    return std::nullopt;
#else
    if (size.is_symbolic()) return std::nullopt;
    return size.as_int_unchecked();
#endif
}

}  // namespace peakwise
