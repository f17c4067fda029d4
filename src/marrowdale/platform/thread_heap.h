#pragma once

#include <cstddef>

namespace marrowdale::platform {

// Makes the calling thread's heap ready to grow to about `bytes` without a system call per
// page. glibc grows a thread's heap one page per mprotect as it is used, and each call
// holds the address-space lock that every other thread's page faults and mappings wait
// for; a thread about to allocate megabytes in small pieces (a database engine being made)
// pays that thousands of times. This grows the heap once, in a few large steps, and gives
// the pages back at once (they were never written but for a few headers): later growth up
// to that size is then free of calls. Nothing stays resident. Does nothing elsewhere than
// on glibc.
void reserveThreadHeap(std::size_t bytes);

} // namespace marrowdale::platform
