#pragma once
// Time as the engine sees it. Deadlines and the anti-replay window run on the network stack's
// one monotonic clock (corvalis::Instant, read by the caller and handed in as `now`); wall-clock
// seconds (fractional, since the Unix epoch) only date tickets, as a ticket's lifetime and age
// are wall-clock quantities. The wall clock comes in through a replaceable function so that tests
// and hosts decide what "now" is.
#include <functional>

#include "corvalis/common/clock.h"

namespace corvalis::tls {

using WallClock = std::function<double()>;

double systemWallClockNow();

}  // namespace corvalis::tls
