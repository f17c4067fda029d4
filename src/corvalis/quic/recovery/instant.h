// Time values of the recovery layer.
//
// Recovery code never reads a clock: every operation that needs the time takes
// an `Instant` from its caller. Instants are readings of the continuous
// monotonic clock (CLOCK_BOOTTIME on Linux: it keeps counting while the
// machine sleeps); spans of time are whole nanoseconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace corvalis::quic {

struct ContinuousClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ContinuousClock, duration>;
  static constexpr bool is_steady = true;

  // Reads the clock. Only the I/O shell calls this; protocol code takes `now`.
  static time_point now() noexcept;
};

using Instant = ContinuousClock::time_point;
using Duration = std::chrono::nanoseconds;

// Nanoseconds of a duration as a plain count.
constexpr std::int64_t toNanoseconds(Duration d) noexcept { return d.count(); }

// The latest instant that can be represented.
constexpr Instant latestInstant() noexcept { return Instant::max(); }

}  // namespace corvalis::quic
