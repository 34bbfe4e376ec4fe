#pragma once

#include <cstddef>
#include <cstdint>

// Arbitrary bytes as a resource package whose descriptions a peer sent for the GPU serializer: each description in
// turn is deserialized into one resource by one receiving serializer, over a context without a GPU that imports
// nothing. Traps when an invariant breaks: an import asked for with a null handle, an extent or layer count out of
// bounds, a format that is no surface format or memory smaller than the surface; a copy that does not fit its
// target; a resource left with a surface of another shape than the description that succeeded.
int FuzzGpuDescriptions(const uint8_t* data, size_t size);

// The hash of the GPU that the fuzzed receiver runs on: descriptions carry it to pass the serializer's GPU check.
uint64_t FuzzedGpuHash();

// Keeps the serializer's log records off the console and cheap.
void PrepareGpuDescriptionFuzzing();
