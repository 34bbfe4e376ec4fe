// What the Vulkan format converters share: the Vulkan objects of one full-screen draw per output plane (a quad, a
// descriptor set with combined image samplers at bindings 1 to 3, a push constant for the fragment stage, and a
// render pass with its pipeline per target format) and the recording of that draw into the context's current
// command buffer. The converters only record; the caller flushes the context before anything reads a target.
//
// Image layouts: an input rests in TRANSFER_DST_OPTIMAL before and after a draw (the draw moves it to
// SHADER_READ_ONLY_OPTIMAL and back); a target leaves the render pass in TRANSFER_SRC_OPTIMAL.
//
// Caches: views and framebuffers are made once per image, and a descriptor is written only when a binding's view
// changes, so a steady stream of frames through the same images creates nothing. A target record also remembers
// the extent and format it was made for: a target drawn at another render size gets a new framebuffer.
//
// The driver gives the handle of a destroyed image to a later image, so a handle alone does not name an image for
// long. Images given as surfaces are remembered with their surface: once that surface is gone or released, what the
// caches made for its image is destroyed before the handle is looked up again, and a new image at the same handle
// gets views of its own. A caller that gives bare handles calls ForgetImage before it destroys such an image.
//
// One thread at a time, the one on which the context is current.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "graphicsdriverinterface/include/DriverInterface.h"
#include "graphicshelpers/vkruntimeloader/VulkanRuntimeLoader.h"

namespace qv::graphics::DriverInterface {
class VulkanRenderDeviceContext;
class VulkanSurfaceResource;
}  // namespace qv::graphics::DriverInterface

namespace qv::codec {

// A SPIR-V module held in the program, with the number of combined image samplers it reads (at bindings 1 to
// samplerCount).
struct SpirvModule {
    const uint32_t* code = nullptr;
    size_t sizeBytes = 0;
    uint32_t samplerCount = 0;
};

class FormatConverterGPUVulkan {
public:
    // At most this many combined image samplers, at bindings 1 to 3.
    static constexpr uint32_t kSamplerBindings = 3;
    // The quad: 6 vertices of position (x, y, z) and texture coordinate (u, v, w).
    static constexpr uint32_t kQuadVertexCount = 6;
    static constexpr uint32_t kQuadVertexStrideBytes = 6 * sizeof(float);
    // The target formats that have a render pass and a pipeline, in the order they are made.
    static constexpr std::array<VkFormat, 5> kTargetFormats = {VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_R8G8B8A8_UNORM,
                                                               VK_FORMAT_R8_UNORM, VK_FORMAT_R8G8_UNORM,
                                                               VK_FORMAT_B8G8R8A8_UNORM};

    // The context must be a Vulkan context: any other is a fatal error ("Miss used context type!"). One that claims
    // to be Vulkan without being a Vulkan render device context makes a converter that converts nothing.
    explicit FormatConverterGPUVulkan(const std::shared_ptr<graphics::DriverInterface::RenderDeviceContext>& context);
    // ReleaseGfx. What the converter recorded must have been submitted by then (it uses the converter's objects).
    ~FormatConverterGPUVulkan();
    FormatConverterGPUVulkan(const FormatConverterGPUVulkan&) = delete;
    FormatConverterGPUVulkan& operator=(const FormatConverterGPUVulkan&) = delete;

    // Makes the Vulkan objects once; false (with the objects made so far destroyed again) when one cannot be made
    // or no fragment module is set ("Fragment shader is not set").
    bool InitGfx();
    // The VkFormat of a driver surface format: 0 and 4 RGBA8 UNORM, 1 R8, 2 RG8, 3 D32 float, 5 RGBA8 sRGB; any
    // other logs "Unknow format for converter %d" and gives VK_FORMAT_UNDEFINED.
    static VkFormat GetVkFormat(int32_t format);
    // The format of the views of an image of the driver surface format: the image's own, so that BGRA8 (a
    // B8G8R8A8 image) is sampled and drawn as the colours it holds; otherwise GetVkFormat.
    static VkFormat GetViewFormat(int32_t format);

    // The image (of the driver surface format) is sampled at the binding (1 to the fragment module's sampler count)
    // by the next draws.
    // The descriptor is written by the next draw, and only when the binding's view changes. False, with an error,
    // for a binding outside the layout, an unknown format or a view that cannot be made.
    bool SetInputTexture(uint32_t binding, VkImage image, int32_t format);
    // The next draws render into the image (of the driver surface format) at the render size. False, with an error
    // and no current target, when the format has no pipeline or the view or framebuffer cannot be made.
    bool SetRenderTarget(VkImage image, int32_t format);
    // The same for the surface's image in the converter's context, in the surface's format. False, with an error,
    // for a surface without an image there.
    bool SetInputTexture(uint32_t binding, const std::shared_ptr<graphics::DriverInterface::VulkanSurfaceResource>&);
    bool SetRenderTarget(const std::shared_ptr<graphics::DriverInterface::VulkanSurfaceResource>& surface);
    // Destroys the view and framebuffers made for the image (after the context's submitted work) and forgets the
    // image wherever it is bound. For callers of the handle forms, before they destroy an image they gave.
    void ForgetImage(VkImage image);
    // Records the draw into the current target; false, with an error, when the converter is not initialised or has
    // no target.
    bool Draw();
    // Waits for the context's submitted work, then destroys every Vulkan object and empties the caches.
    void ReleaseGfx();

    void SetFragmentModule(SpirvModule module) { fragmentModule_ = module; }
    void SetRenderSize(uint32_t width, uint32_t height) {
        renderWidth_ = width;
        renderHeight_ = height;
    }
    // Pushed to the fragment stage at offset 0 by every draw.
    void SetPushValue(int32_t value) { pushValue_ = value; }
    bool IsInitialized() const { return initialized_; }
    const std::shared_ptr<graphics::DriverInterface::VulkanRenderDeviceContext>& GetContext() const { return context_; }

private:
    struct InputSlot {
        VkDescriptorImageInfo imageInfo{};
        VkImage image = VK_NULL_HANDLE;
        VkImageAspectFlags aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        bool writePending = false;
    };
    struct Target {
        VkImage image = VK_NULL_HANDLE;
        VkImageView view = VK_NULL_HANDLE;
        VkFramebuffer framebuffer = VK_NULL_HANDLE;
        VkFormat format = VK_FORMAT_UNDEFINED;
        uint32_t width = 0;
        uint32_t height = 0;
    };
    struct Pipeline {
        VkRenderPass renderPass = VK_NULL_HANDLE;
        VkPipeline pipeline = VK_NULL_HANDLE;
    };

    // The layout has exactly the fragment module's samplers: the software driver (lavapipe) crashes on a bound set
    // with a combined image sampler that was never written, even one the pipeline does not read.
    uint32_t SamplerCount() const { return std::min(fragmentModule_.samplerCount, kSamplerBindings); }
    bool CreateObjects();
    // The sampler for inputs of the format.
    VkSampler SamplerFor(VkFormat format) const;
    bool CreatePipeline(VkFormat format);
    // The cached target record of the image, made anew when there is none or it was made for another extent or
    // format; null when it cannot be made.
    const Target* FindOrMakeTarget(VkImage image, VkFormat format, VkRenderPass renderPass);
    void DestroyTarget(const Target& target);
    // Remembers the surface as the owner of its image, after forgetting every image whose owner is gone or released
    // (its handle may come back for a new image); the image, or VK_NULL_HANDLE with an error when it has none.
    VkImage TrackSurfaceImage(const std::shared_ptr<graphics::DriverInterface::VulkanSurfaceResource>& surface);
    void UpdatePendingDescriptors();
    void TransitionInputs(VkImageLayout from, VkImageLayout to, VkPipelineStageFlags fromStages,
                          VkPipelineStageFlags toStages);

    SpirvModule vertexModule_;
    SpirvModule fragmentModule_;
    uint32_t renderWidth_ = 0;
    uint32_t renderHeight_ = 0;
    int32_t pushValue_ = 0;
    bool initialized_ = false;
    std::shared_ptr<graphics::DriverInterface::VulkanRenderDeviceContext> context_;
    // The device the objects were made on (the context's device may be gone by the time they are destroyed).
    VkDevice device_ = VK_NULL_HANDLE;
    VkShaderModule fragmentShader_ = VK_NULL_HANDLE;
    VkShaderModule vertexShader_ = VK_NULL_HANDLE;
    VkBuffer vertexBuffer_ = VK_NULL_HANDLE;
    VkDeviceMemory vertexMemory_ = VK_NULL_HANDLE;
    VkPipelineLayout pipelineLayout_ = VK_NULL_HANDLE;
    VkDescriptorSetLayout descriptorSetLayout_ = VK_NULL_HANDLE;
    VkDescriptorSet descriptorSet_ = VK_NULL_HANDLE;
    VkDescriptorPool descriptorPool_ = VK_NULL_HANDLE;
    VkPhysicalDevice physicalDevice_ = VK_NULL_HANDLE;
    // Linear filtering; nearest for formats the device cannot filter linearly (depth on the software driver).
    VkSampler sampler_ = VK_NULL_HANDLE;
    VkSampler nearestSampler_ = VK_NULL_HANDLE;
    std::array<InputSlot, kSamplerBindings> inputs_{};
    Target currentTarget_;  // no image: none
    std::unordered_map<VkFormat, Pipeline> pipelines_;
    std::unordered_map<VkImage, Target> targetCache_;
    // Views and framebuffers replaced in the target cache: commands recorded but not yet submitted may still use
    // them, so they go with the rest in ReleaseGfx.
    std::vector<Target> replacedTargets_;
    std::unordered_map<VkImage, VkImageView> inputViewCache_;
    // The surface each image given as a surface belongs to.
    std::unordered_map<VkImage, std::weak_ptr<graphics::DriverInterface::VulkanSurfaceResource>> imageOwners_;
};

}  // namespace qv::codec
