// Transport messages: what a pipe carries on the wire around one serialized protobuf payload.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

// A message of a request/reply pipe: the payload's full protobuf type name plus the payload itself.
class AMessage {
public:
    virtual ~AMessage() = default;

    virtual const std::string& GetType() const = 0;
    virtual void SetType(const std::string& type) = 0;
    // One-message description for log lines.
    virtual std::string ToString() const = 0;

    // First frame of a request or reply as received; empty for messages made for sending and for events.
    std::string senderIdentity;
};

std::ostream& operator<<(std::ostream& out, const AMessage& message);

// A message published on an event pipe; the channel travels in the event header.
class AChannelMessage : public AMessage {
public:
    virtual int32_t GetChannelId() const = 0;
    virtual const std::string& GetChannelName() const = 0;
    virtual void SetChannelId(int32_t channelId) = 0;
    virtual void SetChannelName(const std::string& channelName) = 0;
};
