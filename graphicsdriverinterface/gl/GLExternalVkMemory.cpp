/*
 * Puts an OpenGL texture over memory exported by Vulkan and pairs it with a semaphore for handing
 * access over. GLExternalVkMemory either takes existing tokens or creates the Vulkan surface and
 * semaphore itself; GLExternalVkSurfaceResource then acquires the descriptor by token, checks it
 * and imports it. The memory must be initialised first, because the surface reads its handle and
 * size. Releasing the surface releases the memory as well.
 */
#include "graphicsdriverinterface/gl/GLExternalVkMemory.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "graphicsdriverinterface/vulkan/VulkanRenderDeviceContext.h"
#include "graphicsdriverinterface/vulkan/VulkanSemaphoreResource.h"
#include "graphicsdriverinterface/vulkan/VulkanSurfaceResource.h"
#include "graphicshelpers/glutils/GLUtils.h"
#include "logging/Logger.h"
#include "shared/utils/HandleBroker.h"
#include "shared/utils/MemorySeals.h"

namespace qv::graphics::DriverInterface {

bool GLExternalVkMemory::Init(std::shared_ptr<VulkanRenderDeviceContext> context, ExternalHandle memoryHandle,
                              ExternalHandle semaphoreHandle, uint32_t width, uint32_t height, TextureFormat format,
                              uint32_t layers, uint64_t allocationSize) {
    // Drops an error left by earlier calls, which the check at the end would otherwise report as a
    // failure of this method.
    glGetError();
    if (!context) {
        QV_LOG_ERROR("Unexpected nullptr of vkRenderDeviceContext");
        return false;
    }
    // A nonzero handle means the memory exists already: no Vulkan objects are made, and the size
    // has to come from the caller. With zero, the allocationSize argument is ignored and the new
    // surface supplies the size.
    if (memoryHandle != 0) {
        memoryHandle_ = memoryHandle;
        semaphoreHandle_ = semaphoreHandle;
        allocationSize_ = allocationSize;
    } else {
        auto surface = std::dynamic_pointer_cast<VulkanSurfaceResource>(
            context->CreateSurfaceResource(width, height, format, layers));
        if (!surface) {
            return false;
        }
        vulkanSurface_ = surface;
        vulkanSemaphore_ = context->CreateVulkanSemaphoreResource();
        if (!vulkanSemaphore_) {
            return false;
        }
        // The broker is given a duplicate, so the surface keeps its own descriptor and the two can
        // be closed independently.
        qv::UniqueFd exported(fcntl(surface->GetMemoryFd(), F_DUPFD_CLOEXEC, 0));
        memoryHandle_ = qv::ipc::HandleBroker::Instance().Register(std::move(exported));
        if (memoryHandle_ == 0) {
            return false;
        }
        // Set only once registration has succeeded, so Release gives back to the broker just the
        // tokens registered here.
        ownsMemoryToken_ = true;
        allocationSize_ = surface->GetAllocationSize();
        semaphoreHandle_ = vulkanSemaphore_->GetToken();
    }
    // Opened from the token in both cases, so signalling and waiting work the same whoever created
    // the semaphore.
    semaphore_ = std::make_shared<VulkanSemaphoreResource>();
    if (!semaphore_->InitFromToken(semaphoreHandle_)) {
        semaphore_.reset();
        return false;
    }
    layout_ = 0;
    return glGetError() == GL_NO_ERROR;
}

std::shared_ptr<SemaphoreResource> GLExternalVkMemory::GetVulkanSemaphore() const {
    return vulkanSemaphore_;
}

bool GLExternalVkMemory::Release() {
    // Clean-up: every part is released, whatever one of them reports.
    if (semaphore_) {
        (void)semaphore_->Release();
        semaphore_.reset();
    }
    // A token received from the caller is merely forgotten, since its registration belongs to
    // someone else.
    if (ownsMemoryToken_) {
        qv::ipc::HandleBroker::Instance().Release(memoryHandle_);
        ownsMemoryToken_ = false;
    }
    // Only a note of the name; GLExternalVkSurfaceResource deletes the texture itself.
    texture_ = 0;
    memoryHandle_ = 0;
    semaphoreHandle_ = 0;
    if (vulkanSemaphore_) {
        (void)vulkanSemaphore_->Release();
        vulkanSemaphore_.reset();
    }
    if (vulkanSurface_) {
        (void)vulkanSurface_->Release();
        vulkanSurface_.reset();
    }
    return true;
}

bool GLExternalVkMemory::SignalSemaphore() {
    if (!semaphore_) {
        return false;
    }
    // The other side reads what OpenGL wrote: that work completes before the signal.
    glFinish();
    // The signal is not an OpenGL command and does not queue behind earlier ones, which is why
    // glFinish has to come first.
    semaphore_->HostSignal();
    return true;
}

bool GLExternalVkMemory::WaitSemaphore() {
    if (!semaphore_) {
        return false;
    }
    // The wait is bounded by kWaitRetryLimit, so a peer that never signals cannot hang the caller;
    // false means no access was handed over.
    if (!semaphore_->HostWait(kWaitRetryLimit)) {
        QV_LOG_WARNING("glWaitSemaphoreEXT timeout");
        return false;
    }
    return true;
}

bool GLExternalVkSurfaceResource::Init(uint32_t width, uint32_t height, TextureFormat format, uint32_t layers,
                                       std::shared_ptr<GLExternalVkMemory> memory) {
    // Stored before any check, so Release also releases the memory after a failed Init.
    memory_ = std::move(memory);
    if (!memory_ || !InternalInit(width, height, format, layers) || !GLSurfaceWithinLimits(width, height, layers)) {
        return false;
    }
    const uint64_t size = memory_->GetMemorySize();
    // A larger allocation is accepted, as Vulkan may pad images for alignment; a smaller one would
    // let the texture reach past its end.
    if (size < byteSize_) {
        QV_LOG_ERROR("External memory of %llu bytes is too small for a %u x %u x %u surface",
                     static_cast<unsigned long long>(size), width, height, layers);
        return false;
    }
    qv::UniqueFd fd = qv::ipc::HandleBroker::Instance().Acquire(memory_->GetMemoryHandle());
    if (!fd.Valid()) {
        return false;
    }
    struct stat status {};
    // The size recorded in memory_ may have come from a caller, so it is compared with the real
    // file size. A negative st_size is ruled out before the cast, which would turn it into a huge
    // number.
    if (fstat(fd.Get(), &status) != 0 || status.st_size < 0 || static_cast<uint64_t>(status.st_size) < size) {
        QV_LOG_ERROR("External memory 0x%llx holds fewer than its %llu bytes",
                     static_cast<unsigned long long>(memory_->GetMemoryHandle()),
                     static_cast<unsigned long long>(size));
        return false;
    }
    // The size just measured stays true only if the file cannot be made smaller afterwards.
    if (!qv::ipc::CheckCannotShrink(fd.Get(), "external memory")) {
        return false;
    }
    glCreateMemoryObjectsEXT(1, &memoryObject_);
    QV_LOG_INFO("External surface memory in use!  Handle: 0x%llx, width: %d, height: %d, layers: %d",
                static_cast<unsigned long long>(memory_->GetMemoryHandle()), static_cast<int>(width),
                static_cast<int>(height), static_cast<int>(layers));
    // Clears older errors, so that the next check speaks for the import alone.
    glGetError();
    // The import takes the size of the whole allocation, not the possibly smaller byteSize_ of the
    // texels.
    glImportMemoryFdEXT(memoryObject_, size, GL_HANDLE_TYPE_OPAQUE_FD_EXT, fd.Get());
    if (glGetError() != GL_NO_ERROR) {
        QV_LOG_ERROR("Failed to import external memory 0x%llx",
                     static_cast<unsigned long long>(memory_->GetMemoryHandle()));
        return false;
    }
    // A successful import owns the descriptor.
    fd.Release();
    glGenTextures(1, &texture_);
    glBindTexture(target_, texture_);
    const auto w = static_cast<GLsizei>(width);
    const auto h = static_cast<GLsizei>(height);
    // Either way the storage is immutable, has one mip level and starts at offset 0 of the memory
    // object.
    if (target_ == GL_TEXTURE_2D_ARRAY) {
        glTexStorageMem3DEXT(target_, 1, internalFormat_, w, h, static_cast<GLsizei>(layers), memoryObject_, 0);
    } else {
        glTexStorageMem2DEXT(target_, 1, internalFormat_, w, h, memoryObject_, 0);
    }
    qv::GLSetTextureSampling(target_, GL_LINEAR);
    if (format == TextureFormat::BGRA8) {
        // Vulkan lays the texels out blue first; the RGBA8 texture over them sees red and blue swapped.
        redAndBlueSwapped_ = true;
        // The swizzle corrects sampling only; framebuffer access and copies still see the stored
        // order, hence the flag. For stored bytes 10, 20, 30, 255, red would read 10 and blue 30;
        // with the swizzle a shader gets red 30 and blue 10.
        glTexParameteri(target_, GL_TEXTURE_SWIZZLE_R, GL_BLUE);
        glTexParameteri(target_, GL_TEXTURE_SWIZZLE_B, GL_RED);
    }
    memory_->SetTexture(texture_);
    glBindTexture(target_, 0);
    // Covers every call since the import check, so a failed storage or parameter call also makes
    // Init fail.
    return glGetError() == GL_NO_ERROR;
}

// The texture goes before the memory object it is built on, and the shared memory last. A second
// call does no harm: OpenGL ignores texture name 0, and the memory clears each part as it releases
// it.
bool GLExternalVkSurfaceResource::Release() {
    glDeleteTextures(1, &texture_);
    texture_ = 0;
    if (memoryObject_ != 0) {
        glDeleteMemoryObjectsEXT(1, &memoryObject_);
        memoryObject_ = 0;
    }
    if (memory_) {
        (void)memory_->Release();
    }
    return true;
}

}  // namespace qv::graphics::DriverInterface
