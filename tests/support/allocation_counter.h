// Counts the heap allocations of the whole process. A program that compiles
// allocation_counter.cpp in gets the global operator new and delete replaced
// by counting ones (over malloc and free), so it must be a binary of its own.
#pragma once

#include <cstdint>

namespace corvalis::test_support {

/// How many times operator new (single or array) has run in this process so far.
std::uint64_t allocationCount() noexcept;

}  // namespace corvalis::test_support
