// The message context of the ZeroMQ transport.
#pragma once

#include <zmq.hpp>

#include "messaging/include/AMessageContext.h"

class ZMQMessageContext : public AMessageContext {
public:
    // The ZeroMQ context is the message manager's and must outlive this context.
    ZMQMessageContext(const MessageAddress& address, zmq::context_t* zmqContext);

    bool DecodeMessage(const AMessage* wireMessage, google::protobuf::MessageLite& protoMessage) override;
    bool EncodeMessage(const google::protobuf::MessageLite& protoMessage, AMessage* wireMessage) override;
    bool PollReaders(const std::vector<AMessageReader*>& readers,
                     std::vector<std::pair<AMessageReader*, AMessage*>>& received, int64_t timeoutMs,
                     bool* timedOut) override;

    zmq::context_t* GetZMQContext() const { return zmqContext; }

private:
    zmq::context_t* zmqContext;
};
