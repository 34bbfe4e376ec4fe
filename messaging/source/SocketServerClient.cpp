/*
 * Talks to a server on the headset by request and reply, and manages the port mappings between
 * host and headset. Connect must come first: it forwards a free host port to the server's port and
 * connects the socket there. A command is a short letter code plus binary fields, sent as one
 * frame and answered by one frame that starts with ACK, NAK or ERR. Operations that need a channel
 * ask the headset for a port, map it through the accessor, and then name it in a command. Mapped
 * pairs are kept in four tables, one per direction and host role, for later lookup.
 */
#include "messaging/include/SocketServerClient.h"

#include <google/protobuf/message_lite.h>

#include "logging/Logger.h"
#include "messaging/include/QvdbAccessor.h"
#include "shared/utils/SocketUtils.h"
#include "shared/utils/StringUtils.h"

namespace {

constexpr uint8_t kVersionRequest = 3;
// The reply lengths include the three-letter code: ACK plus a four-byte level for the version, ACK
// plus a two-byte port for GET, and a bare ACK for the other commands.
constexpr size_t kVersionReplyLength = 7;
constexpr size_t kGetPortReplyLength = 5;
constexpr size_t kAckLength = 3;

// The size is passed along, so zero bytes inside a binary reply survive the copy.
std::string Bytes(const zmq::message_t& frame) {
    return std::string(static_cast<const char*>(frame.data()), frame.size());
}

// The code must be exactly three characters long, since three bytes of the reply are compared with
// the whole of it.
bool StartsWithCode(const zmq::message_t& frame, const char* code) {
    return frame.size() >= 3 && Bytes(frame).compare(0, 3, code) == 0;
}

// Only the low 16 bits go into the frame, high byte first: port 5000 is appended as 0x13 0x88.
void AppendU16(std::string& frame, int value) {
    uint8_t field[2];
    SocketServerBase::WriteU16(field, 0, static_cast<uint16_t>(value));
    frame.append(reinterpret_cast<const char*>(field), sizeof field);
}

// A free host port, or -1.
bool NewLocalPort(int& localPort) {
    unsigned local = 0;
    const bool found = GetEphemeralPort(local);
    localPort = found ? static_cast<int>(local) : -1;
    return found;
}

std::string PackageText(const char* before, const char* after) {
    return std::string(before) + SocketServerClient::kServerPackage + after;
}

}  // namespace

// The context is held by reference, as ZeroMQ contexts cannot be copied, so it must outlive this
// object. No connection is made here; that is left to Connect.
SocketServerClient::SocketServerClient(zmq::context_t& context_, const std::string& serial_, int serverPort_)
    : context(context_), serverPort(serverPort_), serial(serial_) {
    qvdb = std::make_unique<QvdbAccessor>(serial);
    // A REQ socket must alternate between sending and receiving, which is why each command is one
    // send followed by one receive.
    socket = zmq::socket_t(context, zmq::socket_type::req);
    // These options are set before Connect because ZeroMQ applies most of them only to connections
    // made afterwards.
    socket.set(zmq::sockopt::routing_id, "socket server");
    // A peer that sends a larger message is disconnected by ZeroMQ, which bounds the memory one
    // reply can take.
    socket.set(zmq::sockopt::maxmsgsize, kMaxReplyBytes);
    // Nothing queued for a headset that went away may hold up the context's end.
    socket.set(zmq::sockopt::linger, 0);
}

SocketServerClient::~SocketServerClient() {
    // The socket goes first, while the accessor that set up its port forward still exists.
    socket.close();
    qvdb.reset();
}

// Maps first and connects second, because the socket reaches the headset through the forwarded
// host port. ZeroMQ connects in the background, so true does not prove that the server is running;
// CheckVersion finds that out. This pair is not entered in the tables, so the FindPaired lookups
// do not report it.
bool SocketServerClient::Connect() {
    unsigned local = 0;
    if (!GetEphemeralPort(local))
        return false;
    if (!qvdb->ForwardPort(local, static_cast<uint32_t>(serverPort)))
        return false;
    socket.connect("tcp://localhost:" + std::to_string(local));
    return true;
}

// False with an empty error means that there is no socket, or that the exchange failed for a
// reason other than a time-out.
bool SocketServerClient::CheckVersion(unsigned minimumLevel, std::string& error) {
    if (!socket) {
        error.clear();
        return false;
    }
    return CommandVersion(minimumLevel, error);
}

// The headset picks the port and returns it in its reply to GET. On failure the port is -1, which
// no 16-bit port can equal.
bool SocketServerClient::AllocateRemotePort(int& port) {
    uint16_t remote = 0;
    if (!CommandGetPort(remote)) {
        port = -1;
        return false;
    }
    port = remote;
    return true;
}

// The reverse mapping is set up and recorded before the name is advertised, so the headset can
// connect as soon as it learns the port. The error below covers the GET and mapping steps; a
// refused DOV command is logged where its reply is handled.
bool SocketServerClient::AdvertiseDOV(int localPort, const std::string& name) {
    uint16_t remote = 0;
    if (CommandGetPort(remote) && qvdb->ReversePort(static_cast<uint32_t>(localPort), remote)) {
        RecordPair(HostRole::Server, localPort, remote);
        return CommandAdvertiseDOV(remote, name);
    }
    QV_LOG_ERROR("Failed to allocate port to device %s", name.c_str());
    return false;
}

bool SocketServerClient::ConnectSharedMemory(const google::protobuf::MessageLite& message, int& readLocalPort,
                                             int& writeLocalPort, int& writeRemotePort, int& readRemotePort) {
    // A port that is never obtained stays -1, so after a failure the caller can see how far the
    // set-up came.
    readLocalPort = writeLocalPort = writeRemotePort = readRemotePort = -1;
    // The read pair: the headset connects to the host and sends, the host reads.
    if (!MapNewPortPair(HostRole::Server, readLocalPort, readRemotePort)) {
        QV_LOG_ERROR("Failed to allocate read port to device");
        return false;
    }
    // The write pair: the host connects to the headset and writes.
    if (!MapNewPortPair(HostRole::Client, writeLocalPort, writeRemotePort)) {
        QV_LOG_ERROR("Failed to allocate write port to device");
        return false;
    }
    // The command takes the headset's ports only, write port first, which is the reverse of the
    // order in which the pairs were made.
    return CommandConnectSharedMemory(static_cast<uint16_t>(writeRemotePort), static_cast<uint16_t>(readRemotePort),
                                      message);
}

// The headset is told first, so that it gives up the region before its ports are unmapped. The
// steps are chained: after the first one that fails, the later ones are not tried and their pairs
// stay in the tables.
bool SocketServerClient::DisconnectSharedMemory(const std::string& name, uint8_t flag, int readLocalPort,
                                                int writeLocalPort, int writeRemotePort, int readRemotePort) {
    return CommandDisconnectSharedMemory(name, flag) &&
           PerformPortUnforwardReverse(HostRole::Server, readLocalPort, readRemotePort) &&
           PerformPortUnforwardReverse(HostRole::Client, writeLocalPort, writeRemotePort);
}

bool SocketServerClient::RunRemoteTest(uint8_t byte, uint16_t first, uint16_t second) {
    return CommandRunRemoteTest(byte, first, second);
}

// For a headset port that is already known: only the host side is chosen here, and no command is
// sent.
bool SocketServerClient::MapRemotePortToLocal(HostRole role, int remotePort, int& localPort) {
    return NewLocalPort(localPort) && PerformPortForwardReverse(role, localPort, remotePort);
}

// The opposite case: the host port is given and the headset supplies the other end, which costs
// one GET exchange.
bool SocketServerClient::MapLocalPortToRemote(HostRole role, int localPort, int& remotePort) {
    if (!AllocateRemotePort(remotePort))
        return false;
    return PerformPortForwardReverse(role, localPort, remotePort);
}

bool SocketServerClient::MapNewPortPair(HostRole role, int& localPort, int& remotePort) {
    return NewLocalPort(localPort) && MapLocalPortToRemote(role, localPort, remotePort);
}

// The role says what the host does on the connection. As Client it connects out, so a host port is
// forwarded to the headset; as Server it listens, so a headset port is reversed to the host. The
// pair is recorded only once the mapping succeeded, so a failed attempt leaves the tables
// unchanged.
bool SocketServerClient::PerformPortForwardReverse(HostRole role, int localPort, int remotePort) {
    const auto local = static_cast<uint32_t>(localPort);
    const auto remote = static_cast<uint32_t>(remotePort);
    bool mapped = false;
    switch (role) {
        case HostRole::Client:
            mapped = qvdb->ForwardPort(local, remote);
            break;
        case HostRole::Server:
            mapped = qvdb->ReversePort(local, remote);
            break;
        default:
            QV_LOG_ERROR("unexpected hostRole %d", static_cast<int>(role));
            return false;
    }
    if (mapped)
        RecordPair(role, localPort, remotePort);
    return mapped;
}

// The mapping goes first and the table entries second. If the accessor refuses, both entries stay,
// so the pair can still be found and the removal tried again.
bool SocketServerClient::PerformPortUnforwardReverse(HostRole role, int localPort, int remotePort) {
    const auto local = static_cast<uint32_t>(localPort);
    const auto remote = static_cast<uint32_t>(remotePort);
    switch (role) {
        case HostRole::Client:
            if (!qvdb->UnforwardPort(local, remote))
                return false;
            forwardLocalToRemote.erase(local);
            forwardRemoteToLocal.erase(remote);
            return true;
        case HostRole::Server:
            if (!qvdb->UnreversePort(local, remote))
                return false;
            reverseLocalToRemote.erase(local);
            reverseRemoteToLocal.erase(remote);
            return true;
        default:
            QV_LOG_ERROR("unexpected hostRole %d", static_cast<int>(role));
            return false;
    }
}

bool SocketServerClient::FindPairedLocalPort(HostRole role, int remotePort, int& localPort) const {
    return FindPairedPort(role, false, remotePort, localPort);
}

bool SocketServerClient::FindPairedRemotePort(HostRole role, int localPort, int& remotePort) const {
    return FindPairedPort(role, true, localPort, remotePort);
}

// Both public lookups end here; fromLocal selects the direction of the table. With forward pair
// 6000 to 7000, the Client role finds 7000 from local 6000 and 6000 from remote 7000. A missing
// pair gives false and -1.
bool SocketServerClient::FindPairedPort(HostRole role, bool fromLocal, int port, int& pairedPort) const {
    pairedPort = -1;
    const std::unordered_map<uint32_t, uint32_t>* table = nullptr;
    switch (role) {
        case HostRole::Client:
            table = fromLocal ? &forwardLocalToRemote : &forwardRemoteToLocal;
            break;
        case HostRole::Server:
            table = fromLocal ? &reverseLocalToRemote : &reverseRemoteToLocal;
            break;
        default:
            QV_LOG_ERROR("unexpected hostRole %d", static_cast<int>(role));
            return false;
    }
    const auto found = table->find(static_cast<uint32_t>(port));
    if (found == table->end())
        return false;
    pairedPort = static_cast<int>(found->second);
    return true;
}

// Writes both directions together, so that a pair can be looked up from either end. Any role but
// Client is filed as reverse; callers pass Client or Server only.
void SocketServerClient::RecordPair(HostRole role, int localPort, int remotePort) {
    const auto local = static_cast<uint32_t>(localPort);
    const auto remote = static_cast<uint32_t>(remotePort);
    if (role == HostRole::Client) {
        forwardLocalToRemote[local] = remote;
        forwardRemoteToLocal[remote] = local;
    } else {
        reverseLocalToRemote[local] = remote;
        reverseRemoteToLocal[remote] = local;
    }
}

// A negative commandTimeoutMs brings back the timeout derived from timeoutSeconds, while 0 is a
// real value that makes the poll return at once. The long timeout has no such fallback and is used
// as given.
void SocketServerClient::SetTimeoutsForTesting(int64_t commandTimeoutMs, int64_t longCommandTimeoutMs_) {
    commandTimeoutOverrideMs = commandTimeoutMs;
    longCommandTimeoutMs = longCommandTimeoutMs_;
}

int64_t SocketServerClient::CommandTimeoutMs() const {
    return commandTimeoutOverrideMs >= 0 ? commandTimeoutOverrideMs : timeoutSeconds * 1000;
}

// ---- Commands --------------------------------------------------------------------------------------------------

bool SocketServerClient::Exchange(const std::string& frame, int64_t sendTimeoutMs, int64_t receiveTimeoutMs,
                                  zmq::message_t& reply) {
    zmq::message_t request(frame.data(), frame.size());
    return Send(socket, request, sendTimeoutMs) && Recv(socket, reply, receiveTimeoutMs);
}

bool SocketServerClient::RunCommand(const std::string& frame, size_t successLength, int64_t sendTimeoutMs,
                                    int64_t receiveTimeoutMs, zmq::message_t& reply) {
    if (!Exchange(frame, sendTimeoutMs, receiveTimeoutMs, reply))
        return false;
    // The length must match exactly. A bare ACK in answer to GET has 3 bytes instead of 5, so it
    // goes to the error path and no port is read from it.
    if (reply.size() == successLength && StartsWithCode(reply, "ACK"))
        return true;
    return HandleErrorsAndLog(reply);
}

// Does its own send and receive instead of using RunCommand, because each time-out needs its own
// text for the user, and because a reply longer than seven bytes is accepted.
bool SocketServerClient::CommandVersion(unsigned minimumLevel, std::string& error) {
    error.clear();
    // The version is one raw byte of value 3, not the digit character.
    const std::string frame = std::string("VER") + static_cast<char>(kVersionRequest);
    zmq::message_t request(frame.data(), frame.size());
    bool timedOut = false;
    if (!Send(socket, request, CommandTimeoutMs(), &timedOut)) {
        if (timedOut) {
            error = PackageText(
                "Was not able to send version check request.\nBe sure the device is connected "
                "properly and that the ",
                " package is running.");
        }
        return false;
    }
    zmq::message_t reply;
    if (!Recv(socket, reply, CommandTimeoutMs(), &timedOut)) {
        if (timedOut) {
            error = PackageText(
                "Did not receive a reply to the version check request.\nNOTE: this usually indicates a mismatch "
                "between a consumer vs. R&D device.\nIf you have a consumer device, you need an official release of "
                "Pellar SDK to talk to it.\nOtherwise, be sure the device is connected properly and that the ",
                " package is running.");
        }
        return false;
    }
    if (!StartsWithCode(reply, "ACK")) {
        HandleErrors(reply, error);
        // HandleErrors has cut off the three-letter code, so a reply of NAKBad VER message arrives
        // here as the bare text.
        if (error == "Bad VER message")
            error = PackageText("The ", " package on device is out-of-date.  Please install a newer version.");
        return false;
    }
    if (reply.size() < kVersionReplyLength) {
        error =
            PackageText("Unexpectedly short reply to VER command.  Verify that Corvane and the ", " package match.");
        return false;
    }
    // The level fills bytes 3 to 6, which the length test above guarantees. Bytes 0 0 0 29 give
    // level 29, which passes a minimum of 29 and fails one of 30.
    const uint32_t level = ReadU32(static_cast<const uint8_t*>(reply.data()), 3);
    if (level < minimumLevel) {
        error = "The device is running an older platform API level (" + std::to_string(level) + ") " +
                "than the minimum level (" + std::to_string(minimumLevel) + "). " +
                "Verify that you are using a Pellar SDK and Corvane compatible with the device image.";
        return false;
    }
    QV_LOG_VERBOSE("Got ACK from remote");
    return true;
}

bool SocketServerClient::CommandGetPort(uint16_t& port) {
    zmq::message_t reply;
    if (!RunCommand("GET", kGetPortReplyLength, CommandTimeoutMs(), CommandTimeoutMs(), reply))
        return false;
    // RunCommand has checked for exactly five bytes, so bytes 3 and 4 exist. The port is written
    // on success only.
    port = ReadU16(static_cast<const uint8_t*>(reply.data()), 3);
    QV_LOG_VERBOSE("Got ACK %d from remote", port);
    return true;
}

bool SocketServerClient::CommandAdvertiseDOV(uint16_t remotePort, const std::string& name) {
    std::string frame = "DOV";
    AppendU16(frame, remotePort);
    // The name has no length field or terminator: it is the rest of the frame, so it must come
    // last.
    frame += name;
    zmq::message_t reply;
    if (!RunCommand(frame, kAckLength, CommandTimeoutMs(), CommandTimeoutMs(), reply))
        return false;
    QV_LOG_VERBOSE("Got ACK %d from remote", remotePort);
    return true;
}

bool SocketServerClient::CommandConnectSharedMemory(uint16_t writePort, uint16_t readPort,
                                                    const google::protobuf::MessageLite& message) {
    std::string frame = "MEM";
    AppendU16(frame, writePort);
    AppendU16(frame, readPort);
    // The partial form gives the same bytes; it only skips the required-field check that aborts debug builds.
    frame += message.SerializePartialAsString();
    zmq::message_t reply;
    // Only the wait for the reply uses the long limit; sending the request keeps the normal one.
    if (!RunCommand(frame, kAckLength, CommandTimeoutMs(), longCommandTimeoutMs, reply))
        return false;
    QV_LOG_VERBOSE("Got ACK from remote");
    return true;
}

bool SocketServerClient::CommandDisconnectSharedMemory(const std::string& name, uint8_t flag) {
    std::string frame = "MUM";
    frame += static_cast<char>(flag);
    frame += name;
    zmq::message_t reply;
    if (!RunCommand(frame, kAckLength, longCommandTimeoutMs, longCommandTimeoutMs, reply))
        return false;
    QV_LOG_VERBOSE("Got ACK from remote");
    return true;
}

// The one command with a four-letter code, so its fields start at byte 4 and the frame is 9 bytes
// long.
bool SocketServerClient::CommandRunRemoteTest(uint8_t byte, uint16_t first, uint16_t second) {
    std::string frame = "TEST";
    frame += static_cast<char>(byte);
    AppendU16(frame, first);
    AppendU16(frame, second);
    zmq::message_t reply;
    if (!RunCommand(frame, kAckLength, CommandTimeoutMs(), CommandTimeoutMs(), reply))
        return false;
    QV_LOG_VERBOSE("Got ACK from remote");
    return true;
}

// Reply texts are the peer's bytes: they are logged escaped and capped (PeerText), as an argument, never as a format.
bool SocketServerClient::HandleErrors(const zmq::message_t& reply, std::string& text) {
    const std::string bytes = Bytes(reply);
    if (bytes.size() > 2) {
        // With more than two bytes present, position 3 is at most the end of the string, so a bare
        // three-letter reply gives an empty text.
        text = bytes.substr(3);
        if (StartsWithCode(reply, "NAK")) {
            QV_LOG_ERROR("Got NAK from server: %s", PeerText(text).c_str());
            return false;
        }
        if (StartsWithCode(reply, "ERR")) {
            QV_LOG_ERROR("Got ERR from server: %s", PeerText(text).c_str());
            return false;
        }
        if (StartsWithCode(reply, "ACK")) {
            QV_LOG_ERROR("Got unexpected ACK from server: %s", PeerText(text).c_str());
            text = "Unexpected content in ACK message: client and server may be different versions";
            return false;
        }
    }
    text = bytes;
    QV_LOG_ERROR("Got unknown reply from server: %s", PeerText(text).c_str());
    return false;
}

// For commands that hand no error text to their caller: the log is the only place where the reason
// appears. A bare NAK leaves no text, so nothing is added to the record HandleErrors wrote.
bool SocketServerClient::HandleErrorsAndLog(const zmq::message_t& reply) {
    std::string text;
    HandleErrors(reply, text);
    if (!text.empty())
        QV_LOG_ERROR("%s", PeerText(text).c_str());
    return false;
}
