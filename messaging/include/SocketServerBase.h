// Framing helpers of the socket-server protocol spoken with a headset: one raw frame per request and per reply on a
// ZeroMQ request socket, sends and receives guarded by a poll with a time-out, big-endian integer fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <zmq.hpp>

class SocketServerBase {
public:
    // Waits up to timeoutMs for the socket to take a frame, then sends it. False on a poll error (logged), a
    // time-out (timedOut set) or EAGAIN; other ZeroMQ errors are thrown as zmq::error_t.
    static bool Send(zmq::socket_t& socket, zmq::message_t& frame, int64_t timeoutMs, bool* timedOut = nullptr);
    // Waits up to timeoutMs for a frame, then receives it; failures as for Send.
    static bool Recv(zmq::socket_t& socket, zmq::message_t& frame, int64_t timeoutMs, bool* timedOut = nullptr);

    // "ZMQ_PAIR" .. "ZMQ_STREAM" for the ZeroMQ socket types 0 to 11, else the number in decimal.
    static std::string SocketTypeName(int type);

    // Big-endian fields: most significant byte at the position. The caller keeps the position in range.
    static uint16_t ReadU16(const uint8_t* buffer, size_t position);
    static uint32_t ReadU32(const uint8_t* buffer, size_t position);
    static void WriteU16(uint8_t* buffer, size_t position, uint16_t value);
    static void WriteU32(uint8_t* buffer, size_t position, uint32_t value);
};
