/*
 * Converts between time points and text in UTC. Parsing is strict: it reads fixed positions, then
 * an optional fraction and a required zone, and returns nullopt for anything else. The three
 * formatters share one path, which splits the time into calendar fields and prints whole seconds,
 * so a fraction that was parsed is lost when written.
 */
#include "marrowdale/platform/date_time.h"

#include <cstdio>

namespace marrowdale::platform {

namespace {

using namespace std::chrono;

// Reads exactly `count` digits and checks the bounds itself. On failure `value` may hold a partial
// number, so use it only after true.
bool digitsAt(std::string_view text, size_t pos, size_t count, int& value) {
    if (pos + count > text.size()) {
        return false;
    }
    value = 0;
    for (size_t i = 0; i < count; ++i) {
        char c = text[pos + i];
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    return true;
}

struct Fields {
    int year, month, day, hour, minute, second;
};

Fields split(TimePoint time) {
    // floor rounds towards the past, so the time of day is never negative: one second before 1970
    // gives 1969-12-31 23:59:59.
    const auto dayPoint = floor<days>(time);
    const year_month_day date{dayPoint};
    const hh_mm_ss<seconds> clock{floor<seconds>(time - dayPoint)};
    return Fields{static_cast<int>(date.year()), static_cast<int>(static_cast<unsigned>(date.month())),
                  static_cast<int>(static_cast<unsigned>(date.day())), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count())};
}

// The format must take six ints, in the order year to second.
std::string print(const char* format, TimePoint time) {
    const Fields f = split(time);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, f.year, f.month, f.day, f.hour, f.minute, f.second);
    return buffer;
}

} // namespace

std::optional<TimePoint> parseInternetDateTime(std::string_view text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // The length test must precede the direct indexing, which reaches position 16.
    if (!digitsAt(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !digitsAt(text, 5, 2, mo) ||
        text[7] != '-' || !digitsAt(text, 8, 2, d) || (text[10] != 'T' && text[10] != 't') ||
        !digitsAt(text, 11, 2, h) || text[13] != ':' || !digitsAt(text, 14, 2, mi) || text[16] != ':' ||
        !digitsAt(text, 17, 2, s)) {
        return std::nullopt;
    }
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // Rejects impossible dates such as February 30, and also a leap second written as 60.
    if (!date.ok() || h > 23 || mi > 59 || s > 59) {
        return std::nullopt;
    }
    size_t pos = 19;
    system_clock::duration fraction{0};
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        const size_t start = pos;
        long long nanos = 0;
        int kept = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Digits after the ninth are skipped, which keeps `nanos` from overflowing. Shorter
            // fractions are padded below: ".5" becomes 500000000.
            if (kept < 9) {
                nanos = nanos * 10 + (text[pos] - '0');
                ++kept;
            }
            ++pos;
        }
        if (pos == start) {
            return std::nullopt;
        }
        for (; kept < 9; ++kept) {
            nanos *= 10;
        }
        fraction = duration_cast<system_clock::duration>(nanoseconds{nanos});
    }
    // A time without a zone is refused rather than assumed to be UTC.
    if (pos >= text.size()) {
        return std::nullopt;
    }
    minutes offset{0};
    if (text[pos] == 'Z' || text[pos] == 'z') {
        ++pos;
    } else if (text[pos] == '+' || text[pos] == '-') {
        int oh = 0, om = 0;
        if (!digitsAt(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
            !digitsAt(text, pos + 4, 2, om) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        offset = hours{oh} + minutes{om};
        if (text[pos] == '-') {
            offset = -offset;
        }
        pos += 6;
    } else {
        return std::nullopt;
    }
    // Nothing may follow the zone, not even a space.
    if (pos != text.size()) {
        return std::nullopt;
    }
    const auto local = sys_days{date} + hours{h} + minutes{mi} + seconds{s};
    // Subtracting the offset gives UTC: 12:00+02:00 becomes 10:00, and 12:00-02:00 becomes 14:00.
    return TimePoint{duration_cast<system_clock::duration>(local.time_since_epoch())} + fraction - offset;
}

std::string formatInternetDateTime(TimePoint time) {
    return print("%04d-%02d-%02dT%02d:%02d:%02dZ", time);
}

// The text carries no zone, so readers must take it as UTC.
std::string formatDatabaseTimestamp(TimePoint time) {
    return print("%04d-%02d-%02d %02d:%02d:%02d", time);
}

// Has no colons or spaces: 2024-05-01 12:00:00 becomes "20240501-120000".
std::string formatCompactTimestamp(TimePoint time) {
    return print("%04d%02d%02d-%02d%02d%02d", time);
}

} // namespace marrowdale::platform
