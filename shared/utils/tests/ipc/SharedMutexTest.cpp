/*
 * Runs a named mutex that processes share through contention, the death of its owner, recursion,
 * closing, naming and file permissions. The contenders are threads, further SharedMutex objects of
 * the same name, and a helper program driven as a Peer that reports its progress in lines of text.
 * Tests wait for such a line before they check the result, so the order of events between
 * processes does not rest on sleeps. Every test draws its names from UniqueName, and LogCapture
 * counts the messages that a failed operation has to leave.
 */
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "shared/utils/NamedObject.h"
#include "shared/utils/SharedMutex.h"
#include "shared/utils/tests/ipc/IpcTestSupport.h"

namespace {

using qvtest::IpcTest;
using qvtest::LogCapture;
using qvtest::NowMs;
using qvtest::Peer;
using qvtest::PeerProgram;
using qvtest::UniqueName;

using SharedMutexTest = IpcTest;

// Named for ThreadSanitizer's suppressions (cmake/tsan.supp): the misuse is on purpose.
[[gnu::noinline]] bool UnlockWithoutHoldingIt(SharedMutex& mutex) {
    // A suppression matches function names in the reported stack, so this call needs a frame of
    // its own, and renaming the function means changing the suppression file with it.
    return mutex.Unlock();
}

TEST_F(SharedMutexTest, LockTimesOutWhileAnotherProcessHoldsIt) {
    const std::string name = UniqueName("held");
    SharedMutex mutex(name);
    ASSERT_TRUE(mutex.Create());
    Peer peer(PeerProgram(), {"mutex-hold", name, "create"});
    ASSERT_TRUE(peer.WaitForLine("locked"));

    // Capturing starts after the setup, so the check for an empty log covers the timed lock alone.
    LogCapture log(kLogLevelInfo);
    bool timedOut = false;
    const int64_t start = NowMs();
    EXPECT_FALSE(mutex.Lock(100, &timedOut));
    const int64_t elapsed = NowMs() - start;
    EXPECT_TRUE(timedOut);
    // The window around 100 ms is wide: 90 tolerates a wait measured slightly short, 2000 a loaded
    // machine, while a call that returns at once still fails.
    EXPECT_GE(elapsed, 90);
    EXPECT_LT(elapsed, 2000);
    EXPECT_TRUE(log.Messages().empty()) << "a time-out logs nothing";

    // A zero time-out only tests.
    EXPECT_FALSE(mutex.Lock(0, &timedOut));
    EXPECT_TRUE(timedOut);

    // The peer keeps the mutex until it is told to let go; waiting for its answer keeps the next
    // Lock from racing the release.
    peer.Send("release");
    ASSERT_TRUE(peer.WaitForLine("released"));
    EXPECT_TRUE(mutex.Lock(1000, &timedOut));
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(mutex.Unlock());
}

TEST_F(SharedMutexTest, HolderKilledWhileOwningGivesAbandonedFailureThenAFreeMutex) {
    const std::string name = UniqueName("abandoned");
    SharedMutex mutex(name);
    ASSERT_TRUE(mutex.Create());
    Peer peer(PeerProgram(), {"mutex-hold", name, "open"});
    ASSERT_TRUE(peer.WaitForLine("locked"));
    // SIGKILL cannot be caught, so the peer has no chance to unlock. Waiting for its end comes
    // before the Lock, which would otherwise meet a living owner.
    peer.Kill(SIGKILL);
    peer.Wait();

    LogCapture log(kLogLevelInfo);
    // Starts as true so that the check below proves Lock cleared it: an abandoned mutex is a
    // failure, not a time-out.
    bool timedOut = true;
    EXPECT_FALSE(mutex.Lock(2000, &timedOut));
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(log.CountMentions("Failed to acquire mutex " + name + ": "), 1);

    // The failed lock left nothing held: another process gets it at once.
    Peer other(PeerProgram(), {"mutex-try", name, "0"});
    EXPECT_TRUE(other.WaitForLine("locked"));
    // Nothing tells the other process to release, so this passes only if it gives the mutex up by
    // itself within 1000 ms.
    EXPECT_TRUE(mutex.Lock(1000, &timedOut));
    EXPECT_TRUE(mutex.Unlock());
}

TEST_F(SharedMutexTest, LockIsRecursivePerThreadAndCloseReleasesEveryHold) {
    const std::string name = UniqueName("recursive");
    SharedMutex mutex(name);
    ASSERT_TRUE(mutex.Create());
    // Two locks and one unlock leave 2 - 1 = 1 hold, which the first probe must run into and Close
    // must drop.
    ASSERT_TRUE(mutex.Lock(100));
    ASSERT_TRUE(mutex.Lock(100));
    ASSERT_TRUE(mutex.Unlock());

    // Tries the mutex from a new thread, since the owning thread would simply get it again, and
    // through an object of its own. A failed ASSERT leaves only the inner lambda, so both flags
    // stay false and the answer is "failed". A lock that succeeds is given back when second is
    // destroyed.
    auto lockElsewhere = [&name](uint64_t timeoutMs) {
        bool locked = false;
        bool timedOut = false;
        std::thread other([&] {
            SharedMutex second(name);
            ASSERT_TRUE(second.Open());
            locked = second.Lock(timeoutMs, &timedOut);
        });
        other.join();
        return locked ? "locked" : (timedOut ? "timeout" : "failed");
    };
    EXPECT_STREQ(lockElsewhere(50), "timeout") << "one unlock of two locks leaves it held";

    SharedMutex keeper(name);  // keeps the object alive across the Close below
    // Without a second user, Close could remove the object; the probe's Open would then fail and
    // the remaining hold would go untested.
    ASSERT_TRUE(keeper.Open());
    EXPECT_TRUE(mutex.Close());
    EXPECT_FALSE(mutex.Close()) << "closing twice";
    EXPECT_STREQ(lockElsewhere(50), "locked") << "Close released the remaining hold";
}

// Timed locks order the threads that share a mutex: the plain counter they guard loses no increment. Under
// ThreadSanitizer this also checks that it sees the timed lock (which its runtime does not intercept): else it reports
// the unlock as one of an unlocked mutex and the counter as raced.
TEST_F(SharedMutexTest, TimedLocksExcludeTheOtherThreads) {
    SharedMutex mutex(UniqueName("timed"));
    ASSERT_TRUE(mutex.Create());
    constexpr int kThreads = 4;
    constexpr int kRounds = 500;
    // Deliberately not atomic: only the mutex keeps two threads from reading the same value and
    // losing an increment.
    int counter = 0;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                // A minute is long enough that load alone should not cause a failure. A thread
                // that fails skips both the increment and the Unlock, as it holds nothing.
                if (!mutex.Lock(60000)) {
                    ++failures;
                    continue;
                }
                counter = counter + 1;
                mutex.Unlock();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Checked before the total, because each failed lock also lowers the counter below 4 * 500 =
    // 2000 and would look like a lost increment.
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(counter, kThreads * kRounds);
}

// Takes two holds and unlocks neither, so the end of the inner block has to drop both. The keeper
// stays open so that the object outlives the block, and the peer, with a time-out of 0, succeeds
// only if the mutex is already free.
TEST_F(SharedMutexTest, DestructionReleasesTheHoldsOfTheThread) {
    const std::string name = UniqueName("destroyed");
    SharedMutex keeper(name);
    ASSERT_TRUE(keeper.Create());
    {
        SharedMutex mutex(name);
        ASSERT_TRUE(mutex.Open());
        ASSERT_TRUE(mutex.Lock());
        ASSERT_TRUE(mutex.Lock());
    }
    Peer peer(PeerProgram(), {"mutex-try", name, "0"});
    EXPECT_TRUE(peer.WaitForLine("locked"));
}

TEST_F(SharedMutexTest, LongTimeOutIsNotCutTo32Bits) {
    const std::string name = UniqueName("long");
    SharedMutex mutex(name);
    ASSERT_TRUE(mutex.Create());
    ASSERT_TRUE(mutex.Lock());
    std::atomic<bool> locked{false};
    std::atomic<int64_t> waited{0};
    std::thread waiter([&] {
        SharedMutex second(name);
        ASSERT_TRUE(second.Open());
        const int64_t start = NowMs();
        bool timedOut = false;
        locked = second.Lock((1ull << 32) + 5, &timedOut);  // cut to 32 bits it would be 5 ms
        waited = NowMs() - start;
        second.Unlock();
    });
    // The hold has to last well beyond 5 ms, so that a shortened time-out would expire and leave
    // locked false. The waiter starts its clock a little after this sleep begins, hence the check
    // for 200 ms and not 300.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    mutex.Unlock();
    waiter.join();
    EXPECT_TRUE(locked);
    EXPECT_GE(waited, 200);
}

TEST_F(SharedMutexTest, CreateJoinsAndOpenNeedsAnExistingMutex) {
    const std::string name = UniqueName("join");
    {
        LogCapture log(kLogLevelInfo);
        SharedMutex missing(name);
        EXPECT_FALSE(missing.Open());
        EXPECT_EQ(log.CountMentions("Failed to open mutex " + name + ", does not exist: "), 1);
    }
    SharedMutex first(name);
    SharedMutex second(name);
    // Exists works on an object that is not open, and the failed Open above must not have created
    // anything.
    EXPECT_FALSE(first.Exists());
    ASSERT_TRUE(first.Create());
    EXPECT_TRUE(first.Exists());
    EXPECT_TRUE(second.Create()) << "Create joins the existing mutex";

    LogCapture log(kLogLevelInfo);
    // An object that is already open refuses both calls, even though a second object may join the
    // same name.
    EXPECT_FALSE(first.Create());
    EXPECT_FALSE(first.Open());
    EXPECT_EQ(log.CountMentions("Failed to create mutex " + name + ", already open"), 1);
    EXPECT_EQ(log.CountMentions("Failed to open mutex " + name + ", already open"), 1);

    // Both objects name one mutex.
    ASSERT_TRUE(first.Lock());
    bool timedOut = false;
    // Asked from another thread, because the thread that holds the mutex could take it again.
    std::thread other([&] { EXPECT_FALSE(second.Lock(20, &timedOut)); });
    other.join();
    EXPECT_TRUE(timedOut);
    first.Unlock();
}

TEST_F(SharedMutexTest, ExistsAndDeleteFollowTheHoldersOfOtherProcesses) {
    const std::string name = UniqueName("holders");
    SharedMutex mutex(name);
    ASSERT_TRUE(mutex.Create());
    {
        Peer peer(PeerProgram(), {"mutex-open", name, "open"});
        ASSERT_TRUE(peer.WaitForLine("open"));
        EXPECT_FALSE(mutex.Delete()) << "the other process still has it open";
        // Delete closes this object's own use even when it returns false, so from here on only the
        // peer keeps the mutex in existence.
        EXPECT_FALSE(mutex.IsOpen());
        EXPECT_TRUE(mutex.Exists());
        peer.Send("close");
        ASSERT_TRUE(peer.WaitForLine("closed"));
        EXPECT_FALSE(mutex.Exists());
        // Succeeds with nothing left to remove: the peer's close was the last one.
        EXPECT_TRUE(mutex.Delete());
    }
    // A holder killed outright stops holding too.
    Peer peer(PeerProgram(), {"mutex-hold", name, "create"});
    ASSERT_TRUE(peer.WaitForLine("locked"));
    EXPECT_TRUE(mutex.Exists());
    peer.Kill(SIGKILL);
    peer.Wait();
    EXPECT_FALSE(mutex.Exists());
    // Looks past SharedMutex at the shared memory itself: a negative descriptor shows that the
    // object is gone once Exists has answered.
    EXPECT_LT(shm_open(qv::ipc::MakeSharedObjectName('m', name).c_str(), O_RDONLY, 0), 0)
        << "the stale object of the dead holder is removed";
    // A new mutex of the name starts free, without the dead owner's state.
    ASSERT_TRUE(mutex.Create());
    // A time-out of 0 leaves no room for waiting, so a leftover owner or abandoned state would
    // show up here.
    EXPECT_TRUE(mutex.Lock(0));
    mutex.Close();
}

TEST_F(SharedMutexTest, OperationsOnAMutexThatIsNotOpenFailWithTheirMessages) {
    const std::string name = UniqueName("closed");
    SharedMutex mutex(name);
    LogCapture log(kLogLevelInfo);
    bool timedOut = true;
    EXPECT_FALSE(mutex.Lock(10, &timedOut));
    EXPECT_FALSE(timedOut);
    EXPECT_FALSE(mutex.Unlock());
    EXPECT_FALSE(mutex.Unlock(10, &timedOut));
    EXPECT_FALSE(mutex.Close());
    EXPECT_EQ(log.CountMentions("Failed to lock mutex " + name + ", not open"), 1);
    // Two, because the plain and the timed Unlock both log the same text.
    EXPECT_EQ(log.CountMentions("Failed to unlock mutex " + name + ", not open"), 2);

    ASSERT_TRUE(mutex.Create());
    log.Clear();
    EXPECT_FALSE(UnlockWithoutHoldingIt(mutex)) << "not owned by this thread";
    EXPECT_EQ(log.CountMentions("Failed to release mutex " + name + ": "), 1);
}

TEST_F(SharedMutexTest, NamesAreEncodedAndInvalidNamesRefused) {
    // Names with separators, blanks and long texts each get an object of their own.
    const std::string base = UniqueName("a/b c");
    const std::string longName = base + std::string(400, 'x');
    SharedMutex slashed(base);
    SharedMutex longOne(longName);
    // Differs from longName only in its last character, so an encoding that merely cut long names
    // would give both the same object.
    SharedMutex longTwin(longName + "y");
    ASSERT_TRUE(slashed.Create());
    ASSERT_TRUE(longOne.Create());
    ASSERT_TRUE(longTwin.Create());
    ASSERT_TRUE(longOne.Lock());
    // Passes only if the two long names lead to separate mutexes, as longOne is held by the main
    // thread at this point.
    std::thread other([&] { EXPECT_TRUE(longTwin.Lock(0)); });
    other.join();
    const std::string objectName = qv::ipc::MakeSharedObjectName('m', longName);
    EXPECT_LT(objectName.size(), 255u);
    // The search starts at 1 because a shared memory name begins with a slash, and that is the
    // only one allowed.
    EXPECT_EQ(objectName.find('/', 1), std::string::npos);

    // The last name needs its explicit length of 3; built from the literal alone it would end at
    // the zero byte and become the valid name "a".
    for (const std::string& bad : {std::string(), std::string("."), std::string(".."), std::string("a\0b", 3)}) {
        LogCapture log(kLogLevelInfo);
        SharedMutex mutex(bad);
        EXPECT_FALSE(mutex.Create());
        EXPECT_FALSE(mutex.Exists());
        EXPECT_EQ(log.CountMentions("Failed to create mutex"), 1);
    }
}

TEST_F(SharedMutexTest, ObjectsAreCreatedPrivateAndForeignOnesRefused) {
    const std::string name = UniqueName("private");
    const std::string objectName = qv::ipc::MakeSharedObjectName('m', name);
    {
        SharedMutex mutex(name);
        ASSERT_TRUE(mutex.Create());
        struct stat st;
        const int fd = shm_open(objectName.c_str(), O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fstat(fd, &st), 0);
        close(fd);
        // The mask drops the file type bits, leaving read and write for the owner and nothing for
        // others.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_uid, geteuid());
    }
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving an object to another user needs root";
    }
    // Another user made an object of this name first: it is not used.
    const int fd = shm_open(objectName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    // O_EXCL makes this fail if the mutex of the block above left its object behind.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchown(fd, 12345, 12345), 0);
    close(fd);
    LogCapture log(kLogLevelInfo);
    SharedMutex mutex(name);
    EXPECT_FALSE(mutex.Create());
    EXPECT_EQ(log.CountMentions("Failed to create mutex " + name + ": Permission denied"), 1);
    EXPECT_FALSE(mutex.Exists());
    // The mutex never took this object over, so the test removes it itself.
    shm_unlink(objectName.c_str());
}

}  // namespace
