/*
 * Sends and receives single ZeroMQ frames within a time limit, and packs integers for the frames'
 * binary fields. Send and Recv first poll the socket through one shared helper, so the blocking
 * call that follows starts only once the socket reports ready. The integer helpers work in
 * big-endian order at a byte position, and the caller must supply a buffer long enough for the
 * field.
 */
#include "messaging/include/SocketServerBase.h"

#include <cerrno>

#include "logging/Logger.h"

namespace {

// Polls the one socket for the event; true when it is ready. A poll error is logged; a time-out sets timedOut.
bool WaitReady(zmq::socket_t& socket, short event, int64_t timeoutMs, bool* timedOut) {
    // Cleared first, so that after a false result the caller can tell a poll error (still false)
    // from a time-out (true).
    if (timedOut != nullptr)
        *timedOut = false;
    zmq_pollitem_t item{socket.handle(), 0, event, 0};
    const int ready = zmq_poll(&item, 1, static_cast<long>(timeoutMs));
    if (ready < 0) {
        QV_LOG_ERROR("Error in zmq_poll: %s", zmq_strerror(zmq_errno()));
        return false;
    }
    if (ready == 0) {
        if (timedOut != nullptr)
            *timedOut = true;
        return false;
    }
    return true;
}

}  // namespace

bool SocketServerBase::Send(zmq::socket_t& socket, zmq::message_t& frame, int64_t timeoutMs, bool* timedOut) {
    if (!WaitReady(socket, ZMQ_POLLOUT, timeoutMs, timedOut))
        return false;
    return socket.send(frame, zmq::send_flags::none).has_value();
}

bool SocketServerBase::Recv(zmq::socket_t& socket, zmq::message_t& frame, int64_t timeoutMs, bool* timedOut) {
    if (!WaitReady(socket, ZMQ_POLLIN, timeoutMs, timedOut))
        return false;
    return socket.recv(frame, zmq::recv_flags::none).has_value();
}

std::string SocketServerBase::SocketTypeName(int type) {
    // Indexed by the ZMQ constant, so the order must follow ZMQ_PAIR = 0 up to ZMQ_STREAM = 11.
    // Type 3 gives ZMQ_REQ; type 12 is past the end and gives its number as text.
    static const char* const names[] = {"ZMQ_PAIR",   "ZMQ_PUB",  "ZMQ_SUB",  "ZMQ_REQ",  "ZMQ_REP",  "ZMQ_DEALER",
                                        "ZMQ_ROUTER", "ZMQ_PULL", "ZMQ_PUSH", "ZMQ_XPUB", "ZMQ_XSUB", "ZMQ_STREAM"};
    if (type >= 0 && type < static_cast<int>(sizeof names / sizeof names[0]))
        return names[type];
    return std::to_string(type);
}

// The bytes 0x13 0x88 give 0x1388, which is 5000.
uint16_t SocketServerBase::ReadU16(const uint8_t* buffer, size_t position) {
    return static_cast<uint16_t>((buffer[position] << 8) | buffer[position + 1]);
}

uint32_t SocketServerBase::ReadU32(const uint8_t* buffer, size_t position) {
    // Each byte is widened to unsigned before its shift: 0x80 or more shifted by 24 would not fit
    // a signed int.
    return (static_cast<uint32_t>(buffer[position]) << 24) | (static_cast<uint32_t>(buffer[position + 1]) << 16) |
           (static_cast<uint32_t>(buffer[position + 2]) << 8) | static_cast<uint32_t>(buffer[position + 3]);
}

void SocketServerBase::WriteU16(uint8_t* buffer, size_t position, uint16_t value) {
    buffer[position] = static_cast<uint8_t>(value >> 8);
    buffer[position + 1] = static_cast<uint8_t>(value);
}

void SocketServerBase::WriteU32(uint8_t* buffer, size_t position, uint32_t value) {
    buffer[position] = static_cast<uint8_t>(value >> 24);
    buffer[position + 1] = static_cast<uint8_t>(value >> 16);
    buffer[position + 2] = static_cast<uint8_t>(value >> 8);
    buffer[position + 3] = static_cast<uint8_t>(value);
}
