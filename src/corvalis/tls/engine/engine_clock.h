#pragma once
// Time as the engine reads it: wall-clock seconds (fractional, since the Unix epoch) and
// instants of a monotonic clock. Both come in through replaceable functions so that tests
// and hosts decide what "now" is.
#include <chrono>
#include <functional>

namespace corvalis::tls {

using WallClock = std::function<double()>;
/// Instants of a monotonic clock, as a duration since an arbitrary origin.
using MonotonicInstant = std::chrono::nanoseconds;
using MonotonicClock = std::function<MonotonicInstant()>;

double systemWallClockNow();
MonotonicInstant systemMonotonicNow();

}  // namespace corvalis::tls
