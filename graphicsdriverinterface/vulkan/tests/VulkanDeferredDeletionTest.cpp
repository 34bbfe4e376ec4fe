// Deferred deletion of device memory: freed no sooner than the delay after its hand-over (the timer's lower bound
// is exact; the upper bounds are generous, for a machine saturated by other work), all pending deletions waited
// for, and hand-overs refused once the wait has begun.
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "graphicsdriverinterface/vulkan/VulkanMemoryDeferredDeletor.h"
#include "graphicshelpers/vkruntimeloader/testing/EntryPointStubs.h"
#include "logging/testing/LogCapture.h"
#include "logging/testing/Wait.h"

namespace {

using namespace std::chrono_literals;
using qv::graphics::DriverInterface::VulkanMemoryDeferredDeletor;
using Clock = std::chrono::steady_clock;

// vkFreeMemory records what it frees and when, and frees nothing (the handles are made up).
struct Freed {
    VkDeviceMemory memory;
    Clock::time_point at;
};
std::mutex g_freedMutex;
std::vector<Freed> g_freed;

class VulkanDeferredDeletionTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::lock_guard lock(g_freedMutex);
        g_freed.clear();
    }
    static VkDeviceMemory Memory(uintptr_t value) { return reinterpret_cast<VkDeviceMemory>(value); }
    static size_t FreedCount() {
        std::lock_guard lock(g_freedMutex);
        return g_freed.size();
    }
    static Freed FreedAt(size_t index) {
        std::lock_guard lock(g_freedMutex);
        return g_freed.at(index);
    }

    qvtest::ScopedEntryPoint<PFN_vkFreeMemory> free_{vkFreeMemory,
                                                     [](VkDevice, VkDeviceMemory memory, const VkAllocationCallbacks*) {
                                                         std::lock_guard lock(g_freedMutex);
                                                         g_freed.push_back({memory, Clock::now()});
                                                     }};
    const VkDevice device_ = reinterpret_cast<VkDevice>(0x1);
};

TEST_F(VulkanDeferredDeletionTest, MemoryIsFreedAfterTheDelayAndTheWaitReturnsOnceItIs) {
    VulkanMemoryDeferredDeletor deletor;
    const Clock::time_point handedOver = Clock::now();
    deletor.RegisterDeferredDeletion(device_, Memory(0x10));
    EXPECT_EQ(FreedCount(), 0u);
    deletor.WaitForDeferredDeletions();
    ASSERT_EQ(FreedCount(), 1u);
    EXPECT_EQ(FreedAt(0).memory, Memory(0x10));
    EXPECT_GE(FreedAt(0).at - handedOver, VulkanMemoryDeferredDeletor::kDeletionDelay);
    EXPECT_LT(Clock::now() - handedOver, 30s);

    // Refused for good once the wait has begun.
    qvtest::LogCapture log;
    deletor.RegisterDeferredDeletion(device_, Memory(0x20));
    EXPECT_TRUE(log.Has(kLogLevelWarning, "Failed to perform deferred deletion while shutting down ...")) << log.Dump();
    EXPECT_TRUE(qvtest::StaysTrueFor([] { return FreedCount() == 1; }, 700ms));
}

TEST_F(VulkanDeferredDeletionTest, EachHandOverHasItsOwnDelayAndTheDestructorWaitsForAll) {
    Clock::time_point first;
    Clock::time_point second;
    Clock::time_point third;
    {
        VulkanMemoryDeferredDeletor deletor;
        first = Clock::now();
        deletor.RegisterDeferredDeletion(device_, Memory(0x10));
        std::this_thread::sleep_for(100ms);
        second = Clock::now();
        deletor.RegisterDeferredDeletion(device_, Memory(0x20));
        ASSERT_TRUE(qvtest::WaitFor([] { return FreedCount() == 2; }, 30s));
        // A hand-over after both have finished (it also destroys their parked futures).
        third = Clock::now();
        deletor.RegisterDeferredDeletion(device_, Memory(0x30));
    }
    ASSERT_EQ(FreedCount(), 3u);
    const Clock::time_point handedOver[] = {first, second, third};
    for (size_t i = 0; i < 3; ++i) {
        const Freed freed = FreedAt(i);
        const size_t index = freed.memory == Memory(0x10) ? 0 : freed.memory == Memory(0x20) ? 1 : 2;
        EXPECT_GE(freed.at - handedOver[index], VulkanMemoryDeferredDeletor::kDeletionDelay) << index;
    }
    EXPECT_EQ(FreedAt(2).memory, Memory(0x30));
}

TEST_F(VulkanDeferredDeletionTest, WaitWithNothingPendingReturnsAtOnce) {
    VulkanMemoryDeferredDeletor deletor;
    deletor.WaitForDeferredDeletions();
    EXPECT_EQ(FreedCount(), 0u);
}

}  // namespace
