// The ZeroMQ pipes and the system's wire framing.
//
// Request or reply (REQ/REP), three frames: sender identity, full protobuf type name, payload.
// Event (PUB/SUB), two frames: header = type name, 0x00, channel name, 0x00, channel id as little-endian int32;
// then the payload.
#pragma once

#include "messaging/include/AMessagePipe.h"
#include "messaging/source/ZMQMessage.h"

#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>

// Owns the socket and serialises access to it; polls and moves whole multipart messages.
class ZMQMessagePipeBase {
public:
    ZMQMessagePipeBase(zmq::socket_t* socket, bool ownsSocket);
    virtual ~ZMQMessagePipeBase();

    ZMQMessagePipeBase(const ZMQMessagePipeBase&) = delete;
    ZMQMessagePipeBase& operator=(const ZMQMessagePipeBase&) = delete;

    // Decides how to go on with a send or receive: true to go ahead with `flags`, false when the wait ran out or
    // the poll failed.
    bool PollFor(short events, int& flags, int64_t timeoutMs, bool* timedOut);
    bool SendMessages(int flags, std::initializer_list<zmq::message_t*> frames);
    bool RecvMessages(int flags, std::initializer_list<zmq::message_t*> frames);

    // The socket for polling several pipes at once (may change when a client pipe reopens it).
    zmq::socket_t* GetSocket() const { return socket; }

protected:
    enum class RecvResult {
        Received,   // every expected frame arrived (surplus frames were drained)
        WouldBlock, // nothing to read within the socket's rules (EAGAIN)
        Malformed,  // a whole message arrived but had too few frames; it was consumed
        Failed,     // a transport error; the socket's state is unknown
    };
    enum class SendResult {
        Sent,
        WouldBlock, // EAGAIN before anything was sent
        Failed,     // a transport error, possibly after part of the message went out
    };

    SendResult SendFrames(int flags, std::initializer_list<zmq::message_t*> frames);
    RecvResult RecvFrames(int flags, std::initializer_list<zmq::message_t*> frames);
    // A pipe used before its socket could be reopened has none.
    bool HasSocket(const char* operation) const;

    zmq::socket_t* socket;
    std::mutex mutex;
    std::thread::id creatorThreadId;
    bool ownsSocket;
};

// Both sides of request/reply: REQ for clients, REP for servers.
class ZMQMessagePipeRequestReply : public AMessagePipeRequestReply, public ZMQMessagePipeBase {
public:
    // Makes a fresh client socket to the same peer, for reopening after a lost reply.
    using SocketFactory = std::function<std::unique_ptr<zmq::socket_t>()>;

    ZMQMessagePipeRequestReply(AMessageContext* context, const MessageAddress& address, zmq::socket_t* socket,
                               const std::string& localIdentity, bool ownsSocket,
                               SocketFactory reopenSocket = nullptr);

    AMessage* CreateMessage() override { return new ZMQMessage(); }
    bool SendNext(AMessage* message, int64_t timeoutMs, bool* timedOut) override;
    AMessage* ReceiveNext(int64_t timeoutMs, bool* timedOut) override;

    bool IsServer() const { return isServer; }

private:
    // Client: a request whose reply never came leaves REQ unable to send; a fresh socket to the same address
    // drops the late reply and lets the next request through.
    void ReopenSocket(const char* reason);
    // Server: REP must answer every request it took, or it refuses all later ones.
    bool SendProtocolError(const std::string& text);

    SocketFactory reopenSocket;
    bool isServer;
    bool awaitingReply = false; // client: a request went out and its reply has not been read
    bool replyOwed = false;     // server: a request came in and has not been answered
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
