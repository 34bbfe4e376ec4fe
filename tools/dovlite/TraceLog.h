// The stand-in server's trace: one JSON object per line for every message it receives and sends, written as it
// happens (flushed per line) so that tests and people can follow it while the server runs.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

#include <json/value.h>

namespace dovlite {

class TraceLog {
public:
    TraceLog();
    ~TraceLog();
    TraceLog(const TraceLog&) = delete;
    TraceLog& operator=(const TraceLog&) = delete;

    // Appends to the file (created 0600 when missing). False with a log line when it cannot be opened.
    bool Open(const std::string& path);
    bool IsOpen() const { return file != nullptr; }

    // Adds "t" (milliseconds since the server started) and writes the record as one line.
    void Write(Json::Value record);

    // A record of one message: dir is "in", "out" or "relay"; the payload is decoded by its type when possible
    // ("fields"), else its size and hex are given.
    static Json::Value MessageRecord(const std::string& dir, const std::string& socket, const std::string& type,
                                     const std::string& payload);

private:
    std::FILE* file = nullptr;
    std::chrono::steady_clock::time_point start;
};

}  // namespace dovlite
