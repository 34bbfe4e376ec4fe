// The mock headset program's one application: its command line, one device host per device class, and the
// start of every manifest device on the host of its type.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "sparsedevices/eyetrackingsparsedevice/EyeTrackingSparseDevice.h"
#include "sparsedevices/headposesparsedevice/HeadposeSparseDevice.h"
#include "sparsedevices/mockqvxsparsedevice/CLIProcessor.h"
#include "sparsedevices/sparsedevice/ManifestProcessor.h"
#include "sparsedevices/sparsedevice/SparseDeviceApplication.h"
#include "sparsedevices/sparsedevicehelpers/SparseDeviceMule.h"

class AMessagePipeRequestReply;

class MockQVXSparseDeviceApplication : public SparseDeviceApplication {
public:
    static constexpr const char* kManifestFileName = "MockQVXSparseDevicesManifest.json";
    static constexpr const char* kKeyMouseDeviceName = "PeripheralKeyMouseSparseDevice";

    MockQVXSparseDeviceApplication();
    ~MockQVXSparseDeviceApplication() override;

    std::string GetVersion() override { return "0.0.1"; }
    bool Initialize(int argc, char** argv) override;

    const CLIProcessor& GetParameters() const { return parameters_; }
    // The request/reply client to the peripheral key/mouse device; null until the console thread found the
    // device's address and the main thread opened it. Main thread only.
    AMessagePipeRequestReply* GetKeyMouseClient();

protected:
    // Starts the device of one manifest entry; false when it did not start.
    using DeviceStarter = std::function<bool(const ManifestProcessor::ManifestData&)>;

    bool RunDevices() override;
    bool OnInputThreadStart() override;
    bool OnUpdate() override;

    // The device types this program hosts, by the exact manifest type text. A device class joins with one call
    // in the constructor that starts its host.
    void AddDeviceStarter(const std::string& deviceType, DeviceStarter starter);
    // Opens the device window when the command line asks for graphics; false when the program is to run without
    // one (the devices then start as with -x).
    virtual bool InitializeWindow();

    CLIProcessor parameters_;
    // One host per device class, in the order audio, graphics view, hand tracking, eye tracking, head pose, input,
    // planes, raycast, meshing, image tracking, lifecycle manager, identity; classes that do not exist yet are
    // left out.
    SparseDeviceMule<EyeTrackingSparseDevice> eyeTrackingHost_;
    SparseDeviceMule<HeadposeSparseDevice> headposeHost_;

private:
    std::map<std::string, DeviceStarter> starters_;
    // The key/mouse device's address, found on the console thread and opened on the main thread, which sends the
    // window's input through it.
    std::mutex keyMouseMutex_;
    std::string keyMouseAddress_;
    std::atomic<bool> keyMouseAddressKnown_{false};
    AMessagePipeRequestReply* keyMouseClient_ = nullptr;
};
