/*
 * Checks how ReleaseIdentifier splits a raw text into date, version and optional suffix, and which
 * texts its constructor refuses. Two failures are kept apart by their messages: text of the wrong
 * shape, and a well-shaped text whose version does not fit a signed 64-bit integer. The raw text
 * is kept as given and decides equality and hash, not the parsed number.
 */
#include "marrowdale/contracts/contract_validation_error.h"
#include "marrowdale/contracts/release_identifier.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>

namespace marrowdale::contracts {
namespace {

// One text with the parts expected from it; suffix is nullopt when nothing follows the version
// digits, and otherwise includes its leading separator.
struct Good {
    std::string raw;
    std::string date;
    std::int64_t version;
    std::optional<std::string> suffix;
};

TEST(ReleaseIdentifier, ParsesDateVersionAndSuffix) {
    // The version takes the whole run of digits after V and the suffix is the rest: V1.2 gives 1
    // and ".2". The date is checked for eight digits only, so 99999999 passes. Forty zeros and a 5
    // still give 5, so the number of digits alone must not count as overflow.
    const Good cases[] = {
        {"release_20250101_V3", "20250101", 3, std::nullopt},
        {"release_20250101_V12-hotfix.2", "20250101", 12, "-hotfix.2"},
        {"release_20250101_V12abc", "20250101", 12, "abc"},
        {"release_20250101_V1.2", "20250101", 1, ".2"},
        {"release_20250101_V007", "20250101", 7, std::nullopt},
        {"release_99999999_V0", "99999999", 0, std::nullopt},
        {"release_20250101_V9223372036854775807", "20250101", 9223372036854775807, std::nullopt},
        {"release_20250101_V" + std::string(40, '0') + "5_x", "20250101", 5, "_x"},
    };
    for (const auto& c : cases) {
        const ReleaseIdentifier id(c.raw);
        EXPECT_EQ(id.rawValue(), c.raw);
        EXPECT_EQ(id.description(), c.raw);
        EXPECT_EQ(id.date(), c.date) << c.raw;
        EXPECT_EQ(id.version(), c.version) << c.raw;
        EXPECT_EQ(id.suffix(), c.suffix) << c.raw;
    }
}

TEST(ReleaseIdentifier, EqualityAndHashFollowTheRawText) {
    const ReleaseIdentifier a("release_20250101_V007");
    const ReleaseIdentifier b("release_20250101_V7");
    EXPECT_EQ(a.version(), b.version());
    EXPECT_FALSE(a == b);
    EXPECT_EQ(a, ReleaseIdentifier("release_20250101_V007"));
    // The third element equals b, so two remain; a and b stay apart although both have version 7.
    std::unordered_set<ReleaseIdentifier> set{a, b, ReleaseIdentifier("release_20250101_V7")};
    EXPECT_EQ(set.size(), 2u);
}

TEST(ReleaseIdentifier, RejectsMalformedText) {
    const std::string bad[] = {
        "Release_20250101_V3",    // upper-case R
        "release_20250101_v3",    // lower-case v
        "release_2025010_V3",     // seven date digits
        "release_20250101_V",     // no version digits
        "release_20250101_Vx3",
        "release_20250101 _V3",   // a blank
        "release_20250101_V3 ",
        " release_20250101_V3",
        "release_20250101_V3\n",  // a trailing line break does not pass
        "release_20250101_V3/x",
        "release_2025a101_V3",
        "",
    };
    for (const auto& raw : bad) {
        try {
            (void)ReleaseIdentifier(raw);
            ADD_FAILURE() << "accepted " << raw;
        } catch (const ContractValidationError& e) {
            EXPECT_EQ(std::string(e.what()), "release_id has invalid format: " + raw);
        }
    }
}

TEST(ReleaseIdentifier, VersionOutsideSigned64BitsFails) {
    // 9223372036854775808 is 2^63, one more than the largest accepted version; the second text
    // shows that a suffix does not hide the overflow.
    for (const std::string raw : {"release_20250101_V9223372036854775808", "release_20250101_V99999999999999999999x"}) {
        try {
            (void)ReleaseIdentifier(raw);
            ADD_FAILURE() << "accepted " << raw;
        } catch (const ContractValidationError& e) {
            EXPECT_EQ(std::string(e.what()), "release_id version is invalid: " + raw);
        }
    }
}

}  // namespace
}  // namespace marrowdale::contracts
