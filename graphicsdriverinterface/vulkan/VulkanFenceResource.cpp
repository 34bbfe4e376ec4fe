/*
 * Keeps a separate VkFence per context and remembers which context submitted the fence, and with
 * which handle. MarkSubmitted records that pair; Wait and Release then block on it, whichever
 * context the caller is in. submissionMutex_ guards the pair and stays held during the blocking
 * wait, so a MarkSubmitted on the same fence has to wait its turn.
 */
#include "graphicsdriverinterface/vulkan/VulkanFenceResource.h"

#include "graphicsdriverinterface/vulkan/VulkanRenderDeviceContext.h"
#include "graphicsdriverinterface/vulkan/VulkanRenderDeviceContextGroup.h"
#include "logging/Logger.h"

namespace qv::graphics::DriverInterface {

VulkanFenceResource::VulkanFenceResource(std::shared_ptr<VulkanRenderDeviceContext> creatingContext)
    : creatingContext_(std::move(creatingContext)) {}

bool VulkanFenceResource::Init(const SemaphoreSet& waitSemaphores) {
    waitSemaphores_ = waitSemaphores;
    return true;
}

uint64_t VulkanFenceResource::GetNativeHandle() const {
    std::shared_ptr<VulkanRenderDeviceContext> context = creatingContext_->GetSharedGroup()->GetCurrentContext();
    return reinterpret_cast<uint64_t>(GetVkFence(context ? context : creatingContext_));
}

VkFence VulkanFenceResource::GetVkFence(const std::shared_ptr<VulkanRenderDeviceContext>& context) const {
    VkFence fence = VK_NULL_HANDLE;
    GetVkHandles(context, fence);
    return fence;
}

void VulkanFenceResource::MarkSubmitted(std::shared_ptr<VulkanRenderDeviceContext> context, VkFence fence) {
    std::lock_guard lock(submissionMutex_);
    submittedContext_ = std::move(context);
    submittedFence_ = fence;
}

bool VulkanFenceResource::Wait() {
    // A current context is only a precondition here. The wait itself uses the submitting context's
    // device, because a VkFence is valid only with the device that created it.
    if (!creatingContext_->GetSharedGroup()->GetCurrentContext()) {
        QV_LOG_ERROR("Failed to get the current context");
        return false;
    }
    return WaitForSubmission("Failed to wait for a fence that was never submitted");
}

// A null message keeps the never-submitted case quiet, as Release needs, since a fence may be
// released unused. A failing vkWaitForFences is logged either way.
bool VulkanFenceResource::WaitForSubmission(const char* failureMessage) {
    std::lock_guard lock(submissionMutex_);
    if (!submittedContext_ || submittedContext_->GetVkDevice() == VK_NULL_HANDLE) {
        if (failureMessage != nullptr) {
            QV_LOG_ERROR("%s", failureMessage);
        }
        return false;
    }
    const VkResult result = vkWaitForFences(submittedContext_->GetVkDevice(), 1, &submittedFence_, VK_TRUE, UINT64_MAX);
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkWaitForFences %x", static_cast<unsigned>(result));
        return false;
    }
    return true;
}

bool VulkanFenceResource::Release() {
    if (released_) {
        return true;
    }
    // Set before the teardown, so a repeated Release returns early and does not clear the handles
    // or leave the group twice.
    released_ = true;
    // A fence may not be destroyed while a submission that signals it is running.
    WaitForSubmission(nullptr);
    {
        // With the context dropped, a later wait takes the never-submitted path instead of using a
        // handle that is about to be destroyed.
        std::lock_guard lock(submissionMutex_);
        submittedContext_.reset();
    }
    ClearAllVkHandles();
    creatingContext_->GetSharedGroup()->RemoveShareable(shared_from_this());
    return true;
}

bool VulkanFenceResource::CreateVkHandles(const ContextPtr& context, VkFence& fence) {
    if (!context) {
        QV_LOG_FATAL("Context shoudn't be nullptr");
        return false;
    }
    // No flags are set, so the fence starts unsignalled and a wait cannot succeed before the
    // submission has completed.
    VkFenceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    const VkResult result = vkCreateFence(context->GetVkDevice(), &info, nullptr, &fence);
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkCreateFence %x", static_cast<unsigned>(result));
        fence = VK_NULL_HANDLE;
        return false;
    }
    return true;
}

bool VulkanFenceResource::ClearVkHandles(const ContextPtr& context, VkFence fence) {
    if (!context) {
        QV_LOG_FATAL("Context shoudn't be nullptr");
        return false;
    }
    vkDestroyFence(context->GetVkDevice(), fence, nullptr);
    return true;
}

}  // namespace qv::graphics::DriverInterface
