/*
 * Runs one Vulkan device and queue for its callers: they record into the current command buffer,
 * and Flush submits it and moves on to the next slot of a fixed ring. Init must succeed first,
 * since it makes the device, the queue and the ring and only then joins the group that the
 * resource factories register with. Semaphores and keyed mutexes queued between flushes are
 * consumed by the next Flush, whether or not it succeeds. A slot's fence and its in-flight mark
 * decide when its command buffer may be reused, and ringMutex_ guards both. Release undoes Init in
 * reverse dependency order.
 */
#include "graphicsdriverinterface/vulkan/VulkanRenderDeviceContext.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <thread>

#include "graphicsdriverinterface/vulkan/VulkanD3DSurfaceResource.h"
#include "graphicsdriverinterface/vulkan/VulkanExternalMemory.h"
#include "graphicsdriverinterface/vulkan/VulkanFenceResource.h"
#include "graphicsdriverinterface/vulkan/VulkanRenderDevice.h"
#include "graphicsdriverinterface/vulkan/VulkanRenderDeviceContextGroup.h"
#include "graphicsdriverinterface/vulkan/VulkanSemaphoreResource.h"
#include "graphicsdriverinterface/vulkan/VulkanSurfaceResource.h"
#include "graphicsdriverinterface/vulkan/VulkanTextureTasks.h"
#include "graphicshelpers/glutils/GLSharingRules.h"
#include "graphicshelpers/vkutils/VulkanUtils.h"
#include "logging/Logger.h"

namespace qv::graphics::DriverInterface {

namespace {

// Makes a signed result fit the %x of the log calls: VK_ERROR_DEVICE_LOST, which is -4, is printed
// as fffffffc.
unsigned Hex(VkResult result) {
    return static_cast<unsigned>(result);
}

// The native semaphores of a set, appended once each; semaphores without one in this context are passed over, the
// emulated ones go to their own list (once each).
void AppendSemaphores(const std::set<std::shared_ptr<SemaphoreResource>>& semaphores, std::vector<VkSemaphore>& list,
                      std::vector<std::shared_ptr<VulkanSemaphoreResource>>& emulated) {
    // Callers run this several times over the same two lists, so the duplicate checks also work
    // across sets. A semaphore found both in the context's set and in Flush's argument still gives
    // one entry, as Vulkan may not signal a binary semaphore twice in one submission.
    for (const auto& semaphore : semaphores) {
        if (auto host = std::dynamic_pointer_cast<VulkanSemaphoreResource>(semaphore)) {
            if (std::find(emulated.begin(), emulated.end(), host) == emulated.end()) {
                emulated.push_back(std::move(host));
            }
            continue;
        }
        // A null element fails the cast above, gets handle 0 here and is skipped like a semaphore
        // without a native handle. Comparing handles rather than pointers also merges two distinct
        // objects that wrap the same VkSemaphore.
        const auto handle = reinterpret_cast<VkSemaphore>(semaphore ? semaphore->GetNativeHandle() : 0);
        if (handle != VK_NULL_HANDLE && std::find(list.begin(), list.end(), handle) == list.end()) {
            list.push_back(handle);
        }
    }
}

}  // namespace

VulkanRenderDeviceContext::~VulkanRenderDeviceContext() {
    (void)Release();
}

// The context must already be owned by a shared_ptr, because shared_from_this throws otherwise.
bool VulkanRenderDeviceContext::Init(std::shared_ptr<VulkanRenderDevice> renderDevice, const VkDevice* device,
                                     std::shared_ptr<VulkanRenderDeviceContextGroup> group) {
    if (!renderDevice) {
        QV_LOG_ERROR("Invalid render device");
        return false;
    }
    if (!group) {
        QV_LOG_ERROR("Invalid shared group");
        return false;
    }
    renderDevice_ = std::move(renderDevice);
    if (device != nullptr) {
        device_ = *device;
    } else {
        // Set before the device exists. The early returns in this branch need no cleanup, as
        // device_ is still null on each of them.
        ownsDevice_ = true;
        std::vector<const char*> extensions;
        if (!InitializeVkExtensions(nullptr, extensions)) {
            return false;
        }
        // InitializeVkExtensions returns whatever it found without judging it, so the required
        // names are checked here. Their order in the list does not matter.
        for (const char* required : kRequiredDeviceExtensions) {
            if (std::none_of(extensions.begin(), extensions.end(),
                             [required](const char* kept) { return std::strcmp(kept, required) == 0; })) {
                QV_LOG_ERROR("Missing required extensions %s", required);
                return false;
            }
        }
        if (!InitializeVkDevice(extensions)) {
            return false;
        }
    }
    // The device functions have to be loaded before the first call that uses them, which is
    // vkGetDeviceQueue below.
    if (!LoadDeviceFn(device_)) {
        QV_LOG_ERROR("Failed to load vk device functions");
        DestroyVkObjects();
        return false;
    }
    vkGetDeviceQueue(device_, renderDevice_->GetGraphicsQueueFamilyIndex(), 0, &queue_);
    // The command ring comes before the group: a context that cannot record never joins it.
    if (!InitializeVkCommandBuffer()) {
        DestroyVkObjects();
        return false;
    }
    // Joining comes last because the group makes its shareables in this context as it joins, which
    // needs a working device, queue and command buffer.
    group_ = std::move(group);
    group_->AddContext(shared_from_this());
    return true;
}

// Uses the usual two calls, the first for the count and the second for the data. If the list grows
// in between, the second call returns VK_INCOMPLETE, which counts as a failure here because it is
// not VK_SUCCESS.
bool VulkanRenderDeviceContext::InitializeVkExtensions(const char* layerName, std::vector<const char*>& extensions) {
    const VkPhysicalDevice physicalDevice = renderDevice_->GetPhysicalDevice();
    uint32_t count = 0;
    VkResult result = vkEnumerateDeviceExtensionProperties(physicalDevice, layerName, &count, nullptr);
    std::vector<VkExtensionProperties> available(count);
    if (result == VK_SUCCESS) {
        result = vkEnumerateDeviceExtensionProperties(physicalDevice, layerName, &count, available.data());
    }
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkEnumerateDeviceExtensionProperties %x", Hex(result));
        return false;
    }
    // The second call writes back how many entries it filled. Trimming to that count keeps empty
    // trailing entries out of the comparison.
    available.resize(count);
    extensions.clear();
    for (const VkExtensionProperties& extension : available) {
        QV_LOG_VERBOSE("Extension Name: %s", extension.extensionName);
        // Kept as the names of the constant lists, which outlive the device's creation.
        for (const char* name : kRequiredDeviceExtensions) {
            if (std::strcmp(name, extension.extensionName) == 0) {
                extensions.push_back(name);
            }
        }
        for (const char* name : kOptionalDeviceExtensions) {
            if (std::strcmp(name, extension.extensionName) == 0) {
                extensions.push_back(name);
            }
        }
    }
    QV_LOG_VERBOSE(" == Supported extensions ===");
    for (const char* name : extensions) {
        QV_LOG_VERBOSE("Extension Name: %s", name);
    }
    return true;
}

// The result goes straight into device_, so after a failure it is null and both Release and
// DestroyVkObjects return at once.
bool VulkanRenderDeviceContext::InitializeVkDevice(const std::vector<const char*>& extensions) {
    constexpr uint32_t kNoPresentFamily = 0xFFFFFFFF;
    device_ = VulkanUtils::CreateVkDevice(renderDevice_->GetPhysicalDevice(),
                                          renderDevice_->GetGraphicsQueueFamilyIndex(), kNoPresentFamily, extensions);
    return device_ != VK_NULL_HANDLE;
}

// On failure the slots made so far are left as they are. Init then calls DestroyVkObjects, which
// tests each handle and so copes with a half-filled ring.
bool VulkanRenderDeviceContext::InitializeVkCommandBuffer() {
    commandPool_ = VulkanUtils::CreateVkCommandPool(device_, renderDevice_->GetGraphicsQueueFamilyIndex());
    if (commandPool_ == VK_NULL_HANDLE) {
        return false;
    }
    for (CommandSlot& slot : slots_) {
        VkFenceCreateInfo fenceInfo{};
        // No signalled flag is given, so the fence starts unsignalled. That matches inFlight being
        // false: waiting on a fence that was not submitted would block without end.
        fenceInfo.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        const VkResult result = vkCreateFence(device_, &fenceInfo, nullptr, &slot.fence);
        if (result != VK_SUCCESS) {
            QV_LOG_ERROR("Failed to call vkCreateFence %x", Hex(result));
            // The handle is put back to null so that DestroyVkObjects does not destroy a fence
            // that was not made.
            slot.fence = VK_NULL_HANDLE;
            return false;
        }
        slot.commandBuffer = VulkanUtils::CreateVkCommandBuffer(device_, commandPool_);
        if (slot.commandBuffer == VK_NULL_HANDLE) {
            return false;
        }
    }
    // This advances before it begins, so the first buffer recorded is that of slot 1; slot 0 gets
    // its turn after slot 9.
    BeginNextCommandBuffer();
    return true;
}

// Every path out of Flush ends here, after success and after dropped work alike, so callers find a
// buffer in the recording state. The buffer being left must already be submitted or reset.
void VulkanRenderDeviceContext::BeginNextCommandBuffer() {
    // The index wraps: from slot 9, (9 + 1) % 10 gives 0. With no dropped work, the tenth Flush
    // returns to slot 1 and waits for the first submission, so at most nine submissions are still
    // running while the next is recorded.
    currentSlot_ = (currentSlot_ + 1) % kCommandSlots;
    handedOut_ = false;
    CommandSlot& slot = slots_[currentSlot_];
    {
        std::lock_guard lock(ringMutex_);
        // A command buffer may not be begun again while the queue still runs it. A slot whose work
        // was dropped has the mark unset and is not waited for, since its fence would not signal.
        if (slot.inFlight) {
            const VkResult result = vkWaitForFences(device_, 1, &slot.fence, VK_TRUE, UINT64_MAX);
            if (result != VK_SUCCESS) {
                QV_LOG_ERROR("Failed to call vkWaitForFences %x", Hex(result));
            }
            // A fence must be unsignalled when it is handed to vkQueueSubmit. The lock is held
            // across the wait and the reset so that WaitForSubmittedWork does not wait on this
            // fence while it is being reset.
            vkResetFences(device_, 1, &slot.fence);
            slot.inFlight = false;
        }
    }
    VkCommandBufferBeginInfo beginInfo{};
    beginInfo.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    const VkResult result = vkBeginCommandBuffer(slot.commandBuffer, &beginInfo);
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkBeginCommandBuffer %x", Hex(result));
    }
}

// This only informs the caller. Flush does not consult it and submits even an empty command
// buffer, which still carries the semaphores and the fence.
bool VulkanRenderDeviceContext::HasWorkToSubmit() const {
    return handedOut_ || !waitSemaphores_.empty() || !signalSemaphores_.empty() || !keyedMutexes_.empty();
}

// Ends the recording without submitting or moving to another slot, so nothing more may be recorded
// until BeginNextCommandBuffer has run. It goes through GetCurrentCommandBuffer and so sets
// handedOut_, which that same call clears again.
bool VulkanRenderDeviceContext::EndCommandBuffer() {
    const VkResult result = vkEndCommandBuffer(GetCurrentCommandBuffer());
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkEndCommandBuffer %x", Hex(result));
        return false;
    }
    return true;
}

// The time is checked after each attempt, so at least one is made. With the one-second limit, a
// loss reported 0.4 s after ended is tried again and one reported at 1.2 s is returned. Other
// results return at once. There is no pause between attempts, so the calling thread spins
// meanwhile.
VkResult VulkanRenderDeviceContext::Submit(const VkSubmitInfo& submit, std::chrono::steady_clock::time_point ended) {
    for (;;) {
        const VkResult result = vkQueueSubmit(queue_, 1, &submit, slots_[currentSlot_].fence);
        if (result != VK_ERROR_DEVICE_LOST || std::chrono::steady_clock::now() - ended > kDeviceLostRetry) {
            return result;
        }
    }
}

// The order is: collect semaphores, wait on the host, take the keyed mutexes, submit, signal the
// fence resource, then wait for completion if another side depends on it. False does not always
// mean that the work was dropped: when the fence submission or the completion wait fails, the
// command buffer has already gone to the queue.
bool VulkanRenderDeviceContext::Flush(std::shared_ptr<FenceResource> fence, const SemaphoreSet& signalSemaphores) {
    // A fence of another type gives null here and is treated as if none had been passed.
    const auto vulkanFence = std::dynamic_pointer_cast<VulkanFenceResource>(fence);
    std::vector<VkSemaphore> signalList;
    std::vector<std::shared_ptr<VulkanSemaphoreResource>> hostSignals;
    AppendSemaphores(signalSemaphores_, signalList, hostSignals);
    AppendSemaphores(signalSemaphores, signalList, hostSignals);
    // Cleared before anything can fail, so a Flush that drops its work does not pass its
    // semaphores on to the next one. The wait set below is treated the same way.
    signalSemaphores_.clear();
    std::vector<VkSemaphore> waitList;
    std::vector<std::shared_ptr<VulkanSemaphoreResource>> hostWaits;
    if (vulkanFence) {
        AppendSemaphores(vulkanFence->GetWaitSemaphores(), waitList, hostWaits);
    }
    AppendSemaphores(waitSemaphores_, waitList, hostWaits);
    waitSemaphores_.clear();
    // The other side's signal comes before the work that depends on it is submitted. Without it (a peer that never
    // signals, or died) the work is dropped after the time-out rather than run against the other side's access.
    bool waited = true;
    // Remembers which waits succeeded, so that dropWork can undo exactly those. If A succeeds and
    // B times out, the loop stops: A is signalled again, while B and a later C are left alone.
    std::vector<std::shared_ptr<VulkanSemaphoreResource>> consumed;
    for (const auto& semaphore : hostWaits) {
        if (!semaphore->HostWait()) {
            QV_LOG_WARNING("Semaphore wait timeout");
            waited = false;
            break;
        }
        consumed.push_back(semaphore);
    }
    // The plane textures written by this submission are taken from their owner for as long as it runs.
    std::vector<std::shared_ptr<qv::ipc::SharedKeyedMutex>> keyedMutexes;
    // Swapping empties the member, so the mutexes belong to this Flush alone, even if it fails
    // before taking one of them.
    keyedMutexes.swap(keyedMutexes_);
    std::vector<std::shared_ptr<qv::ipc::SharedKeyedMutex>> held;
    for (const auto& keyedMutex : keyedMutexes) {
        // After a failed semaphore wait the work will be dropped, so no mutex is taken from its
        // owner.
        if (!waited) {
            break;
        }
        if (std::find(held.begin(), held.end(), keyedMutex) != held.end()) {
            continue;
        }
        if (!keyedMutex->Acquire(0, kKeyedMutexTimeout)) {
            QV_LOG_WARNING("Keyed mutex acquire timeout");
            waited = false;
            break;
        }
        // Only mutexes really acquired are listed, which keeps releaseHeld from giving back one
        // that timed out or was not reached.
        held.push_back(keyedMutex);
    }
    const auto releaseHeld = [&held] {
        for (const auto& keyedMutex : held) {
            keyedMutex->Release(0);
        }
    };
    // Work that is not submitted gives back what it took: the signals its waits consumed go back to their
    // semaphores, so that the other side is not locked out by a flush that did nothing.
    const auto dropWork = [&](VkCommandBuffer commandBuffer) {
        for (const auto& semaphore : consumed) {
            semaphore->HostSignal();
        }
        releaseHeld();
        return DropRecordedWork(commandBuffer);
    };
    if (!waited) {
        return dropWork(GetCurrentCommandBuffer());
    }
    // Vulkan reads one stage mask for each wait semaphore, so this has the length of waitList. Top
    // of pipe holds back the whole command buffer. The vector has to live until Submit returns,
    // because the submit info points into it.
    const std::vector<VkPipelineStageFlags> waitStages(waitList.size(), VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT);

    // Taken before the buffer is ended, so that both failure paths below can hand it to dropWork
    // for the reset.
    const VkCommandBuffer commandBuffer = GetCurrentCommandBuffer();
    if (!EndCommandBuffer()) {
        return dropWork(commandBuffer);
    }
    // The retry window for a lost device is measured from here, so the time spent in the host
    // waits above does not use it up.
    const auto ended = std::chrono::steady_clock::now();
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.waitSemaphoreCount = static_cast<uint32_t>(waitList.size());
    submit.pWaitSemaphores = waitList.empty() ? nullptr : waitList.data();
    submit.pWaitDstStageMask = waitList.empty() ? nullptr : waitStages.data();
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commandBuffer;
    submit.signalSemaphoreCount = static_cast<uint32_t>(signalList.size());
    submit.pSignalSemaphores = signalList.empty() ? nullptr : signalList.data();
    VkResult result = Submit(submit, ended);
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkQueueSubmit %d", static_cast<int>(result));
        // A failed submission has not touched the native wait semaphores, so only the host waits
        // and the keyed mutexes have to be undone.
        return dropWork(commandBuffer);
    }
    // The slot's own fence guards the reuse of its command buffer, whether or not a fence resource was given.
    {
        std::lock_guard lock(ringMutex_);
        // Marked only after a successful submission. Marking it earlier would make a later turn of
        // the ring wait without end on a fence the queue did not receive.
        slots_[currentSlot_].inFlight = true;
        lastSubmittedSlot_ = static_cast<int>(currentSlot_);
    }
    bool signalled = true;
    if (vulkanFence) {
        // The fence resource signals once everything submitted so far, this command buffer included, has run.
        const VkFence resourceFence = vulkanFence->GetVkFence(shared_from_this());
        // A null fence is legal for vkQueueSubmit and would succeed without signalling anything,
        // so a missing handle is turned into an error instead.
        result = resourceFence != VK_NULL_HANDLE ? vkQueueSubmit(queue_, 0, nullptr, resourceFence)
                                                 : VK_ERROR_INITIALIZATION_FAILED;
        if (result == VK_SUCCESS) {
            vulkanFence->MarkSubmitted(shared_from_this(), resourceFence);
        } else {
            QV_LOG_ERROR("Failed to call vkQueueSubmit %d", static_cast<int>(result));
            // The function goes on after this, because the work is already running: held mutexes
            // must still be given back and the next buffer begun.
            signalled = false;
        }
    }
    // Only emulated signals and keyed mutexes make Flush block until the GPU is done, as the host
    // has to act after the work. With native semaphores alone it returns without waiting for its
    // own submission.
    if (!hostSignals.empty() || !held.empty()) {
        // The other side may touch what the submission wrote once it has completed.
        const VkFence completion =
            vulkanFence ? vulkanFence->GetVkFence(shared_from_this()) : slots_[currentSlot_].fence;
        result = completion != VK_NULL_HANDLE ? vkWaitForFences(device_, 1, &completion, VK_TRUE, UINT64_MAX)
                                              : VK_ERROR_INITIALIZATION_FAILED;
        if (result != VK_SUCCESS) {
            QV_LOG_ERROR("Failed to call vkWaitForFences %x", Hex(result));
            // The emulated semaphores stay unsignalled in this case, so the other side is not told
            // that the contents are ready.
            signalled = false;
        } else {
            for (const auto& semaphore : hostSignals) {
                semaphore->HostSignal();
            }
        }
        // Given back even when the wait failed: the owner must not be locked out for good.
        releaseHeld();
    }
    BeginNextCommandBuffer();
    return signalled;
}

// Resetting works on a buffer that is still recording as well as on an ended one, so it serves a
// failed wait and a failed submission alike. The slot was not marked in flight, so its next turn
// comes without a fence wait. The constant answer lets callers return this call directly.
bool VulkanRenderDeviceContext::DropRecordedWork(VkCommandBuffer commandBuffer) {
    vkResetCommandBuffer(commandBuffer, VK_COMMAND_BUFFER_RESET_RELEASE_RESOURCES_BIT);
    BeginNextCommandBuffer();
    return false;
}

void VulkanRenderDeviceContext::TransitionImageLayout(VkImage image, VkImageAspectFlags aspectMask,
                                                      VkImageLayout oldLayout, VkImageLayout newLayout,
                                                      VkPipelineStageFlags sourceStages,
                                                      VkPipelineStageFlags destinationStages, uint32_t layerCount,
                                                      VkAccessFlags sourceAccess, VkAccessFlags destinationAccess) {
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    // Zero is a valid mask meaning no access, so it cannot stand for "derive it"; kDerivedAccess
    // does that. The two sides are decided separately, so a caller may fix one and derive the
    // other.
    barrier.srcAccessMask =
        sourceAccess == kDerivedAccess ? VulkanUtils::SourceAccessForLayout(oldLayout) : sourceAccess;
    barrier.dstAccessMask =
        destinationAccess == kDerivedAccess ? VulkanUtils::DestinationAccessForLayout(newLayout) : destinationAccess;
    barrier.oldLayout = oldLayout;
    barrier.newLayout = newLayout;
    // Ignoring both families makes this a pure layout change within one queue family. Moving an
    // image to or from the external family needs AcquireFromExternal or ReleaseToExternal.
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {aspectMask, 0, 1, 0, layerCount};
    vkCmdPipelineBarrier(GetCurrentCommandBuffer(), sourceStages, destinationStages, 0, 0, nullptr, 0, nullptr, 1,
                         &barrier);
}

void VulkanRenderDeviceContext::AcquireFromExternal(VkImage image, VkImageAspectFlags aspectMask,
                                                    VkImageLayout externalLayout, VkImageLayout newLayout,
                                                    VkPipelineStageFlags destinationStages, uint32_t layerCount) {
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    // The other side's writes were made visible by the semaphore it signalled: nothing to wait for here.
    barrier.srcAccessMask = 0;
    barrier.dstAccessMask = VulkanUtils::DestinationAccessForLayout(newLayout);
    // Naming the layout the other side left is what keeps the contents: a transition from the
    // undefined layout would allow the driver to discard them.
    barrier.oldLayout = externalLayout;
    barrier.newLayout = newLayout;
    // The families run from external to this context's own, the mirror image of ReleaseToExternal.
    // Swapping them would record a release instead of an acquire.
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_EXTERNAL;
    barrier.dstQueueFamilyIndex = renderDevice_->GetGraphicsQueueFamilyIndex();
    barrier.image = image;
    barrier.subresourceRange = {aspectMask, 0, 1, 0, layerCount};
    // Top of pipe as the source stage goes with the empty source access: the barrier waits for no
    // earlier command of this queue.
    vkCmdPipelineBarrier(GetCurrentCommandBuffer(), VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, destinationStages, 0, 0, nullptr,
                         0, nullptr, 1, &barrier);
}

void VulkanRenderDeviceContext::ReleaseToExternal(VkImage image, VkImageAspectFlags aspectMask, VkImageLayout oldLayout,
                                                  VkImageLayout externalLayout, VkPipelineStageFlags sourceStages,
                                                  uint32_t layerCount) {
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    // This context's own writes must be made available before ownership leaves, so the source side
    // is filled in here, while in AcquireFromExternal it is empty.
    barrier.srcAccessMask = VulkanUtils::SourceAccessForLayout(oldLayout);
    // What the other side does next is ordered by the semaphore signalled after the submission.
    barrier.dstAccessMask = 0;
    barrier.oldLayout = oldLayout;
    barrier.newLayout = externalLayout;
    barrier.srcQueueFamilyIndex = renderDevice_->GetGraphicsQueueFamilyIndex();
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_EXTERNAL;
    barrier.image = image;
    barrier.subresourceRange = {aspectMask, 0, 1, 0, layerCount};
    // Bottom of pipe as the destination holds back no later command of this queue, which fits a
    // hand-over whose next user is elsewhere.
    vkCmdPipelineBarrier(GetCurrentCommandBuffer(), sourceStages, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0, nullptr,
                         0, nullptr, 1, &barrier);
}

// The set drops a pointer added twice. A null pointer is accepted and later passed over by
// AppendSemaphores.
void VulkanRenderDeviceContext::AddWaitSemaphore(std::shared_ptr<SemaphoreResource> semaphore) {
    waitSemaphores_.insert(std::move(semaphore));
}

void VulkanRenderDeviceContext::AddSignalSemaphore(std::shared_ptr<SemaphoreResource> semaphore) {
    signalSemaphores_.insert(std::move(semaphore));
}

void VulkanRenderDeviceContext::WaitForSubmittedWork() {
    // Held during the wait, so that the fence is neither reset nor destroyed under it. In return,
    // a Flush on the recording thread blocks at its next use of the ring until this wait ends.
    std::lock_guard lock(ringMutex_);
    // One queue runs its submissions in order: the last one done, all are.
    if (lastSubmittedSlot_ >= 0 && slots_[lastSubmittedSlot_].inFlight) {
        const VkResult result = vkWaitForFences(device_, 1, &slots_[lastSubmittedSlot_].fence, VK_TRUE, UINT64_MAX);
        if (result != VK_SUCCESS) {
            QV_LOG_ERROR("Failed to call vkWaitForFences %x", Hex(result));
        }
    }
}

void VulkanRenderDeviceContext::RegisterDeferredDeletion(VkDeviceMemory memory) {
    deferredDeletor_.RegisterDeferredDeletion(device_, memory);
}

bool VulkanRenderDeviceContext::Release() {
    // This also covers a context whose Init failed, because device_ is null then as well.
    if (device_ == VK_NULL_HANDLE) {
        return true;
    }
    // Nothing submitted may still run when its objects go: the shareables' handles of this context first.
    vkDeviceWaitIdle(device_);
    if (group_) {
        // Called from the destructor, this finds no shared owner left: lock gives null and the
        // removal is skipped, where shared_from_this would throw.
        if (const std::shared_ptr<VulkanRenderDeviceContext> self = weak_from_this().lock()) {
            group_->RemoveContext(self);
        }
    }
    // Memory has to be freed before the device it came from is destroyed, so pending deletions are
    // waited for ahead of DestroyVkObjects.
    deferredDeletor_.WaitForDeferredDeletions();
    DestroyVkObjects();
    renderDevice_.reset();
    return true;
}

// Called by Release and by Init after a failure, so every handle may be missing. Fences and
// command buffers go first, then the pool the buffers came from, then the device that owns them
// all.
void VulkanRenderDeviceContext::DestroyVkObjects() {
    if (device_ == VK_NULL_HANDLE) {
        return;
    }
    std::lock_guard lock(ringMutex_);
    lastSubmittedSlot_ = -1;
    for (CommandSlot& slot : slots_) {
        // Release has already idled the device, but Init's failure path has not, so the marks are
        // checked here too. A fence or command buffer may not be destroyed while the queue uses
        // it.
        if (slot.inFlight) {
            vkWaitForFences(device_, 1, &slot.fence, VK_TRUE, UINT64_MAX);
            vkResetFences(device_, 1, &slot.fence);
            slot.inFlight = false;
        }
        if (slot.fence != VK_NULL_HANDLE) {
            vkDestroyFence(device_, slot.fence, nullptr);
        }
        if (slot.commandBuffer != VK_NULL_HANDLE) {
            vkFreeCommandBuffers(device_, commandPool_, 1, &slot.commandBuffer);
        }
        slot = CommandSlot{};
    }
    if (commandPool_ != VK_NULL_HANDLE) {
        vkDestroyCommandPool(device_, commandPool_, nullptr);
        commandPool_ = VK_NULL_HANDLE;
    }
    // The function pointer can still be null when Init comes here because loading the device
    // functions failed. A device passed in by the caller is left alive and only its handle is
    // forgotten.
    if (ownsDevice_ && vkDestroyDevice != nullptr) {
        vkDestroyDevice(device_, nullptr);
    }
    device_ = VK_NULL_HANDLE;
    queue_ = VK_NULL_HANDLE;
}

// Passing no device makes Init create a new one, which the new context then owns. After Release
// renderDevice_ is empty, so Init refuses and the answer is null.
std::shared_ptr<RenderDeviceContext> VulkanRenderDeviceContext::CreateSharedContext() {
    auto context = std::make_shared<VulkanRenderDeviceContext>();
    if (!context->Init(renderDevice_, nullptr, group_)) {
        return nullptr;
    }
    return context;
}

std::shared_ptr<RenderDevice> VulkanRenderDeviceContext::GetRenderDevice() const {
    return renderDevice_;
}

// group_ is set near the end of Init, so a null group means that Init has not got that far.
bool VulkanRenderDeviceContext::MakeCurrent() {
    if (!group_) {
        QV_LOG_ERROR("Group shoudn't be nullptr");
        return false;
    }
    return group_->MakeContextCurrent(shared_from_this());
}

std::shared_ptr<SurfaceResource> VulkanRenderDeviceContext::CreateSurfaceResource(uint32_t width, uint32_t height,
                                                                                  TextureFormat format,
                                                                                  uint32_t layers) {
    auto surface = std::make_shared<VulkanSurfaceResource>(shared_from_this());
    if (!surface->Init(width, height, format, layers)) {
        return nullptr;
    }
    // Surfaces and fences join the group so that its other contexts can reach them. One that the
    // group refuses is released at once and not handed out half registered.
    if (!group_->AddShareable(surface)) {
        (void)surface->Release();
        return nullptr;
    }
    return surface;
}

std::shared_ptr<SurfaceResource> VulkanRenderDeviceContext::CreateSurfaceResourceFromNative(void* /*nativeTexture*/,
                                                                                            uint32_t /*width*/,
                                                                                            uint32_t /*height*/) {
    QV_LOG_ERROR("No implementation");
    return nullptr;
}

std::shared_ptr<SurfaceResource> VulkanRenderDeviceContext::CreateSurfaceResourceFromExternalMemory(
    uint32_t width, uint32_t height, TextureFormat format, uint32_t layers, ExternalHandle memoryHandle,
    ExternalHandle semaphoreHandle, uint64_t allocationSize) {
    auto memory = std::make_shared<VulkanExternalMemory>(shared_from_this());
    std::shared_ptr<VulkanSurfaceResource> surface;
    // A zero memory handle means export: the surface is allocated here, and the semaphoreHandle
    // and allocationSize arguments are not used. The size passed on is the one the surface reports
    // for its own allocation.
    if (memoryHandle == 0) {
        surface =
            std::dynamic_pointer_cast<VulkanSurfaceResource>(CreateSurfaceResource(width, height, format, layers));
        if (surface && !memory->Init(surface->GetMemoryFd(), surface->GetAllocationSize())) {
            (void)surface->Release();
            surface.reset();
        }
    } else {
        surface = std::make_shared<VulkanSurfaceResource>(shared_from_this());
        // The broker turns the token into the handle that is imported. The steps run in order,
        // surface, group, external memory, and each later failure releases the surface that the
        // earlier steps had set up.
        if (!surface->InitImported(width, height, format, layers,
                                   qv::ipc::HandleBroker::Instance().Acquire(memoryHandle), allocationSize)) {
            surface.reset();
        } else if (!group_->AddShareable(surface)) {
            (void)surface->Release();
            surface.reset();
        } else if (!memory->InitImported(memoryHandle, semaphoreHandle, allocationSize)) {
            (void)surface->Release();
            surface.reset();
        }
    }
    // Both branches signal failure by an empty surface, so the external memory object is released
    // and the error logged in one place.
    if (!surface) {
        (void)memory->Release();
        QV_LOG_ERROR("Failed to initialize external memory (memory 0x%llx, semaphore 0x%llx)",
                     static_cast<unsigned long long>(memoryHandle), static_cast<unsigned long long>(semaphoreHandle));
        return nullptr;
    }
    surface->SetExternalMemory(memory);
    return surface;
}

std::shared_ptr<Adapter> VulkanRenderDeviceContext::CreateAdapter(ExternalHandle planeTexture, uint32_t width,
                                                                  uint32_t height, TextureFormat format) {
    auto adapter = std::make_shared<VulkanD3DAdapter>();
    if (!adapter->Init(shared_from_this(), planeTexture, width, height, format)) {
        QV_LOG_ERROR("Falied to init adapter");
        return nullptr;
    }
    return adapter;
}

// Duplicates are kept here and sorted out by Flush, which acquires the mutexes in the order they
// were added.
void VulkanRenderDeviceContext::AddKeyedMutex(std::shared_ptr<qv::ipc::SharedKeyedMutex> keyedMutex) {
    if (keyedMutex) {
        keyedMutexes_.push_back(std::move(keyedMutex));
    }
}

// The semaphores given here take effect when the fence is passed to Flush, which reads them back
// through GetWaitSemaphores and adds them to its waits.
std::shared_ptr<FenceResource> VulkanRenderDeviceContext::CreateFenceResource(const SemaphoreSet& waitSemaphores) {
    auto fence = std::make_shared<VulkanFenceResource>(shared_from_this());
    if (!fence->Init(waitSemaphores)) {
        return nullptr;
    }
    if (!group_->AddShareable(fence)) {
        (void)fence->Release();
        return nullptr;
    }
    return fence;
}

std::shared_ptr<SemaphoreResource> VulkanRenderDeviceContext::CreateSemaphoreResource() {
    return CreateVulkanSemaphoreResource();
}

// Unlike surfaces and fences, a semaphore is not added to the group and is made without reference
// to this context.
std::shared_ptr<VulkanSemaphoreResource> VulkanRenderDeviceContext::CreateVulkanSemaphoreResource() {
    auto semaphore = std::make_shared<VulkanSemaphoreResource>();
    if (!semaphore->Init()) {
        QV_LOG_ERROR("Failed to create a semaphore");
        return nullptr;
    }
    return semaphore;
}

// This and the two factories below hand the task a shared pointer to the context, so the context
// must be owned by a shared_ptr when they are called.
std::shared_ptr<TextureDownloadTask> VulkanRenderDeviceContext::CreateTextureDownloadTask() {
    return std::make_shared<VulkanTextureDownloadTask>(shared_from_this());
}

std::shared_ptr<TextureUploadTask> VulkanRenderDeviceContext::CreateTextureUploadTask() {
    return std::make_shared<VulkanTextureUploadTask>(shared_from_this());
}

std::shared_ptr<TextureClearTask> VulkanRenderDeviceContext::CreateTextureClearTask() {
    return std::make_shared<VulkanTextureClearTask>(shared_from_this());
}

bool VulkanRenderDeviceContext::IsGPUSharingSupported() {
    if (sharingProbed_) {
        return sharingSupported_;
    }
    // Set before the probe, so a negative result is kept as well and the costly probe is not
    // repeated.
    sharingProbed_ = true;
    // The probe makes and makes current an OpenGL context of its own: on a thread of its own, so that the
    // caller's current OpenGL context is not touched.
    bool openGLImportsMemory = false;
    // The lambda writes to a local by reference. That holds because the join comes before the
    // value is read and before the function returns.
    std::thread probing([&openGLImportsMemory] { openGLImportsMemory = qv::HeadlessContextImportsVulkanMemory(); });
    probing.join();
    const std::vector<VkExtensionProperties> capabilities = VulkanRenderDevice::EnumerateVkExtensions(
        nullptr, {"VK_KHR_external_memory_capabilities", "VK_KHR_external_semaphore_capabilities"});
    // Two names were asked for, so both must come back: with one of them missing the size is 1 and
    // the answer is false, whatever OpenGL can do.
    sharingSupported_ = capabilities.size() == 2 && openGLImportsMemory;
    return sharingSupported_;
}

}  // namespace qv::graphics::DriverInterface
