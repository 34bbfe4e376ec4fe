// Pipe interfaces that the rest of the system programs against. Pipes are made and owned by a pipe provider;
// users keep raw pointers and never delete them.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>

#include "messaging/include/AMessage.h"
#include "shared/utils/MessageAddress.h"

class AMessageContext;

// Time-outs of every messaging call are signed milliseconds: 0 does not wait, this value waits without limit,
// anything else waits at most that long.
inline constexpr int64_t kMessageWaitForeverMs = std::numeric_limits<int64_t>::max();

// Common virtual base of every pipe, so a request/reply pipe (reader and writer) has one closing flag.
class AMessagePipe {
public:
    virtual ~AMessagePipe() = default;

    virtual AMessageContext* GetContext() const = 0;
    // The concrete address the pipe's socket uses.
    virtual const MessageAddress& GetAddress() const = 0;

    // Once set, every send and receive of the pipe returns at once with nothing; nothing clears it again.
    void MarkClosing() { closing.store(true, std::memory_order_relaxed); }
    bool IsClosing() const { return closing.load(std::memory_order_relaxed); }

protected:
    // Atomic because the provider may mark pipes closing from another thread than their owner's.
    std::atomic<bool> closing{false};
};

class AMessageReader : public virtual AMessagePipe {
public:
    // The next message or null (nothing in time, closing pipe, malformed frames). The caller owns the message.
    virtual AMessage* ReceiveNext(int64_t timeoutMs, bool* timedOut) = 0;
};

class AMessageWriter : public virtual AMessagePipe {
public:
    // A new empty message of the kind this pipe sends; the caller owns it.
    virtual AMessage* CreateMessage() = 0;
    // True when every frame was handed to the transport. Sending consumes the message's payload.
    virtual bool SendNext(AMessage* message, int64_t timeoutMs, bool* timedOut) = 0;
};

class AMessagePipeRequestReply : public virtual AMessageReader, public virtual AMessageWriter {
public:
    AMessagePipeRequestReply(AMessageContext* context, const MessageAddress& address, const std::string& localIdentity)
        : context(context), address(address), localIdentity(localIdentity) {}

    AMessageContext* GetContext() const override { return context; }
    const MessageAddress& GetAddress() const override { return address; }

    AMessageContext* context;
    MessageAddress address;
    // Sent as the first frame of every outgoing message.
    std::string senderIdentity;
    // The identity under which the provider made the pipe.
    std::string localIdentity;
};

class AMessagePipeEventSender : public AMessageWriter {
public:
    AMessagePipeEventSender(AMessageContext* context, const MessageAddress& address)
        : context(context), address(address) {}

    AMessageContext* GetContext() const override { return context; }
    const MessageAddress& GetAddress() const override { return address; }

    // An event sender only sends channel messages: the plain message of CreateMessage is refused by SendNext.
    virtual AChannelMessage* CreateChannelMessage() = 0;

    AMessageContext* context;
    MessageAddress address;
};

class AMessagePipeEventListener : public AMessageReader {
public:
    AMessagePipeEventListener(AMessageContext* context, const MessageAddress& address)
        : context(context), address(address) {}

    AMessageContext* GetContext() const override { return context; }
    const MessageAddress& GetAddress() const override { return address; }

    // Receive the events whose header begins with the prefix bytes; an empty prefix receives every event.
    virtual void Subscribe(const std::string& prefix) = 0;

    AMessageContext* context;
    MessageAddress address;
};
