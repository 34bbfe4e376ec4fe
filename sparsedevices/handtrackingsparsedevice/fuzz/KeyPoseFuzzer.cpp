// libFuzzer target: arbitrary bytes as a key-pose file.
#include <cstddef>
#include <cstdint>

#include "sparsedevices/handtrackingsparsedevice/fuzz/KeyPoseFuzzEntry.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    PrepareKeyPoseFuzzing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return FuzzKeyPoseFile(data, size);
}
