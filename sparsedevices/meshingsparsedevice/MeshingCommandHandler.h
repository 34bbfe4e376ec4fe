// Answers the five meshing requests at once with success and fixed handles: a client is always handle 2, a mesh or
// mesh-information request always handle 3. Requests are not decoded, nothing is recorded and no request is
// queued, so no mesh record follows.
#pragma once

#include "sparsedevices/sparsedevice/DeviceCommandHandler.h"

class MeshingSparseDevice;

class MeshingCommandHandler : public DeviceCommandHandler<MeshingSparseDevice> {
public:
    static constexpr uint64_t kClientHandle = 2;
    static constexpr uint64_t kRequestHandle = 3;

    MeshingCommandHandler() = default;
    ~MeshingCommandHandler() override = default;

    void RegisterHandlers(SupportedCommands& supportedCommands) override;

    virtual bool OnQVMeshingCreateClient(const AMessage& request);
    virtual bool OnQVMeshingDestroyClient(const AMessage& request);
    virtual bool OnQVMeshingUpdateSettings(const AMessage& request);
    virtual bool OnQVMeshingRequestMeshInfo(const AMessage& request);
    virtual bool OnQVMeshingRequestMesh(const AMessage& request);
};
