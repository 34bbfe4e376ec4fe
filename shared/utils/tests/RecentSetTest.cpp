#include <gtest/gtest.h>

#include "shared/utils/RecentSet.h"

namespace {

// Beyond the limit the oldest key goes; a key added again keeps its age, so it goes in its turn.
TEST(RecentSetTest, KeepsTheNewestKeysUpToItsLimit) {
    qv::RecentSet<int> recent(3);
    EXPECT_TRUE(recent.Add(1));
    EXPECT_TRUE(recent.Add(2));
    EXPECT_FALSE(recent.Add(1)) << "already there";
    EXPECT_TRUE(recent.Add(3));
    EXPECT_TRUE(recent.Add(4));
    EXPECT_EQ(recent.Size(), 3u);
    EXPECT_FALSE(recent.Contains(1));
    for (int key : {2, 3, 4}) {
        EXPECT_TRUE(recent.Contains(key)) << key;
    }
    EXPECT_TRUE(recent.Add(1)) << "forgotten, so new again";
    EXPECT_FALSE(recent.Contains(2));

    qv::RecentSet<int> none(0);
    EXPECT_FALSE(none.Add(1));
    EXPECT_FALSE(none.Contains(1));
    EXPECT_EQ(none.Size(), 0u);
}

}  // namespace
