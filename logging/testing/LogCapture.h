// Log capture for tests: the records a piece of code logs, and the questions tests ask of them.
//
//   qvtest::LogCapture log;                        // every record from here on, kept off the console
//   DoSomething();
//   EXPECT_TRUE(log.Has(kLogLevelError, "Failed to open 'x'")) << log.Dump();
//
// LogCapture takes the records through the process logger's filter, so no handler sees them. Tests of the logger
// itself, whose filter and handlers are what they check, use CapturingHandler (a handler that keeps what it is
// given) or CapturedProcessLog (the process logger with only such a handler).
//
// Both start every LogRepeatLimiter afresh, so that a test sees the first lines of each limited kind.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/Logger.h"

namespace qvtest {

// The fields of a record that tests look at.
struct CapturedRecord {
    int level = 0;
    bool raw = false;
    bool isError = false;
    bool hasTag = false;
    std::string function;
    std::string file;
    int line = 0;
    std::string message;
};

// The records a capture has kept and the queries over them. Safe to use while other threads log.
class CapturedRecords {
public:
    CapturedRecords();

    std::vector<CapturedRecord> Records() const;
    std::vector<std::string> Messages() const;
    // Records of that level whose message is exactly the text.
    int Count(int level, const std::string& message) const;
    bool Has(int level, const std::string& message) const { return Count(level, message) > 0; }
    // A record of that level and function whose message is exactly the text.
    bool Has(int level, const std::string& function, const std::string& message) const;
    // Records whose message is exactly the text, whatever their level.
    int CountExactly(const std::string& message) const;
    // Records whose message contains the text, whatever their level.
    int CountMentions(const std::string& text) const;
    bool Mentions(const std::string& text) const { return CountMentions(text) > 0; }
    // Records of that level or a more severe one (a lower number).
    int CountAtLevelOrWorse(int level) const;
    void Clear();
    // One line per record ("<level> [<function>] <message>"), for failure messages.
    std::string Dump() const;

protected:
    void Add(const LogRecord& record) { store_->Add(record); }

    // Shared with the logger's filter, which may still run on another thread while the capture goes away.
    struct Store {
        void Add(const LogRecord& record);
        mutable std::mutex mutex;
        std::vector<CapturedRecord> records;
    };
    std::shared_ptr<Store> store_;
};

// Takes every record of the process logger while it lives and keeps it off the console. Sets the logger's level
// meanwhile (trace by default, so verbose and trace records are produced too); the previous level and filter come
// back at the end.
class LogCapture : public CapturedRecords {
public:
    explicit LogCapture(int level = kLogLevelTrace);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

private:
    Logger::Filter previousFilter_;
    int previousLevel_;
};

// A log handler that keeps a copy of every record it is given.
class CapturingHandler : public LogHandler, public CapturedRecords {
public:
    explicit CapturingHandler(Logger* owner, int kind = 5) : LogHandler(owner, kind) {}
    void Log(const LogRecord& record) override { Add(record); }
};

// The process logger reset to only a capturing handler for the life of the object, then reset to its defaults.
class CapturedProcessLog {
public:
    CapturedProcessLog();
    ~CapturedProcessLog();
    CapturedProcessLog(const CapturedProcessLog&) = delete;
    CapturedProcessLog& operator=(const CapturedProcessLog&) = delete;
    CapturingHandler& Handler() { return *handler_; }

private:
    CapturingHandler* handler_;
};

}  // namespace qvtest
