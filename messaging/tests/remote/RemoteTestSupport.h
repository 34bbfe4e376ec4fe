// The headset's socket server of the remote-link tests, played by a REP socket with scripted replies (the
// device-bridge tool is tools/qvdb-standin/, driven through qvtest::StandinTool).
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "messaging/include/SocketServerClient.h"
#include "shared/utils/SocketUtils.h"
#include "tools/qvdb-standin/testing/StandinTool.h"

namespace remotetest {

// One answer to a scripted request: the reply bytes, or nothing (the server never answers).
using ScriptedReply = std::optional<std::string>;

// A headset socket server on 127.0.0.1 at a port the system chooses: a REP socket on its own thread that records
// every request frame and answers each with what the script returns. After an unanswered request it takes no more.
class ScriptedSocketServer {
public:
    using Script = std::function<ScriptedReply(const std::string& frame)>;

    explicit ScriptedSocketServer(Script script);
    ~ScriptedSocketServer();

    int Port() const { return port; }
    std::vector<std::string> Frames() const;
    // The peer's socket type and identity as its handshake announced them (from the first request).
    std::string PeerSocketType() const;
    std::string PeerIdentity() const;

private:
    void Run();

    zmq::context_t context;
    zmq::socket_t socket;
    int port = 0;
    Script script;
    std::atomic<bool> stop{false};
    mutable std::mutex mutex;
    std::vector<std::string> frames;
    std::string peerSocketType;
    std::string peerIdentity;
    std::thread thread;
};

// A TCP socket bound to 127.0.0.1 at a port the system chooses, listening or not; closed at the end. One that does
// not listen holds its port (HoldLoopbackPort): a connection to it is refused, no other socket gets the port from
// the system, yet the stand-in tool's listener can bind it. Ports that a test hands to another process to bind come
// from held sockets: a port merely found free can be taken by any other process before the binder comes.
class LoopbackSocket {
public:
    explicit LoopbackSocket(bool listening);

    int Port() const { return port; }
    // Accepts one connection and reads what it carries until the peer closes.
    std::string AcceptAndRead();

private:
    qv::UniqueFd fd;
    int port = 0;
};

// Ports held for a test's whole run (each by a LoopbackSocket that does not listen), for headset ports that the
// stand-in tool binds when it maps them.
class HeldPorts {
public:
    // A newly held port.
    int Hold();

private:
    std::vector<std::unique_ptr<LoopbackSocket>> sockets;
};

// Brings up the loopback interface of a network namespace just entered (it starts down); false when it cannot.
bool BringUpLoopback();

// Answers requests with the replies in turn; once they are used up, requests go unanswered.
ScriptedSocketServer::Script ReplyInTurn(std::deque<ScriptedReply> replies);

// Time-outs long enough for a reply on a busy machine, for tests in which the server answers.
constexpr int64_t kGenerousTimeoutMs = 30000;

// A headset played by the stand-in tool (serial "S1", relays on) and a scripted server, and a client of it
// connected through the tool's forwarding, with generous time-outs.
struct ConnectedClient {
    explicit ConnectedClient(ScriptedSocketServer::Script script);
    ~ConnectedClient();

    qvtest::StandinTool tool;
    zmq::context_t context;
    ScriptedSocketServer server;
    std::unique_ptr<SocketServerClient> client;
    bool connected = false;
};

// Reply and frame builders: "ACK" alone, with a big-endian 16-bit or 32-bit value; "NAK"/"ERR" with a text.
std::string Ack();
std::string AckU16(uint16_t value);
std::string AckU32(uint32_t value);
std::string Nak(const std::string& text);
std::string Err(const std::string& text);
// The bytes as they are written in a test: a string with explicit length.
std::string Bytes(std::initializer_list<int> bytes);

}  // namespace remotetest
