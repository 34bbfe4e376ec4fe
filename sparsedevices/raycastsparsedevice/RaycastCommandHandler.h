// The request handler base of the raycast device: it routes "qv.sd.QVRaycastRequest" to OnQVRaycastRequest (through
// the virtual call, so a derived handler answers it) and answers it itself as not implemented. The device calls
// OnDeviceUpdate at the start of each of its updates.
#pragma once

#include "sparsedevices/sparsedevice/DeviceCommandHandler.h"

class RaycastSparseDevice;

class RaycastCommandHandler : public DeviceCommandHandler<RaycastSparseDevice> {
public:
    RaycastCommandHandler() = default;
    ~RaycastCommandHandler() override = default;

    void RegisterHandlers(SupportedCommands& supportedCommands) override;

    // Empty here.
    virtual void OnDeviceUpdate() {}
    virtual bool OnQVRaycastRequest(const AMessage& request);
};
