// The command line of the mock headset program: GNU-style short and long options, the usage text, and the
// logging switches, which go to the process logger.
#pragma once

#include "sparsedevices/sparsedevice/SparseDeviceApplicationParams.h"

class CLIProcessor : public SparseDeviceApplicationParams {
public:
    // Parses the whole command line on every call, starting from defaults. False when it is rejected.
    bool ProcessParams(int argc, char** argv);
    void Reset();
    static void PrintUsage();

    const SparseDeviceApplicationParams& GetApplicationParams() const { return *this; }

    bool renderViewport = false;
    bool composition = false;  // recorded only
    bool showFps = false;
    bool noGraphics = false;
};
