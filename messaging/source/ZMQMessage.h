// The ZeroMQ transport messages: a type name and one payload frame (plus the channel for events).
#pragma once

#include <zmq.hpp>

#include "messaging/include/AMessage.h"

// Message of request/reply pipes.
class ZMQMessage : public AMessage {
public:
    ZMQMessage() = default;

    const std::string& GetType() const override { return type; }
    void SetType(const std::string& newType) override;
    std::string ToString() const override;

    std::string type = "<unset>";
    zmq::message_t payload;
};

// Message of event pipes.
class ZMQChannelMessage : public AChannelMessage {
public:
    ZMQChannelMessage() = default;

    const std::string& GetType() const override { return type; }
    void SetType(const std::string& newType) override;
    std::string ToString() const override;

    int32_t GetChannelId() const override { return channelId; }
    const std::string& GetChannelName() const override { return channelName; }
    void SetChannelId(int32_t newChannelId) override { channelId = newChannelId; }
    void SetChannelName(const std::string& newChannelName) override;

    std::string type = "<unset>";
    zmq::message_t payload;
    int32_t channelId = 0;
    std::string channelName;
};

// The payload frame of either transport message, or null for another class.
zmq::message_t* PayloadOf(AMessage* message);
const zmq::message_t* PayloadOf(const AMessage* message);
