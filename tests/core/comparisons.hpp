// SPDX-License-Identifier: Apache-2.0
// Comparisons of the core tests' results, bit for bit.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <peakwise/arrays.hpp>

namespace peakwise::test {

inline uint32_t bits(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Distance in representable floats; opposite signs count through zero.
inline int64_t ulp_distance(float a, float b) {
    const auto ordered = [](float v) {
        const auto b = static_cast<int32_t>(bits(v));
        return b < 0 ? static_cast<int64_t>(INT32_MIN) - b : static_cast<int64_t>(b);
    };
    return std::llabs(ordered(a) - ordered(b));
}

// The two comparisons of results, each named by its NaN rule.
//   expect_same_bits: every bit, so a NaN equals only a NaN of the same sign and payload, and -0
//     differs from +0.
//   expect_same_bits_or_both_nan: every bit, but any NaN equals any NaN. Which NaN an operation
//     passes on is left open by IEEE 754: it differs between processors, and when the compiler
//     swaps the operands of a sum.
inline bool same_bits(float a, float b) { return bits(a) == bits(b); }

inline bool same_bits_or_both_nan(float a, float b) {
    return std::isnan(a) ? std::isnan(b) : same_bits(a, b);
}

namespace detail {

// Reports the first few values that differ, each with its distance in floats.
template <typename Same>
void expect_all(const std::vector<float>& actual, const std::vector<float>& expected,
                const std::string& what, const Same& same) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    int shown = 0;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        if (same(actual[i], expected[i])) continue;
        ADD_FAILURE() << what << "[" << i << "]: " << actual[i] << " != " << expected[i] << " ("
                      << ulp_distance(actual[i], expected[i]) << " ULP)";
        if (++shown == 5) {
            ADD_FAILURE() << what << ": further values not compared";
            return;
        }
    }
}

template <typename Same>
void expect_all(const Array3D& actual, const Array3D& expected, const std::string& what,
                const Same& same) {
    EXPECT_EQ(actual.N, expected.N) << what;
    EXPECT_EQ(actual.K, expected.K) << what;
    EXPECT_EQ(actual.C, expected.C) << what;
    expect_all(actual.data, expected.data, what, same);
}

}  // namespace detail

inline void expect_same_bits(float actual, float expected) {
    EXPECT_TRUE(same_bits(actual, expected))
        << actual << " != " << expected << " (" << ulp_distance(actual, expected) << " ULP)";
}

inline void expect_same_bits_or_both_nan(float actual, float expected) {
    EXPECT_TRUE(same_bits_or_both_nan(actual, expected))
        << actual << " != " << expected << " (" << ulp_distance(actual, expected) << " ULP)";
}

inline void expect_same_bits(const std::vector<float>& actual, const std::vector<float>& expected,
                             const std::string& what = "values") {
    detail::expect_all(actual, expected, what, same_bits);
}

inline void expect_same_bits(const Array3D& actual, const Array3D& expected,
                             const std::string& what = "values") {
    detail::expect_all(actual, expected, what, same_bits);
}

inline void expect_same_bits_or_both_nan(const std::vector<float>& actual,
                                         const std::vector<float>& expected,
                                         const std::string& what = "values") {
    detail::expect_all(actual, expected, what, same_bits_or_both_nan);
}

inline void expect_same_bits_or_both_nan(const Array3D& actual, const Array3D& expected,
                                         const std::string& what = "values") {
    detail::expect_all(actual, expected, what, same_bits_or_both_nan);
}

inline void expect_dims(const Array3D& a, int32_t n, int32_t k, int32_t c) {
    EXPECT_EQ(a.N, n);
    EXPECT_EQ(a.K, k);
    EXPECT_EQ(a.C, c);
    EXPECT_EQ(a.data.size(), static_cast<std::size_t>(n) * k * c);
}

}  // namespace peakwise::test
