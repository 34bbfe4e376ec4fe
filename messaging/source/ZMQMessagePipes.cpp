/*
 * Moves whole messages through ZeroMQ sockets and keeps request/reply exchanges in step. A public
 * call turns its time-out into a wait plan, which applies to the first frame; the remaining frames
 * then follow as one unit, because ZeroMQ delivers a multipart message whole or not at all.
 * Request/reply messages have three frames (identity, type, payload), and events have two (header,
 * payload). A server pipe stores the envelope of the request it has taken until that request is
 * answered, and a client pipe replaces its socket when a reply is lost. The base's mutex guards
 * socket use and is not recursive, so replies and reopening happen after a receive has released
 * it.
 */
#include "messaging/source/ZMQMessagePipes.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <utility>

#include "channels.pb.h"
#include "dov.pb.h"
#include "logging/LogRepeatLimiter.h"
#include "logging/Logger.h"
#include "messaging/include/AMessageContext.h"
#include "shared/utils/SocketUtils.h"
#include "shared/utils/StringUtils.h"

namespace {

std::string DumpFrame(const zmq::message_t& frame) {
    return HexDump(frame.data<uint8_t>(), frame.size());
}

// A frame a peer sent, in an error line: its first bytes only, so that a peer cannot make the line any size.
std::string DumpPeerFrame(const zmq::message_t& frame) {
    const size_t shown = std::min(frame.size(), kPeerTextMaxBytes);
    return HexDump(frame.data<uint8_t>(), shown) + (shown < frame.size() ? "..." : "");
}

zmq::message_t FrameOf(const std::string& text) {
    // Copies the bytes, so the frame does not depend on the string's lifetime.
    return zmq::message_t(text.data(), text.size());
}

// What is left of a wait, within the 32-bit range that socket time-outs take.
long RemainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The lower bound matters as much as the upper: ZeroMQ reads a time-out of -1 as waiting
    // forever, so a deadline that has just passed must give 0 and not a negative number.
    return static_cast<long>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// ZMQMessagePipeBase

ZMQMessagePipeBase::ZMQMessagePipeBase(zmq::socket_t* socket, bool ownsSocket)
    : socket(socket), creatorThreadId(std::this_thread::get_id()), ownsSocket(ownsSocket) {
    if (ownsSocket && socket != nullptr) {
        // Closing the socket discards unsent frames at once instead of holding up the context's shutdown.
        socket->set(zmq::sockopt::linger, 0);
    }
    ReadOwnTimeouts();
}

// Records what ScopedSocketTimeout puts back after a bounded call. It has to run again for each
// new socket, and a time-out changed on the socket behind the pipe's back would be overwritten by
// the recorded one.
void ZMQMessagePipeBase::ReadOwnTimeouts() {
    if (socket != nullptr) {
        ownSendTimeoutMs = socket->get(zmq::sockopt::sndtimeo);
        ownReceiveTimeoutMs = socket->get(zmq::sockopt::rcvtimeo);
    }
}

ZMQMessagePipeBase::~ZMQMessagePipeBase() {
    // Waits for a send or receive still running on another thread before the socket goes. A socket
    // the pipe does not own is left open for its owner.
    std::lock_guard<std::mutex> lock(mutex);
    if (ownsSocket && socket != nullptr) {
        QV_LOG_TRACE("CLOSING ZMQ_SOCKET = %p", static_cast<void*>(socket));
        socket->close();
        delete socket;
    }
    socket = nullptr;
}

// The socket can be null when the pipe was built without one or when reopening failed. Callers
// check under the lock, since ReopenSocket swaps the pointer under it.
bool ZMQMessagePipeBase::HasSocket(const char* operation) const {
    if (socket == nullptr) {
        QV_LOG_ERROR("message pipe %p has no socket to %s", static_cast<const void*>(this), operation);
        return false;
    }
    return true;
}

// Turns the caller's time-out into one of three plans. Zero means a look without waiting, and a
// positive value means a bounded wait. A negative value or kMessageWaitForeverMs sets neither, so
// the socket's own time-out decides and the call may still return empty-handed. Use from another
// thread is traced but not refused.
ZMQMessagePipeBase::WaitPlan ZMQMessagePipeBase::PlanWait(int64_t timeoutMs, bool* timedOut) {
    if (std::this_thread::get_id() != creatorThreadId) {
        QV_LOG_TRACE("Accessing message pipe %p from wrong thread", static_cast<void*>(this));
    }
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    WaitPlan plan;
    if (timeoutMs == 0) {
        plan.flags = ZMQ_DONTWAIT;
    } else if (timeoutMs > 0 && timeoutMs != kMessageWaitForeverMs) {
        plan.bounded = true;
        // Socket time-outs are 32-bit integers: a request for 5000000000 ms is cut to 2147483647,
        // about 24.8 days.
        plan.waitMs = std::min<int64_t>(timeoutMs, INT_MAX);
    }
    return plan;
}

namespace {

// Sets a socket time-out option for one call and puts the socket's own value back afterwards.
class ScopedSocketTimeout {
public:
    ScopedSocketTimeout(zmq::socket_t& socket, int option, bool active, int ownValue)
        : socket(socket), option(option), active(active), ownValue(ownValue) {}
    ~ScopedSocketTimeout() {
        if (active) {
            // The C call reports failure by its return value and does not throw, which matters in
            // a destructor that may run while an exception is passing through.
            zmq_setsockopt(socket.handle(), option, &ownValue, sizeof(ownValue));
        }
    }
    void Set(std::chrono::steady_clock::time_point deadline) {
        const int value = static_cast<int>(RemainingMs(deadline));
        zmq_setsockopt(socket.handle(), option, &value, sizeof(value));
    }

private:
    zmq::socket_t& socket;
    int option;
    bool active;
    int ownValue;
};

}  // namespace

// Returns false when ZeroMQ did not accept the frame in time, in which case nothing of the message
// has gone out and the caller still holds the frame. Errors other than an interrupted wait leave
// as exceptions for the calling method to turn into a result.
bool ZMQMessagePipeBase::SendFirstFrame(zmq::message_t& frame, int flags, const WaitPlan& wait) {
    ScopedSocketTimeout timeout(*socket, ZMQ_SNDTIMEO, wait.bounded, ownSendTimeoutMs);
    const auto deadline = wait.Deadline();
    for (;;) {
        if (wait.bounded) {
            // Set anew on each pass, so that signals cannot stretch the wait: with 1000 ms asked
            // for and an interruption after 300, the next pass waits 700.
            timeout.Set(deadline);
        }
        try {
            return socket->send(frame, static_cast<zmq::send_flags>(flags)).has_value();
        } catch (const zmq::error_t& error) {
            // A signal cut the wait short: wait again for what is left of it.
            if (error.num() != EINTR) {
                throw;
            }
        }
    }
}

// The receiving twin of SendFirstFrame: false means that no message arrived in time, and the
// stream still stands at a message boundary.
bool ZMQMessagePipeBase::RecvFirstFrame(zmq::message_t& frame, int flags, const WaitPlan& wait) {
    ScopedSocketTimeout timeout(*socket, ZMQ_RCVTIMEO, wait.bounded, ownReceiveTimeoutMs);
    const auto deadline = wait.Deadline();
    for (;;) {
        if (wait.bounded) {
            timeout.Set(deadline);
        }
        try {
            return socket->recv(frame, static_cast<zmq::recv_flags>(flags)).has_value();
        } catch (const zmq::error_t& error) {
            if (error.num() != EINTR) {
                throw;
            }
        }
    }
}

// WouldBlock means that nothing was sent and the message may be tried again. Failed may leave part
// of it behind, which is why a request/reply client then replaces its socket. Frames that were
// sent have been emptied, since ZeroMQ takes over their content.
ZMQMessagePipeBase::SendResult ZMQMessagePipeBase::SendMessages(const WaitPlan& wait,
                                                                std::span<zmq::message_t* const> frames) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!HasSocket("send")) {
        return SendResult::Failed;
    }
    const size_t count = frames.size();
    size_t index = 0;
    try {
        for (zmq::message_t* frame : frames) {
            QV_LOG_TRACE("Sending frame %d: %s", static_cast<int>(index), DumpFrame(*frame).c_str());
            // With three frames, indexes 0 and 1 carry the flag and index 2 does not, which ends
            // the message.
            const int more = index + 1 < count ? ZMQ_SNDMORE : 0;
            if (index == 0) {
                if (!SendFirstFrame(*frame, wait.flags | more, wait)) {
                    return SendResult::WouldBlock;
                }
            } else {
                // Once the first frame is accepted the rest of the message goes out whole.
                for (;;) {
                    try {
                        // The caller's no-wait flag is left out here: giving up in the middle
                        // would leave a message without its end.
                        if (!socket->send(*frame, static_cast<zmq::send_flags>(more))) {
                            return SendResult::Failed;
                        }
                        break;
                    } catch (const zmq::error_t& error) {
                        if (error.num() != EINTR) {
                            throw;
                        }
                    }
                }
            }
            ++index;
        }
    } catch (const zmq::error_t& error) {
        QV_LOG_ERROR("Failed to send message: %s", error.what());
        return SendResult::Failed;
    }
    return SendResult::Sent;
}

// For frames after the first. ZeroMQ hands over a multipart message only when all of it has
// arrived, so this does not wait for the peer and needs no time-out of its own.
bool ZMQMessagePipeBase::RecvQueuedFrame(zmq::message_t& frame) {
    for (;;) {
        try {
            return socket->recv(frame, zmq::recv_flags::none).has_value();
        } catch (const zmq::error_t& error) {
            if (error.num() != EINTR) {
                throw;
            }
        }
    }
}

// Reads and discards the rest of the message that the given frame belongs to, so that the next
// receive starts at a message boundary. Returns the number of frames dropped: 0 if the frame was
// the last, or -1 if reading failed.
int ZMQMessagePipeBase::DrainAfter(const zmq::message_t& last) {
    int drained = 0;
    zmq::message_t extra;
    for (bool more = last.more(); more; more = extra.more()) {
        if (!RecvQueuedFrame(extra)) {
            return -1;
        }
        ++drained;
    }
    return drained;
}

// Reads one message into exactly the frames given. Malformed means that the message was too short
// and has been used up, so receiving can go on; Failed leaves the socket's position unknown. An
// over-long message counts as received.
ZMQMessagePipeBase::RecvResult ZMQMessagePipeBase::RecvMessages(const WaitPlan& wait,
                                                                std::initializer_list<zmq::message_t*> frames) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!HasSocket("receive")) {
        return RecvResult::Failed;
    }
    const size_t count = frames.size();
    size_t index = 0;
    zmq::message_t* last = nullptr;
    try {
        for (zmq::message_t* frame : frames) {
            if (index == 0) {
                if (!RecvFirstFrame(*frame, wait.flags, wait)) {
                    return RecvResult::WouldBlock;
                }
            } else if (!RecvQueuedFrame(*frame)) {
                return RecvResult::Failed;
            }
            QV_LOG_TRACE("Read frame %d: %s", static_cast<int>(index), DumpFrame(*frame).c_str());
            // For a two-frame event, only index 0 is checked here. The last expected frame is
            // allowed to end the message.
            if (index + 1 < count && !frame->more()) {
                // The peer's message ended early; it has been read whole, so the next message starts clean.
                QV_LOG_ERROR_LIMITED("expected MORE after frame: %s", DumpPeerFrame(*frame).c_str());
                return RecvResult::Malformed;
            }
            last = frame;
            ++index;
        }

        // Frames beyond the expected ones would otherwise be read as the start of the next message.
        if (last != nullptr && last->more()) {
            // If two frames are expected and five arrive, the surplus is 3.
            const int surplus = DrainAfter(*last);
            if (surplus < 0) {
                return RecvResult::Failed;
            }
            QV_LOG_WARNING_LIMITED("discarded %d surplus frame(s) after a %d-frame message", surplus,
                                   static_cast<int>(count));
        }
    } catch (const zmq::error_t& error) {
        QV_LOG_ERROR("Failed to receive message: %s", error.what());
        return RecvResult::Failed;
    }
    return RecvResult::Received;
}

// ---------------------------------------------------------------------------------------------------------------
// ZMQMessagePipeRequestReply

namespace {

// A REQ peer's envelope is its routing id and the empty delimiter; relaying peers add a few frames. A message
// whose first frames hold no empty one is no request: it is dropped without reading more of it into memory.
constexpr size_t kMaxEnvelopeFrames = 8;
// Messages without an envelope dropped in one receive before it gives the caller back control.
constexpr int kMaxDroppedPerReceive = 100;

}  // namespace

// The socket's type decides the role: ROUTER makes a server, anything else a client, and so does a
// null socket. The role is fixed here and does not change when the socket is reopened.
ZMQMessagePipeRequestReply::ZMQMessagePipeRequestReply(AMessageContext* context, const MessageAddress& address,
                                                       zmq::socket_t* socket, const std::string& localIdentity,
                                                       bool ownsSocket, SocketFactory reopenSocket)
    : AMessagePipeRequestReply(context, address, localIdentity),
      ZMQMessagePipeBase(socket, ownsSocket),
      reopenSocket(std::move(reopenSocket)),
      isServer(socket != nullptr && socket->get(zmq::sockopt::type) == ZMQ_ROUTER) {}

// Drops the pending exchange along with its socket. A REQ socket that has sent a request refuses
// another until the reply arrives, and a late reply could be taken for the answer to the next
// request; a new socket avoids both. Without a factory, or with a borrowed socket, only the flag
// is cleared. The mutex must not be held by the caller.
void ZMQMessagePipeRequestReply::ReopenSocket(const char* reason) {
    awaitingReply = false;
    if (!reopenSocket || !ownsSocket) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    QV_LOG_VERBOSE("Reopening the request/reply client socket for %s (%s)", address.ToString().c_str(), reason);
    if (socket != nullptr) {
        socket->close();
        delete socket;
        socket = nullptr;
    }
    try {
        std::unique_ptr<zmq::socket_t> fresh = reopenSocket();
        // Repeats what the constructor did for the first socket; the factory does not set it.
        fresh->set(zmq::sockopt::linger, 0);
        socket = fresh.release();
        ReadOwnTimeouts();
    } catch (const zmq::error_t& error) {
        // The socket stays null after a failure, and the next SendNext tries to open it again.
        QV_LOG_ERROR("Failed to reopen the request/reply client socket for %s: %s", address.ToString().c_str(),
                     error.what());
    }
}

// Reads one request with its envelope: ROUTER puts the sender's routing id first, and a REQ peer
// adds an empty frame before its own three. The envelope is kept in the pipe for SendReply.
// Messages without the empty frame are dropped, and the loop goes on to the next one.
ZMQMessagePipeBase::RecvResult ZMQMessagePipeRequestReply::ReceiveRequest(const WaitPlan& wait,
                                                                          zmq::message_t& identity,
                                                                          zmq::message_t& type,
                                                                          zmq::message_t& payload) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!HasSocket("receive")) {
        return RecvResult::Failed;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait.waitMs);
    try {
        for (int dropped = 0; dropped < kMaxDroppedPerReceive; ++dropped) {
            WaitPlan attempt = wait;
            if (wait.bounded) {
                // All passes share one deadline. If a dropped message arrives 400 ms into a wait
                // of 1000, the next pass gets 600, so unusable messages do not prolong the
                // caller's wait.
                attempt.waitMs = RemainingMs(deadline);
            }
            std::vector<zmq::message_t> route(1);
            if (!RecvFirstFrame(route[0], attempt.flags, attempt)) {
                return RecvResult::WouldBlock;
            }
            // The routing id, then frames up to the empty delimiter.
            bool delimited = false;
            // At most eight frames are kept, counting the routing id and the delimiter, which
            // leaves room for six relay frames between them.
            while (!delimited && route.back().more() && route.size() < kMaxEnvelopeFrames) {
                route.emplace_back();
                if (!RecvQueuedFrame(route.back())) {
                    return RecvResult::Failed;
                }
                delimited = route.back().size() == 0;
            }
            if (!delimited) {
                // The rest has to be read off, or its frames would be taken for the start of the
                // next message.
                const int rest = DrainAfter(route.back());
                if (rest < 0) {
                    return RecvResult::Failed;
                }
                // The routing id is left out of the count because the socket added it: a peer that
                // sent one plain frame gives a route of 2 and a rest of 0, reported as 1.
                QV_LOG_WARNING_LIMITED("Dropped a message without a request envelope (%d frames) on %s",
                                       static_cast<int>(route.size()) - 1 + rest, address.ToString().c_str());
                continue;
            }
            // From here on the request counts as taken. If a later frame is missing or cannot be
            // read, the stored envelope still allows an error to be sent back.
            envelope = std::move(route);

            const zmq::message_t* previous = &envelope.back();
            int index = 0;
            for (zmq::message_t* frame : {&identity, &type, &payload}) {
                if (!previous->more()) {
                    // The request ended early; it has been read whole, and the envelope takes the error back.
                    QV_LOG_ERROR_LIMITED("expected MORE after frame: %s", DumpPeerFrame(*previous).c_str());
                    return RecvResult::Malformed;
                }
                if (!RecvQueuedFrame(*frame)) {
                    return RecvResult::Failed;
                }
                QV_LOG_TRACE("Read frame %d: %s", index++, DumpFrame(*frame).c_str());
                previous = frame;
            }
            if (payload.more()) {
                const int surplus = DrainAfter(payload);
                if (surplus < 0) {
                    return RecvResult::Failed;
                }
                QV_LOG_WARNING_LIMITED("discarded %d surplus frame(s) after a 3-frame message", surplus);
            }
            return RecvResult::Received;
        }
    } catch (const zmq::error_t& error) {
        QV_LOG_ERROR("Failed to receive message: %s", error.what());
        return RecvResult::Failed;
    }
    // Too many drops in a row look like an empty queue to ReceiveNext, which returns null. It
    // reports a time-out only if the caller had set a limit or asked not to wait.
    return RecvResult::WouldBlock;
}

// Answers the request whose envelope is stored; a second answer finds the envelope empty and
// fails. WouldBlock keeps the envelope, so the request stays unanswered until another SendNext or
// the error reply from ReceiveNext. The other results clear it.
ZMQMessagePipeBase::SendResult ZMQMessagePipeRequestReply::SendReply(const WaitPlan& wait, zmq::message_t& identity,
                                                                     zmq::message_t& type, zmq::message_t& payload) {
    if (envelope.empty()) {
        QV_LOG_ERROR("No request to answer on %s", address.ToString().c_str());
        return SendResult::Failed;
    }
    // The payload goes out as a frame that counts it as unread until ZeroMQ has written it to the peer's connection.
    zmq::message_t counted;
    UnreadReplies::Waiting waiting;
    int64_t waitingInAll = 0;
    try {
        // Refuses a reply when its peer has too much unread. The request is then closed as if
        // answered, so that one slow reader does not hold up the server's other peers.
        if (!unreadReplies.Admit(envelope.front(), payload, counted, &waiting, &waitingInAll)) {
            QV_LOG_WARNING_LIMITED(
                "Dropped a reply on %s: its peer has not read the %lld replies (%lld bytes) before it; unread replies "
                "hold %lld bytes in all",
                address.ToString().c_str(), static_cast<long long>(waiting.replies),
                static_cast<long long>(waiting.bytes), static_cast<long long>(waitingInAll));
            envelope.clear();
            return SendResult::Sent;  // answered, as far as a peer that reads no answers can tell
        }
    } catch (const zmq::error_t& error) {
        QV_LOG_ERROR("Failed to send message: %s", error.what());
        envelope.clear();
        return SendResult::Failed;
    }
    // Sending moves a frame's content into ZeroMQ: the envelope goes out as copies until the reply is whole.
    std::vector<zmq::message_t> route;
    // The frame list below points into this vector, so it must not reallocate while it is being
    // filled.
    route.reserve(envelope.size());
    std::vector<zmq::message_t*> frames;
    for (zmq::message_t& frame : envelope) {
        route.emplace_back(frame.data(), frame.size());
        frames.push_back(&route.back());
    }
    // The routing id at the front tells ROUTER which connection to use and is not sent on. The REQ
    // peer's socket strips the empty delimiter, which leaves its pipe the three frames it expects.
    frames.insert(frames.end(), {&identity, &type, &counted});
    const SendResult result = SendMessages(wait, frames);
    if (result != SendResult::WouldBlock) {
        envelope.clear();  // sent, or lost to a transport error: either way this request has had its answer
    }
    return result;
}

// Answers the stored request with a protobuf error in place of the reply. The frame layout is that
// of a normal reply, and the type frame holds the message's full protobuf name. The default plan
// sets no limit, so the socket's own send time-out applies.
bool ZMQMessagePipeRequestReply::SendProtocolError(const std::string& text) {
    qv::dov::Error error;
    error.set_message(text);
    zmq::message_t identityFrame = FrameOf(senderIdentity);
    zmq::message_t typeFrame = FrameOf(error.GetTypeName());
    zmq::message_t payloadFrame = FrameOf(error.SerializeAsString());
    if (SendReply(WaitPlan{}, identityFrame, typeFrame, payloadFrame) != SendResult::Sent) {
        QV_LOG_ERROR_LIMITED("Failed to answer a request on %s with an error", address.ToString().c_str());
        envelope.clear();  // a router does not wait for the answer: the next request goes ahead
        return false;
    }
    return true;
}

// On a client this sends a request, on a server the reply to the request last received. Returns
// true once ZeroMQ has accepted the message, which does not mean that the peer has read it. A
// client's payload moves into ZeroMQ, so the same message object cannot be sent a second time.
bool ZMQMessagePipeRequestReply::SendNext(AMessage* message, int64_t timeoutMs, bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    if (IsClosing()) {
        return false;
    }
    auto* zmqMessage = AsZMQMessage(message);
    if (zmqMessage == nullptr) {
        QV_LOG_ERROR("expected ZMQMessage for message %s", message ? message->ToString().c_str() : "<null>");
        return false;
    }
    // A caller may send again without having fetched the last reply; that reply is then given up.
    // This is also where a client recovers from an earlier failure to reopen.
    if (!isServer && (awaitingReply || socket == nullptr)) {
        ReopenSocket("the previous request got no reply");
    }

    const WaitPlan wait = PlanWait(timeoutMs, timedOut);
    zmq::message_t identityFrame = FrameOf(senderIdentity);
    zmq::message_t typeFrame = FrameOf(zmqMessage->type);
    const SendResult result = isServer ? SendReply(wait, identityFrame, typeFrame, zmqMessage->payload)
                                       : SendMessages(wait, {&identityFrame, &typeFrame, &zmqMessage->payload});
    switch (result) {
        case SendResult::Sent:
            if (!isServer) {
                // Set only after the whole request went out. It makes the next SendNext or a
                // failed receive replace the socket.
                awaitingReply = true;
            }
            return true;
        case SendResult::WouldBlock:
            if (wait.bounded) {
                // The first frame was not accepted, so a client's socket is still ready to send
                // and does not need reopening.
                QV_LOG_WARNING("ZMQ_POLLOUT timed out for %s", address.ToString().c_str());
            }
            if ((wait.bounded || (wait.flags & ZMQ_DONTWAIT) != 0) && timedOut != nullptr) {
                *timedOut = true;
            }
            return false;
        case SendResult::Failed:
            // Part of a request may have gone out: only a fresh socket is in a known state.
            if (!isServer) {
                ReopenSocket("a request could not be sent whole");
            }
            return false;
    }
    return false;
}

// Returns the next request on a server or the awaited reply on a client. Null stands for closing,
// time-out, malformed input and errors alike, and timedOut is what sets a time-out apart. The pipe
// keeps no pointer to the returned message, so the caller must free it.
AMessage* ZMQMessagePipeRequestReply::ReceiveNext(int64_t timeoutMs, bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    if (IsClosing()) {
        return nullptr;
    }
    if (isServer) {
        UnreadReplies::ReturnMemoryAfterDrain();
    }
    // A new request would overwrite the stored envelope, and the earlier peer, whose REQ socket
    // cannot send again before it gets a reply, would be left waiting.
    if (isServer && !envelope.empty()) {
        QV_LOG_WARNING_LIMITED("The previous request on %s was not answered; answering it with an error",
                               address.ToString().c_str());
        SendProtocolError("The request was not answered");
    }

    const WaitPlan wait = PlanWait(timeoutMs, timedOut);
    zmq::message_t identityFrame;
    zmq::message_t typeFrame;
    zmq::message_t payloadFrame;
    const RecvResult result = isServer ? ReceiveRequest(wait, identityFrame, typeFrame, payloadFrame)
                                       : RecvMessages(wait, {&identityFrame, &typeFrame, &payloadFrame});
    switch (result) {
        case RecvResult::Received:
            break;
        case RecvResult::Malformed:
            if (isServer) {
                // The peer gets an answer it can read as a refusal.
                SendProtocolError("Malformed request: expected three frames (identity, type, payload)");
            } else {
                // The short reply was read whole, so the REQ socket may send again and can be
                // kept.
                awaitingReply = false;
            }
            return nullptr;
        case RecvResult::WouldBlock:
            if (wait.bounded || (wait.flags & ZMQ_DONTWAIT) != 0) {
                if (timedOut != nullptr) {
                    *timedOut = true;
                }
            }
            // A look without waiting leaves a pending reply to a later call; a wait that ran out, or the socket's own
            // receive time-out, gives the request up.
            if (awaitingReply && (wait.flags & ZMQ_DONTWAIT) == 0) {
                // A reply that arrives after this point goes to the closed socket and is lost, so
                // it cannot be matched with a later request.
                ReopenSocket("no reply in time");
            }
            return nullptr;
        case RecvResult::Failed:
            if (awaitingReply) {
                ReopenSocket("receiving the reply failed");
            }
            return nullptr;
    }

    if (!isServer) {
        awaitingReply = false;
    }
    auto* message = new ZMQMessage();
    // Frames have no terminating zero, so the length has to be given.
    message->senderIdentity.assign(identityFrame.data<char>(), identityFrame.size());
    message->type.assign(typeFrame.data<char>(), typeFrame.size());
    message->payload.move(payloadFrame);
    QV_LOG_TRACE("Read req/rep type + message frame: %s", message->ToString().c_str());
    return message;
}

// ---------------------------------------------------------------------------------------------------------------
// Event header

zmq::message_t BuildEventHeader(const std::string& type, const std::string& channelName, int32_t channelId) {
    // The six extra bytes are the two zero terminators and the four-byte channel id. Type "A",
    // name "bc" and id 258 make 1 + 2 + 6 = 9 bytes: 41 00 62 63 00 02 01 00 00.
    zmq::message_t header(type.size() + channelName.size() + 6);
    auto* out = header.data<uint8_t>();
    std::memcpy(out, type.data(), type.size());
    out += type.size();
    *out++ = 0;
    std::memcpy(out, channelName.data(), channelName.size());
    out += channelName.size();
    *out++ = 0;
    // Shifting an unsigned value is well defined for negative ids too: -1 is written as four FF
    // bytes and read back as -1.
    const auto id = static_cast<uint32_t>(channelId);
    for (int shift = 0; shift < 32; shift += 8) {
        *out++ = static_cast<uint8_t>(id >> shift);
    }
    return header;
}

// Reverses BuildEventHeader. The outputs are written only after all checks have passed, so a false
// result leaves them unchanged. An empty frame fails at the first search.
bool ParseEventHeader(const zmq::message_t& header, std::string& type, std::string& channelName, int32_t& channelId) {
    const auto* begin = header.data<uint8_t>();
    const auto* end = begin + header.size();
    const auto* typeEnd = static_cast<const uint8_t*>(std::memchr(begin, 0, header.size()));
    if (typeEnd == nullptr) {
        return false;
    }
    const auto* nameBegin = typeEnd + 1;
    const auto* nameEnd = static_cast<const uint8_t*>(std::memchr(nameBegin, 0, static_cast<size_t>(end - nameBegin)));
    // Exactly four bytes must follow the second zero. This also rejects a name with a zero inside:
    // the name would end early and leave more than four. Zeros within the id do no harm, since the
    // search has stopped by then.
    if (nameEnd == nullptr || end - (nameEnd + 1) != 4) {
        return false;
    }
    const uint8_t* id = nameEnd + 1;
    // Each byte is widened before the shift, because a plain byte would become a signed int and a
    // high fourth byte would run into its sign bit. The bytes 02 01 00 00 give 2 + 256 = 258.
    const uint32_t value = static_cast<uint32_t>(id[0]) | (static_cast<uint32_t>(id[1]) << 8) |
                           (static_cast<uint32_t>(id[2]) << 16) | (static_cast<uint32_t>(id[3]) << 24);
    type.assign(reinterpret_cast<const char*>(begin), static_cast<size_t>(typeEnd - begin));
    channelName.assign(reinterpret_cast<const char*>(nameBegin), static_cast<size_t>(nameEnd - nameBegin));
    channelId = static_cast<int32_t>(value);
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// ZMQMessagePipeEventSender

ZMQMessagePipeEventSender::ZMQMessagePipeEventSender(AMessageContext* context, const MessageAddress& address,
                                                     zmq::socket_t* socket, bool ownsSocket)
    : AMessagePipeEventSender(context, address), ZMQMessagePipeBase(socket, ownsSocket) {}

// Logs at two levels: verbose gets a readable line, with Hello and Heartbeat types left out, and
// trace gets the raw header. An update is decoded only when verbose logging is on; if decoding
// fails, the plain line is logged.
void ZMQMessagePipeEventSender::LogSending(const ZMQChannelMessage& message, const zmq::message_t& header) {
    const std::string& type = message.type;
    if (Logger::Instance().IsLevelEnabled(kLogLevelVerbose) && type.find("Hello") == std::string::npos &&
        type.find("Heartbeat") == std::string::npos) {
        qv::ch::SharedBufferChannelDataUpdatedEvent update;
        if (type.find("SharedBufferChannelDataUpdatedEvent") != std::string::npos && context != nullptr &&
            context->DecodeMessage(&message, update)) {
            QV_LOG_VERBOSE("Sending %s to %s: %s [%llu...+%llu))", type.c_str(), address.ToString().c_str(),
                           update.server_memory_id().c_str(), static_cast<unsigned long long>(update.updated_offset()),
                           static_cast<unsigned long long>(update.updated_size()));
        } else {
            QV_LOG_VERBOSE("Sending %s to %s", type.c_str(), address.ToString().c_str());
        }
    }
    QV_LOG_TRACE("%s", DumpFrame(header).c_str());
}

// Publishes one event as header and payload. The payload frame is emptied by a successful send, so
// the message cannot be published again. True does not mean that anyone received it: a PUB socket
// drops events that have no matching subscriber.
bool ZMQMessagePipeEventSender::SendNext(AMessage* message, int64_t timeoutMs, bool* timedOut) {
    if (IsClosing()) {
        return false;
    }
    auto* channelMessage = AsZMQChannelMessage(message);
    if (channelMessage == nullptr) {
        QV_LOG_ERROR("expected ZMQChannelMessage for message %s", message ? message->ToString().c_str() : "<null>");
        return false;
    }
    const WaitPlan wait = PlanWait(timeoutMs, timedOut);
    zmq::message_t header =
        BuildEventHeader(channelMessage->type, channelMessage->channelName, channelMessage->channelId);
    // Has to come before the send, which empties both frames.
    LogSending(*channelMessage, header);
    const SendResult result = SendMessages(wait, {&header, &channelMessage->payload});
    if (result == SendResult::WouldBlock) {
        if (wait.bounded) {
            QV_LOG_WARNING("ZMQ_POLLOUT timed out for %s", address.ToString().c_str());
        }
        if ((wait.bounded || (wait.flags & ZMQ_DONTWAIT) != 0) && timedOut != nullptr) {
            *timedOut = true;
        }
    }
    return result == SendResult::Sent;
}

// ---------------------------------------------------------------------------------------------------------------
// ZMQMessagePipeEventListener

ZMQMessagePipeEventListener::ZMQMessagePipeEventListener(AMessageContext* context, const MessageAddress& address,
                                                         zmq::socket_t* socket, bool ownsSocket)
    : AMessagePipeEventListener(context, address), ZMQMessagePipeBase(socket, ownsSocket) {}

// Returns the next event that matches a subscription, as a new message for the caller to free. A
// message of the wrong shape also gives null, but without setting timedOut, so a caller that loops
// should not take null to mean that the queue is empty.
AMessage* ZMQMessagePipeEventListener::ReceiveNext(int64_t timeoutMs, bool* timedOut) {
    if (IsClosing()) {
        return nullptr;
    }
    const WaitPlan wait = PlanWait(timeoutMs, timedOut);
    zmq::message_t header;
    zmq::message_t payload;
    const RecvResult result = RecvMessages(wait, {&header, &payload});
    if (result != RecvResult::Received) {
        if (result == RecvResult::WouldBlock && (wait.bounded || (wait.flags & ZMQ_DONTWAIT) != 0) &&
            timedOut != nullptr) {
            *timedOut = true;
        }
        return nullptr;
    }

    std::string type;
    std::string channelName;
    int32_t channelId = 0;
    if (!ParseEventHeader(header, type, channelName, channelId)) {
        QV_LOG_ERROR_LIMITED("invalid event message frame: %s", DumpPeerFrame(header).c_str());
        return nullptr;
    }
    auto* message = new ZMQChannelMessage();
    message->type = std::move(type);
    message->SetChannelId(channelId);
    message->channelName = std::move(channelName);
    // Takes over the frame's content without copying it; the local payload is empty afterwards, so
    // the trace below reads the message's own.
    message->payload.move(payload);
    QV_LOG_TRACE("Read event data from %s:\n\t%s", address.ToString().c_str(), DumpFrame(message->payload).c_str());
    return message;
}

void ZMQMessagePipeEventListener::Subscribe(const std::string& prefix) {
    // ZeroMQ compares the prefix with the first bytes of the first frame, which here is the header
    // and starts with the type. "Foo" therefore lets through the types "Foo" and "FooBar", and an
    // empty prefix lets through everything. Several subscriptions add up.
    socket->set(zmq::sockopt::subscribe, prefix);
}
