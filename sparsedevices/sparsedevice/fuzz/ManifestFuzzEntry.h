#pragma once

#include <cstddef>
#include <cstdint>

// Feeds arbitrary bytes to the manifest reader as manifest text and, when they read, exercises the entries:
// configuration lookups, property export, the configuration writers and reading their output back. Traps when an
// invariant breaks (entries out of order, a written configuration that reads back under another name).
int FuzzManifestText(const uint8_t* data, size_t size);

// Keeps the reader's log records off the console and cheap while fuzzing.
void SilenceLogForFuzzing();
