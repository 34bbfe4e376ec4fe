// The emulated binary semaphore and keyed mutex in shared pages: their semantics, bounded waits, and two mappings of
// one page (as two processes have) seeing one state.
#include <fcntl.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "shared/utils/SharedBinarySemaphore.h"
#include "shared/utils/SharedKeyedMutex.h"

namespace {

using namespace std::chrono_literals;
using qv::UniqueFd;
using qv::ipc::SharedBinarySemaphore;
using qv::ipc::SharedKeyedMutex;

UniqueFd CopyOf(int fd) {
    return UniqueFd(fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

TEST(SharedBinarySemaphoreTest, AWaitConsumesOneSignalAndTwoSignalsLeaveOne) {
    SharedBinarySemaphore producer;
    ASSERT_TRUE(producer.Create());
    SharedBinarySemaphore consumer;
    ASSERT_TRUE(consumer.Open(CopyOf(producer.Descriptor())));

    EXPECT_FALSE(consumer.Wait(0ms));
    producer.Signal();
    producer.Signal();
    EXPECT_TRUE(consumer.Wait(0ms));
    EXPECT_FALSE(consumer.Wait(20ms));
}

TEST(SharedBinarySemaphoreTest, AWaiterWakesOnTheSignalAndOtherwiseGivesUpAtItsBound) {
    SharedBinarySemaphore semaphore;
    ASSERT_TRUE(semaphore.Create());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(semaphore.Wait(100ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

    bool woke = false;
    std::thread waiter([&] {
        SharedBinarySemaphore other;
        woke = other.Open(CopyOf(semaphore.Descriptor())) && other.Wait(30s);
    });
    semaphore.Signal();
    waiter.join();
    EXPECT_TRUE(woke);
}

TEST(SharedBinarySemaphoreTest, RefusesADescriptorThatIsNoSharedPage) {
    qvtest::LogCapture capture;
    SharedBinarySemaphore semaphore;
    EXPECT_FALSE(semaphore.Open(UniqueFd()));
    UniqueFd tiny(memfd_create("tiny", MFD_CLOEXEC));
    ASSERT_EQ(ftruncate(tiny.Get(), 16), 0);
    EXPECT_FALSE(semaphore.Open(std::move(tiny)));
    EXPECT_FALSE(semaphore.IsValid());
    EXPECT_FALSE(semaphore.Wait(0ms));
    EXPECT_TRUE(capture.Mentions("smaller than 4096 bytes"));
}

TEST(SharedKeyedMutexTest, AKeyIsAcquiredOnlyAfterItWasReleased) {
    SharedKeyedMutex owner;
    ASSERT_TRUE(owner.Create());
    SharedKeyedMutex user;
    ASSERT_TRUE(user.Open(CopyOf(owner.Descriptor())));

    // New: free with key 0.
    EXPECT_FALSE(user.Acquire(1, 0ms));
    EXPECT_TRUE(owner.Acquire(0, 0ms));
    EXPECT_FALSE(user.Acquire(0, 20ms));  // held
    EXPECT_TRUE(owner.Release(1));
    EXPECT_FALSE(owner.Release(1));  // not held
    EXPECT_FALSE(user.Acquire(0, 0ms));
    EXPECT_TRUE(user.Acquire(1, 0ms));
    EXPECT_TRUE(user.Release(0));
    EXPECT_FALSE(owner.Acquire(SharedKeyedMutex::kKeyLimit, 0ms));
}

TEST(SharedKeyedMutexTest, AWaiterGetsTheKeyWhenTheHolderGivesItBackAndGivesUpOtherwise) {
    SharedKeyedMutex owner;
    ASSERT_TRUE(owner.Create());
    ASSERT_TRUE(owner.Acquire(0, 0ms));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(owner.Acquire(0, 100ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

    bool acquired = false;
    std::thread waiter([&] {
        SharedKeyedMutex user;
        acquired = user.Open(CopyOf(owner.Descriptor())) && user.Acquire(0, 30s);
    });
    EXPECT_TRUE(owner.Release(0));
    waiter.join();
    EXPECT_TRUE(acquired);
}

}  // namespace
