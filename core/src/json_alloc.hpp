// The heap of JSON values. A converted document is some forty small blocks (the containers,
// their storage, the text objects); on glibc's allocator taking and freeing them cost a third of a
// conversion. So the JSON type gets an allocator of its own, backed by mimalloc where the build
// has it.
//
// A library must never change its host's allocator: mimalloc is loaded privately at first use
// and only its own entry points are called. It is never linked: the shared library defines
// malloc, free and operator new too, and as a needed library of the module its operator new and
// delete would serve every `new` of the module. Loaded with RTLD_LOCAL, none of its definitions
// binds to any code of the process. Where it is absent (a build without it, a
// sanitizer build that must see every block, a machine without the shared library) the blocks
// come from the standard operator new, as before.
#pragma once

#include <atomic>
#include <cstddef>
#include <limits>
#include <new>
#include <type_traits>

namespace quillet {
namespace json_heap {

using AllocFn = void* (*)(std::size_t) noexcept;  // nullptr when out of memory
using FreeFn = void (*)(void*) noexcept;

// The heap's entry points; until the first use they point at stubs that pick the heap, once.
struct Entry {
    std::atomic<AllocFn> alloc;
    std::atomic<FreeFn> free;
};
extern Entry entry;

[[noreturn]] void out_of_memory();
// "mimalloc" or "std": the heap this process's JSON values come from.
const char* name();

}  // namespace json_heap

// The AllocatorType of `Json`: stateless, so every value of the type shares one heap and blocks
// move freely between containers.
template <class T>
class JsonAllocator {
public:
    using value_type = T;
    using is_always_equal = std::true_type;
    using propagate_on_container_move_assignment = std::true_type;

    JsonAllocator() noexcept = default;
    template <class U>
    JsonAllocator(const JsonAllocator<U>&) noexcept {}

    [[nodiscard]] T* allocate(std::size_t n) {
        // Both heaps align to max_align_t, which every JSON container's element type fits.
        static_assert(alignof(T) <= alignof(std::max_align_t));
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        void* p = json_heap::entry.alloc.load(std::memory_order_relaxed)(n * sizeof(T));
        if (!p) json_heap::out_of_memory();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept {
        json_heap::entry.free.load(std::memory_order_relaxed)(p);
    }
};

template <class T, class U>
bool operator==(const JsonAllocator<T>&, const JsonAllocator<U>&) noexcept {
    return true;
}

}  // namespace quillet
