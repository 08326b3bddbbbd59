// Counts the program's operator new calls.
#include "heap_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<uint64_t> g_heapAllocations{0};
}

// Out of line, so that the compiler never pairs malloc() or free() with a new-expression.
__attribute__((noinline)) void* operator new(std::size_t size)
{
    g_heapAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace g7bench {

uint64_t HeapAllocations() { return g_heapAllocations.load(std::memory_order_relaxed); }

}  // namespace g7bench
