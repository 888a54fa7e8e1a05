// SPDX-License-Identifier: Apache-2.0
// The Python module peakwise. It links no torch: torch's Python library is built for one
// interpreter version, and linked here it would fail to load under another before the version
// check below could raise ImportError saying why.
#include <dlfcn.h>

#include <string>

#include <pybind11/pybind11.h>

#include "binding/python_function.hpp"

namespace {

// The libraries lie in peakwise.libs/ beside this module's file.
std::string python_library_path() {
    Dl_info info{};
    dladdr(reinterpret_cast<void*>(&python_library_path), &info);
    const std::string module_file = info.dli_fname;
    return module_file.substr(0, module_file.rfind('/') + 1) +
           "peakwise.libs/libpeakwise_python.so";
}

// The libraries link the torch they were built with; under another one loading them fails with an
// undefined symbol, which names neither torch.
void check_torch_version() {
    const std::string running =
        pybind11::str(pybind11::module_::import("torch").attr("__version__"));
    if (running != PEAKWISE_TORCH_VERSION) {
        throw pybind11::import_error(
            std::string("peakwise was built for torch ") + PEAKWISE_TORCH_VERSION +
            ", but torch " + running + " is running: install torch " + PEAKWISE_TORCH_VERSION +
            ", or build peakwise again under this torch (pip install . or make build)");
    }
}

}  // namespace

// PYBIND11_MODULE checks the interpreter version before this body runs.
PYBIND11_MODULE(peakwise, module) {
    module.doc() =
        "Peakwise: a high-performance PyTorch extension for decoding 2D heatmaps into precise "
        "keypoint coordinates.";
    module.attr("__version__") = PEAKWISE_VERSION;
    check_torch_version();
    const std::string path = python_library_path();
    // The one dlopen, after the version checks; never closed, as the function lives in it.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        throw pybind11::import_error("peakwise: cannot load " + path + ": " + dlerror());
    }
    void* const symbol = dlsym(library, "peakwise_define_function");
    if (symbol == nullptr) {
        throw pybind11::import_error("peakwise: " + path +
                                     " has no function peakwise_define_function: " + dlerror());
    }
    const auto define_function = reinterpret_cast<decltype(&peakwise_define_function)>(symbol);
    if (define_function(module.ptr()) != 0) throw pybind11::error_already_set();
}
