// SPDX-License-Identifier: Apache-2.0
// Gathering a strided view into row-major order, against the values its index formula addresses,
// with every row handed to the loop runner as a range of its own.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#include "binding/strided_copy.hpp"

namespace peakwise::test {
namespace {

// Checks copy_strided bit for bit against a slow reference that evaluates the index formula one
// element at a time. Both read the same source buffer, and the reference's length also sizes the
// output buffer. The cases cover permuted, zero-stride, negated and empty layouts.
struct StridedCase {
    const char* name;
    std::vector<int64_t> sizes;
    std::vector<int64_t> strides;
    bool negate;
};

// Every multi-index in row-major order, each reading source[sum of index[d] * strides[d]].
std::vector<float> gathered_by_formula(const std::vector<float>& source, const StridedCase& c) {
    std::vector<float> values;
    for (const int64_t size : c.sizes) {
        // The loop below reads a value before it tests any bound, so an empty shape has to leave
        // here.
        if (size == 0) return values;
    }
    std::vector<int64_t> index(c.sizes.size(), 0);
    for (bool more = true; more;) {
        int64_t offset = 0;
        for (std::size_t d = 0; d < index.size(); ++d) offset += index[d] * c.strides[d];
        values.push_back(c.negate ? -source[offset] : source[offset]);
        more = false;
        // Counts like an odometer: the last dimension advances first, and one that reaches its
        // size resets to 0 and carries left. With sizes {3, 4}, {0, 3} is followed by {1, 0};
        // after {2, 3} every index wraps and more stays false.
        for (std::size_t d = index.size(); d-- > 0 && !more;) {
            more = ++index[d] < c.sizes[d];
            if (!more) index[d] = 0;
        }
    }
    return values;
}

TEST(StridedCopy, GathersEveryLayoutInRowMajorOrder) {
    // The permuted 4-D case reaches furthest: 4 * 1 + 2 * 20 + 1 * 60 + 3 * 5 = 119, the last
    // element.
    std::vector<float> source(120);
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<float>(i) * 0.25f - 7;
    // Both negated cases read this element at index {1, 1}.
    source[5] = std::numeric_limits<float>::quiet_NaN();
    const StridedCase cases[] = {
        {"transposed 2-D", {3, 4}, {1, 3}, false},
        {"permuted 4-D", {5, 3, 2, 4}, {1, 20, 60, 5}, false},
        {"expanded rows and channels", {3, 2, 4, 5}, {0, 20, 0, 1}, false},
        {"negated, NaN included", {3, 4}, {4, 1}, true},
        {"negated and transposed", {4, 3}, {1, 4}, true},
        {"empty rows", {3, 0}, {1, 1}, false},
        {"no rows", {0, 4}, {4, 1}, false},
    };
    const ParallelFor row_by_row = [](int64_t begin, int64_t end, int64_t, const RangeBody& body) {
        for (int64_t row = begin; row < end; ++row) body(row, row + 1);
    };
    for (const StridedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> expected = gathered_by_formula(source, c);
        std::vector<float> values(expected.size());
        peakwise::detail::copy_strided(source.data(), c.sizes, c.strides, c.negate, values.data(),
                                       row_by_row);
        for (std::size_t i = 0; i < values.size(); ++i) {
            // Compared as bits because a NaN never equals itself as a float, and so that its sign
            // counts too.
            EXPECT_EQ(std::bit_cast<uint32_t>(values[i]), std::bit_cast<uint32_t>(expected[i]))
                << "value " << i;
        }
    }
}

}  // namespace
}  // namespace peakwise::test
