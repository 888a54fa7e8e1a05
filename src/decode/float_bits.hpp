// SPDX-License-Identifier: Apache-2.0
// The bits of single-precision values, and the vector clones of the functions that read every
// heatmap value once.
#pragma once

#include <cstdint>
#include <cstring>

// The peak search and the row pruning read every heatmap value once and are bound by the width
// of the integer max the target offers: x86-64's baseline (SSE2) has none, so GCC also builds
// AVX2 and AVX-512 versions and picks one at load time. Integer arithmetic and exact compares, so
// every version gives the same bits.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define PEAKWISE_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define PEAKWISE_VECTOR_CLONES
#endif

namespace peakwise::detail {

inline int32_t bits_of(float v) {
    int32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

inline float from_bits(int32_t bits) {
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

}  // namespace peakwise::detail
