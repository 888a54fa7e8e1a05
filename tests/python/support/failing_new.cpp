// SPDX-License-Identifier: Apache-2.0
// Fault injection for the Python tests, preloaded into an interpreter of its own: every operator
// new called from the code of the library named by PEAKWISE_FAILING_NEW_IN (a file name, such as
// libpeakwise_python.so) throws std::bad_alloc, as when memory runs out there; every other caller
// allocates as usual.
#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// _dl_find_object, unlike dladdr, does not scan symbol tables: it stays cheap for the millions of
// allocations of an interpreter importing torch.
bool called_from_failing_library(void* caller) {
    static const char* const failing = std::getenv("PEAKWISE_FAILING_NEW_IN");
    if (failing == nullptr) return false;
    dl_find_object found{};
    if (_dl_find_object(caller, &found) != 0 || found.dlfo_link_map == nullptr) return false;
    const char* name = found.dlfo_link_map->l_name;
    if (name == nullptr) return false;
    const char* slash = std::strrchr(name, '/');
    return std::strcmp(slash == nullptr ? name : slash + 1, failing) == 0;
}

void* allocate(std::size_t size) {
    for (;;) {
        if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

}  // namespace

void* operator new(std::size_t size) {
    if (called_from_failing_library(__builtin_return_address(0))) throw std::bad_alloc();
    return allocate(size);
}

void* operator new[](std::size_t size) {
    if (called_from_failing_library(__builtin_return_address(0))) throw std::bad_alloc();
    return allocate(size);
}
