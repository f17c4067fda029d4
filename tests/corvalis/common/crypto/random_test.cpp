#include "corvalis/common/crypto/random.h"

#include <gtest/gtest.h>

namespace corvalis::crypto {
namespace {

TEST(Random, GivesRequestedLengthAndFreshBytes) {
    EXPECT_TRUE(randomBytes(0).empty());
    const auto a = randomBytes(32);
    const auto b = randomBytes(32);
    ASSERT_EQ(a.size(), 32u);
    ASSERT_EQ(b.size(), 32u);
    EXPECT_NE(a, b);  // 2^-256 chance of a false failure
}

}  // namespace
}  // namespace corvalis::crypto
