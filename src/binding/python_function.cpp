// SPDX-License-Identifier: Apache-2.0
// The Python function keypoints_from_heatmaps: a call through torch's dispatcher, so that
// torch.jit.trace records the operator.
#include "binding/python_function.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <ATen/core/dispatch/Dispatcher.h>
#include <torch/csrc/utils/pybind.h>

#include <peakwise/keypoints_operator.hpp>
#include <peakwise/options.hpp>
#include "binding/known_size.hpp"

namespace py = pybind11;

namespace peakwise {
namespace {

// Written out, so that __doc__ is the same under every pybind11. Its first line, the signature, is
// also what every TypeError of the function shows.
constexpr const char* kFunctionDoc =
    "keypoints_from_heatmaps(heatmaps: torch.Tensor, center: torch.Tensor, scale: torch.Tensor, "
    "unbiased: bool = False, post_process: str = 'default', kernel: typing.SupportsInt = 11, "
    "valid_radius_factor: typing.SupportsFloat = 0.0546875, use_udp: bool = False, "
    "target_type: str = 'GaussianHeatmap') -> tuple[torch.Tensor, torch.Tensor]\n"
    "\n"
    "Decode heatmaps to keypoints using sub-pixel refinement.\n"
    "\n"
    "Args:\n"
    "    heatmaps (torch.Tensor): A 4D float32 tensor of shape [Batch, Keypoints, Height, Width].\n"
    "    center (torch.Tensor): A 2D float32 tensor of shape [Batch, 2] containing center "
    "coordinates.\n"
    "    scale (torch.Tensor): A 2D float32 tensor of shape [Batch, 2] containing scale values.\n"
    "    unbiased (bool, optional): Whether to use unbiased decoding. Defaults to False.\n"
    "    post_process (str, optional): Post-processing method (\"default\", \"unbiased\", "
    "\"megvii\"). Defaults to \"default\".\n"
    "    kernel (int, optional): Gaussian blur kernel size. Must be odd. Defaults to 11.\n"
    "    valid_radius_factor (float, optional): Valid radius factor for UDP. Defaults to "
    "0.0546875.\n"
    "    use_udp (bool, optional): Whether to use UDP (Unbiased Data Processing). Defaults to "
    "False.\n"
    "    target_type (str, optional): Target type (\"GaussianHeatmap\", \"CombinedTarget\"). "
    "Defaults to \"GaussianHeatmap\".\n"
    "\n"
    "Returns:\n"
    "    tuple[torch.Tensor, torch.Tensor]: A tuple containing:\n"
    "        - preds: A 3D tensor of shape [Batch, Keypoints, 2] with the predicted (x, y) "
    "coordinates.\n"
    "        - maxvals: A 3D tensor of shape [Batch, Keypoints, 1] with the peak confidence "
    "scores.\n";

using OperatorSignature = std::tuple<at::Tensor, at::Tensor>(
    const at::Tensor&, const at::Tensor&, const at::Tensor&, bool, c10::string_view, int64_t,
    double, bool, c10::string_view);

// Looks the operator up on the first call and keeps the handle, so later calls skip the search by
// name. If the lookup throws, the static stays uninitialised and the next call tries again. The
// template argument has to agree with the registered schema, so a change to the operator's
// arguments must be made in OperatorSignature too.
const c10::TypedOperatorHandle<OperatorSignature>& keypoints_operator() {
    static const auto handle =
        c10::Dispatcher::singleton()
            .findSchemaOrThrow("peakwise::keypoints_from_heatmaps", "")
            .typed<OperatorSignature>();
    return handle;
}

std::string_view signature() {
    const std::string_view doc = kFunctionDoc;
    return doc.substr(0, doc.find('\n'));
}

// The parameters in call order, and what each accepts in the words of the TypeError; the first
// three, the tensors, are required.
struct Parameter {
    const char* name;
    const char* accepts;
};
constexpr const char* kTensor = "a torch.Tensor";
constexpr std::array<Parameter, 9> kParameters{{
    {"heatmaps", kTensor},
    {"center", kTensor},
    {"scale", kTensor},
    {"unbiased", "a bool"},
    {"post_process", "a str"},
    {"kernel", "an integer in the int32 range"},
    {"valid_radius_factor", "a real number"},
    {"use_udp", "a bool"},
    {"target_type", "a str"},
}};
constexpr std::size_t kRequired = 3;
enum Position : std::size_t {
    kHeatmaps, kCenter, kScale, kUnbiased, kPostProcess, kKernel, kValidRadiusFactor, kUseUdp,
    kTargetType
};

// The fault, then the signature: never an argument's value, whose repr can run to hundreds of
// lines (pybind11's own message prints them all).
[[noreturn]] void refuse(const std::string& fault) {
    throw py::type_error("keypoints_from_heatmaps(): " + fault + "\nSignature: " +
                         std::string(signature()));
}

std::string type_name(py::handle value) {
    if (value.is_none()) return "None";
    const py::handle type = py::type::handle_of(value);
    const std::string module = py::str(type.attr("__module__"));
    const std::string name = py::str(type.attr("__qualname__"));
    return module == "builtins" ? name : module + "." + name;
}

// The arguments by position, bound as Python binds them; a parameter not given is a null handle.
using Arguments = std::array<py::handle, kParameters.size()>;

Arguments bound(const py::args& positional, const py::kwargs& keywords) {
    Arguments given{};
    if (positional.size() > given.size()) {
        refuse("takes at most " + std::to_string(given.size()) + " arguments (" +
               std::to_string(positional.size()) + " given)");
    }
    std::copy(positional.begin(), positional.end(), given.begin());
    for (const auto& [key, value] : keywords) {
        const std::string name = py::str(key);
        const auto* parameter = std::find_if(kParameters.begin(), kParameters.end(),
                                             [&](const Parameter& p) { return name == p.name; });
        if (parameter == kParameters.end()) {
            refuse("got an unexpected keyword argument '" + name + "'");
        }
        py::handle& slot = given[parameter - kParameters.begin()];
        if (slot) refuse("got multiple values for argument '" + name + "'");
        slot = value;
    }
    std::string missing;
    int missing_count = 0;
    for (std::size_t i = 0; i < kRequired; ++i) {
        if (given[i]) continue;
        missing += (missing_count++ == 0 ? " '" : ", '") + std::string(kParameters[i].name) + "'";
    }
    if (missing_count > 0) {
        refuse((missing_count == 1 ? "missing required argument" : "missing required arguments") +
               missing);
    }
    return given;
}

// pybind11's conversion of T, with conversions allowed, as a bound parameter of type T gets it;
// `fallback` where the argument is not given.
template <typename T>
T converted(const Arguments& given, Position position, T fallback = {}) {
    const py::handle value = given[position];
    if (!value) return fallback;
    try {
        return py::cast<T>(value);
    } catch (const py::cast_error&) {
        const Parameter& parameter = kParameters[position];
        const std::string got = type_name(value);
        refuse(std::string(parameter.name) + " must be " + parameter.accepts + ", got " + got +
               (std::string_view(parameter.accepts) == kTensor && got == "numpy.ndarray"
                    ? "; convert it with torch.from_numpy(array)"
                    : ""));
    }
}

// Below this many values a call in a mode that does not smooth is shorter than handing the
// interpreter lock to a waiting thread and back: like NumPy below a size, it keeps the lock.
constexpr int64_t kValuesDecodedUnderTheLock = 64 * 1024;

// A symbolic size (a graph capture's fake tensors) releases the lock.
bool decodes_in_microseconds(const at::Tensor& heatmaps, bool unbiased,
                             const std::string& post_process, bool use_udp) {
    const std::optional<int64_t> values = known_size(heatmaps.sym_numel());
    return values && *values < kValuesDecodedUnderTheLock && !unbiased && !use_udp &&
           (post_process == "default" || post_process == "null");
}

std::tuple<at::Tensor, at::Tensor> decode(const py::args& positional, const py::kwargs& keywords) {
    const Arguments given = bound(positional, keywords);
    const DecodeOptions defaults;
    const auto heatmaps = converted<at::Tensor>(given, kHeatmaps);
    const auto center = converted<at::Tensor>(given, kCenter);
    const auto scale = converted<at::Tensor>(given, kScale);
    const auto unbiased = converted(given, kUnbiased, defaults.unbiased);
    const auto post_process = converted(given, kPostProcess, defaults.post_process);
    const auto kernel = converted(given, kKernel, defaults.kernel);
    const auto valid_radius_factor =
        converted(given, kValidRadiusFactor, defaults.valid_radius_factor);
    const auto use_udp = converted(given, kUseUdp, defaults.use_udp);
    const auto target_type = converted(given, kTargetType, defaults.target_type);
    // Other Python threads run while the operator works, as under torch.ops; warnings, errors and
    // the results take the lock back.
    std::optional<py::gil_scoped_release> other_threads_run;
    if (!decodes_in_microseconds(heatmaps, unbiased, post_process, use_udp)) {
        other_threads_run.emplace();
    }
    return keypoints_operator().call(heatmaps, center, scale, unbiased, post_process, kernel,
                                     valid_radius_factor, use_udp, target_type);
}

// Attributed to the Python line that makes the call; under -W error the warning is raised. The
// caller may hold the interpreter lock or not: torch.ops, and the function for all but its
// smallest calls, release it around the operator.
void warn_in_python(const std::string& message) {
    const py::gil_scoped_acquire holding_the_interpreter;
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) {
        throw py::error_already_set();
    }
}

// Where C++ programs and torch.ops.load_library find the operator that the function calls.
std::string operator_library_path() {
    // The address of a function from the operator's library tells dladdr which loaded file to
    // name.
    Dl_info info{};
    dladdr(reinterpret_cast<const void*>(&operator_library_version), &info);
    // Given a null buffer, realpath allocates the result with malloc, hence the free below, after
    // the string has taken its copy. On failure it returns null: the path then stays as the loader
    // knows it, and free does nothing.
    char* absolute = realpath(info.dli_fname, nullptr);
    const std::string path = absolute != nullptr ? absolute : info.dli_fname;
    std::free(absolute);
    return path;
}

}  // namespace
}  // namespace peakwise

int peakwise_define_function(PyObject* module_object) {
    try {
        auto module = py::reinterpret_borrow<py::module_>(module_object);
        module.attr("operator_library") = peakwise::operator_library_path();
        peakwise::set_warning_sink(peakwise::warn_in_python);
        py::options options;
        options.disable_function_signatures();
        // Positions and keywords are bound in decode, so that no TypeError prints a value.
        module.def("keypoints_from_heatmaps", &peakwise::decode, peakwise::kFunctionDoc);
        // def ignores PyModule_AddObject's failure (out of memory growing the module's
        // dictionary) and leaves its error set.
        if (PyErr_Occurred() != nullptr) throw py::error_already_set();
        return 0;
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_ImportError, error.what());
    }
    return -1;
}
