/*
 * Checks the conversion between time points and text in both directions. Parsing is compared with
 * fixed epoch seconds and must refuse anything outside the strict form, formatting is checked for
 * three UTC layouts, and a round trip ties the two together.
 */
#include "marrowdale/platform/date_time.h"

#include <gtest/gtest.h>

namespace marrowdale::platform {
namespace {

using namespace std::chrono;

// Casts to the clock's own resolution, so expected values also fit a clock coarser than
// nanoseconds: with microseconds, 123456789 ns becomes 123456 µs.
TimePoint at(long long secondsSinceEpoch, long long nanos = 0) {
    return TimePoint{duration_cast<system_clock::duration>(seconds{secondsSinceEpoch} + nanoseconds{nanos})};
}

TEST(DateTimeTest, ParsesInternetDateTimes) {
    struct Case {
        const char* text;
        TimePoint expected;
    };
    // 2026-03-14T15:09:26Z is 1773500966 seconds after the epoch.
    const Case cases[] = {
        {"2026-03-14T15:09:26Z", at(1773500966)},
        {"2026-03-14t15:09:26z", at(1773500966)},
        {"2026-03-14T15:09:26.5Z", at(1773500966, 500000000)},
        {"2026-03-14T15:09:26.123456789Z", at(1773500966, 123456789)},
        {"2026-03-14T15:09:26.1234567891234Z", at(1773500966, 123456789)},
        {"2026-03-14T17:39:26+02:30", at(1773500966)},
        {"2026-03-14T10:09:26-05:00", at(1773500966)},
        {"2026-03-14T15:09:26.250+00:00", at(1773500966, 250000000)},
        {"1970-01-01T00:00:00Z", at(0)},
        {"1969-12-31T23:59:59Z", at(-1)},
        {"2024-02-29T00:00:00Z", at(1709164800)},
    };
    // Offsets are subtracted: 17:39:26+02:30 is 15:09:26Z. Fraction digits after the ninth are
    // dropped.
    for (const auto& c : cases) {
        auto parsed = parseInternetDateTime(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(*parsed, c.expected) << c.text;
    }
}

TEST(DateTimeTest, RejectsMalformedOrImpossibleTexts) {
    // Dates must exist: 29 February fails for 2026, though 2024 is accepted above. Second 60 and
    // offsets without a colon are refused too.
    for (const char* text : {"", "2026-03-14", "2026-03-14T15:09:26", "2026-03-14 15:09:26Z",
                             "2026-03-14T15:09Z", "2026-3-14T15:09:26Z", "2026-03-14T15:09:26.Z",
                             "2026-03-14T15:09:26+0200", "2026-03-14T15:09:26+02", "2026-03-14T15:09:26Z ",
                             " 2026-03-14T15:09:26Z", "2026-02-29T00:00:00Z", "2026-13-01T00:00:00Z",
                             "2026-04-31T00:00:00Z", "2026-03-14T24:00:00Z", "2026-03-14T23:60:00Z",
                             "2026-03-14T23:59:60Z", "2026-03-14T15:09:26+24:00", "2026-03-14T15:09:26+02:60",
                             "2026-03-14T15:09:26UTC", "+026-03-14T15:09:26Z"}) {
        EXPECT_FALSE(parseInternetDateTime(text).has_value()) << text;
    }
}

TEST(DateTimeTest, FormatsInUtcWithWholeSeconds) {
    // One nanosecond short of the next second: rounding would give :27, but the fraction is cut
    // off.
    const auto time = at(1773500966, 999999999);
    EXPECT_EQ(formatInternetDateTime(time), "2026-03-14T15:09:26Z");
    EXPECT_EQ(formatDatabaseTimestamp(time), "2026-03-14 15:09:26");
    EXPECT_EQ(formatCompactTimestamp(time), "20260314-150926");
    EXPECT_EQ(formatInternetDateTime(at(-1)), "1969-12-31T23:59:59Z");
    EXPECT_EQ(formatDatabaseTimestamp(at(0)), "1970-01-01 00:00:00");
}

TEST(DateTimeTest, FormattedTextParsesBackToTheSameSecond) {
    // Formatting drops the fraction, so the current time is cut to whole seconds before the
    // comparison.
    const auto now = floor<seconds>(system_clock::now());
    EXPECT_EQ(parseInternetDateTime(formatInternetDateTime(now)), TimePoint(now));
}

} // namespace
} // namespace marrowdale::platform
