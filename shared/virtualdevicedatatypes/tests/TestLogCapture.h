#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "logging/Logger.h"

// Collects the records logged while it lives (and keeps them off the console). Also raises the log level so that
// verbose and trace records are produced; the previous level and filter come back on destruction.
class TestLogCapture {
public:
    struct Entry {
        int level;
        bool raw;
        std::string message;
    };

    explicit TestLogCapture(int level = kLogLevelTrace);
    ~TestLogCapture();
    TestLogCapture(const TestLogCapture&) = delete;
    TestLogCapture& operator=(const TestLogCapture&) = delete;

    std::vector<Entry> Entries() const;
    // Records of that level whose message equals text.
    int Count(int level, const std::string& text) const;
    bool Has(int level, const std::string& text) const { return Count(level, text) > 0; }
    // Any record containing the text, whatever its level.
    bool Mentions(const std::string& text) const;
    // Records of that level or more severe.
    int CountAtMost(int level) const;
    void Clear();
    std::string Dump() const;

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    Logger::Filter previousFilter_;
    int previousLevel_;
};
