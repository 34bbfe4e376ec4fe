// The ZeroMQ transport messages: a type name and one payload frame (plus the channel for events).
#pragma once

#include <string>

#include <zmq.hpp>

#include "messaging/include/AMessage.h"

// Message of request/reply pipes.
class ZMQMessage final : public AMessage {
public:
    ZMQMessage() = default;

    const std::string& GetType() const override { return type; }
    void SetType(const std::string& newType) override { type = newType; }
    std::string ToString() const override;

    std::string type = "<unset>";
    zmq::message_t payload;
};

// Message of event pipes.
class ZMQChannelMessage final : public AChannelMessage {
public:
    ZMQChannelMessage() = default;

    const std::string& GetType() const override { return type; }
    void SetType(const std::string& newType) override { type = newType; }
    std::string ToString() const override;

    int32_t GetChannelId() const override { return channelId; }
    const std::string& GetChannelName() const override { return channelName; }
    void SetChannelId(int32_t newChannelId) override { channelId = newChannelId; }
    void SetChannelName(const std::string& newChannelName) override { channelName = newChannelName; }

    std::string type = "<unset>";
    zmq::message_t payload;
    int32_t channelId = 0;
    std::string channelName;
};

// The message as one of the two (final) classes, or null: an exact type check, cheaper than dynamic_cast on the
// publish path.
ZMQMessage* AsZMQMessage(AMessage* message);
ZMQChannelMessage* AsZMQChannelMessage(AMessage* message);

// The payload frame of either transport message, or null for another class.
zmq::message_t* PayloadOf(AMessage* message);
const zmq::message_t* PayloadOf(const AMessage* message);
