// SPDX-License-Identifier: Apache-2.0
#include "decode/modes.hpp"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "decode/array_checks.hpp"
#include "decode/indexing.hpp"
#include "decode/mode_combined_target.hpp"
#include "decode/mode_dark_udp.hpp"
#include "decode/mode_quarter_shift.hpp"
#include "decode/mode_unbiased.hpp"
#include "decode/peak_search.hpp"

namespace peakwise::detail {
namespace {

// The planes of a range of keypoints of one plane each, as samples of one channel each.
HeatmapView planes_of(const HeatmapView& heatmaps, KeypointRange keypoints) {
    const auto size = static_cast<std::size_t>(plane_size(heatmaps));
    const int64_t count = keypoints.last - keypoints.first;
    return {heatmaps.data.subspan(static_cast<std::size_t>(keypoints.first) * size,
                                  static_cast<std::size_t>(count) * size),
            static_cast<int32_t>(count), 1, heatmaps.H, heatmaps.W};
}

// Values per thread: a batch of one sample of 17 keypoints of 64 x 48 (52,224 values, three times
// as many for a combined target) stays on the calling thread in every mode.
constexpr int64_t kPeakSearchValuesPerThread = 128 * 1024;
constexpr int64_t kSmoothingValuesPerThread = 64 * 1024;

// The target types that select the UDP modes.
constexpr std::string_view kGaussianHeatmap = "GaussianHeatmap";
constexpr std::string_view kCombinedTargetType = "CombinedTarget";

// The table of modes: each mode's decoding comes from the file of its name, and "null" is the
// peak search alone.
constexpr DecodingMode kNull{
    "null", {}, std::nullopt, 1, kPeakSearchValuesPerThread,
    [](const HeatmapView& heatmaps, KeypointRange keypoints, const DecodeOptions&) {
        return search_peaks(planes_of(heatmaps, keypoints));
    },
    nullptr};
constexpr DecodingMode kDefault{
    "default", {}, std::nullopt, 1, kPeakSearchValuesPerThread,
    [](const HeatmapView& heatmaps, KeypointRange keypoints, const DecodeOptions&) {
        return default_peaks(planes_of(heatmaps, keypoints));
    },
    nullptr};
constexpr DecodingMode kMegvii{
    "megvii", {}, Border::kZeros, 1, kSmoothingValuesPerThread,
    [](const HeatmapView& heatmaps, KeypointRange keypoints, const DecodeOptions& options) {
        return megvii_peaks(planes_of(heatmaps, keypoints), options.kernel);
    },
    megvii_score};
constexpr DecodingMode kUnbiased{
    "unbiased", {}, Border::kZeros, 1, kSmoothingValuesPerThread,
    [](const HeatmapView& heatmaps, KeypointRange keypoints, const DecodeOptions& options) {
        return unbiased_peaks(planes_of(heatmaps, keypoints), options.kernel);
    },
    nullptr};
constexpr DecodingMode kDarkUdp{
    "dark-udp", kGaussianHeatmap, Border::kMirrored, 1, kSmoothingValuesPerThread,
    [](const HeatmapView& heatmaps, KeypointRange keypoints, const DecodeOptions& options) {
        return dark_udp_peaks(planes_of(heatmaps, keypoints), options.kernel);
    },
    nullptr};
// A keypoint without a positive peak reads the offset maps of the keypoint before it, possibly in
// another sample: the range is decoded over the whole batch.
constexpr DecodingMode kCombinedTarget{
    "combined-target", kCombinedTargetType, Border::kMirrored, 3, 3 * kSmoothingValuesPerThread,
    [](const HeatmapView& heatmaps, KeypointRange keypoints, const DecodeOptions& options) {
        return combined_target_peaks(heatmaps, options.kernel, options.valid_radius_factor,
                                     keypoints);
    },
    nullptr};

// Every mode, in the order the warnings list them: those of post_process, then those of use_udp.
constexpr const DecodingMode* kModes[] = {&kDefault, &kUnbiased, &kMegvii,
                                          &kNull,    &kDarkUdp,  &kCombinedTarget};

// A string value as a message shows it: in single quotes, printable ASCII as it is, a quote or a
// backslash after a backslash, and every other byte as \xNN. The message must stay printable and
// valid UTF-8 whatever the caller passed: the Python error built from it is decoded as UTF-8 and
// ends at the first NUL.
std::string quoted(std::string_view value) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string shown = "'";
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\'' || c == '\\') {
            shown += '\\';
            shown += c;
        } else if (byte >= 0x20 && byte < 0x7f) {
            shown += c;
        } else {
            shown += "\\x";
            shown += kHex[byte >> 4];
            shown += kHex[byte & 0xf];
        }
    }
    return shown + "'";
}

// Byte-wise ASCII case-insensitive equality: the target type names are ASCII, and the result
// must not depend on the process locale (a Turkish locale lowers 'I' to a dotless i).
// The exact spelling first: nearly every call has it, and it costs the least.
bool equal_ignoring_ascii_case(std::string_view text, std::string_view name) {
    const auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return text == name || (text.size() == name.size() &&
                            std::equal(text.begin(), text.end(), name.begin(),
                                       [&](char a, char b) { return lower(a) == lower(b); }));
}

// The option values that select each mode, as the warnings list them.
std::string selecting_values() {
    std::string post_process;
    std::string use_udp;
    for (const DecodingMode* mode : kModes) {
        if (mode->target_type.empty()) {
            post_process += (post_process.empty() ? "" : ", ") + quoted(mode->name);
            if (mode == &kNull) post_process += " (also '')";
        } else {
            use_udp += (use_udp.empty() ? "" : ", ") + quoted(mode->target_type) + " for " +
                       quoted(mode->name);
        }
    }
    return "the modes are post_process=" + post_process + ", and use_udp=True with target_type=" +
           use_udp;
}

// The mode that post_process selects without use_udp: "default" for a value that names no mode.
const DecodingMode& post_process_mode(const DecodeOptions& options) {
    const std::string& post_process = options.post_process;
    if (post_process == kMegvii.name) return kMegvii;
    if (post_process == kUnbiased.name || (options.unbiased && post_process == kDefault.name)) {
        return kUnbiased;
    }
    if (post_process == kNull.name || post_process.empty()) return kNull;
    return kDefault;
}

// The option checks, then the rewrite of "default" under unbiased, then the target type.
SettledMode selected_mode(const DecodeOptions& options) {
    const std::string& post_process = options.post_process;
    if (options.unbiased &&
        (post_process == "megvii" || post_process == "null" || post_process.empty())) {
        throw std::invalid_argument("unbiased=True cannot be combined with post_process=" +
                                    quoted(post_process));
    }
    // Only the sign is checked this early, for the modes named as passed; the whole kernel rule
    // follows once the mode is settled.
    if ((post_process == "megvii" || post_process == "unbiased") && !(options.kernel > 0)) {
        refuse_kernel(options.kernel);
    }
    if (options.use_udp && post_process == "megvii") {
        throw std::invalid_argument("use_udp=True cannot be combined with post_process='megvii'");
    }
    if (options.use_udp) {
        for (const DecodingMode* mode : {&kDarkUdp, &kCombinedTarget}) {
            if (equal_ignoring_ascii_case(options.target_type, mode->target_type)) {
                return {*mode, {}};
            }
        }
        throw std::invalid_argument("target_type must be " + quoted(kGaussianHeatmap) + " or " +
                                    quoted(kCombinedTargetType) + ", got " +
                                    quoted(options.target_type));
    }
    SettledMode settled{post_process_mode(options), {}};
    if (&settled.mode == &kDefault && post_process != kDefault.name) {
        settled.warnings.push_back("post_process=" + quoted(post_process) +
                                   " names no mode, so the call decodes as " +
                                   quoted(kDefault.name) + "; " + selecting_values());
    }
    if (!equal_ignoring_ascii_case(options.target_type, kGaussianHeatmap)) {
        settled.warnings.push_back("target_type=" + quoted(options.target_type) +
                                   " is read only with use_udp=True, so the call decodes as " +
                                   quoted(settled.mode.name) + "; " + selecting_values());
    }
    return settled;
}

}  // namespace

SettledMode settle_mode(const DecodeOptions& options, const HeatmapView& heatmaps) {
    SettledMode settled = selected_mode(options);
    if (settled.mode.smoothing) check_kernel(options.kernel, heatmaps, *settled.mode.smoothing);
    // Channels past the last whole triple of a combined target are most likely offset maps left
    // out of the network's output.
    const int32_t per_keypoint = settled.mode.channels_per_keypoint;
    if (const int32_t left_over = heatmaps.K % per_keypoint; left_over != 0) {
        const int32_t keypoints = heatmaps.K / per_keypoint;
        settled.warnings.push_back(
            quoted(settled.mode.name) + " reads " + std::to_string(per_keypoint) +
            " channels per keypoint (its heat map, then its x and y offset maps), and heatmaps "
            "have " + std::to_string(heatmaps.K) + " channels: the call decodes " +
            std::to_string(keypoints) + (keypoints == 1 ? " keypoint" : " keypoints") +
            " and ignores the last " + std::to_string(left_over) +
            (left_over == 1 ? " channel" : " channels"));
    }
    return settled;
}

}  // namespace peakwise::detail
