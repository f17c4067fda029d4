/*
 * Generated identifiers are matched character by character against the expected text form, and 200
 * of them are drawn to check that they differ.
 */
#include "marrowdale/platform/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace marrowdale::platform {
namespace {

// 8-4-4-4-12 upper-case hex digits, version nibble 4, variant bits 10.
bool isUpperCaseVersion4(const std::string& id) {
    if (id.size() != 36) {
        return false;
    }
    for (size_t i = 0; i < id.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = id[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    // Index 14 opens the third group and index 19 the fourth; variant bits 10 allow 8 (1000) to B
    // (1011).
    return id[14] == '4' && (id[19] == '8' || id[19] == '9' || id[19] == 'A' || id[19] == 'B');
}

TEST(UUIDTest, IsUpperCaseVersion4Variant1AndUnique) {
    std::set<std::string> seen;
    std::set<char> variants;
    for (int i = 0; i < 200; ++i) {
        const auto id = makeUUIDv4();
        EXPECT_TRUE(isUpperCaseVersion4(id)) << id;
        seen.insert(id);
        variants.insert(id[19]);
    }
    EXPECT_EQ(seen.size(), 200u);
    // Four variant digits are possible, so a single one across 200 draws would mean its low bits
    // do not vary.
    EXPECT_GT(variants.size(), 1u);
}

} // namespace
} // namespace marrowdale::platform
