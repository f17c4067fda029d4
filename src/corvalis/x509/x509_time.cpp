/*
 * Converts between UTC calendar fields and millisecond time points with the chrono calendar types,
 * and reads the system clock.
 */
#include "corvalis/x509/x509_time.h"

#include <cstdio>

namespace corvalis::x509 {

TimePoint currentTime() { return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()); }

std::optional<TimePoint> makeTime(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                                  unsigned second, unsigned millisecond) {
    using namespace std::chrono;
    const year_month_day ymd{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
    // ok() rejects dates such as 30 February, and a second of 60 is refused, so leap seconds
    // cannot be expressed.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 59 || millisecond > 999) return std::nullopt;
    return TimePoint{sys_days{ymd}} + hours{hour} + minutes{minute} + seconds{second} + milliseconds{millisecond};
}

std::string formatDateText(TimePoint time) {
    using namespace std::chrono;
    // floor, not a truncating cast, keeps times before 1970 right: one millisecond before the
    // epoch falls on 1969-12-31 and prints 23:59:59.
    const auto day = floor<days>(time);
    const year_month_day ymd{day};
    const hh_mm_ss hms{floor<seconds>(time - day)};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d +0000", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return buf;
}

}  // namespace corvalis::x509
