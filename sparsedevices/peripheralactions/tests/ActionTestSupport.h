// Test support of the action and device tests: a log capture that keeps the function name of each record, and a
// private HOME for test programs that do not run the stand-in server (whose fixture brings its own).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "logging/Logger.h"

class ActionLogCapture {
public:
    struct Entry {
        int level;
        std::string function;
        std::string message;
    };

    // Raises the log level to `level` and keeps every record off the console while it lives.
    explicit ActionLogCapture(int level = kLogLevelTrace);
    ~ActionLogCapture();
    ActionLogCapture(const ActionLogCapture&) = delete;
    ActionLogCapture& operator=(const ActionLogCapture&) = delete;

    std::vector<Entry> Entries() const;
    int Count(int level, const std::string& message) const;
    // Records with that message, whatever their level.
    int Count(const std::string& message) const;
    bool Has(int level, const std::string& function, const std::string& message) const;
    std::string Dump() const;
    void Clear();

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    Logger::Filter previousFilter_;
    int previousLevel_;
};

// Makes and sets a private HOME once per process; PrivateHomeEnvironment.cpp does it before the first test.
const std::string& ActionTestHome();
