// Shared fixtures of the messaging tests: raw libzmq peers, a scripted ROUTER server and a bare message context
// (the log capture and WaitFor come from the shared test support). Every peer binds to 127.0.0.1 on a port the system
// chooses.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <zmq.hpp>

#include "logging/Logger.h"
#include "logging/testing/LogCapture.h"
#include "logging/testing/Wait.h"
#include "messaging/include/AMessagePipe.h"
#include "messaging/source/ZMQMessageContext.h"

namespace messagingtest {

using qvtest::CapturedRecord;
using qvtest::LogCapture;
using qvtest::WaitFor;

using Frames = std::vector<std::string>;

std::string ToText(const zmq::message_t& frame);
// Sends every frame of one message.
void SendFrames(zmq::socket_t& socket, const Frames& frames);
// Reads one whole message, or nothing when none arrives within the time-out.
bool RecvFrames(zmq::socket_t& socket, Frames& frames, std::chrono::milliseconds timeout);
// Binds to tcp://127.0.0.1 on a port the system chooses and returns that port.
int BindLoopback(zmq::socket_t& socket);
// Connects a plain TCP socket to 127.0.0.1:port, writes the bytes and closes it; false when any step failed.
bool SendRawTcp(int port, const std::string& bytes);
// The endpoint text "127.0.0.1:<port>" as the address of a concrete SOCKET address.
MessageAddress SocketAddress(int port);

// A request server written on raw libzmq: a ROUTER that hands each request's three frames to a script and sends
// back whatever frames the script returns (none: no answer at all).
class ScriptedRouter {
public:
    using Script = std::function<Frames(const Frames& request)>;

    explicit ScriptedRouter(Script script);
    ~ScriptedRouter();

    int Port() const { return port; }
    MessageAddress Address() const { return SocketAddress(port); }
    int RequestCount() const { return requests.load(); }
    // The frames of the last request as the ROUTER saw them after the envelope (identity, type, payload...).
    Frames LastRequest() const;

private:
    void Run();

    zmq::context_t context;
    zmq::socket_t router;
    int port = 0;
    Script script;
    std::atomic<bool> stop{false};
    std::atomic<int> requests{0};
    mutable std::mutex mutex;
    Frames lastRequest;
    std::thread thread;
};

// A message context over its own ZeroMQ context, for tests that need no message manager.
struct TestContext {
    TestContext();
    ~TestContext();

    zmq::context_t zmqContext;
    std::unique_ptr<ZMQMessageContext> context;
};

// A raw PUB peer bound on loopback and the event listener under test connected to it, subscribed to the prefix.
// SetUp returns once the subscription has reached the peer (a probe got through) and no probe is left to read.
class RawPublisherTest : public ::testing::Test {
protected:
    explicit RawPublisherTest(std::string prefix) : prefix_(std::move(prefix)) {}
    void SetUp() override;

    TestContext test;
    zmq::context_t peerContext;
    zmq::socket_t pub{peerContext, zmq::socket_type::pub};
    int port = 0;
    AMessagePipeEventListener* listener = nullptr;

private:
    std::string prefix_;
};

}  // namespace messagingtest
