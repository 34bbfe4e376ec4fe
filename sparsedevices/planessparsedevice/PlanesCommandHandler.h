// Answers the three planes requests (create and destroy a tracker, begin a query) as not implemented: no tracker
// is made and no query begins.
#pragma once

#include "sparsedevices/sparsedevice/DeviceCommandHandler.h"

class PlanesSparseDevice;

class PlanesCommandHandler : public DeviceCommandHandler<PlanesSparseDevice> {
public:
    PlanesCommandHandler() = default;
    ~PlanesCommandHandler() override = default;

    void RegisterHandlers(SupportedCommands& supportedCommands) override;

    virtual bool OnQVPlanesCreate(const AMessage& request);
    virtual bool OnQVPlanesQueryBegin(const AMessage& request);
    virtual bool OnQVPlanesDestroy(const AMessage& request);
};
