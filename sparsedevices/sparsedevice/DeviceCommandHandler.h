// The base of a device's own command handler: it keeps the device it is handed as the device's own class, so that
// the handler's requests reach their device without a cast of their own.
#pragma once

#include "sparsedevices/sparsedevice/ASparseDeviceCommandHandler.h"

template <class Device>
class DeviceCommandHandler : public ASparseDeviceCommandHandler {
public:
    // Null for a device of another class (the handler then answers without one, as before SetDevice).
    void SetDevice(SparseDevice* device) override {
        device_ = dynamic_cast<Device*>(device);
        ASparseDeviceCommandHandler::SetDevice(device);
    }
    Device* GetDevice() const { return device_; }

private:
    Device* device_ = nullptr;  // the device owns the handler
};
