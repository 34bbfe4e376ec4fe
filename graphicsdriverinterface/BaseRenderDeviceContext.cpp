/*
 * Lets GPU sharing through only when an installed gate allows it and the environment does not
 * forbid it; IsGPUSharingSupported then has the last word.
 */
#include "graphicsdriverinterface/include/BaseRenderDeviceContext.h"

#include <cstdlib>
#include <utility>

namespace qv::graphics::DriverInterface {

void BaseRenderDeviceContext::SetSharingGate(std::shared_ptr<SharingGate> gate) {
    sharingGate_ = std::move(gate);
}

bool BaseRenderDeviceContext::IsGPUSharingEnabled() {
    if (sharingGate_ && !sharingGate_->IsSharingAllowed()) {
        return false;
    }
    const char* disable = std::getenv(kDisableGPUSharingVariable);
    // Only the first character counts: "1" and "10" disable sharing, "0" and "true" do not.
    if (disable != nullptr && disable[0] == '1') {
        return false;
    }
    return IsGPUSharingSupported();
}

}  // namespace qv::graphics::DriverInterface
