#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace marrowdale::platform {

using TimePoint = std::chrono::system_clock::time_point;

// Reads an RFC 3339 internet date-time: "yyyy-MM-ddTHH:mm:ss", optional
// fractional seconds (kept to the clock's precision), then "Z" or an offset
// "+hh:mm"/"-hh:mm". "T" and "Z" may be lower case. Anything else, or an
// impossible date or time (leap seconds included), gives none.
std::optional<TimePoint> parseInternetDateTime(std::string_view text);

// "yyyy-MM-ddTHH:mm:ssZ" in UTC, whole seconds (fractions are dropped).
std::string formatInternetDateTime(TimePoint time);

// "yyyy-MM-dd HH:mm:ss" in UTC, whole seconds: the database timestamp form.
std::string formatDatabaseTimestamp(TimePoint time);

// "yyyyMMdd-HHmmss" in UTC: the stamp in backup and quarantine names.
std::string formatCompactTimestamp(TimePoint time);

} // namespace marrowdale::platform
