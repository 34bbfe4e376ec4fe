// The fixture of the device tests: the stand-in server with its broadcast heard, and the device under test hosted
// on its own thread as the program hosts it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sparsedevices/sparsedevice/testing/DeviceTestSupport.h"
#include "sparsedevices/sparsedevicehelpers/SparseDeviceMule.h"

namespace qvtest {

template <class HostedDevice>
class HostedDeviceTest : public ServerTest {
protected:
    void TearDown() override { host.StopDevice(); }

    // Starts the device from the entry `deviceName` of the manifest text, constructed with the extra arguments
    // (as the program's device table passes them); false when it does not start.
    template <class... Args>
    bool StartFromManifest(const std::string& manifest, const std::string& deviceName, Args... args) {
        ManifestProcessor::ManifestData entry;
        if (!LoadManifestEntry(manifest, deviceName, &entry)) {
            return false;
        }
        return host.StartDevice(entry, nullptr, args...);
    }

    std::shared_ptr<HostedDevice> Device() { return host.GetTypedDevice().lock(); }

    // Runs one of sdctl's shortcut commands ("head", "eye", "input") with its arguments.
    SdctlResult Shortcut(const std::string& group, const std::vector<std::string>& arguments) {
        std::vector<std::string> command = {group};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return harness.Sdctl(command);
    }

    SparseDeviceMule<HostedDevice> host;
};

}  // namespace qvtest
