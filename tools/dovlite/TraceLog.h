// The stand-in server's trace: one JSON object per line for every message it receives and sends, written as it
// happens (flushed per line) so that tests and people can follow it while the server runs. It stays in proportion
// to what happens unless everything is asked for: a bytes field of over kWholeBytesLimit bytes is given by its size
// and a hash, and of the Hello keep-alives relayed (one a second per channel and device, for as long as the server
// runs) the first of each socket and channel is written and the others counted, the counts written once a minute
// and at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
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
    // Every Hello and every bytes field whole.
    void TraceAll(bool all) { traceAll = all; }

    static constexpr size_t kWholeBytesLimit = 64;

    // Adds "t" (milliseconds since the server started) and writes the record as one line; a repeated Hello relay
    // record is only counted (see above).
    void Write(Json::Value record);

    // A record of one message: dir is "in", "out" or "relay"; the payload is decoded by its type when possible
    // ("fields"; a long bytes field as {"bytes": N, "hash": "..."} unless everything is traced), else its size and
    // hex are given.
    Json::Value MessageRecord(const std::string& dir, const std::string& socket, const std::string& type,
                              const std::string& payload) const;

private:
    using Clock = std::chrono::steady_clock;
    void WriteLine(Json::Value record);
    // The counts of repeated Hellos since the last time, one record per socket and channel.
    void WriteHelloCounts();

    std::FILE* file = nullptr;
    Clock::time_point start;
    bool traceAll = false;
    // Per socket and channel of a relayed Hello: how many came since its last record (-1: none written yet).
    std::map<std::pair<std::string, std::string>, int64_t> helloRepeats;
    Clock::time_point lastHelloCounts;
};

}  // namespace dovlite
