// The fixed choices of the helpers, seen through stubs in place of the entry points they call, and their failures:
// messages, results, and objects made before a failing step destroyed.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graphicshelpers/vkruntimeloader/testing/EntryPointStubs.h"
#include "graphicshelpers/vkutils/VulkanUtils.h"
#include "graphicshelpers/vkutils/tests/UtilsTestDevice.h"
#include "logging/testing/LogCapture.h"

namespace {

namespace VulkanUtils = qv::VulkanUtils;
using qvtest::ScopedEntryPoint;

// Non-null values that stand for handles. They are only compared or passed on to stubs that ignore
// them, so they must not reach a real entry point.
const VkDevice kFakeDevice = reinterpret_cast<VkDevice>(0x10);
const VkCommandBuffer kFakeCommandBuffer = reinterpret_cast<VkCommandBuffer>(0x20);

// What the stubs saw.
VkImageMemoryBarrier g_barrier{};
// The stubs report through globals because an entry point is a plain function pointer, and a
// lambda that captures does not convert to one.
VkImageViewCreateInfo g_viewInfo{};
std::vector<VkDescriptorSetLayoutBinding> g_bindings;
std::vector<VkWriteDescriptorSet> g_writes;
// Counted apart from the writes so that an update with zero writes can be told from no update at
// all.
int g_updateCalls = 0;
bool g_dynamicState = false;
VkViewport g_viewport{};
int g_cachesMade = 0;
int g_cachesDestroyed = 0;
int g_poolsDestroyed = 0;
// Unlike the records above, this and the next two are inputs: a test sets them and the stubs hand
// them to the helper.
std::vector<VkSurfaceFormatKHR> g_surfaceFormats;
VkResult g_surfaceFormatsResult = VK_SUCCESS;
VkSurfaceCapabilitiesKHR g_capabilities{};
VkSwapchainCreateInfoKHR g_swapChainInfo{};
std::vector<uint32_t> g_queueFamilies;

TEST(VulkanUtilsTest, TransitionDerivesAccessMasksFromTheLayouts) {
    ScopedEntryPoint<PFN_vkCmdPipelineBarrier> barrier(
        vkCmdPipelineBarrier, [](VkCommandBuffer, VkPipelineStageFlags, VkPipelineStageFlags, VkDependencyFlags,
                                 uint32_t, const VkMemoryBarrier*, uint32_t, const VkBufferMemoryBarrier*,
                                 uint32_t count, const VkImageMemoryBarrier* barriers) {
            // ASSERT works here because this entry point returns void. It leaves only the lambda,
            // not the test, and then g_barrier keeps the value of the previous case.
            ASSERT_EQ(count, 1u);
            g_barrier = barriers[0];
        });
    struct Case {
        VkImageLayout oldLayout;
        VkImageLayout newLayout;
        VkAccessFlags source;
        VkAccessFlags destination;
    };
    // UNDEFINED has no earlier writes worth keeping, so its source mask is 0, while PREINITIALIZED
    // waits for host writes. The GENERAL row pins that a layout without a mask of its own gives 0
    // on both sides. The stage masks passed in the loop are the same for each row, so the access
    // masks can come only from the layouts.
    const Case cases[] = {
        {VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT},
        {VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, 0, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT},
        {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
         VK_ACCESS_SHADER_READ_BIT},
        {VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
         VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT},
        {VK_IMAGE_LAYOUT_PREINITIALIZED, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, VK_ACCESS_HOST_WRITE_BIT,
         VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT},
        {VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL, 0, 0},
    };
    for (const Case& c : cases) {
        VulkanUtils::TransitionImageLayout(kFakeCommandBuffer, reinterpret_cast<VkImage>(0x30),
                                           VK_IMAGE_ASPECT_COLOR_BIT, c.oldLayout, c.newLayout,
                                           VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        EXPECT_EQ(g_barrier.srcAccessMask, c.source) << c.oldLayout;
        EXPECT_EQ(g_barrier.dstAccessMask, c.destination) << c.newLayout;
        EXPECT_EQ(g_barrier.oldLayout, c.oldLayout);
        // IGNORED on the queue families means the barrier changes the layout without handing the
        // image to another queue family.
        EXPECT_EQ(g_barrier.srcQueueFamilyIndex, VK_QUEUE_FAMILY_IGNORED);
        EXPECT_EQ(g_barrier.subresourceRange.layerCount, 1u);
    }
}

TEST(VulkanUtilsTest, ImageViewsOfDepth32FloatAloneHaveTheDepthAspect) {
    ScopedEntryPoint<PFN_vkCreateImageView> create(
        vkCreateImageView,
        [](VkDevice, const VkImageViewCreateInfo* info, const VkAllocationCallbacks*, VkImageView* view) {
            // The structure belongs to the helper and may be gone once it returns, so the stub
            // copies it. The checks below read only plain values from the copy.
            g_viewInfo = *info;
            *view = reinterpret_cast<VkImageView>(0x40);
            return VK_SUCCESS;
        });
    // Two further depth formats are listed to pin that the choice compares against D32_SFLOAT
    // alone. Extending the rule to another format means changing its row here.
    const std::pair<VkFormat, VkImageAspectFlags> cases[] = {
        {VK_FORMAT_D32_SFLOAT, VK_IMAGE_ASPECT_DEPTH_BIT},
        {VK_FORMAT_D24_UNORM_S8_UINT, VK_IMAGE_ASPECT_COLOR_BIT},
        {VK_FORMAT_D16_UNORM, VK_IMAGE_ASPECT_COLOR_BIT},
        {VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT},
    };
    for (const auto& [format, aspect] : cases) {
        // Layer 2 is used because a helper that dropped the argument would leave 0 and go
        // unnoticed with layer 0. The image can be null since the stub never looks at it.
        EXPECT_NE(VulkanUtils::CreateImageView(kFakeDevice, VK_NULL_HANDLE, format, 2, VK_IMAGE_VIEW_TYPE_2D),
                  VK_NULL_HANDLE);
        EXPECT_EQ(g_viewInfo.subresourceRange.aspectMask, aspect) << format;
        EXPECT_EQ(g_viewInfo.subresourceRange.baseArrayLayer, 2u);
        // The helper names the channels explicitly. A zeroed structure would hold IDENTITY
        // instead, which has the same effect on a view but a different value.
        EXPECT_EQ(g_viewInfo.components.r, VK_COMPONENT_SWIZZLE_R);
        EXPECT_EQ(g_viewInfo.components.a, VK_COMPONENT_SWIZZLE_A);
    }
}

TEST(VulkanUtilsTest, DescriptorSetLayoutHasTheUniformBufferThenOneBindingPerSampler) {
    ScopedEntryPoint<PFN_vkCreateDescriptorSetLayout> create(
        vkCreateDescriptorSetLayout, [](VkDevice, const VkDescriptorSetLayoutCreateInfo* info,
                                        const VkAllocationCallbacks*, VkDescriptorSetLayout* layout) {
            // The bindings are copied element by element because the array the pointer refers to
            // need not outlive the call.
            g_bindings.assign(info->pBindings, info->pBindings + info->bindingCount);
            *layout = reinterpret_cast<VkDescriptorSetLayout>(0x50);
            return VK_SUCCESS;
        });
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    // With no samplers the uniform buffer is still there, so the layout has one binding and not
    // none.
    ASSERT_TRUE(VulkanUtils::CreateDescriptorSetLayout(kFakeDevice, layout, 0));
    ASSERT_EQ(g_bindings.size(), 1u);
    EXPECT_EQ(g_bindings[0].descriptorType, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER);
    EXPECT_EQ(g_bindings[0].stageFlags, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT);
    ASSERT_TRUE(VulkanUtils::CreateDescriptorSetLayout(kFakeDevice, layout, 3));
    // Three samplers plus the uniform buffer make four bindings, numbered 0 to 3. The size is
    // asserted, not merely expected, because the loop indexes up to 3.
    ASSERT_EQ(g_bindings.size(), 4u);
    for (uint32_t i = 1; i < 4; ++i) {
        EXPECT_EQ(g_bindings[i].binding, i);
        EXPECT_EQ(g_bindings[i].descriptorType, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER);
        EXPECT_EQ(g_bindings[i].stageFlags, VK_SHADER_STAGE_FRAGMENT_BIT);
    }
}

// Replaces the entry points that CreateDescriptorSet needs, so a test gets a complete successful
// run by declaring one object. A test that wants a failure places another stub over one of these
// afterwards.
class DescriptorSetStubs {
public:
    // Clears what earlier tests left in the globals, so the counts in a test do not depend on
    // which tests ran before it.
    DescriptorSetStubs() {
        g_updateCalls = 0;
        g_poolsDestroyed = 0;
        g_writes.clear();
    }
    ScopedEntryPoint<PFN_vkCreateDescriptorPool> pool{
        vkCreateDescriptorPool,
        [](VkDevice, const VkDescriptorPoolCreateInfo*, const VkAllocationCallbacks*, VkDescriptorPool* made) {
            *made = reinterpret_cast<VkDescriptorPool>(0x60);
            return VK_SUCCESS;
        }};
    ScopedEntryPoint<PFN_vkAllocateDescriptorSets> allocate{
        vkAllocateDescriptorSets, [](VkDevice, const VkDescriptorSetAllocateInfo*, VkDescriptorSet* set) {
            *set = reinterpret_cast<VkDescriptorSet>(0x70);
            return VK_SUCCESS;
        }};
    ScopedEntryPoint<PFN_vkUpdateDescriptorSets> update{
        vkUpdateDescriptorSets,
        [](VkDevice, uint32_t count, const VkWriteDescriptorSet* writes, uint32_t, const VkCopyDescriptorSet*) {
            // Counts the call before looking at the writes, so an update with a count of 0 is
            // recorded too, with g_writes left empty.
            ++g_updateCalls;
            g_writes.assign(writes, writes + count);
        }};
    ScopedEntryPoint<PFN_vkDestroyDescriptorPool> destroy{
        vkDestroyDescriptorPool, [](VkDevice, VkDescriptorPool, const VkAllocationCallbacks*) { ++g_poolsDestroyed; }};
};

TEST(VulkanUtilsTest, DescriptorSetWritesWhatIsGivenAndUpdatesEvenWithNothing) {
    DescriptorSetStubs stubs;
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    // Neither a buffer nor an image is given, yet the set and pool are still made. The update is
    // called once with nothing to write, which the two checks below tell apart from a skipped
    // call.
    ASSERT_TRUE(VulkanUtils::CreateDescriptorSet(kFakeDevice, VK_NULL_HANDLE, set, pool, nullptr, nullptr, 3));
    EXPECT_EQ(g_updateCalls, 1);
    EXPECT_TRUE(g_writes.empty());
    EXPECT_NE(set, VK_NULL_HANDLE);
    EXPECT_NE(pool, VK_NULL_HANDLE);

    const VkBuffer buffer = reinterpret_cast<VkBuffer>(0x80);
    const VkDescriptorImageInfo image{};
    ASSERT_TRUE(VulkanUtils::CreateDescriptorSet(kFakeDevice, VK_NULL_HANDLE, set, pool, &buffer, &image, 3));
    // The layout size is 3 samplers, but one image yields one write: binding 1. Together with the
    // uniform buffer that makes two; bindings 2 and 3 are not written.
    ASSERT_EQ(g_writes.size(), 2u);
    EXPECT_EQ(g_writes[0].dstBinding, 0u);
    EXPECT_EQ(g_writes[0].descriptorType, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER);
    EXPECT_EQ(g_writes[0].pBufferInfo->range, VK_WHOLE_SIZE);
    EXPECT_EQ(g_writes[1].dstBinding, 1u);
    EXPECT_EQ(g_writes[1].descriptorType, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER);
    // Covers both calls above: a pool that is handed to the caller must not be destroyed by the
    // helper.
    EXPECT_EQ(g_poolsDestroyed, 0);
}

TEST(VulkanUtilsTest, DescriptorSetThatCannotBeAllocatedDestroysItsPool) {
    DescriptorSetStubs stubs;
    // Declared after the full set of stubs so that it takes the place of the successful
    // allocation; the pool, update and destroy stubs stay in use.
    ScopedEntryPoint<PFN_vkAllocateDescriptorSets> failing(
        vkAllocateDescriptorSets,
        [](VkDevice, const VkDescriptorSetAllocateInfo*, VkDescriptorSet*) { return VK_ERROR_OUT_OF_POOL_MEMORY; });
    qvtest::LogCapture log;
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    EXPECT_FALSE(VulkanUtils::CreateDescriptorSet(kFakeDevice, VK_NULL_HANDLE, set, pool, nullptr, nullptr, 1));
    // The result is printed as 32-bit hexadecimal: VK_ERROR_OUT_OF_POOL_MEMORY is -1000069000,
    // which reads c4642878 in two's complement.
    EXPECT_TRUE(log.Has(kLogLevelError, "qv::VulkanUtils::CreateDescriptorSet",
                        "Failed to call vkAllocateDescriptorSets c4642878"))
        << log.Dump();
    // The pool was made before the step that failed, so the helper destroys it and also nulls the
    // caller's handle, which would otherwise name a dead object. No update follows, as there is no
    // set to write.
    EXPECT_EQ(g_poolsDestroyed, 1);
    EXPECT_EQ(pool, VK_NULL_HANDLE);
    EXPECT_EQ(g_updateCalls, 0);
}

// Stands in for pipeline creation and the temporary cache around it. Making and destroying the
// cache are counted separately, so a cache left behind shows up as a difference between the two.
class PipelineStubs {
public:
    PipelineStubs() {
        g_cachesMade = 0;
        g_cachesDestroyed = 0;
    }
    ScopedEntryPoint<PFN_vkCreatePipelineCache> cache{
        vkCreatePipelineCache,
        [](VkDevice, const VkPipelineCacheCreateInfo*, const VkAllocationCallbacks*, VkPipelineCache* made) {
            ++g_cachesMade;
            *made = reinterpret_cast<VkPipelineCache>(0x90);
            return VK_SUCCESS;
        }};
    ScopedEntryPoint<PFN_vkDestroyPipelineCache> destroyCache{
        vkDestroyPipelineCache, [](VkDevice, VkPipelineCache, const VkAllocationCallbacks*) { ++g_cachesDestroyed; }};
    ScopedEntryPoint<PFN_vkCreateGraphicsPipelines> create{
        vkCreateGraphicsPipelines, [](VkDevice, VkPipelineCache, uint32_t, const VkGraphicsPipelineCreateInfo* info,
                                      const VkAllocationCallbacks*, VkPipeline* pipeline) {
            g_dynamicState = info->pDynamicState != nullptr;
            // Read in the dynamic case too, so the helper has to supply a viewport array in both
            // cases. Vulkan itself would ignore its contents when the viewport is dynamic.
            g_viewport = info->pViewportState->pViewports[0];
            *pipeline = reinterpret_cast<VkPipeline>(0xA0);
            return VK_SUCCESS;
        }};
};

// Only the size varies between the tests' calls. The null handles and empty attribute list are
// acceptable because the stub looks at nothing but the viewport and dynamic state.
VkPipeline MakePipeline(int32_t width, int32_t height) {
    return VulkanUtils::CreateSimpleRenderPipeline(kFakeDevice, {}, 24, width, height, VK_NULL_HANDLE, VK_NULL_HANDLE,
                                                   VK_NULL_HANDLE, VK_NULL_HANDLE, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
}

TEST(VulkanUtilsTest, PipelineViewportIsDynamicWhenASizeIsZeroAndItsCacheIsDestroyed) {
    PipelineStubs stubs;
    // One zero is enough: each side is tried alone as zero, so a helper that needed both to be
    // zero would fail here.
    EXPECT_NE(MakePipeline(0, 480), VK_NULL_HANDLE);
    EXPECT_TRUE(g_dynamicState);
    EXPECT_NE(MakePipeline(640, 0), VK_NULL_HANDLE);
    EXPECT_TRUE(g_dynamicState);
    EXPECT_NE(MakePipeline(640, 480), VK_NULL_HANDLE);
    EXPECT_FALSE(g_dynamicState);
    // The integer sizes arrive as floats and the depth range ends at 1.
    EXPECT_EQ(g_viewport.width, 640.0f);
    EXPECT_EQ(g_viewport.height, 480.0f);
    EXPECT_EQ(g_viewport.maxDepth, 1.0f);
    // Three pipelines so far, each with a cache of its own that was destroyed again before the
    // helper returned.
    EXPECT_EQ(g_cachesMade, 3);
    EXPECT_EQ(g_cachesDestroyed, 3);

    ScopedEntryPoint<PFN_vkCreateGraphicsPipelines> failing(
        vkCreateGraphicsPipelines,
        [](VkDevice, VkPipelineCache, uint32_t, const VkGraphicsPipelineCreateInfo*, const VkAllocationCallbacks*,
           VkPipeline*) { return VK_ERROR_OUT_OF_HOST_MEMORY; });
    qvtest::LogCapture log;
    EXPECT_EQ(MakePipeline(640, 480), VK_NULL_HANDLE);
    // VK_ERROR_OUT_OF_HOST_MEMORY is -1, hence eight f digits in the message.
    EXPECT_TRUE(log.Has(kLogLevelError, "Failed to call vkCreateGraphicsPipelines ffffffff")) << log.Dump();
    // The fourth destroy comes from the failed call: the cache must go on the error path as well
    // as on success.
    EXPECT_EQ(g_cachesDestroyed, 4);
}

TEST(VulkanUtilsTest, DeviceListsOneQueuePerDistinctFamily) {
    ScopedEntryPoint<PFN_vkCreateDevice> create(vkCreateDevice, [](VkPhysicalDevice, const VkDeviceCreateInfo* info,
                                                                   const VkAllocationCallbacks*, VkDevice* device) {
        // Cleared on each call, so the checks below see only the families of the latest device.
        g_queueFamilies.clear();
        for (uint32_t i = 0; i < info->queueCreateInfoCount; ++i) {
            g_queueFamilies.push_back(info->pQueueCreateInfos[i].queueFamilyIndex);
            // EXPECT is used because the lambda returns a VkResult, and ASSERT would need a
            // function that returns void.
            EXPECT_EQ(info->pQueueCreateInfos[i].pQueuePriorities[0], 0.0f);
        }
        *device = kFakeDevice;
        return VK_SUCCESS;
    });
    // 0xFFFFFFFF stands for no present family, so only family 2 is listed.
    EXPECT_EQ(VulkanUtils::CreateVkDevice(VK_NULL_HANDLE, 2, 0xFFFFFFFF, {}), kFakeDevice);
    EXPECT_EQ(g_queueFamilies, std::vector<uint32_t>{2});
    VulkanUtils::CreateVkDevice(VK_NULL_HANDLE, 2, 1, {});
    // The graphics family comes first, then the present family. The extra parentheses keep the
    // macro from splitting the list at its comma.
    EXPECT_EQ(g_queueFamilies, (std::vector<uint32_t>{2, 1}));
    // Equal families collapse to one entry, since Vulkan requires the family of each queue entry
    // to be unique.
    VulkanUtils::CreateVkDevice(VK_NULL_HANDLE, 1, 1, {});
    EXPECT_EQ(g_queueFamilies, std::vector<uint32_t>{1});
}

// Surface formats as the stub reports them: count call, then data call.
VkResult VKAPI_CALL StubSurfaceFormats(VkPhysicalDevice, VkSurfaceKHR, uint32_t* count, VkSurfaceFormatKHR* formats) {
    // Fails before the count is written, so a helper that ignored the result would go on with its
    // own initial count.
    if (g_surfaceFormatsResult != VK_SUCCESS) {
        return g_surfaceFormatsResult;
    }
    if (formats == nullptr) {
        *count = static_cast<uint32_t>(g_surfaceFormats.size());
    } else {
        // Trusts the count the caller passes in, so it has to be the one the first call returned;
        // a larger one would read past the end of the vector.
        for (uint32_t i = 0; i < *count; ++i) {
            formats[i] = g_surfaceFormats[i];
        }
    }
    return VK_SUCCESS;
}

TEST(VulkanUtilsTest, SurfaceFormatIsTheFirstReportedOne) {
    ScopedEntryPoint<PFN_vkGetPhysicalDeviceSurfaceFormatsKHR> formats(vkGetPhysicalDeviceSurfaceFormatsKHR,
                                                                       StubSurfaceFormats);
    const VkColorSpaceKHR space = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    // A lone UNDEFINED entry means the surface has no preference, so the helper picks a format
    // itself.
    g_surfaceFormats = {{VK_FORMAT_UNDEFINED, space}};
    EXPECT_EQ(VulkanUtils::GetFormat(VK_NULL_HANDLE, VK_NULL_HANDLE), VK_FORMAT_B8G8R8A8_UNORM);
    // The sRGB format is listed first and wins, although the format used as the fallback above is
    // also on offer: the helper takes the order as it comes.
    g_surfaceFormats = {{VK_FORMAT_R8G8B8A8_SRGB, space}, {VK_FORMAT_B8G8R8A8_UNORM, space}};
    EXPECT_EQ(VulkanUtils::GetFormat(VK_NULL_HANDLE, VK_NULL_HANDLE), VK_FORMAT_R8G8B8A8_SRGB);
    // Here the query succeeds but yields nothing, which gives UNDEFINED just as the failed query
    // below does.
    g_surfaceFormats = {};
    EXPECT_EQ(VulkanUtils::GetFormat(VK_NULL_HANDLE, VK_NULL_HANDLE), VK_FORMAT_UNDEFINED);
    g_surfaceFormatsResult = VK_ERROR_SURFACE_LOST_KHR;
    qvtest::LogCapture log;
    EXPECT_EQ(VulkanUtils::GetFormat(VK_NULL_HANDLE, VK_NULL_HANDLE), VK_FORMAT_UNDEFINED);
    EXPECT_TRUE(log.Mentions("Failed to call vkGetPhysicalDeviceSurfaceFormatsKHR")) << log.Dump();
    // The swap chain stubs use the same surface format function and do not reset this result, so
    // leaving the error in place would break the tests that follow.
    g_surfaceFormatsResult = VK_SUCCESS;
}

// Answers the surface queries and records the swap chain request. It resets nothing, so a test
// must set g_surfaceFormats and g_capabilities before it calls the helper.
class SwapChainStubs {
public:
    ScopedEntryPoint<PFN_vkGetPhysicalDeviceSurfaceFormatsKHR> formats{vkGetPhysicalDeviceSurfaceFormatsKHR,
                                                                       StubSurfaceFormats};
    ScopedEntryPoint<PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR> capabilities{
        vkGetPhysicalDeviceSurfaceCapabilitiesKHR,
        [](VkPhysicalDevice, VkSurfaceKHR, VkSurfaceCapabilitiesKHR* result) {
            *result = g_capabilities;
            return VK_SUCCESS;
        }};
    ScopedEntryPoint<PFN_vkCreateSwapchainKHR> create{
        vkCreateSwapchainKHR,
        [](VkDevice, const VkSwapchainCreateInfoKHR* info, const VkAllocationCallbacks*, VkSwapchainKHR* swapChain) {
            g_swapChainInfo = *info;
            *swapChain = reinterpret_cast<VkSwapchainKHR>(0xB0);
            return VK_SUCCESS;
        }};
};

TEST(VulkanUtilsTest, SwapChainExtentIsTheRequestLimitedBySurfaceAndAlphaTheFirstSupported) {
    SwapChainStubs stubs;
    g_surfaceFormats = {{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}};
    g_capabilities = {};
    g_capabilities.minImageCount = 3;
    // All bits set is how a surface says its size follows the swap chain, so the request counts
    // and is clamped to the limits below: 4096 comes down to 1024 and 0 goes up to 1.
    g_capabilities.currentExtent = {0xFFFFFFFF, 0xFFFFFFFF};
    g_capabilities.minImageExtent = {1, 1};
    g_capabilities.maxImageExtent = {1024, 1024};
    // Identity is not offered, so the helper has to fall back to the current transform.
    g_capabilities.supportedTransforms = VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR;
    g_capabilities.currentTransform = VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR;
    // The only supported alpha mode is not the usual opaque one, which shows that the helper looks
    // at the mask.
    g_capabilities.supportedCompositeAlpha = VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR;
    EXPECT_NE(VulkanUtils::CreateSwapChain(VK_NULL_HANDLE, kFakeDevice, VK_NULL_HANDLE, 4096, 0), VK_NULL_HANDLE);
    EXPECT_EQ(g_swapChainInfo.imageExtent.width, 1024u);
    EXPECT_EQ(g_swapChainInfo.imageExtent.height, 1u);
    EXPECT_EQ(g_swapChainInfo.minImageCount, 3u);
    EXPECT_EQ(g_swapChainInfo.compositeAlpha, VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR);
    EXPECT_EQ(g_swapChainInfo.preTransform, VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR);
    EXPECT_EQ(g_swapChainInfo.imageFormat, VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(g_swapChainInfo.presentMode, VK_PRESENT_MODE_FIFO_KHR);

    // A surface with a size of its own overrides the request: 4096 x 0 is asked for again, and 800
    // x 600 comes out.
    g_capabilities.currentExtent = {800, 600};
    // Identity is added beside the rotation, which is still the current transform. The check below
    // shows that identity is preferred once it is supported.
    g_capabilities.supportedTransforms |= VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
    // With two modes to choose from, opaque is taken before pre-multiplied.
    g_capabilities.supportedCompositeAlpha =
        VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR | VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR;
    EXPECT_NE(VulkanUtils::CreateSwapChain(VK_NULL_HANDLE, kFakeDevice, VK_NULL_HANDLE, 4096, 0), VK_NULL_HANDLE);
    EXPECT_EQ(g_swapChainInfo.imageExtent.width, 800u);
    EXPECT_EQ(g_swapChainInfo.imageExtent.height, 600u);
    EXPECT_EQ(g_swapChainInfo.compositeAlpha, VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR);
    EXPECT_EQ(g_swapChainInfo.preTransform, VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR);
}

TEST(VulkanUtilsTest, SwapChainImagesAreEmptyWhenAQueryFails) {
    ScopedEntryPoint<PFN_vkGetSwapchainImagesKHR> images(vkGetSwapchainImagesKHR,
                                                         [](VkDevice, VkSwapchainKHR, uint32_t* count, VkImage* list) {
                                                             // The count query succeeds with 2 and only the
                                                             // second call, which fetches the images, fails. The
                                                             // helper may have sized its list by then, and must
                                                             // still return an empty one.
                                                             if (list == nullptr) {
                                                                 *count = 2;
                                                                 return VK_SUCCESS;
                                                             }
                                                             return VK_ERROR_DEVICE_LOST;
                                                         });
    qvtest::LogCapture log;
    EXPECT_TRUE(VulkanUtils::GetImagesFromSwapChain(kFakeDevice, VK_NULL_HANDLE).empty());
    EXPECT_TRUE(
        VulkanUtils::CreateImageViewFromSwapChain(kFakeDevice, VK_FORMAT_B8G8R8A8_UNORM, VK_NULL_HANDLE).empty());
    // VK_ERROR_DEVICE_LOST is -4, printed as fffffffc. Two messages are expected, one from each
    // helper, so building the views must not log the same failure a second time.
    EXPECT_EQ(log.Count(kLogLevelError, "Failed to call vkGetSwapchainImagesKHR fffffffc"), 2) << log.Dump();
}

TEST(VulkanUtilsTest, ShaderFromAMissingFileIsRefusedWithoutAVulkanCall) {
    // Static, so that the stub can count without a capture.
    static int modules = 0;
    ScopedEntryPoint<PFN_vkCreateShaderModule> create(
        vkCreateShaderModule,
        [](VkDevice, const VkShaderModuleCreateInfo*, const VkAllocationCallbacks*, VkShaderModule*) {
            ++modules;
            return VK_SUCCESS;
        });
    qvtest::LogCapture log;
    EXPECT_EQ(VulkanUtils::CreateShaderFromFile(kFakeDevice, "/nonexistent/shader.spv"), VK_NULL_HANDLE);
    EXPECT_TRUE(log.Has(kLogLevelError, "Failed to load /nonexistent/shader.spv")) << log.Dump();
    // The file is read first, so a file that cannot be read ends the helper before a module is
    // requested.
    EXPECT_EQ(modules, 0);
}

// On a real device: a vertex buffer whose memory cannot be mapped leaves no buffer and no memory behind.
TEST(VulkanUtilsTest, VertexBufferThatCannotBeFilledIsDestroyed) {
    // Must come before the stubs: its constructor loads the device entry points, and the real
    // functions saved below have to be the loaded ones. Being declared first, it is also destroyed
    // last, after the stubs.
    qvtest::UtilsTestDevice gpu;
    ASSERT_TRUE(gpu.Ok());
    static int buffersDestroyed = 0;
    static int memoriesFreed = 0;
    static PFN_vkDestroyBuffer realDestroyBuffer = vkDestroyBuffer;
    static PFN_vkFreeMemory realFreeMemory = vkFreeMemory;
    // Creation, allocation and binding run on the real device; mapping is the first step made to
    // fail, at a point where both buffer and memory exist.
    ScopedEntryPoint<PFN_vkMapMemory> map(
        vkMapMemory, [](VkDevice, VkDeviceMemory, VkDeviceSize, VkDeviceSize, VkMemoryMapFlags, void**) {
            return VK_ERROR_MEMORY_MAP_FAILED;
        });
    ScopedEntryPoint<PFN_vkDestroyBuffer> destroy(vkDestroyBuffer,
                                                  [](VkDevice device, VkBuffer buffer, const VkAllocationCallbacks* a) {
                                                      ++buffersDestroyed;
                                                      // Passes the call on to the real function, so the
                                                      // buffer is truly released and not just counted. The
                                                      // memory stub does the same.
                                                      realDestroyBuffer(device, buffer, a);
                                                  });
    ScopedEntryPoint<PFN_vkFreeMemory> free(vkFreeMemory,
                                            [](VkDevice device, VkDeviceMemory memory, const VkAllocationCallbacks* a) {
                                                ++memoriesFreed;
                                                realFreeMemory(device, memory, a);
                                            });
    qvtest::LogCapture log;
    const float data[6] = {};
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    EXPECT_FALSE(VulkanUtils::CreateVertexBuffer(gpu.physicalDevice, gpu.device, buffer, memory, data, sizeof data));
    // This message prints the result in decimal: VK_ERROR_MEMORY_MAP_FAILED is -5.
    EXPECT_TRUE(log.Has(kLogLevelError, "Failed to map vulkan memory -5")) << log.Dump();
    EXPECT_EQ(buffersDestroyed, 1);
    EXPECT_EQ(memoriesFreed, 1);
    // The caller's handles are nulled as well, so a cleanup that runs after the failure cannot
    // release them a second time.
    EXPECT_EQ(buffer, VK_NULL_HANDLE);
    EXPECT_EQ(memory, VK_NULL_HANDLE);
}

}  // namespace
