/*
 * Runs one task per accepted hand-over, which frees the memory after the delay and moves its own
 * future from pending_ to finished_. One mutex guards both maps and the shutdown flag, so a waiter
 * sees pending_ empty only after the accepted memory has been freed.
 */
#include "graphicsdriverinterface/vulkan/VulkanMemoryDeferredDeletor.h"

#include <thread>

#include "logging/Logger.h"

namespace qv::graphics::DriverInterface {

VulkanMemoryDeferredDeletor::~VulkanMemoryDeferredDeletor() {
    WaitForDeferredDeletions();
}

void VulkanMemoryDeferredDeletor::RegisterDeferredDeletion(VkDevice device, VkDeviceMemory memory) {
    std::lock_guard lock(mutex_);
    if (shuttingDown_) {
        QV_LOG_WARNING("Failed to perform deferred deletion while shutting down ...");
        return;
    }
    const uint64_t id = ++lastId_;
    // Holding the mutex here cannot deadlock: a parked task has only its notify left, which takes
    // no lock.
    finished_.clear();
    pending_.emplace(id,
                     std::async(std::launch::async, &VulkanMemoryDeferredDeletor::Delete, this, id, device, memory));
}

void VulkanMemoryDeferredDeletor::WaitForDeferredDeletions() {
    std::unique_lock lock(mutex_);
    shuttingDown_ = true;
    condition_.wait(lock, [this] { return pending_.empty(); });
}

void VulkanMemoryDeferredDeletor::Delete(uint64_t id, VkDevice device, VkDeviceMemory memory) {
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + kDeletionDelay);
    {
        std::lock_guard lock(mutex_);
        vkFreeMemory(device, memory, nullptr);
        auto entry = pending_.find(id);
        finished_.emplace(id, std::move(entry->second));
        pending_.erase(entry);
    }
    condition_.notify_all();
}

}  // namespace qv::graphics::DriverInterface
