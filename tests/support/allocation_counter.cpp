#include "support/allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

// The replacement pair below allocates with malloc and frees with free; GCC
// cannot see that the two belong together.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

namespace corvalis::test_support {

std::uint64_t allocationCount() noexcept { return allocations.load(std::memory_order_relaxed); }

}  // namespace corvalis::test_support

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
