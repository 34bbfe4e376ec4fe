/*
 * Wraps native OpenGL contexts as render device contexts and makes the surfaces, fences,
 * semaphores and texture tasks used with them. The device holds the display record; a context
 * holds a copy of its native handle, a shared reference to the device and a flag that decides
 * whether Release destroys the native context. MakeCurrent has to come before work that issues
 * OpenGL commands, because those act on the thread's current context through entry points it
 * loads. A paired Vulkan context, if there is one, is flushed and released along with the OpenGL
 * one.
 */
#include "graphicsdriverinterface/gl/GLRenderDevice.h"

#include <utility>

#include <glad/gl.h>

#include "graphicsdriverinterface/gl/GLSurfaceResource.h"
#include "graphicsdriverinterface/gl/GLSyncResources.h"
#include "graphicsdriverinterface/gl/GLTextureTasks.h"
#include "graphicsdriverinterface/vulkan/VulkanRenderDeviceContext.h"
#include "logging/Logger.h"

namespace qv::graphics::DriverInterface {

namespace {

// Gives an empty string instead of crashing when the entry points are not loaded yet, or when
// glGetString returns null because no context is current.
std::string GLString(GLenum name) {
    if (glad_glGetString == nullptr) {
        return {};
    }
    const GLubyte* text = glGetString(name);
    return text != nullptr ? reinterpret_cast<const char*>(text) : std::string();
}

}  // namespace

std::shared_ptr<GLRenderDevice> CreateGLRenderDevice() {
    return std::make_shared<GLRenderDevice>();
}

std::shared_ptr<RenderDeviceContext> GLRenderDevice::CreateRenderDeviceContext() {
    auto device = std::make_shared<GLRenderDevice>();
    qv::gl::GLContext handle;
    // Fills the new device's record, not that of the device this is called on. The two -1 values
    // select the default version.
    if (!qv::gl::CreateContext(device->deviceContext_, handle, -1, -1, true, true)) {
        return {};
    }
    auto context = std::make_shared<GLRenderDeviceContext>();
    if (!context->Init(device, &handle, true)) {
        // Ownership passes to the context only when Init succeeds, so until then the native handle
        // has to be destroyed here.
        qv::gl::DestroyContext(&handle);
        return {};
    }
    return context;
}

std::shared_ptr<RenderDeviceContext> GLRenderDevice::CreateRenderDeviceContextFromNative(void* nativeContext) {
    // The native record is copied, so the caller's structure need not outlive this call.
    const qv::gl::GLContext handle =
        nativeContext != nullptr ? *static_cast<const qv::gl::GLContext*>(nativeContext) : qv::gl::GetCurrentContext();
    if (handle.GetHandle() == nullptr) {
        QV_LOG_ERROR("No OpenGL context to wrap in a render device context");
        return {};
    }
    auto device = std::make_shared<GLRenderDevice>();
    // Describes what is current on the calling thread, even when the caller passed a different
    // context explicitly.
    device->deviceContext_ = qv::gl::GetCurrentDC();
    auto context = std::make_shared<GLRenderDeviceContext>();
    // Not owned: neither this failure path nor a later Release destroys the native context.
    if (!context->Init(device, &handle, false)) {
        return {};
    }
    return context;
}

GPUInfo GLRenderDevice::GetGPUInfo() {
    return GPUInfo(GLString(GL_VENDOR), GLString(GL_RENDERER));
}

bool GLRenderDeviceContext::Init(std::shared_ptr<RenderDevice> device, const qv::gl::GLContext* handle,
                                 bool ownsNative) {
    renderDevice_ = std::move(device);
    handle_ = *handle;
    ownsNative_ = ownsNative;
    return true;
}

qv::gl::GLDeviceContext* GLRenderDeviceContext::DeviceContext() const {
    // The pointer refers into the device object, so it is good only while the device lives. The
    // cast relies on the device being a GLRenderDevice, whose GetNativeDevice returns this type.
    return renderDevice_ ? static_cast<qv::gl::GLDeviceContext*>(renderDevice_->GetNativeDevice()) : nullptr;
}

// The Vulkan side goes first, under the mutex, and its result is dropped. The return value
// therefore reports the destruction of the native context alone, and is true for a wrapped
// context.
bool GLRenderDeviceContext::Release() {
    {
        std::lock_guard<std::mutex> lock(pairingMutex_);
        if (pairedContext_) {
            (void)pairedContext_->Release();
            pairedContext_.reset();
        }
    }
    bool destroyed = true;
    if (ownsNative_) {
        destroyed = qv::gl::DestroyContext(&handle_);
    }
    // The handle value stays for the record, but no later MakeCurrent may reach a context destroyed here (or a
    // new one that EGL gives the same handle).
    handle_.valid = false;
    return destroyed;
}

std::shared_ptr<RenderDeviceContext> GLRenderDeviceContext::CreateSharedContext() {
    qv::gl::GLContext handle = qv::gl::CreateSharedContext(DeviceContext(), &handle_);
    if (handle.GetHandle() == nullptr) {
        QV_LOG_ERROR("Failed to create a shared OpenGL context");
        return {};
    }
    auto context = std::make_shared<GLRenderDeviceContext>();
    // The new context shares this one's device but owns its native handle, so it needs a Release
    // of its own.
    if (!context->Init(renderDevice_, &handle, true)) {
        qv::gl::DestroyContext(&handle);
        return {};
    }
    return context;
}

bool GLRenderDeviceContext::MakeCurrent() {
    if (!qv::gl::MakeCurrent(DeviceContext(), &handle_)) {
        return false;
    }
    // Loading needs a current context, so it follows the switch. If it fails, the method returns
    // false with the context still current on this thread.
    if (!qv::gl::LoadGLFunctions()) {
        QV_LOG_ERROR("gladLoadGLLoader() failed");
        return false;
    }
    return true;
}

bool GLRenderDeviceContext::Flush(std::shared_ptr<FenceResource> /*fence*/, const SemaphoreSet& /*signalSemaphores*/) {
    glFlush();
    // An empty submission would change nothing; a receiver of shared frames flushes once per frame.
    if (pairedContext_ && pairedContext_->HasWorkToSubmit()) {
        // The Vulkan result becomes the result of the whole flush; with nothing to submit there,
        // the flush reports success.
        return pairedContext_->Flush({}, {});
    }
    return true;
}

std::shared_ptr<SurfaceResource> GLRenderDeviceContext::CreateSurfaceResource(uint32_t width, uint32_t height,
                                                                              TextureFormat format, uint32_t layers) {
    auto surface = std::make_shared<GLSurfaceResource>();
    if (!surface->Init(width, height, format, layers)) {
        return {};
    }
    return surface;
}

std::shared_ptr<SurfaceResource> GLRenderDeviceContext::CreateSurfaceResourceFromNative(void* nativeTexture,
                                                                                        uint32_t width,
                                                                                        uint32_t height) {
    // The argument is the address of a texture name, not the name cast to a pointer, so null means
    // that no texture was given.
    if (nativeTexture == nullptr) {
        QV_LOG_ERROR("No texture to wrap in a surface");
        return {};
    }
    auto surface = std::make_shared<GLSurfaceResource>();
    surface->Wrap(static_cast<const GLuint*>(nativeTexture), width, height);
    return surface;
}

std::shared_ptr<FenceResource> GLRenderDeviceContext::CreateFenceResource(const SemaphoreSet& /*waitSemaphores*/) {
    // Other doubles as "not read yet". A known vendor is looked up once, while an unknown one is
    // queried again for each fence. The lookup reads OpenGL strings, so this context should be
    // current on the first call.
    if (vendorCache_ == GPUVendor::Other && renderDevice_) {
        vendorCache_ = renderDevice_->GetGPUInfo().GetVendor();
    }
    auto fence = std::make_shared<GLFenceResource>();
    if (!fence->Init(vendorCache_ == GPUVendor::Intel)) {
        return {};
    }
    return fence;
}

std::shared_ptr<SemaphoreResource> GLRenderDeviceContext::CreateSemaphoreResource() {
    auto semaphore = std::make_shared<GLSemaphoreResource>();
    if (!semaphore->Init()) {
        return {};
    }
    return semaphore;
}

std::shared_ptr<TextureDownloadTask> GLRenderDeviceContext::CreateTextureDownloadTask() {
    return std::make_shared<GLTextureDownloadTask>();
}

std::shared_ptr<TextureUploadTask> GLRenderDeviceContext::CreateTextureUploadTask() {
    return std::make_shared<GLTextureUploadTask>();
}

std::shared_ptr<TextureClearTask> GLRenderDeviceContext::CreateTextureClearTask() {
    return std::make_shared<GLTextureClearTask>();
}

bool GLRenderDeviceContext::IsGPUSharingSupported() {
    // The OpenGL probe runs first, and the Vulkan runtime is not asked when it fails.
    return qv::gl::IsExternalMemorySupported(&handle_) && HasVulkanSharingCapabilities();
}

}  // namespace qv::graphics::DriverInterface
