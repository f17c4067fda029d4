#pragma once
// Giving the C library's free heap memory back to the system, where the platform's allocator
// keeps it otherwise (a server after a burst of short-lived connections).

namespace corvalis::quic {

/// Returns free heap pages to the system: glibc's malloc_trim, the default zone's pressure relief
/// on macOS, nothing elsewhere. It walks the heap, so it is for rare moments, not per packet.
void returnFreeMemoryToSystem() noexcept;

}  // namespace corvalis::quic
