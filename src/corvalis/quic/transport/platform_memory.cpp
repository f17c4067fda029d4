/*
 * Picks the allocator's release call at compile time and discards its result, so callers never
 * learn whether memory was returned.
 */
#include "corvalis/quic/transport/platform_memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#elif defined(__APPLE__)
#include <malloc/malloc.h>
#endif

namespace corvalis::quic {

void returnFreeMemoryToSystem() noexcept {
#if defined(__GLIBC__)
    (void)malloc_trim(0);
#elif defined(__APPLE__)
    (void)malloc_zone_pressure_relief(nullptr, 0);
#endif
}

}  // namespace corvalis::quic
