// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <peakwise/keypoint_heatmap.hpp>

#include "builders.hpp"
#include "comparisons.hpp"

namespace peakwise::test {
namespace {

// Builds options for a mode outside UDP. use_udp and target_type keep the values DecodeOptions
// gives them, and the default kernel of 11 is odd and positive, so a case that leaves the kernel
// out is not refused because of it.
DecodeOptions plain(std::string post_process, int32_t kernel = 11, bool unbiased = false) {
    DecodeOptions o;
    o.post_process = std::move(post_process);
    o.kernel = kernel;
    o.unbiased = unbiased;
    return o;
}

// Starts from plain() and then switches UDP on, so both builders agree on post_process, kernel and
// the unbiased flag. The target type comes first because the UDP cases all choose one, while many
// of them leave the rest at the defaults.
DecodeOptions udp(std::string target_type, std::string post_process = "default",
                  int32_t kernel = 11, bool unbiased = false) {
    DecodeOptions o = plain(std::move(post_process), kernel, unbiased);
    o.use_udp = true;
    o.target_type = std::move(target_type);
    return o;
}

// Sets a target type without use_udp. Kernel and post_process stay as DecodeOptions has them, and
// the cases below expect such a call to decode as 'default', so they also depend on those initial
// values.
DecodeOptions plain_with_target(std::string target_type) {
    DecodeOptions o;
    o.target_type = std::move(target_type);
    return o;
}

// Both refusals throw std::invalid_argument. They are told apart by whether the message begins
// with target_type, so a value here stands for the rule that fired and not for an exception type.
enum class Outcome { kAccepted, kRejected, kUnknownTargetType };

struct OptionCase {
    const char* name;
    DecodeOptions options;
    Outcome outcome;
};

// One call per row, checked for acceptance or for the kind of refusal. The rows with kMaxKernel +
// 2 stay odd, since kMaxKernel itself is accepted and even kernels are not, so they fail on size
// and not on parity. Kernels of 0 or below are accepted in rows whose mode does no smoothing, such
// as 'null' and an unrewritten 'default'.
TEST(Driver, OptionRules) {
    const std::vector<OptionCase> cases = {
        {"unbiased with null", plain("null", 11, true), Outcome::kRejected},
        {"unbiased with empty", plain("", 11, true), Outcome::kRejected},
        {"unbiased with megvii", plain("megvii", 11, true), Outcome::kRejected},
        {"megvii kernel 0", plain("megvii", 0), Outcome::kRejected},
        {"unbiased kernel -1", plain("unbiased", -1), Outcome::kRejected},
        {"dark-udp with megvii", udp("GaussianHeatmap", "megvii"), Outcome::kRejected},
        {"combined-target with megvii", udp("CombinedTarget", "megvii"), Outcome::kRejected},
        // The option checks come before the target type is looked at.
        {"udp megvii and unknown target", udp("nonsense", "megvii"), Outcome::kRejected},
        {"megvii even kernel", plain("megvii", 2), Outcome::kRejected},
        {"megvii kernel above the maximum", plain("megvii", kMaxKernel + 2), Outcome::kRejected},
        {"megvii largest kernel", plain("megvii", kMaxKernel), Outcome::kAccepted},
        {"unbiased even kernel", plain("unbiased", 4), Outcome::kRejected},
        {"unbiased kernel 1", plain("unbiased", 1), Outcome::kAccepted},
        {"rewritten default, kernel 0", plain("default", 0, true), Outcome::kRejected},
        {"rewritten default, kernel -3", plain("default", -3, true), Outcome::kRejected},
        {"rewritten default, even kernel", plain("default", 2, true), Outcome::kRejected},
        {"dark-udp kernel 0", udp("GaussianHeatmap", "default", 0), Outcome::kRejected},
        {"dark-udp kernel -1", udp("GaussianHeatmap", "default", -1), Outcome::kRejected},
        {"dark-udp even kernel", udp("GaussianHeatmap", "default", 2), Outcome::kRejected},
        {"dark-udp kernel above the maximum", udp("GaussianHeatmap", "default", kMaxKernel + 2),
         Outcome::kRejected},
        {"dark-udp largest kernel", udp("GaussianHeatmap", "default", kMaxKernel),
         Outcome::kAccepted},
        {"combined-target kernel 0", udp("CombinedTarget", "default", 0), Outcome::kRejected},
        {"combined-target even kernel", udp("CombinedTarget", "default", 2), Outcome::kRejected},
        {"combined-target kernel above the maximum",
         udp("CombinedTarget", "default", kMaxKernel + 2),
         Outcome::kRejected},
        {"combined-target largest kernel", udp("CombinedTarget", "default", kMaxKernel),
         Outcome::kAccepted},
        {"default kernel 0", plain("default", 0), Outcome::kAccepted},
        {"null kernel -3", plain("null", -3), Outcome::kAccepted},
        {"empty kernel 0", plain("", 0), Outcome::kAccepted},
        {"unnamed value, even kernel", plain("whatever", -4), Outcome::kAccepted},
        {"unbiased with differently cased Default", plain("Default", 11, true),
         Outcome::kAccepted},
        {"unbiased with an unnamed value", plain("bogus", 11, true), Outcome::kAccepted},
        {"dark-udp with unbiased", udp("GaussianHeatmap", "unbiased"), Outcome::kAccepted},
        {"dark-udp with the unbiased flag", udp("GaussianHeatmap", "default", 11, true),
         Outcome::kAccepted},
        {"target type in capitals", udp("GAUSSIANHEATMAP"), Outcome::kAccepted},
        {"target type in lower case", udp("combinedtarget"), Outcome::kAccepted},
        {"target type in mixed case", udp("cOMBINEDtARGET"), Outcome::kAccepted},
        {"unknown target type without udp", plain_with_target("nonsense"), Outcome::kAccepted},
        {"target type with a trailing blank", udp("GaussianHeatmap "),
         Outcome::kUnknownTargetType},
        {"target type with a leading blank", udp(" CombinedTarget"), Outcome::kUnknownTargetType},
        {"shortened target type", udp("Gaussian"), Outcome::kUnknownTargetType},
        {"empty target type", udp(""), Outcome::kUnknownTargetType},
        {"unknown target type with udp and unbiased", udp("heatmap", "unbiased"),
         Outcome::kUnknownTargetType},
    };
    // Three channels make exactly one whole triple, so the same heatmaps suit the combined-target
    // rows and the modes with one channel per keypoint.
    const Array4D heatmaps = blobs(1, 3, 8, 8);
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Empty means that the call was accepted; otherwise it holds the message. Only
        // std::invalid_argument is caught, so an exception of another type leaves the loop and
        // fails the test instead of counting as a refusal.
        std::optional<std::string> rejection;
        try {
            decode(heatmaps, c.options);
        } catch (const std::invalid_argument& e) {
            rejection = e.what();
        }
        if (c.outcome == Outcome::kAccepted) {
            // GoogleTest evaluates the streamed part only when the check fails, and it fails only
            // when rejection holds a message, so the dereference never meets an empty optional.
            EXPECT_FALSE(rejection) << *rejection;
        } else if (!rejection) {
            // A non-fatal failure, so the remaining rows still run.
            ADD_FAILURE() << "accepted";
        } else {
            // Which rule refused the call shows in the argument its message names first; the
            // message's wording is held by the Python suite, where callers read it.
            const bool names_target_type = rejection->rfind("target_type", 0) == 0;
            // The equality works both ways: an unknown target type must be named first, and a
            // refusal for another reason must not name it first. The row with megvii and
            // 'nonsense' is therefore kRejected, although its target type is unknown as well.
            EXPECT_EQ(names_target_type, c.outcome == Outcome::kUnknownTargetType) << *rejection;
        }
    }
}

// The options are checked before the size of the data matters, so a bad kernel does not pass
// unnoticed just because a batch happens to be empty. The rows cover the modes that read the
// kernel, with even, zero and too large values.
TEST(Driver, KernelIsCheckedEvenForEmptyHeatmaps) {
    const std::vector<std::pair<const char*, DecodeOptions>> modes = {
        {"megvii", plain("megvii", 2)},
        {"rewritten default", plain("default", 0, true)},
        {"dark-udp", udp("GaussianHeatmap", "default", 0)},
        {"combined-target", udp("CombinedTarget", "default", 2)},
        {"combined-target, kernel above the maximum",
         udp("CombinedTarget", "default", kMaxKernel + 2)},
    };
    for (const auto& [name, options] : modes) {
        // Empty in three ways: no samples, no rows and no columns. The three channels are kept
        // throughout, so the channel count is not what differs between them.
        for (const Array4D& heatmaps : {zeros(0, 3, 8, 8), zeros(1, 3, 0, 8), zeros(1, 3, 8, 0)}) {
            SCOPED_TRACE(std::string(name) + " on " + dims_of(heatmaps));
            EXPECT_THROW(decode(heatmaps, options), std::invalid_argument);
        }
    }
}

// Center and scale are checked separately against the two samples. Each list is in turn one row
// short and wholly empty while the other is complete, so a check of only one of them would let
// some pair through.
TEST(Driver, RejectsFewerCenterOrScaleRowsThanSamples) {
    const Array4D heatmaps = blobs(2, 1, 8, 8);
    const CenterScaleList two(2, kFrameCenter);
    const CenterScaleList one(1, kFrameCenter);
    const CenterScaleList none;
    // The pairs hold pointers to the lists above, which outlive the loop, so no list is copied to
    // build a case.
    for (const auto& [center, scale] : {std::pair{&one, &two}, std::pair{&two, &one},
                                        std::pair{&none, &two}, std::pair{&two, &none}}) {
        SCOPED_TRACE(testing::Message() << center->size() << " center rows, " << scale->size()
                                        << " scale rows");
        // Calls the library directly because decode() supplies matching rows itself and could not
        // produce this mismatch.
        EXPECT_THROW(keypoints_from_heatmaps(heatmaps, *center, *scale, false, "default", 11,
                                             0.0546875f, false, "GaussianHeatmap"),
                     std::invalid_argument);
    }
}

// Both samples peak at the same pixel and 'null' applies no shift, so the two results can differ
// only through their center and scale rows. The third row has values unlike the others and belongs
// to no sample.
TEST(Driver, EachSampleUsesItsOwnRowAndExtraRowsAreIgnored) {
    Array4D heatmaps = zeros(2, 1, 8, 8);
    at(heatmaps, 0, 0, 4, 4) = 1.0f;
    at(heatmaps, 1, 0, 4, 4) = 1.0f;
    const CenterScaleList center = {{100, 100}, {200, 300}, {-5, -5}};
    // One unit of scale spans 200 frame pixels: 2 gives a width of 400 and 0.5 a height of 100.
    // Half of that span is subtracted from the center, which is where the 200 and the 50 in the
    // sums below come from.
    const CenterScaleList scale = {{1, 1}, {2, 0.5f}, {9, 9}};
    const auto [preds, maxvals] = keypoints_from_heatmaps(heatmaps, center, scale, false, "null",
                                                          11, 0.0546875f, false, "GaussianHeatmap");
    expect_dims(preds, 2, 1, 2);
    // Sample 0: 4 * 200 / 8 + 100 - 100. Sample 1: 4 * 400 / 8 + 200 - 200 and
    // 4 * 100 / 8 + 300 - 50.
    expect_same_bits(preds.data, {100, 100, 200, 300});
}

// Values placed beside a peak of 1. The finite ones must stay below 1, or the peak would move to a
// neighbour and the case would test another pixel.
struct Neighbours {
    float left, right, above, below;
};

// x and y place the peak, and expected is where it should lie after the shift, before the mapping
// to the frame.
struct ShiftCase {
    const char* name;
    std::string post_process;
    int32_t x, y;
    Neighbours neighbours;
    Point expected;  // in heatmap pixels
};

// On 8 x 8 heatmaps, with a peak of 1 at (x, y) and the given neighbours where they exist.
TEST(Driver, QuarterPixelShift) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Right beats left by 0.6 to 0.2, so x gains a quarter pixel; above and below are equal, so y
    // does not move. A peak at (2, 2) gives (2.25, 2).
    const Neighbours right_higher{0.2f, 0.6f, 0.3f, 0.3f};
    // Left beats right, so x loses a quarter, and below beats above, so y gains one: (3, 4)
    // becomes (2.75, 4.25).
    const Neighbours left_higher_below_higher{0.6f, 0.2f, 0.3f, 0.5f};
    // A shift needs both coordinates within 2 to 6 on these 8 x 8 planes: a peak in column 1 keeps
    // its y too, although the value below it is higher. Megvii adds half a pixel to both
    // coordinates after the quarter step, 2 + 0.25 + 0.5 = 2.75 and 2 + 0.5 = 2.5, but leaves
    // peaks near the border untouched. A NaN neighbour cancels the step on its own axis only, so
    // (3, 4) becomes (3, 4.25).
    const std::vector<ShiftCase> cases = {
        {"default, right higher", "default", 2, 2, right_higher, {2.25f, 2}},
        {"default, left and lower higher", "default", 3, 4, left_higher_below_higher,
         {2.75f, 4.25f}},
        {"default, unnamed value", "Bogus", 3, 4, left_higher_below_higher, {2.75f, 4.25f}},
        {"default, last shifted column and row", "default", 6, 6, right_higher, {6.25f, 6}},
        {"default, column 1", "default", 1, 3, left_higher_below_higher, {1, 3}},
        {"default, row 1", "default", 3, 1, left_higher_below_higher, {3, 1}},
        {"default, first column", "default", 0, 3, left_higher_below_higher, {0, 3}},
        {"default, last column", "default", 7, 3, left_higher_below_higher, {7, 3}},
        {"default, last row", "default", 3, 7, left_higher_below_higher, {3, 7}},
        {"default, NaN neighbour", "default", 3, 4, {nan, 0.2f, 0.3f, 0.5f}, {3, 4.25f}},
        {"null", "null", 3, 4, left_higher_below_higher, {3, 4}},
        {"empty", "", 3, 4, left_higher_below_higher, {3, 4}},
        {"megvii, right higher", "megvii", 2, 2, right_higher, {2.75f, 2.5f}},
        {"megvii, left and lower higher", "megvii", 3, 4, left_higher_below_higher,
         {3.25f, 4.75f}},
        {"megvii, column 1", "megvii", 1, 3, left_higher_below_higher, {1, 3}},
        {"megvii, last row", "megvii", 3, 7, left_higher_below_higher, {3, 7}},
    };
    for (const ShiftCase& c : cases) {
        SCOPED_TRACE(c.name);
        Array4D heatmaps = zeros(1, 1, 8, 8);
        at(heatmaps, 0, 0, c.y, c.x) = 1.0f;
        // At column or row 0 or 7 one neighbour would lie outside the plane, so these guards leave
        // it out rather than write to a pixel that does not exist.
        if (c.x > 0) at(heatmaps, 0, 0, c.y, c.x - 1) = c.neighbours.left;
        if (c.x < 7) at(heatmaps, 0, 0, c.y, c.x + 1) = c.neighbours.right;
        if (c.y > 0) at(heatmaps, 0, 0, c.y - 1, c.x) = c.neighbours.above;
        if (c.y < 7) at(heatmaps, 0, 0, c.y + 1, c.x) = c.neighbours.below;
        // The kernel of 3 concerns the megvii rows, which smooth before they look for the peak;
        // their neighbour values must keep the same order after smoothing for the expected steps
        // to hold.
        const auto [preds, maxvals] = decode(heatmaps, plain(c.post_process, 3));
        // The frame maps pixel p to 25 * p, exactly for these values.
        EXPECT_EQ(point(preds, 0, 0).x, 25 * c.expected.x);
        EXPECT_EQ(point(preds, 0, 0).y, 25 * c.expected.y);
    }
}

// A lone spike of 1 at (2, 2) and a 3 x 3 plateau of 0.9 around (5, 5): smoothing lowers the
// spike below the plateau. Only megvii searches the smoothed heatmaps; the refinements of the
// other modes start from the spike.
TEST(Driver, OnlyMegviiSearchesTheSmoothedHeatmaps) {
    Array4D heatmaps = zeros(1, 1, 8, 8);
    at(heatmaps, 0, 0, 2, 2) = 1.0f;
    // The plateau covers rows and columns 4 to 6. At its centre a 3 x 3 window sees nothing but
    // 0.9 and leaves the value as it is, while the window around the spike averages its 1 with
    // eight zeros.
    for (int32_t y = 4; y <= 6; ++y) {
        for (int32_t x = 4; x <= 6; ++x) at(heatmaps, 0, 0, y, x) = 0.9f;
    }
    // The plateau is symmetric about its centre: no quarter step, only the half pixel.
    const auto [megvii, megvii_scores] = decode(heatmaps, plain("megvii", 3));
    // The centre of the plateau at 5 plus half a pixel is 5.5, and one heatmap pixel is 25 frame
    // pixels, so both coordinates are 137.5.
    expect_same_bits(megvii.data, {25 * 5.5f, 25 * 5.5f});
    for (const DecodeOptions& options : {plain("default", 3), plain("unbiased", 3),
                                   udp("GaussianHeatmap", "default", 3)}) {
        SCOPED_TRACE(options.use_udp ? "dark-udp" : options.post_process);
        // UDP divides the 200-pixel frame by the 7 steps between the first and last of 8 pixels,
        // the other modes by the 8 pixels themselves.
        const float pixel = options.use_udp ? 200.0f / 7 : 25.0f;
        const auto [preds, maxvals] = decode(heatmaps, options);
        // One pixel of tolerance leaves room for the refinement around the spike but still rules
        // out the plateau, whose centre is three pixels further along each axis.
        EXPECT_NEAR(point(preds, 0, 0).x, 2 * pixel, pixel);
        EXPECT_NEAR(point(preds, 0, 0).y, 2 * pixel, pixel);
        // Exactly 1, the unsmoothed height of the spike: these modes take the score from the
        // heatmap as it was passed in.
        EXPECT_EQ(score(maxvals, 0, 0), 1.0f);
    }
}

// Each score becomes value / 255 + 0.5, whatever its sign or size: 255 gives 1.5 and 127.5 gives
// 1.
TEST(Driver, MegviiRescalesEveryScore) {
    // Kernel 1 leaves the values as they are, so the scores are the raw peaks, rescaled.
    Array4D heatmaps = zeros(1, 5, 8, 8);
    at(heatmaps, 0, 0, 0, 0) = 255.0f;  // a corner peak, which is not shifted
    at(heatmaps, 0, 1, 3, 3) = 127.5f;
    // With the whole plane at -255 the maximum itself is negative, and its score of -1 + 0.5 =
    // -0.5 must not be clamped. Channel 2 is left at zero and gives 0.5.
    fill(heatmaps, 0, 3, -255.0f);
    at(heatmaps, 0, 4, 5, 2) = 33.25f;
    const auto [preds, maxvals] = decode(heatmaps, plain("megvii", 1));
    // 33.25 / 255 + 0.5 = 0.630392194; (33.25 + 127.5) / 255 would round one float lower.
    expect_same_bits(maxvals.data, {1.5f, 1.0f, 0.5f, -0.5f, 0.630392194f});
}

// The keypoint count has to come from the channels even when there are no samples, so callers can
// rely on the shape of an empty result.
TEST(Driver, EmptyBatchGivesEmptyResultsOfTheRightShape) {
    for (const Mode& mode : every_mode()) {
        SCOPED_TRACE(mode.name);
        // A combined target spends three channels per keypoint, so 6 channels make 2 keypoints;
        // elsewhere they make 6. The comparison is case-sensitive and so depends on every_mode()
        // spelling the name this way.
        const int32_t keypoints = mode.options.target_type == "CombinedTarget" ? 2 : 6;
        // decode() passes as many center and scale rows as there are samples: none.
        const auto [preds, maxvals] = decode(zeros(0, 6, 8, 8), mode.options);
        expect_dims(preds, 0, keypoints, 2);
        expect_dims(maxvals, 0, keypoints, 1);
    }
}

// Two sets of options that must decode alike; same_as is the plain spelling of the mode that
// options should end up in.
struct Equivalence {
    const char* name;
    DecodeOptions options;
    DecodeOptions same_as;
};

// Results are compared bit for bit, so a pair passes only if both calls do the same arithmetic.
// The unbiased flag turns just the exact spelling 'default' into 'unbiased'; 'Default' and 'bogus'
// name no mode and decode as 'default' despite the flag.
TEST(Driver, OptionsThatSelectTheSameMode) {
    const std::vector<Equivalence> cases = {
        {"unbiased flag rewrites default", plain("default", 3, true), plain("unbiased", 3)},
        {"differently cased Default is not rewritten", plain("Default", 3, true),
         plain("default", 3)},
        {"unnamed value with the unbiased flag", plain("bogus", 3, true), plain("default", 3)},
        {"empty is null", plain("", 3), plain("null", 3)},
        {"target type ignored without udp", plain_with_target("CombinedTarget"),
         plain("default")},
        {"dark-udp ignores unbiased", udp("GaussianHeatmap", "unbiased", 3),
         udp("GaussianHeatmap", "default", 3)},
        {"dark-udp ignores the unbiased flag", udp("GaussianHeatmap", "default", 3, true),
         udp("GaussianHeatmap", "default", 3)},
        {"dark-udp ignores null", udp("GaussianHeatmap", "null", 3),
         udp("GaussianHeatmap", "default", 3)},
        {"combined-target ignores unbiased", udp("CombinedTarget", "unbiased", 3),
         udp("CombinedTarget", "default", 3)},
        {"target type in capitals", udp("GAUSSIANHEATMAP", "default", 3),
         udp("GaussianHeatmap", "default", 3)},
        {"combined in capitals", udp("COMBINEDTARGET", "default", 3),
         udp("CombinedTarget", "default", 3)},
    };
    const Array4D heatmaps = blobs(2, 3, 9, 9);
    for (const Equivalence& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [preds, maxvals] = decode(heatmaps, c.options);
        const auto [expected_preds, expected_maxvals] = decode(heatmaps, c.same_as);
        expect_same_bits(preds, expected_preds);
        expect_same_bits(maxvals, expected_maxvals);
    }
}

// The values that select each mode, as every warning lists them.
constexpr const char* kModeValues =
    "the modes are post_process='default', 'unbiased', 'megvii', 'null' (also ''), and "
    "use_udp=True with target_type='GaussianHeatmap' for 'dark-udp', 'CombinedTarget' for "
    "'combined-target'";

// Puts value into the text unchanged, so a case with special characters must pass the escaped form
// that the warning is expected to show.
std::string unnamed_post_process(const std::string& value) {
    return "post_process='" + value + "' names no mode, so the call decodes as 'default'; " +
           kModeValues;
}

// mode is the one the call really decodes as, which for an unnamed post_process is 'default' and
// not the value that was given.
std::string unread_target_type(const std::string& value, const std::string& mode) {
    return "target_type='" + value + "' is read only with use_udp=True, so the call decodes as '" +
           mode + "'; " + kModeValues;
}

// Decodes once and returns the warnings in the order they were given. rows sets the length of both
// center and scale, so a count below the number of samples makes the call throw.
std::vector<std::string> warnings_of(const Array4D& heatmaps, const DecodeOptions& options,
                                     std::size_t rows) {
    std::vector<std::string> warnings;
    const CenterScaleList center(rows, kFrameCenter);
    const CenterScaleList scale(rows, kFrameScale);
    // With a sink of its own the call reports its warnings here even if an earlier test in this
    // process has decoded with the same value.
    keypoints_from_heatmaps(view_of(heatmaps), center, scale, options, run_serially,
                            [&warnings](const std::string& message) {
                                warnings.push_back(message);
                            });
    return warnings;
}

// The whole list is compared, so a row with an empty list fails on any unexpected warning, and
// order counts. In the escaped row the newline becomes \x0a, the quote gains a backslash and byte
// 1 becomes \x01, which keeps the message on one line and its quoting intact.
TEST(Driver, WarnsOfEachValueThatSelectsNoMode) {
    const struct {
        const char* name;
        DecodeOptions options;
        std::vector<std::string> warnings;
    } cases[] = {
        {"differently cased mode", plain("Unbiased", 3), {unnamed_post_process("Unbiased")}},
        {"misspelt mode with the unbiased flag", plain("unbaised", 3, true),
         {unnamed_post_process("unbaised")}},
        {"differently cased Default with the unbiased flag", plain("Default", 3, true),
         {unnamed_post_process("Default")}},
        {"a value shown escaped", plain("dark\n'\x01", 3),
         {unnamed_post_process("dark\\x0a\\'\\x01")}},
        {"combined target without udp", plain_with_target("CombinedTarget"),
         {unread_target_type("CombinedTarget", "default")}},
        {"unknown target type without udp, null", [] {
             // Neither builder sets both a post_process and an unread target type, so the row adds
             // the second to the result of plain(). 'null' is a valid mode, so only the target
             // type is warned of.
             DecodeOptions o = plain("null", 3);
             o.target_type = "heatmap";
             return o;
         }(), {unread_target_type("heatmap", "null")}},
        {"both, in the order of the options", [] {
             // Both values are at fault: post_process is reported first, and the second warning
             // names 'default' because 'dark' has already fallen back to it.
             DecodeOptions o = plain("dark", 3);
             o.target_type = "combinedtarget";
             return o;
         }(), {unnamed_post_process("dark"), unread_target_type("combinedtarget", "default")}},
        {"default", plain("default", 3), {}},
        {"null", plain("null", 3), {}},
        {"empty", plain("", 3), {}},
        {"megvii", plain("megvii", 3), {}},
        {"unbiased", plain("unbiased", 3), {}},
        {"unbiased flag", plain("default", 3, true), {}},
        {"Gaussian heatmaps in capitals without udp", plain_with_target("GAUSSIANHEATMAP"), {}},
        {"dark-udp reads no post_process", udp("GaussianHeatmap", "dark", 3), {}},
        {"udp with a target type in lower case", udp("gaussianheatmap", "default", 3), {}},
        {"combined target in mixed case", udp("cOMBINEDtARGET", "Unbiased", 3), {}},
    };
    const Array4D heatmaps = blobs(2, 3, 9, 9);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two rows match the two samples of the heatmaps; with fewer, the call would be refused.
        EXPECT_EQ(warnings_of(heatmaps, c.options, 2), c.warnings);
    }
}

// Channels past the last whole triple of a combined target (offset maps left out of a network's
// output) are ignored, and the call says so; a mode of one channel per keypoint decodes them all.
TEST(Driver, WarnsOfChannelsPastTheLastTripleOfACombinedTarget) {
    // Builds the expected text. The counts of keypoints and ignored channels arrive as finished
    // phrases, because singular and plural differ from row to row.
    const auto ignored = [](int channels, const std::string& decoded, const std::string& last) {
        return "'combined-target' reads 3 channels per keypoint (its heat map, then its x and y "
               "offset maps), and heatmaps have " + std::to_string(channels) +
               " channels: the call decodes " + decoded + " and ignores the last " + last;
    };
    // Seven channels are two triples and one left over, eight leave two. Two channels make no
    // triple at all, yet the call is accepted with 0 keypoints and a warning; with 0 channels
    // nothing is ignored and there is none. The last two rows read one channel per keypoint, so
    // seven leave no remainder.
    const struct {
        int32_t channels;
        DecodeOptions options;
        std::vector<std::string> warnings;
    } cases[] = {
        {6, udp("CombinedTarget", "default", 3), {}},
        {7, udp("CombinedTarget", "default", 3), {ignored(7, "2 keypoints", "1 channel")}},
        {8, udp("combinedtarget", "default", 3), {ignored(8, "2 keypoints", "2 channels")}},
        {4, udp("CombinedTarget", "default", 3), {ignored(4, "1 keypoint", "1 channel")}},
        {2, udp("CombinedTarget", "default", 3), {ignored(2, "0 keypoints", "2 channels")}},
        {0, udp("CombinedTarget", "default", 3), {}},
        {7, udp("GaussianHeatmap", "default", 3), {}},
        {7, plain("unbiased", 3), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, " + c.options.target_type);
        EXPECT_EQ(warnings_of(blobs(2, c.channels, 9, 9), c.options, 2), c.warnings);
    }
}

// A refused call has not decoded, and says only why it was refused.
TEST(Driver, RefusedCallsGiveNoWarning) {
    // Joins a ground for refusal, the unbiased flag with 'null', to a target type that would earn
    // a warning if the call were accepted.
    DecodeOptions unread_target = plain("null", 3, true);
    unread_target.target_type = "CombinedTarget";
    const struct {
        const char* name;
        DecodeOptions options;
        // The heatmaps below have two samples, so 1 is itself the ground for refusal and 2 leaves
        // that to the options.
        std::size_t rows;
    } cases[] = {
        {"unnamed mode, too few rows", plain("Unbiased", 3), 1},
        {"unread target type, refused options", unread_target, 2},
        {"unread target type, even kernel of megvii", [] {
             // The even kernel is what megvii refuses here; the target type, unread without UDP,
             // is the value that would otherwise be warned of.
             DecodeOptions o = plain("megvii", 4);
             o.target_type = "CombinedTarget";
             return o;
         }(), 2},
    };
    const Array4D heatmaps = blobs(2, 3, 9, 9);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(warnings_of(heatmaps, c.options, c.rows), std::invalid_argument);
    }
}

// A program that passes no sink reads each warning once on stderr, however often it repeats the
// call. The child is a fork, not a new run of the program, which user emulation could not start
// without its sysroot; so the values are this test's own, which no other test decodes with.
TEST(Driver, DefaultSinkWarnsOncePerProcess) {
    GTEST_FLAG_SET(death_test_style, "fast");
    const Array4D heatmaps = blobs(1, 3, 9, 9);
    // Six calls with two distinct warnings: each must appear on its first round and stay silent on
    // the next two.
    const auto decode_three_times = [&heatmaps] {
        for (int call = 0; call < 3; ++call) {
            decode(heatmaps, plain("Megvii", 3));
            decode(heatmaps, plain_with_target("Combined"));
        }
        // Ends the child with the code the check expects. A death test whose statement simply
        // returns counts as failed.
        std::exit(0);
    };
    // An explicit string matcher compares the child's whole stderr for equality. A bare string
    // would be taken as a regular expression found anywhere in the output, so a repeated line
    // would pass, and the parentheses in the message would act as a group.
    EXPECT_EXIT(decode_three_times(), testing::ExitedWithCode(0),
                testing::Matcher<const std::string&>(
                    "peakwise: warning: " + unnamed_post_process("Megvii") + "\n" +
                    "peakwise: warning: " + unread_target_type("Combined", "default") + "\n"));
}

// Keeps the equivalences above from holding merely because every mode decodes alike.
TEST(Driver, ModesDecodeDifferently) {
    const Array4D heatmaps = blobs(2, 3, 9, 9);
    const std::vector<Mode>& modes = every_mode();
    for (std::size_t i = 0; i < modes.size(); ++i) {
        // Starting at i + 1 compares each pair of modes once and never a mode with itself.
        for (std::size_t j = i + 1; j < modes.size(); ++j) {
            SCOPED_TRACE(testing::Message() << modes[i].name << " vs " << modes[j].name);
            DecodeOptions first = modes[i].options;
            DecodeOptions second = modes[j].options;
            // Both sides get the same kernel, so a difference comes from the mode and not from the
            // amount of smoothing.
            first.kernel = second.kernel = 3;
            // Only the coordinates are compared, since modes may well agree on the scores.
            // Combined-target differs already in length: three channels give it one keypoint per
            // sample instead of three.
            EXPECT_NE(decode(heatmaps, first).first.data, decode(heatmaps, second).first.data);
        }
    }
}

}  // namespace
}  // namespace peakwise::test
