// The Python module peakwise.
//
// Its initialisation checks the interpreter version first (PYBIND11_MODULE does), and only then
// loads the tensor bridge library beside it, which must come from the same build and registers
// the one function; the bridge links the operator library beside it, which must come from the
// same build too. The bridge links torch's Python library, which is built for one interpreter
// version: linked into this module directly, it would fail to load under another version before
// the check could say why.
#include <dlfcn.h>

#include <cstring>
#include <string>

#include <pybind11/pybind11.h>

#include "binding/build_identity.hpp"

namespace {

constexpr const char* kModuleDoc =
    "Peakwise: a high-performance PyTorch extension for decoding 2D heatmaps into precise "
    "keypoint coordinates.";

constexpr const char* kBridgeFile = "libpeakwise_bridge.so";

std::string module_path() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&module_path), &info) == 0 || info.dli_fname == nullptr) {
        throw pybind11::import_error("peakwise: cannot find where the module was loaded from");
    }
    return info.dli_fname;
}

std::string bridge_path(const std::string& module_file) {
    const std::string::size_type slash = module_file.rfind('/');
    return (slash == std::string::npos ? std::string(".") : module_file.substr(0, slash)) + "/" +
           kBridgeFile;
}

// A library left from another build (a stale copy beside a rebuilt module, or one found first on
// LD_LIBRARY_PATH) may load and even register, with other code or another torch behind it: only
// the module's own build is taken. `identity_symbol` names the library's identity function, which
// the bridge's handle finds in the bridge or in the operator library it links.
void check_build_identity(void* bridge, const char* identity_symbol, const std::string& module_file,
                          const char* library_role, const std::string& fallback_path) {
    using Identity = const char* (*)();
    const auto identity_of = reinterpret_cast<Identity>(dlsym(bridge, identity_symbol));
    const char* library_identity = identity_of == nullptr ? nullptr : identity_of();
    if (library_identity != nullptr &&
        std::strcmp(library_identity, PEAKWISE_BUILD_IDENTITY) == 0) {
        return;
    }
    Dl_info info{};
    const std::string path =
        identity_of != nullptr &&
                dladdr(reinterpret_cast<void*>(identity_of), &info) != 0 && info.dli_fname
            ? std::string(info.dli_fname)
            : fallback_path;
    throw pybind11::import_error(
        std::string("peakwise: the module and its ") + library_role +
        " come from different builds: " + module_file + " is " + PEAKWISE_BUILD_IDENTITY + ", " +
        path + " is " +
        (library_identity == nullptr ? std::string("of no known build") : library_identity) +
        "; rebuild or reinstall the two together");
}

void define_module(pybind11::module_& module) {
    module.doc() = kModuleDoc;
    const std::string module_file = module_path();
    const std::string path = bridge_path(module_file);
    // Kept loaded for the life of the process: the registered function lives in it.
    void* bridge = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (bridge == nullptr) {
        throw pybind11::import_error("peakwise: cannot load " + path + ": " + dlerror());
    }
    check_build_identity(bridge, "peakwise_build_identity", module_file, "tensor library", path);
    check_build_identity(bridge, "peakwise_operator_build_identity", module_file,
                         "operator library", path);
    using Register = int (*)(PyObject*);
    const auto register_function = reinterpret_cast<Register>(dlsym(bridge, "peakwise_register"));
    if (register_function == nullptr) {
        throw pybind11::import_error("peakwise: " + path + " does not register the function");
    }
    if (register_function(module.ptr()) != 0) throw pybind11::error_already_set();
}

}  // namespace

#if PYBIND11_VERSION_MAJOR >= 3
namespace {

// pybind11 3's module-creation slot reads its module cache outside any try block: running out of
// memory there would end the interpreter instead of failing the import. It runs inside one here.
PyObject* create_module(PyObject* module_spec, PyModuleDef* definition) {
    try {
        return pybind11::detail::cached_create_module(module_spec, definition);
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return nullptr;
}

}  // namespace

// PYBIND11_MODULE's entry point, with the creation slot above in place of pybind11's own.
static int pybind11_exec_peakwise(PyObject*);
PYBIND11_PLUGIN_IMPL(peakwise) {
    PYBIND11_CHECK_PYTHON_VERSION
    try {
        pybind11::detail::ensure_internals();
        namespace detail = pybind11::detail;
        static detail::slots_array slots = [] {
            detail::slots_array made = detail::init_slots(&pybind11_exec_peakwise);
            for (PyModuleDef_Slot& slot : made) {
                if (slot.slot == Py_mod_create) {
                    slot.value = reinterpret_cast<void*>(&create_module);
                }
            }
            return made;
        }();
        static PyModuleDef definition{PyModuleDef_HEAD_INIT, "peakwise", nullptr, 0, nullptr,
                                      slots.data(), nullptr, nullptr, nullptr};
        return PyModuleDef_Init(&definition);
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return nullptr;
}
PYBIND11_MODULE_EXEC(peakwise, module) { define_module(module); }
#else
// pybind11 2's PYBIND11_MODULE makes its internals and the module object before its try block:
// running out of memory there would end the interpreter instead of failing the import. This is
// that macro with all of it inside.
PYBIND11_PLUGIN_IMPL(peakwise) {
    PYBIND11_CHECK_PYTHON_VERSION
    try {
        PYBIND11_ENSURE_INTERNALS_READY
        static pybind11::module_::module_def definition;
        auto module = pybind11::module_::create_extension_module("peakwise", nullptr, &definition);
        define_module(module);
        return module.ptr();
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
}
#endif
