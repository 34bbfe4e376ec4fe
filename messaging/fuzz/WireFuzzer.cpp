// libFuzzer target: arbitrary frames sent to an event listener, a request server or a request client.
#include <cstddef>
#include <cstdint>

#include "messaging/fuzz/WireFuzzEntry.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    InitWireFuzzing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return FuzzWireFrames(data, size);
}
