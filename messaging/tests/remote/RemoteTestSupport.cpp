/*
 * Plays the headset's side of the remote link. A scripted server binds its socket in the
 * constructor, then a thread of its own polls for requests, records each frame and sends back what
 * the script returns, while the test thread reads the records under a mutex. Loopback sockets
 * provide ports that tests can hand to the tool, and the reply builders make the byte strings the
 * scripts return. The connected client joins tool, server and client, setting the tool's scenario
 * and the time-outs before it connects.
 */
#include "messaging/tests/remote/RemoteTestSupport.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <net/if.h>

namespace remotetest {

ScriptedSocketServer::ScriptedSocketServer(Script script_)
    : socket(context, zmq::socket_type::rep), script(std::move(script_)) {
    // Without linger, closing the socket drops unsent replies, so ending the ZMQ context does not
    // wait for a peer that has gone.
    socket.set(zmq::sockopt::linger, 0);
    socket.bind("tcp://127.0.0.1:*");
    const std::string endpoint = socket.get(zmq::sockopt::last_endpoint);
    port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    // Started last, when socket, port and script are ready. From here on the socket belongs to the
    // thread, as ZMQ sockets must not be shared between threads.
    thread = std::thread([this] { Run(); });
}

ScriptedSocketServer::~ScriptedSocketServer() {
    stop = true;
    // The thread uses the socket and the records, so it has to end before the members are
    // destroyed.
    thread.join();
}

void ScriptedSocketServer::Run() {
    bool answering = true;
    while (!stop) {
        zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
        // The short wait bounds how long the destructor's join takes when no request comes in.
        zmq::poll(&item, 1, std::chrono::milliseconds(20));
        if (!answering || (item.revents & ZMQ_POLLIN) == 0)
            continue;
        zmq::message_t request;
        if (!socket.recv(request, zmq::recv_flags::dontwait))
            continue;
        const std::string frame(static_cast<const char*>(request.data()), request.size());
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Recorded before the reply is sent, so a test whose client has its answer can rely on
            // finding the frame in Frames().
            frames.push_back(frame);
            if (frames.size() == 1) {
                peerSocketType = request.gets("Socket-Type");
                peerIdentity = request.gets("Identity");
            }
        }
        // Called without the lock, so a script may itself read the server's records.
        const ScriptedReply reply = script(frame);
        if (!reply) {
            answering = false;  // a REP socket takes no request before it answered the last one
            continue;
        }
        socket.send(zmq::buffer(*reply), zmq::send_flags::none);
    }
}

std::vector<std::string> ScriptedSocketServer::Frames() const {
    std::lock_guard<std::mutex> lock(mutex);
    return frames;
}

std::string ScriptedSocketServer::PeerSocketType() const {
    std::lock_guard<std::mutex> lock(mutex);
    return peerSocketType;
}

std::string ScriptedSocketServer::PeerIdentity() const {
    std::lock_guard<std::mutex> lock(mutex);
    return peerIdentity;
}

LoopbackSocket::LoopbackSocket(bool listening) {
    unsigned held = 0;
    fd = HoldLoopbackPort(held);
    // The listen call is skipped for a socket that merely holds its port.
    if (!fd.Valid() || (listening && listen(fd.Get(), 4) != 0))
        throw std::runtime_error("cannot bind a loopback socket");
    port = static_cast<int>(held);
}

std::string LoopbackSocket::AcceptAndRead() {
    const int connection = accept(fd.Get(), nullptr, nullptr);
    std::string text;
    char buffer[256];
    // Reads until the peer closes or an error occurs. A failed accept skips the loop and gives an
    // empty text.
    for (ssize_t got; connection >= 0 && (got = read(connection, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<size_t>(got));
    }
    if (connection >= 0)
        close(connection);
    return text;
}

int HeldPorts::Hold() {
    sockets.push_back(std::make_unique<LoopbackSocket>(false));
    return sockets.back()->Port();
}

bool BringUpLoopback() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The present flags are read first so that IFF_UP is added to them instead of replacing them.
    // If reading fails, nothing is written.
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    if (fd >= 0)
        close(fd);
    return up;
}

ScriptedSocketServer::Script ReplyInTurn(std::deque<ScriptedReply> replies) {
    // Shared, because std::function copies its target: every copy of the script takes from the
    // same queue and none starts again at the first reply.
    auto queue = std::make_shared<std::deque<ScriptedReply>>(std::move(replies));
    return [queue](const std::string&) -> ScriptedReply {
        if (queue->empty())
            return std::nullopt;
        ScriptedReply reply = queue->front();
        queue->pop_front();
        return reply;
    };
}

ConnectedClient::ConnectedClient(ScriptedSocketServer::Script script) : server(std::move(script)) {
    Json::Value scenario;
    scenario["devices"].append("S1");
    tool.SetScenario(scenario);
    client = std::make_unique<SocketServerClient>(context, "S1", server.Port());
    client->SetTimeoutsForTesting(kGenerousTimeoutMs, kGenerousTimeoutMs);
    // Kept as a flag because a constructor cannot use the ASSERT macros; each test asserts it
    // first.
    connected = client->Connect();
}

ConnectedClient::~ConnectedClient() {
    client.reset();  // its socket closes before the context ends, its mappings go while the tool is there
}

std::string Ack() {
    return "ACK";
}

// Written out byte by byte here, apart from the client's own helpers, so that a wrong byte order shows.
std::string AckU16(uint16_t value) {
    // High byte first: 7000 is 0x1b58 and becomes the bytes 0x1b and 0x58 after "ACK".
    return "ACK" + Bytes({value >> 8, value & 0xff});
}

std::string AckU32(uint32_t value) {
    return "ACK" + Bytes({static_cast<int>(value >> 24), static_cast<int>((value >> 16) & 0xff),
                          static_cast<int>((value >> 8) & 0xff), static_cast<int>(value & 0xff)});
}

std::string Nak(const std::string& text) {
    return "NAK" + text;
}

std::string Err(const std::string& text) {
    return "ERR" + text;
}

std::string Bytes(std::initializer_list<int> bytes) {
    std::string text;
    for (const int byte : bytes) {
        // Appended one character at a time, so a zero byte is kept and does not end the string.
        text += static_cast<char>(byte);
    }
    return text;
}

}  // namespace remotetest
