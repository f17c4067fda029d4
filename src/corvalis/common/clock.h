// The one notion of time in the network stack.
//
// Protocol code never reads a clock: every operation that needs the time takes
// an `Instant` from its caller. Instants are readings of the continuous
// monotonic clock (CLOCK_BOOTTIME on Linux: it keeps counting while the
// machine sleeps); spans of time are whole nanoseconds. The I/O shell reads
// the time through a `Clock`, so tests can drive it with a `ManualClock`.
#pragma once

#include <chrono>
#include <cstdint>

namespace corvalis {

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

// Where the I/O shell reads "now".
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const noexcept = 0;
};

// The machine's continuous monotonic clock.
class SystemClock final : public Clock {
 public:
  Instant now() const noexcept override { return ContinuousClock::now(); }
  // One shared instance; the clock has no state.
  static const SystemClock& instance() noexcept;
};

// A clock that moves only when told to (tests, simulations).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Instant start = Instant(Duration(1'000'000'000))) noexcept : now_(start) {}
  Instant now() const noexcept override { return now_; }
  void set(Instant t) noexcept { now_ = t; }
  void advance(Duration d) noexcept { now_ += d; }

 private:
  Instant now_;
};

}  // namespace corvalis
