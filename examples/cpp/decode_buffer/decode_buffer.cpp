// SPDX-License-Identifier: Apache-2.0
// Decodes heatmaps that a program holds in a float buffer (read from a raw float32 file, or
// built in memory) with peakwise's numeric core, and prints the keypoints and their scores.
// The core reads the buffer where it lies, through a read-only view; the program links no torch.
//
//   decode_buffer <mode> [options] --heatmaps <file> <N> <K> <H> <W>
//   decode_buffer <mode> [options] --synthetic <N> <K> <H> <W> [--save <file>]
//
// Prints a header line starting with '#', then one line per keypoint: sample, keypoint, x and y
// in image pixels, and the score, with 9 significant digits, which give back every float exactly.
#include <peakwise/keypoint_heatmap.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Parses a command line, obtains N*K*H*W floats from a file or a generator, decodes them and
// prints one line per keypoint. main passes the result of parse_arguments straight to run, which
// owns the float buffer and lends the core a view of it, so the buffer has to stay alive until
// decoding ends. The chosen Mode supplies the core's options and also decides which channel layout
// the generator writes. Failures travel as exceptions to main, where a UsageError gives status 2
// with the usage text and other standard exceptions give status 1.
constexpr const char* kUsage =
    "usage: decode_buffer <mode> [--kernel <size>] [--center <x>,<y>] [--scale <x>,<y>]\n"
    "                     (--heatmaps <file> <N> <K> <H> <W> | --synthetic <N> <K> <H> <W>\n"
    "                      [--save <file>])\n"
    "modes: default, null, megvii, unbiased, dark-udp, combined-target\n"
    "--heatmaps reads N*K*H*W float32 values in this machine's byte order, row-major;\n"
    "--synthetic builds a batch of one Gaussian blob per keypoint (and, for combined-target, its\n"
    "offset maps), which --save writes out in the same form. One center and scale serve every\n"
    "sample (default 0,0 and 1,1); floats may be decimal or hexadecimal (0x1.8p+3).\n";

// A mode's name on the command line, and the options of the core's driver that select it.
struct Mode {
    std::string_view name;
    std::string post_process;
    // dark-udp and combined-target both set this with post_process "default", so only target_type
    // tells those two apart.
    bool use_udp;
    std::string target_type;
};

// Arguments keeps a pointer into this table, which works because the table lives as long as the
// program.
const Mode kModes[] = {
    {"default", "default", false, "GaussianHeatmap"},
    {"null", "null", false, "GaussianHeatmap"},
    {"megvii", "megvii", false, "GaussianHeatmap"},
    {"unbiased", "unbiased", false, "GaussianHeatmap"},
    {"dark-udp", "default", true, "GaussianHeatmap"},
    {"combined-target", "default", true, "CombinedTarget"},
};

struct Arguments {
    // Null only while parsing: parse_arguments throws before it returns a null mode, so run
    // dereferences it without a check.
    const Mode* mode = nullptr;
    int32_t kernel = 11;
    peakwise::CenterScale center{0.0f, 0.0f};
    peakwise::CenterScale scale{1.0f, 1.0f};
    std::string heatmaps_file;  // empty: a synthetic batch
    std::string save_file;
    // In the order N, K, H, W. Zero is accepted and gives an empty batch.
    int32_t dims[4] = {0, 0, 0, 0};
};

// A type of its own, so that main can tell a bad command line from a failure while reading or
// decoding.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// from_chars stops at the first character that does not fit, so "12x" converts to 12 but leaves
// `end` short of the text and is refused. A number too large for int32_t sets `error` instead.
int32_t parse_int(std::string_view text, int32_t lowest, const char* what) {
    int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < lowest) {
        throw UsageError(std::string(what) + " must be an integer of at least " +
                         std::to_string(lowest) + ", got '" + std::string(text) + "'");
    }
    return value;
}

float parse_float(const std::string& text, const char* what) {
    char* end = nullptr;
    const float value = std::strtof(text.c_str(), &end);
    // The empty text needs its own test: strtof leaves `end` at the terminator there, which looks
    // the same as a fully read number.
    if (text.empty() || *end != '\0') {
        throw UsageError(std::string(what) + " must be a float, got '" + text + "'");
    }
    return value;
}

// Splits at the first comma only, so "1,2,3" becomes "1" and "2,3", and the second part then fails
// in parse_float.
peakwise::CenterScale parse_pair(const std::string& text, const char* what) {
    const auto comma = text.find(',');
    if (comma == std::string::npos) {
        throw UsageError(std::string(what) + " must be <x>,<y>, got '" + text + "'");
    }
    return {parse_float(text.substr(0, comma), what), parse_float(text.substr(comma + 1), what)};
}

Arguments parse_arguments(int argc, char** argv) {
    if (argc < 2) throw UsageError("no mode given");
    Arguments arguments;
    for (const Mode& mode : kModes) {
        if (argv[1] == mode.name) arguments.mode = &mode;
    }
    if (arguments.mode == nullptr) {
        throw UsageError("unknown mode '" + std::string(argv[1]) + "'");
    }
    bool has_source = false;
    for (int i = 2; i < argc; ++i) {
        const std::string_view option = argv[i];
        // The number of values the option takes. Checking it once here lets the branches below
        // advance `i` without a bounds test: with --synthetic at i = 2, argc must be at least 7.
        // An unknown option counts as taking one value, so at the end of the line it is reported
        // as lacking one.
        const int values = option == "--heatmaps" ? 5 : option == "--synthetic" ? 4 : 1;
        if (i + values >= argc) {
            throw UsageError("option " + std::string(option) + " lacks a value");
        }
        if (option == "--kernel") {
            // The lowest int32_t as the bound lets every int32_t through; whether a kernel size is
            // acceptable is left to the core.
            arguments.kernel = parse_int(argv[++i], std::numeric_limits<int32_t>::min(), "kernel");
        } else if (option == "--center") {
            arguments.center = parse_pair(argv[++i], "center");
        } else if (option == "--scale") {
            arguments.scale = parse_pair(argv[++i], "scale");
        } else if (option == "--save") {
            arguments.save_file = argv[++i];
        } else if (option == "--heatmaps" || option == "--synthetic") {
            // The file name precedes the four dimensions, which both source options then read in
            // the same way.
            if (option == "--heatmaps") arguments.heatmaps_file = argv[++i];
            const char* names[] = {"N", "K", "H", "W"};
            for (int d = 0; d < 4; ++d) arguments.dims[d] = parse_int(argv[++i], 0, names[d]);
            has_source = true;
        } else {
            throw UsageError("unknown option '" + std::string(option) + "'");
        }
    }
    if (!has_source) throw UsageError("give --heatmaps or --synthetic");
    if (!arguments.save_file.empty() && !arguments.heatmaps_file.empty()) {
        throw UsageError("--save writes a synthetic batch only");
    }
    return arguments;
}

// Multiplies in std::size_t, as the product of four int32_t values may not fit their own type.
// Dimensions 1, 17, 64, 48 give 52224 values.
std::size_t value_count(const int32_t (&dims)[4]) {
    std::size_t count = 1;
    for (const int32_t d : dims) {
        const auto size = static_cast<std::size_t>(d);
        // Divides the limit instead of multiplying the count, so the test itself cannot wrap
        // around. It also leaves room for sizeof(float), because callers turn the count into
        // bytes; a zero size skips the division.
        if (size != 0 && count > std::numeric_limits<std::size_t>::max() / sizeof(float) / size) {
            throw std::length_error("the heatmaps are larger than this machine can address");
        }
        count *= size;
    }
    return count;
}

std::vector<float> read_heatmaps(const std::string& path, std::size_t count) {
    // Opening at the end makes tellg report the file's size, which is why the read below first
    // seeks back to 0.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) throw std::runtime_error("cannot open " + path);
    const auto bytes = static_cast<std::size_t>(file.tellg());
    // Demands the exact size, so a file with swapped or mistyped dimensions is refused whenever
    // their product differs.
    if (bytes != count * sizeof(float)) {
        throw std::runtime_error(path + " holds " + std::to_string(bytes) + " bytes, not the " +
                                 std::to_string(count * sizeof(float)) +
                                 " of the dimensions given");
    }
    std::vector<float> values(count);
    file.seekg(0);
    file.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(bytes));
    if (!file) throw std::runtime_error("cannot read " + path);
    return values;
}

// One Gaussian blob (sigma 2) per keypoint, at a sub-pixel position that differs for each; with
// `combined-target`, channel 3j is keypoint j's blob and 3j + 1, 3j + 2 hold its x and y offset
// maps, (true position - pixel) / valid radius.
std::vector<float> synthetic_heatmaps(const int32_t (&dims)[4], bool combined) {
    const auto [samples, channels, height, width] = dims;
    std::vector<float> values(value_count(dims));
    // The valid radius that decoding with the default factor assumes.
    const float radius =
        static_cast<float>(height) * peakwise::DecodeOptions{}.valid_radius_factor;
    float* value = values.data();
    // With no channels the loop body does not run, so the divisions by `channels` inside it do not
    // meet a zero.
    for (int64_t plane = 0; plane < static_cast<int64_t>(samples) * channels; ++plane) {
        const int64_t channel = plane % channels;
        // Numbers keypoints through the whole batch. With 6 channels, combined plane 10 is channel
        // 4 of sample 1: 10 / 6 * 2 + 4 / 3 = 3, so it belongs to keypoint 3, and its role 4 % 3 =
        // 1 makes it the x offset map.
        const int64_t keypoint = combined ? plane / channels * (channels / 3) + channel / 3 : plane;
        const int64_t role = combined ? channel % 3 : 0;
        // Golden-ratio steps spread the blobs over the plane.
        const double step = static_cast<double>(keypoint + 1);
        // fmod keeps the fraction, which puts the centre between 0 and width - 1. For the first
        // keypoint and a width of 48 that is 47 * 0.618, about 29.05.
        const float cx = static_cast<float>((width - 1) * std::fmod(step * 0.6180339887, 1.0));
        const float cy = static_cast<float>((height - 1) * std::fmod(step * 0.4142135624, 1.0));
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < width; ++x) {
                // Position minus pixel, the sign an offset map needs; the blob squares it, so
                // there the sign is lost. The 8 in its exponent is 2 * sigma^2 for sigma 2.
                const float dx = cx - static_cast<float>(x);
                const float dy = cy - static_cast<float>(y);
                *value++ = role == 1   ? dx / radius
                           : role == 2 ? dy / radius
                                       : std::exp(-(dx * dx + dy * dy) / 8.0f);
            }
        }
    }
    return values;
}

void save_heatmaps(const std::string& path, const std::vector<float>& values) {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(values.data()),
               static_cast<std::streamsize>(values.size() * sizeof(float)));
    // Flushing first brings out errors that buffering would hold back. A failed open ends here
    // too, since the stream is then already in a failed state.
    if (!file.flush()) throw std::runtime_error("cannot write " + path);
}

int run(const Arguments& arguments) {
    const Mode& mode = *arguments.mode;
    const std::vector<float> buffer =
        arguments.heatmaps_file.empty()
            ? synthetic_heatmaps(arguments.dims, mode.target_type == "CombinedTarget")
            : read_heatmaps(arguments.heatmaps_file, value_count(arguments.dims));
    // Saved before decoding, so the file is written even if the core then rejects the options.
    if (!arguments.save_file.empty()) save_heatmaps(arguments.save_file, buffer);

    const auto [samples, channels, height, width] = arguments.dims;
    const peakwise::HeatmapView heatmaps{std::span<const float>(buffer), samples, channels, height,
                                         width};
    // The core takes one center and one scale per sample, so the single pair from the command line
    // is repeated N times.
    const peakwise::CenterScaleList centers(static_cast<std::size_t>(samples), arguments.center);
    const peakwise::CenterScaleList scales(static_cast<std::size_t>(samples), arguments.scale);
    peakwise::DecodeOptions options;
    options.post_process = mode.post_process;
    options.kernel = arguments.kernel;
    options.use_udp = mode.use_udp;
    options.target_type = mode.target_type;
    const auto [preds, maxvals] =
        peakwise::keypoints_from_heatmaps(heatmaps, centers, scales, options);

    // A string_view does not promise a terminating zero, which %s needs, hence the copy into a
    // std::string.
    std::printf("# mode %s: sample keypoint x y score\n", std::string(mode.name).c_str());
    for (int32_t n = 0; n < preds.N; ++n) {
        for (int32_t k = 0; k < preds.K; ++k) {
            // Row-major position of the keypoint. For n = 1, K = 17, k = 3 it is 20, so x and y
            // are at 40 and 41 of preds and the score at 20 of maxvals.
            const std::size_t at = static_cast<std::size_t>(n) * preds.K + k;
            std::printf("%d %d %.9g %.9g %.9g\n", n, k, preds.data[at * 2], preds.data[at * 2 + 1],
                        maxvals.data[at]);
        }
    }
    // A write error on standard output, such as a full disk, may only show at the flush, and it
    // becomes exit status 1.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(parse_arguments(argc, argv));
    } catch (const UsageError& error) {
        std::fprintf(stderr, "decode_buffer: %s\n%s", error.what(), kUsage);
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "decode_buffer: %s\n", error.what());
        return 1;
    }
}
