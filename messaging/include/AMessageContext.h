// One messaging endpoint: its address, the pipe provider that makes its pipes, the protobuf codec and the
// multi-reader poll.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "shared/utils/MessageAddress.h"

namespace google::protobuf {
class MessageLite;
}

class AMessage;
class AMessageReader;
class AMessagePipeProvider;

class AMessageContext {
public:
    // Takes ownership of the pipe provider.
    AMessageContext(const MessageAddress& address, AMessagePipeProvider* pipeProvider);
    // Deletes the pipe provider, which disposes of every pipe of the endpoint.
    virtual ~AMessageContext();

    AMessageContext(const AMessageContext&) = delete;
    AMessageContext& operator=(const AMessageContext&) = delete;

    // Parses the payload into the protobuf message, only when the transport message carries that message's type.
    virtual bool DecodeMessage(const AMessage* wireMessage, google::protobuf::MessageLite& protoMessage) = 0;
    // Fills the payload with the serialized message; the caller sets the type.
    virtual bool EncodeMessage(const google::protobuf::MessageLite& protoMessage, AMessage* wireMessage) = 0;
    // Waits until a reader has input or the time-out ends, then drains every readable reader into `received`.
    // The received messages belong to the caller.
    virtual bool PollReaders(const std::vector<AMessageReader*>& readers,
                             std::vector<std::pair<AMessageReader*, AMessage*>>& received, int64_t timeoutMs,
                             bool* timedOut) = 0;

    const MessageAddress& GetAddress() const { return address; }
    AMessagePipeProvider* GetPipeProvider() const { return pipeProvider; }

protected:
    MessageAddress address;
    AMessagePipeProvider* pipeProvider;
};
