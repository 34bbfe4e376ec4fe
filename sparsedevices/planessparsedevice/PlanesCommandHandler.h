// Answers the three planes requests (create and destroy a tracker, begin a query) as not implemented: no tracker
// is made and no query begins.
#pragma once

#include "sparsedevices/sparsedevice/ASparseDeviceCommandHandler.h"

class PlanesSparseDevice;

class PlanesCommandHandler : public ASparseDeviceCommandHandler {
public:
    PlanesCommandHandler() = default;
    ~PlanesCommandHandler() override = default;

    void SetDevice(SparseDevice* device) override;
    void RegisterHandlers(SupportedCommands& supportedCommands) override;

    virtual bool OnQVPlanesCreate(const AMessage& request);
    virtual bool OnQVPlanesQueryBegin(const AMessage& request);
    virtual bool OnQVPlanesDestroy(const AMessage& request);

protected:
    PlanesSparseDevice* planesDevice_ = nullptr;  // the device owns the handler
};
