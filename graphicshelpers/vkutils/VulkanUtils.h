// Stateless Vulkan helpers: each builds one object (or a list of them) with fixed choices, logs a failure with the
// failing entry point and its result, and hands back a handle (VK_NULL_HANDLE on failure), a flag or a list (empty
// on failure). Objects made by a call that then fails are destroyed before it returns. They call Vulkan only
// through the runtime loader's pointers and use the default allocator.
//
// The codec's Vulkan format converters rely on the vertex buffer, the descriptor set layout and set, the pipeline
// layout, the sampler, the shader modules, the render pass (which leaves its target in TRANSFER_SRC_OPTIMAL), the
// simple render pipeline (dynamic viewport and scissor when a size is 0), image views and framebuffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "graphicshelpers/vkruntimeloader/VulkanRuntimeLoader.h"

namespace qv::VulkanUtils {

// Descriptors: binding 0 a uniform buffer (vertex and fragment stages), bindings 1..samplerCount combined image
// samplers (fragment stage).
bool CreateDescriptorSetLayout(VkDevice device, VkDescriptorSetLayout& layout, uint32_t samplerCount);
// A pool for the one set (freeable sets) and the set; writes binding 0 with the buffer and binding 1 with the image
// when they are given.
bool CreateDescriptorSet(VkDevice device, VkDescriptorSetLayout layout, VkDescriptorSet& set, VkDescriptorPool& pool,
                         const VkBuffer* uniformBuffer, const VkDescriptorImageInfo* imageInfo, uint32_t samplerCount);
// One set layout and, when given, one push-constant range.
bool CreatePipelineLayout(VkDevice device, VkDescriptorSetLayout setLayout, VkPipelineLayout& layout,
                          const VkPushConstantRange* pushConstantRange);

// One colour attachment, cleared or loaded, stored, from UNDEFINED to TRANSFER_SRC_OPTIMAL; one subpass.
VkRenderPass CreateRenderPass(VkDevice device, VkFormat format, bool clear);
// Linear (or the given) filtering of the base level, clamped to the edge.
VkSampler CreateSampler(VkDevice device, VkFilter filter = VK_FILTER_LINEAR);
VkShaderModule CreateShader(VkDevice device, const void* code, size_t sizeBytes);
// Logs "Failed to load %s" when the file cannot be read.
VkShaderModule CreateShaderFromFile(VkDevice device, const std::string& path);
// Vertex binding 0 with the given stride and attributes, no culling, no blending, "main" in both stages. With a
// width or height of 0, viewport and scissor are dynamic; otherwise fixed at (0, 0, width, height).
VkPipeline CreateSimpleRenderPipeline(VkDevice device, const std::vector<VkVertexInputAttributeDescription>& attributes,
                                      uint32_t vertexStride, int32_t width, int32_t height, VkRenderPass renderPass,
                                      VkPipelineLayout layout, VkShaderModule vertexShader,
                                      VkShaderModule fragmentShader, VkPrimitiveTopology topology);

// A view of one layer and the base level; depth aspect for VK_FORMAT_D32_SFLOAT, colour otherwise.
VkImageView CreateImageView(VkDevice device, VkImage image, VkFormat format, uint32_t baseArrayLayer,
                            VkImageViewType viewType);
VkFramebuffer CreateFramebuffer(VkDevice device, VkImageView view, VkRenderPass renderPass, uint32_t width,
                                uint32_t height);
std::vector<VkFramebuffer> CreateFramebuffers(VkDevice device, const std::vector<VkImageView>& views,
                                              VkRenderPass renderPass, uint32_t width, uint32_t height);
// One barrier on layer 0 and level 0 with access masks derived from the layouts.
void TransitionImageLayout(VkCommandBuffer commandBuffer, VkImage image, VkImageAspectFlags aspectMask,
                           VkImageLayout oldLayout, VkImageLayout newLayout, VkPipelineStageFlags sourceStages,
                           VkPipelineStageFlags destinationStages);
// The access masks that TransitionImageLayout derives from the layouts.
VkAccessFlags SourceAccessForLayout(VkImageLayout oldLayout);
VkAccessFlags DestinationAccessForLayout(VkImageLayout newLayout);

// An image to bind to memory that is exported or imported as an opaque file descriptor: 2D, one level, one sample,
// optimal tiling, exclusive sharing, undefined initial layout; the exporter and every importer must create it alike.
// Logs "Failed to call vkCreateImage %x" on failure.
VkImage CreateExternalImage(VkDevice device, VkFormat format, uint32_t width, uint32_t height, uint32_t layers,
                            VkImageUsageFlags usage);

// The lowest memory type of the physical device that the mask allows and that has all the wanted properties; false
// when there is none.
bool FindMemoryType(VkPhysicalDevice physicalDevice, uint32_t allowedTypes, VkMemoryPropertyFlags wanted,
                    uint32_t& typeIndex);
// The memory type of an image whose memory crosses to another device or process (opaque fd): exporter and importer
// must agree on it, and both take the lowest device-local type the image allows. False when there is none.
bool FindSharedImageMemoryType(VkPhysicalDevice physicalDevice, uint32_t allowedTypes, uint32_t& typeIndex);

// Host-visible, host-coherent buffers bound at offset 0; the vertex buffer is filled with the data.
bool CreateUniformBuffer(VkPhysicalDevice physicalDevice, VkDevice device, VkBuffer& buffer, VkDeviceMemory& memory,
                         VkDeviceSize size);
bool CreateVertexBuffer(VkPhysicalDevice physicalDevice, VkDevice device, VkBuffer& buffer, VkDeviceMemory& memory,
                        const void* data, VkDeviceSize size);

// An instance named "rendering_test" with the extensions and no layers; "No Vulkan drivers found" without the
// runtime. The loader's instance table is not loaded here.
VkInstance CreateVkInstance(const std::vector<const char*>& extensions);
// The instance both the helpers and the render device make: the name as application and engine name, application
// version 1.0.0, engine version 1, API version 0 (1.0), no layers. Logs nothing: the callers name the failure.
VkResult CreateNamedInstance(const char* name, const std::vector<const char*>& extensions, VkInstance& instance);
// One queue (priority 0.0) of the graphics family and, when it is another family, one of the present family
// (0xFFFFFFFF: none); the extensions; no features.
VkDevice CreateVkDevice(VkPhysicalDevice physicalDevice, uint32_t graphicsQueueFamily, uint32_t presentQueueFamily,
                        const std::vector<const char*>& extensions);
std::vector<VkPhysicalDevice> GetPhysicalDevices(VkInstance instance);
std::vector<VkQueueFamilyProperties> GetPhysicalDeviceQueueFamilies(VkPhysicalDevice physicalDevice);
VkCommandPool CreateVkCommandPool(VkDevice device, uint32_t queueFamily);
VkCommandBuffer CreateVkCommandBuffer(VkDevice device, VkCommandPool pool);
VkSemaphore CreateVkSemaphore(VkDevice device);
// Unsignalled; logs nothing.
VkFence CreateFence(VkDevice device);

// Swap chains.
// The surface's first format (B8G8R8A8_UNORM for a lone UNDEFINED entry); UNDEFINED when none can be read.
VkFormat GetFormat(VkPhysicalDevice physicalDevice, VkSurfaceKHR surface);
// The surface's minimum image count, its format in sRGB non-linear colour space, FIFO presentation.
VkSwapchainKHR CreateSwapChain(VkPhysicalDevice physicalDevice, VkDevice device, VkSurfaceKHR surface, uint32_t width,
                               uint32_t height);
std::vector<VkImage> GetImagesFromSwapChain(VkDevice device, VkSwapchainKHR swapChain);
std::vector<VkImageView> CreateImageViewFromSwapChain(VkDevice device, VkFormat format, VkSwapchainKHR swapChain);

}  // namespace qv::VulkanUtils
