/*
 * Runs the system helpers against the real Linux kernel and file system, with no fakes in between.
 * The tests share no state: each one that touches files makes its own temporary directory, and the
 * naming test works on a short-lived thread so the runner's thread keeps its name. The lock test
 * forks, because it needs a second process to hold the lock while this one waits.
 */
#include <chrono>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/testing/TestEnvironment.h"
#include "logging/testing/TestFiles.h"
#include "shared/utils/OsUtils.h"
#include "shared/utils/Paths.h"

TEST(OsUtils, PageRounding) {
    ASSERT_EQ(GetPageSize(), 4096u);
    // Zero still takes a whole page, so 0 and 1 both give 4096; an exact multiple stays as it is.
    struct Case {
        uint64_t size;
        uint64_t rounded;
    } cases[] = {{0, 4096}, {1, 4096}, {4096, 4096}, {4097, 8192}};
    for (const auto& c : cases)
        EXPECT_EQ(RoundUpToPageSize(c.size), c.rounded) << c.size;
}

TEST(OsUtils, ThreadNames) {
    std::thread([] {
        std::string id = std::to_string(gettid());
        EXPECT_EQ(GetCurrentThreadName(), id);
        EXPECT_EQ(GetCurrentThreadName(), id);
        SetCurrentThreadName("worker");
        EXPECT_EQ(GetCurrentThreadName(), "worker");
        char systemName[32] = {};
        pthread_getname_np(pthread_self(), systemName, sizeof systemName);
        EXPECT_STREQ(systemName, "worker");
        // The kept name is cut at 255 characters, well past the 15 that Linux allows for the
        // system's own thread name.
        SetCurrentThreadName(std::string(300, 'n'));
        EXPECT_EQ(GetCurrentThreadName(), std::string(255, 'n'));
    }).join();
}

TEST(OsUtils, SystemQueries) {
    qvtest::TempDir dir;
    EXPECT_EQ(GetPlatformName(), "Linux");
    int major = 0, minor = 0;
    EXPECT_TRUE(GetOSVersion(major, minor));
    EXPECT_GE(major, 3);
    uint64_t bytes = 0;
    EXPECT_TRUE(GetDiskFreeBytes(dir.Path(), bytes));
    EXPECT_GT(bytes, 0u);
    // A failed query also resets the output, which held a positive count until now.
    EXPECT_FALSE(GetDiskFreeBytes(dir.Path() + "missing/x", bytes));
    EXPECT_EQ(bytes, 0u);
    {
        qvtest::ScopedCurrentDirectory cwd(dir.Path());
        EXPECT_EQ(GetFullPath(GetCurrentWorkingDirectory()), GetFullPath(dir.Path()));
        EXPECT_EQ(GetCurrentWorkingDirectory().back(), '/');
    }
    qvtest::WriteFile(dir.Path() + "f", "x");
    ASSERT_TRUE(CreateDirectoryIfMissing(dir.Path() + "d"));
    auto names = ListDirectory(dir.Path());
    EXPECT_THAT(names, testing::UnorderedElementsAre("f", "d"));
    EXPECT_TRUE(ListDirectory(dir.Path() + "missing").empty());
}

TEST(OsUtils, SharedFileIsPrivateAndTruncatable) {
    qvtest::TempDir dir;
    std::string path = dir.Path() + "shared.txt";
    FILE* file = OpenSharedFile(path, "a+t");
    ASSERT_NE(file, nullptr);
    fputs("hello world", file);
    ASSERT_TRUE(TruncateFile(file, 5));
    // The cut must take the buffered 11 bytes into account: "hello" remains, and the append lands
    // at offset 5.
    fputs("!", file);
    fclose(file);
    EXPECT_EQ(qvtest::ReadFile(path), "hello!");
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(OpenSharedFile(dir.Path() + "missing/x", "a"), nullptr);
}

TEST(OsUtils, FileLockExcludesAnotherProcessUntilReleased) {
    qvtest::TempDir dir;
    std::string path = dir.Path() + "locked";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on each path, so it never runs the rest of the test or the
    // runner's cleanup.
    if (child == 0) {
        FILE* mine = OpenSharedFile(path, "a");
        bool locked = LockFileExclusive(mine, 0);
        char byte = locked ? '1' : '0';
        if (write(ready[1], &byte, 1) != 1)
            _exit(2);
        usleep(1500 * 1000);  // hold the lock, then exit (which releases it)
        _exit(0);
    }
    char byte = 0;
    // This read blocks until the child reports, so the attempts below start only once the lock is
    // held.
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, '1');
    FILE* file = OpenSharedFile(path, "a");
    bool timedOut = false;
    auto start = std::chrono::steady_clock::now();
    // The child holds on for 1.5 seconds, so a 1 second wait must fail; 900 ms leaves slack for
    // timing.
    EXPECT_FALSE(LockFileExclusive(file, 1, &timedOut));
    EXPECT_TRUE(timedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_TRUE(LockFileExclusive(file, 5, &timedOut));  // the holder exits meanwhile
    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(ReleaseFileLock(file));
    fclose(file);
    int status = 0;
    waitpid(child, &status, 0);
    close(ready[0]);
    close(ready[1]);
}
