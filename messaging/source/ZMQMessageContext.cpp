#include "messaging/source/ZMQMessageContext.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>

#include <google/protobuf/message_lite.h>

#include "logging/Logger.h"
#include "messaging/include/AMessagePipe.h"
#include "messaging/source/ZMQMessage.h"
#include "messaging/source/ZMQMessagePipeProvider.h"
#include "messaging/source/ZMQMessagePipes.h"

ZMQMessageContext::ZMQMessageContext(const MessageAddress& address, zmq::context_t* zmqContext)
    : AMessageContext(address, nullptr), zmqContext(zmqContext) {
    pipeProvider = new ZMQMessagePipeProvider(this);
}

bool ZMQMessageContext::EncodeMessage(const google::protobuf::MessageLite& protoMessage, AMessage* wireMessage) {
    if (wireMessage == nullptr) {
        QV_LOG_ERROR("wireMessage is null");
        return false;
    }
    zmq::message_t* payload = PayloadOf(wireMessage);
    if (payload == nullptr) {
        QV_LOG_ERROR("cannot encode into message %s of another transport", wireMessage->ToString().c_str());
        return false;
    }
    if (!protoMessage.IsInitialized()) {
        QV_LOG_ERROR("protoMessage '%s' is not initialized", protoMessage.GetTypeName().c_str());
        return false;
    }
    const size_t size = protoMessage.ByteSizeLong();
    if (size > static_cast<size_t>(INT_MAX)) {
        QV_LOG_ERROR("protoMessage '%s' of %zu bytes is too large to send", protoMessage.GetTypeName().c_str(), size);
        return false;
    }
    payload->rebuild(size);
    // ByteSizeLong just measured the message and cached the sizes of its parts; SerializeToArray would check it
    // and measure it all again. The bytes are the same.
    protoMessage.SerializeWithCachedSizesToArray(payload->data<uint8_t>());
    return true;
}

bool ZMQMessageContext::DecodeMessage(const AMessage* wireMessage, google::protobuf::MessageLite& protoMessage) {
    if (wireMessage == nullptr) {
        return false;
    }
    const zmq::message_t* payload = PayloadOf(wireMessage);
    if (payload == nullptr || wireMessage->GetType() != protoMessage.GetTypeName()) {
        return false;
    }
    if (payload->size() > static_cast<size_t>(INT_MAX)) {
        QV_LOG_ERROR("payload of %zu bytes for %s is too large to decode", payload->size(),
                     wireMessage->GetType().c_str());
        return false;
    }
    // A full parse: a payload that lacks a required field fails. Partial parse plus the check, so the library does
    // not log the refusal of a peer's message on its own.
    return protoMessage.ParsePartialFromArray(payload->data(), static_cast<int>(payload->size())) &&
           protoMessage.IsInitialized();
}

bool ZMQMessageContext::PollReaders(const std::vector<AMessageReader*>& readers,
                                    std::vector<std::pair<AMessageReader*, AMessage*>>& received, int64_t timeoutMs,
                                    bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    received.clear();

    // Devices poll a handful of listeners on every update: keep the items on the stack for the usual case.
    constexpr size_t kStackItems = 16;
    std::array<zmq_pollitem_t, kStackItems> stackItems;
    std::array<AMessageReader*, kStackItems> stackOwners;
    std::vector<zmq_pollitem_t> heapItems;
    std::vector<AMessageReader*> heapOwners;
    zmq_pollitem_t* items = stackItems.data();
    AMessageReader** owners = stackOwners.data();
    if (readers.size() > kStackItems) {
        heapItems.resize(readers.size());
        heapOwners.resize(readers.size());
        items = heapItems.data();
        owners = heapOwners.data();
    }

    int count = 0;
    for (AMessageReader* reader : readers) {
        auto* pipe = dynamic_cast<ZMQMessagePipeBase*>(reader);
        if (pipe == nullptr) {
            QV_LOG_WARNING("Ignoring non-ZMQ reader: %p", static_cast<void*>(reader));
            continue;
        }
        zmq::socket_t* socket = pipe->GetSocket();
        if (socket == nullptr) {
            continue;
        }
        void* handle = socket->handle();
        // Two readers over one socket: the socket is polled once and its messages go to the first reader.
        if (std::any_of(items, items + count, [handle](const zmq_pollitem_t& item) { return item.socket == handle; })) {
            continue;
        }
        items[count] = zmq_pollitem_t{handle, 0, ZMQ_POLLIN, 0};
        owners[count] = reader;
        ++count;
    }
    if (count == 0) {
        return false;
    }

    const bool unlimited = timeoutMs < 0 || timeoutMs == kMessageWaitForeverMs;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(unlimited ? 0 : std::min<int64_t>(timeoutMs, INT_MAX));
    for (;;) {
        long waitMs = -1;
        if (!unlimited) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            waitMs = static_cast<long>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
        }
        const int rc = zmq_poll(items, count, waitMs);
        if (rc >= 0) {
            break;
        }
        // A signal cut the wait short: wait again for what is left of it.
        if (zmq_errno() == EINTR) {
            continue;
        }
        QV_LOG_ERROR("Error in zmq_poll: %s", zmq_strerror(zmq_errno()));
        return false;
    }

    for (int index = 0; index < count; ++index) {
        if ((items[index].revents & ZMQ_POLLIN) == 0) {
            continue;
        }
        // A request/reply pipe holds at most one message until it is answered; reading on would refuse it.
        const bool oneAtATime = dynamic_cast<ZMQMessagePipeRequestReply*>(owners[index]) != nullptr;
        while (AMessage* message = owners[index]->ReceiveNext(0, nullptr)) {
            received.emplace_back(owners[index], message);
            if (oneAtATime) {
                break;
            }
        }
    }
    return true;
}
