#pragma once

// One fuzz input through the frame-package reader, as the graphics view device meets a client's package: an
// announced descriptor (parsed as the channel event's decoder parses it, required fields may be missing) and the
// bytes of the channel's shared memory. Traps when the reader and its rules disagree: a refused package that left
// entries or changed the buffer, an accepted one whose entries lie outside what was copied, differ from the block's
// bytes or are not one per description, a package id that differs from the block's trailing id, or an accepted
// package that does not read back the same after writing it again. Each accepted description also goes through
// the checks a receiver applies before making anything from it (its id, the surface shape it asks for). Shared by
// the libFuzzer target and the test that replays the checked-in seeds.
//
// Input layout: a 16-bit little-endian length, that many bytes of the encoded qv.bd.BufferDescriptor (cut at the end
// of the input), then the block: every byte left.

#include <cstddef>
#include <cstdint>

// Keeps the reader's log records off the console and cheap while fuzzing.
void InitPackageFuzzing();

int FuzzFramePackage(const uint8_t* data, size_t size);
