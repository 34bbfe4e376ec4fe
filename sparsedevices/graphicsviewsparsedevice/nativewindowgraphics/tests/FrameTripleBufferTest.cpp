// The triple buffer's state byte: the slot indices, publish and acquire, and the orders of calls the window meets.
#include <set>

#include <gtest/gtest.h>

#include "sparsedevices/graphicsviewsparsedevice/nativewindowgraphics/FrameTripleBuffer.h"

namespace {

using TB = FrameTripleBuffer;

TEST(FrameTripleBuffer, StartsWithFrontTwoReadyOneBackZeroAndNothingNew) {
    TB buffer;
    EXPECT_EQ(buffer.GetState(), 6);
    EXPECT_EQ(TB::Front(6), 2u);
    EXPECT_EQ(TB::Ready(6), 1u);
    EXPECT_EQ(TB::Back(6), 0u);
    EXPECT_FALSE(buffer.Acquire()) << "nothing was published";
    EXPECT_EQ(buffer.GetState(), 6);
}

TEST(FrameTripleBuffer, PublishTradesBackAndReadyAcquireTradesFrontAndReady) {
    // Every arrangement of the three slots, with and without a new frame waiting.
    const unsigned orders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    // Six orders by two flags make twelve states. For {0, 1, 2}, which is front 0, ready 1 and
    // back 2, publishing gives 0, 2, 1 with the flag set, and acquiring gives 1, 0, 2 with it
    // cleared, whatever the flag was before.
    for (const auto& order : orders) {
        for (bool waiting : {false, true}) {
            const uint8_t state = TB::Make(order[0], order[1], order[2], waiting);
            SCOPED_TRACE(static_cast<int>(state));
            EXPECT_EQ(TB::Published(state), TB::Make(order[0], order[2], order[1], true));
            EXPECT_EQ(TB::Acquired(state), TB::Make(order[1], order[0], order[2], false));
        }
    }
}

TEST(FrameTripleBuffer, AcquireWithoutANewFrameKeepsTheFront) {
    TB buffer;
    const uint32_t written = buffer.BackSlot();
    buffer.Publish();
    ASSERT_TRUE(buffer.Acquire());
    EXPECT_EQ(buffer.FrontSlot(), written);
    // Nothing was published since, so no slots may trade: a trade here would put slot 2 in front
    // in place of slot 0.
    EXPECT_FALSE(buffer.Acquire());
    EXPECT_EQ(buffer.FrontSlot(), written);
}

TEST(FrameTripleBuffer, TwoPublishesWithoutAcquireGiveTheWindowOnlyTheSecond) {
    TB buffer;
    // From the initial state the back slot runs 0, 1, 0 while slot 2 stays in front; the acquire
    // then brings slot 1 forward.
    const uint32_t first = buffer.BackSlot();
    buffer.Publish();
    const uint32_t second = buffer.BackSlot();
    EXPECT_NE(second, first);
    buffer.Publish();
    EXPECT_EQ(buffer.BackSlot(), first) << "the replaced frame's slot is written next";
    ASSERT_TRUE(buffer.Acquire());
    EXPECT_EQ(buffer.FrontSlot(), second);
    EXPECT_FALSE(buffer.Acquire());
}

TEST(FrameTripleBuffer, TheThreeSlotsStayDistinct) {
    TB buffer;
    for (int step = 0; step < 50; ++step) {
        // Two publishes, then one acquire, so every full round also replaces a waiting frame.
        if (step % 3 != 2) {
            buffer.Publish();
        } else {
            buffer.Acquire();
        }
        const uint8_t state = buffer.GetState();
        // A set drops duplicates, so size 3 means that no slot holds two roles. The outer
        // parentheses keep the macro from splitting its arguments at the commas inside the braces.
        EXPECT_EQ((std::set<uint32_t>{TB::Front(state), TB::Ready(state), TB::Back(state)}.size()), 3u);
    }
}

}  // namespace
