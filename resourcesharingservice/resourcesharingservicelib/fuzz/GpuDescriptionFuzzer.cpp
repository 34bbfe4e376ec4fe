// libFuzzer target: arbitrary bytes as the GPU serializer's descriptions from a peer.
#include <cstddef>
#include <cstdint>

#include "resourcesharingservice/resourcesharingservicelib/fuzz/GpuDescriptionFuzzEntry.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    PrepareGpuDescriptionFuzzing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return FuzzGpuDescriptions(data, size);
}
