#include "corvalis/common/clock.h"

#include <time.h>

namespace corvalis {

ContinuousClock::time_point ContinuousClock::now() noexcept {
  timespec ts{};
#ifdef CLOCK_BOOTTIME
  clock_gettime(CLOCK_BOOTTIME, &ts);
#else
  clock_gettime(CLOCK_MONOTONIC, &ts);
#endif
  return time_point(duration(static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec));
}

const SystemClock& SystemClock::instance() noexcept {
  // Never destroyed: an event loop may still read it while the program ends.
  static const SystemClock& clock = *new SystemClock();
  return clock;
}

}  // namespace corvalis
