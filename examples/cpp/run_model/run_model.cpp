// SPDX-License-Identifier: Apache-2.0
// Loads a TorchScript model that Python saved (a pose network followed by peakwise's decode
// operator, see make_model.py), runs it on an image and prints the keypoints and their scores. A
// libtorch program: the operator comes from the operator library that peakwise::ops links, and no
// Python is in the process, which the program checks before it exits.
//
//   run_model <model.pt> --image <file> <N> <C> <H> <W> [--center <x>,<y>] [--scale <x>,<y>]
//             [--mode <mode> [--kernel <size>]]
//
// --mode and --kernel are passed on to forward, for a model scripted with them as arguments
// (the one make_model.py saves knows default, null, megvii, unbiased, dark-udp and
// combined-target); a traced model has its mode recorded. Prints a header line starting with '#',
// then one line per keypoint: sample, keypoint, x and y in image pixels, and the score, with 9
// significant digits, which give back every float exactly.
#include <torch/script.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: run_model <model.pt> --image <file> <N> <C> <H> <W> [--center <x>,<y>]\n"
    "                 [--scale <x>,<y>] [--mode <mode> [--kernel <size>]]\n"
    "--mode and --kernel go to forward: a model scripted by make_model.py takes the modes\n"
    "default, null, megvii, unbiased, dark-udp and combined-target\n"
    "--image reads N*C*H*W float32 values in this machine's byte order, row-major. One center\n"
    "and scale serve every sample (default 0,0 and 1,1); floats may be decimal or hexadecimal.\n";

struct Arguments {
    std::string model_file;
    std::string image_file;
    int64_t dims[4] = {0, 0, 0, 0};
    float center[2] = {0.0f, 0.0f};
    float scale[2] = {1.0f, 1.0f};
    std::optional<std::string> mode;
    int64_t kernel = 11;
};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

int64_t parse_int(std::string_view text, const char* what) {
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        throw UsageError(std::string(what) + " must be an integer, got '" + std::string(text) +
                         "'");
    }
    return value;
}

void parse_pair(const std::string& text, const char* what, float (&pair)[2]) {
    const auto comma = text.find(',');
    char* end = nullptr;
    if (comma != std::string::npos) {
        pair[0] = std::strtof(text.substr(0, comma).c_str(), &end);
        if (comma > 0 && *end == '\0') {
            const std::string second = text.substr(comma + 1);
            pair[1] = std::strtof(second.c_str(), &end);
            if (!second.empty() && *end == '\0') return;
        }
    }
    throw UsageError(std::string(what) + " must be <x>,<y>, got '" + text + "'");
}

Arguments parse_arguments(int argc, char** argv) {
    if (argc < 2) throw UsageError("no model given");
    Arguments arguments;
    arguments.model_file = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string_view option = argv[i];
        const int values = option == "--image" ? 5 : 1;
        if (i + values >= argc) {
            throw UsageError("option " + std::string(option) + " lacks a value");
        }
        if (option == "--image") {
            arguments.image_file = argv[++i];
            const char* names[] = {"N", "C", "H", "W"};
            for (int d = 0; d < 4; ++d) {
                arguments.dims[d] = parse_int(argv[++i], names[d]);
                if (arguments.dims[d] < 0) throw UsageError(std::string(names[d]) + " is negative");
            }
        } else if (option == "--center") {
            parse_pair(argv[++i], "center", arguments.center);
        } else if (option == "--scale") {
            parse_pair(argv[++i], "scale", arguments.scale);
        } else if (option == "--kernel") {
            arguments.kernel = parse_int(argv[++i], "kernel");
        } else if (option == "--mode") {
            arguments.mode = argv[++i];
        } else {
            throw UsageError("unknown option '" + std::string(option) + "'");
        }
    }
    if (arguments.image_file.empty()) throw UsageError("give --image");
    return arguments;
}

torch::Tensor read_image(const Arguments& arguments) {
    const torch::Tensor image = torch::empty(
        {arguments.dims[0], arguments.dims[1], arguments.dims[2], arguments.dims[3]});
    const auto wanted = static_cast<std::size_t>(image.numel()) * sizeof(float);
    std::ifstream file(arguments.image_file, std::ios::binary | std::ios::ate);
    if (!file) throw std::runtime_error("cannot open " + arguments.image_file);
    const auto bytes = static_cast<std::size_t>(file.tellg());
    if (bytes != wanted) {
        throw std::runtime_error(arguments.image_file + " holds " + std::to_string(bytes) +
                                 " bytes, not the " + std::to_string(wanted) +
                                 " of the dimensions given");
    }
    file.seekg(0);
    file.read(reinterpret_cast<char*>(image.data_ptr<float>()),
              static_cast<std::streamsize>(bytes));
    if (!file) throw std::runtime_error("cannot read " + arguments.image_file);
    return image;
}

// The first library of the interpreter's that the process maps, if any.
std::optional<std::string> mapped_libpython() {
    std::ifstream maps("/proc/self/maps");
    if (!maps) throw std::runtime_error("cannot read /proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const auto slash = line.rfind('/');
        if (slash != std::string::npos && line.compare(slash + 1, 9, "libpython") == 0) {
            return line.substr(line.find('/'));
        }
    }
    return std::nullopt;
}

int run(const Arguments& arguments) {
    torch::jit::Module model = torch::jit::load(arguments.model_file);
    model.eval();
    const torch::Tensor image = read_image(arguments);
    const int64_t samples = arguments.dims[0];
    const torch::Tensor center =
        torch::tensor({arguments.center[0], arguments.center[1]}).expand({samples, 2});
    const torch::Tensor scale =
        torch::tensor({arguments.scale[0], arguments.scale[1]}).expand({samples, 2});
    std::vector<torch::jit::IValue> inputs{image, center, scale};
    if (arguments.mode) {
        inputs.emplace_back(*arguments.mode);
        inputs.emplace_back(arguments.kernel);
    }

    c10::InferenceMode inference;
    const auto results = model.forward(inputs).toTuple();
    const torch::Tensor preds = results->elements().at(0).toTensor().contiguous();
    const torch::Tensor maxvals = results->elements().at(1).toTensor().contiguous();
    if (const auto libpython = mapped_libpython()) {
        throw std::runtime_error("the interpreter's library is mapped: " + *libpython);
    }

    const auto xy = preds.accessor<float, 3>();
    const auto scores = maxvals.accessor<float, 3>();
    std::printf("# %s: sample keypoint x y score\n", arguments.model_file.c_str());
    for (int64_t n = 0; n < xy.size(0); ++n) {
        for (int64_t k = 0; k < xy.size(1); ++k) {
            std::printf("%lld %lld %.9g %.9g %.9g\n", static_cast<long long>(n),
                        static_cast<long long>(k), xy[n][k][0], xy[n][k][1], scores[n][k][0]);
        }
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(parse_arguments(argc, argv));
    } catch (const UsageError& error) {
        std::fprintf(stderr, "run_model: %s\n%s", error.what(), kUsage);
        return 2;
    } catch (const c10::Error& error) {
        // torch's errors: the message, without the C++ backtrace that what() appends.
        std::fprintf(stderr, "run_model: %s\n", error.what_without_backtrace());
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "run_model: %s\n", error.what());
        return 1;
    }
}
