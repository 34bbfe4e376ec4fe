/*
 * Pairs a token for a surface's memory with the semaphore that orders access to it. Init registers
 * a duplicate of the caller's descriptor and so owns the token, while InitImported only records a
 * token that belongs to someone else; ownsMemoryToken_ tells Release which case it has. Signal and
 * wait requests just queue the semaphore on the context.
 */
#include "graphicsdriverinterface/vulkan/VulkanExternalMemory.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "graphicsdriverinterface/vulkan/VulkanRenderDeviceContext.h"
#include "graphicsdriverinterface/vulkan/VulkanSemaphoreResource.h"
#include "logging/Logger.h"

namespace qv::graphics::DriverInterface {

VulkanExternalMemory::VulkanExternalMemory(std::shared_ptr<VulkanRenderDeviceContext> context)
    : context_(std::move(context)) {}

bool VulkanExternalMemory::Init(int memoryFd, uint64_t memorySize) {
    semaphore_ = context_->CreateVulkanSemaphoreResource();
    if (!semaphore_) {
        return false;
    }
    // Registration takes over the descriptor it is given, so it gets a duplicate and memoryFd
    // stays with the caller.
    qv::UniqueFd exported(fcntl(memoryFd, F_DUPFD_CLOEXEC, 0));
    if (!exported.Valid()) {
        QV_LOG_ERROR("Failed to duplicate the memory descriptor: %s", std::strerror(errno));
        (void)Release();
        return false;
    }
    memoryHandle_ = qv::ipc::HandleBroker::Instance().Register(std::move(exported));
    if (memoryHandle_ == 0) {
        (void)Release();
        return false;
    }
    // Set only after registration has succeeded, so Release on the failure paths above drops the
    // semaphore without releasing a token that was never registered.
    ownsMemoryToken_ = true;
    semaphoreHandle_ = semaphore_->GetToken();
    memorySize_ = memorySize;
    return true;
}

bool VulkanExternalMemory::InitImported(ExternalHandle memoryHandle, ExternalHandle semaphoreHandle,
                                        uint64_t memorySize) {
    // Opened into a local first, so a refused token leaves the members as they were.
    auto semaphore = std::make_shared<VulkanSemaphoreResource>();
    if (!semaphore->InitFromToken(semaphoreHandle)) {
        return false;
    }
    semaphore_ = std::move(semaphore);
    semaphoreHandle_ = semaphoreHandle;
    memoryHandle_ = memoryHandle;
    memorySize_ = memorySize;
    return true;
}

bool VulkanExternalMemory::Release() {
    if (ownsMemoryToken_) {
        qv::ipc::HandleBroker::Instance().Release(memoryHandle_);
        ownsMemoryToken_ = false;
    }
    memoryHandle_ = 0;
    semaphoreHandle_ = 0;
    if (semaphore_) {
        (void)semaphore_->Release();
        semaphore_.reset();
    }
    return true;
}

bool VulkanExternalMemory::SignalSemaphore() {
    if (!semaphore_) {
        return false;
    }
    context_->AddSignalSemaphore(semaphore_);
    return true;
}

bool VulkanExternalMemory::WaitSemaphore() {
    if (!semaphore_) {
        return false;
    }
    context_->AddWaitSemaphore(semaphore_);
    return true;
}

}  // namespace qv::graphics::DriverInterface
