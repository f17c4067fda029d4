/*
 * Pushes a vector with inline room for two elements well past that room, then copies, assigns,
 * moves and clears it.
 */
#include "corvalis/common/inline_vector.h"

#include <gtest/gtest.h>

using corvalis::InlineVector;

namespace {

TEST(InlineVector, GrowsPastItsInlineCapacityAndCopiesAndMoves) {
    InlineVector<int, 2> v;
    for (int i = 0; i < 10; ++i) v.push_back(i);
    ASSERT_EQ(v.size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(v[i], i);
    InlineVector<int, 2> copy = v;
    EXPECT_EQ(copy, v);
    InlineVector<int, 2> small{7, 8};
    // The target holds ten elements and the source two, so none of the old tail may remain.
    copy = small;
    EXPECT_EQ(copy, small);
    InlineVector<int, 2> moved = std::move(v);
    EXPECT_EQ(moved.size(), 10u);
    EXPECT_EQ(moved.back(), 9);
    moved.clear();
    moved.push_back(3);
    EXPECT_EQ(moved, (InlineVector<int, 2>{3}));
    EXPECT_NE(moved, small);
}

}  // namespace
