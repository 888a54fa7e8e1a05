// The Python module peakwise.
//
// Its initialisation checks the interpreter version first (PYBIND11_MODULE does), and only then
// loads the tensor bridge library beside it, which registers the one function. The bridge links
// torch's Python library, which is built for one interpreter version: linked into this module
// directly, it would fail to load under another version before the check could say why.
#include <dlfcn.h>

#include <string>

#include <pybind11/pybind11.h>

namespace {

constexpr const char* kModuleDoc =
    "Peakwise: a high-performance PyTorch extension for decoding 2D heatmaps into precise "
    "keypoint coordinates.";

constexpr const char* kBridgeFile = "libpeakwise_bridge.so";

std::string bridge_path() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&bridge_path), &info) == 0 || info.dli_fname == nullptr) {
        throw pybind11::import_error("peakwise: cannot find where the module was loaded from");
    }
    const std::string module_file = info.dli_fname;
    const std::string::size_type slash = module_file.rfind('/');
    return (slash == std::string::npos ? std::string(".") : module_file.substr(0, slash)) + "/" +
           kBridgeFile;
}

}  // namespace

PYBIND11_MODULE(peakwise, module) {
    module.doc() = kModuleDoc;
    const std::string path = bridge_path();
    // Kept loaded for the life of the process: the registered function lives in it.
    void* bridge = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (bridge == nullptr) {
        throw pybind11::import_error("peakwise: cannot load " + path + ": " + dlerror());
    }
    using Register = int (*)(PyObject*);
    const auto register_function = reinterpret_cast<Register>(dlsym(bridge, "peakwise_register"));
    if (register_function == nullptr) {
        throw pybind11::import_error("peakwise: " + path + " does not register the function");
    }
    if (register_function(module.ptr()) != 0) throw pybind11::error_already_set();
}
