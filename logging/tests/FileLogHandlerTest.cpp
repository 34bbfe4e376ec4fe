#include <atomic>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/FileLogHandler.h"
#include "logging/testing/TestEnvironment.h"
#include "logging/testing/TestFiles.h"
#include "shared/utils/OsUtils.h"
#include "shared/utils/Paths.h"
#include "shared/utils/StringUtils.h"

using qvtest::TempDir;

namespace {

// The process logger with one file handler (and nothing else) in a temporary directory.
class FileLogFixture : public testing::Test {
protected:
    void SetUp() override { UseNewHandler(dir_.Path() + "test.log"); }
    // Ends the logger's handlers; a new file handler writing to path becomes its only one.
    void UseNewHandler(const std::string& path) {
        Logger::Instance().Reset(false);
        handler_ = new FileLogHandler(&Logger::Instance());
        handler_->SetLogFilePath(path);
        Logger::Instance().AddHandler(handler_);
    }
    void TearDown() override { Logger::Instance().Reset(true); }

    // The file's lines after the header, with the time-and-thread part cut off.
    std::vector<std::string> Bodies() {
        handler_->Flush();
        std::vector<std::string> bodies;
        for (const auto& line : SplitLines(qvtest::ReadFile(handler_->GetLogFilePath()), false)) {
            if (line.rfind("*** ", 0) == 0)
                continue;
            size_t cut = line.find("> ");
            bodies.push_back(cut == std::string::npos ? line : line.substr(cut + 2));
        }
        return bodies;
    }

    TempDir dir_;
    FileLogHandler* handler_ = nullptr;
};

void LogEach(const std::vector<std::string>& messages) {
    for (const auto& message : messages)
        QV_LOG_INFO("%s", message.c_str());
}

}  // namespace

TEST_F(FileLogFixture, HeaderAndLineLayout) {
    handler_->SetBuffered(false);
    SetCurrentThreadName("main-thread");
    int line = __LINE__ + 1;
    QV_LOG_ERROR("first %d", 1);
    std::thread([] { QV_LOG_WARNING("from a thread"); }).join();
    std::string text = qvtest::ReadFile(dir_.Path() + "test.log");
    auto lines = SplitLines(text, false);
    ASSERT_EQ(lines.size(), 3u) << text;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("\\*\\*\\* qv_base_tests pid " + std::to_string(GetProcessId()) +
                                                      " started logging at .+")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("[0-9]{6}\\.[0-9]{3} <qv_base_tests~main-thread> E "
                                                      "\\[FileLogHandlerTest\\.cpp:" +
                                                      std::to_string(line) + "\\] first 1")))
        << lines[1];
    // A thread never named shows its decimal id; every level shows file and line.
    EXPECT_TRUE(std::regex_match(lines[2], std::regex("[0-9]{6}\\.[0-9]{3} <qv_base_tests~[0-9]+> W "
                                                      "\\[FileLogHandlerTest\\.cpp:[0-9]+\\] from a thread")))
        << lines[2];
}

TEST_F(FileLogFixture, RepeatedRecordsCollapseIntoACount) {
    LogEach({"A", "A", "A", "B", "B", "B", "C", "D", "D"});
    auto bodies = Bodies();
    std::vector<std::string> messages;
    for (const auto& body : bodies)
        messages.push_back(body.substr(body.find("] ") + 2));
    EXPECT_THAT(messages, testing::ElementsAre("A", "A (repeated 2 times)", "B", "B", "B (repeated 1 time)", "C", "D",
                                               "D (repeated 1 time)"));
}

TEST_F(FileLogFixture, UnbufferedWritesEveryRecordInFull) {
    handler_->SetBuffered(false);
    LogEach({"A", "A", "A"});
    EXPECT_EQ(Bodies().size(), 3u);
    for (const auto& body : Bodies())
        EXPECT_THAT(body, testing::EndsWith("] A"));
}

TEST_F(FileLogFixture, SwitchingBufferingWritesPendingTextOnce) {
    QV_LOG_INFO("pending");
    handler_->SetBuffered(false);
    handler_->SetBuffered(true);
    handler_->SetBuffered(false);
    std::string text = qvtest::ReadFile(dir_.Path() + "test.log");
    size_t first = text.find("pending");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("pending", first + 1), std::string::npos);
}

// Text buffered when the path changes goes to the new file, whichever writes it out first: a flush, switching
// buffering off, or the handler's end (the logger's reset, the end of the process), even when no record opened
// the new file yet.
TEST_F(FileLogFixture, TextPendingAcrossAPathChangeGoesToTheNewFile) {
    struct Case {
        const char* what;
        void (*writeOut)(FileLogHandler* handler);
        bool repeatLine;  // the held repeat line is written too (switching buffering writes the buffer only)
    };
    const Case cases[] = {
        {"flush", [](FileLogHandler* handler) { handler->Flush(); }, true},
        {"buffering switched off", [](FileLogHandler* handler) { handler->SetBuffered(false); }, false},
        {"handler ended", [](FileLogHandler*) { Logger::Instance().Reset(false); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UseNewHandler(dir_.Path() + "old.log");
        handler_->SetFlushLimits(1 << 20, 3600 * 1000);  // nothing is written before it is asked for
        QV_LOG_INFO("buffered for the old file");
        for (int i = 0; i < 2; ++i)
            QV_LOG_INFO("repeated");  // the second is held back as a repeat line
        const std::string path = dir_.Path() + "new-" + std::to_string(&c - cases) + ".log";
        handler_->SetLogFilePath(path);
        c.writeOut(handler_);

        const std::string text = qvtest::ReadFile(path);
        EXPECT_EQ(text.rfind("*** ", 0), 0u) << text;
        EXPECT_THAT(text, testing::HasSubstr("] buffered for the old file\n"));
        EXPECT_THAT(text, testing::HasSubstr("] repeated\n"));
        EXPECT_EQ(text.find("] repeated (repeated 1 time)\n") != std::string::npos, c.repeatLine) << text;
    }
}

// One thread logs numbered records while another keeps switching the log between two files, as a peer's
// SetLogParameters --logfile does on a device thread. Each record must reach one of the two files, whole and once,
// whether it is written at once or buffered (a small flush size keeps writes frequent).
TEST_F(FileLogFixture, RecordsLoggedWhileThePathChangesReachOneFileOnce) {
    constexpr int kRecords = 20000;
    struct Case {
        const char* what;
        bool buffered;
    };
    const Case cases[] = {{"unbuffered", false}, {"buffered, 2 KB flush size", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string stem = c.buffered ? "buffered-" : "unbuffered-";
        const std::string paths[] = {dir_.Path() + stem + "a.log", dir_.Path() + stem + "b.log"};
        UseNewHandler(paths[0]);
        handler_->SetBuffered(c.buffered);
        handler_->SetFlushLimits(2048, 100);

        std::atomic<int> logged{0};
        std::thread switcher([&] {
            // One switch for every record or so: wait until the writer has moved on since the last one.
            int seen = -1;
            for (int next = 1; logged.load() < kRecords; next ^= 1) {
                while (logged.load() == seen)
                    std::this_thread::yield();
                seen = logged.load();
                handler_->SetLogFilePath(paths[next]);
            }
        });
        for (int i = 0; i < kRecords; ++i) {
            QV_LOG_INFO("record %d", i);
            logged.store(i + 1);
        }
        switcher.join();
        Logger::Instance().Reset(false);  // ends the handler, which writes out what it holds

        std::vector<int> found(kRecords, 0);
        int other = 0;
        // A whole line: "HHMMSS.mmm <program~thread> I [FileLogHandlerTest.cpp:N] record K", nothing after K.
        const auto numberOf = [](const std::string& line) {
            const size_t body = line.find("> I [FileLogHandlerTest.cpp:");
            const size_t text = line.find("] record ");
            if (line.size() < 11 || line[6] != '.' || body == std::string::npos || text == std::string::npos)
                return -1;
            const std::string digits = line.substr(text + 9);
            if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
                return -1;
            const int number = std::stoi(digits);
            return number < kRecords ? number : -1;
        };
        // Every open checks the log's date, so a run that crosses midnight moves what one file holds into a dated
        // backup beside it ("<stem>a-YYYYMMDD.log"): the backups count as well.
        for (const std::string& name : ListDirectory(dir_.Path())) {
            if (name.rfind(stem, 0) != 0)
                continue;
            for (const std::string& line : SplitLines(qvtest::ReadFile(dir_.Path() + name), false)) {
                const int number = numberOf(line);
                if (number >= 0) {
                    ++found[static_cast<size_t>(number)];
                } else if (line.rfind("*** ", 0) != 0 && other++ == 0) {
                    ADD_FAILURE() << "not a whole line: " << line;
                }
            }
        }
        int lost = 0;
        int twice = 0;
        for (int count : found) {
            lost += count == 0 ? 1 : 0;
            twice += count > 1 ? 1 : 0;
        }
        EXPECT_EQ(lost, 0) << "of " << kRecords;
        EXPECT_EQ(twice, 0);
        EXPECT_EQ(other, 0);
    }
}

// Switching buffering off when neither the new log nor its fallback can be opened keeps the pending text; it goes
// to the next file that opens, before anything logged after it.
TEST_F(FileLogFixture, TextPendingWhenBufferingIsSwitchedOffWithoutAFileReachesTheNextFile) {
    struct Case {
        const char* what;
        void (*next)(FileLogHandler* handler);
    };
    const Case cases[] = {
        {"next record", [](FileLogHandler*) { QV_LOG_INFO("logged after"); }},
        {"flush", [](FileLogHandler* handler) { handler->Flush(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UseNewHandler(dir_.Path() + "first.log");
        handler_->SetFlushLimits(1 << 20, 3600 * 1000);  // nothing is written before it is asked for
        QV_LOG_INFO("pending when buffering ends");
        handler_->SetLogFilePath(dir_.Path() + "no-such-directory/unopenable.log");
        handler_->SetBuffered(false);  // no file opens: neither this one nor logfile.log beside it

        const std::string path = dir_.Path() + "next-" + std::to_string(&c - cases) + ".log";
        handler_->SetLogFilePath(path);
        c.next(handler_);
        const std::string text = qvtest::ReadFile(path);
        const size_t pending = text.find("] pending when buffering ends\n");
        EXPECT_NE(pending, std::string::npos) << text;
        if (&c == &cases[0]) {
            EXPECT_GT(text.find("] logged after\n"), pending) << text;
        }
        EXPECT_EQ(qvtest::ReadFile(dir_.Path() + "first.log").find("pending when"), std::string::npos);
    }
}

TEST_F(FileLogFixture, PathPartsAndLockFile) {
    handler_->SetLogFilePath(dir_.Path() + "sub.dir/mylog");
    ASSERT_TRUE(CreateDirectoryIfMissing(dir_.Path() + "sub.dir"));
    QV_LOG_INFO("x");
    EXPECT_EQ(handler_->GetLogFilePath(), dir_.Path() + "sub.dir/mylog");
    EXPECT_TRUE(IsFile(dir_.Path() + "sub.dir/mylog"));
    EXPECT_TRUE(IsFile(dir_.Path() + "sub.dir/.mylog.lock"));
}

TEST_F(FileLogFixture, PathWithoutDirectoryIsRelativeToTheCurrentDirectory) {
    qvtest::ScopedCurrentDirectory cwd(dir_.Path());
    handler_->SetLogFilePath("rel.log");
    QV_LOG_INFO("x");
    handler_->Flush();
    EXPECT_EQ(handler_->GetLogFilePath(), "rel.log");
    EXPECT_THAT(qvtest::ReadFile(dir_.Path() + "rel.log"), testing::HasSubstr("] x\n"));
    EXPECT_TRUE(IsFile(dir_.Path() + ".rel.lock"));
}

TEST_F(FileLogFixture, FallsBackToLogfileInTheSameDirectory) {
    ASSERT_TRUE(CreateDirectoryIfMissing(dir_.Path() + "taken.txt"));  // a directory cannot be opened as the log
    handler_->SetLogFilePath(dir_.Path() + "taken.txt");
    QV_LOG_INFO("rescued");
    handler_->Flush();
    EXPECT_EQ(handler_->GetLogFilePath(), dir_.Path() + "logfile.txt");
    EXPECT_THAT(qvtest::ReadFile(dir_.Path() + "logfile.txt"), testing::HasSubstr("] rescued\n"));
}

TEST_F(FileLogFixture, DefaultPathIsInThePerUserDirectory) {
    EXPECT_EQ(FileLogHandler::GetDefaultLogFilePath(), GetUserDataDirectory() + "logfile.txt");
    EXPECT_EQ(FileLogHandler(&Logger::Instance()).GetLogFilePath(), GetUserDataDirectory() + "logfile.txt");
}

TEST_F(FileLogFixture, LogFileIsPrivateToTheUser) {
    QV_LOG_INFO("x");
    struct stat info {};
    ASSERT_EQ(stat((dir_.Path() + "test.log").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

using FileLogDeathTest = FileLogFixture;

TEST_F(FileLogDeathTest, FatalRecordReachesTheFileDespiteBuffering) {
    std::string path = dir_.Path() + "test.log";
    EXPECT_DEATH(
        {
            for (int i = 0; i < 2; ++i)
                QV_LOG_INFO("before the end");
            QV_LOG_FATAL("the end");
        },
        "");
    std::string text = qvtest::ReadFile(path);
    EXPECT_THAT(text, testing::HasSubstr("] before the end\n"));
    EXPECT_THAT(text, testing::HasSubstr("] before the end (repeated 1 time)\n"));
    EXPECT_THAT(text, testing::HasSubstr("F [FileLogHandlerTest.cpp:"));
    EXPECT_THAT(text, testing::HasSubstr("] the end\n"));
}
