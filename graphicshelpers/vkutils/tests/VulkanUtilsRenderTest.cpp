// The helpers build what a format converter draws with (vertex buffer, descriptor set layout and set, pipeline
// layout with a push constant, sampler, render pass, framebuffer and pipeline) from SPIR-V compiled at build time,
// and a frame drawn with them has the expected texels.
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graphicshelpers/vkutils/VulkanUtils.h"
#include "graphicshelpers/vkutils/tests/UtilsTestDevice.h"
#include "logging/testing/LogCapture.h"
#include "spirv/tinted_texture.frag.spv.h"
#include "spirv/tinted_texture.vert.spv.h"

namespace {

namespace VulkanUtils = qv::VulkanUtils;

// Side of the square target in texels. It also serves as the fixed pipeline size, so the fixed
// viewport and the dynamic one cover the same 8x8 area.
constexpr uint32_t kTargetSize = 8;
constexpr VkFormat kFormat = VK_FORMAT_R8G8B8A8_UNORM;

// An image with memory of its own, in the first memory type that allows it.
struct TestImage {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
};

// Makes a single-level, single-layer optimal-tiling image of kFormat. There is no error return: a
// failure leaves image or memory null in the result, and the test asserts on memory, which is set
// last and so covers both steps.
TestImage CreateImage(const qvtest::UtilsTestDevice& gpu, uint32_t size, VkImageUsageFlags usage) {
    TestImage result;
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = kFormat;
    info.extent = {size, size, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (vkCreateImage(gpu.device, &info, nullptr, &result.image) != VK_SUCCESS) {
        return result;
    }
    VkMemoryRequirements requirements{};
    vkGetImageMemoryRequirements(gpu.device, result.image, &requirements);
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate.allocationSize = requirements.size;
    // Starts at index 0 and stops at the lowest set bit, for example index 1 for a mask of 0b1010.
    // Vulkan reports at least one allowed type, so the loop ends. Memory properties do not matter
    // here because the host never maps these images; they are filled and read by commands.
    while ((requirements.memoryTypeBits & (1u << allocate.memoryTypeIndex)) == 0) {
        ++allocate.memoryTypeIndex;
    }
    if (vkAllocateMemory(gpu.device, &allocate, nullptr, &result.memory) == VK_SUCCESS) {
        vkBindImageMemory(gpu.device, result.image, result.memory, 0);
    }
    return result;
}

// The image goes before the memory it is bound to. The caller must have waited for the commands
// that use it.
void DestroyImage(const qvtest::UtilsTestDevice& gpu, TestImage& image) {
    vkDestroyImage(gpu.device, image.image, nullptr);
    vkFreeMemory(gpu.device, image.memory, nullptr);
}

// Everything a converter makes once, and the one frame it draws: a full-screen quad that samples a 2x2 texture
// cleared to one colour, times a tint (uniform buffer), times a scale (push constant).
class DrawWithHelpers : public ::testing::TestWithParam<int32_t> {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the body can use the device
    // without checking it.
    void SetUp() override { ASSERT_TRUE(gpu_.Ok()); }

    qvtest::UtilsTestDevice gpu_;
};

TEST_P(DrawWithHelpers, FrameHasTheSampledTintedScaledColour) {
    const int32_t pipelineSize = GetParam();  // 0: dynamic viewport and scissor, else fixed
    qvtest::LogCapture log;
    VkDevice device = gpu_.device;

    // Six vertices of two 3-float attributes: 144 bytes, as the converters lay them out.
    const std::array<float, 36> vertices{-1, -1, 0, 0, 0, 0, 1, -1, 0, 1, 0, 0, 1,  1, 0, 1, 1, 0,
                                         -1, -1, 0, 0, 0, 0, 1, 1,  0, 1, 1, 0, -1, 1, 0, 0, 1, 0};
    VkBuffer vertexBuffer = VK_NULL_HANDLE;
    VkDeviceMemory vertexMemory = VK_NULL_HANDLE;
    // The array is tightly packed: 36 floats of 4 bytes are 144 bytes, or 6 vertices of 24 bytes.
    // The helper copies them, so the array is not needed by the draw itself.
    ASSERT_TRUE(VulkanUtils::CreateVertexBuffer(gpu_.physicalDevice, device, vertexBuffer, vertexMemory,
                                                vertices.data(), sizeof vertices));
    VkBuffer uniformBuffer = VK_NULL_HANDLE;
    VkDeviceMemory uniformMemory = VK_NULL_HANDLE;
    // 16 bytes hold the four floats of the tint. The memory is host-coherent, so the write below
    // needs no explicit flush before the unmap.
    ASSERT_TRUE(VulkanUtils::CreateUniformBuffer(gpu_.physicalDevice, device, uniformBuffer, uniformMemory, 16));
    const std::array<float, 4> tint{0.5f, 1.0f, 1.0f, 1.0f};
    void* mapped = nullptr;
    ASSERT_EQ(vkMapMemory(device, uniformMemory, 0, VK_WHOLE_SIZE, 0, &mapped), VK_SUCCESS);
    std::memcpy(mapped, tint.data(), sizeof tint);
    vkUnmapMemory(device, uniformMemory);

    // The usage flags follow the two things done to the texture: a transfer clear fills it, then
    // the fragment shader samples it. The target is likewise drawn to and then copied from.
    TestImage texture = CreateImage(gpu_, 2, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    TestImage target =
        CreateImage(gpu_, kTargetSize, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    ASSERT_NE(texture.memory, VK_NULL_HANDLE);
    ASSERT_NE(target.memory, VK_NULL_HANDLE);
    const VkImageView textureView =
        VulkanUtils::CreateImageView(device, texture.image, kFormat, 0, VK_IMAGE_VIEW_TYPE_2D);
    const VkImageView targetView =
        VulkanUtils::CreateImageView(device, target.image, kFormat, 0, VK_IMAGE_VIEW_TYPE_2D);
    const VkSampler sampler = VulkanUtils::CreateSampler(device);
    ASSERT_NE(textureView, VK_NULL_HANDLE);
    ASSERT_NE(targetView, VK_NULL_HANDLE);
    ASSERT_NE(sampler, VK_NULL_HANDLE);

    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    ASSERT_TRUE(VulkanUtils::CreateDescriptorSetLayout(device, setLayout, 1));
    // The layout named here must be the one the texture is in when the draw runs; the second
    // transition recorded below puts it there. The descriptor is written before that, which is
    // allowed since the layout matters only at execution.
    const VkDescriptorImageInfo imageInfo{sampler, textureView, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    ASSERT_TRUE(VulkanUtils::CreateDescriptorSet(device, setLayout, set, pool, &uniformBuffer, &imageInfo, 1));
    // One float at offset 0 for the fragment stage. The vkCmdPushConstants call below must stay
    // within this range and name the same stage.
    const VkPushConstantRange pushRange{VK_SHADER_STAGE_FRAGMENT_BIT, 0, 4};
    VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
    ASSERT_TRUE(VulkanUtils::CreatePipelineLayout(device, setLayout, pipelineLayout, &pushRange));

    const VkShaderModule fragmentShader =
        VulkanUtils::CreateShader(device, tinted_texture_frag_spv, sizeof tinted_texture_frag_spv);
    const VkShaderModule vertexShader =
        VulkanUtils::CreateShader(device, tinted_texture_vert_spv, sizeof tinted_texture_vert_spv);
    ASSERT_NE(fragmentShader, VK_NULL_HANDLE);
    ASSERT_NE(vertexShader, VK_NULL_HANDLE);
    // Clearing gives the target a known start: zero in all channels, from the clear value below. A
    // texel the quad misses stays 0,0,0,0 and is counted as wrong.
    const VkRenderPass renderPass = VulkanUtils::CreateRenderPass(device, kFormat, true);
    ASSERT_NE(renderPass, VK_NULL_HANDLE);
    // Both attributes come from binding 0. The second starts at byte 12, after the three floats of
    // the first, and the stride of 24 passed below spans the two.
    const std::vector<VkVertexInputAttributeDescription> attributes{{0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0},
                                                                    {1, 0, VK_FORMAT_R32G32B32_SFLOAT, 12}};
    // The parameter is used for both width and height: 0 leaves viewport and scissor to the
    // command buffer, 8 bakes them in.
    const VkPipeline pipeline = VulkanUtils::CreateSimpleRenderPipeline(
        device, attributes, 24, pipelineSize, pipelineSize, renderPass, pipelineLayout, vertexShader, fragmentShader,
        VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
    ASSERT_NE(pipeline, VK_NULL_HANDLE);
    const VkFramebuffer framebuffer =
        VulkanUtils::CreateFramebuffer(device, targetView, renderPass, kTargetSize, kTargetSize);
    ASSERT_NE(framebuffer, VK_NULL_HANDLE);
    VkBuffer readback = VK_NULL_HANDLE;
    VkDeviceMemory readbackMemory = VK_NULL_HANDLE;
    // 8 x 8 texels of 4 bytes each, 256 bytes in all.
    ASSERT_TRUE(gpu_.CreateReadbackBuffer(kTargetSize * kTargetSize * 4, readback, readbackMemory));

    // Record: fill the texture, draw the quad, copy the target out.
    VkCommandBuffer commands = gpu_.commandBuffer;
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    ASSERT_EQ(vkBeginCommandBuffer(commands, &begin), VK_SUCCESS);
    // The old contents are not needed, so the transition starts from UNDEFINED and waits for
    // nothing. It has to come before the clear, which requires the image to be in the layout
    // passed to it.
    VulkanUtils::TransitionImageLayout(commands, texture.image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                                       VK_PIPELINE_STAGE_TRANSFER_BIT);
    const VkClearColorValue textureColour{{1.0f, 0.5f, 0.25f, 1.0f}};
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(commands, texture.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &textureColour, 1, &range);
    // Makes the cleared texels visible to the fragment shader: the transfer write must finish
    // before the first sample is taken. Barriers like this one are recorded before the render pass
    // begins.
    VulkanUtils::TransitionImageLayout(commands, texture.image, VK_IMAGE_ASPECT_COLOR_BIT,
                                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                       VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    VkClearValue clear{};
    VkRenderPassBeginInfo pass{};
    pass.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    pass.renderPass = renderPass;
    pass.framebuffer = framebuffer;
    pass.renderArea = {{0, 0}, {kTargetSize, kTargetSize}};
    pass.clearValueCount = 1;
    pass.pClearValues = &clear;
    vkCmdBeginRenderPass(commands, &pass, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelineLayout, 0, 1, &set, 0, nullptr);
    const float scale = 1.0f;
    vkCmdPushConstants(commands, pipelineLayout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof scale, &scale);
    // Dynamic state has no default, so it must be set before the draw. The fixed pipeline already
    // carries the same rectangle and skips this.
    if (pipelineSize == 0) {
        const VkViewport viewport{0, 0, kTargetSize, kTargetSize, 0, 1};
        const VkRect2D scissor{{0, 0}, {kTargetSize, kTargetSize}};
        vkCmdSetViewport(commands, 0, 1, &viewport);
        vkCmdSetScissor(commands, 0, 1, &scissor);
    }
    const VkDeviceSize offset = 0;
    vkCmdBindVertexBuffers(commands, 0, 1, &vertexBuffer, &offset);
    // Six vertices as a triangle list make two triangles, which together cover the whole target.
    // Culling is off, so their winding does not matter.
    vkCmdDraw(commands, 6, 1, 0, 0);
    vkCmdEndRenderPass(commands);
    // The pass left the target in TRANSFER_SRC_OPTIMAL.
    VkBufferImageCopy copy{};
    // The row length and image height stay 0, which means tightly packed rows. Texel i therefore
    // starts at byte i * 4, as the check below relies on.
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {kTargetSize, kTargetSize, 1};
    vkCmdCopyImageToBuffer(commands, target.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback, 1, &copy);
    ASSERT_EQ(vkEndCommandBuffer(commands), VK_SUCCESS);
    // Blocks until the fence signals, so the commands are done before the readback memory is
    // mapped and before the objects they use are destroyed.
    ASSERT_TRUE(gpu_.SubmitAndWait());

    ASSERT_EQ(vkMapMemory(device, readbackMemory, 0, VK_WHOLE_SIZE, 0, &mapped), VK_SUCCESS);
    const auto* texels = static_cast<const uint8_t*>(mapped);
    int wrong = 0;
    for (uint32_t i = 0; i < kTargetSize * kTargetSize; ++i) {
        // 1.0 x 0.5, 0.5 x 1, 0.25 x 1, 1 x 1 in 8-bit unsigned normalised texels.
        const std::array<int, 4> expected{128, 128, 64, 255};
        for (int c = 0; c < 4; ++c) {
            // Each channel may be off by one because 0.5 has no exact 8-bit value: 0.5 x 255 is
            // 127.5, so 127 and 128 are both accepted. Blue is 0.25 x 255 = 63.75, stored as 64.
            // The count covers 64 texels of 4 channels.
            wrong += std::abs(texels[i * 4 + c] - expected[c]) > 1 ? 1 : 0;
        }
    }
    vkUnmapMemory(device, readbackMemory);
    EXPECT_EQ(wrong, 0) << "first texel " << int(texels[0]) << "," << int(texels[1]) << "," << int(texels[2]) << ","
                        << int(texels[3]);
    // Capturing began before the first helper was called, so a warning or error from any of the
    // steps above fails the test even when the picture is right.
    EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelWarning), 0) << log.Dump();

    vkDestroyBuffer(device, readback, nullptr);
    vkFreeMemory(device, readbackMemory, nullptr);
    vkDestroyFramebuffer(device, framebuffer, nullptr);
    vkDestroyPipeline(device, pipeline, nullptr);
    vkDestroyRenderPass(device, renderPass, nullptr);
    vkDestroyShaderModule(device, vertexShader, nullptr);
    vkDestroyShaderModule(device, fragmentShader, nullptr);
    vkDestroyPipelineLayout(device, pipelineLayout, nullptr);
    // Destroying the pool also frees the set allocated from it, so the set needs no call of its
    // own.
    vkDestroyDescriptorPool(device, pool, nullptr);
    vkDestroyDescriptorSetLayout(device, setLayout, nullptr);
    vkDestroySampler(device, sampler, nullptr);
    vkDestroyImageView(device, targetView, nullptr);
    vkDestroyImageView(device, textureView, nullptr);
    DestroyImage(gpu_, target);
    DestroyImage(gpu_, texture);
    vkDestroyBuffer(device, uniformBuffer, nullptr);
    vkFreeMemory(device, uniformMemory, nullptr);
    vkDestroyBuffer(device, vertexBuffer, nullptr);
    vkFreeMemory(device, vertexMemory, nullptr);
}

// Runs the same frame twice, once with size 0 and once with 8, and names the runs by the viewport
// kind. The braces turn the unsigned constant into int32_t so both values have the parameter's
// type.
INSTANTIATE_TEST_SUITE_P(DynamicAndFixedViewport, DrawWithHelpers, ::testing::Values(0, int32_t{kTargetSize}),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             return info.param == 0 ? std::string("Dynamic") : std::string("Fixed");
                         });

}  // namespace
