// OpenGL over memory that Vulkan exports: the shared memory with its semaphore (GLExternalVkMemory) and the texture
// whose storage is that memory (GLExternalVkSurfaceResource). The memory is imported as an opaque file descriptor
// (GL_EXT_memory_object_fd), named by a handle token: with no tokens given, the paired Vulkan context makes a new
// exportable surface and semaphore; with tokens, what another context or process exported is imported.
//
// Semaphores: the drivers here export none, so the semaphore is the emulated binary semaphore of the Vulkan back end
// (VulkanSemaphoreResource): a signal waits until OpenGL's work is done and then signals on the host; a wait waits on
// the host for at most kWaitRetryLimit.
//
// BGRA8: Vulkan's B8G8R8A8 image keeps blue in the first byte, the RGBA8 texture over the same memory reads that byte
// as red. The texture swizzles red and blue for shaders and its transfers, clears and copies exchange them (see
// GLSurfaceResource::StoresRedAndBlueSwapped), so that both APIs see the same colour.
//
// What a peer sends is checked before the import: the descriptor's size covers the allocation size, which covers the
// texels of the surface; sizes and formats are those a surface may have.
#pragma once

#include <chrono>
#include <memory>

#include <glad/gl.h>

#include "graphicsdriverinterface/gl/GLSurfaceResource.h"
#include "graphicsdriverinterface/include/DriverInterface.h"

namespace qv::graphics::DriverInterface {

class VulkanRenderDeviceContext;
class VulkanSemaphoreResource;

class GLExternalVkMemory : public ExternalMemory {
public:
    static constexpr std::chrono::seconds kWaitRetryLimit{1};

    // Tokens 0: a new exportable Vulkan surface and semaphore on the context. Otherwise the semaphore is opened under
    // its token and the memory token is kept for the surface's import. False on failure (the objects made so far
    // stay, as Release frees them).
    [[nodiscard]] bool Init(std::shared_ptr<VulkanRenderDeviceContext> context, ExternalHandle memoryHandle,
                            ExternalHandle semaphoreHandle, uint32_t width, uint32_t height, TextureFormat format,
                            uint32_t layers, uint64_t allocationSize);
    [[nodiscard]] bool Release() override;
    ExternalHandle GetMemoryHandle() const override { return memoryHandle_; }
    ExternalHandle GetSemaphoreHandle() const override { return semaphoreHandle_; }
    // OpenGL's work so far completes, then the semaphore is signalled.
    bool SignalSemaphore() override;
    // Waits for the semaphore; false after kWaitRetryLimit with "glWaitSemaphoreEXT timeout" (warning).
    bool WaitSemaphore() override;
    uint64_t GetMemorySize() const override { return allocationSize_; }

    void SetTexture(GLuint texture) { texture_ = texture; }
    void SetLayout(GLenum layout) { layout_ = layout; }
    GLenum GetLayout() const { return layout_; }
    std::shared_ptr<SurfaceResource> GetVulkanSurface() const { return vulkanSurface_; }
    std::shared_ptr<SemaphoreResource> GetVulkanSemaphore() const;

private:
    std::shared_ptr<SurfaceResource> vulkanSurface_;
    std::shared_ptr<VulkanSemaphoreResource> vulkanSemaphore_;  // made here (tokens 0)
    ExternalHandle semaphoreHandle_ = 0;
    ExternalHandle memoryHandle_ = 0;
    GLenum layout_ = 0;
    GLuint texture_ = 0;
    std::shared_ptr<VulkanSemaphoreResource> semaphore_;  // OpenGL's view of the semaphore
    uint64_t allocationSize_ = 0;
    bool ownsMemoryToken_ = false;
};

class GLExternalVkSurfaceResource : public GLSurfaceResource {
public:
    // A texture whose storage is the memory: checked, imported and bound. False on failure.
    [[nodiscard]] bool Init(uint32_t width, uint32_t height, TextureFormat format, uint32_t layers,
                            std::shared_ptr<GLExternalVkMemory> memory);
    // Deletes the texture and the memory object, then releases the memory.
    [[nodiscard]] bool Release() override;
    std::shared_ptr<ExternalMemory> GetExternalMemory() const override { return memory_; }

private:
    std::shared_ptr<GLExternalVkMemory> memory_;
    GLuint memoryObject_ = 0;
};

}  // namespace qv::graphics::DriverInterface
