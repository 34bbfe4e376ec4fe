// The shared Vulkan conversion base: its format table, its refusals (no fragment module, no pipeline for a depth
// target, no binding beyond the layout), and its caches: descriptors written only when a view changes (each changed
// binding, whichever it is), and a target record rebuilt when its handle comes back with another extent.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "codec/vulkan/ConverterShaderModules.h"
#include "codec/vulkan/FormatConverterGPUVulkan.h"
#include "codec/vulkan/tests/VulkanConverterFixture.h"
#include "graphicshelpers/vkruntimeloader/testing/EntryPointStubs.h"
#include "logging/testing/LogCapture.h"

namespace {

using qv::codec::FormatConverterGPUVulkan;
using qv::graphics::DriverInterface::TextureFormat;
using qvtest::ScopedEntryPoint;

int32_t Number(TextureFormat format) {
    return static_cast<int32_t>(format);
}

uint32_t g_descriptorWrites = 0;
PFN_vkUpdateDescriptorSets g_realUpdateDescriptorSets = nullptr;
void VKAPI_CALL CountingUpdateDescriptorSets(VkDevice device, uint32_t writeCount, const VkWriteDescriptorSet* writes,
                                             uint32_t copyCount, const VkCopyDescriptorSet* copies) {
    g_descriptorWrites += writeCount;
    g_realUpdateDescriptorSets(device, writeCount, writes, copyCount, copies);
}

class ConversionBase : public qvtest::VulkanConverterFixture {
protected:
    VkImage Image(const Surface& surface) const { return reinterpret_cast<VkImage>(surface->GetNativeHandle()); }

    // A one-channel plane of a constant value.
    Surface Plane(uint32_t width, uint32_t height, uint8_t value) {
        const std::vector<uint8_t> texels(size_t{width} * height, value);
        return Upload(width, height, TextureFormat::R8, texels.data());
    }

    // Records one draw of the converter into the target at its full size and reads the target back.
    std::vector<uint8_t> DrawInto(FormatConverterGPUVulkan& converter, const Surface& target) {
        converter.SetRenderSize(target->GetWidth(), target->GetHeight());
        EXPECT_TRUE(converter.SetRenderTarget(Image(target), Number(target->GetFormat())));
        EXPECT_TRUE(converter.Draw());
        target->SetVkImageLayout(group_.Context(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        return Download(target);
    }
};

TEST(ConversionBaseFormats, DriverFormatsMapToVulkanFormats) {
    struct Row {
        int32_t format;
        VkFormat expected;
    };
    for (const Row& row :
         {Row{0, VK_FORMAT_R8G8B8A8_UNORM}, Row{1, VK_FORMAT_R8_UNORM}, Row{2, VK_FORMAT_R8G8_UNORM},
          Row{3, VK_FORMAT_D32_SFLOAT}, Row{4, VK_FORMAT_R8G8B8A8_UNORM}, Row{5, VK_FORMAT_R8G8B8A8_SRGB}}) {
        EXPECT_EQ(FormatConverterGPUVulkan::GetVkFormat(row.format), row.expected) << row.format;
    }
    for (const int32_t unknown : {6, 7, 8, -1}) {
        qvtest::LogCapture log;
        EXPECT_EQ(FormatConverterGPUVulkan::GetVkFormat(unknown), VK_FORMAT_UNDEFINED);
        EXPECT_TRUE(log.Has(kLogLevelError, "Unknow format for converter " + std::to_string(unknown))) << log.Dump();
    }
}

TEST(ConversionBaseDeathTest, RefusesAContextThatIsNotVulkan) {
    EXPECT_DEATH(FormatConverterGPUVulkan converter(nullptr), "Miss used context type!");
}

TEST_F(ConversionBase, WithoutAFragmentModuleNothingIsMadeOrDrawn) {
    FormatConverterGPUVulkan converter(context_);
    qvtest::LogCapture log;
    EXPECT_FALSE(converter.InitGfx());
    EXPECT_TRUE(log.Has(kLogLevelError, "Fragment shader is not set")) << log.Dump();
    EXPECT_FALSE(converter.IsInitialized());
    const Surface target = Make(4, 4, TextureFormat::R8);
    EXPECT_FALSE(converter.SetRenderTarget(Image(target), Number(TextureFormat::R8)));
    EXPECT_FALSE(converter.Draw());
}

TEST_F(ConversionBase, RefusesTargetsWithoutPipelineAndBindingsBeyondTheLayout) {
    FormatConverterGPUVulkan converter(context_);
    converter.SetFragmentModule(qv::codec::shaders::DEPTHToYUV());
    ASSERT_TRUE(converter.InitGfx());
    const Surface depth = Make(4, 4, TextureFormat::Depth32F);
    converter.SetRenderSize(4, 4);
    qvtest::LogCapture log;
    EXPECT_FALSE(converter.SetRenderTarget(Image(depth), Number(TextureFormat::Depth32F)));
    EXPECT_TRUE(log.Has(kLogLevelError, "No pipeline for target format 3")) << log.Dump();
    EXPECT_FALSE(converter.Draw());
    EXPECT_FALSE(converter.SetInputTexture(0, Image(depth), Number(TextureFormat::Depth32F)));
    EXPECT_FALSE(converter.SetInputTexture(4, Image(depth), Number(TextureFormat::Depth32F)));
}

// Converting again with the same images writes no descriptor; a new image at any one binding writes that binding
// alone, and the draw samples it.
TEST_F(ConversionBase, DescriptorsAreWrittenForEachChangedBindingOnly) {
    ScopedEntryPoint<PFN_vkUpdateDescriptorSets> counting(vkUpdateDescriptorSets, CountingUpdateDescriptorSets);
    g_realUpdateDescriptorSets = counting.Original();
    FormatConverterGPUVulkan converter(context_);
    converter.SetFragmentModule(qv::codec::shaders::I420ToRGBA());
    ASSERT_TRUE(converter.InitGfx());
    const Surface y = Plane(4, 4, 128);
    const Surface u = Plane(2, 2, 128);
    const Surface v = Plane(2, 2, 128);
    const Surface redderV = Plane(2, 2, 255);
    const Surface target = Make(4, 4, TextureFormat::SRGBA8);
    const int32_t r8 = Number(TextureFormat::R8);

    g_descriptorWrites = 0;
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_TRUE(converter.SetInputTexture(1, Image(y), r8));
        ASSERT_TRUE(converter.SetInputTexture(2, Image(u), r8));
        ASSERT_TRUE(converter.SetInputTexture(3, Image(v), r8));
        const std::vector<uint8_t> grey = DrawInto(converter, target);
        EXPECT_EQ(g_descriptorWrites, 3u) << "pass " << pass;
        // Neutral chroma: y = 128 / 255 on every channel, through the sRGB target's encoding.
        EXPECT_NEAR(grey[0], 128, 1);
        EXPECT_NEAR(grey[2], 128, 1);
    }

    // Only the V plane changes: one write, at binding 3; red rises, blue stays.
    ASSERT_TRUE(converter.SetInputTexture(1, Image(y), r8));
    ASSERT_TRUE(converter.SetInputTexture(2, Image(u), r8));
    ASSERT_TRUE(converter.SetInputTexture(3, Image(redderV), r8));
    const std::vector<uint8_t> redder = DrawInto(converter, target);
    EXPECT_EQ(g_descriptorWrites, 4u);
    EXPECT_EQ(redder[0], 255);
    EXPECT_NEAR(redder[2], 128, 1);
}

// A target handle that comes back with another extent (as the handle of a destroyed image comes back for the next
// image) gets a framebuffer of that extent, so the whole of it is drawn.
TEST_F(ConversionBase, ATargetSeenAgainWithAnotherExtentGetsANewFramebuffer) {
    FormatConverterGPUVulkan converter(context_);
    converter.SetFragmentModule(qv::codec::shaders::RGBAToYUV());
    ASSERT_TRUE(converter.InitGfx());
    const std::vector<uint8_t> white(64 * 64 * 4, 255);
    const Surface source = Upload(64, 64, TextureFormat::RGBA8, white.data());
    ASSERT_TRUE(converter.SetInputTexture(1, Image(source), Number(TextureFormat::RGBA8)));
    converter.SetPushValue(0);
    const Surface target = Plane(64, 64, 0);

    converter.SetRenderSize(16, 16);
    ASSERT_TRUE(converter.SetRenderTarget(Image(target), Number(TextureFormat::R8)));
    ASSERT_TRUE(converter.Draw());
    target->SetVkImageLayout(group_.Context(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    const std::vector<uint8_t> corner = Download(target);
    EXPECT_EQ(corner[15 * 64 + 15], 255);
    EXPECT_EQ(corner[16 * 64 + 16], 0);

    EXPECT_EQ(DrawInto(converter, target), std::vector<uint8_t>(64 * 64, 255));
}

}  // namespace
