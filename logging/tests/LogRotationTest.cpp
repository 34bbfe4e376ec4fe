#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/FileLogHandler.h"
#include "logging/StdioLogHandler.h"
#include "logging/testing/LogCapture.h"
#include "logging/testing/TestEnvironment.h"
#include "logging/testing/TestFiles.h"
#include "shared/utils/OsUtils.h"
#include "shared/utils/Paths.h"
#include "shared/utils/StringUtils.h"

using qvtest::CapturingHandler;
using qvtest::TempDir;

namespace {

std::string DateSuffix(time_t when) {
    struct tm local {};
    localtime_r(&when, &local);
    char text[32];
    strftime(text, sizeof text, "-%Y%m%d", &local);
    return text;
}

time_t Yesterday() {
    int64_t midnight = 0;
    EXPECT_TRUE(FileLogHandler::GetMidnightTime(midnight));
    return static_cast<time_t>(midnight - 3600);
}

void SetModificationTime(const std::string& path, time_t when) {
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The process logger with a file handler and a capturing handler (for the handler's messages).
class RotationFixture : public testing::Test {
protected:
    void SetUp() override {
        Logger& logger = Logger::Instance();
        logger.Reset(false);
        logger.SetLevel(kLogLevelVerbose);
        capture_ = new CapturingHandler(&logger);
        logger.AddHandler(capture_);
        handler_ = new FileLogHandler(&logger);
        handler_->SetBuffered(false);
    }
    void TearDown() override {
        Logger::Instance().Reset(true);
        if (!started_)
            delete handler_;
    }

    void Start(const std::string& path) {
        handler_->SetLogFilePath(path);
        Logger::Instance().AddHandler(handler_);
        started_ = true;
    }

    TempDir dir_;
    CapturingHandler* capture_ = nullptr;
    FileLogHandler* handler_ = nullptr;
    bool started_ = false;
};

}  // namespace

TEST_F(RotationFixture, SizeRotationMovesTheLogIntoNumberedDatedBackups) {
    Start(dir_.Path() + "mylog");
    handler_->SetMaxSize(1500);
    const int kLines = 60;
    for (int i = 0; i < kLines; ++i)
        QV_LOG_INFO("line %03d of the rotating log", i);
    std::string day = DateSuffix(time(nullptr));
    std::string first = dir_.Path() + "mylog" + day;
    ASSERT_TRUE(IsFile(first));
    EXPECT_TRUE(IsFile(first + "-0001"));
    EXPECT_TRUE(capture_->Mentions("Rotating log into " + first + "..."));
    EXPECT_TRUE(IsFile(dir_.Path() + ".mylog.lock"));
    // Every line is in exactly one of the files, none lost to the truncation.
    std::string all;
    for (const auto& name : ListDirectory(dir_.Path())) {
        if (name.rfind("mylog", 0) == 0)
            all += qvtest::ReadFile(dir_.Path() + name);
    }
    for (int i = 0; i < kLines; ++i) {
        char text[64];
        snprintf(text, sizeof text, "] line %03d of the rotating log\n", i);
        size_t at = all.find(text);
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_EQ(all.find(text, at + 1), std::string::npos) << text;
    }
    EXPECT_LT(qvtest::ReadFile(dir_.Path() + "mylog").size(), 1500u);
}

TEST_F(RotationFixture, LoweringTheMaximumBelowTheSizeRotatesAtOnce) {
    Start(dir_.Path() + "base.txt");
    for (int i = 0; i < 20; ++i)
        QV_LOG_INFO("filler %d", i);
    struct stat before {};
    ASSERT_EQ(stat((dir_.Path() + "base.txt").c_str(), &before), 0);
    handler_->SetMaxSize(100);
    EXPECT_EQ(qvtest::ReadFile(dir_.Path() + "base.txt").size(), 0u);
    std::string backup = dir_.Path() + "base" + DateSuffix(time(nullptr)) + ".txt";
    struct stat after {};
    ASSERT_EQ(stat(backup.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtime, before.st_mtime);  // the backup keeps the log's time
}

TEST_F(RotationFixture, LogLastWrittenYesterdayIsMovedAsideWhenOpened) {
    std::string path = dir_.Path() + "base.txt";
    qvtest::WriteFile(path, "old content\n");
    SetModificationTime(path, Yesterday());
    Start(path);
    QV_LOG_INFO("today");
    std::string backup = dir_.Path() + "base" + DateSuffix(Yesterday()) + ".txt";
    EXPECT_EQ(qvtest::ReadFile(backup), "old content\n");
    std::string current = qvtest::ReadFile(path);
    EXPECT_EQ(current.rfind("*** ", 0), 0u) << current;
    EXPECT_THAT(current, testing::HasSubstr("] today\n"));
    EXPECT_THAT(current, testing::Not(testing::HasSubstr("old content")));
}

TEST_F(RotationFixture, DateRotationWorksForAPathWithoutDirectory) {
    qvtest::ScopedCurrentDirectory cwd(dir_.Path());
    qvtest::WriteFile("base.txt", "old content\n");
    SetModificationTime("base.txt", Yesterday());
    Start("base.txt");
    QV_LOG_INFO("today");
    EXPECT_EQ(qvtest::ReadFile("base" + DateSuffix(Yesterday()) + ".txt"), "old content\n");
    EXPECT_TRUE(IsFile("./.base.lock"));
}

TEST_F(RotationFixture, NoRotationWhenEveryBackupNameOfTheDayIsTaken) {
    std::string stem = dir_.Path() + "base" + DateSuffix(time(nullptr));
    qvtest::WriteFile(stem + ".txt", "");
    for (int i = 1; i <= 99; ++i) {
        char name[16];
        snprintf(name, sizeof name, "-%04d.txt", i);
        qvtest::WriteFile(stem + name, "");
    }
    Start(dir_.Path() + "base.txt");
    for (int i = 0; i < 10; ++i)
        QV_LOG_INFO("filler %d", i);
    size_t size = qvtest::ReadFile(dir_.Path() + "base.txt").size();
    handler_->SetMaxSize(10);
    EXPECT_TRUE(capture_->Mentions("All 100 existing files at " + stem + ".txt exist, cannot rotate"));
    EXPECT_EQ(qvtest::ReadFile(dir_.Path() + "base.txt").size(), size);
}

// A date rotation that cannot happen (every backup name of the log's day taken, or the log held by another process)
// leaves the old log whole: text still buffered from before the path change is written after it, never over it.
TEST_F(RotationFixture, SkippedDateRotationKeepsTheOldLogWhole) {
    struct Case {
        const char* what;
        const char* base;
        bool held;  // another process holds the log's lock (else every backup name of its day is taken)
    };
    const Case cases[] = {
        {"every backup name of the day taken", "taken", false},
        {"the log held by another process", "held", true},
    };
    handler_->SetBuffered(true);
    handler_->SetFlushLimits(1 << 20, 3600 * 1000);  // nothing is written before Flush
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir_.Path() + c.base + ".txt";
        std::string old;
        for (int i = 0; i < 20; ++i)
            old += "old line " + std::to_string(i) + " of yesterday's log\n";
        qvtest::WriteFile(path, old);
        SetModificationTime(path, Yesterday());
        const std::string stem = dir_.Path() + c.base + DateSuffix(Yesterday());
        if (!c.held) {
            qvtest::WriteFile(stem + ".txt", "");
            for (int i = 1; i <= 99; ++i) {
                char name[16];
                snprintf(name, sizeof name, "-%04d.txt", i);
                qvtest::WriteFile(stem + name, "");
            }
        }
        const std::string before = dir_.Path() + c.base + "-before.txt";
        if (!started_) {
            Start(before);
        } else {
            handler_->SetLogFilePath(before);
        }
        QV_LOG_INFO("pending from the %s log", "previous");  // opens the previous log and stays in the buffer
        handler_->SetLogFilePath(path);

        FILE* other = fopen(path.c_str(), "r");
        ASSERT_NE(other, nullptr);
        if (c.held) {
            ASSERT_EQ(flock(fileno(other), LOCK_EX | LOCK_NB), 0);
            handler_->SetLockWaits(0, 10);
        }
        QV_LOG_INFO("first record after the change");  // the open tries the date rotation
        handler_->Flush();
        fclose(other);
        handler_->SetLockWaits(1, 10);

        EXPECT_TRUE(capture_->Mentions(c.held ? "Failed to open log file " + path
                                              : "All 100 existing files at " + stem + ".txt exist, cannot rotate"));
        const std::string content = qvtest::ReadFile(path);
        EXPECT_EQ(content.compare(0, old.size(), old), 0) << content;
        // The buffered text goes where the records after it go: after the old log, or into the fallback log when
        // this one cannot be opened either.
        const std::string written = c.held ? qvtest::ReadFile(dir_.Path() + "logfile.txt") : content.substr(old.size());
        const size_t pending = written.find("] pending from the previous log\n");
        EXPECT_NE(pending, std::string::npos) << written;
        EXPECT_NE(written.find("] first record after the change\n", pending), std::string::npos) << written;
        capture_->Clear();
    }
}

TEST_F(RotationFixture, LogsAtLocationMatchTheLogAndItsBackupsOnly) {
    for (const char* name : {"base.txt", "base-20240101.txt", "base-20240101-0001.txt", "base.log", "based.txt",
                             "base-x.txt", "other.txt"}) {
        qvtest::WriteFile(dir_.Path() + name, "x");
    }
    SetModificationTime(dir_.Path() + "base-20240101.txt", 1000);
    SetModificationTime(dir_.Path() + "base-20240101-0001.txt", 2000);
    handler_->SetLogFilePath(dir_.Path() + "base.txt");
    auto entries = handler_->DoGetLogsAtLocation();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].path, dir_.Path() + "base-20240101.txt");
    EXPECT_EQ(entries[1].path, dir_.Path() + "base-20240101-0001.txt");
    EXPECT_EQ(entries[2].path, dir_.Path() + "base.txt");
}

// Another process holds the log's lock: when it is rotating (its lock file taken as well), a writer says so on the
// console, waits for the rotation and writes into the truncated log; when nobody rotates, the writer says the log is
// stuck and writes anyway. Neither console line enters the log itself.
TEST_F(RotationFixture, WriterBlockedByAnotherProcessSaysWhyOnTheConsole) {
    struct Case {
        const char* what;
        bool rotating;         // the other process holds the lock file too, and truncates the log before it lets go
        const char* expected;  // the console line's message, after the path
        const char* absent;
    };
    const Case cases[] = {
        {"rotation under way", true, "waiting for log rotation on ", "is stuck"},
        {"log held without rotation", false, "log stream ", "waiting for log rotation"},
    };
    FILE* console = tmpfile();
    ASSERT_NE(console, nullptr);
    Logger::Instance().AddHandler(new StdioLogHandler(&Logger::Instance(), kLogTargetStderr, console));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string base = c.rotating ? "rotated" : "held";
        const std::string path = dir_.Path() + base + ".log";
        if (!started_) {
            Start(path);
        } else {
            handler_->SetLogFilePath(path);
        }
        QV_LOG_INFO("written before");  // opens the log and its lock file

        // The other process: descriptors of its own on the log and the lock file, locked while it works.
        FILE* log = fopen(path.c_str(), "r+");
        FILE* lockFile = fopen((dir_.Path() + "." + base + ".lock").c_str(), "r");
        ASSERT_NE(log, nullptr);
        ASSERT_NE(lockFile, nullptr);
        ASSERT_EQ(flock(fileno(log), LOCK_EX | LOCK_NB), 0);
        if (c.rotating) {
            ASSERT_EQ(flock(fileno(lockFile), LOCK_EX | LOCK_NB), 0);
        }
        const std::string line = c.rotating ? std::string("waiting for log rotation on ") + path
                                            : "log stream " + path + " is stuck, writing anyway";
        std::thread other([&] {
            // Holds on until the writer has said why it waits (at most 20 s), then finishes its work.
            for (int i = 0; i < 2000 && !capture_->Mentions(line); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (c.rotating) {
                EXPECT_EQ(ftruncate(fileno(log), 0), 0);
            }
            flock(fileno(log), LOCK_UN);
            flock(fileno(lockFile), LOCK_UN);
        });
        QV_LOG_INFO("written after");
        other.join();
        fclose(log);
        fclose(lockFile);

        const std::string shown = qvtest::ReadStream(console);
        EXPECT_THAT(
            shown, testing::HasSubstr(std::string(StdioLogHandler::GetLevelName(kLogLevelError)) + ": " + line + "\n"));
        EXPECT_EQ(shown.find(c.absent), std::string::npos) << shown;
        const std::string content = qvtest::ReadFile(path);
        EXPECT_THAT(content, testing::HasSubstr("written after"));
        EXPECT_EQ(content.find("written before") == std::string::npos, c.rotating) << content;
        EXPECT_EQ(content.find(c.expected), std::string::npos) << content;
        ASSERT_EQ(ftruncate(fileno(console), 0), 0);
        rewind(console);
    }
}
