// SPDX-License-Identifier: Apache-2.0
// The warning sink of <peakwise/keypoints_operator.hpp>, in a program of its own: including the
// header makes a program need the library, which the link test must not.
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <peakwise/keypoints_operator.hpp>

#include "operator_calls.hpp"

namespace {

std::vector<std::string> sunk;

void collect(const std::string& message) { sunk.push_back(message); }

// Under torch's own handler a program's sink gets every warning, not once per process, and after
// nullptr none.
TEST(OperatorHeader, WarningSinkGetsEveryWarningUntilReset) {
    peakwise::set_warning_sink(collect);
    for (int call = 0; call < 2; ++call) decode(at::rand({1, 2, 5, 5}), "Unbiased");
    decode(at::rand({1, 2, 5, 5}), "default");
    peakwise::set_warning_sink(nullptr);
    decode(at::rand({1, 2, 5, 5}), "Unbiased");
    EXPECT_EQ(sunk, (std::vector<std::string>{kUnnamedMode, kUnnamedMode}));
}

}  // namespace
