// The memory behind a Vulkan surface made for sharing, as another API or process reaches it: the token of the
// surface's exported memory, its allocation size, and the semaphore that hands the surface back and forth. The
// resource-sharing service sends the two tokens and the size to its peer, queues a wait on the semaphore before
// writing the surface and a signal after, and flushes the context.
#pragma once

#include <memory>

#include "graphicsdriverinterface/include/DriverInterface.h"
#include "shared/utils/HandleBroker.h"

namespace qv::graphics::DriverInterface {

class VulkanRenderDeviceContext;
class VulkanSemaphoreResource;

class VulkanExternalMemory : public ExternalMemory {
public:
    explicit VulkanExternalMemory(std::shared_ptr<VulkanRenderDeviceContext> context);

    // For memory this process exported: registers a copy of the memory descriptor with the handle broker and makes
    // a new semaphore through the context. False when either cannot be made (nothing stays registered).
    [[nodiscard]] bool Init(int memoryFd, uint64_t memorySize);
    // For memory another context or process exported: keeps the memory token (not ours to release) and opens the
    // semaphore under its token.
    bool InitImported(ExternalHandle memoryHandle, ExternalHandle semaphoreHandle, uint64_t memorySize);

    // Tokens go null; the registered memory token is released and the semaphore released and dropped. Always true.
    [[nodiscard]] bool Release() override;
    ExternalHandle GetMemoryHandle() const override { return memoryHandle_; }
    ExternalHandle GetSemaphoreHandle() const override { return semaphoreHandle_; }
    // Queue the semaphore in the context's signal or wait set for its next Flush; false without a semaphore.
    bool SignalSemaphore() override;
    bool WaitSemaphore() override;
    uint64_t GetMemorySize() const override { return memorySize_; }

    std::shared_ptr<VulkanSemaphoreResource> GetSemaphore() const { return semaphore_; }

private:
    std::shared_ptr<VulkanRenderDeviceContext> context_;
    std::shared_ptr<VulkanSemaphoreResource> semaphore_;
    ExternalHandle semaphoreHandle_ = 0;
    ExternalHandle memoryHandle_ = 0;
    uint64_t memorySize_ = 0;
    bool ownsMemoryToken_ = false;
};

}  // namespace qv::graphics::DriverInterface
