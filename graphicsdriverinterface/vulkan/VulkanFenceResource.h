// A fence of a context group. Fences never leave their process, so nothing is exported: the fence is one record in
// the process with a plain VkFence in every context of the group (the handle table), and the context whose Flush
// submitted it. Wait, from any context of the group, waits for that context's fence with that context's device.
// A fence serves one submission.
#pragma once

#include <memory>
#include <mutex>

#include "graphicsdriverinterface/include/DriverInterface.h"
#include "graphicsdriverinterface/vulkan/VulkanShareableTemplate.h"
#include "graphicshelpers/vkruntimeloader/VulkanRuntimeLoader.h"

namespace qv::graphics::DriverInterface {

class VulkanFenceResource : public FenceResource, public VulkanShareableTemplate<VulkanFenceResource, VkFence> {
public:
    explicit VulkanFenceResource(std::shared_ptr<VulkanRenderDeviceContext> creatingContext);

    // Keeps the semaphores that the submission signalling this fence waits for.
    [[nodiscard]] bool Init(const SemaphoreSet& waitSemaphores);
    const SemaphoreSet& GetWaitSemaphores() const { return waitSemaphores_; }

    // The VkFence of the calling thread's current context (the creating context when none is current); 0 when that
    // context has none.
    uint64_t GetNativeHandle() const override;
    // Waits for a submission still running, then destroys the fence in every context and leaves the group.
    [[nodiscard]] bool Release() override;
    // Blocks until the submission that signals the fence has completed. False without a current context, for a
    // fence never submitted, and when the wait fails.
    [[nodiscard]] bool Wait() override;

    // The fence in one context; VK_NULL_HANDLE when that context has none.
    VkFence GetVkFence(const std::shared_ptr<VulkanRenderDeviceContext>& context) const;
    // Called by the context's Flush once its submission signalling `fence` (its own handle) has been made.
    void MarkSubmitted(std::shared_ptr<VulkanRenderDeviceContext> context, VkFence fence);

protected:
    bool CreateVkHandles(const ContextPtr& context, VkFence& fence) override;
    bool ClearVkHandles(const ContextPtr& context, VkFence fence) override;

private:
    // Waits for the submission, when there is one; true when it has completed.
    bool WaitForSubmission(const char* failureMessage);

    std::shared_ptr<VulkanRenderDeviceContext> creatingContext_;
    SemaphoreSet waitSemaphores_;
    std::mutex submissionMutex_;
    std::shared_ptr<VulkanRenderDeviceContext> submittedContext_;
    VkFence submittedFence_ = VK_NULL_HANDLE;
    bool released_ = false;
};

}  // namespace qv::graphics::DriverInterface
