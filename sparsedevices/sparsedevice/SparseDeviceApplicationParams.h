// What a device application takes from its command line before it loads its manifest.
#pragma once

#include <string>

struct SparseDeviceApplicationParams {
    std::string manifestPath;
    std::string applicationLabel;
    std::string applicationName;
    std::string deviceName;
    bool noAutoMapping = false;
    bool help = false;
};
