#include "corvalis/tls/engine/engine_clock.h"

#include <time.h>

namespace corvalis::tls {

double systemWallClockNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

MonotonicInstant systemMonotonicNow() {
    // CLOCK_BOOTTIME keeps counting while the machine sleeps.
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace corvalis::tls
