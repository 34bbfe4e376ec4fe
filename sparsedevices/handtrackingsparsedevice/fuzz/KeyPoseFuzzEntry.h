#pragma once

#include <cstddef>
#include <cstdint>

// Writes arbitrary bytes as a key-pose file into a private data directory and reads it the way the device does.
// Traps when an invariant breaks: a right-hand list that is not the left one mirrored, a pose stored under another
// name than its own.
int FuzzKeyPoseFile(const uint8_t* data, size_t size);

// Points the data directory at a private temporary directory (once) and keeps the reader's log records off the
// console and cheap.
void PrepareKeyPoseFuzzing();
