// The API-neutral face of the GPU layer. The graphics view, the resource sharing and the codec reach GPU objects
// only through these classes; the OpenGL back end (graphicsdriverinterface/gl/) and the Vulkan back end implement
// them.
//
// Object model: a render device is one GPU seen through one API; a render device context is one API context on it
// and makes every other object: surfaces (a 2D texture or a 2D texture array), fences, semaphores, external memory
// (the memory behind a surface shared between APIs or processes), adapters (a surface bound to another process's
// plane texture) and tasks (clear, download, upload).
//
// Ownership: every object comes from a factory as a std::shared_ptr to its abstract class; an empty pointer means
// the factory failed (the back end logs why). Objects are never copied. Destroying an object frees no API object:
// each has an explicit Release that frees them, which its owner calls before dropping the last reference (API
// objects may only be freed on a thread where their context is current). A context's Release destroys the native
// context it made.
//
// Threads: a context and the objects it made are used on the thread where the context is current (MakeCurrent);
// an OpenGL context is current on at most one thread at a time.
//
// Names settled once (callers that were written against other names adapt to these):
// - Adapter::GetSurface (not GetSurfaceResource); CreateAdapter takes the plane texture, width, height and format,
//   no plane index: the format (R8 for the luma plane, RG8 for the chroma plane) names the plane.
// - RenderDevice::CreateRenderDeviceContextFromNative returns the context (empty on failure), no out-parameter.
// - TextureClearTask::Clear, TextureDownloadTask::Download and TextureUploadTask::Upload are the run operations.
// - qv::graphics::GLCopyImageSubData ends with two flags: depth (copy the depth attachment) and sRGB (blit with
//   sRGB conversion); see graphicsdriverinterface/gl/GLCopyImageSubData.h.
// - Handles that cross a process (memory, semaphores, plane textures) are 64-bit tokens (ExternalHandle), never raw
//   file descriptors; 0 means none.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <set>

#include "graphicsdriverinterface/include/GPUInfo.h"
#include "graphicsdriverinterface/include/TextureFormat.h"

namespace qv::graphics::DriverInterface {

class Adapter;
class ExternalMemory;
class FenceResource;
class RenderDeviceContext;
class SemaphoreResource;
class SurfaceResource;
class TextureClearTask;
class TextureDownloadTask;
class TextureUploadTask;

// A 64-bit name of memory, a semaphore or a plane texture that another context or process can import; 0 is none.
using ExternalHandle = uint64_t;

// The record that PassThrough hands back unchanged.
struct PassThroughRecord {
    std::array<uint8_t, 64> bytes{};
    bool operator==(const PassThroughRecord&) const = default;
};

using SemaphoreSet = std::set<std::shared_ptr<SemaphoreResource>>;

// Asked before anything else whether GPU sharing may be used (installed with SetSharingGate).
class SharingGate {
public:
    virtual ~SharingGate() = default;
    virtual bool IsSharingAllowed() = 0;
};

// One GPU as seen through one API.
class RenderDevice {
public:
    virtual ~RenderDevice() = default;
    // A new context with a new native context.
    virtual std::shared_ptr<RenderDeviceContext> CreateRenderDeviceContext() = 0;
    // A context that wraps an existing native context: OpenGL takes a pointer to a qv::gl::GLContext, or null for
    // the context current on the calling thread.
    virtual std::shared_ptr<RenderDeviceContext> CreateRenderDeviceContextFromNative(void* nativeContext) = 0;
    virtual GPUInfo GetGPUInfo() = 0;
    // The address of the back end's native device record.
    virtual void* GetNativeDevice() = 0;
};

// One API context on a render device.
class RenderDeviceContext {
public:
    virtual ~RenderDeviceContext() = default;
    virtual RenderContextType GetRenderContextType() const = 0;
    // Frees the native objects of the context; true when the native context was destroyed.
    [[nodiscard]] virtual bool Release() = 0;
    // A new context of the same API and device that shares objects with this one, for use on another thread.
    virtual std::shared_ptr<RenderDeviceContext> CreateSharedContext() = 0;
    // The address of the back end's native context record.
    virtual void* GetNativeContext() = 0;
    virtual std::shared_ptr<RenderDevice> GetRenderDevice() const = 0;
    // True when the context is current on the calling thread.
    virtual bool MakeCurrent() = 0;
    // Submits everything recorded on the context so far; in Vulkan the fence (may be empty) and each semaphore of
    // the set are signalled when that submission completes.
    [[nodiscard]] virtual bool Flush(std::shared_ptr<FenceResource> fence, const SemaphoreSet& signalSemaphores) = 0;
    virtual std::shared_ptr<SurfaceResource> CreateSurfaceResource(uint32_t width, uint32_t height,
                                                                   TextureFormat format, uint32_t layers) = 0;
    // A surface wrapping an existing texture (OpenGL: a pointer to a texture name).
    virtual std::shared_ptr<SurfaceResource> CreateSurfaceResourceFromNative(void* nativeTexture, uint32_t width,
                                                                             uint32_t height) = 0;
    // With null handles: a surface over new memory that other APIs and processes can import. With handles: a
    // surface over the memory that another context or process exported.
    virtual std::shared_ptr<SurfaceResource> CreateSurfaceResourceFromExternalMemory(
        uint32_t width, uint32_t height, TextureFormat format, uint32_t layers, ExternalHandle memoryHandle,
        ExternalHandle semaphoreHandle, uint64_t allocationSize) = 0;
    // Binds another process's plane texture (R8 or RG8) to a surface of this context's API.
    virtual std::shared_ptr<Adapter> CreateAdapter(ExternalHandle planeTexture, uint32_t width, uint32_t height,
                                                   TextureFormat format) = 0;
    // Replaces the installed gate; an empty pointer removes it.
    virtual void SetSharingGate(std::shared_ptr<SharingGate> gate) = 0;
    // Whether GPU surfaces may be shared: asked anew on every call (see BaseRenderDeviceContext).
    virtual bool IsGPUSharingEnabled() = 0;
    // A new fence; the semaphores are those the fence's submission waits on (Vulkan; OpenGL ignores them).
    virtual std::shared_ptr<FenceResource> CreateFenceResource(const SemaphoreSet& waitSemaphores) = 0;
    virtual std::shared_ptr<SemaphoreResource> CreateSemaphoreResource() = 0;
    virtual std::shared_ptr<TextureDownloadTask> CreateTextureDownloadTask() = 0;
    virtual std::shared_ptr<TextureUploadTask> CreateTextureUploadTask() = 0;
    virtual std::shared_ptr<TextureClearTask> CreateTextureClearTask() = 0;
    // Returns the record unchanged.
    virtual PassThroughRecord PassThrough(PassThroughRecord record) = 0;
};

// A GPU object made by a context.
class Resource {
public:
    virtual ~Resource() = default;
    // The API object as a 64-bit value: an OpenGL object name or sync, 0 for an OpenGL semaphore, or the Vulkan
    // handle of the calling thread's current context.
    virtual uint64_t GetNativeHandle() const = 0;
};

class SurfaceResource : public Resource {
public:
    [[nodiscard]] virtual bool Release() = 0;
    // Copies a region of the source (a surface of the same API) into this surface on the GPU.
    virtual bool CopyFrom(std::shared_ptr<SurfaceResource> source, uint32_t sourceX, uint32_t sourceY,
                          uint32_t sourceLayer, uint32_t destinationX, uint32_t destinationY, uint32_t destinationLayer,
                          uint32_t width, uint32_t height, uint32_t layerCount) = 0;
    virtual uint32_t GetWidth() const = 0;
    virtual uint32_t GetHeight() const = 0;
    virtual uint32_t GetLayers() const = 0;
    // Bytes of all texels of all layers in the surface's own format.
    virtual uint64_t GetSize() const = 0;
    virtual TextureFormat GetFormat() const = 0;
    // The API's format: OpenGL internal format or VkFormat.
    virtual uint32_t GetNativeFormat() const = 0;
    // The shared memory behind the surface; empty for a surface that is not shared.
    virtual std::shared_ptr<ExternalMemory> GetExternalMemory() const = 0;
};

class FenceResource : public Resource {
public:
    [[nodiscard]] virtual bool Release() = 0;
    // Makes the caller's API wait for the fenced work (a GPU-side or a CPU-side wait, by back end).
    [[nodiscard]] virtual bool Wait() = 0;
};

class SemaphoreResource : public Resource {
public:
    [[nodiscard]] virtual bool Release() = 0;
};

// The memory behind a surface shared between APIs or processes, and the semaphore that hands it back and forth.
class ExternalMemory {
public:
    virtual ~ExternalMemory() = default;
    [[nodiscard]] virtual bool Release() = 0;
    virtual ExternalHandle GetMemoryHandle() const = 0;
    virtual ExternalHandle GetSemaphoreHandle() const = 0;
    virtual bool SignalSemaphore() = 0;
    virtual bool WaitSemaphore() = 0;
    virtual uint64_t GetMemorySize() const = 0;
};

// Carries the frames rendered into its surface to another process's plane texture.
class Adapter {
public:
    virtual ~Adapter() = default;
    [[nodiscard]] virtual bool Release() = 0;
    // The surface of the context's API that the caller renders into.
    virtual std::shared_ptr<SurfaceResource> GetSurface() const = 0;
    // Returns when the caller's API may write the surface.
    virtual void BeginAccess() = 0;
    // Hands the surface's content to the plane texture with the context's next Flush.
    virtual void EndAccess() = 0;
};

class Task {
public:
    virtual ~Task() = default;
    [[nodiscard]] virtual bool Release() = 0;
};

class TextureClearTask : public Task {
public:
    virtual bool Clear(std::shared_ptr<SurfaceResource> surface, float red, float green, float blue, float alpha) = 0;
};

// The destination (or source) of a transfer holds width x height x layers texels of the transfer format (for the
// surface's own format, GetSize bytes); the caller sizes it. OpenGL converts between the surface's format and the
// transfer format; Vulkan copies the surface's own texels.
class TextureDownloadTask : public Task {
public:
    virtual bool Download(std::shared_ptr<SurfaceResource> surface, void* destination, TextureFormat format) = 0;
};

class TextureUploadTask : public Task {
public:
    virtual bool Upload(std::shared_ptr<SurfaceResource> surface, const void* source, TextureFormat format) = 0;
};

}  // namespace qv::graphics::DriverInterface
