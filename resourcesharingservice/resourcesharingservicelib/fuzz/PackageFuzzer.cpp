// libFuzzer target: an announced frame-buffer descriptor and the channel's shared memory through the package reader.
#include <cstddef>
#include <cstdint>

#include "resourcesharingservice/resourcesharingservicelib/fuzz/PackageFuzzEntry.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    InitPackageFuzzing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return FuzzFramePackage(data, size);
}
