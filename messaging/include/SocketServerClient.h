// The host's client of one headset's socket server. It reaches the server through a host port that the
// device-bridge tool forwards to the server's headset port, pairs further host ports with headset ports (forwarded
// when the host connects, reversed when the headset connects) and tells the server which headset ports to use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include <zmq.hpp>

#include "messaging/include/SocketServerBase.h"

namespace google::protobuf {
class MessageLite;
}
class QvdbAccessor;

// The host's side of one port pair.
enum class HostRole : int {
    Server = 0,  // the headset port is reversed to the host's local port: the headset connects to the host
    Client = 1,  // the local port is forwarded to the headset port: the host connects to the headset
};

class SocketServerClient : public SocketServerBase {
public:
    // The reverse-domain identifier of the headset's server package, named in the version-check texts.
    static constexpr const char* kServerPackage = "org.qvvds.headset.socketserver";
    static constexpr int64_t kDefaultTimeoutSeconds = 5;
    // Receive time-out of "MEM", send and receive time-outs of "MUM".
    static constexpr int64_t kLongCommandTimeoutMs = 15000;
    // Replies are a few bytes; a peer sending a larger frame is disconnected by the socket.
    static constexpr int64_t kMaxReplyBytes = 1 << 20;

    // Creates the bridge-tool accessor for the serial and the request socket; connects nothing yet. Throws
    // zmq::error_t when the socket cannot be made.
    SocketServerClient(zmq::context_t& context, const std::string& serial, int serverPort);
    // Closes the socket, then drops the accessor, which removes every mapping it made (Connect's included).
    ~SocketServerClient();

    SocketServerClient(const SocketServerClient&) = delete;
    SocketServerClient& operator=(const SocketServerClient&) = delete;

    // Forwards a fresh host port to the server port and connects the socket to it (a ZeroMQ failure is thrown).
    bool Connect();
    bool CheckVersion(unsigned minimumLevel, std::string& error);
    // A free headset port, or -1.
    bool AllocateRemotePort(int& port);
    // Tells the headset at which headset port the virtual device server (listening on localPort) is reachable.
    bool AdvertiseDOV(int localPort, const std::string& name);
    bool ConnectSharedMemory(const google::protobuf::MessageLite& message, int& readLocalPort, int& writeLocalPort,
                             int& writeRemotePort, int& readRemotePort);
    bool DisconnectSharedMemory(const std::string& name, uint8_t flag, int readLocalPort, int writeLocalPort,
                                int writeRemotePort, int readRemotePort);
    bool RunRemoteTest(uint8_t byte, uint16_t first, uint16_t second);

    bool MapRemotePortToLocal(HostRole role, int remotePort, int& localPort);
    bool MapLocalPortToRemote(HostRole role, int localPort, int& remotePort);
    bool MapNewPortPair(HostRole role, int& localPort, int& remotePort);
    bool PerformPortForwardReverse(HostRole role, int localPort, int remotePort);
    bool PerformPortUnforwardReverse(HostRole role, int localPort, int remotePort);
    bool FindPairedLocalPort(HostRole role, int remotePort, int& localPort) const;
    bool FindPairedRemotePort(HostRole role, int localPort, int& remotePort) const;

    int GetServerPort() const { return serverPort; }
    const std::string& GetSerial() const { return serial; }

    // The commands: one request frame, one reply frame; true only on the command's success reply.
    bool CommandVersion(unsigned minimumLevel, std::string& error);
    bool CommandGetPort(uint16_t& port);
    bool CommandAdvertiseDOV(uint16_t remotePort, const std::string& name);
    bool CommandConnectSharedMemory(uint16_t writePort, uint16_t readPort,
                                    const google::protobuf::MessageLite& message);
    bool CommandDisconnectSharedMemory(const std::string& name, uint8_t flag);
    bool CommandRunRemoteTest(uint8_t byte, uint16_t first, uint16_t second);
    // Explains a reply that is not the expected success: logs it and puts its text (or a note) into text. Always
    // false.
    static bool HandleErrors(const zmq::message_t& reply, std::string& text);
    static bool HandleErrorsAndLog(const zmq::message_t& reply);

    // Tests only: shorter time-outs for the commands (5 s) and for "MEM"/"MUM" (15 s).
    void SetTimeoutsForTesting(int64_t commandTimeoutMs, int64_t longCommandTimeoutMs);

private:
    // Sends the frame and receives the reply; false when either step fails.
    bool Exchange(const std::string& frame, int64_t sendTimeoutMs, int64_t receiveTimeoutMs, zmq::message_t& reply);
    // Exchange, then: the reply has exactly successLength bytes and starts with "ACK", else HandleErrorsAndLog.
    bool RunCommand(const std::string& frame, size_t successLength, int64_t sendTimeoutMs, int64_t receiveTimeoutMs,
                    zmq::message_t& reply);
    int64_t CommandTimeoutMs() const;
    // The port paired with a host port (fromLocal) or a headset port in the tables of the role; -1 when none.
    bool FindPairedPort(HostRole role, bool fromLocal, int port, int& pairedPort) const;
    void RecordPair(HostRole role, int localPort, int remotePort);

    zmq::context_t& context;
    int serverPort;
    zmq::socket_t socket;
    std::unique_ptr<QvdbAccessor> qvdb;
    int64_t timeoutSeconds = kDefaultTimeoutSeconds;
    int64_t commandTimeoutOverrideMs = -1;  // tests only; -1: timeoutSeconds applies
    int64_t longCommandTimeoutMs = kLongCommandTimeoutMs;
    std::unordered_map<uint32_t, uint32_t> forwardLocalToRemote;
    std::unordered_map<uint32_t, uint32_t> reverseLocalToRemote;
    std::unordered_map<uint32_t, uint32_t> forwardRemoteToLocal;
    std::unordered_map<uint32_t, uint32_t> reverseRemoteToLocal;
    std::string serial;
};
