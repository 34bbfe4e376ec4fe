// Answers the self-info request with the device's settings "PackageName", "VisibleName" and "ComponentName", read
// at each request, so a configuration change shows in the next reply; an unset or non-text setting is the empty
// text. Lifecycle event requests are not served here: the device sends them.
#pragma once

#include "sparsedevices/sparsedevice/ASparseDeviceCommandHandler.h"

class LifecycleManagerSparseDevice;

class LifecycleCommandHandler : public ASparseDeviceCommandHandler {
public:
    LifecycleCommandHandler() = default;
    ~LifecycleCommandHandler() override = default;

    void SetDevice(SparseDevice* device) override;
    void RegisterHandlers(SupportedCommands& supportedCommands) override;

    virtual bool OnQVLifecycleGetSelfInfo(const AMessage& request);

protected:
    LifecycleManagerSparseDevice* lifecycleDevice_ = nullptr;  // the device owns the handler
};
