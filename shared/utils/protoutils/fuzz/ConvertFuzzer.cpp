// libFuzzer target: arbitrary bytes as each received message type, through the conversions and the text output.

#include <cstddef>
#include <cstdint>

#include "shared/utils/protoutils/fuzz/ConvertFuzzEntry.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    InitConversionFuzzing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return FuzzConversions(data, size);
}
