/*
 * Records clears, downloads and uploads of surfaces into whichever context of the group is
 * current, so the context a task was built with mainly serves to find that group. A clear only
 * records commands. Both transfers first go through Prepare, which settles the context, image and
 * staging buffer before anything is recorded. A download then records its copy, waits for the GPU
 * and reads the mapping, while an upload fills the mapping first, then records and waits. Because
 * both wait before returning, one staging buffer per task can be used again by the next run.
 */
#include "graphicsdriverinterface/vulkan/VulkanTextureTasks.h"

#include <cstring>

#include "graphicsdriverinterface/vulkan/VulkanRenderDevice.h"
#include "graphicsdriverinterface/vulkan/VulkanRenderDeviceContext.h"
#include "graphicsdriverinterface/vulkan/VulkanRenderDeviceContextGroup.h"
#include "graphicsdriverinterface/vulkan/VulkanSurfaceResource.h"
#include "graphicshelpers/vkutils/VulkanUtils.h"
#include "logging/Logger.h"

namespace qv::graphics::DriverInterface {

namespace {

// Gives the %x log calls the unsigned argument they expect. Vulkan errors are negative, so a
// result of -2 is logged as fffffffe.
unsigned Hex(VkResult result) {
    return static_cast<unsigned>(result);
}

// The surface as a Vulkan surface of the context's group; empty (logged) when it is not one.
std::shared_ptr<VulkanSurfaceResource> SurfaceOfGroup(const std::shared_ptr<SurfaceResource>& surface,
                                                      const VulkanRenderDeviceContext& context) {
    // The cast gives null for a null surface and for one of another back end, and the test below
    // stops there before it dereferences anything. Groups are compared rather than contexts
    // because a surface has an image in each context of its own group.
    auto vulkanSurface = std::dynamic_pointer_cast<VulkanSurfaceResource>(surface);
    if (!vulkanSurface || vulkanSurface->GetCreatingContext()->GetSharedGroup() != context.GetSharedGroup()) {
        QV_LOG_ERROR("Invalid surface");
        return nullptr;
    }
    return vulkanSurface;
}

}  // namespace

VulkanTextureClearTask::VulkanTextureClearTask(std::shared_ptr<VulkanRenderDeviceContext> context)
    : context_(std::move(context)) {}

bool VulkanTextureClearTask::Clear(std::shared_ptr<SurfaceResource> surface, float red, float green, float blue,
                                   float alpha) {
    const std::shared_ptr<VulkanRenderDeviceContext> current = context_->GetSharedGroup()->GetCurrentContext();
    if (!current) {
        QV_LOG_ERROR("Failed to get the current context");
        return false;
    }
    const std::shared_ptr<VulkanSurfaceResource> vulkanSurface = SurfaceOfGroup(surface, *context_);
    if (!vulkanSurface) {
        return false;
    }
    // An exact comparison, so a depth surface is turned away before vkCmdClearColorImage, which
    // accepts the colour aspect only.
    if (vulkanSurface->GetAspectMask() != VK_IMAGE_ASPECT_COLOR_BIT) {
        QV_LOG_ERROR("Only colour surfaces are cleared, not format %d", static_cast<int>(vulkanSurface->GetFormat()));
        return false;
    }
    const VkImage image = vulkanSurface->GetVkImage(current);
    if (image == VK_NULL_HANDLE) {
        QV_LOG_ERROR("Surface has no image in the current context");
        return false;
    }
    // Has to be recorded ahead of the clear, which names this layout for the image. The surface
    // remembers it, so the next operation transitions from there.
    vulkanSurface->TransitionVkImage(current, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT);
    const VkClearColorValue colour{{red, green, blue, alpha}};
    // In order: aspect, first level, level count, first layer, layer count.
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, vulkanSurface->GetLayers()};
    vkCmdClearColorImage(current->GetCurrentCommandBuffer(), image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1,
                         &range);
    return true;
}

VulkanTextureTransferTask::VulkanTextureTransferTask(std::shared_ptr<VulkanRenderDeviceContext> context,
                                                     VkBufferUsageFlags usage)
    : context_(std::move(context)), usage_(usage) {}

VulkanTextureTransferTask::~VulkanTextureTransferTask() = default;

// Records no commands, so a run that fails here leaves the current command buffer as it was. The
// staging buffer comes last, once the surface is known and its size can be asked for.
std::optional<VulkanTextureTransferTask::Run> VulkanTextureTransferTask::Prepare(
    const std::shared_ptr<SurfaceResource>& surface) {
    Run run;
    run.context = context_->GetSharedGroup()->GetCurrentContext();
    if (!run.context) {
        QV_LOG_ERROR("Failed to get the current context");
        return std::nullopt;
    }
    run.surface = SurfaceOfGroup(surface, *context_);
    if (!run.surface) {
        return std::nullopt;
    }
    run.image = run.surface->GetVkImage(run.context);
    if (run.image == VK_NULL_HANDLE) {
        QV_LOG_ERROR("Surface has no image in the current context");
        return std::nullopt;
    }
    if (!PrepareStaging(run.context, run.surface->GetSize())) {
        return std::nullopt;
    }
    return run;
}

bool VulkanTextureTransferTask::PrepareStaging(const std::shared_ptr<VulkanRenderDeviceContext>& context,
                                               VkDeviceSize size) {
    const VkDevice device = context->GetVkDevice();
    // All three must hold: a buffer exists, it belongs to this context's device, and it is large
    // enough. After a run of 8 MB, one of 4 MB on the same device keeps the buffer, while one of 9
    // MB replaces it.
    if (stagingBuffer_ != VK_NULL_HANDLE && device == device_ && size <= stagingCapacity_) {
        return true;
    }
    // None yet, a smaller one, or one of another context's device: made anew.
    ReleaseStaging();
    // Set only after the release above, which must destroy the old objects with the device that
    // made them.
    device_ = device;
    const std::shared_ptr<VulkanRenderDevice> renderDevice = context->GetVulkanRenderDevice();
    const uint32_t queueFamily = renderDevice->GetGraphicsQueueFamilyIndex();
    VkBufferCreateInfo bufferInfo{};
    bufferInfo.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bufferInfo.size = size;
    bufferInfo.usage = usage_;
    bufferInfo.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    bufferInfo.queueFamilyIndexCount = 1;
    bufferInfo.pQueueFamilyIndices = &queueFamily;
    VkResult result = vkCreateBuffer(device, &bufferInfo, nullptr, &stagingBuffer_);
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkCreateBuffer %d", static_cast<int>(result));
        // ReleaseStaging decides by the null handle what there is to destroy, so a failed creation
        // must not leave another value here.
        stagingBuffer_ = VK_NULL_HANDLE;
        return false;
    }
    VkMemoryRequirements requirements{};
    vkGetBufferMemoryRequirements(device, stagingBuffer_, &requirements);
    stagingMemorySize_ = requirements.size;
    VkMemoryAllocateInfo allocateInfo{};
    allocateInfo.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    // The driver may require more than the buffer's own size, so the allocation follows the
    // requirements.
    allocateInfo.allocationSize = requirements.size;
    // Host-visible memory can be mapped. Host-coherent memory spares the flush after an upload's
    // memcpy and the invalidate before a download's; another memory type would need both.
    if (!VulkanUtils::FindMemoryType(renderDevice->GetPhysicalDevice(), requirements.memoryTypeBits,
                                     VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                                     allocateInfo.memoryTypeIndex)) {
        QV_LOG_ERROR("Failed to find a proper memory type");
        ReleaseStaging();
        return false;
    }
    result = vkAllocateMemory(device, &allocateInfo, nullptr, &stagingMemory_);
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkAllocateMemory %x", Hex(result));
        stagingMemory_ = VK_NULL_HANDLE;
        ReleaseStaging();
        return false;
    }
    result = vkBindBufferMemory(device, stagingBuffer_, stagingMemory_, 0);
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkBindBufferMemory %x", Hex(result));
        ReleaseStaging();
        return false;
    }
    // Set last, so a failed attempt leaves the capacity at 0 and no buffer to reuse. It holds the
    // buffer's size, not the possibly larger allocation, because copies must stay within the
    // buffer.
    stagingCapacity_ = size;
    return true;
}

// Copes with a half-made pair, as the failure paths of PrepareStaging need, and does nothing when
// repeated. The GPU must have finished with the buffer, and device_ must still exist.
bool VulkanTextureTransferTask::ReleaseStaging() {
    if (stagingBuffer_ != VK_NULL_HANDLE) {
        vkDestroyBuffer(device_, stagingBuffer_, nullptr);
    }
    if (stagingMemory_ != VK_NULL_HANDLE) {
        vkFreeMemory(device_, stagingMemory_, nullptr);
    }
    stagingBuffer_ = VK_NULL_HANDLE;
    stagingMemory_ = VK_NULL_HANDLE;
    stagingCapacity_ = 0;
    stagingMemorySize_ = 0;
    return true;
}

VkBufferImageCopy VulkanTextureTransferTask::WholeSurface(const VulkanSurfaceResource& surface) {
    // The zeroed fields matter: offset, row length and image height of 0 mean tightly packed rows
    // and layers from the buffer's start. With 1280 x 960 texels of 4 bytes, layer 1 begins at
    // byte 4,915,200.
    VkBufferImageCopy region{};
    region.imageSubresource = {surface.GetAspectMask(), 0, 0, surface.GetLayers()};
    region.imageExtent = {surface.GetWidth(), surface.GetHeight(), 1};
    return region;
}

bool VulkanTextureTransferTask::SubmitAndWait(const std::shared_ptr<VulkanRenderDeviceContext>& context) {
    const std::shared_ptr<FenceResource> fence = context->CreateFenceResource({});
    if (!fence) {
        return false;
    }
    // The wait is skipped when the flush fails, since a fence that was never submitted may never
    // signal. The fence is released either way.
    const bool done = context->Flush(fence, {}) && fence->Wait();
    (void)fence->Release();
    return done;
}

// Needs a successful Prepare, and an Unmap before the next call, as Vulkan forbids mapping memory
// that is already mapped.
void* VulkanTextureTransferTask::Map(VkDeviceSize size) {
    void* mapped = nullptr;
    const VkResult result = vkMapMemory(device_, stagingMemory_, 0, size, 0, &mapped);
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to map vulkan memory %d", static_cast<int>(result));
        return nullptr;
    }
    return mapped;
}

void VulkanTextureTransferTask::Unmap() {
    vkUnmapMemory(device_, stagingMemory_);
}

VulkanTextureDownloadTask::VulkanTextureDownloadTask(std::shared_ptr<VulkanRenderDeviceContext> context)
    : VulkanTextureTransferTask(std::move(context), VK_BUFFER_USAGE_TRANSFER_DST_BIT) {}

bool VulkanTextureDownloadTask::Download(std::shared_ptr<SurfaceResource> surface, void* destination,
                                         TextureFormat /*format*/) {
    const std::optional<Run> run = Prepare(surface);
    if (!run) {
        return false;
    }
    run->surface->TransitionVkImage(run->context, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT);
    const VkBufferImageCopy region = WholeSurface(*run->surface);
    const VkCommandBuffer commandBuffer = run->context->GetCurrentCommandBuffer();
    vkCmdCopyImageToBuffer(commandBuffer, run->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, stagingBuffer_, 1, &region);
    // The texels become visible to the host's read of the mapping.
    VkBufferMemoryBarrier toHost{};
    toHost.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
    // Waiting on the fence proves that the copy has finished, but does not by itself make its
    // writes visible to the host; this barrier does.
    toHost.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    toHost.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    toHost.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    toHost.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    toHost.buffer = stagingBuffer_;
    toHost.size = VK_WHOLE_SIZE;
    vkCmdPipelineBarrier(commandBuffer, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1,
                         &toHost, 0, nullptr);
    if (!SubmitAndWait(run->context)) {
        return false;
    }
    void* mapped = Map(run->surface->GetSize());
    if (mapped == nullptr) {
        return false;
    }
    // The count comes from the surface because the staging buffer may be larger, left from an
    // earlier run. The destination must have room for all of it.
    std::memcpy(destination, mapped, run->surface->GetSize());
    Unmap();
    return true;
}

VulkanTextureUploadTask::VulkanTextureUploadTask(std::shared_ptr<VulkanRenderDeviceContext> context)
    : VulkanTextureTransferTask(std::move(context), VK_BUFFER_USAGE_TRANSFER_SRC_BIT) {}

bool VulkanTextureUploadTask::Upload(std::shared_ptr<SurfaceResource> surface, const void* source,
                                     TextureFormat /*format*/) {
    const std::optional<Run> run = Prepare(surface);
    if (!run) {
        return false;
    }
    void* mapped = Map(run->surface->GetSize());
    if (mapped == nullptr) {
        return false;
    }
    // Overwriting the staging memory is sound because the previous upload waited for its copy. No
    // barrier is needed in this direction: a queue submission makes earlier host writes visible to
    // the device.
    std::memcpy(mapped, source, run->surface->GetSize());
    Unmap();
    run->surface->TransitionVkImage(run->context, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT);
    const VkBufferImageCopy region = WholeSurface(*run->surface);
    vkCmdCopyBufferToImage(run->context->GetCurrentCommandBuffer(), stagingBuffer_, run->image,
                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    // Waiting here frees the staging buffer for the next upload. The caller's source was already
    // read by the memcpy.
    return SubmitAndWait(run->context);
}

}  // namespace qv::graphics::DriverInterface
