// Moving protobuf messages over pipes: send, publish, receive one of several types, answer with an error, and
// the synchronous request that every server request of the system is made with.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include <google/protobuf/message_lite.h>

#include "dov.pb.h"
#include "logging/LogRepeatLimiter.h"
#include "messaging/include/AMessagePipe.h"

namespace MessageUtils {

using google::protobuf::MessageLite;

// True when the pipe accepted the message.
bool Send(AMessageWriter* writer, const MessageLite& message, int64_t timeoutMs, bool* timedOut);
// Publishes the message as a channel event.
bool SendEvent(AMessagePipeEventSender* sender, int32_t channelId, const std::string& channelName,
               const MessageLite& message, int64_t timeoutMs, bool* timedOut);

// True when a message of the wanted type arrived and parsed into `message`.
bool Receive(AMessageReader* reader, MessageLite& message, int64_t timeoutMs, bool* timedOut);
// Fills the first of the messages whose type the received message carries.
bool ReceiveOneOf(AMessageReader* reader, MessageLite& first, MessageLite& second, int64_t timeoutMs, bool* timedOut);
bool ReceiveOneOf(AMessageReader* reader, MessageLite& first, MessageLite& second, MessageLite& third,
                  int64_t timeoutMs, bool* timedOut);
// Logs the text of an unexpected error answer and deletes the message. Always false.
bool ReportUnexpectedErrorAndDelete(AMessageReader* reader, AMessage* message);

namespace detail {
bool SendReceive(AMessagePipeRequestReply* pipe, const MessageLite& request, MessageLite& reply, MessageLite* third,
                 int64_t timeoutMs, bool* timedOut);
void LogText(const std::string& text);
}  // namespace detail

// Answers a request with an error message whose field 1 is the required text (qv::dov::Error, or a request's own
// nested Error).
template <class ErrorMessage>
bool SendError(AMessagePipeRequestReply* pipe, const std::string& text) {
    static_assert(std::is_base_of_v<MessageLite, ErrorMessage>);
    ErrorMessage error;
    error.set_message(text);
    return Send(pipe, error, kMessageWaitForeverMs, nullptr);
}

// SendError, and the text as an error line. Every such answer is to a peer's request, which the peer can repeat as
// fast as it likes: the line goes through the limiter of its kind (usually one per call site), and is written with
// the count of those left out before it.
template <class ErrorMessage>
bool SendErrorAndLog(AMessagePipeRequestReply* pipe, const std::string& text, LogRepeatLimiter& repeats) {
    if (const LogRepeatLimiter::Admission admitted = repeats.Admit()) {
        detail::LogText(text + admitted.Suffix());
    }
    return SendError<ErrorMessage>(pipe, text);
}

// The same for a request whose lines are admitted as a whole.
template <class ErrorMessage>
bool SendErrorAndLog(AMessagePipeRequestReply* pipe, const std::string& text, const LinesOfRequest& /*lines*/) {
    detail::LogText(text);  // left out with the request's other lines when they are
    return SendError<ErrorMessage>(pipe, text);
}

// Sends the request and waits for its reply; a qv.dov.Error answer is logged and fails the call. The same
// time-out bounds the send and then the receive.
template <class Request, class Reply>
bool SendReceive(AMessagePipeRequestReply* pipe, const Request& request, Reply& reply, int64_t timeoutMs,
                 bool* timedOut) {
    static_assert(std::is_base_of_v<MessageLite, Request> && std::is_base_of_v<MessageLite, Reply>);
    return detail::SendReceive(pipe, request, reply, nullptr, timeoutMs, timedOut);
}

// As above, with a third answer (the request's own Error or NotPortable message, or qv.dov.Error itself) that
// counts as a successful exchange for the caller to inspect.
template <class Request, class Reply, class Third>
bool SendReceive(AMessagePipeRequestReply* pipe, const Request& request, Reply& reply, Third& third, int64_t timeoutMs,
                 bool* timedOut) {
    static_assert(std::is_base_of_v<MessageLite, Request> && std::is_base_of_v<MessageLite, Reply> &&
                  std::is_base_of_v<MessageLite, Third>);
    return detail::SendReceive(pipe, request, reply, &third, timeoutMs, timedOut);
}

}  // namespace MessageUtils
