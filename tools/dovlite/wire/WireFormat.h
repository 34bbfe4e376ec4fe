// The framing of the messaging protocol, written independently of the project's pipe layer so that tools built on
// it check that layer's bytes rather than share its code.
//
// Event (PUB/SUB), two frames: header = type name, 0x00, channel name, 0x00, channel id as int32 little-endian;
// then the payload. Request or reply (REQ/REP), three frames: sender identity, full type name, payload.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::wire {

struct EventHeader {
    std::string type;
    std::string channelName;
    int32_t channelId = 0;
};

std::string EncodeEventHeader(const EventHeader& header);
// False unless the bytes have exactly the shape above; never reads outside them.
bool ParseEventHeader(const std::string& bytes, EventHeader& header);

// One request or reply as its three application frames.
struct WireMessage {
    std::string identity;
    std::string type;
    std::string payload;
};

// Lower-case hex bytes separated by blanks ("0d 00 00 00 3f").
std::string ToHex(const std::string& bytes);
// Reads hex digits, ignoring blanks, commas and an optional "0x" per byte; false on anything else or an odd count.
bool FromHex(const std::string& text, std::string& bytes);

// The ZeroMQ endpoint of a message-address text for connecting ("SOCKET:localhost:5555" -> "tcp://localhost:5555").
// False for addresses that another process cannot reach (NONE, LOOPBACK, IPC, a query still to resolve).
bool ConnectEndpoint(const std::string& addressText, std::string& endpoint, std::string* error = nullptr);

}  // namespace qv::wire
