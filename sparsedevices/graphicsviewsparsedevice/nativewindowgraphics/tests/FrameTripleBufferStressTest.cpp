// The triple buffer between two threads: a publisher that writes numbered frames into its back slot and publishes
// them, and an acquirer that takes and reads the front slot. The acquirer never sees a torn slot (one being written)
// and always takes the newest frame published before it acquired. The same test runs in a ThreadSanitizer build
// (qv_nativewindowgraphics_tsan_tests), where the plain slot writes and reads would be reported if the state byte's
// ordering did not separate them.
#include <array>
#include <atomic>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "sparsedevices/graphicsviewsparsedevice/nativewindowgraphics/FrameTripleBuffer.h"

namespace {

constexpr uint64_t kFrames = 100000;
constexpr size_t kWords = 64;

struct Frame {
    std::array<uint64_t, kWords> words{};  // every word holds the frame number
};

TEST(FrameTripleBufferStress, NewestFrameWinsAndNoSlotIsTorn) {
    FrameTripleBuffer buffer;
    std::array<Frame, FrameTripleBuffer::kSlotCount> slots{};
    std::atomic<uint64_t> published{0};  // the last frame number published
    std::atomic<bool> done{false};

    std::thread publisher([&] {
        for (uint64_t n = 1; n <= kFrames; ++n) {
            Frame& frame = slots[buffer.BackSlot()];
            for (uint64_t& word : frame.words) {
                word = n;
            }
            buffer.Publish();
            published.store(n, std::memory_order_release);
        }
        done.store(true, std::memory_order_release);
    });

    uint64_t last = 0;
    uint64_t acquired = 0;
    uint64_t torn = 0;
    uint64_t stale = 0;
    uint64_t backwards = 0;
    auto take = [&] {
        const uint64_t before = published.load(std::memory_order_acquire);
        if (!buffer.Acquire()) {
            return false;
        }
        const Frame& frame = slots[buffer.FrontSlot()];
        const uint64_t first = frame.words[0];
        for (uint64_t word : frame.words) {
            torn += word != first ? 1 : 0;
        }
        stale += first < before ? 1 : 0;
        backwards += first <= last ? 1 : 0;
        last = first;
        ++acquired;
        return true;
    };
    while (!done.load(std::memory_order_acquire)) {
        take();
    }
    publisher.join();
    take();

    EXPECT_EQ(torn, 0u);
    EXPECT_EQ(stale, 0u) << "a frame older than one published before the acquire was taken";
    EXPECT_EQ(backwards, 0u);
    EXPECT_EQ(last, kFrames) << "the last frame published is the last one taken";
    EXPECT_GT(acquired, 0u);
}

}  // namespace
