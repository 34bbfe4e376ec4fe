// What both back ends' contexts share: the sharing gate and the decision whether GPU sharing is enabled.
#pragma once

#include <memory>

#include "graphicsdriverinterface/include/DriverInterface.h"

namespace qv::graphics::DriverInterface {

// Set to a value beginning with "1" (read anew on every question): GPU surface sharing is off for every context.
inline constexpr const char* kDisableGPUSharingVariable = "QV_REMOTE_DISABLE_GPU_SHARING";

class BaseRenderDeviceContext : public RenderDeviceContext {
public:
    void SetSharingGate(std::shared_ptr<SharingGate> gate) override;
    // False when the installed gate refuses, else false when the environment switch is on, else the back end's
    // support test. Nothing is cached: the support test is expensive, so callers ask once.
    bool IsGPUSharingEnabled() override;
    // The back end's test whether its driver can share surfaces with the other API and other processes.
    virtual bool IsGPUSharingSupported() = 0;

private:
    std::shared_ptr<SharingGate> sharingGate_;
};

}  // namespace qv::graphics::DriverInterface
