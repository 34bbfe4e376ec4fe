// The mock headset program: reads its command line and manifest, registers with the running virtual device
// server and hosts the manifest's devices until it is told to quit.
#include "sparsedevices/mockqvxsparsedevice/MockQVXSparseDeviceApplication.h"

int main(int argc, char** argv) {
    int exitCode = -1;
    {
        MockQVXSparseDeviceApplication application;
        if (application.Initialize(argc, argv)) {
            exitCode = application.Run() ? 1 : 0;
        }
    }
    return exitCode;
}
