// A span of time as a signed count of nanoseconds, with checked arithmetic.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "corvalis/quic/recovery/instant.h"

namespace corvalis::quic {

namespace detail {
[[noreturn]] inline void fastDurationOverflow() noexcept { std::abort(); }
}  // namespace detail

// Overflow, division by zero and the other unrepresentable results are caller
// errors: they stop the program instead of wrapping or saturating.
struct FastDuration {
  std::int64_t nanoseconds = 0;

  constexpr FastDuration() noexcept = default;
  constexpr explicit FastDuration(std::int64_t ns) noexcept : nanoseconds(ns) {}

  // From any chrono duration: whole seconds plus the sub-second part in
  // nanoseconds, truncated toward zero.
  template <class Rep, class Period>
  static FastDuration from(std::chrono::duration<Rep, Period> d) noexcept {
    if constexpr (std::is_floating_point_v<Rep>) {
      const long double ns = std::chrono::duration<long double, std::nano>(d).count();
      const long double t = std::trunc(ns);
      if (!(t >= -9223372036854775808.0L && t < 9223372036854775808.0L)) detail::fastDurationOverflow();
      return FastDuration(static_cast<std::int64_t>(t));
    } else {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
      const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
      std::int64_t total = 0;
      if (__builtin_mul_overflow(static_cast<std::int64_t>(secs.count()), std::int64_t{1'000'000'000}, &total) ||
          __builtin_add_overflow(total, static_cast<std::int64_t>(rest.count()), &total)) {
        detail::fastDurationOverflow();
      }
      return FastDuration(total);
    }
  }

  static constexpr FastDuration zero() noexcept { return FastDuration(0); }

  Duration duration() const noexcept { return Duration(nanoseconds); }

  friend FastDuration operator+(FastDuration a, FastDuration b) noexcept {
    std::int64_t r = 0;
    if (__builtin_add_overflow(a.nanoseconds, b.nanoseconds, &r)) detail::fastDurationOverflow();
    return FastDuration(r);
  }
  friend FastDuration operator-(FastDuration a, FastDuration b) noexcept {
    std::int64_t r = 0;
    if (__builtin_sub_overflow(a.nanoseconds, b.nanoseconds, &r)) detail::fastDurationOverflow();
    return FastDuration(r);
  }
  friend FastDuration operator*(FastDuration a, std::int64_t k) noexcept {
    std::int64_t r = 0;
    if (__builtin_mul_overflow(a.nanoseconds, k, &r)) detail::fastDurationOverflow();
    return FastDuration(r);
  }
  friend FastDuration operator*(std::int64_t k, FastDuration a) noexcept { return a * k; }
  friend FastDuration operator/(FastDuration a, std::int64_t k) noexcept {
    if (k == 0 || (k == -1 && a.nanoseconds == std::numeric_limits<std::int64_t>::min())) {
      detail::fastDurationOverflow();
    }
    return FastDuration(a.nanoseconds / k);
  }
  friend constexpr auto operator<=>(FastDuration a, FastDuration b) noexcept = default;
};

inline FastDuration abs(FastDuration d) noexcept {
  if (d.nanoseconds == std::numeric_limits<std::int64_t>::min()) detail::fastDurationOverflow();
  return FastDuration(d.nanoseconds < 0 ? -d.nanoseconds : d.nanoseconds);
}
inline FastDuration max(FastDuration a, FastDuration b) noexcept { return a < b ? b : a; }
inline FastDuration min(FastDuration a, FastDuration b) noexcept { return b < a ? b : a; }

// The `fast` view of a chrono duration.
template <class Rep, class Period>
FastDuration fast(std::chrono::duration<Rep, Period> d) noexcept {
  return FastDuration::from(d);
}

}  // namespace corvalis::quic
