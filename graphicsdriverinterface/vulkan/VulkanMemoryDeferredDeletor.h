// Frees device memory half a second after it is handed over, on an asynchronous task, so that memory another API
// or process may still be reading through an import outlives the surface that exported it. Each context has one;
// its owner waits for every pending deletion before the device goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <unordered_map>

#include "graphicshelpers/vkruntimeloader/VulkanRuntimeLoader.h"

namespace qv::graphics::DriverInterface {

class VulkanMemoryDeferredDeletor {
public:
    static constexpr std::chrono::milliseconds kDeletionDelay{500};

    VulkanMemoryDeferredDeletor() = default;
    // Waits for every pending deletion.
    ~VulkanMemoryDeferredDeletor();
    VulkanMemoryDeferredDeletor(const VulkanMemoryDeferredDeletor&) = delete;
    VulkanMemoryDeferredDeletor& operator=(const VulkanMemoryDeferredDeletor&) = delete;

    // Frees the memory kDeletionDelay from now. After WaitForDeferredDeletions the hand-over is refused with a
    // warning and the memory stays allocated.
    void RegisterDeferredDeletion(VkDevice device, VkDeviceMemory memory);
    // Refuses every later hand-over, then returns once every pending deletion has freed its memory.
    void WaitForDeferredDeletions();

private:
    // The task of one hand-over: sleeps, frees the memory under the mutex and parks its own future among the
    // finished ones (a task cannot destroy its own future: that would wait for itself).
    void Delete(uint64_t id, VkDevice device, VkDeviceMemory memory);

    bool shuttingDown_ = false;
    uint64_t lastId_ = 0;
    std::mutex mutex_;
    std::condition_variable condition_;
    std::unordered_map<uint64_t, std::future<void>> pending_;
    // Destroyed before the condition: destroying a finished task's future waits until the task has returned.
    std::unordered_map<uint64_t, std::future<void>> finished_;
};

}  // namespace qv::graphics::DriverInterface
