// Surfaces: sizes and formats, refusals that make nothing, one imported image per context of the group over the
// one exported memory (texels written through one context are read through another), copies between surfaces,
// and the exported memory freed after the deferred-deletion delay.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "graphicsdriverinterface/vulkan/VulkanSurfaceResource.h"
#include "graphicsdriverinterface/vulkan/testing/VulkanTestSupport.h"
#include "graphicshelpers/vkruntimeloader/testing/EntryPointStubs.h"
#include "logging/testing/LogCapture.h"
#include "logging/testing/Wait.h"

namespace {

using namespace qv::graphics::DriverInterface;
using qvtest::ScopedEntryPoint;

// 4 x 2 x 3 layers are 24 texels, so the sizes follow from the bytes per texel: 24 for one byte,
// 48 for two and 96 for four, depth included.
TEST(VulkanSurfaceResourceTest, SizeFormatAndAspectFollowTheFormatTable) {
    qvtest::VulkanGroup group;
    ASSERT_TRUE(group.Ok());
    struct Case {
        TextureFormat format;
        uint64_t size;  // of 4 x 2 x 3 layers
        VkFormat vkFormat;
        VkImageAspectFlags aspect;
    };
    const Case cases[] = {
        {TextureFormat::RGBA8, 96, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT},
        {TextureFormat::R8, 24, VK_FORMAT_R8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT},
        {TextureFormat::RG8, 48, VK_FORMAT_R8G8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT},
        {TextureFormat::Depth32F, 96, VK_FORMAT_D32_SFLOAT, VK_IMAGE_ASPECT_DEPTH_BIT},
        {TextureFormat::BGRA8, 96, VK_FORMAT_B8G8R8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT},
        {TextureFormat::SRGBA8, 96, VK_FORMAT_R8G8B8A8_SRGB, VK_IMAGE_ASPECT_COLOR_BIT},
    };
    for (const Case& c : cases) {
        auto surface = group.Surface(4, 2, c.format, 3);
        ASSERT_TRUE(surface) << static_cast<int>(c.format);
        EXPECT_EQ(surface->GetSize(), c.size);
        EXPECT_EQ(surface->GetNativeFormat(), static_cast<uint32_t>(c.vkFormat));
        EXPECT_EQ(surface->GetAspectMask(), c.aspect);
        EXPECT_EQ(surface->GetFormat(), c.format);
        EXPECT_EQ(surface->GetLayers(), 3u);
        EXPECT_GE(surface->GetMemoryFd(), 0);
        // The allocation may be larger than the texels, because the driver adds its own alignment
        // and padding. Only the lower bound holds everywhere.
        EXPECT_GE(surface->GetAllocationSize(), c.size);
        // A surface has a memory descriptor even when it was not made for sharing; the external
        // memory object is absent all the same.
        EXPECT_FALSE(surface->GetExternalMemory());
    }
}

TEST(VulkanSurfaceResourceTest, RefusedSurfacesMakeNoVulkanObject) {
    qvtest::VulkanGroup group;
    ASSERT_TRUE(group.Ok());
    static int imagesMade = 0;
    // Fails each call it counts, so a refusal that came too late would show in the count. The
    // valid surface at the end proves that the stub is reached at all.
    ScopedEntryPoint<PFN_vkCreateImage> counting(
        vkCreateImage, [](VkDevice, const VkImageCreateInfo*, const VkAllocationCallbacks*, VkImage*) {
            ++imagesMade;
            return VK_ERROR_OUT_OF_DEVICE_MEMORY;
        });
    qvtest::LogCapture log;
    for (TextureFormat format : {TextureFormat::I420, TextureFormat::NV12, TextureFormat::Device}) {
        EXPECT_FALSE(group.Surface(4, 2, format));
        EXPECT_TRUE(log.Has(kLogLevelError, "Planar or device format " + std::to_string(static_cast<int>(format)) +
                                                " shouldn't be used to create texture"))
            << log.Dump();
    }
    // A value outside the enumeration gets a message of its own, apart from the known formats that
    // cannot be a single texture.
    EXPECT_FALSE(group.Surface(4, 2, static_cast<TextureFormat>(42)));
    EXPECT_TRUE(log.Has(kLogLevelError, "Unknown texture format 42")) << log.Dump();
    EXPECT_FALSE(group.Surface(0, 2, TextureFormat::RGBA8));
    EXPECT_FALSE(group.Surface(4, 2, TextureFormat::RGBA8, 0));
    // 2^30 x 2 texels of 4 bytes are 2^33 bytes, which 32-bit arithmetic would wrap to 0. The
    // message is the same as for the zero width and the zero layer count above.
    EXPECT_FALSE(group.Surface(1u << 30, 2, TextureFormat::RGBA8));
    EXPECT_EQ(log.CountMentions("Invalid surface size"), 3) << log.Dump();
    // Checked before the valid surface is asked for, as that one does reach the stub and raises
    // the count.
    EXPECT_EQ(imagesMade, 0);
    EXPECT_FALSE(group.Surface(4, 2, TextureFormat::RGBA8));
    // VK_ERROR_OUT_OF_DEVICE_MEMORY is -2, which printed as 32-bit hexadecimal is fffffffe.
    EXPECT_TRUE(log.Has(kLogLevelError, "Failed to call vkCreateImage fffffffe")) << log.Dump();
}

TEST(VulkanSurfaceResourceTest, FailedAllocationDestroysTheImageItMade) {
    qvtest::VulkanGroup group;
    ASSERT_TRUE(group.Ok());
    static int imagesDestroyed = 0;
    static PFN_vkDestroyImage realDestroy = vkDestroyImage;
    // The image has to exist before its memory can be allocated, so failing here leaves a
    // half-made surface that must be undone.
    ScopedEntryPoint<PFN_vkAllocateMemory> failing(
        vkAllocateMemory, [](VkDevice, const VkMemoryAllocateInfo*, const VkAllocationCallbacks*, VkDeviceMemory*) {
            return VK_ERROR_OUT_OF_DEVICE_MEMORY;
        });
    ScopedEntryPoint<PFN_vkDestroyImage> destroy(vkDestroyImage,
                                                 [](VkDevice device, VkImage image, const VkAllocationCallbacks* a) {
                                                     ++imagesDestroyed;
                                                     realDestroy(device, image, a);
                                                 });
    qvtest::LogCapture log;
    EXPECT_FALSE(group.Surface(4, 2, TextureFormat::RGBA8));
    EXPECT_TRUE(log.Has(kLogLevelError, "Failed to call vkAllocateMemory fffffffe")) << log.Dump();
    // Exactly one: 0 would mean that the image leaked, 2 that it was destroyed twice or that more
    // images were made after the failure.
    EXPECT_EQ(imagesDestroyed, 1);
}

TEST(VulkanSurfaceResourceTest, EveryContextOfTheGroupHasItsOwnImageOverTheOneMemory) {
    qvtest::VulkanGroup group(2);
    ASSERT_TRUE(group.Ok());
    auto surface = group.Surface(6, 3, TextureFormat::RGBA8);
    ASSERT_TRUE(surface);
    const VkImage first = surface->GetVkImage(group.Context(0));
    const VkImage second = surface->GetVkImage(group.Context(1));
    EXPECT_NE(first, VK_NULL_HANDLE);
    EXPECT_NE(second, VK_NULL_HANDLE);
    EXPECT_NE(first, second);
    // The calling thread's current context picks the image.
    EXPECT_EQ(surface->GetNativeHandle(), reinterpret_cast<uint64_t>(first));
    ASSERT_TRUE(group.Context(1)->MakeCurrent());
    EXPECT_EQ(surface->GetNativeHandle(), reinterpret_cast<uint64_t>(second));
    // A thread without a current context gets the creating context's imported image.
    uint64_t elsewhere = 0;
    // The current context belongs to a thread, so Context(1), current on the test's thread, does
    // not count here. The join comes before the read, so plain uint64_t is enough for the result.
    std::thread other([&] { elsewhere = surface->GetNativeHandle(); });
    other.join();
    EXPECT_EQ(elsewhere, reinterpret_cast<uint64_t>(first));

    // A context joining later gets its import; one that leaves, loses it.
    auto third = std::dynamic_pointer_cast<VulkanRenderDeviceContext>(group.Context(0)->CreateSharedContext());
    ASSERT_TRUE(third);
    EXPECT_NE(surface->GetVkImage(third), VK_NULL_HANDLE);
    (void)third->Release();
    // The test still holds the context object; it is Release that takes the context out of the
    // group and its image with it, not the last reference.
    EXPECT_EQ(surface->GetVkImage(third), VK_NULL_HANDLE);
}

TEST(VulkanSurfaceResourceTest, TexelsWrittenThroughOneContextAreReadThroughTheOther) {
    qvtest::VulkanGroup group(2);
    ASSERT_TRUE(group.Ok());
    auto surface = group.Surface(37, 5, TextureFormat::RGBA8, 2);
    ASSERT_TRUE(surface);
    const std::vector<uint8_t> texels = qvtest::Pattern(surface->GetSize(), 3);
    auto upload = group.Context(0)->CreateTextureUploadTask();
    ASSERT_TRUE(upload->Upload(surface, texels.data(), TextureFormat::RGBA8));

    // Each task is used with its own context current. The test calls no Flush between the upload
    // and this download, so the texels have to arrive without one.
    ASSERT_TRUE(group.Context(1)->MakeCurrent());
    auto download = group.Context(1)->CreateTextureDownloadTask();
    std::vector<uint8_t> read(surface->GetSize());
    ASSERT_TRUE(download->Download(surface, read.data(), TextureFormat::RGBA8));
    EXPECT_EQ(read, texels);
    (void)download->Release();
    // The upload task belongs to the first context, so that context is made current again before
    // the task is released.
    ASSERT_TRUE(group.Context(0)->MakeCurrent());
    (void)upload->Release();
}

TEST(VulkanSurfaceResourceTest, CopyFromCopiesTheRegionWithTheNextFlush) {
    qvtest::VulkanGroup group(2);
    ASSERT_TRUE(group.Ok());
    auto source = group.Surface(8, 6, TextureFormat::RG8, 2);
    auto destination = group.Surface(5, 4, TextureFormat::RG8, 3, 1);  // made in the other context
    ASSERT_TRUE(source && destination);
    const std::vector<uint8_t> sourceTexels = qvtest::Pattern(source->GetSize(), 1);
    // Filled with another pattern than the source, so that texels outside the copied region prove
    // that they were left alone.
    const std::vector<uint8_t> destinationTexels = qvtest::Pattern(destination->GetSize(), 100);
    auto upload = group.Context(0)->CreateTextureUploadTask();
    ASSERT_TRUE(upload->Upload(source, sourceTexels.data(), TextureFormat::RG8));
    ASSERT_TRUE(upload->Upload(destination, destinationTexels.data(), TextureFormat::RG8));

    // Layer 1, (2, 1) to (4, 4) of the source into layer 2 at (1, 0) of the destination.
    ASSERT_TRUE(destination->CopyFrom(source, 2, 1, 1, 1, 0, 2, 3, 3, 1));
    // CopyFrom takes the source x, y and layer, then the destination x, y and layer, then width,
    // height and layer count. It records into the current context, and this Flush submits the
    // copy.
    ASSERT_TRUE(group.Context(0)->Flush(nullptr, {}));
    auto download = group.Context(0)->CreateTextureDownloadTask();
    std::vector<uint8_t> read(destination->GetSize());
    ASSERT_TRUE(download->Download(destination, read.data(), TextureFormat::RG8));

    std::vector<uint8_t> expected = destinationTexels;
    // Byte offset of a texel in tightly packed data, layer by layer and row by row, at 2 bytes a
    // texel. The first copied texel is read at ((1 * 6 + 1) * 8 + 2) * 2 = 116 and written at ((2
    // * 4 + 0) * 5 + 1) * 2 = 82.
    const auto at = [](uint32_t width, uint32_t height, uint32_t x, uint32_t y, uint32_t layer) {
        return ((layer * height + y) * width + x) * 2;
    };
    for (uint32_t y = 0; y < 3; ++y) {
        for (uint32_t x = 0; x < 3; ++x) {
            for (uint32_t c = 0; c < 2; ++c) {
                expected[at(5, 4, 1 + x, y, 2) + c] = sourceTexels[at(8, 6, 2 + x, 1 + y, 1) + c];
            }
        }
    }
    EXPECT_EQ(read, expected);
    (void)upload->Release();
    (void)download->Release();
}

// Every barrier leaves an image from the layout it was left in: a copy's source written by an upload is not
// transitioned from "undefined" (which may discard its texels on drivers that keep layouts).
std::vector<std::pair<VkImage, VkImageLayout>> g_transitions;
PFN_vkCmdPipelineBarrier g_realBarrier = nullptr;
// Notes image barriers in the order they are recorded and passes the call on whole, so the
// commands still work and the layouts stay true. Memory and buffer barriers are forwarded but not
// noted.
void VKAPI_CALL RecordingBarrier(VkCommandBuffer commandBuffer, VkPipelineStageFlags sourceStages,
                                 VkPipelineStageFlags destinationStages, VkDependencyFlags flags, uint32_t memoryCount,
                                 const VkMemoryBarrier* memory, uint32_t bufferCount,
                                 const VkBufferMemoryBarrier* buffers, uint32_t imageCount,
                                 const VkImageMemoryBarrier* images) {
    for (uint32_t i = 0; i < imageCount; ++i) {
        g_transitions.emplace_back(images[i].image, images[i].oldLayout);
    }
    g_realBarrier(commandBuffer, sourceStages, destinationStages, flags, memoryCount, memory, bufferCount, buffers,
                  imageCount, images);
}

TEST(VulkanSurfaceResourceTest, ImagesAreTransitionedFromTheLayoutTheyWereLeftIn) {
    qvtest::VulkanGroup group;
    ASSERT_TRUE(group.Ok());
    auto source = group.Surface(8, 8, TextureFormat::RGBA8);
    auto destination = group.Surface(8, 8, TextureFormat::RGBA8);
    ASSERT_TRUE(source && destination);
    const VkImage sourceImage = source->GetVkImage(group.Context());
    const VkImage destinationImage = destination->GetVkImage(group.Context());
    // Drops what an earlier run may have left. The pointer to the real function is taken next,
    // before the stub replaces it, or RecordingBarrier would call itself.
    g_transitions.clear();
    g_realBarrier = vkCmdPipelineBarrier;
    ScopedEntryPoint<PFN_vkCmdPipelineBarrier> recording(vkCmdPipelineBarrier, RecordingBarrier);
    const std::vector<uint8_t> texels = qvtest::Pattern(source->GetSize(), 9);
    auto upload = group.Context()->CreateTextureUploadTask();
    auto download = group.Context()->CreateTextureDownloadTask();
    ASSERT_TRUE(upload->Upload(source, texels.data(), TextureFormat::RGBA8));
    ASSERT_TRUE(destination->CopyFrom(source, 0, 0, 0, 0, 0, 0, 8, 8, 1));
    std::vector<uint8_t> read(destination->GetSize());
    ASSERT_TRUE(download->Download(destination, read.data(), TextureFormat::RGBA8));
    ASSERT_TRUE(download->Download(source, read.data(), TextureFormat::RGBA8));
    const std::vector<std::pair<VkImage, VkImageLayout>> expected{
        {sourceImage, VK_IMAGE_LAYOUT_UNDEFINED},                  // upload: never used before
        {sourceImage, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL},       // copy source, as the upload left it
        {destinationImage, VK_IMAGE_LAYOUT_UNDEFINED},             // copy destination, never used before
        {destinationImage, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL},  // download, as the copy left it
        {sourceImage, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL},       // download, as the copy left it
    };
    // Compared whole and in order, so an extra barrier fails the test just as a missing one does:
    // one for the upload, two for the copy and one for each download.
    EXPECT_EQ(g_transitions, expected);
    (void)upload->Release();
    (void)download->Release();
}

TEST(VulkanSurfaceResourceTest, CopyFromRefusesWhatItCannotCopy) {
    qvtest::VulkanGroup group;
    qvtest::VulkanGroup otherGroup;
    ASSERT_TRUE(group.Ok() && otherGroup.Ok());
    ASSERT_TRUE(group.Context()->MakeCurrent());
    auto surface = group.Surface(8, 8, TextureFormat::RGBA8, 2);
    auto depth = group.Surface(8, 8, TextureFormat::Depth32F);
    auto foreign = otherGroup.Surface(8, 8, TextureFormat::RGBA8);
    ASSERT_TRUE(surface && depth && foreign);
    qvtest::LogCapture log;
    EXPECT_FALSE(surface->CopyFrom(nullptr, 0, 0, 0, 0, 0, 0, 1, 1, 1));
    EXPECT_FALSE(surface->CopyFrom(foreign, 0, 0, 0, 0, 0, 0, 1, 1, 1));
    // A null source and one from another group are refused with the same message, hence two.
    EXPECT_EQ(log.Count(kLogLevelError, "Invalid source surface"), 2) << log.Dump();
    // The region starts at x = 4 and is 5 wide, so it ends at 9 on a surface 8 wide.
    EXPECT_FALSE(surface->CopyFrom(surface, 0, 0, 0, 4, 4, 1, 5, 4, 1));  // past the right edge
    // Layer 1 plus 2 layers ends at 3, and the surface has 2.
    EXPECT_FALSE(surface->CopyFrom(surface, 0, 0, 0, 0, 0, 1, 4, 4, 2));  // past the last layer
    // Source (0, 0) to (4, 4) and destination (2, 2) to (6, 6) lie on the same layer and share the
    // square from (2, 2) to (4, 4).
    EXPECT_FALSE(surface->CopyFrom(surface, 0, 0, 0, 2, 2, 0, 4, 4, 1));  // overlapping itself
    EXPECT_FALSE(surface->CopyFrom(depth, 0, 0, 0, 0, 0, 0, 4, 4, 1));    // depth into colour
    EXPECT_EQ(log.CountMentions("Invalid copy region"), 4) << log.Dump();
    // Starts as true, so that the false expected below can only come from the call. The copy
    // itself is valid, as the same one succeeds further down; the new thread merely has no current
    // context to record into.
    bool copiedElsewhere = true;
    std::thread other([&] { copiedElsewhere = surface->CopyFrom(surface, 0, 0, 0, 4, 4, 0, 4, 4, 1); });
    other.join();
    EXPECT_FALSE(copiedElsewhere);
    EXPECT_TRUE(log.Has(kLogLevelError, "Failed to get the current context")) << log.Dump();
    // Within one surface, regions apart.
    EXPECT_TRUE(surface->CopyFrom(surface, 0, 0, 0, 4, 4, 0, 4, 4, 1));
    EXPECT_TRUE(group.Context()->Flush(nullptr, {}));
}

TEST(VulkanSurfaceResourceTest, ReleasedSurfaceMemoryIsFreedAfterTheDelay) {
    qvtest::VulkanGroup group(2);
    ASSERT_TRUE(group.Ok());
    static std::vector<VkDeviceMemory> freed;
    // Guards the list because the delayed free may come from another thread than the one that
    // reads the count.
    static std::mutex freedMutex;
    static PFN_vkFreeMemory realFree = vkFreeMemory;
    ScopedEntryPoint<PFN_vkFreeMemory> recording(
        vkFreeMemory, [](VkDevice device, VkDeviceMemory memory, const VkAllocationCallbacks* a) {
            {
                // The lock covers just the list and is let go before the real vkFreeMemory, so a
                // slow driver call does not hold up count().
                std::lock_guard lock(freedMutex);
                freed.push_back(memory);
            }
            realFree(device, memory, a);
        });
    const auto count = [] {
        std::lock_guard lock(freedMutex);
        return freed.size();
    };
    auto surface = group.Context()->CreateSurfaceResource(16, 16, TextureFormat::RGBA8, 1);
    ASSERT_TRUE(surface);
    // Taken before Release, so the time measured can only be longer than the true wait. A free
    // that keeps to the delay therefore never fails the lower bound below.
    const auto released = std::chrono::steady_clock::now();
    EXPECT_TRUE(surface->Release());
    // The two imports go at once; the exported memory no sooner than the delay (read before the clock, so that a
    // slow machine cannot make the check wrong).
    const size_t freedAtOnce = count();
    // Past 500 ms the delayed free may already have run, and the count read above could rightly be
    // 3. The check is then skipped.
    if (std::chrono::steady_clock::now() - released < std::chrono::milliseconds(500)) {
        // One import for each of the two contexts. The third free, waited for below, is that of
        // the exported memory.
        EXPECT_EQ(freedAtOnce, 2u);
    }
    // Ends as soon as the third free is seen. The 30 seconds only limit how long a failing run
    // takes.
    ASSERT_TRUE(qvtest::WaitFor([&] { return count() == 3; }, std::chrono::seconds(30)));
    EXPECT_GE(std::chrono::steady_clock::now() - released, std::chrono::milliseconds(500));
    // A second Release succeeds and frees nothing more, so the count stays at 3.
    EXPECT_TRUE(surface->Release());
    EXPECT_EQ(count(), 3u);
}

}  // namespace
