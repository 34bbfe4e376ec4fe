// What an OpenGL context needs of the Vulkan back end to share surfaces with other APIs and processes: the
// shareable memory, the adapters and the runtime's capability extensions all come from a Vulkan context that the
// OpenGL context pairs with on first need. Until a Vulkan back end provides them, there is no shared memory, no
// adapter, and sharing is not supported.
#include "graphicsdriverinterface/gl/GLRenderDevice.h"
#include "logging/Logger.h"

namespace qv::graphics::DriverInterface {

std::shared_ptr<SurfaceResource> GLRenderDeviceContext::CreateSurfaceResourceFromExternalMemory(
    uint32_t /*width*/, uint32_t /*height*/, TextureFormat /*format*/, uint32_t /*layers*/,
    ExternalHandle /*memoryHandle*/, ExternalHandle /*semaphoreHandle*/, uint64_t /*allocationSize*/) {
    QV_LOG_ERROR("Failed to initialize external memory");
    return {};
}

std::shared_ptr<Adapter> GLRenderDeviceContext::CreateAdapter(ExternalHandle /*planeTexture*/, uint32_t /*width*/,
                                                              uint32_t /*height*/, TextureFormat /*format*/) {
    QV_LOG_ERROR("Failed to initialize adapter");
    return {};
}

bool GLRenderDeviceContext::HasVulkanSharingCapabilities() {
    return false;
}

}  // namespace qv::graphics::DriverInterface
