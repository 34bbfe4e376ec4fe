// libFuzzer target: arbitrary bytes as a peer's SetDeviceConfiguration request.
#include <cstddef>
#include <cstdint>

#include "sparsedevices/sparsedevice/fuzz/ConfigurationFuzzEntry.h"
#include "sparsedevices/sparsedevice/fuzz/ManifestFuzzEntry.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SilenceLogForFuzzing();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return FuzzConfigurationRequest(data, size);
}
