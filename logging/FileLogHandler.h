// The shared, rotating log file: every level, buffered, repeats collapsed, locked across processes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "logging/StdioLogHandler.h"

class FileLogHandler : public BaseStdioLogHandler {
public:
    // One log file found beside the log (the log itself or a dated backup).
    struct LogFileEntry {
        int64_t modificationTime;  // seconds since 1970
        std::string path;
    };

    explicit FileLogHandler(Logger* owner);
    ~FileLogHandler() override;

    void Log(const LogRecord& record) override;
    void Flush() override;

    // The per-user directory + "logfile.txt".
    static std::string GetDefaultLogFilePath();
    // Closes the file (pending text stays buffered and goes to the new file) and splits the path.
    void SetLogFilePath(const std::string& path);
    std::string GetLogFilePath() const;
    // Stores the maximum; an open log already above it is rotated at once.
    void SetMaxSize(int64_t bytes);
    int64_t GetMaxSize() const;
    void SetBuffered(bool buffered);
    bool IsBuffered() const;

    // Rotation (shared with other processes through the lock file beside the log).
    bool TryEnsureLogRotateLockFile();
    bool RunUnderLogRotateLockFile(const std::function<void()>& operation);
    void CheckLogFileSize(uint64_t pendingLength);
    void CheckLogFileDate();
    std::vector<LogFileEntry> DoGetLogsAtLocation();
    std::vector<LogFileEntry> GetLogsBeforeMidnight();
    static bool GetMidnightTime(int64_t& midnight);
    void RotateExistingLog();
    void RotateOpenLog();
    bool MakeUniqueDatedLogFile(std::string& path);

    // For tests: how long writes and rotations wait for the locks, and when buffered text is written out.
    void SetLockWaits(int64_t writeLockWaitSeconds, int64_t rotationLockWaitSeconds);
    void SetFlushLimits(int64_t flushSizeBytes, int64_t flushIntervalMs);

private:
    // Called with mutex_ held.
    void EnsureFile();
    void EnsureFileForPending();
    bool TryEnsureFile();
    // Writes out the pending text and any held repeat line; what cannot be written (no file open) stays pending.
    void FlushPending();
    // Writes the pending text and empties the buffer once it was written.
    void WritePending();
    // False when no file is open, so nothing was written.
    bool FlushStream(const std::string& text);
    uint64_t GetCurrentFileSize();
    void CloseFiles();
    std::string BuildPath(const std::string& name) const;
    void ComposeBody(std::ostream& out, const LogRecord& record) const;

    mutable std::recursive_mutex mutex_;
    FILE* stream_ = nullptr;
    std::string directory_;
    std::string baseName_;
    std::string extension_;
    std::string path_;
    std::stringstream pending_;
    int64_t writeLockWaitSeconds_ = 1;
    LogRecord lastRecord_;
    uint64_t repeatCount_ = 0;
    std::string repeatLine_;
    bool buffered_ = true;
    int64_t flushSize_ = 65536;
    int64_t flushIntervalMs_ = 100;
    int64_t lastFlush_ = 0;
    FILE* lockFile_ = nullptr;
    int64_t rotationLockWaitSeconds_ = 10;
    int64_t maxSize_ = 0x8000000;
    int32_t maxDatedFiles_ = 100;
};
