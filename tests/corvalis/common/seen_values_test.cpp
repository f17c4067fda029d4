#include "corvalis/common/seen_values.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace corvalis {
namespace {

TEST(SeenValues, ARepeatIsFoundBeforeAndAfterTheListOutgrowsItsInlineRoom) {
    SeenValues<4> seen;
    for (std::uint64_t v = 100; v < 110; ++v) {
        EXPECT_TRUE(seen.insert(v)) << v;
        // Every value so far, those kept in place and those moved to the set, is a repeat now.
        for (std::uint64_t earlier = 100; earlier <= v; ++earlier) EXPECT_FALSE(seen.insert(earlier)) << earlier;
    }
    EXPECT_TRUE(seen.insert(0));
    EXPECT_FALSE(seen.insert(0));
}

}  // namespace
}  // namespace corvalis
