// What an OpenGL context needs of the Vulkan back end to share surfaces with other APIs and processes: the
// shareable memory and the runtime's capability extensions come from a Vulkan context that the OpenGL context pairs
// with on first need, and so do the adapters.
#include "graphicsdriverinterface/gl/GLD3DAdapter.h"
#include "graphicsdriverinterface/gl/GLExternalVkMemory.h"
#include "graphicsdriverinterface/gl/GLRenderDevice.h"
#include "graphicsdriverinterface/vulkan/VulkanRenderDevice.h"
#include "graphicsdriverinterface/vulkan/VulkanRenderDeviceContext.h"
#include "logging/Logger.h"

namespace qv::graphics::DriverInterface {

std::shared_ptr<VulkanRenderDeviceContext> GLRenderDeviceContext::PairVulkanContext() {
    std::lock_guard<std::mutex> lock(pairingMutex_);
    if (!pairedContext_) {
        if (std::shared_ptr<VulkanRenderDevice> device = VulkanRenderDevice::Create()) {
            pairedContext_ = std::dynamic_pointer_cast<VulkanRenderDeviceContext>(device->CreateRenderDeviceContext());
        }
    }
    return pairedContext_;
}

std::shared_ptr<SurfaceResource> GLRenderDeviceContext::CreateSurfaceResourceFromExternalMemory(
    uint32_t width, uint32_t height, TextureFormat format, uint32_t layers, ExternalHandle memoryHandle,
    ExternalHandle semaphoreHandle, uint64_t allocationSize) {
    std::shared_ptr<VulkanRenderDeviceContext> paired = PairVulkanContext();
    auto surface = std::make_shared<GLExternalVkSurfaceResource>();
    auto memory = std::make_shared<GLExternalVkMemory>();
    // What a failing step made is released here, rather than left behind.
    if (!memory->Init(paired, memoryHandle, semaphoreHandle, width, height, format, layers, allocationSize)) {
        QV_LOG_ERROR("Failed to initialize external memory");
        (void)memory->Release();
        return {};
    }
    if (!surface->Init(width, height, format, layers, memory)) {
        QV_LOG_ERROR("Failed to initialize surface from external memory");
        (void)surface->Release();
        return {};
    }
    return surface;
}

std::shared_ptr<Adapter> GLRenderDeviceContext::CreateAdapter(ExternalHandle planeTexture, uint32_t width,
                                                              uint32_t height, TextureFormat format) {
    auto adapter = std::make_shared<GLD3DAdapter>();
    std::shared_ptr<SurfaceResource> surface =
        CreateSurfaceResourceFromExternalMemory(width, height, format, 1, 0, 0, 0);
    if (!surface || !adapter->Init(PairVulkanContext(), planeTexture, width, height, format, surface)) {
        QV_LOG_ERROR("Failed to initialize adapter");
        if (surface) {
            (void)surface->Release();
        }
        return {};
    }
    return adapter;
}

bool GLRenderDeviceContext::HasVulkanSharingCapabilities() {
    return VulkanRenderDevice::EnumerateVkExtensions(
               nullptr, {"VK_KHR_external_memory_capabilities", "VK_KHR_external_semaphore_capabilities"})
               .size() == 2;
}

}  // namespace qv::graphics::DriverInterface
