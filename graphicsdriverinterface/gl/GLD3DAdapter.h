// The OpenGL adapter: the caller renders into an OpenGL surface over memory that the paired Vulkan context exports;
// EndAccess hands it (by the shared semaphore) to the Vulkan context, whose next submission copies it into another
// process's plane texture (VulkanD3DSurfaceResource) under the texture's keyed mutex and hands it back. Per frame:
// BeginAccess, render, EndAccess, then the OpenGL context's Flush (which flushes the paired Vulkan context).
#pragma once

#include <memory>

#include "graphicsdriverinterface/include/DriverInterface.h"

namespace qv::graphics::DriverInterface {

class GLExternalVkMemory;
class VulkanD3DSurfaceResource;
class VulkanRenderDeviceContext;

class GLD3DAdapter : public Adapter {
public:
    // Binds the plane texture in the Vulkan context and signals the shared semaphore once, so that the first
    // BeginAccess does not wait. False, with "Unable to init vulkan d3d surface", when the texture cannot be bound.
    [[nodiscard]] bool Init(std::shared_ptr<VulkanRenderDeviceContext> context, ExternalHandle planeTexture,
                            uint32_t width, uint32_t height, TextureFormat format,
                            std::shared_ptr<SurfaceResource> surface);
    // Releases the plane texture's surface, then the OpenGL surface.
    [[nodiscard]] bool Release() override;
    std::shared_ptr<SurfaceResource> GetSurface() const override { return surface_; }
    // Waits (bounded) until the Vulkan copy has given the surface back.
    void BeginAccess() override;
    // Signals that OpenGL is done and records the copy into the plane texture for the Vulkan context's next Flush.
    void EndAccess() override;

private:
    std::shared_ptr<VulkanD3DSurfaceResource> planeSurface_;
    std::shared_ptr<SurfaceResource> surface_;
    std::shared_ptr<GLExternalVkMemory> memory_;
    std::shared_ptr<VulkanRenderDeviceContext> context_;
};

}  // namespace qv::graphics::DriverInterface
