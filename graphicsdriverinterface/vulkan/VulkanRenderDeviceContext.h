// The Vulkan render device context: one logical device with one queue of the render device's graphics family, one
// command pool and a ring of ten command buffers, each with its own fence. Resources, tasks and the codec's
// converters record into the current command buffer; Flush submits it with the semaphores to wait for and to
// signal and begins the next one. Every context belongs to one group (VulkanRenderDeviceContextGroup.h), through
// which the group's resources reach the context that the calling thread has made current, and owns the deferred
// deletion of its device's memory.
//
// A context is used by one thread at a time: recording, Flush and the semaphore sets take no lock.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "graphicsdriverinterface/include/BaseRenderDeviceContext.h"
#include "graphicsdriverinterface/vulkan/VulkanMemoryDeferredDeletor.h"
#include "graphicshelpers/vkruntimeloader/VulkanRuntimeLoader.h"
#include "shared/utils/SharedKeyedMutex.h"

namespace qv::graphics::DriverInterface {

class VulkanRenderDevice;
class VulkanRenderDeviceContextGroup;
class VulkanSurfaceResource;
class VulkanFenceResource;
class VulkanSemaphoreResource;

class VulkanRenderDeviceContext : public BaseRenderDeviceContext,
                                  public std::enable_shared_from_this<VulkanRenderDeviceContext> {
public:
    static constexpr size_t kCommandSlots = 10;
    // An access mask given as this value is derived from the layout (see TransitionImageLayout).
    static constexpr VkAccessFlags kDerivedAccess = 0x7FFFFFFF;
    // A submission that finds the device lost is tried again, at once, for this long.
    static constexpr std::chrono::seconds kDeviceLostRetry{1};
    // How long a Flush waits for a plane texture's keyed mutex (the other side may hold it while it reads).
    static constexpr std::chrono::milliseconds kKeyedMutexTimeout{1000};
    // The device extensions a context needs, in this order, and those it enables when they are there.
    static constexpr const char* kRequiredDeviceExtensions[] = {
        "VK_KHR_external_memory",
        "VK_KHR_external_semaphore",
        "VK_KHR_external_fence",
        "VK_KHR_external_memory_fd",
    };
    static constexpr const char* kOptionalDeviceExtensions[] = {
        "VK_KHR_external_semaphore_fd",
        "VK_KHR_external_fence_fd",
    };

    VulkanRenderDeviceContext() = default;
    // Release, then the members go (the deferred deletor waits for its pending deletions once more).
    ~VulkanRenderDeviceContext() override;
    VulkanRenderDeviceContext(const VulkanRenderDeviceContext&) = delete;
    VulkanRenderDeviceContext& operator=(const VulkanRenderDeviceContext&) = delete;

    // Called once, right after construction. With a device, wraps it (never destroyed here); without, makes one
    // with the required and the present optional extensions. Then the device table, the queue and the command
    // ring, and last the group, which makes every shareable of the group in this context. On failure everything
    // made so far is destroyed and the context is not in the group.
    [[nodiscard]] bool Init(std::shared_ptr<VulkanRenderDevice> renderDevice, const VkDevice* device,
                            std::shared_ptr<VulkanRenderDeviceContextGroup> group);
    // The steps of Init: the kept device extensions (required and optional ones, in enumeration order), the
    // logical device, the command objects.
    bool InitializeVkExtensions(const char* layerName, std::vector<const char*>& extensions);
    bool InitializeVkDevice(const std::vector<const char*>& extensions);
    bool InitializeVkCommandBuffer();

    // RenderDeviceContext.
    RenderContextType GetRenderContextType() const override { return RenderContextType::Vulkan; }
    // Leaves the group, waits for the device's pending work and deferred deletions, destroys the command objects
    // and (when made here) the device. A second call does nothing.
    [[nodiscard]] bool Release() override;
    // A new context with a logical device of its own in this context's group.
    std::shared_ptr<RenderDeviceContext> CreateSharedContext() override;
    // The address of the VkDevice.
    void* GetNativeContext() override { return &device_; }
    std::shared_ptr<RenderDevice> GetRenderDevice() const override;
    bool MakeCurrent() override;
    // Ends and submits the current command buffer: it waits for the fence's wait semaphores and the context's wait
    // set, signals the context's signal set and the given semaphores, and signals the fence when it completes.
    // Then begins the next command buffer. On failure the recorded work is dropped.
    // Emulated semaphores (VulkanSemaphoreResource) are waited for on the host before the submission, each for at
    // most its time-out ("Semaphore wait timeout", warning; the recorded work is then dropped and the answer is
    // false), and signalled on the host once the submission has completed. Queued keyed mutexes are taken with key 0
    // before the submission (bounded by kKeyedMutexTimeout: "Keyed mutex acquire timeout", warning, the work
    // dropped) and given back with key 0 once it has completed; a mutex queued twice is taken once.
    [[nodiscard]] bool Flush(std::shared_ptr<FenceResource> fence, const SemaphoreSet& signalSemaphores) override;
    std::shared_ptr<SurfaceResource> CreateSurfaceResource(uint32_t width, uint32_t height, TextureFormat format,
                                                           uint32_t layers) override;
    // Not supported: "No implementation" (error), empty.
    std::shared_ptr<SurfaceResource> CreateSurfaceResourceFromNative(void* nativeTexture, uint32_t width,
                                                                     uint32_t height) override;
    // Null handles: a new surface whose external memory names its exported memory and a new semaphore by tokens.
    // Handles: the surface over the memory the token names (checked before the import), with its semaphore.
    std::shared_ptr<SurfaceResource> CreateSurfaceResourceFromExternalMemory(uint32_t width, uint32_t height,
                                                                             TextureFormat format, uint32_t layers,
                                                                             ExternalHandle memoryHandle,
                                                                             ExternalHandle semaphoreHandle,
                                                                             uint64_t allocationSize) override;
    // An adapter over another process's plane texture (R8 or RG8); empty with "Falied to init adapter" otherwise.
    std::shared_ptr<Adapter> CreateAdapter(ExternalHandle planeTexture, uint32_t width, uint32_t height,
                                           TextureFormat format) override;
    std::shared_ptr<FenceResource> CreateFenceResource(const SemaphoreSet& waitSemaphores) override;
    // A new semaphore of the back end both drivers offer (ChooseSemaphoreBackEnd); the emulated one here.
    std::shared_ptr<SemaphoreResource> CreateSemaphoreResource() override;
    std::shared_ptr<VulkanSemaphoreResource> CreateVulkanSemaphoreResource();
    std::shared_ptr<TextureDownloadTask> CreateTextureDownloadTask() override;
    std::shared_ptr<TextureUploadTask> CreateTextureUploadTask() override;
    std::shared_ptr<TextureClearTask> CreateTextureClearTask() override;
    PassThroughRecord PassThrough(PassThroughRecord record) override { return record; }
    // Whether OpenGL on this machine can import Vulkan memory (probed once, on a thread of its own, with a hidden
    // OpenGL context) and the runtime has the memory and semaphore capability extensions.
    bool IsGPUSharingSupported() override;

    // What the resources, tasks and converters use.
    std::shared_ptr<VulkanRenderDeviceContextGroup> GetSharedGroup() const { return group_; }
    std::shared_ptr<VulkanRenderDevice> GetVulkanRenderDevice() const { return renderDevice_; }
    VkDevice GetVkDevice() const { return device_; }
    VkQueue GetVkQueue() const { return queue_; }
    // The command buffer being recorded. Whoever takes it may record into it: the next Flush has work to submit.
    VkCommandBuffer GetCurrentCommandBuffer() const {
        handedOut_ = true;
        return slots_[currentSlot_].commandBuffer;
    }
    // Whether a Flush has anything to submit: the current command buffer was handed out to record into, or
    // semaphores or keyed mutexes wait for the next submission.
    bool HasWorkToSubmit() const;
    uint32_t GetCurrentSlot() const { return currentSlot_; }

    // One image barrier on the current command buffer: layers 0 to layerCount - 1 of the base level. An access
    // mask given as kDerivedAccess follows the layout, as VulkanUtils::TransitionImageLayout derives it.
    void TransitionImageLayout(VkImage image, VkImageAspectFlags aspectMask, VkImageLayout oldLayout,
                               VkImageLayout newLayout, VkPipelineStageFlags sourceStages,
                               VkPipelineStageFlags destinationStages, uint32_t layerCount,
                               VkAccessFlags sourceAccess = kDerivedAccess,
                               VkAccessFlags destinationAccess = kDerivedAccess);
    // Ownership of an image over memory that another API or process shares (the external queue family): an acquire
    // takes it, in the layout the other side left it in (its contents kept), before this context's commands use it;
    // a release hands it back, in the layout the other side expects, after them. Each records one image barrier that
    // moves the image between the external queue family and this context's.
    void AcquireFromExternal(VkImage image, VkImageAspectFlags aspectMask, VkImageLayout externalLayout,
                             VkImageLayout newLayout, VkPipelineStageFlags destinationStages, uint32_t layerCount);
    void ReleaseToExternal(VkImage image, VkImageAspectFlags aspectMask, VkImageLayout oldLayout,
                           VkImageLayout externalLayout, VkPipelineStageFlags sourceStages, uint32_t layerCount);
    // The next submission waits for, or signals, the semaphore (once, however often it is added).
    void AddWaitSemaphore(std::shared_ptr<SemaphoreResource> semaphore);
    void AddSignalSemaphore(std::shared_ptr<SemaphoreResource> semaphore);
    // The next Flush takes the plane texture's keyed mutex around its submission.
    void AddKeyedMutex(std::shared_ptr<qv::ipc::SharedKeyedMutex> keyedMutex);
    // Frees memory of this context's device kDeletionDelay from now.
    void RegisterDeferredDeletion(VkDeviceMemory memory);
    bool EndCommandBuffer();
    // Blocks until everything this context has submitted has run (for objects about to be destroyed). Safe on any
    // thread.
    void WaitForSubmittedWork();

private:
    struct CommandSlot {
        VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
        VkFence fence = VK_NULL_HANDLE;
        bool inFlight = false;  // its fence went to a submission that has not been waited for
    };

    void BeginNextCommandBuffer();
    // Submits the ended command buffer with the slot's fence, retrying a lost device for kDeviceLostRetry.
    VkResult Submit(const VkSubmitInfo& submit, std::chrono::steady_clock::time_point ended);
    // After a failed submission: the command buffer is reset (its work is dropped) and the next one begun; false.
    bool DropRecordedWork(VkCommandBuffer commandBuffer);
    // Destroys what Init made (command objects, device when made here).
    void DestroyVkObjects();

    std::shared_ptr<VulkanRenderDevice> renderDevice_;
    VkDevice device_ = VK_NULL_HANDLE;
    VkQueue queue_ = VK_NULL_HANDLE;
    VkCommandPool commandPool_ = VK_NULL_HANDLE;
    // Guards the slots' fences and in-flight marks, which WaitForSubmittedWork reads from other threads.
    std::mutex ringMutex_;
    std::array<CommandSlot, kCommandSlots> slots_{};
    uint32_t currentSlot_ = 0;
    mutable bool handedOut_ = false;  // the current command buffer was handed out since it began
    int lastSubmittedSlot_ = -1;
    std::shared_ptr<VulkanRenderDeviceContextGroup> group_;
    VulkanMemoryDeferredDeletor deferredDeletor_;
    std::set<std::shared_ptr<SemaphoreResource>> waitSemaphores_;
    std::set<std::shared_ptr<SemaphoreResource>> signalSemaphores_;
    std::vector<std::shared_ptr<qv::ipc::SharedKeyedMutex>> keyedMutexes_;
    bool ownsDevice_ = false;
    bool sharingProbed_ = false;
    bool sharingSupported_ = false;
};

}  // namespace qv::graphics::DriverInterface
