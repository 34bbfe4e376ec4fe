// The emulated binary semaphore and keyed mutex in shared pages: their semantics, bounded waits, and two mappings of
// one page (as two processes have) seeing one state.
#include <cerrno>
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

// A page of the given size: a memfd that takes seals, sealed against shrinking when asked.
UniqueFd PageOf(off_t size, bool sealed) {
    UniqueFd page(memfd_create("page", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    EXPECT_EQ(ftruncate(page.Get(), size), 0);
    if (sealed) {
        EXPECT_EQ(fcntl(page.Get(), F_ADD_SEALS, F_SEAL_SHRINK), 0);
    }
    return page;
}

// A peer that shrinks a page it exported turns the next access under the mapping into SIGBUS: pages are made sealed
// against shrinking, and pages that are not are refused at open, for the semaphore and the keyed mutex alike.
TEST(SharedWordPageTest, PagesAreSealedAgainstShrinkingAndUnsealedOnesAreRefused) {
    SharedBinarySemaphore semaphore;
    SharedKeyedMutex keyedMutex;
    ASSERT_TRUE(semaphore.Create());
    ASSERT_TRUE(keyedMutex.Create());
    for (const int descriptor : {semaphore.Descriptor(), keyedMutex.Descriptor()}) {
        EXPECT_NE(fcntl(descriptor, F_GET_SEALS) & F_SEAL_SHRINK, 0);
        EXPECT_NE(ftruncate(descriptor, 0), 0);
        EXPECT_EQ(errno, EPERM);
    }

    struct Case {
        const char* what;
        UniqueFd page;
        bool opens;
    };
    UniqueFd withoutSealing(memfd_create("no-sealing", MFD_CLOEXEC));
    ASSERT_EQ(ftruncate(withoutSealing.Get(), 4096), 0);
    Case cases[] = {
        {"sealed", PageOf(4096, true), true},
        {"sealable, not sealed", PageOf(4096, false), false},
        {"made without sealing", std::move(withoutSealing), false},
    };
    for (Case& entry : cases) {
        SCOPED_TRACE(entry.what);
        qvtest::LogCapture capture;
        SharedBinarySemaphore openedSemaphore;
        SharedKeyedMutex openedMutex;
        EXPECT_EQ(openedSemaphore.Open(CopyOf(entry.page.Get())), entry.opens);
        EXPECT_EQ(openedMutex.Open(CopyOf(entry.page.Get())), entry.opens);
        EXPECT_EQ(capture.CountMentions("not sealed against shrinking"), entry.opens ? 0 : 2) << capture.Dump();
    }
    // The page a peer shrinks after the open: the semaphore holds its size.
    SharedBinarySemaphore peer;
    ASSERT_TRUE(peer.Open(CopyOf(semaphore.Descriptor())));
    EXPECT_NE(ftruncate(peer.Descriptor(), 0), 0);
    semaphore.Signal();
    EXPECT_TRUE(peer.Wait(0ms));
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
