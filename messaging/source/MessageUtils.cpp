/*
 * Sends and receives protobuf messages over message pipes. A send creates a transport message from
 * the pipe, labels it with the protobuf type name, lets the pipe's context encode the content and
 * passes it on; a receive takes the next transport message and tries to decode it into the objects
 * the caller offers. SendReceive joins both into a request with its reply and also listens for a
 * protocol error. Failures come back as false, with timedOut telling a timeout from the rest.
 */
#include "messaging/include/MessageUtils.h"

#include <memory>

#include "logging/Logger.h"
#include "messaging/include/AMessageContext.h"
#include "shared/utils/StringUtils.h"

// Lines name the public operation even where a shared helper writes them.
#define QV_MU_LOG_ERROR(function, fmt, ...)                                                                        \
    do {                                                                                                           \
        if (::Logger::Instance().IsLevelEnabled(kLogLevelError)) {                                                 \
            ::LogMessage(false, "", __FILE__, __LINE__, function, kLogLevelError, fmt __VA_OPT__(, ) __VA_ARGS__); \
        }                                                                                                          \
    } while (0)

namespace MessageUtils {

namespace {

// Deletes the transport message on every path.
using MessagePtr = std::unique_ptr<AMessage>;

// The function argument is the name of the public operation, so the log shows the caller and not
// this helper. A pipe without a context fails in the same way as a failed encoding.
bool Encode(AMessagePipe& pipe, const MessageLite& message, AMessage& wire, const char* function) {
    AMessageContext* context = pipe.GetContext();
    if (context == nullptr || !context->EncodeMessage(message, &wire)) {
        QV_MU_LOG_ERROR(function, "Failed to encode message to %s", message.GetTypeName().c_str());
        return false;
    }
    return true;
}

// Does not log a failure, because ReceiveOneOf tries several types in turn and a miss on the first
// is normal.
bool Decode(AMessageReader& reader, const AMessage& wire, MessageLite& message) {
    AMessageContext* context = reader.GetContext();
    return context != nullptr && context->DecodeMessage(&wire, message);
}

// The next transport message of the reader; null when none came or there is no reader (logged).
MessagePtr ReceiveWire(AMessageReader* reader, int64_t timeoutMs, bool* timedOut, const char* function) {
    if (reader == nullptr) {
        QV_MU_LOG_ERROR(function, "Message reader for receive command is nullptr");
        return nullptr;
    }
    // ReceiveNext hands over the message, and MessagePtr deletes it unless a caller releases it.
    return MessagePtr(reader->ReceiveNext(timeoutMs, timedOut));
}

}  // namespace

// The result flag is cleared before any check, so an early failure never leaves an old true in the
// caller's timedOut. Pass null if the timeout does not matter.
bool Send(AMessageWriter* writer, const MessageLite& message, int64_t timeoutMs, bool* timedOut) {
    static const char* const function = "MessageUtils::Send";
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    if (writer == nullptr) {
        QV_MU_LOG_ERROR(function, "Message writer for send is nullptr");
        return false;
    }
    MessagePtr wire(writer->CreateMessage());
    if (!wire) {
        return false;
    }
    wire->SetType(message.GetTypeName());
    if (!Encode(*writer, message, *wire, function)) {
        return false;
    }
    // The transport message is only lent to SendNext; it is deleted when this function returns,
    // whether or not sending worked.
    return writer->SendNext(wire.get(), timeoutMs, timedOut);
}

// Works like Send, but the channel's name and id travel with the message, so a receiver can tell
// which channel it belongs to.
bool SendEvent(AMessagePipeEventSender* sender, int32_t channelId, const std::string& channelName,
               const MessageLite& message, int64_t timeoutMs, bool* timedOut) {
    static const char* const function = "MessageUtils::SendEvent";
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    if (sender == nullptr) {
        QV_MU_LOG_ERROR(function, "Message sender for send is nullptr");
        return false;
    }
    std::unique_ptr<AChannelMessage> wire(sender->CreateChannelMessage());
    if (!wire) {
        return false;
    }
    wire->SetType(message.GetTypeName());
    wire->SetChannelName(channelName);
    wire->SetChannelId(channelId);
    if (!Encode(*sender, message, *wire, function)) {
        return false;
    }
    return sender->SendNext(wire.get(), timeoutMs, timedOut);
}

bool Receive(AMessageReader* reader, MessageLite& message, int64_t timeoutMs, bool* timedOut) {
    MessagePtr wire = ReceiveWire(reader, timeoutMs, timedOut, "MessageUtils::Receive");
    if (!wire) {
        return false;
    }
    if (Decode(*reader, *wire, message)) {
        return true;
    }
    QV_MU_LOG_ERROR("MessageUtils::Receive", "Unexpected message received, wanted %s, got %s",
                    message.GetTypeName().c_str(), PeerText(wire->GetType()).c_str());
    // Ownership passes on with release(), so this message is deleted by the called function and
    // must not be touched afterwards. Its type is logged above for that reason.
    return ReportUnexpectedErrorAndDelete(reader, wire.release());
}

bool ReceiveOneOf(AMessageReader* reader, MessageLite& first, MessageLite& second, int64_t timeoutMs, bool* timedOut) {
    MessagePtr wire = ReceiveWire(reader, timeoutMs, timedOut, "MessageUtils::ReceiveOneOf");
    if (!wire) {
        return false;
    }
    // Tried in order, and the first type that decodes wins, so the later objects are not
    // attempted. The result does not say which one was filled; the caller has to find that out
    // from the objects.
    if (Decode(*reader, *wire, first) || Decode(*reader, *wire, second)) {
        return true;
    }
    QV_MU_LOG_ERROR("MessageUtils::ReceiveOneOf", "Unexpected message received, wanted %s or %s, got %s",
                    first.GetTypeName().c_str(), second.GetTypeName().c_str(), PeerText(wire->GetType()).c_str());
    return ReportUnexpectedErrorAndDelete(reader, wire.release());
}

bool ReceiveOneOf(AMessageReader* reader, MessageLite& first, MessageLite& second, MessageLite& third,
                  int64_t timeoutMs, bool* timedOut) {
    MessagePtr wire = ReceiveWire(reader, timeoutMs, timedOut, "MessageUtils::ReceiveOneOf");
    if (!wire) {
        return false;
    }
    if (Decode(*reader, *wire, first) || Decode(*reader, *wire, second) || Decode(*reader, *wire, third)) {
        return true;
    }
    QV_MU_LOG_ERROR("MessageUtils::ReceiveOneOf", "Unexpected message received, wanted %s or %s or %s got %s",
                    first.GetTypeName().c_str(), second.GetTypeName().c_str(), third.GetTypeName().c_str(),
                    PeerText(wire->GetType()).c_str());
    return ReportUnexpectedErrorAndDelete(reader, wire.release());
}

// Takes ownership of message, null included. If the message turns out to be a protocol error, its
// text is logged. The result is false in every case, so that the receive functions can return it
// directly.
bool ReportUnexpectedErrorAndDelete(AMessageReader* reader, AMessage* message) {
    MessagePtr wire(message);
    qv::dov::Error error;
    if (wire && reader != nullptr && Decode(*reader, *wire, error)) {
        QV_MU_LOG_ERROR("MessageUtils::ReportUnexpectedErrorAndDelete", "(%s)", PeerText(error.message()).c_str());
    }
    return false;
}

namespace detail {

void LogText(const std::string& text) {
    QV_MU_LOG_ERROR("MessageUtils::SendErrorAndLog", "%s", text.c_str());
}

// Each half gets the full timeoutMs: with 500 the send and the wait for the reply may take about
// 1000 ms together. A null third means that there is just one possible reply type.
bool SendReceive(AMessagePipeRequestReply* pipe, const MessageLite& request, MessageLite& reply, MessageLite* third,
                 int64_t timeoutMs, bool* timedOut) {
    static const char* const function = "MessageUtils::SendReceive";
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    if (pipe == nullptr || pipe->GetContext() == nullptr) {
        QV_MU_LOG_ERROR(function, "messaging context needs to be initialized prior to a Send/Receive");
        return false;
    }
    const std::string requestType = request.GetTypeName();

    // A local flag is used because the caller's timedOut may be null, while the steps below still
    // need to tell a timeout from another failure.
    bool callTimedOut = false;
    if (!Send(pipe, request, timeoutMs, &callTimedOut)) {
        if (callTimedOut && timedOut != nullptr) {
            *timedOut = true;
            QV_MU_LOG_ERROR(function, "timedOut to send command %s", requestType.c_str());
        }
        return false;
    }

    // Offered last to ReceiveOneOf, so an error from the peer is decoded as an expected answer and
    // does not end up as an unexpected message.
    qv::dov::Error error;
    const bool answered = third != nullptr ? ReceiveOneOf(pipe, reply, *third, error, timeoutMs, &callTimedOut)
                                           : ReceiveOneOf(pipe, reply, error, timeoutMs, &callTimedOut);
    if (answered) {
        // This is how the filled object is recognised: protobuf calls a message initialised once
        // its required fields are set. The test depends on Error having a required field, since a
        // default Error would otherwise pass for a received one.
        if (error.IsInitialized()) {
            QV_MU_LOG_ERROR(function, "got protocol error from %s: %s", requestType.c_str(),
                            PeerText(error.message()).c_str());
            return false;
        }
        return true;
    }
    if (callTimedOut && timedOut != nullptr) {
        *timedOut = true;
        QV_MU_LOG_ERROR(function, "timedOut to receive expected reply for %s", requestType.c_str());
    }
    return false;
}

}  // namespace detail

}  // namespace MessageUtils
