// The ZeroMQ pipes and the system's wire framing.
//
// Request or reply (REQ/ROUTER), three frames: sender identity, full protobuf type name, payload.
// Event (PUB/SUB), two frames: header = type name, 0x00, channel name, 0x00, channel id as little-endian int32;
// then the payload.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "messaging/include/AMessagePipe.h"
#include "messaging/source/UnreadReplies.h"
#include "messaging/source/ZMQMessage.h"

// Owns the socket and serialises access to it; sends and receives whole multipart messages within a time-out.
class ZMQMessagePipeBase {
public:
    ZMQMessagePipeBase(zmq::socket_t* socket, bool ownsSocket);
    virtual ~ZMQMessagePipeBase();

    ZMQMessagePipeBase(const ZMQMessagePipeBase&) = delete;
    ZMQMessagePipeBase& operator=(const ZMQMessagePipeBase&) = delete;

    // The socket for polling several pipes at once (may change when a client pipe reopens it).
    zmq::socket_t* GetSocket() const { return socket; }

protected:
    enum class RecvResult {
        Received,    // every expected frame arrived (surplus frames were drained)
        WouldBlock,  // nothing to read within the socket's rules (EAGAIN)
        Malformed,   // a whole message arrived but had too few frames; it was consumed
        Failed,      // a transport error; the socket's state is unknown
    };
    enum class SendResult {
        Sent,
        WouldBlock,  // EAGAIN before anything was sent
        Failed,      // a transport error, possibly after part of the message went out
    };

    // How one send or receive waits, from the time-out convention: 0 does not wait (ZMQ_DONTWAIT on the first
    // frame), the largest value (or any negative one) blocks within the socket's own time-outs, any other value
    // waits at most that long. The wait runs inside ZeroMQ's blocking call with the socket's send or receive
    // time-out set to it for that call: as cheap as a plain blocking call, and no separate poll before it.
    struct WaitPlan {
        int flags = 0;
        bool bounded = false;  // a finite wait: running out of it is a time-out
        int64_t waitMs = 0;    // the finite wait

        // When a bounded wait ends; an unbounded one reads no clock (a publish reads none on its way).
        std::chrono::steady_clock::time_point Deadline() const {
            return bounded ? std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs)
                           : std::chrono::steady_clock::time_point{};
        }
    };
    // Reports use from a thread other than the creator's, clears the timed-out flag, plans the wait.
    WaitPlan PlanWait(int64_t timeoutMs, bool* timedOut);
    // One whole multipart message; the wait applies to the first frame, the rest follow at once.
    // (A list or span of pointers, so that sending allocates nothing of its own.)
    SendResult SendMessages(const WaitPlan& wait, std::span<zmq::message_t* const> frames);
    SendResult SendMessages(const WaitPlan& wait, std::initializer_list<zmq::message_t*> frames) {
        return SendMessages(wait, std::span<zmq::message_t* const>(frames.begin(), frames.size()));
    }
    RecvResult RecvMessages(const WaitPlan& wait, std::initializer_list<zmq::message_t*> frames);
    // The first frame's send or receive within the planned wait; EINTR waits again for what is left.
    bool SendFirstFrame(zmq::message_t& frame, int flags, const WaitPlan& wait);
    bool RecvFirstFrame(zmq::message_t& frame, int flags, const WaitPlan& wait);
    // A later part of a message being read (already queued; EINTR reads again). The caller holds the mutex.
    bool RecvQueuedFrame(zmq::message_t& frame);
    // Reads and drops the parts of a message that follow `last`; the count of parts dropped, -1 on failure.
    int DrainAfter(const zmq::message_t& last);
    // A pipe used before its socket could be reopened has none.
    bool HasSocket(const char* operation) const;
    // Remembers the send and receive time-outs the socket was made with, which bounded waits put back.
    void ReadOwnTimeouts();

    zmq::socket_t* socket;
    int ownSendTimeoutMs = -1;
    int ownReceiveTimeoutMs = -1;
    std::mutex mutex;
    std::thread::id creatorThreadId;
    bool ownsSocket;
};

// Both sides of request/reply: REQ for clients, ROUTER for servers. The server keeps each request's routing
// envelope (the frames up to and including the first empty one, exactly what REP keeps) and puts it before the
// reply, so a REQ client sees the same frames as from a REP server. Unlike REP, whose envelope handling loses the
// next reply after a peer sent a message without an envelope and left, nothing one peer sends can cost another
// peer its reply: a message without an envelope is dropped on its own.
class ZMQMessagePipeRequestReply : public AMessagePipeRequestReply, public ZMQMessagePipeBase {
public:
    // Makes a fresh client socket to the same peer, for reopening after a lost reply.
    using SocketFactory = std::function<std::unique_ptr<zmq::socket_t>()>;

    ZMQMessagePipeRequestReply(AMessageContext* context, const MessageAddress& address, zmq::socket_t* socket,
                               const std::string& localIdentity, bool ownsSocket, SocketFactory reopenSocket = nullptr);

    AMessage* CreateMessage() override { return new ZMQMessage(); }
    bool SendNext(AMessage* message, int64_t timeoutMs, bool* timedOut) override;
    AMessage* ReceiveNext(int64_t timeoutMs, bool* timedOut) override;

    bool IsServer() const { return isServer; }

private:
    // Client: a request whose reply never came leaves REQ unable to send; a fresh socket to the same address
    // drops the late reply and lets the next request through.
    void ReopenSocket(const char* reason);
    // Server: every request taken gets one answer; this one answers the pending request with qv.dov.Error.
    bool SendProtocolError(const std::string& text);
    // Server: the next request with an envelope (messages without one are dropped), its envelope kept for the
    // reply. Malformed: the envelope arrived but fewer than three frames followed it.
    RecvResult ReceiveRequest(const WaitPlan& wait, zmq::message_t& identity, zmq::message_t& type,
                              zmq::message_t& payload);
    // Server: the three frames behind the pending request's envelope; the envelope is used up when sent, or when
    // the reply is dropped because its peer leaves too many unread (UnreadReplies).
    SendResult SendReply(const WaitPlan& wait, zmq::message_t& identity, zmq::message_t& type, zmq::message_t& payload);

    SocketFactory reopenSocket;
    bool isServer;
    bool awaitingReply = false;            // client: a request went out and its reply has not been read
    std::vector<zmq::message_t> envelope;  // server: the routing envelope of the request not yet answered
    UnreadReplies unreadReplies;           // server: what its peers have not read, within bounds
};

class ZMQMessagePipeEventSender : public AMessagePipeEventSender, public ZMQMessagePipeBase {
public:
    ZMQMessagePipeEventSender(AMessageContext* context, const MessageAddress& address, zmq::socket_t* socket,
                              bool ownsSocket);

    AMessage* CreateMessage() override { return new ZMQMessage(); }
    AChannelMessage* CreateChannelMessage() override { return new ZMQChannelMessage(); }
    bool SendNext(AMessage* message, int64_t timeoutMs, bool* timedOut) override;

private:
    void LogSending(const ZMQChannelMessage& message, const zmq::message_t& header);
};

class ZMQMessagePipeEventListener : public AMessagePipeEventListener, public ZMQMessagePipeBase {
public:
    ZMQMessagePipeEventListener(AMessageContext* context, const MessageAddress& address, zmq::socket_t* socket,
                                bool ownsSocket);

    AMessage* ReceiveNext(int64_t timeoutMs, bool* timedOut) override;
    void Subscribe(const std::string& prefix) override;
};

// The event header frame of the wire format.
zmq::message_t BuildEventHeader(const std::string& type, const std::string& channelName, int32_t channelId);
// Splits a header frame; false when it does not have exactly the shape BuildEventHeader gives.
bool ParseEventHeader(const zmq::message_t& header, std::string& type, std::string& channelName, int32_t& channelId);
