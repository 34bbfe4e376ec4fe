#pragma once

// One fuzz input through the receiving side of the wire framing: the input picks a pipe (event listener, request
// server, request client), a raw ZeroMQ peer sends the input's frames to it over inproc, and whatever the pipe hands
// out is decoded (channel items through the channel factory, requests and replies into the protobuf types). Traps
// when the pipe and the framing rules disagree: a message made from a malformed header or too few frames, fields
// that differ from the frames sent, frames left queued for the next message, a decoded item that re-encodes
// differently. Shared by the libFuzzer target and the test that replays the checked-in seeds.
//
// Input layout: byte 0 selects the pipe (modulo 3: 0 event listener, 1 request server, 2 request client); then up
// to eight frames, each a 16-bit little-endian length followed by that many bytes (cut at the end of the input).
// An input without any frame sends one empty frame.

#include <cstddef>
#include <cstdint>

// Quiets the logger and builds the pipes and their peers; call once before the first input.
void InitWireFuzzing();

int FuzzWireFrames(const uint8_t* data, size_t size);
