#include "decode/modes.hpp"

#include <stdexcept>
#include <string>

#include "decode/array_checks.hpp"
#include "decode/peak_search.hpp"

namespace peakwise::detail {
namespace {

// The table of modes.
constexpr DecodingMode kNull{
    "null", std::nullopt,
    [](const HeatmapView& heatmaps, const DecodeOptions&) { return search_peaks(heatmaps); },
    nullptr, 1};
constexpr DecodingMode kDefault{
    "default", std::nullopt,
    [](const HeatmapView& heatmaps, const DecodeOptions&) { return default_peaks(heatmaps); },
    nullptr, 1};
constexpr DecodingMode kMegvii{
    "megvii", Border::kZeros,
    [](const HeatmapView& heatmaps, const DecodeOptions& options) {
        return megvii_peaks(heatmaps, options.kernel);
    },
    megvii_score, 1};
constexpr DecodingMode kUnbiased{
    "unbiased", Border::kZeros,
    [](const HeatmapView& heatmaps, const DecodeOptions& options) {
        return unbiased_peaks(heatmaps, options.kernel);
    },
    nullptr, 1};
constexpr DecodingMode kDarkUdp{
    "DARK-UDP", Border::kMirrored,
    [](const HeatmapView& heatmaps, const DecodeOptions& options) {
        return dark_udp_peaks(heatmaps, options.kernel);
    },
    nullptr, 1};
constexpr DecodingMode kCombinedTarget{
    "combined target", Border::kMirrored,
    [](const HeatmapView& heatmaps, const DecodeOptions& options) {
        return combined_target_peaks(heatmaps, options.kernel, options.valid_radius_factor);
    },
    nullptr, 3};

// A string value as a message shows it: in single quotes, printable ASCII as it is, a quote or a
// backslash after a backslash, and every other byte as \xNN. The message must stay printable and
// valid UTF-8 whatever the caller passed: the Python error built from it is decoded as UTF-8 and
// ends at the first NUL.
std::string quoted(const std::string& value) {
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

// Byte-wise ASCII lower case: the target type names are ASCII, and the result must not depend on
// the process locale (a Turkish locale lowers 'I' to a dotless i).
std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The option checks, then the rewrite of "default" under unbiased, then the target type.
const DecodingMode& selected_mode(const DecodeOptions& options) {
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
        const std::string kind = ascii_lower(options.target_type);
        if (kind == "gaussianheatmap") return kDarkUdp;
        if (kind == "combinedtarget") return kCombinedTarget;
        throw std::invalid_argument(
            "target_type must be 'GaussianHeatmap' or 'CombinedTarget', got " +
            quoted(options.target_type));
    }
    if (post_process == "megvii") return kMegvii;
    if (post_process == "unbiased" || (options.unbiased && post_process == "default")) {
        return kUnbiased;
    }
    if (post_process == "null" || post_process.empty()) return kNull;
    return kDefault;
}

}  // namespace

const DecodingMode& settle_mode(const DecodeOptions& options, const HeatmapView& heatmaps) {
    const DecodingMode& mode = selected_mode(options);
    if (mode.smoothing) check_kernel(options.kernel, heatmaps, *mode.smoothing);
    return mode;
}

}  // namespace peakwise::detail
