// Answers the self-info request with the device's settings "PackageName", "VisibleName" and "ComponentName", read
// at each request, so a configuration change shows in the next reply; an unset or non-text setting is the empty
// text. Lifecycle event requests are not served here: the device sends them.
#pragma once

#include "sparsedevices/sparsedevice/DeviceCommandHandler.h"

class LifecycleManagerSparseDevice;

class LifecycleCommandHandler : public DeviceCommandHandler<LifecycleManagerSparseDevice> {
public:
    LifecycleCommandHandler() = default;
    ~LifecycleCommandHandler() override = default;

    void RegisterHandlers(SupportedCommands& supportedCommands) override;

    virtual bool OnQVLifecycleGetSelfInfo(const AMessage& request);
};
