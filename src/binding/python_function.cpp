// SPDX-License-Identifier: Apache-2.0
// The Python function keypoints_from_heatmaps: a call through torch's dispatcher, so that
// torch.jit.trace records the operator.
#include "binding/python_function.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <ATen/core/dispatch/Dispatcher.h>
#include <torch/csrc/utils/pybind.h>

#include <peakwise/keypoints_operator.hpp>
#include <peakwise/options.hpp>
#include "binding/tensor_bridge.hpp"

namespace peakwise {
namespace {

// A value converted exactly as T is, but shown in signatures under the annotation users read
// (torch.Tensor rather than the native tensor type, typing.SupportsInt rather than int).
template <typename T, const auto& annotation>
struct Annotated {
    T value;
};

constexpr char kTensor[] = "torch.Tensor";
constexpr char kSupportsInt[] = "typing.SupportsInt";
constexpr char kSupportsFloat[] = "typing.SupportsFloat";
constexpr char kTensorPair[] = "tuple[torch.Tensor, torch.Tensor]";

using TensorArg = Annotated<at::Tensor, kTensor>;
using KernelArg = Annotated<int32_t, kSupportsInt>;
using FactorArg = Annotated<float, kSupportsFloat>;
using TensorPair = Annotated<std::tuple<at::Tensor, at::Tensor>, kTensorPair>;

// Written out, so that __doc__ is the same under every pybind11; the tests hold its first line to
// the one pybind11 generates.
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

const c10::TypedOperatorHandle<OperatorSignature>& keypoints_operator() {
    static const auto handle =
        c10::Dispatcher::singleton()
            .findSchemaOrThrow("peakwise::keypoints_from_heatmaps", "")
            .typed<OperatorSignature>();
    return handle;
}

// Below this many values a call in a mode that does not smooth takes a few microseconds, less than
// handing the interpreter lock to a waiting thread and back: like NumPy below a size, it keeps the
// lock. Measured with bench/server_threads.py, 8 Python threads sending 1 x 17 x 64 x 48 "default"
// make 46k calls/s holding it and 34k releasing it; at 2 x 17 x 64 x 48 releasing gains.
constexpr int64_t kValuesDecodedUnderTheLock = 64 * 1024;

// A symbolic size (a graph capture's fake tensors) releases the lock.
bool decodes_in_microseconds(const at::Tensor& heatmaps, bool unbiased,
                             const std::string& post_process, bool use_udp) {
    const std::optional<int64_t> values = known_size(heatmaps.sym_numel());
    return values && *values < kValuesDecodedUnderTheLock && !unbiased && !use_udp &&
           (post_process == "default" || post_process == "null");
}

TensorPair decode(TensorArg heatmaps, TensorArg center, TensorArg scale, bool unbiased,
                  std::string post_process, KernelArg kernel, FactorArg valid_radius_factor,
                  bool use_udp, std::string target_type) {
    // Other Python threads run while the operator works, as under torch.ops; warnings, errors and
    // the results take the lock back.
    std::optional<pybind11::gil_scoped_release> other_threads_run;
    if (!decodes_in_microseconds(heatmaps.value, unbiased, post_process, use_udp)) {
        other_threads_run.emplace();
    }
    return {keypoints_operator().call(heatmaps.value, center.value, scale.value, unbiased,
                                      post_process, kernel.value, valid_radius_factor.value,
                                      use_udp, target_type)};
}

// Attributed to the Python line that makes the call; under -W error the warning is raised. The
// caller may hold the interpreter lock or not: torch.ops, and the function for all but its
// smallest calls, release it around the operator.
void warn_in_python(const std::string& message) {
    const pybind11::gil_scoped_acquire holding_the_interpreter;
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) {
        throw pybind11::error_already_set();
    }
}

// Where C++ programs and torch.ops.load_library find the operator that the function calls.
std::string operator_library_path() {
    Dl_info info{};
    dladdr(reinterpret_cast<const void*>(&operator_library_version), &info);
    char* absolute = realpath(info.dli_fname, nullptr);
    const std::string path = absolute != nullptr ? absolute : info.dli_fname;
    std::free(absolute);
    return path;
}

}  // namespace
}  // namespace peakwise

namespace pybind11 {
namespace detail {

template <typename T, const auto& annotation>
struct type_caster<peakwise::Annotated<T, annotation>> {
    using Value = peakwise::Annotated<T, annotation>;
    PYBIND11_TYPE_CASTER(Value, const_name(annotation));

    bool load(handle source, bool convert) {
        make_caster<T> inner;
        if (!inner.load(source, convert)) return false;
        value.value = cast_op<T&&>(std::move(inner));
        return true;
    }

    static handle cast(const Value& source, return_value_policy policy, handle parent) {
        return make_caster<T>::cast(source.value, policy, parent);
    }
};

}  // namespace detail
}  // namespace pybind11

int peakwise_define_function(PyObject* module_object) {
    namespace py = pybind11;
    try {
        auto module = py::reinterpret_borrow<py::module_>(module_object);
        module.attr("operator_library") = peakwise::operator_library_path();
        peakwise::set_warning_sink(peakwise::warn_in_python);
        py::options options;
        options.disable_function_signatures();
        const peakwise::DecodeOptions defaults;
        module.def("keypoints_from_heatmaps", &peakwise::decode, peakwise::kFunctionDoc,
                   py::arg("heatmaps"), py::arg("center"), py::arg("scale"),
                   py::arg("unbiased") = defaults.unbiased,
                   py::arg("post_process") = defaults.post_process,
                   py::arg("kernel") = defaults.kernel,
                   py::arg("valid_radius_factor") = defaults.valid_radius_factor,
                   py::arg("use_udp") = defaults.use_udp,
                   py::arg("target_type") = defaults.target_type);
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
