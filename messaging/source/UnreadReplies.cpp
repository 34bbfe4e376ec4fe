#include "messaging/source/UnreadReplies.h"

#include <algorithm>
#include <malloc.h>
#include <utility>

namespace {

// Every request server of the process together; plain atomics, so that a reply ZeroMQ releases late in the process's
// exit still counts out safely.
std::atomic<int64_t> g_waitingReplies{0};
std::atomic<int64_t> g_waitingBytes{0};
// The most that waited since memory was last handed back.
std::atomic<int64_t> g_waitingPeak{0};

void RaisePeak(int64_t bytes) {
    int64_t peak = g_waitingPeak.load(std::memory_order_relaxed);
    while (bytes > peak && !g_waitingPeak.compare_exchange_weak(peak, bytes, std::memory_order_relaxed)) {
    }
}

}  // namespace

// A reply's payload while ZeroMQ holds the frame that points at it.
struct UnreadReplies::Held {
    zmq::message_t payload;
    std::shared_ptr<Count> connection;
    int64_t bytes = 0;
};

void UnreadReplies::Release(void* /*data*/, void* hint) {
    auto* held = static_cast<Held*>(hint);
    held->connection->replies.fetch_sub(1, std::memory_order_relaxed);
    held->connection->bytes.fetch_sub(held->bytes, std::memory_order_relaxed);
    g_waitingReplies.fetch_sub(1, std::memory_order_relaxed);
    g_waitingBytes.fetch_sub(held->bytes, std::memory_order_relaxed);
    delete held;
}

bool UnreadReplies::Admit(const zmq::message_t& routingId, zmq::message_t& payload, zmq::message_t& counted,
                          Waiting* waiting, int64_t* totalBytes) {
    std::shared_ptr<Count>& connection = connections[std::string(routingId.data<char>(), routingId.size())];
    if (!connection) {
        connection = std::make_shared<Count>();
    }
    const int64_t bytes = static_cast<int64_t>(payload.size());
    const int64_t replies = connection->replies.load(std::memory_order_relaxed);
    const int64_t connectionBytes = connection->bytes.load(std::memory_order_relaxed);
    const int64_t total = g_waitingBytes.load(std::memory_order_relaxed);
    if (replies > 0 && (replies >= limits.connectionReplies || connectionBytes + bytes > limits.connectionBytes ||
                        total + bytes > limits.totalBytes)) {
        if (waiting != nullptr) {
            *waiting = Waiting{replies, connectionBytes};
        }
        if (totalBytes != nullptr) {
            *totalBytes = total;
        }
        return false;
    }

    auto* held = new Held{std::move(payload), connection, bytes};
    try {
        counted = zmq::message_t(held->payload.data(), held->payload.size(), &UnreadReplies::Release, held);
    } catch (...) {
        payload = std::move(held->payload);
        delete held;
        throw;
    }
    connection->replies.fetch_add(1, std::memory_order_relaxed);
    connection->bytes.fetch_add(bytes, std::memory_order_relaxed);
    g_waitingReplies.fetch_add(1, std::memory_order_relaxed);
    RaisePeak(g_waitingBytes.fetch_add(bytes, std::memory_order_relaxed) + bytes);
    if (connections.size() > forgetAbove) {
        ForgetIdleConnections();
    }
    return true;
}

void UnreadReplies::ForgetIdleConnections() {
    for (auto entry = connections.begin(); entry != connections.end();) {
        entry = entry->second->replies.load(std::memory_order_relaxed) == 0 ? connections.erase(entry) : ++entry;
    }
    forgetAbove = std::max<size_t>(64, 2 * connections.size());
}

UnreadReplies::Waiting UnreadReplies::Total() {
    return Waiting{g_waitingReplies.load(std::memory_order_relaxed), g_waitingBytes.load(std::memory_order_relaxed)};
}

void UnreadReplies::ReturnMemoryAfterDrain() {
    int64_t peak = g_waitingPeak.load(std::memory_order_relaxed);
    if (peak < kReturnMemoryAfterBytes) {
        return;
    }
    const int64_t waiting = g_waitingBytes.load(std::memory_order_relaxed);
    // One thread of those that see the drain hands the memory back.
    if (waiting <= peak / 4 && g_waitingPeak.compare_exchange_strong(peak, waiting, std::memory_order_relaxed)) {
        // Replies are made on the devices' threads and freed on ZeroMQ's, in arenas the allocator keeps once freed.
        malloc_trim(0);
    }
}
