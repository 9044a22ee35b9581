// operator new replaced for the test program, so that a test can have one
// chosen allocation fail. Kept in a file of its own so that no caller sees
// its body.

#include "allocation_failure.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace
{

// SIZE_MAX: none.
std::atomic<size_t> failing{SIZE_MAX};

} // namespace

void qgtest::failNextAllocationOf(size_t size)
{
    failing = size;
}

void* operator new(std::size_t size)
{
    size_t armed = size;
    if (failing.load(std::memory_order_relaxed) == size &&
        failing.compare_exchange_strong(armed, SIZE_MAX))
        throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
