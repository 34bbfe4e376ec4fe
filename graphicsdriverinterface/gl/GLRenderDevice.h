// The OpenGL render device and its contexts, on EGL. The application wraps its window's context (current on the
// main thread) with CreateRenderDeviceContextFromNative(nullptr) and derives from it the shared contexts that the
// graphics view and the resource sharing make current on their own threads.
#pragma once

#include <memory>
#include <mutex>

#include "graphicsdriverinterface/gl/GLPlatform.h"
#include "graphicsdriverinterface/include/BaseRenderDeviceContext.h"

namespace qv::graphics::DriverInterface {

class VulkanRenderDeviceContext;

class GLRenderDevice : public RenderDevice {
public:
    // A context (with a device of its own) made by CreateContext: it shares objects with every other context made
    // that way, not with the window's.
    std::shared_ptr<RenderDeviceContext> CreateRenderDeviceContext() override;
    // Wraps the given qv::gl::GLContext, or with null the context current on the calling thread, in a context
    // with a device of its own that holds the calling thread's display and surfaces. Empty when there is no
    // context to wrap. The wrapped context stays its owner's: Release does not destroy it.
    std::shared_ptr<RenderDeviceContext> CreateRenderDeviceContextFromNative(void* nativeContext) override;
    // GL_VENDOR and GL_RENDERER of the context current on the calling thread.
    GPUInfo GetGPUInfo() override;
    // The qv::gl::GLDeviceContext of the device.
    void* GetNativeDevice() override { return &deviceContext_; }

private:
    qv::gl::GLDeviceContext deviceContext_;
};

// A new OpenGL render device with an empty device record (the context factories fill the devices they make).
std::shared_ptr<GLRenderDevice> CreateGLRenderDevice();

class GLRenderDeviceContext : public BaseRenderDeviceContext {
public:
    // Stores both; `ownsNative`: Release destroys the native context.
    [[nodiscard]] bool Init(std::shared_ptr<RenderDevice> device, const qv::gl::GLContext* handle, bool ownsNative);
    // The handle is valid and not null.
    bool IsValid() const { return handle_.GetHandle() != nullptr; }

    RenderContextType GetRenderContextType() const override { return RenderContextType::GL; }
    // Releases the paired Vulkan context, then destroys the native context when this context made it (the calling
    // thread is left without a current context). The context is unusable afterwards.
    [[nodiscard]] bool Release() override;
    // A context on the same device that shares objects with this one, current without a surface on any thread.
    // Empty when EGL cannot make it.
    std::shared_ptr<RenderDeviceContext> CreateSharedContext() override;
    // The qv::gl::GLContext of the context.
    void* GetNativeContext() override { return &handle_; }
    std::shared_ptr<RenderDevice> GetRenderDevice() const override { return renderDevice_; }
    // Makes the context current (retrying while another thread holds it) and loads the OpenGL entry points on the
    // first success in the process.
    bool MakeCurrent() override;
    // glFlush, then a flush of the paired Vulkan context (empty fence and semaphore set) when it has work to submit;
    // the arguments are not used.
    [[nodiscard]] bool Flush(std::shared_ptr<FenceResource> fence, const SemaphoreSet& signalSemaphores) override;
    std::shared_ptr<SurfaceResource> CreateSurfaceResource(uint32_t width, uint32_t height, TextureFormat format,
                                                           uint32_t layers) override;
    // nativeTexture points to a GL_TEXTURE_2D texture name.
    std::shared_ptr<SurfaceResource> CreateSurfaceResourceFromNative(void* nativeTexture, uint32_t width,
                                                                     uint32_t height) override;
    std::shared_ptr<SurfaceResource> CreateSurfaceResourceFromExternalMemory(uint32_t width, uint32_t height,
                                                                             TextureFormat format, uint32_t layers,
                                                                             ExternalHandle memoryHandle,
                                                                             ExternalHandle semaphoreHandle,
                                                                             uint64_t allocationSize) override;
    std::shared_ptr<Adapter> CreateAdapter(ExternalHandle planeTexture, uint32_t width, uint32_t height,
                                           TextureFormat format) override;
    // Fences of contexts on Intel GPUs wait on the CPU, others on the GPU. The vendor is read once (again while it
    // is not one of the known vendors).
    std::shared_ptr<FenceResource> CreateFenceResource(const SemaphoreSet& waitSemaphores) override;
    std::shared_ptr<SemaphoreResource> CreateSemaphoreResource() override;
    std::shared_ptr<TextureDownloadTask> CreateTextureDownloadTask() override;
    std::shared_ptr<TextureUploadTask> CreateTextureUploadTask() override;
    // Reads the OpenGL version of the current context to choose its clear path.
    std::shared_ptr<TextureClearTask> CreateTextureClearTask() override;
    PassThroughRecord PassThrough(PassThroughRecord record) override { return record; }
    // The OpenGL probe on this context (which must be current) and the Vulkan runtime's capability extensions.
    bool IsGPUSharingSupported() override;

private:
    qv::gl::GLDeviceContext* DeviceContext() const;
    // Whether the Vulkan runtime offers the capability extensions for external memory and semaphores.
    static bool HasVulkanSharingCapabilities();
    // The paired Vulkan context, made on the default Vulkan device on first need; empty when none can be made.
    std::shared_ptr<VulkanRenderDeviceContext> PairVulkanContext();

    std::shared_ptr<RenderDevice> renderDevice_;
    qv::gl::GLContext handle_;
    // The Vulkan context that shared memory and adapters are made on, paired on first need.
    std::shared_ptr<VulkanRenderDeviceContext> pairedContext_;
    std::mutex pairingMutex_;  // guards the creation and the release of the paired context
    GPUVendor vendorCache_ = GPUVendor::Other;
    bool ownsNative_ = false;
};

}  // namespace qv::graphics::DriverInterface
