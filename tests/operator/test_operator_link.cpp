// SPDX-License-Identifier: Apache-2.0
// The operator as a C++ program sees it when linked with peakwise::ops and nothing else.
#include <cstdlib>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <c10/util/Exception.h>
#include <gtest/gtest.h>
#include <torch/version.h>

#include <peakwise/options.hpp>

#include "operator_calls.hpp"

namespace {

// The warnings that reach it, for a program that collects them.
class CollectedWarnings : public c10::WarningHandler {
public:
#if TORCH_VERSION_MAJOR >= 2
    void process(const c10::Warning& warning) override { messages.push_back(warning.msg()); }
    using Guard = c10::WarningUtils::WarningHandlerGuard;
#else
    void process(const c10::SourceLocation&, const std::string& message, bool) override {
        messages.push_back(message);
    }
    using Guard = c10::Warning::WarningHandlerGuard;
#endif
    std::vector<std::string> messages;
};

// Whether stderr ends in the warning, written once. Only peakwise's lines count: torch writes its
// own there too where it cannot read /sys (arm64 under emulation).
struct EndsInOneWarning : testing::MatcherInterface<const std::string&> {
    bool MatchAndExplain(const std::string& text, testing::MatchResultListener*) const override {
        const std::string warning = std::string("peakwise: warning: ") + kUnnamedMode + "\n";
        const std::size_t first = text.find("peakwise: warning: ");
        return first != std::string::npos && text.compare(first, std::string::npos, warning) == 0;
    }
    void DescribeTo(std::ostream* out) const override { *out << "ends in one warning"; }
};

// Under torch's own handler, a program reads the warning once on stderr however often it makes
// the call; a fresh process, so that no other test has met the warning already.
TEST(OperatorLibrary, WarnsOncePerProcessOnStderr) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto decode_three_times = [] {
        for (int call = 0; call < 3; ++call) decode(at::rand({1, 2, 5, 5}), "Unbiased");
        std::exit(0);
    };
    EXPECT_EXIT(decode_three_times(), testing::ExitedWithCode(0),
                testing::MakeMatcher(new EndsInOneWarning));
}

// A handler of the program's own gets every warning, as a Python process does.
TEST(OperatorLibrary, WarnsEveryCallThroughAHandlerOfTheProgram) {
    CollectedWarnings warnings;
    {
        const CollectedWarnings::Guard collecting(&warnings);
        for (int call = 0; call < 2; ++call) decode(at::rand({1, 2, 5, 5}), "Unbiased");
        decode(at::rand({1, 2, 5, 5}), "default");
    }
    EXPECT_EQ(warnings.messages, (std::vector<std::string>{kUnnamedMode, kUnnamedMode}));
}

TEST(OperatorLibrary, IsKeptByTheLinkAndRegistersTheOperator) {
    const auto found =
        c10::Dispatcher::singleton().findSchema({"peakwise::keypoints_from_heatmaps", ""});
    ASSERT_TRUE(found.has_value()) << "the link dropped the operator library";
    EXPECT_EQ(c10::toString(found->schema()),
              "peakwise::keypoints_from_heatmaps(Tensor heatmaps, Tensor center, Tensor scale, "
              "bool unbiased=False, str post_process=\"default\", int kernel_size=11, "
              "float valid_radius_factor=0.0546875, bool use_udp=False, "
              "str target_type=\"GaussianHeatmap\") -> (Tensor preds, Tensor maxvals)");
}

// The schema states its defaults in its own string; they must be the core's.
TEST(OperatorLibrary, SchemaDefaultsAreTheCoreOptionDefaults) {
    const peakwise::DecodeOptions defaults;
    const auto& arguments = keypoints_operator().schema().arguments();
    const auto default_of = [&](const char* name) {
        for (const auto& argument : arguments) {
            if (argument.name() == name) return argument.default_value().value();
        }
        throw std::invalid_argument(std::string("the schema has no argument ") + name);
    };
    EXPECT_EQ(default_of("unbiased").toBool(), defaults.unbiased);
    EXPECT_EQ(default_of("post_process").toStringRef(), defaults.post_process);
    EXPECT_EQ(default_of("kernel_size").toInt(), defaults.kernel);
    EXPECT_EQ(static_cast<float>(default_of("valid_radius_factor").toDouble()),
              defaults.valid_radius_factor);
    EXPECT_EQ(default_of("use_udp").toBool(), defaults.use_udp);
    EXPECT_EQ(default_of("target_type").toStringRef(), defaults.target_type);
}

TEST(OperatorLibrary, DecodesAndRaisesThroughTheDispatcher) {
    auto op = keypoints_operator().typed<std::tuple<at::Tensor, at::Tensor>(
        const at::Tensor&, const at::Tensor&, const at::Tensor&, bool, c10::string_view, int64_t,
        double, bool, c10::string_view)>();
    at::Tensor heatmaps = at::zeros({1, 1, 6, 8});
    heatmaps.index_put_({0, 0, 3, 4}, 1.0);
    heatmaps.index_put_({0, 0, 3, 5}, 0.5);
    const at::Tensor center = at::zeros({1, 2});
    const at::Tensor scale = at::full({1, 2}, 0.04);  // 8 image pixels: a heatmap pixel is one
    const auto [preds, maxvals] =
        op.call(heatmaps, center, scale, false, "default", 11, 0.0546875, false, "GaussianHeatmap");
    // (4.25, 3) in heatmap pixels, shifted by half the crop.
    EXPECT_EQ(preds.sizes(), (at::IntArrayRef{1, 1, 2}));
    EXPECT_FLOAT_EQ(preds[0][0][0].item<float>(), 4.25f * (0.04f * 200.0f / 8.0f) - 4.0f);
    EXPECT_EQ(maxvals.item<float>(), 1.0f);
    EXPECT_THROW(op.call(heatmaps, center, scale, false, "megvii", 4, 0.0546875, false,
                         "GaussianHeatmap"),
                 std::invalid_argument);
    EXPECT_THROW(op.call(heatmaps[0], center, scale, false, "default", 11, 0.0546875, false,
                         "GaussianHeatmap"),
                 c10::Error);
}

}  // namespace
