/*
 * Checks that displayUTC shifts a date-time with a zone to UTC and prints it without fraction or
 * zone, and that malformed or impossible input throws with the text quoted.
 */
#include "marrowdale/contracts/contract_validation_error.h"
#include "marrowdale/contracts/marrowdale_timestamp.h"

#include <gtest/gtest.h>

#include <string>

namespace marrowdale::contracts {
namespace {

TEST(MarrowdaleTimestamp, DisplayFormInUTC) {
    // The offset is subtracted: 03:04:05+02:00 gives 01:04:05, and 23:30 at -01:00 on 31 December
    // gives 00:30 in the next year. The last row is second -1 of the Unix epoch, which must fall
    // on the day before, not on day 0.
    const std::pair<std::string, std::string> cases[] = {
        {"2025-01-02T03:04:05.678+02:00", "2025-01-02 01:04:05"},
        {"2025-01-02T03:04:05Z", "2025-01-02 03:04:05"},
        {"2025-01-02T03:04:05.999999Z", "2025-01-02 03:04:05"},  // fractions dropped, not rounded
        {"2024-12-31T23:30:00-01:00", "2025-01-01 00:30:00"},
        {"2024-02-29T00:00:00+00:00", "2024-02-29 00:00:00"},
        {"1970-01-01T00:00:00Z", "1970-01-01 00:00:00"},
        {"1969-12-31T23:59:59Z", "1969-12-31 23:59:59"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(MarrowdaleTimestamp::displayUTC(in), out) << in;
}

TEST(MarrowdaleTimestamp, RejectsTextThatIsNoInternetDateTime) {
    const std::string bad[] = {
        "not a date",
        "",
        "2025-01-02",
        "2025-01-02 03:04:05Z",     // blank instead of T
        "2025-01-02T03:04:05",      // no zone
        "2025-01-02T03:04:05+0200", // offset without colon
        "2025-13-02T03:04:05Z",
        "2023-02-29T03:04:05Z",     // not a leap year
        "2025-01-02T24:00:00Z",
        "2025-01-02T03:04:05.Z",
        "2025-01-02T03:04:05Z\n",
        "2025-1-02T03:04:05Z",
    };
    for (const auto& text : bad) {
        try {
            (void)MarrowdaleTimestamp::displayUTC(text);
            ADD_FAILURE() << "accepted " << text;
        } catch (const ContractValidationError& e) {
            // The message repeats the input unchanged, a trailing line break included.
            EXPECT_EQ(std::string(e.what()), "invalid ISO-8601 timestamp: " + text);
        }
    }
}

}  // namespace
}  // namespace marrowdale::contracts
