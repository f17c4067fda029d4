#pragma once
// Wall-clock points in time as certificates and OCSP use them.

#include <chrono>
#include <optional>
#include <string>

namespace corvalis::x509 {

/// Milliseconds since the Unix epoch (UTC); wide enough for the year 9999.
using TimePoint = std::chrono::sys_time<std::chrono::milliseconds>;

/// The current wall-clock time.
TimePoint currentTime();

/// A UTC calendar time; nothing when a field is out of range.
std::optional<TimePoint> makeTime(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                                  unsigned second, unsigned millisecond = 0);

/// "2025-03-01 12:00:00 +0000".
std::string formatDateText(TimePoint time);

}  // namespace corvalis::x509
