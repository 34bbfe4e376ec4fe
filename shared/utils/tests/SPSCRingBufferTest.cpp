// The single-producer single-consumer ring: its capacity, order and wrap-around on one thread, and a producer and a
// consumer thread handing over a long numbered stream (run under ThreadSanitizer too).
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shared/utils/SPSCRingBuffer.h"

namespace {

using ByteRing = SPSCRingBuffer<std::vector<uint8_t>, 8>;

std::vector<uint8_t> Buffer(uint8_t tag, size_t size = 4) {
    return std::vector<uint8_t>(size, tag);
}

TEST(SPSCRingBuffer, HoldsEightThenRefusesTheNinthKeepingTheQueuedOnes) {
    ByteRing ring;
    EXPECT_TRUE(ring.Empty());
    EXPECT_EQ(ring.Size(), 0u);
    for (uint8_t tag = 1; tag <= 8; ++tag) {
        EXPECT_FALSE(ring.Full()) << int(tag);
        EXPECT_TRUE(ring.TryPush(Buffer(tag)));
    }
    EXPECT_TRUE(ring.Full());
    EXPECT_EQ(ring.Size(), 8u);
    EXPECT_FALSE(ring.TryPush(Buffer(9)));
    EXPECT_EQ(ring.Size(), 8u);
    std::vector<uint8_t> out;
    for (uint8_t tag = 1; tag <= 8; ++tag) {
        ASSERT_TRUE(ring.TryPop(out));
        EXPECT_EQ(out, Buffer(tag));
    }
    EXPECT_TRUE(ring.Empty());
    out = Buffer(42);
    EXPECT_FALSE(ring.TryPop(out));
    EXPECT_EQ(out, Buffer(42)) << "a failed pop leaves its output alone";
}

TEST(SPSCRingBuffer, KeepsOrderAcrossManyWrapArounds) {
    ByteRing ring;
    uint8_t nextIn = 0;
    uint8_t nextOut = 0;
    std::vector<uint8_t> out;
    // Uneven bursts so that the counters cross the slot boundary at every offset.
    for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < round % 7 + 1 && !ring.Full(); ++i) {
            ASSERT_TRUE(ring.TryPush(Buffer(nextIn, nextIn % 5 + 1)));
            ++nextIn;
        }
        for (int i = 0; i < round % 5 + 1 && ring.TryPop(out); ++i) {
            ASSERT_EQ(out, Buffer(nextOut, nextOut % 5 + 1));
            ++nextOut;
        }
    }
    while (ring.TryPop(out)) {
        ASSERT_EQ(out, Buffer(nextOut, nextOut % 5 + 1));
        ++nextOut;
    }
    EXPECT_EQ(nextIn, nextOut);
}

TEST(SPSCRingBuffer, PopMovesTheElementOutAndLeavesItsSlotEmpty) {
    ByteRing ring;
    const std::vector<uint8_t> big(19200, 7);
    ASSERT_TRUE(ring.TryPush(big));
    EXPECT_EQ(big.size(), 19200u) << "a push copies";
    std::vector<uint8_t> out;
    ASSERT_TRUE(ring.TryPop(out));
    EXPECT_EQ(out, big);
    // Seven more pushes and pops come back round to the first slot: a new element there starts from nothing.
    for (uint8_t tag = 0; tag < 7; ++tag) {
        ASSERT_TRUE(ring.TryPush(Buffer(tag)));
        ASSERT_TRUE(ring.TryPop(out));
    }
    ASSERT_TRUE(ring.TryPush(Buffer(1, 2)));
    ASSERT_TRUE(ring.TryPop(out));
    EXPECT_EQ(out, Buffer(1, 2));
}

// One producer and one consumer thread: every element arrives once, in order, with the content it was pushed
// with, however the two threads interleave.
TEST(SPSCRingBuffer, HandsAStreamFromOneThreadToAnotherInOrder) {
    constexpr uint32_t kCount = 20000;
    SPSCRingBuffer<std::vector<uint32_t>, 8> ring;
    std::thread producer([&ring]() {
        for (uint32_t i = 0; i < kCount;) {
            if (ring.TryPush(std::vector<uint32_t>(i % 13 + 1, i))) {
                ++i;
            } else {
                std::this_thread::yield();
            }
        }
    });
    uint32_t expected = 0;
    bool inOrder = true;
    std::vector<uint32_t> out;
    while (expected < kCount) {
        if (!ring.TryPop(out)) {
            std::this_thread::yield();
            continue;
        }
        inOrder = inOrder && out == std::vector<uint32_t>(expected % 13 + 1, expected);
        ++expected;
    }
    producer.join();
    EXPECT_TRUE(inOrder);
    EXPECT_TRUE(ring.Empty());
}

}  // namespace
