// What the application knows of a device host: it polls hosts and stops them through this interface.
#pragma once

#include <memory>

#include "sparsedevices/sparsedevice/SparseDevice.h"

class SparseDeviceMuleBase {
public:
    virtual ~SparseDeviceMuleBase() = default;
    // Clears the running flag and wakes the device thread without waiting for it: the thread ends after its current
    // pass. StopDevice waits for that end.
    virtual void RequestStop() = 0;
    // Clears the running flag and joins the device thread. Never on the device thread itself.
    virtual void StopDevice() = 0;
    virtual bool IsRunning() = 0;
    // The device's identity record; null without a device.
    virtual const SparseDeviceDescriptor* GetDeviceDescriptor() = 0;
    // The device's stopping flag; false without a device.
    virtual bool IsStopping() = 0;
    virtual std::weak_ptr<SparseDevice> GetDevice() = 0;
};
