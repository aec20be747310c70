#include "json_alloc.hpp"

#include <new>
#include <type_traits>

#if QUILLET_JSON_HEAP_MIMALLOC
#include <dlfcn.h>
#include <mimalloc.h>
#endif

namespace quillet::json_heap {
namespace {

void* std_alloc(std::size_t bytes) noexcept { return ::operator new(bytes, std::nothrow); }
void std_free(void* p) noexcept { ::operator delete(p); }

const char* chosen = nullptr;

// Picks the heap once; every entry point is stored before `pick` returns, and a thread that
// still sees a stub only passes through it.
void pick() noexcept {
    static const bool picked = [] {
        AllocFn alloc = &std_alloc;
        FreeFn release = &std_free;
        chosen = "std";
#if QUILLET_JSON_HEAP_MIMALLOC
        // RTLD_LOCAL: the library's own malloc, free and operator new stay out of the global
        // scope, so nothing else ever binds to them; NODELETE: values may outlive any handle.
        if (void* lib = dlopen(QUILLET_MIMALLOC_SONAME, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {
            static_assert(std::is_same_v<decltype(&mi_malloc), AllocFn>);
            static_assert(std::is_same_v<decltype(&mi_free), FreeFn>);
            auto a = reinterpret_cast<AllocFn>(dlsym(lib, "mi_malloc"));
            auto f = reinterpret_cast<FreeFn>(dlsym(lib, "mi_free"));
            if (a && f) {
                alloc = a;
                release = f;
                chosen = "mimalloc";
            }
        }
#endif
        entry.free.store(release, std::memory_order_relaxed);
        entry.alloc.store(alloc, std::memory_order_relaxed);
        return true;
    }();
    (void)picked;
}

void* first_alloc(std::size_t bytes) noexcept {
    pick();
    return entry.alloc.load(std::memory_order_relaxed)(bytes);
}

void first_free(void* p) noexcept {
    pick();
    entry.free.load(std::memory_order_relaxed)(p);
}

}  // namespace

constinit Entry entry{&first_alloc, &first_free};

void out_of_memory() { throw std::bad_alloc(); }

const char* name() {
    pick();
    return chosen;
}

}  // namespace quillet::json_heap
