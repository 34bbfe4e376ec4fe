/*
 * Converts a picture by drawing a full-viewport quad whose fragment shader samples the input
 * images and writes the render target. A fragment module must be set before InitGfx, which builds
 * the Vulkan objects; then inputs and a target are chosen, and Draw records the pass into the
 * context's current command buffer. Image views and framebuffers are cached by VkImage, and
 * surfaces are tracked so that entries of vanished images are dropped. Objects that submitted work
 * may still use are destroyed after waiting for that work.
 */
#include "codec/vulkan/FormatConverterGPUVulkan.h"

#include "codec/vulkan/ConverterShaderModules.h"
#include "graphicsdriverinterface/vulkan/VulkanRenderDevice.h"
#include "graphicsdriverinterface/vulkan/VulkanRenderDeviceContext.h"
#include "graphicsdriverinterface/vulkan/VulkanSurfaceResource.h"
#include "graphicshelpers/vkutils/VulkanUtils.h"
#include "logging/Logger.h"

namespace qv::codec {

namespace di = qv::graphics::DriverInterface;

namespace {

// Two triangles over the whole viewport. Vulkan's clip space has y = -1 at the top, so the row stored first samples
// the input's row stored first.
constexpr float kQuad[FormatConverterGPUVulkan::kQuadVertexCount][6] = {
    {-1.0f, -1.0f, 0.0f, 0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 0.0f, 1.0f, 1.0f, 0.0f},
    {-1.0f, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f},  {-1.0f, -1.0f, 0.0f, 0.0f, 0.0f, 0.0f},
    {1.0f, -1.0f, 0.0f, 1.0f, 0.0f, 1.0f},  {1.0f, 1.0f, 0.0f, 1.0f, 1.0f, 0.0f},
};
// Six vertices of six floats, 6 x 6 x 4 = 144 bytes: the array is uploaded as it stands, so
// padding or an extra component would break the vertex layout.
static_assert(sizeof(kQuad) == 144);

// One 32-bit integer is the whole push constant block. The pipeline layout and the push in Draw
// both use this size and must agree.
constexpr uint32_t kPushConstantBytes = sizeof(int32_t);

// Fits the Vulkan destroy and free functions that take a device, a handle and an allocator.
// Clearing the handle makes a second call on it do nothing.
template <typename Handle, typename Destroy>
void DestroyHandle(VkDevice device, Handle& handle, Destroy destroy) {
    if (handle != VK_NULL_HANDLE) {
        destroy(device, handle, nullptr);
        handle = VK_NULL_HANDLE;
    }
}

}  // namespace

// Creates no Vulkan objects; that waits for InitGfx. If the context is not the Vulkan class, the
// cast leaves context_ null, which InitGfx reports as an error.
FormatConverterGPUVulkan::FormatConverterGPUVulkan(const std::shared_ptr<di::RenderDeviceContext>& context)
    : vertexModule_(shaders::PassthroughVertex()) {
    if (!context || context->GetRenderContextType() != di::RenderContextType::Vulkan) {
        QV_LOG_FATAL("Miss used context type!");
    }
    context_ = std::dynamic_pointer_cast<di::VulkanRenderDeviceContext>(context);
}

FormatConverterGPUVulkan::~FormatConverterGPUVulkan() {
    ReleaseGfx();
}

// RGBA8 and BGRA8 share one result here, so code that creates views must go through GetViewFormat
// to keep the two apart. VK_FORMAT_UNDEFINED marks a format the converter cannot use.
VkFormat FormatConverterGPUVulkan::GetVkFormat(int32_t format) {
    switch (static_cast<di::TextureFormat>(format)) {
        case di::TextureFormat::RGBA8:
        case di::TextureFormat::BGRA8:
            return VK_FORMAT_R8G8B8A8_UNORM;
        case di::TextureFormat::R8:
            return VK_FORMAT_R8_UNORM;
        case di::TextureFormat::RG8:
            return VK_FORMAT_R8G8_UNORM;
        case di::TextureFormat::Depth32F:
            return VK_FORMAT_D32_SFLOAT;
        case di::TextureFormat::SRGBA8:
            return VK_FORMAT_R8G8B8A8_SRGB;
        default:
            QV_LOG_ERROR("Unknow format for converter %d", format);
            return VK_FORMAT_UNDEFINED;
    }
}

// A view in B8G8R8A8 makes Vulkan swap the channels on reading and writing, so the shaders see
// red, green and blue in the same components for both byte orders.
VkFormat FormatConverterGPUVulkan::GetViewFormat(int32_t format) {
    return static_cast<di::TextureFormat>(format) == di::TextureFormat::BGRA8 ? VK_FORMAT_B8G8R8A8_UNORM
                                                                              : GetVkFormat(format);
}

// Further calls after a success return true at once. After a failure everything is released again,
// so the call can be repeated.
bool FormatConverterGPUVulkan::InitGfx() {
    if (initialized_) {
        return true;
    }
    if (fragmentModule_.code == nullptr) {
        QV_LOG_ERROR("Fragment shader is not set");
        return false;
    }
    if (!context_) {
        QV_LOG_ERROR("The context is not a Vulkan render device context");
        return false;
    }
    if (!CreateObjects()) {
        // CreateObjects may have stopped halfway. ReleaseGfx skips the handles that are still null
        // and destroys the rest.
        ReleaseGfx();
        return false;
    }
    initialized_ = true;
    return true;
}

// The order follows the dependencies: the descriptor set layout comes before the pipeline layout
// and the descriptor set, and the shaders and pipeline layout before the pipelines. device_ is set
// first because ReleaseGfx does nothing while it is null.
bool FormatConverterGPUVulkan::CreateObjects() {
    device_ = context_->GetVkDevice();
    physicalDevice_ = context_->GetVulkanRenderDevice()->GetPhysicalDevice();
    if (!VulkanUtils::CreateVertexBuffer(physicalDevice_, device_, vertexBuffer_, vertexMemory_, kQuad,
                                         sizeof(kQuad)) ||
        !VulkanUtils::CreateDescriptorSetLayout(device_, descriptorSetLayout_, SamplerCount())) {
        return false;
    }
    const VkPushConstantRange pushRange{VK_SHADER_STAGE_FRAGMENT_BIT, 0, kPushConstantBytes};
    if (!VulkanUtils::CreatePipelineLayout(device_, descriptorSetLayout_, pipelineLayout_, &pushRange) ||
        !VulkanUtils::CreateDescriptorSet(device_, descriptorSetLayout_, descriptorSet_, descriptorPool_, nullptr,
                                          nullptr, SamplerCount())) {
        return false;
    }
    sampler_ = VulkanUtils::CreateSampler(device_);
    nearestSampler_ = VulkanUtils::CreateSampler(device_, VK_FILTER_NEAREST);
    fragmentShader_ = VulkanUtils::CreateShader(device_, fragmentModule_.code, fragmentModule_.sizeBytes);
    vertexShader_ = VulkanUtils::CreateShader(device_, vertexModule_.code, vertexModule_.sizeBytes);
    if (sampler_ == VK_NULL_HANDLE || nearestSampler_ == VK_NULL_HANDLE || fragmentShader_ == VK_NULL_HANDLE ||
        vertexShader_ == VK_NULL_HANDLE) {
        return false;
    }
    // A render pass fixes the format of its attachment, so each target format needs its own render
    // pass and pipeline. SetRenderTarget can pick only from the formats built here.
    for (const VkFormat format : kTargetFormats) {
        if (!CreatePipeline(format)) {
            return false;
        }
    }
    return true;
}

// Linear filtering is optional for some formats, 32-bit float depth among them, and Vulkan forbids
// a linear sampler on a view whose format lacks the feature. Those formats get the nearest
// sampler.
VkSampler FormatConverterGPUVulkan::SamplerFor(VkFormat format) const {
    VkFormatProperties properties{};
    vkGetPhysicalDeviceFormatProperties(physicalDevice_, format, &properties);
    return (properties.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT) != 0
               ? sampler_
               : nearestSampler_;
}

bool FormatConverterGPUVulkan::CreatePipeline(VkFormat format) {
    // The entry is put into the map before anything is created, so if the pipeline fails,
    // ReleaseGfx still finds the render pass and destroys it.
    Pipeline& entry = pipelines_[format];
    entry.renderPass = VulkanUtils::CreateRenderPass(device_, format, true);
    if (entry.renderPass == VK_NULL_HANDLE) {
        return false;
    }
    // Location 0 is the position at offset 0 and location 1 the texture coordinate at offset 12,
    // matching the two groups of three floats in each kQuad vertex.
    const std::vector<VkVertexInputAttributeDescription> attributes = {
        {0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0},
        {1, 0, VK_FORMAT_R32G32B32_SFLOAT, 3 * sizeof(float)},
    };
    entry.pipeline = VulkanUtils::CreateSimpleRenderPipeline(device_, attributes, kQuadVertexStrideBytes, 0, 0,
                                                             entry.renderPass, pipelineLayout_, vertexShader_,
                                                             fragmentShader_, VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
    return entry.pipeline != VK_NULL_HANDLE;
}

// Bindings count from 1 while inputs_ counts from 0, so binding 3 fills slot 2 and binding 0 is
// refused. On failure the slot keeps its earlier input. The descriptor itself is written later, by
// Draw.
bool FormatConverterGPUVulkan::SetInputTexture(uint32_t binding, VkImage image, int32_t format) {
    if (binding < 1 || binding > SamplerCount()) {
        QV_LOG_ERROR("No input binding %u", binding);
        return false;
    }
    if (!initialized_) {
        QV_LOG_ERROR("The converter is not initialised");
        return false;
    }
    const VkFormat vkFormat = GetViewFormat(format);
    if (vkFormat == VK_FORMAT_UNDEFINED) {
        return false;
    }
    VkImageView view = VK_NULL_HANDLE;
    if (const auto cached = inputViewCache_.find(image); cached != inputViewCache_.end()) {
        view = cached->second;
    } else {
        view = VulkanUtils::CreateImageView(device_, image, vkFormat, 0, VK_IMAGE_VIEW_TYPE_2D);
        if (view == VK_NULL_HANDLE) {
            return false;
        }
        inputViewCache_.emplace(image, view);
    }
    InputSlot& slot = inputs_[binding - 1];
    slot.image = image;
    // The descriptor already names this view, or its write is still pending, so nothing more is
    // needed.
    if (slot.imageInfo.imageView == view) {
        return true;
    }
    // The layout stated here is the one Draw moves the image into before the pass. The aspect
    // below goes into the same barriers, where a depth image must be named by its depth aspect.
    slot.imageInfo = {SamplerFor(vkFormat), view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    slot.aspectMask = static_cast<di::TextureFormat>(format) == di::TextureFormat::Depth32F ? VK_IMAGE_ASPECT_DEPTH_BIT
                                                                                            : VK_IMAGE_ASPECT_COLOR_BIT;
    slot.writePending = true;
    return true;
}

bool FormatConverterGPUVulkan::SetInputTexture(uint32_t binding,
                                               const std::shared_ptr<di::VulkanSurfaceResource>& surface) {
    // Tracking runs first, so views of vanished images are gone before the overload looks the
    // handle up in the cache.
    const VkImage image = TrackSurfaceImage(surface);
    return image != VK_NULL_HANDLE && SetInputTexture(binding, image, static_cast<int32_t>(surface->GetFormat()));
}

bool FormatConverterGPUVulkan::SetRenderTarget(const std::shared_ptr<di::VulkanSurfaceResource>& surface) {
    const VkImage image = TrackSurfaceImage(surface);
    if (image == VK_NULL_HANDLE) {
        // Without this, a failed call would leave the previous target in place and the next Draw
        // would write into it.
        currentTarget_ = Target{};
        return false;
    }
    return SetRenderTarget(image, static_cast<int32_t>(surface->GetFormat()));
}

// A driver may give a new image the handle value of a destroyed one, and a cache keyed by handle
// would then return a view of the dead image. So each call first forgets the images whose surface
// has expired or now holds another image. The surfaces are held weakly and are not kept alive by
// the converter.
VkImage FormatConverterGPUVulkan::TrackSurfaceImage(const std::shared_ptr<di::VulkanSurfaceResource>& surface) {
    const VkImage image = surface && context_ ? surface->GetVkImage(context_) : VK_NULL_HANDLE;
    if (image == VK_NULL_HANDLE) {
        QV_LOG_ERROR("The surface has no image in the converter's context");
        return VK_NULL_HANDLE;
    }
    // The stale handles are collected first because ForgetImage erases from imageOwners_, which
    // would invalidate the loop over it.
    std::vector<VkImage> gone;
    for (const auto& [known, owner] : imageOwners_) {
        const std::shared_ptr<di::VulkanSurfaceResource> alive = owner.lock();
        if (!alive || alive->GetVkImage(context_) != known) {
            gone.push_back(known);
        }
    }
    for (const VkImage known : gone) {
        ForgetImage(known);
    }
    imageOwners_[image] = surface;
    return image;
}

// Removes everything built on the image: its view, its current and replaced targets, and the slots
// that use it. An image with no such objects costs no wait.
void FormatConverterGPUVulkan::ForgetImage(VkImage image) {
    imageOwners_.erase(image);
    const auto view = inputViewCache_.find(image);
    const auto target = targetCache_.find(image);
    const bool replaced = std::any_of(replacedTargets_.begin(), replacedTargets_.end(),
                                      [image](const Target& old) { return old.image == image; });
    if (view == inputViewCache_.end() && target == targetCache_.end() && !replaced) {
        return;
    }
    // Submitted command buffers may still refer to the view or framebuffer, and Vulkan forbids
    // destroying them until that work has finished.
    context_->WaitForSubmittedWork();
    // The slots are cleared before the view leaves the cache, since the comparison reads the
    // handle through the iterator.
    for (InputSlot& slot : inputs_) {
        if (slot.image == image || (view != inputViewCache_.end() && slot.imageInfo.imageView == view->second)) {
            // The descriptor still names the view: the next image at this binding is written whatever its view.
            slot = InputSlot{};
        }
    }
    if (view != inputViewCache_.end()) {
        vkDestroyImageView(device_, view->second, nullptr);
        inputViewCache_.erase(view);
    }
    if (target != targetCache_.end()) {
        DestroyTarget(target->second);
        targetCache_.erase(target);
    }
    // An image can have several replaced targets, one for each earlier change of size or format,
    // so the whole list is searched.
    std::erase_if(replacedTargets_, [this, image](const Target& old) {
        if (old.image == image) {
            DestroyTarget(old);
        }
        return old.image == image;
    });
    // currentTarget_ is a copy and would go on naming the destroyed framebuffer. Once it is reset,
    // Draw refuses to run until a new target is set.
    if (currentTarget_.image == image) {
        currentTarget_ = Target{};
    }
}

// The old target is dropped first, so every failure leaves the converter without one. The
// framebuffer takes its size from renderWidth_ and renderHeight_, which must therefore be set
// before this call.
bool FormatConverterGPUVulkan::SetRenderTarget(VkImage image, int32_t format) {
    currentTarget_ = Target{};
    if (!initialized_) {
        QV_LOG_ERROR("The converter is not initialised");
        return false;
    }
    const VkFormat vkFormat = GetViewFormat(format);
    const auto pipeline = pipelines_.find(vkFormat);
    if (pipeline == pipelines_.end()) {
        QV_LOG_ERROR("No pipeline for target format %d", format);
        return false;
    }
    const Target* target = FindOrMakeTarget(image, vkFormat, pipeline->second.renderPass);
    if (target == nullptr) {
        return false;
    }
    currentTarget_ = *target;
    return true;
}

const FormatConverterGPUVulkan::Target* FormatConverterGPUVulkan::FindOrMakeTarget(VkImage image, VkFormat format,
                                                                                   VkRenderPass renderPass) {
    const auto cached = targetCache_.find(image);
    if (cached != targetCache_.end()) {
        const Target& target = cached->second;
        // A framebuffer's size and a view's format are fixed at creation. If an image cached at
        // 1280 x 960 is asked for at 640 x 480, the old target moves to replacedTargets_ and a new
        // one is made. It is not destroyed here because recorded commands may still use it.
        if (target.format == format && target.width == renderWidth_ && target.height == renderHeight_) {
            return &target;
        }
        replacedTargets_.push_back(target);
        targetCache_.erase(cached);
    }
    Target target{image, VK_NULL_HANDLE, VK_NULL_HANDLE, format, renderWidth_, renderHeight_};
    target.view = VulkanUtils::CreateImageView(device_, image, format, 0, VK_IMAGE_VIEW_TYPE_2D);
    if (target.view != VK_NULL_HANDLE) {
        target.framebuffer =
            VulkanUtils::CreateFramebuffer(device_, target.view, renderPass, target.width, target.height);
    }
    // This covers both failures: without a view no framebuffer was attempted, and if only the
    // framebuffer failed, DestroyTarget frees the view.
    if (target.framebuffer == VK_NULL_HANDLE) {
        DestroyTarget(target);
        return nullptr;
    }
    return &targetCache_.emplace(image, target).first->second;
}

void FormatConverterGPUVulkan::DestroyTarget(const Target& target) {
    if (target.framebuffer != VK_NULL_HANDLE) {
        vkDestroyFramebuffer(device_, target.framebuffer, nullptr);
    }
    if (target.view != VK_NULL_HANDLE) {
        vkDestroyImageView(device_, target.view, nullptr);
    }
}

// Records commands and submits nothing. Inputs must arrive in the transfer destination layout and
// are returned to it afterwards, ready for the next upload. The render size must still be the one
// SetRenderTarget used, because the render area may not exceed the framebuffer.
bool FormatConverterGPUVulkan::Draw() {
    if (!initialized_ || currentTarget_.image == VK_NULL_HANDLE) {
        QV_LOG_ERROR("Nothing to draw into: the converter has no %s",
                     initialized_ ? "render target" : "Vulkan objects");
        return false;
    }
    // Descriptors are written before the set is bound, since changing a bound set would normally
    // invalidate the command buffer. The layout transitions likewise stay outside the render pass,
    // where Vulkan restricts image barriers.
    UpdatePendingDescriptors();
    TransitionInputs(VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                     VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);

    const VkCommandBuffer commandBuffer = context_->GetCurrentCommandBuffer();
    // The lookup cannot miss: SetRenderTarget accepts a format only if it has a pipeline.
    const Pipeline& pipeline = pipelines_.at(currentTarget_.format);
    const VkClearValue clear{};
    VkRenderPassBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    begin.renderPass = pipeline.renderPass;
    begin.framebuffer = currentTarget_.framebuffer;
    begin.renderArea = {{0, 0}, {renderWidth_, renderHeight_}};
    begin.clearValueCount = 1;
    begin.pClearValues = &clear;
    vkCmdBeginRenderPass(commandBuffer, &begin, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBindPipeline(commandBuffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline.pipeline);
    vkCmdBindDescriptorSets(commandBuffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelineLayout_, 0, 1, &descriptorSet_, 0,
                            nullptr);
    const VkDeviceSize offset = 0;
    vkCmdBindVertexBuffers(commandBuffer, 0, 1, &vertexBuffer_, &offset);
    // Scissor and viewport are set for each draw, so the pipelines built once in InitGfx serve any
    // render size.
    const VkRect2D scissor{{0, 0}, {renderWidth_, renderHeight_}};
    vkCmdSetScissor(commandBuffer, 0, 1, &scissor);
    const VkViewport viewport{0.0f, 0.0f, static_cast<float>(renderWidth_), static_cast<float>(renderHeight_),
                              0.0f, 1.0f};
    vkCmdSetViewport(commandBuffer, 0, 1, &viewport);
    vkCmdPushConstants(commandBuffer, pipelineLayout_, VK_SHADER_STAGE_FRAGMENT_BIT, 0, kPushConstantBytes,
                       &pushValue_);
    vkCmdDraw(commandBuffer, kQuadVertexCount, 1, 0, 0);
    vkCmdEndRenderPass(commandBuffer);

    TransitionInputs(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                     VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    return true;
}

// Pending writes are packed to the front of the array: if only the second slot changed, writes[0]
// carries binding 2 and count is 1. The image info pointers lead into inputs_, which outlives the
// update call.
void FormatConverterGPUVulkan::UpdatePendingDescriptors() {
    std::array<VkWriteDescriptorSet, kSamplerBindings> writes{};
    uint32_t count = 0;
    for (uint32_t index = 0; index < SamplerCount(); ++index) {
        InputSlot& slot = inputs_[index];
        if (!slot.writePending) {
            continue;
        }
        VkWriteDescriptorSet& write = writes[count++];
        write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        write.dstSet = descriptorSet_;
        write.dstBinding = index + 1;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        write.pImageInfo = &slot.imageInfo;
        slot.writePending = false;
    }
    if (count > 0) {
        vkUpdateDescriptorSets(device_, count, writes.data(), 0, nullptr);
    }
}

void FormatConverterGPUVulkan::TransitionInputs(VkImageLayout from, VkImageLayout to, VkPipelineStageFlags fromStages,
                                                VkPipelineStageFlags toStages) {
    for (const InputSlot& slot : inputs_) {
        // Slots that were never filled, or were cleared by ForgetImage, have no image to put a
        // barrier on.
        if (slot.image != VK_NULL_HANDLE) {
            context_->TransitionImageLayout(slot.image, slot.aspectMask, from, to, fromStages, toStages, 1);
        }
    }
}

// Can be called repeatedly, and before InitGfx, because a null device_ ends it at once. The
// fragment module and push value are kept, so InitGfx can build everything again afterwards.
void FormatConverterGPUVulkan::ReleaseGfx() {
    if (device_ == VK_NULL_HANDLE) {
        return;
    }
    // With the context released, its device took every object made on it along.
    if (context_->GetVkDevice() == device_) {
        context_->WaitForSubmittedWork();
        DestroyHandle(device_, fragmentShader_, vkDestroyShaderModule);
        DestroyHandle(device_, vertexShader_, vkDestroyShaderModule);
        DestroyHandle(device_, vertexBuffer_, vkDestroyBuffer);
        DestroyHandle(device_, vertexMemory_, vkFreeMemory);
        // The set is returned while its pool still exists; the pool is destroyed further down.
        if (descriptorSet_ != VK_NULL_HANDLE) {
            vkFreeDescriptorSets(device_, descriptorPool_, 1, &descriptorSet_);
        }
        DestroyHandle(device_, descriptorSetLayout_, vkDestroyDescriptorSetLayout);
        DestroyHandle(device_, pipelineLayout_, vkDestroyPipelineLayout);
        for (auto& [format, pipeline] : pipelines_) {
            DestroyHandle(device_, pipeline.pipeline, vkDestroyPipeline);
            DestroyHandle(device_, pipeline.renderPass, vkDestroyRenderPass);
        }
        DestroyHandle(device_, descriptorPool_, vkDestroyDescriptorPool);
        DestroyHandle(device_, sampler_, vkDestroySampler);
        DestroyHandle(device_, nearestSampler_, vkDestroySampler);
        for (const auto& [image, target] : targetCache_) {
            DestroyTarget(target);
        }
        // Replaced targets that no ForgetImage call removed are destroyed here, after the wait
        // above.
        for (const Target& target : replacedTargets_) {
            DestroyTarget(target);
        }
        for (auto& [image, view] : inputViewCache_) {
            vkDestroyImageView(device_, view, nullptr);
        }
    }
    // These resets also run when the device is gone, where the handles must be dropped without a
    // destroy call.
    fragmentShader_ = vertexShader_ = VK_NULL_HANDLE;
    vertexBuffer_ = VK_NULL_HANDLE;
    vertexMemory_ = VK_NULL_HANDLE;
    descriptorSet_ = VK_NULL_HANDLE;
    descriptorSetLayout_ = VK_NULL_HANDLE;
    pipelineLayout_ = VK_NULL_HANDLE;
    descriptorPool_ = VK_NULL_HANDLE;
    sampler_ = VK_NULL_HANDLE;
    nearestSampler_ = VK_NULL_HANDLE;
    physicalDevice_ = VK_NULL_HANDLE;
    pipelines_.clear();
    targetCache_.clear();
    replacedTargets_.clear();
    inputViewCache_.clear();
    imageOwners_.clear();
    // Emptying the slots matters for a later InitGfx: its new descriptor set starts unwritten, and
    // a remembered view could make SetInputTexture skip the write.
    inputs_ = {};
    currentTarget_ = Target{};
    device_ = VK_NULL_HANDLE;
    initialized_ = false;
}

}  // namespace qv::codec
