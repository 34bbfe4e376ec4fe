// Test helpers of qv_base: temporary directories, environment overrides, captured records.
#pragma once

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logging/Logger.h"

namespace qvtest {

// A fresh directory under the system's temporary directory, removed with its content at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }  // ends with '/'

private:
    std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable and restores it at the end.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> saved_;
};

// Changes the current directory and changes it back at the end.
class ScopedCurrentDirectory {
public:
    explicit ScopedCurrentDirectory(const std::string& path);
    ~ScopedCurrentDirectory();

private:
    std::string saved_;
};

// Keeps a copy of every record it is given (the message and the fields that matter to tests).
class CapturingHandler : public LogHandler {
public:
    struct Captured {
        int level;
        bool raw;
        bool isError;
        bool hasTag;
        std::string function;
        std::string file;
        int line;
        std::string message;
    };
    explicit CapturingHandler(Logger* owner, int kind = 5) : LogHandler(owner, kind) {}
    void Log(const LogRecord& record) override;
    std::vector<Captured> Records() const;
    std::vector<std::string> Messages() const;
    bool Contains(const std::string& text) const;

private:
    mutable std::mutex mutex_;
    std::vector<Captured> records_;
};

// The process logger with only a capturing handler for the life of the fixture object.
class CapturedProcessLog {
public:
    CapturedProcessLog();
    ~CapturedProcessLog();
    CapturingHandler& Handler() { return *handler_; }

private:
    CapturingHandler* handler_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
// The whole content of a stream opened with tmpfile().
std::string ReadStream(FILE* stream);

}  // namespace qvtest
