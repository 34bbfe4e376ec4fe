/*
 * Feeds arbitrary frames to the ZeroMQ message pipes and traps the process as soon as a result
 * breaks a rule. The first input byte picks the event, request or reply path; the rest is cut into
 * frames that a raw peer socket sends over inproc to the pipe. What the pipe hands back is
 * compared with the frames that went in, and payloads that decode are encoded and decoded again.
 * One harness, built by InitWireFuzzing before the first input, serves all inputs, so a message
 * left queued by one input would be read by a later one.
 */
#include "messaging/fuzz/WireFuzzEntry.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "dov.pb.h"
#include "logging/Logger.h"
#include "messaging/include/ChannelFactory.h"
#include "messaging/include/MessageUtils.h"
#include "messaging/protobuf/ChannelTypes.h"
#include "messaging/source/ZMQMessage.h"
#include "messaging/source/ZMQMessageContext.h"
#include "messaging/source/ZMQMessagePipes.h"
#include "sharedmemorymanager.pb.h"
#include "sparsedevicerequests.pb.h"

namespace {

using google::protobuf::MessageLite;
using Frames = std::vector<std::string>;

// Input bytes left over once this many frames are cut are ignored.
constexpr size_t kMaxFrames = 8;
// Bounds how long a raw peer waits, so a missing answer ends in a trap instead of a hang.
constexpr int kPeerWaitMs = 1000;
constexpr int64_t kPipeWaitMs = 1000;
const char* const kClientIdentity = "fuzz-client";

// Traps rather than asserts, so the checks also hold in builds with NDEBUG, and a broken rule ends
// the process where a fuzzer can see it.
void Require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// Each frame is a two-byte little-endian length followed by that many bytes. A length beyond the
// input is cut to what remains, so no input is rejected: 02 00 41 42 05 00 43 gives "AB" and then
// "C", the 5 being cut to 1. A single trailing byte counts as a length with nothing behind it and
// gives an empty frame.
Frames SplitFrames(const uint8_t* data, size_t size) {
    Frames frames;
    size_t at = 0;
    while (at < size && frames.size() < kMaxFrames) {
        size_t length = data[at];
        if (at + 1 < size) {
            length |= static_cast<size_t>(data[at + 1]) << 8;
        }
        at = std::min(at + 2, size);
        length = std::min(length, size - at);
        frames.emplace_back(reinterpret_cast<const char*>(data + at), length);
        at += length;
    }
    // A ZeroMQ message has at least one frame. With none, the event path would send nothing and
    // the listener would merely wait out its time-out.
    if (frames.empty()) {
        frames.emplace_back();
    }
    return frames;
}

std::string Text(const zmq::message_t& frame) {
    return std::string(frame.data<char>(), frame.size());
}

// Flags all frames but the last with sndmore, so ZeroMQ delivers them as one message, whole or not
// at all.
void SendRaw(zmq::socket_t& socket, const Frames& frames) {
    for (size_t i = 0; i < frames.size(); ++i) {
        const auto flags = i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
        Require(socket.send(zmq::buffer(frames[i]), flags).has_value());
    }
}

// One whole message from a raw peer (its receive time-out is set), or nothing.
bool RecvRaw(zmq::socket_t& socket, Frames& frames) {
    frames.clear();
    zmq::message_t frame;
    do {
        if (!socket.recv(frame).has_value()) {
            return false;
        }
        frames.push_back(Text(frame));
    } while (frame.more());
    return true;
}

// Reference reading of an event header, written apart from the pipe's parser: the frame must be exactly
// type NUL name NUL id[4] with neither text containing a NUL.
bool ReferenceHeader(const std::string& header, std::string& type, std::string& name, int32_t& id) {
    const size_t first = header.find('\0');
    if (first == std::string::npos) {
        return false;
    }
    const size_t second = header.find('\0', first + 1);
    // The 5 is the second NUL plus four id bytes. Type "T", name "P" and an id take 8 bytes with
    // the second NUL at 3, and 3 + 5 = 8. Zero bytes inside the id do no harm, since only the
    // first two NULs are searched for.
    if (second == std::string::npos || header.size() != second + 5) {
        return false;
    }
    type = header.substr(0, first);
    name = header.substr(first + 1, second - first - 1);
    uint32_t value = 0;
    // The id is little-endian, so the loop starts at its highest byte: 07 00 00 00 gives 7, FF FF
    // FF FF gives -1. The cast to uint8_t prevents sign extension from spilling into the higher
    // bits.
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | static_cast<uint8_t>(header[second + 1 + i]);
    }
    id = static_cast<int32_t>(value);
    return true;
}

// The received message types the endpoints of this layer decode: server answers, device requests, events.
std::vector<std::unique_ptr<MessageLite>> DecodeTargets() {
    std::vector<std::unique_ptr<MessageLite>> targets;
    const MessageLite* prototypes[] = {
        &qv::dov::Error::default_instance(),
        &qv::dov::Empty::default_instance(),
        &qv::dov::DeviceInfo::default_instance(),
        &qv::dov::ChannelInfo::default_instance(),
        &qv::dov::DeviceAndChannel::default_instance(),
        &qv::dov::ServerHeartbeat::default_instance(),
        &qv::dov::DevicePropertyInfo::default_instance(),
        &qv::dov::HeartbeatEvent::default_instance(),
        &qv::dov::SharedMemoryModifiedEvent::default_instance(),
        &qv::sd::GetLogParameters::default_instance(),
        &qv::sd::SetLogParameters::default_instance(),
        &qv::sd::RefreshDevice::default_instance(),
        &qv::sd::QuitDevice::default_instance(),
        &qv::sd::GetConfigurationPropertyInfo::default_instance(),
        &qv::sd::SetDeviceConfiguration::default_instance(),
        &qv::sd::GetDeviceConfiguration::default_instance(),
        &qv::sd::DeserializeDeviceConfiguration::default_instance(),
        &qv::sd::SerializeMultiDeviceConfiguration::default_instance(),
        &qv::sd::SetDeviceMaximumUpdateRate::default_instance(),
        &qv::sd::StartRecording::default_instance(),
        &qv::sd::RequestStats::default_instance(),
    };
    // The default instances are shared and immutable; New() gives the harness mutable objects of
    // its own, which it reuses from input to input.
    for (const MessageLite* prototype : prototypes) {
        targets.emplace_back(prototype->New());
    }
    return targets;
}

class WireHarness {
public:
    // Pairs each pipe with a raw peer on its own inproc endpoint. Such endpoints exist only within
    // one ZeroMQ context, so all sockets here must be made from zmqContext.
    WireHarness()
        : context(MessageAddress(MessageAddress::SOCKET, "inproc-fuzz"), &zmqContext),
          eventPeer(zmqContext, zmq::socket_type::pair),
          requestPeer(zmqContext, zmq::socket_type::dealer),
          replyPeer(zmqContext, zmq::socket_type::router),
          targets(DecodeTargets()) {
        const MessageAddress address = context.GetAddress();
        for (zmq::socket_t* peer : {&eventPeer, &requestPeer, &replyPeer}) {
            peer->set(zmq::sockopt::linger, 0);
            peer->set(zmq::sockopt::rcvtimeo, kPeerWaitMs);
        }

        // A PAIR stands in for the SUB socket: the listener reads frames the same way, and nothing is filtered
        // or dropped on the way, so every input reaches the parser.
        eventPeer.bind("inproc://qv-fuzz-events");
        auto* listenerSocket = new zmq::socket_t(zmqContext, zmq::socket_type::pair);
        listenerSocket->connect("inproc://qv-fuzz-events");
        listener = std::make_unique<ZMQMessagePipeEventListener>(&context, address, listenerSocket, true);

        auto* serverSocket = new zmq::socket_t(zmqContext, zmq::socket_type::router);
        serverSocket->bind("inproc://qv-fuzz-requests");
        server = std::make_unique<ZMQMessagePipeRequestReply>(&context, address, serverSocket, "", true);
        requestPeer.connect("inproc://qv-fuzz-requests");

        replyPeer.bind("inproc://qv-fuzz-replies");
        // The pipe gets a first socket from this recipe and the recipe itself, so a socket made
        // with it later reaches the same peer. It captures this, so the harness must stay at its
        // address while the client exists.
        auto makeClientSocket = [this] {
            auto socket = std::make_unique<zmq::socket_t>(zmqContext, zmq::socket_type::req);
            socket->connect("inproc://qv-fuzz-replies");
            return socket;
        };
        client = std::make_unique<ZMQMessagePipeRequestReply>(&context, address, makeClientSocket().release(),
                                                              kClientIdentity, true, makeClientSocket);
        client->senderIdentity = kClientIdentity;  // a named sender, so that the identity frame carries bytes

        factory = std::make_unique<ChannelFactory>(&context, nullptr, nullptr);
    }

    ~WireHarness() {
        // Pipes close their sockets before the context that made them goes.
        factory.reset();
        listener.reset();
        server.reset();
        client.reset();
        eventPeer.close();
        requestPeer.close();
        replyPeer.close();
    }

    void Event(const Frames& frames) {
        SendRaw(eventPeer, frames);
        bool timedOut = false;
        std::unique_ptr<AMessage> received(listener->ReceiveNext(kPipeWaitMs, &timedOut));

        std::string type;
        std::string name;
        int32_t id = 0;
        // Header and payload are the minimum; frames after the second do not make an event
        // malformed. The verdict comes from ReferenceHeader, so the pipe's parser is not checked
        // against itself.
        const bool wellFormed = frames.size() >= 2 && ReferenceHeader(frames[0], type, name, id);
        Require((received != nullptr) == wellFormed);
        // Malformed and surplus frames were consumed with the message: nothing is left for the next one.
        Require(NothingQueued(*listener));
        if (!received) {
            return;
        }

        auto* event = dynamic_cast<ZMQChannelMessage*>(received.get());
        Require(event != nullptr);
        Require(event->GetType() == type && event->GetChannelName() == name && event->GetChannelId() == id);
        Require(Text(event->payload) == frames[1]);
        // Parsing and building must be inverses: the parsed fields have to give back the header
        // byte for byte.
        zmq::message_t rebuilt = BuildEventHeader(type, name, id);
        Require(Text(rebuilt) == frames[0]);

        // The channel factory's data creators take whatever channel event this is.
        std::unique_ptr<IData> item(factory->CreateData(event));
        // The factory may decline an event, which ends the path without a failure. An item it does
        // create must name the channel type registered for this event and turn back into a
        // complete message of the event's type.
        const qv::ch::ChannelType* channelType = qv::ch::FindChannelTypeByEvent(type);
        if (item == nullptr) {
            return;
        }
        Require(channelType != nullptr && item->GetDataTypeName() == channelType->name);
        (void)item->ToString();
        std::unique_ptr<MessageLite> copy(item->ToMessage());
        Require(copy != nullptr && copy->GetTypeName() == type && copy->IsInitialized());
        ReencodeMatches(*copy);
    }

    void Request(const Frames& frames) {
        Frames envelope{std::string()};  // the DEALER's own delimiter, as a REQ peer would send it
        envelope.insert(envelope.end(), frames.begin(), frames.end());
        SendRaw(requestPeer, envelope);

        std::unique_ptr<AMessage> received(server->ReceiveNext(kPipeWaitMs, nullptr));
        // Identity, type and payload are required, while surplus frames are tolerated. With two
        // frames the pipe must return null.
        Require((received != nullptr) == (frames.size() >= 3));
        if (received) {
            auto* request = dynamic_cast<ZMQMessage*>(received.get());
            Require(request != nullptr);
            Require(request->senderIdentity == frames[0] && request->GetType() == frames[1]);
            Require(Text(request->payload) == frames[2]);
            DecodeAll(*request);
            // A well-formed request has to be answered here, or RecvRaw below would wait out its
            // time-out and trap.
            Require(MessageUtils::SendError<qv::dov::Error>(server.get(), "refused"));
        }

        // Every request gets exactly one answer, a malformed one too (the server sends an error itself).
        Frames reply;
        Require(RecvRaw(requestPeer, reply));
        // The ROUTER has consumed the routing id, so the DEALER sees the empty delimiter first and
        // the type at index 2.
        Require(reply.size() == 4 && reply[0].empty() && reply[2] == qv::dov::Error::default_instance().GetTypeName());
        Require(NothingQueued(*server));
    }

    void Reply(const Frames& frames) {
        // A REQ socket takes a reply only after it has sent a request, so each input starts with a
        // fresh one. Its routing id is also needed to address the answer.
        Require(MessageUtils::Send(client.get(), qv::dov::Empty(), kPipeWaitMs, nullptr));
        Frames request;
        Require(RecvRaw(replyPeer, request));
        // Routing id, delimiter, then the three frames of the request.
        Require(request.size() == 5 && request[1].empty() && request[2] == kClientIdentity);
        Require(request[3] == qv::dov::Empty::default_instance().GetTypeName());

        // The ROUTER uses the first frame to find the client and strips it. The empty frame is the
        // delimiter a REQ socket expects; without it the socket would discard the answer before
        // the pipe saw it.
        Frames answer{request[0], std::string()};
        answer.insert(answer.end(), frames.begin(), frames.end());
        SendRaw(replyPeer, answer);

        std::unique_ptr<AMessage> received(client->ReceiveNext(kPipeWaitMs, nullptr));
        Require((received != nullptr) == (frames.size() >= 3));
        if (received) {
            auto* reply = dynamic_cast<ZMQMessage*>(received.get());
            Require(reply != nullptr);
            Require(reply->senderIdentity == frames[0] && reply->GetType() == frames[1]);
            Require(Text(reply->payload) == frames[2]);
            DecodeAll(*reply);
        }
    }

private:
    // A null result alone proves nothing, since a malformed message gives null too. Only null
    // together with a time-out means that the queue was empty.
    static bool NothingQueued(AMessageReader& reader) {
        bool timedOut = false;
        std::unique_ptr<AMessage> left(reader.ReceiveNext(0, &timedOut));
        return left == nullptr && timedOut;
    }

    // Tries every target, not just the one the message names, so a decode that succeeds under the
    // wrong type is caught as well. Targets are reused, hence the Clear before each attempt.
    void DecodeAll(const ZMQMessage& message) {
        for (const auto& target : targets) {
            target->Clear();
            if (context.DecodeMessage(&message, *target)) {
                Require(target->GetTypeName() == message.GetType() && target->IsInitialized());
                ReencodeMatches(*target);
            }
        }
    }

    // What decoded once encodes, and decodes again to the same bytes.
    void ReencodeMatches(const MessageLite& decoded) {
        ZMQMessage wire;
        wire.SetType(decoded.GetTypeName());
        Require(context.EncodeMessage(decoded, &wire));
        std::unique_ptr<MessageLite> again(decoded.New());
        Require(context.DecodeMessage(&wire, *again));
        // Compares the two decoded messages, not the received payload: protobuf allows several
        // encodings of the same content, so valid input need not come back byte for byte.
        Require(again->SerializeAsString() == decoded.SerializeAsString());
    }

    // Declared first so that it is destroyed last: closing a ZeroMQ context blocks until all its
    // sockets are closed.
    zmq::context_t zmqContext;
    ZMQMessageContext context;
    zmq::socket_t eventPeer;
    zmq::socket_t requestPeer;
    zmq::socket_t replyPeer;
    std::vector<std::unique_ptr<MessageLite>> targets;
    std::unique_ptr<ZMQMessagePipeEventListener> listener;
    std::unique_ptr<ZMQMessagePipeRequestReply> server;
    std::unique_ptr<ZMQMessagePipeRequestReply> client;
    std::unique_ptr<ChannelFactory> factory;
};

WireHarness* harness = nullptr;

}  // namespace

void InitWireFuzzing() {
    Logger::Instance().SetLevel(kLogLevelFatal);
    Logger::Instance().SetFilter([](const LogRecord&) { return false; });
    // Repeated calls keep the first harness. There is no locking, so calls must not overlap.
    if (harness == nullptr) {
        harness = new WireHarness();  // lives for the process: libFuzzer never returns to tear it down
    }
}

// Results are reported by trapping, so the return value is 0 for any input that comes through. For
// example, 04 01 00 41 selects 4 % 3 = 1, a request with the single frame "A"; that is too short,
// so the server must return null and answer with an error.
int FuzzWireFrames(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const Frames frames = SplitFrames(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            harness->Event(frames);
            break;
        case 1:
            harness->Request(frames);
            break;
        default:
            harness->Reply(frames);
            break;
    }
    return 0;
}
