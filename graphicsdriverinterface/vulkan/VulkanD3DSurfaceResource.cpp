/*
 * Imports one plane of a codec surface that another party shares, and makes it usable as a Vulkan
 * image. A token leads to a small record, whose own tokens lead to the keyed mutex and to the
 * image memory; the surface checks these against the requested size and format before it creates
 * and binds an image. The adapter owns such a surface, moves its image to a first layout and hands
 * the keyed mutex to the context when access ends. Init must succeed before the image is used, and
 * Release waits for submitted work before it destroys anything.
 */
#include "graphicsdriverinterface/vulkan/VulkanD3DSurfaceResource.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "graphicsdriverinterface/vulkan/VulkanRenderDevice.h"
#include "graphicsdriverinterface/vulkan/VulkanRenderDeviceContext.h"
#include "graphicsdriverinterface/vulkan/VulkanSurfaceResource.h"
#include "graphicshelpers/vkutils/VulkanUtils.h"
#include "logging/Logger.h"
#include "shared/utils/HandleBroker.h"
#include "shared/utils/MemorySeals.h"

namespace qv::graphics::DriverInterface {

namespace {

// Vulkan can't be asked for the properties of an opaque descriptor, so Init takes the allocation
// size from the record and looks up the memory type itself.
constexpr VkExternalMemoryHandleTypeFlagBits kMemoryHandleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;

// Gives %x the unsigned argument it expects. Error codes are negative, so VK_ERROR_DEVICE_LOST
// (-4) is logged as fffffffc.
unsigned Hex(VkResult result) {
    return static_cast<unsigned>(result);
}

}  // namespace

// Fills the record from the start of the file behind the token. After a false return its contents
// must not be used: a short read or a wrong magic or version may already have written to it.
bool ReadPlaneTextureRecord(ExternalHandle token, PlaneTextureRecord& record) {
    const qv::UniqueFd fd = qv::ipc::HandleBroker::Instance().Acquire(token);
    if (!fd.Valid()) {
        return false;
    }
    // Reading at an explicit offset leaves the file position alone, which duplicated descriptors
    // share. The result is compared as a signed value, so an error (-1) fails like a short read,
    // and magic and version are looked at only after a full read.
    const ssize_t got = pread(fd.Get(), &record, sizeof record, 0);
    if (got != static_cast<ssize_t>(sizeof record) || record.magic != PlaneTextureRecord::kMagic ||
        record.version != PlaneTextureRecord::kVersion) {
        QV_LOG_ERROR("Plane texture 0x%llx names no plane texture record", static_cast<unsigned long long>(token));
        return false;
    }
    return true;
}

VulkanD3DSurfaceResource::VulkanD3DSurfaceResource(std::shared_ptr<VulkanRenderDeviceContext> context)
    : context_(std::move(context)) {}

// Goes from cheap checks to Vulkan objects: format, record, mutex, memory file, then image,
// allocation and binding. Failures before the image exists simply return; later ones call
// DestroyVkObjects, so no half-built image or memory stays behind. The format and size fields are
// set first and keep their values even on failure.
bool VulkanD3DSurfaceResource::Init(ExternalHandle planeTexture, uint32_t width, uint32_t height,
                                    TextureFormat format) {
    format_ = format;
    width_ = width;
    height_ = height;
    uint32_t bytesPerTexel = 0;
    if (format == TextureFormat::R8) {
        vkFormat_ = VK_FORMAT_R8_UNORM;
        bytesPerTexel = 1;
    } else if (format == TextureFormat::RG8) {
        vkFormat_ = VK_FORMAT_R8G8_UNORM;
        bytesPerTexel = 2;
    } else {
        QV_LOG_ERROR(
            "D3D texture is only used for sharing codec surface! Please use the regular VulkanSurfaceResource");
        return false;
    }
    // Widening the first factor makes the whole product 64-bit. A 1920x1080 R8 plane gives 2073600
    // bytes and a 960x540 RG8 plane 1036800.
    size_ = uint64_t{width} * height * bytesPerTexel;
    // What the other side published is checked before anything is imported.
    PlaneTextureRecord record;
    if (!ReadPlaneTextureRecord(planeTexture, record)) {
        return false;
    }
    if (record.width != width || record.height != height || record.format != static_cast<int32_t>(format)) {
        QV_LOG_ERROR("Plane texture 0x%llx is %ux%u of format %d, not %ux%u of format %d",
                     static_cast<unsigned long long>(planeTexture), record.width, record.height, record.format, width,
                     height, static_cast<int>(format));
        return false;
    }
    keyedMutex_ = std::make_shared<qv::ipc::SharedKeyedMutex>();
    if (!keyedMutex_->Open(qv::ipc::HandleBroker::Instance().Acquire(record.keyedMutexToken))) {
        return false;
    }
    qv::UniqueFd memoryFd = qv::ipc::HandleBroker::Instance().Acquire(record.memoryToken);
    struct stat status {};
    // The order matters: fstat needs a valid descriptor, and a negative size must be ruled out
    // before the cast, which would turn it into a huge number. A file larger than the allocation
    // is accepted.
    if (!memoryFd.Valid() || fstat(memoryFd.Get(), &status) != 0 || status.st_size < 0 ||
        static_cast<uint64_t>(status.st_size) < record.allocationSize) {
        QV_LOG_ERROR("Plane texture memory holds fewer than its %llu bytes",
                     static_cast<unsigned long long>(record.allocationSize));
        return false;
    }
    if (!qv::ipc::CheckCannotShrink(memoryFd.Get(), "plane texture memory")) {
        return false;
    }

    const VkDevice device = context_->GetVkDevice();
    image_ = VulkanUtils::CreateExternalImage(
        device, vkFormat_, width, height, 1,
        VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    if (image_ == VK_NULL_HANDLE) {
        return false;
    }
    VkMemoryRequirements requirements{};
    vkGetImageMemoryRequirements(device, image_, &requirements);
    // An opaque-fd import must use the memory type the exporter allocated from: its device-local one.
    uint32_t typeIndex = 0;
    // The image may need less than the exporter allocated, but never more, or binding it would run
    // past the end of the memory.
    if (!VulkanUtils::FindSharedImageMemoryType(context_->GetVulkanRenderDevice()->GetPhysicalDevice(),
                                                requirements.memoryTypeBits, typeIndex) ||
        requirements.size > record.allocationSize) {
        QV_LOG_ERROR("Can't find the required memory type");
        DestroyVkObjects();
        return false;
    }
    VkImportMemoryFdInfoKHR importInfo{};
    importInfo.sType = VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR;
    importInfo.handleType = kMemoryHandleType;
    // Only lends the descriptor: Vulkan takes it over when the allocation succeeds, so until then
    // memoryFd remains its owner.
    importInfo.fd = memoryFd.Get();
    VkMemoryAllocateInfo allocateInfo{};
    allocateInfo.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocateInfo.pNext = &importInfo;
    // An opaque import has to repeat the size of the exporter's allocation, so requirements.size,
    // which may be smaller, can't be used here.
    allocateInfo.allocationSize = record.allocationSize;
    allocateInfo.memoryTypeIndex = typeIndex;
    VkResult result = vkAllocateMemory(device, &allocateInfo, nullptr, &memory_);
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkAllocateMemory %x", Hex(result));
        // Makes sure that the clean-up on the next line doesn't free a handle that was never
        // allocated.
        memory_ = VK_NULL_HANDLE;
        DestroyVkObjects();
        return false;
    }
    // A successful import owns the descriptor.
    memoryFd.Release();
    result = vkBindImageMemory(device, image_, memory_, 0);
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkBindImageMemory %x", Hex(result));
        DestroyVkObjects();
        return false;
    }
    return true;
}

// Destroys the image before the memory bound to it. Each handle is reset to null, so repeated
// calls and calls after a partial Init do nothing more. Without a device both handles are left as
// they are.
void VulkanD3DSurfaceResource::DestroyVkObjects() {
    const VkDevice device = context_->GetVkDevice();
    if (device == VK_NULL_HANDLE) {
        return;
    }
    if (image_ != VK_NULL_HANDLE) {
        vkDestroyImage(device, image_, nullptr);
        image_ = VK_NULL_HANDLE;
    }
    if (memory_ != VK_NULL_HANDLE) {
        vkFreeMemory(device, memory_, nullptr);
        memory_ = VK_NULL_HANDLE;
    }
}

bool VulkanD3DSurfaceResource::Release() {
    // Work the context submitted may still use the image.
    context_->WaitForSubmittedWork();
    DestroyVkObjects();
    return true;
}

// Records the copy into the context's current command buffer, so true means recorded, not
// finished. The copy covers mip level 0 and layer 0 and starts at the origin of both images.
bool VulkanD3DSurfaceResource::CopyFrom(std::shared_ptr<SurfaceResource> source, uint32_t /*sourceX*/,
                                        uint32_t /*sourceY*/, uint32_t /*sourceLayer*/, uint32_t /*destinationX*/,
                                        uint32_t /*destinationY*/, uint32_t /*destinationLayer*/, uint32_t width,
                                        uint32_t height, uint32_t /*layerCount*/) {
    auto vulkanSource = std::dynamic_pointer_cast<VulkanSurfaceResource>(source);
    const VkImage sourceImage = vulkanSource ? vulkanSource->GetVkImage(context_) : VK_NULL_HANDLE;
    // The null test comes first because a source of another type leaves vulkanSource null, and the
    // later conditions read through it. The formats must be equal, so an R8 source can't fill an
    // RG8 plane.
    if (sourceImage == VK_NULL_HANDLE || width > width_ || height > height_ || width > vulkanSource->GetWidth() ||
        height > vulkanSource->GetHeight() || vulkanSource->GetVkFormat() != vkFormat_) {
        QV_LOG_ERROR("Invalid source surface");
        return false;
    }
    VkImageCopy region{};
    region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.extent = {width, height, 1};
    // No layout change is recorded here: both images must already be in the layouts named in this
    // call when the copy runs.
    vkCmdCopyImage(context_->GetCurrentCommandBuffer(), sourceImage, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, image_,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    // Hands the context the mutex that guards the shared image this copy writes; a rejected source
    // returns before this point.
    context_->AddKeyedMutex(keyedMutex_);
    return true;
}

// Sets surface_ only after the surface is complete, so after a failed first Init, Release and
// EndAccess find no surface and do nothing. The parameter is moved from at once, so the rest has
// to use context_.
bool VulkanD3DAdapter::Init(std::shared_ptr<VulkanRenderDeviceContext> context, ExternalHandle planeTexture,
                            uint32_t width, uint32_t height, TextureFormat format) {
    context_ = std::move(context);
    auto surface = std::make_shared<VulkanD3DSurfaceResource>(context_);
    if (!surface->Init(planeTexture, width, height, format)) {
        QV_LOG_ERROR("Unable to init vulkan d3d surface");
        (void)surface->Release();
        return false;
    }
    surface_ = std::move(surface);
    context_->TransitionImageLayout(surface_->GetImage(), VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                                    VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_ALL_GRAPHICS_BIT,
                                    VK_PIPELINE_STAGE_DRAW_INDIRECT_BIT, 1);
    return true;
}

// The surface object is kept, but its handles are null after the first call, so a second one has
// nothing left to destroy.
bool VulkanD3DAdapter::Release() {
    // Clean-up: every part is released, whatever one of them reports.
    if (surface_) {
        (void)surface_->Release();
    }
    return true;
}

// The surface test also protects context_, which is still null on an adapter that was never
// initialized.
void VulkanD3DAdapter::EndAccess() {
    if (surface_) {
        context_->AddKeyedMutex(surface_->GetKeyedMutex());
    }
}

}  // namespace qv::graphics::DriverInterface
