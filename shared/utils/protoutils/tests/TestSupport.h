#pragma once

// Shared by the conversion tests: a capture of log records, and a private HOME for every test process.

#include <string>
#include <vector>

#include "logging/Logger.h"

struct CapturedRecord {
    int level;
    std::string function;
    std::string message;
};

// Collects the records logged while it lives and keeps them off the console.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::vector<CapturedRecord>& Records() const { return records_; }

private:
    std::vector<CapturedRecord> records_;
    Logger::Filter previous_;
};
