/*
 * Gives the messaging tests peers built directly on libzmq and plain TCP sockets, so that pipes
 * are checked against real frames. BindLoopback supplies a port, and SendFrames and RecvFrames
 * move whole multipart messages; the scripted router and the publisher fixture are built on them.
 * The router serves requests on its own thread, sharing the last request under a mutex and its
 * stop flag and counter as atomics. The publisher fixture finishes its set-up only after a probe
 * has travelled from the raw socket to the listener.
 */
#include "messaging/tests/MessagingTestSupport.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

#include "messaging/include/AMessagePipeProvider.h"
#include "shared/utils/SocketUtils.h"

namespace messagingtest {

// Uses the frame's size, so zero bytes inside a header or payload are kept.
std::string ToText(const zmq::message_t& frame) {
    return std::string(frame.data<char>(), frame.size());
}

void SendFrames(zmq::socket_t& socket, const Frames& frames) {
    for (size_t index = 0; index < frames.size(); ++index) {
        // Every frame but the last is marked as having more to follow: of three, the first two. An
        // empty list sends nothing.
        socket.send(zmq::buffer(frames[index]),
                    index + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    }
}

bool RecvFrames(zmq::socket_t& socket, Frames& frames, std::chrono::milliseconds timeout) {
    frames.clear();
    zmq_pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
    // Zero means the time ran out and a negative value an error; both leave the list empty. ZeroMQ
    // delivers a multipart message as a whole, so the loop below does not need a time-out of its
    // own.
    if (zmq_poll(&item, 1, static_cast<long>(timeout.count())) <= 0) {
        return false;
    }
    zmq::message_t frame;
    do {
        if (!socket.recv(frame, zmq::recv_flags::none)) {
            return false;
        }
        frames.push_back(ToText(frame));
    } while (frame.more());
    return true;
}

int BindLoopback(zmq::socket_t& socket) {
    socket.set(zmq::sockopt::linger, 0);
    socket.bind("tcp://127.0.0.1:*");
    const std::string endpoint = socket.get(zmq::sockopt::last_endpoint);
    return std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
}

bool SendRawTcp(int port, const std::string& bytes) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    const sockaddr_in address = LoopbackAddress(static_cast<unsigned>(port));
    // Nothing is written unless the connection succeeded, and a partial write counts as failure.
    // The descriptor is closed in either case.
    const bool sent = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
                      write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    return sent;
}

MessageAddress SocketAddress(int port) {
    return MessageAddress(MessageAddress::SOCKET, "127.0.0.1:" + std::to_string(port));
}

// ---------------------------------------------------------------------------------------------------------------

ScriptedRouter::ScriptedRouter(Script script) : router(context, zmq::socket_type::router), script(std::move(script)) {
    // Binding before the thread starts makes the port known when the constructor returns, and the
    // socket is then used by that thread alone.
    port = BindLoopback(router);
    thread = std::thread([this] { Run(); });
}

ScriptedRouter::~ScriptedRouter() {
    stop = true;
    // The loop looks at the flag at least every 10 ms between requests. The join must finish
    // before the members the thread uses are destroyed.
    thread.join();
}

Frames ScriptedRouter::LastRequest() const {
    std::lock_guard<std::mutex> lock(mutex);
    return lastRequest;
}

void ScriptedRouter::Run() {
    while (!stop) {
        Frames frames;
        if (!RecvFrames(router, frames, std::chrono::milliseconds(10))) {
            continue;
        }
        // ROUTER envelope from a REQ peer: routing id, empty delimiter, then the application frames.
        if (frames.size() < 2) {
            continue;
        }
        const std::string routingId = frames[0];
        Frames request(frames.begin() + 2, frames.end());
        {
            std::lock_guard<std::mutex> lock(mutex);
            lastRequest = request;
        }
        // Runs outside the lock, so a script may call LastRequest. The counter rises before the
        // answer is sent, so a client that has its answer finds the request counted.
        const Frames answer = script(request);
        ++requests;
        if (answer.empty()) {
            continue;
        }
        // The routing id tells the ROUTER which peer gets the message, and a REQ peer expects the
        // empty delimiter next.
        Frames reply{routingId, std::string()};
        reply.insert(reply.end(), answer.begin(), answer.end());
        SendFrames(router, reply);
    }
}

// ---------------------------------------------------------------------------------------------------------------

TestContext::TestContext()
    : context(std::make_unique<ZMQMessageContext>(MessageAddress(MessageAddress::LOOPBACK, "test"), &zmqContext)) {}

TestContext::~TestContext() {
    // The pipes' sockets have to be closed before the ZeroMQ context goes, because its destructor
    // waits for open sockets.
    context.reset();
}

void RawPublisherTest::SetUp() {
    port = BindLoopback(pub);
    listener = test.context->GetPipeProvider()->GetEventListener(SocketAddress(port), "listener", 1);
    ASSERT_NE(listener, nullptr);
    listener->Subscribe(prefix_);
    // The subscription takes a moment to reach the peer: probe until one gets through. The peer delivers in order,
    // so once the last probe, sent after that, has been read, none is left.
    const auto probe = [this](const std::string& type) { SendFrames(pub, {type + std::string(6, '\0'), ""}); };
    const auto received = [this](const char* type) {
        std::unique_ptr<AMessage> message(listener->ReceiveNext(20, nullptr));
        return message != nullptr && (type == nullptr || message->GetType() == type);
    };
    ASSERT_TRUE(WaitFor([&] {
        // The probe's header is the name followed by six zero bytes: the end of the name, an empty
        // channel with its end, and a four-byte number 0. The fixture's prefix must let "qv.probe"
        // through, or the set-up gives up after 5 s.
        probe("qv.probe");
        return received(nullptr);
    })) << "no probe reached the listener";
    probe("qv.probe.last");
    ASSERT_TRUE(WaitFor([&] { return received("qv.probe.last"); })) << "the last probe did not reach the listener";
}

}  // namespace messagingtest
