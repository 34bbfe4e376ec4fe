/*
 * Pairs two lists under one mutex: adding to either walks the other first, so whichever of a
 * context and a shareable arrives second causes the handles of that pair to be made. A failed
 * lookup is logged and answered with false before anything has changed. The thread table is keyed
 * by the calling thread's id, so asking for the current context from another thread gives that
 * thread's own entry.
 */
#include "graphicsdriverinterface/vulkan/VulkanRenderDeviceContextGroup.h"

#include <algorithm>
#include <iterator>

#include "logging/Logger.h"

namespace qv::graphics::DriverInterface {

namespace {

// Compares the shared pointers by address: identity decides, not content.
template <typename List, typename Item>
auto Find(List& list, const Item& item) {
    return std::find(list.begin(), list.end(), item);
}

}  // namespace

bool VulkanRenderDeviceContextGroup::AddContext(std::shared_ptr<VulkanRenderDeviceContext> context) {
    std::lock_guard lock(mutex_);
    if (Find(contexts_, context) != contexts_.end()) {
        QV_LOG_ERROR("Existing context found");
        return false;
    }
    // The mutex is held during these calls and is not recursive, so a shareable that called back
    // into the group here would deadlock.
    for (const auto& shareable : shareables_) {
        shareable->AddContext(context);
    }
    contexts_.push_back(std::move(context));
    return true;
}

bool VulkanRenderDeviceContextGroup::RemoveContext(std::shared_ptr<VulkanRenderDeviceContext> context) {
    std::lock_guard lock(mutex_);
    const auto listed = Find(contexts_, context);
    if (listed == contexts_.end()) {
        QV_LOG_ERROR("Unable to find context");
        return false;
    }
    // One context may be current on several threads, so entries are matched by context and not by
    // the caller's thread id.
    std::erase_if(currentContexts_, [&context](const auto& entry) { return entry.second == context; });
    for (const auto& shareable : shareables_) {
        shareable->RemoveContext(context);
    }
    contexts_.erase(listed);
    return true;
}

bool VulkanRenderDeviceContextGroup::AddShareable(std::shared_ptr<VulkanShareable> shareable) {
    std::lock_guard lock(mutex_);
    if (Find(shareables_, shareable) != shareables_.end()) {
        QV_LOG_ERROR("Existing shareable found");
        return false;
    }
    for (const auto& context : contexts_) {
        shareable->AddContext(context);
    }
    shareables_.push_back(std::move(shareable));
    return true;
}

bool VulkanRenderDeviceContextGroup::RemoveShareable(std::shared_ptr<VulkanShareable> shareable) {
    std::lock_guard lock(mutex_);
    const auto listed = Find(shareables_, shareable);
    if (listed == shareables_.end()) {
        QV_LOG_ERROR("Failed to find shareable");
        return false;
    }
    // The by-value parameter still refers to the shareable, so its destructor cannot run before
    // the mutex is released.
    shareables_.erase(listed);
    return true;
}

bool VulkanRenderDeviceContextGroup::MakeContextCurrent(std::shared_ptr<VulkanRenderDeviceContext> context) {
    std::lock_guard lock(mutex_);
    if (Find(contexts_, context) == contexts_.end()) {
        QV_LOG_ERROR("Unable to find context");
        return false;
    }
    currentContexts_[std::this_thread::get_id()] = std::move(context);
    return true;
}

std::shared_ptr<VulkanRenderDeviceContext> VulkanRenderDeviceContextGroup::GetCurrentContext() {
    std::lock_guard lock(mutex_);
    const auto current = currentContexts_.find(std::this_thread::get_id());
    return current != currentContexts_.end() ? current->second : nullptr;
}

}  // namespace qv::graphics::DriverInterface
