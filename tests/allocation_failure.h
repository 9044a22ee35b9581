#pragma once

#include <cstddef>

namespace qgtest
{

// Makes the next allocation of exactly `size` bytes through operator new throw
// std::bad_alloc, as when memory runs out; once only. For forked children: the
// replacement operator new is the whole test program's.
void failNextAllocationOf(size_t size);

} // namespace qgtest
