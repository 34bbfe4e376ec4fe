// The texture tasks: uploads read back exactly through downloads for every surface format at odd sizes and with
// layers, a larger surface after a smaller one (the staging buffer grows), clears, and the failures: no current
// context, a fence that cannot be waited for (no stale data), a task released and run again.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graphicsdriverinterface/vulkan/VulkanTextureTasks.h"
#include "graphicsdriverinterface/vulkan/testing/VulkanTestSupport.h"
#include "graphicshelpers/vkruntimeloader/testing/EntryPointStubs.h"
#include "logging/testing/LogCapture.h"

namespace {

using namespace qv::graphics::DriverInterface;
using qvtest::ScopedEntryPoint;

// Texels of a surface: a byte pattern, or depths within [0, 1] for Depth32F.
std::vector<uint8_t> TexelsFor(const SurfaceResource& surface, uint8_t seed) {
    // The base pattern also fixes the length, one byte per byte of the surface, so the depth
    // branch below only overwrites contents.
    std::vector<uint8_t> texels = qvtest::Pattern(surface.GetSize(), seed);
    // Raw pattern bytes read as floats could be NaN or lie outside the depth range, so an exact
    // comparison after the round trip would prove nothing.
    if (surface.GetFormat() == TextureFormat::Depth32F) {
        for (size_t i = 0; i + 4 <= texels.size(); i += 4) {
            // The texel index times 37 plus the seed is wrapped to 0..999 and scaled to 0..1. With
            // seed 1, texel 0 gives 1/999 and texel 1 gives 38/999, so neighbouring texels differ.
            const float depth = static_cast<float>((i / 4 * 37 + seed) % 1000) / 999.0f;
            std::memcpy(&texels[i], &depth, sizeof depth);
        }
    }
    return texels;
}

// One case of the parameterised test. The suite below fills it by position, so the order of the
// fields matters.
struct Shape {
    TextureFormat format;
    uint32_t width;
    uint32_t height;
    uint32_t layers;
};

class UploadDownload : public ::testing::TestWithParam<Shape> {};

// The same two tasks serve both rounds, so the second also covers a task that is run again. Its
// texels come from another seed: the first depth is 1/999 and then 2/999, so leftovers of round
// one would show.
TEST_P(UploadDownload, TexelsComeBackExactly) {
    const Shape shape = GetParam();
    qvtest::VulkanGroup group;
    ASSERT_TRUE(group.Ok());
    auto surface = group.Surface(shape.width, shape.height, shape.format, shape.layers);
    ASSERT_TRUE(surface);
    auto upload = group.Context()->CreateTextureUploadTask();
    auto download = group.Context()->CreateTextureDownloadTask();
    qvtest::LogCapture log;
    for (uint8_t seed : {uint8_t{1}, uint8_t{2}}) {
        const std::vector<uint8_t> texels = TexelsFor(*surface, seed);
        ASSERT_TRUE(upload->Upload(surface, texels.data(), shape.format)) << log.Dump();
        // One byte past the surface's size stays untouched.
        std::vector<uint8_t> read(surface->GetSize() + 1, 0xA5);
        ASSERT_TRUE(download->Download(surface, read.data(), shape.format)) << log.Dump();
        EXPECT_EQ(read.back(), 0xA5);
        // The guard byte has to go before the comparison, because vectors of different lengths are
        // never equal.
        read.pop_back();
        EXPECT_EQ(read, texels) << "seed " << int(seed);
    }
    // Warnings count as failures too, so a round trip that works but complains does not pass.
    EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelWarning), 0) << log.Dump();
    EXPECT_TRUE(upload->Release());
    EXPECT_TRUE(download->Release());
}

// Odd widths give rows that do not end on a four-byte boundary: 37 R8 texels take 37 bytes and 33
// RG8 texels take 66. Padding or a wrong row pitch would shift the later rows.
INSTANTIATE_TEST_SUITE_P(Formats, UploadDownload,
                         ::testing::Values(Shape{TextureFormat::RGBA8, 4, 2, 1}, Shape{TextureFormat::R8, 37, 5, 1},
                                           Shape{TextureFormat::RG8, 33, 17, 1}, Shape{TextureFormat::RGBA8, 41, 30, 3},
                                           Shape{TextureFormat::BGRA8, 13, 7, 2},
                                           Shape{TextureFormat::SRGBA8, 9, 11, 1},
                                           Shape{TextureFormat::Depth32F, 7, 3, 1}),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                             // Googletest needs unique names of letters, digits and underscores.
                             // The size tells the two RGBA8 cases apart, as their names end in
                             // _4x2x1 and _41x30x3.
                             return std::string(TextureFormatName(info.param.format)) + "_" +
                                    std::to_string(info.param.width) + "x" + std::to_string(info.param.height) + "x" +
                                    std::to_string(info.param.layers);
                         });

// vkCreateBuffer records the sizes of the staging buffers it makes.
std::vector<VkDeviceSize> g_bufferSizes;
// Has to be saved before the entry point is replaced; afterwards vkCreateBuffer leads to the
// recorder, which would call itself.
PFN_vkCreateBuffer g_realCreateBuffer = nullptr;
VkResult VKAPI_CALL RecordingCreateBuffer(VkDevice device, const VkBufferCreateInfo* info,
                                          const VkAllocationCallbacks* allocator, VkBuffer* buffer) {
    // Recorded ahead of the real call, so a creation that fails is listed as well.
    g_bufferSizes.push_back(info->size);
    return g_realCreateBuffer(device, info, allocator, buffer);
}

TEST(VulkanTextureTasksTest, StagingBufferIsKeptAndGrowsForALargerSurface) {
    qvtest::VulkanGroup group;
    ASSERT_TRUE(group.Ok());
    // The list is global to the process, so sizes from an earlier run must not stay in it.
    g_bufferSizes.clear();
    g_realCreateBuffer = vkCreateBuffer;
    // In place before the surfaces are made, so the exact list expected below also requires that
    // making a surface creates no buffer.
    ScopedEntryPoint<PFN_vkCreateBuffer> recording(vkCreateBuffer, RecordingCreateBuffer);
    auto small = group.Surface(4, 2, TextureFormat::RGBA8);
    auto same = group.Surface(2, 4, TextureFormat::RGBA8);
    auto large = group.Surface(129, 65, TextureFormat::RGBA8, 2);
    ASSERT_TRUE(small && same && large);
    auto upload = group.Context()->CreateTextureUploadTask();
    auto download = group.Context()->CreateTextureDownloadTask();
    // Upload runs before download in each pass. Pass one adds 32 and 32, pass two fits and adds
    // nothing, pass three adds 129 x 65 x 4 x 2 = 67080 twice, and pass four reuses the larger
    // buffers.
    for (const auto& surface : {small, same, large, small}) {
        const std::vector<uint8_t> texels =
            qvtest::Pattern(surface->GetSize(), static_cast<uint8_t>(surface->GetWidth()));
        std::vector<uint8_t> read(surface->GetSize());
        ASSERT_TRUE(upload->Upload(surface, texels.data(), TextureFormat::RGBA8));
        ASSERT_TRUE(download->Download(surface, read.data(), TextureFormat::RGBA8));
        EXPECT_EQ(read, texels) << surface->GetWidth();
    }
    // One staging buffer per task for the 32-byte surfaces, one larger one each for the large surface, kept for
    // the small one after it.
    EXPECT_EQ(g_bufferSizes, (std::vector<VkDeviceSize>{32, 32, large->GetSize(), large->GetSize()}));

    // Released, the next run makes a new one.
    EXPECT_TRUE(download->Release());
    // Only the download task was released, so its new buffer is the fifth entry; the size is
    // checked here, not the texels.
    std::vector<uint8_t> read(small->GetSize());
    ASSERT_TRUE(download->Download(small, read.data(), TextureFormat::RGBA8));
    EXPECT_EQ(g_bufferSizes.size(), 5u);
    (void)upload->Release();
    (void)download->Release();
}

TEST(VulkanTextureTasksTest, DownloadWhoseFenceCannotBeWaitedForFailsAndWritesNothing) {
    qvtest::VulkanGroup group;
    ASSERT_TRUE(group.Ok());
    auto surface = group.Surface(8, 8, TextureFormat::R8);
    ASSERT_TRUE(surface);
    auto download = group.Context()->CreateTextureDownloadTask();
    // A known fill, so that any other value copied into the caller's memory would show after the
    // failure.
    std::vector<uint8_t> read(surface->GetSize(), 0x5A);
    {
        // A lambda converts to a plain function pointer only without captures, so the state it
        // uses is static. The real pointer is taken before the replacement below.
        static PFN_vkWaitForFences realWait = vkWaitForFences;
        static int calls = 0;
        // The fence's wait fails; later waits (the ring, the fence's release) reach the driver.
        ScopedEntryPoint<PFN_vkWaitForFences> failing(
            vkWaitForFences,
            [](VkDevice device, uint32_t count, const VkFence* fences, VkBool32 all, uint64_t timeout) {
                return ++calls == 1 ? VK_ERROR_DEVICE_LOST : realWait(device, count, fences, all, timeout);
            });
        qvtest::LogCapture log;
        EXPECT_FALSE(download->Download(surface, read.data(), TextureFormat::R8));
        // VK_ERROR_DEVICE_LOST is -4, which printed as 32-bit hexadecimal is fffffffc.
        EXPECT_TRUE(log.Has(kLogLevelError, "Failed to call vkWaitForFences fffffffc")) << log.Dump();
    }
    // The block above has ended, so the real wait is back before the task is released.
    EXPECT_EQ(read, std::vector<uint8_t>(surface->GetSize(), 0x5A));
    (void)download->Release();
}

TEST(VulkanTextureTasksTest, ClearFillsEveryLayerWithTheColour) {
    qvtest::VulkanGroup group;
    ASSERT_TRUE(group.Ok());
    auto surface = group.Surface(5, 3, TextureFormat::RGBA8, 2);
    ASSERT_TRUE(surface);
    auto clear = group.Context()->CreateTextureClearTask();
    ASSERT_TRUE(clear->Clear(surface, 1.0f, 0.5f, 0.0f, 0.25f));
    ASSERT_TRUE(group.Context()->Flush(nullptr, {}));
    auto download = group.Context()->CreateTextureDownloadTask();
    std::vector<uint8_t> read(surface->GetSize());
    ASSERT_TRUE(download->Download(surface, read.data(), TextureFormat::RGBA8));
    // The buffer holds both layers, 5 x 3 x 4 x 2 = 120 bytes, so the loop checks 30 texels and a
    // clear of the first layer alone would fail.
    for (size_t i = 0; i < read.size(); i += 4) {
        EXPECT_EQ(read[i], 255);
        // 0.5 x 255 is 127.5, which may round either way, hence the tolerance of one; 0.25 x 255
        // is 63.75, close to the 64 expected for alpha.
        EXPECT_NEAR(read[i + 1], 128, 1);
        EXPECT_EQ(read[i + 2], 0);
        EXPECT_NEAR(read[i + 3], 64, 1);
    }
    EXPECT_TRUE(clear->Release());
    (void)download->Release();
}

TEST(VulkanTextureTasksTest, TasksNeedACurrentContextAndASurfaceOfTheGroup) {
    qvtest::VulkanGroup group;
    qvtest::VulkanGroup otherGroup;
    ASSERT_TRUE(group.Ok() && otherGroup.Ok());
    // The current context belongs to a thread: it is set here for the test's own thread, while the
    // thread started below has none.
    ASSERT_TRUE(group.Context()->MakeCurrent());
    auto surface = group.Surface(4, 4, TextureFormat::RGBA8);
    auto depth = group.Surface(4, 4, TextureFormat::Depth32F);
    auto foreign = otherGroup.Surface(4, 4, TextureFormat::RGBA8);
    ASSERT_TRUE(surface && depth && foreign);
    auto clear = group.Context()->CreateTextureClearTask();
    auto upload = group.Context()->CreateTextureUploadTask();
    auto download = group.Context()->CreateTextureDownloadTask();
    std::vector<uint8_t> texels(surface->GetSize());
    qvtest::LogCapture log;
    bool anySucceeded = false;
    std::thread other([&] {
        // The chain goes on only while the calls return false, so all three tasks are tried just
        // when each one fails; the count of three errors confirms it.
        anySucceeded = clear->Clear(surface, 0, 0, 0, 1) ||
                       upload->Upload(surface, texels.data(), TextureFormat::RGBA8) ||
                       download->Download(surface, texels.data(), TextureFormat::RGBA8);
    });
    // The join must come before the flag is read, since the other thread writes it by reference.
    other.join();
    EXPECT_FALSE(anySucceeded);
    EXPECT_EQ(log.Count(kLogLevelError, "Failed to get the current context"), 3) << log.Dump();
    // Back on the thread with the context, so these calls get past that check and fail on the
    // surface instead: two from the other group and one null.
    EXPECT_FALSE(clear->Clear(foreign, 0, 0, 0, 1));
    EXPECT_FALSE(upload->Upload(foreign, texels.data(), TextureFormat::RGBA8));
    EXPECT_FALSE(download->Download(nullptr, texels.data(), TextureFormat::RGBA8));
    EXPECT_EQ(log.Count(kLogLevelError, "Invalid surface"), 3) << log.Dump();
    // This surface does belong to the group; it is refused for its depth format, with a message of
    // its own.
    EXPECT_FALSE(clear->Clear(depth, 0, 0, 0, 1));
    EXPECT_TRUE(log.Mentions("Only colour surfaces are cleared")) << log.Dump();
    // A task that never ran has nothing to release.
    EXPECT_TRUE(upload->Release());
    EXPECT_TRUE(download->Release());
}

}  // namespace
