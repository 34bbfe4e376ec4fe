// What peers that do not read their replies make the program hold: the replies a request server has handed to
// ZeroMQ that ZeroMQ has not yet written to their connections. ZeroMQ gives each reply back through the free function
// of its payload frame (on its I/O thread once the frame is written, or at once when it drops the reply), which
// counts it out again; the counts are kept per connection (the routing id) and for every request server of the
// process together.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include <zmq.hpp>

class UnreadReplies {
public:
    struct Limits {
        int64_t connectionReplies;  // replies waiting for one connection
        int64_t connectionBytes;    // their bytes
        int64_t totalBytes;         // the bytes waiting for every connection of every request server
    };
    // A peer reads each reply before it asks again, so a well-behaved one has nothing waiting; these bounds are
    // for the others (ZeroMQ would queue 1,000 replies for each connection, whatever their size).
    static constexpr Limits kLimits{64, int64_t{1} << 20, int64_t{32} << 20};
    // After unread replies held this much and most of it has gone, the allocator gives its free pages back.
    static constexpr int64_t kReturnMemoryAfterBytes = int64_t{16} << 20;

    struct Waiting {
        int64_t replies = 0;
        int64_t bytes = 0;
    };

    explicit UnreadReplies(Limits limits = kLimits) : limits(limits) {}
    UnreadReplies(const UnreadReplies&) = delete;
    UnreadReplies& operator=(const UnreadReplies&) = delete;

    // Counts the payload of a reply to the connection of the routing id as waiting until ZeroMQ releases the frame
    // returned in its place. A connection that has nothing waiting always gets its reply; one that has gets another
    // only within its own bounds and the process's. Refused: false, the payload untouched, and *waiting says what
    // waits for the connection and (totalBytes) for all of them.
    bool Admit(const zmq::message_t& routingId, zmq::message_t& payload, zmq::message_t& counted, Waiting* waiting,
               int64_t* totalBytes);

    // What waits for every connection of the process.
    static Waiting Total();

    // Called by the thread that serves the requests: once unread replies held a large amount and most of it has
    // gone (read, or dropped with a peer's connection), hands the allocator's free pages back to the system.
    static void ReturnMemoryAfterDrain();

private:
    struct Count {
        std::atomic<int64_t> replies{0};
        std::atomic<int64_t> bytes{0};
    };
    struct Held;
    static void Release(void* data, void* hint);
    void ForgetIdleConnections();

    Limits limits;
    std::unordered_map<std::string, std::shared_ptr<Count>> connections;
    size_t forgetAbove = 64;
};
