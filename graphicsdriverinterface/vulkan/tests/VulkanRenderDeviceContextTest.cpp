// The context: its logical device and the ring of ten command buffers, what Flush submits (seen through a
// recording vkQueueSubmit that forwards to the driver), the ring's waits, device loss, missing extensions, a
// command ring that cannot be made, group fences, and the sharing probe.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "graphicsdriverinterface/vulkan/VulkanFenceResource.h"
#include "graphicsdriverinterface/vulkan/VulkanRenderDevice.h"
#include "graphicsdriverinterface/vulkan/VulkanRenderDeviceContext.h"
#include "graphicsdriverinterface/vulkan/testing/VulkanTestSupport.h"
#include "graphicshelpers/vkruntimeloader/testing/EntryPointStubs.h"
#include "logging/testing/LogCapture.h"

namespace {

using namespace qv::graphics::DriverInterface;
using qvtest::ScopedEntryPoint;

// What one vkQueueSubmit was given.
struct Submission {
    // Zero for a submission that carries only a fence. The command buffer count and the semaphore
    // lists below are filled only when there is exactly one batch.
    uint32_t batches = 0;
    uint32_t commandBuffers = 0;
    std::vector<VkSemaphore> waits;
    std::vector<VkPipelineStageFlags> waitStages;
    std::vector<VkSemaphore> signals;
    VkFence fence = VK_NULL_HANDLE;
};
// The recorders are plain functions called through Vulkan's function pointers and can capture
// nothing, so what they see is kept at file level and reset in SetUp.
std::vector<Submission> g_submissions;
PFN_vkQueueSubmit g_realSubmit = nullptr;
VkResult g_submitResult = VK_SUCCESS;  // another value: answered without reaching the driver
// Counts refused calls too, whereas g_submissions holds only those passed on to the driver.
int g_submitCalls = 0;

VkResult VKAPI_CALL RecordingSubmit(VkQueue queue, uint32_t count, const VkSubmitInfo* submits, VkFence fence) {
    ++g_submitCalls;
    // Returning before anything is recorded keeps the list to real submissions; a fence given to a
    // refused call will never signal.
    if (g_submitResult != VK_SUCCESS) {
        return g_submitResult;
    }
    Submission seen;
    seen.batches = count;
    seen.fence = fence;
    // A submission with no batches may come with a null pointer, so the batch is read only when
    // the count says it is there.
    if (count == 1) {
        const VkSubmitInfo& submit = submits[0];
        seen.commandBuffers = submit.commandBufferCount;
        // The arrays belong to the caller and need only last for the call, so their contents are
        // copied. A count of zero gives an empty range.
        seen.waits.assign(submit.pWaitSemaphores, submit.pWaitSemaphores + submit.waitSemaphoreCount);
        seen.waitStages.assign(submit.pWaitDstStageMask, submit.pWaitDstStageMask + submit.waitSemaphoreCount);
        seen.signals.assign(submit.pSignalSemaphores, submit.pSignalSemaphores + submit.signalSemaphoreCount);
    }
    g_submissions.push_back(seen);
    return g_realSubmit(queue, count, submits, fence);
}

std::vector<VkFence> g_waitedFences;
PFN_vkWaitForFences g_realWait = nullptr;
VkResult VKAPI_CALL RecordingWait(VkDevice device, uint32_t count, const VkFence* fences, VkBool32 all,
                                  uint64_t timeout) {
    // Fences are noted before the wait begins, in the order they are waited for, so tests can
    // check both how many waits took place and for which submission.
    g_waitedFences.insert(g_waitedFences.end(), fences, fences + count);
    return g_realWait(device, count, fences, all, timeout);
}

class VulkanRenderDeviceContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_submissions.clear();
        g_waitedFences.clear();
        g_submitCalls = 0;
        g_submitResult = VK_SUCCESS;
        // A fatal failure here skips the test body but still runs TearDown, which copes with
        // recorders that were never installed because they are optional.
        ASSERT_TRUE(group_.Ok());
        // The driver's entry points must be saved before the recorders replace them; otherwise
        // each recorder would forward to itself without end.
        g_realSubmit = vkQueueSubmit;
        g_realWait = vkWaitForFences;
        submit_.emplace(vkQueueSubmit, RecordingSubmit);
        wait_.emplace(vkWaitForFences, RecordingWait);
    }
    void TearDown() override {
        // The recorders go first, so that releasing the contexts runs on the driver's own entry
        // points.
        submit_.reset();
        wait_.reset();
        group_.Release();
    }
    VulkanRenderDeviceContext& Context() { return *group_.Context(); }

    qvtest::VulkanGroup group_{1};
    std::optional<ScopedEntryPoint<PFN_vkQueueSubmit>> submit_;
    std::optional<ScopedEntryPoint<PFN_vkWaitForFences>> wait_;
};

// A plain semaphore of one context, standing for a group semaphore: Flush takes its native handle.
class PlainSemaphore : public SemaphoreResource {
public:
    // The semaphore belongs to the given device and the destructor does not destroy it: a test
    // must call Release once, while the device still exists and no pending work uses the
    // semaphore.
    explicit PlainSemaphore(VkDevice device) : device_(device) {
        VkSemaphoreCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
        vkCreateSemaphore(device_, &info, nullptr, &semaphore_);
    }
    uint64_t GetNativeHandle() const override { return reinterpret_cast<uint64_t>(semaphore_); }
    bool Release() override {
        vkDestroySemaphore(device_, semaphore_, nullptr);
        return true;
    }

private:
    VkDevice device_;
    VkSemaphore semaphore_ = VK_NULL_HANDLE;
};

TEST_F(VulkanRenderDeviceContextTest, FirstRecordedSlotIsOneAndAnEmptyFlushUsesItsFence) {
    EXPECT_EQ(Context().GetRenderContextType(), RenderContextType::Vulkan);
    EXPECT_EQ(*static_cast<VkDevice*>(Context().GetNativeContext()), Context().GetVkDevice());
    // Recording starts in slot 1, not slot 0; the slot arithmetic of the tests below depends on
    // this.
    EXPECT_EQ(Context().GetCurrentSlot(), 1u);
    ASSERT_TRUE(Context().Flush(nullptr, {}));
    ASSERT_EQ(g_submissions.size(), 1u);
    const Submission& submission = g_submissions[0];
    EXPECT_EQ(submission.batches, 1u);
    // A flush with nothing recorded still submits the slot's command buffer and moves on to the
    // next slot.
    EXPECT_EQ(submission.commandBuffers, 1u);
    EXPECT_TRUE(submission.waits.empty());
    EXPECT_TRUE(submission.signals.empty());
    EXPECT_NE(submission.fence, VK_NULL_HANDLE);
    EXPECT_EQ(Context().GetCurrentSlot(), 2u);
}

TEST_F(VulkanRenderDeviceContextTest, RingWrapsAndTheEleventhRecordingWaitsForTheFirstSubmission) {
    // Nine flushes submit slots 1 to 9 and leave slot 0 current. None of the slots entered had
    // been submitted before, so no fence is waited for.
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(Context().Flush(nullptr, {}));
    }
    EXPECT_TRUE(g_waitedFences.empty());
    EXPECT_EQ(Context().GetCurrentSlot(), 0u);
    // The tenth flush submits slot 0 and comes back to slot 1, whose command buffer may still be
    // running, so the fence of the first submission is waited for.
    ASSERT_TRUE(Context().Flush(nullptr, {}));
    EXPECT_EQ(Context().GetCurrentSlot(), 1u);
    ASSERT_EQ(g_waitedFences.size(), 1u);
    EXPECT_EQ(g_waitedFences[0], g_submissions[0].fence);
    // Around the ring again: every later slot waits for its previous submission, once.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(Context().Flush(nullptr, {}));
    }
    // One wait from the first time round plus one for each of these ten flushes.
    EXPECT_EQ(g_waitedFences.size(), 11u);
}

TEST_F(VulkanRenderDeviceContextTest, SemaphoresAddedTwiceAreSignalledAndWaitedForOnce) {
    auto semaphore = std::make_shared<PlainSemaphore>(Context().GetVkDevice());
    const auto handle = reinterpret_cast<VkSemaphore>(semaphore->GetNativeHandle());
    Context().AddSignalSemaphore(semaphore);
    Context().AddSignalSemaphore(semaphore);
    // The semaphore reaches this flush three times, twice through AddSignalSemaphore and once as
    // an argument, and must still be signalled once.
    ASSERT_TRUE(Context().Flush(nullptr, {semaphore}));
    Context().AddWaitSemaphore(semaphore);
    Context().AddWaitSemaphore(semaphore);
    // This wait has to follow the flush that signals: a binary semaphore needs a signal already
    // submitted, and each signal satisfies a single wait.
    ASSERT_TRUE(Context().Flush(nullptr, {}));
    // The sets were consumed.
    ASSERT_TRUE(Context().Flush(nullptr, {}));
    ASSERT_EQ(g_submissions.size(), 3u);
    EXPECT_EQ(g_submissions[0].signals, std::vector<VkSemaphore>{handle});
    EXPECT_TRUE(g_submissions[0].waits.empty());
    EXPECT_EQ(g_submissions[1].waits, std::vector<VkSemaphore>{handle});
    EXPECT_EQ(g_submissions[1].waitStages, std::vector<VkPipelineStageFlags>{VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT});
    EXPECT_TRUE(g_submissions[1].signals.empty());
    EXPECT_TRUE(g_submissions[2].waits.empty());
    // The submissions may still be using the semaphore, and Vulkan forbids destroying it until
    // they have finished.
    vkDeviceWaitIdle(Context().GetVkDevice());
    semaphore->Release();
}

TEST_F(VulkanRenderDeviceContextTest, LostDeviceIsRetriedForASecondThenTheSlotIsLeftFree) {
    // The recorder now answers every submit with this error itself, so the real device stays
    // usable for the second half of the test.
    g_submitResult = VK_ERROR_DEVICE_LOST;
    qvtest::LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(Context().Flush(nullptr, {}));
    EXPECT_GE(std::chrono::steady_clock::now() - started, VulkanRenderDeviceContext::kDeviceLostRetry);
    // More than one call shows that the time was spent submitting again, not just sleeping.
    EXPECT_GT(g_submitCalls, 1);
    EXPECT_TRUE(log.Has(kLogLevelError, "Failed to call vkQueueSubmit -4")) << log.Dump();
    // The ring moves on even when the submission fails, so the next recording gets a fresh slot.
    EXPECT_EQ(Context().GetCurrentSlot(), 2u);

    // The failed slot's fence went to no submission: its reuse, after nine good flushes, waits for nothing (it
    // would wait forever if the slot had been marked in flight).
    g_submitResult = VK_SUCCESS;
    // Nine flushes submit slots 2 to 9 and then 0, which brings the ring back to the failed slot
    // 1.
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(Context().Flush(nullptr, {}));
    }
    EXPECT_EQ(Context().GetCurrentSlot(), 1u);
    EXPECT_TRUE(g_waitedFences.empty());
    // Submits slot 1 and enters slot 2, which the first good flush did submit, so the one expected
    // wait happens here.
    ASSERT_TRUE(Context().Flush(nullptr, {}));
    EXPECT_EQ(g_waitedFences.size(), 1u);
}

TEST_F(VulkanRenderDeviceContextTest, CommandBufferThatCannotBeEndedIsDroppedWithoutASubmission) {
    {
        // Scoped so that the real entry point is back for the last flush, which shows that the
        // context still works after the failure.
        ScopedEntryPoint<PFN_vkEndCommandBuffer> failing(vkEndCommandBuffer,
                                                         [](VkCommandBuffer) { return VK_ERROR_OUT_OF_DEVICE_MEMORY; });
        qvtest::LogCapture log;
        EXPECT_FALSE(Context().Flush(nullptr, {}));
        // The result is logged in hexadecimal: VK_ERROR_OUT_OF_DEVICE_MEMORY is -2, or fffffffe in
        // 32 bits.
        EXPECT_TRUE(log.Has(kLogLevelError, "Failed to call vkEndCommandBuffer fffffffe")) << log.Dump();
    }
    EXPECT_EQ(g_submitCalls, 0);
    EXPECT_EQ(Context().GetCurrentSlot(), 2u);
    EXPECT_TRUE(Context().Flush(nullptr, {}));
}

TEST_F(VulkanRenderDeviceContextTest, FenceResourceSignalsAfterTheWorkAndTheSlotStillGuardsItsBuffer) {
    auto fence = Context().CreateFenceResource({});
    ASSERT_TRUE(fence);
    ASSERT_TRUE(Context().Flush(fence, {}));
    // This wait also goes through the recorder and becomes the first entry in g_waitedFences.
    EXPECT_TRUE(fence->Wait());
    // The command buffer went with the slot's fence, the fence resource with an empty submission after it.
    ASSERT_EQ(g_submissions.size(), 2u);
    EXPECT_EQ(g_submissions[1].batches, 0u);
    EXPECT_EQ(g_submissions[1].fence, reinterpret_cast<VkFence>(fence->GetNativeHandle()));
    EXPECT_NE(g_submissions[0].fence, g_submissions[1].fence);
    // The flush above made two queue submissions but used one slot. Nine more flushes go through
    // slots 2 to 9 and 0 and enter slot 1 again, where its own fence is waited for.
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(Context().Flush(nullptr, {}));
    }
    ASSERT_EQ(g_waitedFences.size(), 2u);  // the fence resource's, then the slot's on its reuse
    EXPECT_EQ(g_waitedFences[1], g_submissions[0].fence);
    EXPECT_TRUE(fence->Release());
    // A second Release is allowed and reports success again.
    EXPECT_TRUE(fence->Release());
}

TEST_F(VulkanRenderDeviceContextTest, FenceWaitNeedsACurrentContextAndASubmission) {
    auto fence = Context().CreateFenceResource({});
    ASSERT_TRUE(fence);
    qvtest::LogCapture log;
    // Nothing has been submitted that could signal the fence, so the wait must be refused rather
    // than block.
    EXPECT_FALSE(fence->Wait());
    EXPECT_TRUE(log.Has(kLogLevelError, "Failed to wait for a fence that was never submitted")) << log.Dump();
    ASSERT_TRUE(Context().Flush(fence, {}));
    // Starts as true so that the check below passes only if the other thread's wait really
    // answered false.
    bool waitedElsewhere = true;
    // The current context is kept per thread and this thread has none, so the wait is refused
    // although the fence has been submitted.
    std::thread other([&] { waitedElsewhere = fence->Wait(); });
    other.join();
    EXPECT_FALSE(waitedElsewhere);
    EXPECT_TRUE(log.Has(kLogLevelError, "Failed to get the current context")) << log.Dump();
    // The two refusals leave the fence usable: the same wait succeeds on the thread where the
    // context is current.
    EXPECT_TRUE(fence->Wait());
    (void)fence->Release();
}

TEST_F(VulkanRenderDeviceContextTest, TransitionDerivesTheAccessMasksGivenAsTheSentinel) {
    // Static because a lambda used as a function pointer cannot capture locals. The stub keeps the
    // barrier and does not call the driver, so the made-up image handle below is never used by it.
    static VkImageMemoryBarrier barrier{};
    ScopedEntryPoint<PFN_vkCmdPipelineBarrier> capture(
        vkCmdPipelineBarrier, [](VkCommandBuffer, VkPipelineStageFlags, VkPipelineStageFlags, VkDependencyFlags,
                                 uint32_t, const VkMemoryBarrier*, uint32_t, const VkBufferMemoryBarrier*, uint32_t,
                                 const VkImageMemoryBarrier* barriers) { barrier = barriers[0]; });
    const VkImage image = reinterpret_cast<VkImage>(0x10);
    // No access masks are passed, so both are worked out from the layouts: none for the undefined
    // source, colour attachment write for the destination.
    Context().TransitionImageLayout(image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                                    VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                    VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 3);
    EXPECT_EQ(barrier.srcAccessMask, 0u);
    EXPECT_EQ(barrier.dstAccessMask, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
    EXPECT_EQ(barrier.subresourceRange.layerCount, 3u);
    EXPECT_EQ(barrier.subresourceRange.levelCount, 1u);
    // Masks given explicitly are kept as they are. The zero matters most: it means no access and
    // must not be taken as a request to derive a mask.
    Context().TransitionImageLayout(image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                    VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                    VK_PIPELINE_STAGE_TRANSFER_BIT, 1, VK_ACCESS_MEMORY_WRITE_BIT, 0);
    EXPECT_EQ(barrier.srcAccessMask, static_cast<VkAccessFlags>(VK_ACCESS_MEMORY_WRITE_BIT));
    EXPECT_EQ(barrier.dstAccessMask, 0u);
}

TEST_F(VulkanRenderDeviceContextTest, UnsupportedFactoriesAnswerEmptyWithAnError) {
    qvtest::LogCapture log;
    uint32_t texture = 1;
    EXPECT_FALSE(Context().CreateSurfaceResourceFromNative(&texture, 4, 4));
    EXPECT_TRUE(log.Has(kLogLevelError, "No implementation")) << log.Dump();
    // Given handles are imported or refused, never answered with new memory.
    EXPECT_FALSE(Context().CreateSurfaceResourceFromExternalMemory(4, 4, TextureFormat::RGBA8, 1, 0x100000001,
                                                                   0x100000002, 4096));
    EXPECT_EQ(log.CountMentions("Failed to initialize external memory"), 1) << log.Dump();
    // PassThrough must hand back a record equal to the one it was given.
    const PassThroughRecord record{{1, 2, 3}};
    EXPECT_EQ(Context().PassThrough(record), record);
}

TEST_F(VulkanRenderDeviceContextTest, ReleaseTwiceDoesNothingTheSecondTime) {
    auto shared = std::dynamic_pointer_cast<VulkanRenderDeviceContext>(Context().CreateSharedContext());
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->GetSharedGroup(), Context().GetSharedGroup());
    // Contexts of one group share the group object, but each has a logical device of its own.
    EXPECT_NE(shared->GetVkDevice(), Context().GetVkDevice());
    EXPECT_TRUE(shared->Release());
    // Release clears the device handle, and releasing again still reports success.
    EXPECT_EQ(shared->GetVkDevice(), VK_NULL_HANDLE);
    EXPECT_TRUE(shared->Release());
    EXPECT_FALSE(shared->MakeCurrent());  // it left the group
}

TEST_F(VulkanRenderDeviceContextTest, SharingProbeRunsOnce) {
    static int enumerations = 0;
    // Set before the stub is installed, so that the counting lambda forwards to the loader's
    // function and not to itself.
    static PFN_vkEnumerateInstanceExtensionProperties real = vkEnumerateInstanceExtensionProperties;
    ScopedEntryPoint<PFN_vkEnumerateInstanceExtensionProperties> counting(
        vkEnumerateInstanceExtensionProperties, [](const char* layer, uint32_t* count, VkExtensionProperties* list) {
            ++enumerations;
            return real(layer, count, list);
        });
    // llvmpipe imports memory objects from file descriptors, and the runtime has both capability extensions.
    EXPECT_TRUE(Context().IsGPUSharingSupported());
    // The probe may enumerate as often as it needs, so its count is noted instead of fixed. It
    // must be above zero, to show the stub was reached, and must not grow on the second call,
    // which has to use the remembered answer.
    const int afterFirst = enumerations;
    EXPECT_GT(afterFirst, 0);
    EXPECT_TRUE(Context().IsGPUSharingSupported());
    EXPECT_EQ(enumerations, afterFirst);
}

// Device-extension lists with one extension left out.
const char* g_leftOut = nullptr;
// Must be set, along with g_leftOut, before the stub is called: the stub calls through this
// pointer and compares each name with g_leftOut.
PFN_vkEnumerateDeviceExtensionProperties g_realDeviceExtensions = nullptr;
// Fetches the driver's whole list into its own buffer, drops one name, then answers as Vulkan's
// two-step query expects: the count alone when properties is null, otherwise at most as many
// entries as the caller has room for. Both steps filter the same way, so the count and the list
// agree.
VkResult VKAPI_CALL WithoutOneExtension(VkPhysicalDevice device, const char* layer, uint32_t* count,
                                        VkExtensionProperties* properties) {
    std::vector<VkExtensionProperties> all(512);
    uint32_t allCount = static_cast<uint32_t>(all.size());
    const VkResult result = g_realDeviceExtensions(device, layer, &allCount, all.data());
    all.resize(allCount);
    std::erase_if(all, [](const VkExtensionProperties& e) { return std::strcmp(e.extensionName, g_leftOut) == 0; });
    if (properties == nullptr) {
        *count = static_cast<uint32_t>(all.size());
    } else {
        std::copy(all.begin(), all.begin() + std::min<size_t>(*count, all.size()), properties);
    }
    return result;
}
std::vector<std::string> g_deviceExtensions;
PFN_vkCreateDevice g_realCreateDevice = nullptr;
// Copies the names into strings, since the caller's pointers need not outlive the call. The list
// is replaced each time, and it stays empty as long as no device creation is attempted.
VkResult VKAPI_CALL RecordingCreateDevice(VkPhysicalDevice physicalDevice, const VkDeviceCreateInfo* info,
                                          const VkAllocationCallbacks* allocator, VkDevice* device) {
    g_deviceExtensions.assign(info->ppEnabledExtensionNames,
                              info->ppEnabledExtensionNames + info->enabledExtensionCount);
    return g_realCreateDevice(physicalDevice, info, allocator, device);
}

TEST(VulkanRenderDeviceContextInitTest, MissingRequiredExtensionFailsAndMissingOptionalOneDoesNot) {
    auto device = VulkanRenderDevice::GetDefault();
    ASSERT_TRUE(device);
    g_realDeviceExtensions = vkEnumerateDeviceExtensionProperties;
    g_realCreateDevice = vkCreateDevice;
    ScopedEntryPoint<PFN_vkEnumerateDeviceExtensionProperties> stub(vkEnumerateDeviceExtensionProperties,
                                                                    WithoutOneExtension);
    ScopedEntryPoint<PFN_vkCreateDevice> recording(vkCreateDevice, RecordingCreateDevice);
    qvtest::LogCapture log;
    // A required extension is withheld first. The recorded list must still be empty afterwards,
    // which shows that the check comes before vkCreateDevice.
    g_leftOut = "VK_KHR_external_memory_fd";
    EXPECT_FALSE(device->CreateRenderDeviceContext());
    EXPECT_TRUE(log.Has(kLogLevelError, "Missing required extensions VK_KHR_external_memory_fd")) << log.Dump();
    EXPECT_TRUE(g_deviceExtensions.empty());

    // lavapipe has neither optional extension: a device is made with the four required ones.
    g_leftOut = "VK_KHR_external_semaphore_fd";
    auto context = device->CreateRenderDeviceContext();
    ASSERT_TRUE(context);
    // Sorted because the order in which extensions are enabled does not matter, only which ones
    // are.
    std::sort(g_deviceExtensions.begin(), g_deviceExtensions.end());
    EXPECT_EQ(g_deviceExtensions, (std::vector<std::string>{"VK_KHR_external_fence", "VK_KHR_external_memory",
                                                            "VK_KHR_external_memory_fd", "VK_KHR_external_semaphore"}));
    (void)context->Release();
}

TEST(VulkanRenderDeviceContextInitTest, CommandRingThatCannotBeMadeFailsInitAndLeavesNothing) {
    // Made before the stubs, so that the counters see only the failing context. It is also
    // destroyed after them, as locals go in reverse order, so its own release is not counted.
    qvtest::VulkanGroup group(1);
    ASSERT_TRUE(group.Ok());
    static int allocations = 0;
    static int fencesMade = 0;
    static int fencesDestroyed = 0;
    static int buffersFreed = 0;
    static PFN_vkAllocateCommandBuffers realAllocate = vkAllocateCommandBuffers;
    static PFN_vkCreateFence realCreateFence = vkCreateFence;
    static PFN_vkDestroyFence realDestroyFence = vkDestroyFence;
    static PFN_vkFreeCommandBuffers realFree = vkFreeCommandBuffers;
    ScopedEntryPoint<PFN_vkAllocateCommandBuffers> allocate(
        vkAllocateCommandBuffers,
        [](VkDevice device, const VkCommandBufferAllocateInfo* info, VkCommandBuffer* buffers) {
            // The fourth allocation fails after three have succeeded, which stops the ring partway
            // through.
            return ++allocations == 4 ? VK_ERROR_OUT_OF_DEVICE_MEMORY : realAllocate(device, info, buffers);
        });
    ScopedEntryPoint<PFN_vkCreateFence> create(
        vkCreateFence, [](VkDevice device, const VkFenceCreateInfo* info, const VkAllocationCallbacks* a, VkFence* f) {
            ++fencesMade;
            return realCreateFence(device, info, a, f);
        });
    ScopedEntryPoint<PFN_vkDestroyFence> destroy(vkDestroyFence,
                                                 [](VkDevice device, VkFence fence, const VkAllocationCallbacks* a) {
                                                     ++fencesDestroyed;
                                                     realDestroyFence(device, fence, a);
                                                 });
    ScopedEntryPoint<PFN_vkFreeCommandBuffers> free(
        vkFreeCommandBuffers, [](VkDevice device, VkCommandPool pool, uint32_t count, const VkCommandBuffer* buffers) {
            // Adds up buffers rather than calls, so freeing three at once or one by one gives the
            // same total.
            buffersFreed += static_cast<int>(count);
            realFree(device, pool, count, buffers);
        });
    qvtest::LogCapture log;
    EXPECT_FALSE(group.Context()->CreateSharedContext());
    EXPECT_TRUE(log.Has(kLogLevelError, "Failed to call vkAllocateCommandBuffers fffffffe")) << log.Dump();
    // Four fences against three buffers: the fourth slot already had its fence when its buffer was
    // refused. Everything made must be given back, so four fences are destroyed and three buffers
    // freed.
    EXPECT_EQ(fencesMade, 4);
    EXPECT_EQ(fencesDestroyed, 4);
    EXPECT_EQ(buffersFreed, 3);
    // The group never saw it: a surface made now lives in the one context there is.
    static int imagesMade = 0;
    static PFN_vkCreateImage realCreateImage = vkCreateImage;
    ScopedEntryPoint<PFN_vkCreateImage> images(
        vkCreateImage, [](VkDevice device, const VkImageCreateInfo* info, const VkAllocationCallbacks* a, VkImage* i) {
            ++imagesMade;
            return realCreateImage(device, info, a, i);
        });
    ASSERT_TRUE(group.Surface(4, 4, TextureFormat::RGBA8));
    // Had the failed context stayed in the group, the surface would have needed handles there too,
    // and the count would be higher.
    EXPECT_EQ(imagesMade, 2);  // the exporting image and the one import
}

}  // namespace
