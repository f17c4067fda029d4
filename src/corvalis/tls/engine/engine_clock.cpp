/*
 * Reads the system clock as a double count of seconds, so 1500 ms past the epoch gives 1.5.
 */
#include "corvalis/tls/engine/engine_clock.h"

#include <chrono>

namespace corvalis::tls {

double systemWallClockNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace corvalis::tls
