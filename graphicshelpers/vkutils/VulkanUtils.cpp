/*
 * Wraps the Vulkan calls needed to set up rendering: instance, physical and logical device,
 * queues, command buffers, swapchain, images, buffers, descriptors and pipelines. Control usually
 * runs in that order, since the results of one function are the arguments of the next: a set
 * layout feeds both the descriptor set and the pipeline layout, and a render pass feeds the
 * pipeline and the framebuffers. Each function fills a create-info struct on its stack, makes the
 * call and reports failure as a null handle, false, an undefined format, an empty vector or the
 * raw VkResult. Nothing is remembered between calls, so whoever receives a handle must destroy it.
 */
#include "graphicshelpers/vkutils/VulkanUtils.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>

#include "logging/Logger.h"

namespace qv::VulkanUtils {

namespace {

// Vulkan error codes are negative, and %x expects an unsigned argument. The cast shows the two's
// complement form, so VK_ERROR_DEVICE_LOST (-4) is logged as fffffffc.
unsigned Hex(VkResult result) {
    return static_cast<unsigned>(result);
}

// Accepts a half-built pair, because a null handle is skipped, and resets both references so that
// a second call does nothing. Vulkan allows memory to be freed before the buffer bound to it,
// provided the device no longer uses either.
void DestroyBuffer(VkDevice device, VkBuffer& buffer, VkDeviceMemory& memory) {
    if (memory != VK_NULL_HANDLE) {
        vkFreeMemory(device, memory, nullptr);
        memory = VK_NULL_HANDLE;
    }
    if (buffer != VK_NULL_HANDLE) {
        vkDestroyBuffer(device, buffer, nullptr);
        buffer = VK_NULL_HANDLE;
    }
}

// A host-visible, host-coherent buffer with its memory, not yet bound. The messages name the failing step; the
// memory-type message differs between the uniform and the vertex buffer.
bool CreateHostBuffer(VkPhysicalDevice physicalDevice, VkDevice device, VkBufferUsageFlags usage, VkDeviceSize size,
                      const char* noMemoryTypeMessage, VkBuffer& buffer, VkDeviceMemory& memory,
                      VkMemoryRequirements& requirements) {
    VkBufferCreateInfo bufferInfo{};
    bufferInfo.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bufferInfo.size = size;
    bufferInfo.usage = usage;
    bufferInfo.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // Both outputs are cleared before the first call so that the failure paths below can pass them
    // to DestroyBuffer whatever stage was reached. A handle the caller still had in these
    // variables is overwritten, not released.
    buffer = VK_NULL_HANDLE;
    memory = VK_NULL_HANDLE;
    VkResult result = vkCreateBuffer(device, &bufferInfo, nullptr, &buffer);
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkCreateBuffer %x", Hex(result));
        buffer = VK_NULL_HANDLE;
        return false;
    }
    vkGetBufferMemoryRequirements(device, buffer, &requirements);
    VkMemoryAllocateInfo allocateInfo{};
    allocateInfo.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    // The driver's size is allocated rather than the requested one, as it may be larger through
    // padding or alignment. Allocating just the requested bytes could make the later bind invalid.
    allocateInfo.allocationSize = requirements.size;
    // Host-visible lets the CPU map the memory, and host-coherent makes its writes reach the
    // device without explicit flushes. CreateVertexBuffer relies on both, as it copies and unmaps
    // with no flush.
    if (!FindMemoryType(physicalDevice, requirements.memoryTypeBits,
                        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                        allocateInfo.memoryTypeIndex)) {
        QV_LOG_ERROR("%s", noMemoryTypeMessage);
        DestroyBuffer(device, buffer, memory);
        return false;
    }
    result = vkAllocateMemory(device, &allocateInfo, nullptr, &memory);
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkAllocateMemory %x", Hex(result));
        // No memory exists after a failed allocation. With the handle null, DestroyBuffer skips
        // the free and destroys just the buffer.
        memory = VK_NULL_HANDLE;
        DestroyBuffer(device, buffer, memory);
        return false;
    }
    return true;
}

}  // namespace

// Walks the memory types in index order and returns the first that the resource accepts and that
// has at least the wanted properties. On failure typeIndex keeps its former value, so the return
// value must be checked before the index is used.
bool FindMemoryType(VkPhysicalDevice physicalDevice, uint32_t allowedTypes, VkMemoryPropertyFlags wanted,
                    uint32_t& typeIndex) {
    VkPhysicalDeviceMemoryProperties properties{};
    vkGetPhysicalDeviceMemoryProperties(physicalDevice, &properties);
    for (uint32_t i = 0; i < properties.memoryTypeCount; ++i) {
        // Bit i of allowedTypes stands for memory type i, so a mask of 6 (binary 110) rules out
        // type 0. Comparing with wanted demands all its bits, not just one: host-visible (2) plus
        // host-coherent (4) is 6, so a type with flags 2 fails, while one with flags 7 passes
        // because 7 & 6 is 6.
        if ((allowedTypes & (1u << i)) != 0 && (properties.memoryTypes[i].propertyFlags & wanted) == wanted) {
            typeIndex = i;
            return true;
        }
    }
    return false;
}

// Asks for device-local memory, which the CPU may be unable to map. allowedTypes should be the
// memoryTypeBits that Vulkan reports for the image.
bool FindSharedImageMemoryType(VkPhysicalDevice physicalDevice, uint32_t allowedTypes, uint32_t& typeIndex) {
    return FindMemoryType(physicalDevice, allowedTypes, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, typeIndex);
}

// Creates a single-mip 2D image whose memory may be exported as an opaque POSIX file descriptor.
// No memory is bound here: the caller has to query the requirements, allocate and bind before
// using the image or making a view of it.
VkImage CreateExternalImage(VkDevice device, VkFormat format, uint32_t width, uint32_t height, uint32_t layers,
                            VkImageUsageFlags usage) {
    VkExternalMemoryImageCreateInfo externalInfo{};
    externalInfo.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO;
    externalInfo.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    // The external-memory struct takes effect through this chain alone. It is a local, which is
    // enough because Vulkan reads the chain during vkCreateImage and does not keep it.
    info.pNext = &externalInfo;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = layers;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // The image starts without defined contents, so its first transition can name UNDEFINED as the
    // old layout.
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkImage image = VK_NULL_HANDLE;
    const VkResult result = vkCreateImage(device, &info, nullptr, &image);
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkCreateImage %x", Hex(result));
        return VK_NULL_HANDLE;
    }
    return image;
}

// Lays out binding 0 as the uniform buffer and bindings 1 to samplerCount as one combined image
// sampler each. With samplerCount 2 that gives three bindings: 0, 1 and 2. The shaders and
// CreateDescriptorSet have to use the same numbering, and the same samplerCount should be given to
// both functions.
bool CreateDescriptorSetLayout(VkDevice device, VkDescriptorSetLayout& layout, uint32_t samplerCount) {
    // The vector value-initialises its elements, which leaves pImmutableSamplers null, so the
    // samplers come from the descriptor writes.
    std::vector<VkDescriptorSetLayoutBinding> bindings(samplerCount + 1);
    bindings[0].binding = 0;
    bindings[0].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    bindings[0].descriptorCount = 1;
    // Both stages may read the uniform buffer, whereas the samplers below are visible to the
    // fragment stage alone. A vertex shader that samples a texture would need its stage bit added
    // there.
    bindings[0].stageFlags = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
    for (uint32_t i = 1; i <= samplerCount; ++i) {
        bindings[i].binding = i;
        bindings[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        bindings[i].descriptorCount = 1;
        bindings[i].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    }
    VkDescriptorSetLayoutCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    info.bindingCount = static_cast<uint32_t>(bindings.size());
    info.pBindings = bindings.data();
    const VkResult result = vkCreateDescriptorSetLayout(device, &info, nullptr, &layout);
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkCreateDescriptorSetLayout %x", Hex(result));
        layout = VK_NULL_HANDLE;
        return false;
    }
    return true;
}

// Builds a pool just large enough for one set, allocates that set and writes the descriptors for
// which a source was given. The caller owns the pool, and destroying it also frees the set. A null
// uniformBuffer or imageInfo leaves the matching binding unwritten, and it must be updated before
// a shader uses it.
bool CreateDescriptorSet(VkDevice device, VkDescriptorSetLayout layout, VkDescriptorSet& set, VkDescriptorPool& pool,
                         const VkBuffer* uniformBuffer, const VkDescriptorImageInfo* imageInfo, uint32_t samplerCount) {
    std::vector<VkDescriptorPoolSize> sizes{{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1}};
    // A pool size of zero descriptors is not allowed: without samplers the pool has the uniform buffer only.
    if (samplerCount > 0) {
        sizes.push_back({VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, samplerCount});
    }
    VkDescriptorPoolCreateInfo poolInfo{};
    poolInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    // This flag permits the set to be returned with vkFreeDescriptorSets. Without it the set could
    // be released only by resetting or destroying the pool.
    poolInfo.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    poolInfo.maxSets = 1;
    poolInfo.poolSizeCount = static_cast<uint32_t>(sizes.size());
    poolInfo.pPoolSizes = sizes.data();
    VkResult result = vkCreateDescriptorPool(device, &poolInfo, nullptr, &pool);
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkCreateDescriptorPool %x", Hex(result));
        pool = VK_NULL_HANDLE;
        return false;
    }
    VkDescriptorSetAllocateInfo allocateInfo{};
    allocateInfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    allocateInfo.descriptorPool = pool;
    allocateInfo.descriptorSetCount = 1;
    allocateInfo.pSetLayouts = &layout;
    result = vkAllocateDescriptorSets(device, &allocateInfo, &set);
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkAllocateDescriptorSets %x", Hex(result));
        // The pool was made by this call and is useless without its set, so it is destroyed here
        // and both outputs are nulled, leaving the caller nothing to clean up.
        vkDestroyDescriptorPool(device, pool, nullptr);
        pool = VK_NULL_HANDLE;
        set = VK_NULL_HANDLE;
        return false;
    }
    // Declared outside the if block below because the write stores a pointer to it, which must
    // stay valid until vkUpdateDescriptorSets has run.
    VkDescriptorBufferInfo bufferInfo{};
    // Two slots are enough: at most one write for the uniform buffer and one for the image.
    // writeCount advances for those in use, so an image without a uniform buffer lands in slot 0.
    std::array<VkWriteDescriptorSet, 2> writes{};
    uint32_t writeCount = 0;
    if (uniformBuffer != nullptr) {
        bufferInfo.buffer = *uniformBuffer;
        bufferInfo.offset = 0;
        // The descriptor covers the buffer from offset 0 to its end, so no size has to be passed
        // in. The range is still subject to the device's maxUniformBufferRange limit.
        bufferInfo.range = VK_WHOLE_SIZE;
        VkWriteDescriptorSet& write = writes[writeCount++];
        write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        write.dstSet = set;
        write.dstBinding = 0;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        write.pBufferInfo = &bufferInfo;
    }
    // One VkDescriptorImageInfo is read, for binding 1. Bindings from 2 upwards are not touched
    // here, even when samplerCount is larger.
    if (imageInfo != nullptr) {
        VkWriteDescriptorSet& write = writes[writeCount++];
        write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        write.dstSet = set;
        write.dstBinding = 1;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        write.pImageInfo = imageInfo;
    }
    vkUpdateDescriptorSets(device, writeCount, writeCount > 0 ? writes.data() : nullptr, 0, nullptr);
    return true;
}

// Combines exactly one descriptor set layout, used as set 0, with an optional push constant range.
// Pipelines made with this layout expect sets and push constants that are compatible with it.
bool CreatePipelineLayout(VkDevice device, VkDescriptorSetLayout setLayout, VkPipelineLayout& layout,
                          const VkPushConstantRange* pushConstantRange) {
    VkPipelineLayoutCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    info.setLayoutCount = 1;
    info.pSetLayouts = &setLayout;
    // The count follows the pointer: a null range gives 0, and Vulkan then ignores
    // pPushConstantRanges.
    info.pushConstantRangeCount = pushConstantRange != nullptr ? 1 : 0;
    info.pPushConstantRanges = pushConstantRange;
    const VkResult result = vkCreatePipelineLayout(device, &info, nullptr, &layout);
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkCreatePipelineLayout %x", Hex(result));
        layout = VK_NULL_HANDLE;
        return false;
    }
    return true;
}

// Describes a pass with one single-sampled colour attachment and one subpass, without depth.
// Pipelines and framebuffers used with it must agree on that attachment count, the format and the
// sample count.
VkRenderPass CreateRenderPass(VkDevice device, VkFormat format, bool clear) {
    VkAttachmentDescription attachment{};
    attachment.format = format;
    attachment.samples = VK_SAMPLE_COUNT_1_BIT;
    attachment.loadOp = clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    attachment.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // The pass itself moves the image to the transfer source layout when it ends, so a later copy
    // or blit must name that as the current layout. A caller that wants to sample or present the
    // image has to transition it from there.
    attachment.finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    // Index 0 refers to the single entry in pAttachments. The image is in the colour attachment
    // layout during the subpass.
    VkAttachmentReference colour{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &colour;
    VkRenderPassCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    info.attachmentCount = 1;
    info.pAttachments = &attachment;
    info.subpassCount = 1;
    info.pSubpasses = &subpass;
    VkRenderPass renderPass = VK_NULL_HANDLE;
    const VkResult result = vkCreateRenderPass(device, &info, nullptr, &renderPass);
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkCreateRenderPass %x", Hex(result));
        return VK_NULL_HANDLE;
    }
    return renderPass;
}

// Uses one filter for both magnification and minification and clamps coordinates to the edge on
// all axes. Coordinates are normalised, so 0 to 1 spans the image whatever its size.
VkSampler CreateSampler(VkDevice device, VkFilter filter) {
    VkSamplerCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    info.magFilter = filter;
    info.minFilter = filter;
    info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    info.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.mipLodBias = 0.0f;
    info.anisotropyEnable = VK_FALSE;
    info.maxAnisotropy = 1.0f;
    info.compareEnable = VK_FALSE;
    info.compareOp = VK_COMPARE_OP_NEVER;
    info.minLod = 0.0f;
    // With minimum and maximum both 0 the sampler stays on the base mip level, which matches the
    // single-level images and views made here.
    info.maxLod = 0.0f;
    info.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE;
    info.unnormalizedCoordinates = VK_FALSE;
    VkSampler sampler = VK_NULL_HANDLE;
    const VkResult result = vkCreateSampler(device, &info, nullptr, &sampler);
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkCreateSampler %x", Hex(result));
        return VK_NULL_HANDLE;
    }
    return sampler;
}

// The code must be SPIR-V aligned to 4 bytes, and sizeBytes counts bytes, not words, and must be a
// multiple of 4. Vulkan consumes the code during the call, so the caller may release it
// afterwards.
VkShaderModule CreateShader(VkDevice device, const void* code, size_t sizeBytes) {
    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    info.codeSize = sizeBytes;
    info.pCode = static_cast<const uint32_t*>(code);
    VkShaderModule module = VK_NULL_HANDLE;
    const VkResult result = vkCreateShaderModule(device, &info, nullptr, &module);
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkCreateShaderModule %x", Hex(result));
        return VK_NULL_HANDLE;
    }
    return module;
}

// Reads the whole file in binary mode, so that no newline translation alters the code, and hands
// it to CreateShader. A file that cannot be opened and a rejected module both come back as a null
// handle, told apart by the log message.
VkShaderModule CreateShaderFromFile(VkDevice device, const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        QV_LOG_ERROR("Failed to load %s", path.c_str());
        return VK_NULL_HANDLE;
    }
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // SPIR-V is a sequence of 32-bit words: copied into word storage so that the module sees aligned words.
    std::vector<uint32_t> words((bytes.size() + sizeof(uint32_t) - 1) / sizeof(uint32_t));
    // The word count above is rounded up so that the copy always fits: 10 bytes need (10 + 3) / 4
    // = 3 words. The unused tail of the last word stays zero.
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return CreateShader(device, words.data(), bytes.size());
}

// Builds a graphics pipeline from a vertex and a fragment shader, with one vertex buffer, no
// culling, no blending and no depth test. A non-zero width and height are baked in, and a zero in
// either makes viewport and scissor dynamic. Neither the shader modules nor the layout and render
// pass are taken over; the modules may be destroyed once the pipeline exists.
VkPipeline CreateSimpleRenderPipeline(VkDevice device, const std::vector<VkVertexInputAttributeDescription>& attributes,
                                      uint32_t vertexStride, int32_t width, int32_t height, VkRenderPass renderPass,
                                      VkPipelineLayout layout, VkShaderModule vertexShader,
                                      VkShaderModule fragmentShader, VkPrimitiveTopology topology) {
    VkPipelineCacheCreateInfo cacheInfo{};
    cacheInfo.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    VkPipelineCache cache = VK_NULL_HANDLE;
    VkResult result = vkCreatePipelineCache(device, &cacheInfo, nullptr, &cache);
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkCreatePipelineCache %x", Hex(result));
        return VK_NULL_HANDLE;
    }

    // The single vertex buffer is binding 0 and advances by vertexStride bytes per vertex. The
    // attributes passed in must therefore name binding 0, with offsets that fit the stride.
    const VkVertexInputBindingDescription binding{0, vertexStride, VK_VERTEX_INPUT_RATE_VERTEX};
    VkPipelineVertexInputStateCreateInfo vertexInput{};
    vertexInput.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    vertexInput.vertexBindingDescriptionCount = 1;
    vertexInput.pVertexBindingDescriptions = &binding;
    vertexInput.vertexAttributeDescriptionCount = static_cast<uint32_t>(attributes.size());
    vertexInput.pVertexAttributeDescriptions = attributes.empty() ? nullptr : attributes.data();

    VkPipelineInputAssemblyStateCreateInfo inputAssembly{};

    inputAssembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    inputAssembly.topology = topology;
    inputAssembly.primitiveRestartEnable = VK_FALSE;

    // The viewport covers the target from its top left corner with the full depth range 0 to 1,
    // and the scissor matches it. Under a fixed size, a resized target needs a new pipeline.
    const VkViewport viewport{0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height), 0.0f, 1.0f};
    const VkRect2D scissor{{0, 0}, {static_cast<uint32_t>(width), static_cast<uint32_t>(height)}};
    VkPipelineViewportStateCreateInfo viewportState{};
    viewportState.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    viewportState.viewportCount = 1;
    viewportState.pViewports = &viewport;
    viewportState.scissorCount = 1;
    viewportState.pScissors = &scissor;

    VkPipelineRasterizationStateCreateInfo rasterization{};

    rasterization.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    rasterization.depthClampEnable = VK_FALSE;
    rasterization.rasterizerDiscardEnable = VK_FALSE;
    rasterization.polygonMode = VK_POLYGON_MODE_FILL;
    // Triangles are drawn whichever way they wind, so the frontFace choice below does not discard
    // any geometry.
    rasterization.cullMode = VK_CULL_MODE_NONE;
    rasterization.frontFace = VK_FRONT_FACE_CLOCKWISE;
    rasterization.depthBiasEnable = VK_FALSE;
    rasterization.lineWidth = 1.0f;

    VkPipelineMultisampleStateCreateInfo multisample{};

    multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    // Has to match the sample count of the render pass attachment, which CreateRenderPass also
    // sets to one.
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    multisample.sampleShadingEnable = VK_FALSE;
    multisample.minSampleShading = 0.0f;

    VkPipelineColorBlendAttachmentState blendAttachment{};
    // With blending off, the shader's output replaces the pixel and the factors and operations
    // below are ignored. Turning it on also requires new factors, because zero for both source and
    // destination would write black.
    blendAttachment.blendEnable = VK_FALSE;
    blendAttachment.srcColorBlendFactor = VK_BLEND_FACTOR_ZERO;
    blendAttachment.dstColorBlendFactor = VK_BLEND_FACTOR_ZERO;
    blendAttachment.colorBlendOp = VK_BLEND_OP_ADD;
    blendAttachment.srcAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
    blendAttachment.dstAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
    blendAttachment.alphaBlendOp = VK_BLEND_OP_ADD;
    // The write mask applies even without blending. Left at zero, it would stop the pipeline from
    // writing any colour.
    blendAttachment.colorWriteMask =
        VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    VkPipelineColorBlendStateCreateInfo colourBlend{};
    colourBlend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    colourBlend.logicOpEnable = VK_FALSE;
    colourBlend.logicOp = VK_LOGIC_OP_NO_OP;
    // Must equal the number of colour attachments in the subpass, which is one in
    // CreateRenderPass.
    colourBlend.attachmentCount = 1;
    colourBlend.pAttachments = &blendAttachment;
    std::fill(std::begin(colourBlend.blendConstants), std::end(colourBlend.blendConstants), 1.0f);

    const std::array<VkDynamicState, 2> dynamicStates{VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamicState{};
    dynamicState.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dynamicState.dynamicStateCount = static_cast<uint32_t>(dynamicStates.size());
    dynamicState.pDynamicStates = dynamicStates.data();
    // A zero in either dimension, such as 0 x 720, means that the size is not known yet. The
    // command buffer must then set viewport and scissor before drawing, and the static values
    // above are ignored.
    const bool dynamicViewport = width == 0 || height == 0;

    std::array<VkPipelineShaderStageCreateInfo, 2> stages{};
    stages[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = vertexShader;
    // Both shaders must export an entry point with this name, or pipeline creation is invalid.
    stages[0].pName = "main";
    stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = fragmentShader;
    stages[1].pName = "main";

    VkGraphicsPipelineCreateInfo info{};

    // pDepthStencilState stays null from the zero initialisation. That is allowed because the
    // subpass has no depth attachment; a render pass with one would need this state filled in.
    info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    info.stageCount = static_cast<uint32_t>(stages.size());
    info.pStages = stages.data();
    info.pVertexInputState = &vertexInput;
    info.pInputAssemblyState = &inputAssembly;
    info.pViewportState = &viewportState;
    info.pRasterizationState = &rasterization;
    info.pMultisampleState = &multisample;
    info.pColorBlendState = &colourBlend;
    // The viewport state is supplied in both modes, since its counts are still needed when the
    // rectangles are dynamic. With a null pointer here the whole state is static, and viewport or
    // scissor commands should not be recorded for this pipeline.
    info.pDynamicState = dynamicViewport ? &dynamicState : nullptr;
    info.layout = layout;
    info.renderPass = renderPass;
    info.subpass = 0;
    info.basePipelineHandle = VK_NULL_HANDLE;
    info.basePipelineIndex = 0;
    VkPipeline pipeline = VK_NULL_HANDLE;
    result = vkCreateGraphicsPipelines(device, cache, 1, &info, nullptr, &pipeline);
    // The cache served this one creation: it is not handed back, so it goes now.
    vkDestroyPipelineCache(device, cache, nullptr);
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkCreateGraphicsPipelines %x", Hex(result));
        return VK_NULL_HANDLE;
    }
    return pipeline;
}

// Makes a view of mip level 0 and one array layer, chosen by baseArrayLayer. To reach several
// layers of an image from CreateExternalImage, make one view per layer. The view must be destroyed
// before its image.
VkImageView CreateImageView(VkDevice device, VkImage image, VkFormat format, uint32_t baseArrayLayer,
                            VkImageViewType viewType) {
    VkImageViewCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    info.image = image;
    info.viewType = viewType;
    info.format = format;
    info.components = {VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_G, VK_COMPONENT_SWIZZLE_B, VK_COMPONENT_SWIZZLE_A};
    // The aspect follows from the format: VK_FORMAT_D32_SFLOAT gets depth and other formats get
    // colour. Support for another depth format has to be added to this test.
    info.subresourceRange.aspectMask =
        format == VK_FORMAT_D32_SFLOAT ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    info.subresourceRange.baseMipLevel = 0;
    info.subresourceRange.levelCount = 1;
    info.subresourceRange.baseArrayLayer = baseArrayLayer;
    info.subresourceRange.layerCount = 1;
    VkImageView view = VK_NULL_HANDLE;
    const VkResult result = vkCreateImageView(device, &info, nullptr, &view);
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkCreateImageView %x", Hex(result));
        return VK_NULL_HANDLE;
    }
    return view;
}

// Ties one view to a render pass with a single attachment. The view must have the pass's format
// and be at least width by height in size, and it has to outlive the use of the framebuffer.
VkFramebuffer CreateFramebuffer(VkDevice device, VkImageView view, VkRenderPass renderPass, uint32_t width,
                                uint32_t height) {
    VkFramebufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    info.renderPass = renderPass;
    info.attachmentCount = 1;
    info.pAttachments = &view;
    info.width = width;
    info.height = height;
    info.layers = 1;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    const VkResult result = vkCreateFramebuffer(device, &info, nullptr, &framebuffer);
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkCreateFramebuffer %x", Hex(result));
        return VK_NULL_HANDLE;
    }
    return framebuffer;
}

// Makes one framebuffer per view in the same order, so an index into the views, such as a
// swapchain image index, also selects the framebuffer.
std::vector<VkFramebuffer> CreateFramebuffers(VkDevice device, const std::vector<VkImageView>& views,
                                              VkRenderPass renderPass, uint32_t width, uint32_t height) {
    std::vector<VkFramebuffer> framebuffers;
    for (VkImageView view : views) {
        const VkFramebuffer framebuffer = CreateFramebuffer(device, view, renderPass, width, height);
        if (framebuffer == VK_NULL_HANDLE) {
            // The result is all or nothing: if the third of three fails, the first two are
            // destroyed. An empty result can thus mean failure or an empty list of views, and the
            // views themselves remain the caller's.
            for (VkFramebuffer made : framebuffers) {
                vkDestroyFramebuffer(device, made, nullptr);
            }
            return {};
        }
        framebuffers.push_back(framebuffer);
    }
    return framebuffers;
}

// Gives the writes that must be made available before an image leaves oldLayout. Layouts not
// listed, such as UNDEFINED, give 0, meaning that the barrier has no earlier write to wait for on
// the memory side.
VkAccessFlags SourceAccessForLayout(VkImageLayout oldLayout) {
    switch (oldLayout) {
        case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL:
            return VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
        case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL:
            return VK_ACCESS_TRANSFER_WRITE_BIT;
        case VK_IMAGE_LAYOUT_PREINITIALIZED:
            return VK_ACCESS_HOST_WRITE_BIT;
        default:
            return 0;
    }
}

// Gives the accesses that must see the image after it enters newLayout. Layouts not listed give 0,
// which suits presentation, where a semaphore provides the visibility.
VkAccessFlags DestinationAccessForLayout(VkImageLayout newLayout) {
    switch (newLayout) {
        case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL:
            return VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
        case VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL:
            return VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
        case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL:
            return VK_ACCESS_SHADER_READ_BIT;
        case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL:
            return VK_ACCESS_TRANSFER_READ_BIT;
        case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL:
            return VK_ACCESS_TRANSFER_WRITE_BIT;
        default:
            return 0;
    }
}

// Records a barrier that changes the layout, with access masks derived from the two layouts by the
// helpers above. The caller picks the pipeline stages, and they must support those accesses: a
// move to TRANSFER_DST_OPTIMAL yields a transfer write, so destinationStages needs the transfer
// stage. The change takes effect when the command buffer executes, not on return.
void TransitionImageLayout(VkCommandBuffer commandBuffer, VkImage image, VkImageAspectFlags aspectMask,
                           VkImageLayout oldLayout, VkImageLayout newLayout, VkPipelineStageFlags sourceStages,
                           VkPipelineStageFlags destinationStages) {
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.srcAccessMask = SourceAccessForLayout(oldLayout);
    barrier.dstAccessMask = DestinationAccessForLayout(newLayout);
    barrier.oldLayout = oldLayout;
    barrier.newLayout = newLayout;
    // Both family indices are set to IGNORED because no queue ownership is transferred. Zero would
    // name family 0 instead of meaning none.
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    // Covers mip level 0 and array layer 0. Further layers of a layered image keep their old
    // layout.
    barrier.subresourceRange = {aspectMask, 0, 1, 0, 1};
    vkCmdPipelineBarrier(commandBuffer, sourceStages, destinationStages, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

// Creates the buffer with mappable memory and binds it at offset 0. The contents are undefined
// until the caller maps the memory and writes them. On failure both handles are null, so there is
// nothing to release.
bool CreateUniformBuffer(VkPhysicalDevice physicalDevice, VkDevice device, VkBuffer& buffer, VkDeviceMemory& memory,
                         VkDeviceSize size) {
    VkMemoryRequirements requirements{};
    if (!CreateHostBuffer(physicalDevice, device, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, size,
                          "Failed to find the required memory type", buffer, memory, requirements)) {
        return false;
    }
    const VkResult result = vkBindBufferMemory(device, buffer, memory, 0);
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkBindBufferMemory %x", Hex(result));
        DestroyBuffer(device, buffer, memory);
        return false;
    }
    return true;
}

// Creates a buffer, fills it with size bytes from data and binds it. The data is copied, so the
// caller may free it on return. On failure everything made so far is released and both handles are
// null.
bool CreateVertexBuffer(VkPhysicalDevice physicalDevice, VkDevice device, VkBuffer& buffer, VkDeviceMemory& memory,
                        const void* data, VkDeviceSize size) {
    VkMemoryRequirements requirements{};
    if (!CreateHostBuffer(physicalDevice, device, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, size, "Failed to find memory type",
                          buffer, memory, requirements)) {
        return false;
    }
    void* mapped = nullptr;
    // Mapping works on the memory object, so it is possible before the buffer is bound. The range
    // is the allocated size, which is at least the size copied below.
    VkResult result = vkMapMemory(device, memory, 0, requirements.size, 0, &mapped);
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to map vulkan memory %d", static_cast<int>(result));
        DestroyBuffer(device, buffer, memory);
        return false;
    }
    // Copies the requested size and not requirements.size, since the allocation may be larger than
    // the source data and reading that much would run past its end.
    std::memcpy(mapped, data, static_cast<size_t>(size));
    vkUnmapMemory(device, memory);
    result = vkBindBufferMemory(device, buffer, memory, 0);
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkBindBufferMemory %x", Hex(result));
        DestroyBuffer(device, buffer, memory);
        return false;
    }
    return true;
}

// Creates an instance and returns the raw result without logging, so that the caller decides how
// to report it. The name serves as both application and engine name. The strings in extensions
// need to live only until the call returns.
VkResult CreateNamedInstance(const char* name, const std::vector<const char*>& extensions, VkInstance& instance) {
    VkApplicationInfo application{};
    application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    application.pApplicationName = name;
    application.applicationVersion = VK_MAKE_VERSION(1, 0, 0);
    application.pEngineName = name;
    application.engineVersion = 1;
    // Vulkan treats an API version of 0 as a request for version 1.0.
    application.apiVersion = 0;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &application;
    info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.empty() ? nullptr : extensions.data();
    const VkResult result = vkCreateInstance(&info, nullptr, &instance);
    if (result != VK_SUCCESS) {
        instance = VK_NULL_HANDLE;
    }
    return result;
}

// Checks that the loader is ready before making any Vulkan call, then delegates to
// CreateNamedInstance and logs its failure in decimal.
VkInstance CreateVkInstance(const std::vector<const char*>& extensions) {
    if (!graphics::StaticLoader::IsLoaded()) {
        QV_LOG_ERROR("No Vulkan drivers found");
        return VK_NULL_HANDLE;
    }
    VkInstance instance = VK_NULL_HANDLE;
    const VkResult result = CreateNamedInstance("rendering_test", extensions, instance);
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkCreateInstance %d", static_cast<int>(result));
    }
    // Serves both outcomes, because CreateNamedInstance resets the handle to null when creation
    // fails.
    return instance;
}

// Requests one queue from each distinct family. Families 0 and 0 give one queue, 0 and 2 give two,
// and a present family of 0xFFFFFFFF is left out, which suits rendering without a surface. The
// queues are fetched later with vkGetDeviceQueue at index 0.
VkDevice CreateVkDevice(VkPhysicalDevice physicalDevice, uint32_t graphicsQueueFamily, uint32_t presentQueueFamily,
                        const std::vector<const char*>& extensions) {
    constexpr uint32_t kNoFamily = 0xFFFFFFFF;
    // The queue entries store a pointer to this variable, so it must outlive vkCreateDevice and
    // cannot move into the loop. Priorities lie between 0 and 1 and are relative, so equal values
    // favour neither queue.
    const float priority = 0.0f;
    std::vector<VkDeviceQueueCreateInfo> queues;
    for (uint32_t family : {graphicsQueueFamily, presentQueueFamily}) {
        // A family is listed once: the present queue is the graphics queue when both are one family.
        const bool listed = std::any_of(queues.begin(), queues.end(), [family](const VkDeviceQueueCreateInfo& queue) {
            return queue.queueFamilyIndex == family;
        });
        if (family == kNoFamily || listed) {
            continue;
        }
        VkDeviceQueueCreateInfo queue{};
        queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
        queue.queueFamilyIndex = family;
        queue.queueCount = 1;
        queue.pQueuePriorities = &priority;
        queues.push_back(queue);
    }
    VkDeviceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    info.queueCreateInfoCount = static_cast<uint32_t>(queues.size());
    info.pQueueCreateInfos = queues.data();
    info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.empty() ? nullptr : extensions.data();
    VkDevice device = VK_NULL_HANDLE;
    const VkResult result = vkCreateDevice(physicalDevice, &info, nullptr, &device);
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkCreateDevice %x", Hex(result));
        return VK_NULL_HANDLE;
    }
    return device;
}

// Uses the usual pair of calls, the first for the count and the second for the handles, then logs
// each device name. Physical devices belong to the instance and are not destroyed. An empty vector
// means either an error or no device.
std::vector<VkPhysicalDevice> GetPhysicalDevices(VkInstance instance) {
    uint32_t count = 0;
    VkResult result = vkEnumeratePhysicalDevices(instance, &count, nullptr);
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkEnumeratePhysicalDevices %x", Hex(result));
        return {};
    }
    std::vector<VkPhysicalDevice> devices(count);
    result = vkEnumeratePhysicalDevices(instance, &count, devices.data());
    // VK_INCOMPLETE also counts as failure here, so a device that appears between the two calls
    // leads to an empty result instead of a partial list.
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkEnumeratePhysicalDevices %x", Hex(result));
        return {};
    }
    // The second call may report fewer devices than the first, and the resize drops the unused
    // null entries.
    devices.resize(count);
    QV_LOG_VERBOSE("=== Vulkan Physical Devices(%u) ===", count);
    for (VkPhysicalDevice device : devices) {
        VkPhysicalDeviceProperties properties{};
        vkGetPhysicalDeviceProperties(device, &properties);
        QV_LOG_VERBOSE("Physical Device Name: %s", properties.deviceName);
    }
    return devices;
}

// The position in the returned vector is the queue family index that CreateVkDevice and
// CreateVkCommandPool expect, so the vector must not be sorted or filtered before an index is
// taken.
std::vector<VkQueueFamilyProperties> GetPhysicalDeviceQueueFamilies(VkPhysicalDevice physicalDevice) {
    uint32_t count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physicalDevice, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    vkGetPhysicalDeviceQueueFamilyProperties(physicalDevice, &count, families.data());
    families.resize(count);
    return families;
}

// Command buffers from this pool may be submitted only to queues of queueFamily. The pool must not
// be used from several threads at once without outside locking.
VkCommandPool CreateVkCommandPool(VkDevice device, uint32_t queueFamily) {
    VkCommandPoolCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Allows each command buffer to be reset by itself, including the implicit reset when
    // recording begins again. Without the flag the whole pool would have to be reset.
    info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    info.queueFamilyIndex = queueFamily;
    VkCommandPool pool = VK_NULL_HANDLE;
    const VkResult result = vkCreateCommandPool(device, &info, nullptr, &pool);
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkCreateCommandPool %x", Hex(result));
        return VK_NULL_HANDLE;
    }
    return pool;
}

// Allocates one primary command buffer, which can be submitted directly to a queue. It belongs to
// the pool and is freed along with it.
VkCommandBuffer CreateVkCommandBuffer(VkDevice device, VkCommandPool pool) {
    VkCommandBufferAllocateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    info.commandPool = pool;
    info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    info.commandBufferCount = 1;
    VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
    const VkResult result = vkAllocateCommandBuffers(device, &info, &commandBuffer);
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkAllocateCommandBuffers %x", Hex(result));
        return VK_NULL_HANDLE;
    }
    return commandBuffer;
}

// Creates a binary semaphore in the unsignalled state, for ordering work between queue operations
// such as image acquisition, rendering and presentation.
VkSemaphore CreateVkSemaphore(VkDevice device) {
    VkSemaphoreCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    VkSemaphore semaphore = VK_NULL_HANDLE;
    const VkResult result = vkCreateSemaphore(device, &info, nullptr, &semaphore);
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkCreateSemaphore %x", Hex(result));
        return VK_NULL_HANDLE;
    }
    return semaphore;
}

// The fence starts unsignalled, so waiting on it before it has been submitted with some work would
// block until the timeout. Failure is reported by the null handle alone, with no log entry.
VkFence CreateFence(VkDevice device) {
    VkFenceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence fence = VK_NULL_HANDLE;
    if (vkCreateFence(device, &info, nullptr, &fence) != VK_SUCCESS) {
        return VK_NULL_HANDLE;
    }
    return fence;
}

// Picks the first format the surface reports. CreateSwapChain calls this too, so code that needs
// the swapchain's format for views or a render pass can obtain it here with the same device and
// surface.
VkFormat GetFormat(VkPhysicalDevice physicalDevice, VkSurfaceKHR surface) {
    uint32_t count = 0;
    VkResult result = vkGetPhysicalDeviceSurfaceFormatsKHR(physicalDevice, surface, &count, nullptr);
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkGetPhysicalDeviceSurfaceFormatsKHR %x", Hex(result));
        return VK_FORMAT_UNDEFINED;
    }
    std::vector<VkSurfaceFormatKHR> formats(count);
    result = vkGetPhysicalDeviceSurfaceFormatsKHR(physicalDevice, surface, &count, formats.data());
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkGetPhysicalDeviceSurfaceFormatsKHR %x", Hex(result));
        return VK_FORMAT_UNDEFINED;
    }
    formats.resize(count);
    if (formats.empty()) {
        return VK_FORMAT_UNDEFINED;
    }
    // A single UNDEFINED entry is how a surface says that it has no preference. A concrete format
    // must then be chosen, as images cannot be created with UNDEFINED.
    if (formats.size() == 1 && formats[0].format == VK_FORMAT_UNDEFINED) {
        return VK_FORMAT_B8G8R8A8_UNORM;
    }
    return formats[0].format;
}

// Creates a swapchain from what the surface supports; width and height matter only if the surface
// leaves its size open. The images belong to the swapchain, which must be destroyed before the
// device and the surface.
VkSwapchainKHR CreateSwapChain(VkPhysicalDevice physicalDevice, VkDevice device, VkSurfaceKHR surface, uint32_t width,
                               uint32_t height) {
    const VkFormat format = GetFormat(physicalDevice, surface);
    VkSurfaceCapabilitiesKHR capabilities{};
    VkResult result = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physicalDevice, surface, &capabilities);
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkGetPhysicalDeviceSurfaceCapabilitiesKHR %x", Hex(result));
        return VK_NULL_HANDLE;
    }
    VkExtent2D extent = capabilities.currentExtent;
    // This special value means that the swapchain determines the surface size. The requested size
    // is then clamped to the limits: with a range of 1 to 4096, a width of 5000 becomes 4096 and 0
    // becomes 1. In other cases the current extent is used and the arguments are ignored.
    if (extent.width == 0xFFFFFFFF) {
        extent.width = std::max(std::min(width, capabilities.maxImageExtent.width), capabilities.minImageExtent.width);
        extent.height =
            std::max(std::min(height, capabilities.maxImageExtent.height), capabilities.minImageExtent.height);
    }
    // Identity is preferred so that the images can be drawn upright without regard to the
    // display's rotation. Where it is not supported, the current transform is passed on, which the
    // surface does accept.
    const VkSurfaceTransformFlagBitsKHR transform =
        (capabilities.supportedTransforms & VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR) != 0
            ? VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR
            : capabilities.currentTransform;
    VkCompositeAlphaFlagBitsKHR compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    // Takes the first supported mode in this order. If the surface offers pre-multiplied (2) and
    // inherit (8), the mask is 10: opaque (1) does not match, and pre-multiplied is chosen.
    for (VkCompositeAlphaFlagBitsKHR candidate :
         {VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR, VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR,
          VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR, VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR}) {
        if ((capabilities.supportedCompositeAlpha & candidate) != 0) {
            compositeAlpha = candidate;
            break;
        }
    }
    VkSwapchainCreateInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    info.surface = surface;
    info.minImageCount = capabilities.minImageCount;
    info.imageFormat = format;
    info.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    info.imageExtent = extent;
    info.imageArrayLayers = 1;
    // The images can be rendered to directly or filled by a copy or blit, for example from an
    // image that CreateRenderPass left in the transfer source layout.
    info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.preTransform = transform;
    info.compositeAlpha = compositeAlpha;
    // FIFO is the one mode that every Vulkan surface must support, so the available modes need not
    // be queried. It waits for the vertical blank, which limits the frame rate to the display's.
    info.presentMode = VK_PRESENT_MODE_FIFO_KHR;
    info.clipped = VK_TRUE;
    info.oldSwapchain = VK_NULL_HANDLE;
    VkSwapchainKHR swapChain = VK_NULL_HANDLE;
    result = vkCreateSwapchainKHR(device, &info, nullptr, &swapChain);
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkCreateSwapchainKHR %x", Hex(result));
        return VK_NULL_HANDLE;
    }
    return swapChain;
}

// Returns the images in the order of the indices that vkAcquireNextImageKHR hands out. There may
// be more than the minimum requested at creation. They are owned by the swapchain and must not be
// destroyed one by one.
std::vector<VkImage> GetImagesFromSwapChain(VkDevice device, VkSwapchainKHR swapChain) {
    uint32_t count = 0;
    VkResult result = vkGetSwapchainImagesKHR(device, swapChain, &count, nullptr);
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkGetSwapchainImagesKHR %x", Hex(result));
        return {};
    }
    std::vector<VkImage> images(count);
    result = vkGetSwapchainImagesKHR(device, swapChain, &count, images.data());
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkGetSwapchainImagesKHR %x", Hex(result));
        return {};
    }
    images.resize(count);
    return images;
}

// Makes a 2D view for each swapchain image in index order, ready for CreateFramebuffers. The
// format must be the one the swapchain was created with. The caller owns the views and destroys
// them before the swapchain.
std::vector<VkImageView> CreateImageViewFromSwapChain(VkDevice device, VkFormat format, VkSwapchainKHR swapChain) {
    std::vector<VkImageView> views;
    for (VkImage image : GetImagesFromSwapChain(device, swapChain)) {
        const VkImageView view = CreateImageView(device, image, format, 0, VK_IMAGE_VIEW_TYPE_2D);
        if (view == VK_NULL_HANDLE) {
            // As in CreateFramebuffers, a failure part way undoes the earlier views, so the caller
            // never gets a list that is shorter than the number of images but not empty.
            for (VkImageView made : views) {
                vkDestroyImageView(device, made, nullptr);
            }
            return {};
        }
        views.push_back(view);
    }
    return views;
}

}  // namespace qv::VulkanUtils
