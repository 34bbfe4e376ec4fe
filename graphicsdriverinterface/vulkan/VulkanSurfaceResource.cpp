/*
 * Allocates one block of image memory that several logical devices share, and records copies and
 * layout changes on the images bound to it. Init allocates exportable memory and keeps its
 * descriptor; InitImported adopts a descriptor from outside after checking it. One of them must
 * succeed before the surface is registered with a group, because CreateVkHandles imports memoryFd_
 * into each context using the allocationSize_ and memoryTypeIndex_ they stored. Commands use the
 * image of the context they are recorded in, with a layout tracked per context under layoutMutex_.
 * Release undoes all this and takes the surface off the group's list.
 */
#include "graphicsdriverinterface/vulkan/VulkanSurfaceResource.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "graphicsdriverinterface/include/TextureFormat.h"
#include "graphicsdriverinterface/vulkan/VulkanRenderDevice.h"
#include "graphicsdriverinterface/vulkan/VulkanRenderDeviceContext.h"
#include "graphicsdriverinterface/vulkan/VulkanRenderDeviceContextGroup.h"
#include "graphicshelpers/vkutils/VulkanUtils.h"
#include "logging/Logger.h"
#include "shared/utils/MemorySeals.h"

namespace qv::graphics::DriverInterface {

namespace {

// The export, the descriptor query and every import name this same type; Vulkan requires them to
// agree.
constexpr VkExternalMemoryHandleTypeFlagBits kMemoryHandleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;

// Suits the %x of the log records: a negative result shows as two's complement, so -2 is printed
// as fffffffe.
unsigned Hex(VkResult result) {
    return static_cast<unsigned>(result);
}

// The stages in which an image in this layout was last used: a barrier out of the layout waits for them.
VkPipelineStageFlags StagesLastUsedIn(VkImageLayout layout) {
    switch (layout) {
        case VK_IMAGE_LAYOUT_UNDEFINED:
            // The old contents are not needed, so there is no earlier stage to wait for.
            return VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
        case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL:
        case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL:
            return VK_PIPELINE_STAGE_TRANSFER_BIT;
        case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL:
            return VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
        case VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL:
            // Depth is read and written in both the early and the late tests, so a barrier has to
            // wait for both.
            return VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
        case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL:
            return VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
        case VK_IMAGE_LAYOUT_PREINITIALIZED:
            return VK_PIPELINE_STAGE_HOST_BIT;
        default:
            // Covers VK_IMAGE_LAYOUT_GENERAL, among others, which CopyFrom uses within one image.
            // Such a layout does not tell which stage used the image, so the barrier waits for all
            // of them.
            return VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    }
}

// A region of `extent` at (x, y, layer) lies within a surface.
bool RegionFits(const SurfaceResource& surface, uint32_t x, uint32_t y, uint32_t layer, uint32_t width, uint32_t height,
                uint32_t layerCount) {
    // The sums are made in 64 bits because they could wrap in 32: x = 4294967295 with width 2
    // would become 1 and pass, whereas here it is 4294967297 and fails.
    return uint64_t{x} + width <= surface.GetWidth() && uint64_t{y} + height <= surface.GetHeight() &&
           uint64_t{layer} + layerCount <= surface.GetLayers();
}

// Two regions of one size within one surface share texels.
bool RegionsOverlap(uint32_t x1, uint32_t y1, uint32_t layer1, uint32_t x2, uint32_t y2, uint32_t layer2,
                    uint32_t width, uint32_t height, uint32_t layerCount) {
    // Subtracts the smaller from the larger, so the unsigned distance cannot wrap. With width 64,
    // columns 0 and 64 are 64 apart and do not touch, while 0 and 63 share one column. Regions
    // overlap only when they are close on all three axes; being apart on one is enough to separate
    // them.
    const auto apart = [](uint32_t a, uint32_t b, uint32_t extent) { return (a > b ? a - b : b - a) >= extent; };
    return !apart(x1, x2, width) && !apart(y1, y2, height) && !apart(layer1, layer2, layerCount);
}

}  // namespace

VulkanSurfaceResource::VulkanSurfaceResource(std::shared_ptr<VulkanRenderDeviceContext> creatingContext)
    : creatingContext_(std::move(creatingContext)) {}

// Fills in the description that the other methods build on, then judges it. The fields are already
// set when it returns false, so a surface whose Describe failed must not be used further.
bool VulkanSurfaceResource::Describe(uint32_t width, uint32_t height, TextureFormat format, uint32_t layers) {
    width_ = width;
    height_ = height;
    format_ = format;
    layers_ = layers;
    const TextureFormatInfo* info = FindTextureFormat(format);
    if (info == nullptr) {
        QV_LOG_ERROR("Unknown texture format %d", static_cast<int>(format));
        return false;
    }
    if (!IsSurfaceFormat(format)) {
        QV_LOG_ERROR("Planar or device format %d shouldn't be used to create texture", static_cast<int>(format));
        return false;
    }
    vkFormat_ = static_cast<VkFormat>(info->vkFormat);
    // Starting with a 64-bit width makes the whole product 64-bit: 65536 x 65536 texels alone
    // would wrap to 0 in 32 bits. This is the size of the bare texels; allocations use
    // allocationSize_, which comes from the driver's requirements or from the exporter.
    size_ = uint64_t{width} * height * layers * info->bytesPerTexel;
    // Barriers and copies take their aspect from here, so it has to match the format the image is
    // created with.
    aspectMask_ = vkFormat_ == VK_FORMAT_D32_SFLOAT ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;

    const VkPhysicalDevice physicalDevice = creatingContext_->GetVulkanRenderDevice()->GetPhysicalDevice();
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(physicalDevice, &properties);
    const VkPhysicalDeviceLimits& limits = properties.limits;
    // Vulkan does not allow creating an image with a zero extent or one beyond the device's
    // limits, so this has to be settled before CreateExternalVkImage is called.
    if (width == 0 || height == 0 || layers == 0 || width > limits.maxImageDimension2D ||
        height > limits.maxImageDimension2D || layers > limits.maxImageArrayLayers) {
        QV_LOG_ERROR("Invalid surface size %ux%u with %u layers", width, height, layers);
        return false;
    }
    return true;
}

// Besides returning the requirements, this sets memoryTypeIndex_, which BindNewMemory uses for the
// exported allocation and for every import. It must therefore run before either of them.
bool VulkanSurfaceResource::ReadRequirements(VkImage image, VkMemoryRequirements& requirements) {
    vkGetImageMemoryRequirements(creatingContext_->GetVkDevice(), image, &requirements);
    const VkPhysicalDevice physicalDevice = creatingContext_->GetVulkanRenderDevice()->GetPhysicalDevice();
    if (!VulkanUtils::FindSharedImageMemoryType(physicalDevice, requirements.memoryTypeBits, memoryTypeIndex_)) {
        QV_LOG_ERROR("Can't find the required memory type");
        return false;
    }
    return true;
}

// Only checks and stores: image_ and memory_ stay null, and the memory is first imported when
// CreateVkHandles runs for a context. memoryFd is owned by this call, so each early return closes
// it.
bool VulkanSurfaceResource::InitImported(uint32_t width, uint32_t height, TextureFormat format, uint32_t layers,
                                         UniqueFd memoryFd, uint64_t allocationSize) {
    if (!memoryFd.Valid() || !Describe(width, height, format, layers)) {
        return false;
    }
    // What the peer claims is checked before anything is imported: an allocation smaller than the image needs, or a
    // descriptor smaller than the allocation, would make GPU copies read or write past the memory.
    VkImage probe = VK_NULL_HANDLE;
    // The probe image exists only to ask the driver how much memory, and of which type, such a
    // surface needs. It is destroyed before the answers are judged, so no later return has to
    // clean it up.
    if (!CreateExternalVkImage(creatingContext_, probe)) {
        return false;
    }
    VkMemoryRequirements requirements{};
    const bool typeFound = ReadRequirements(probe, requirements);
    vkDestroyImage(creatingContext_->GetVkDevice(), probe, nullptr);
    struct stat status {};
    // Two links are checked: image against claimed size, and claimed size against descriptor. With
    // 4194304 bytes needed, 8388608 claimed and a descriptor of 6291456, the first check passes
    // and the last one refuses. fstat must come before the uses of status, and a negative size is
    // refused before the cast would turn it into a huge one.
    if (!typeFound || requirements.size > allocationSize || fstat(memoryFd.Get(), &status) != 0 || status.st_size < 0 ||
        static_cast<uint64_t>(status.st_size) < allocationSize) {
        QV_LOG_ERROR("External memory of %llu bytes does not hold a %ux%u surface with %u layers",
                     static_cast<unsigned long long>(allocationSize), width, height, layers);
        return false;
    }
    // The size just measured stays true only if the file cannot be truncated afterwards.
    if (!qv::ipc::CheckCannotShrink(memoryFd.Get(), "external memory")) {
        return false;
    }
    allocationSize_ = allocationSize;
    memoryFd_ = std::move(memoryFd);
    return true;
}

// Builds the exporting side: image, requirements, exportable memory, binding, then descriptor.
// image_ and memory_ are that side's own pair; contexts, the creating one included, get separate
// pairs from CreateVkHandles. Failures after the image exists go through DestroyExport.
bool VulkanSurfaceResource::Init(uint32_t width, uint32_t height, TextureFormat format, uint32_t layers) {
    if (!Describe(width, height, format, layers) || !CreateExternalVkImage(creatingContext_, image_)) {
        return false;
    }
    const VkDevice device = creatingContext_->GetVkDevice();
    VkMemoryRequirements requirements{};
    if (!ReadRequirements(image_, requirements)) {
        DestroyExport();
        return false;
    }
    // BindNewMemory reads this member, so it is set first. Imports allocate with the same value,
    // as Vulkan requires the size of an opaque-fd import to match the exported allocation.
    allocationSize_ = requirements.size;

    // Memory must be declared exportable when it is allocated; vkGetMemoryFdKHR may not be called
    // for memory allocated without this.
    VkExportMemoryAllocateInfo exportInfo{};
    exportInfo.sType = VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO;
    exportInfo.handleTypes = kMemoryHandleType;
    if (!BindNewMemory(device, image_, &exportInfo, memory_)) {
        DestroyExport();
        return false;
    }
    VkMemoryGetFdInfoKHR getFdInfo{};
    getFdInfo.sType = VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR;
    getFdInfo.memory = memory_;
    getFdInfo.handleType = kMemoryHandleType;
    int fd = -1;
    const VkResult result = vkGetMemoryFdKHR(device, &getFdInfo, &fd);
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkGetMemoryFdKHR %x", Hex(result));
        DestroyExport();
        return false;
    }
    // The descriptor from vkGetMemoryFdKHR belongs to the caller. memoryFd_ takes it over and
    // serves as the source of the duplicates made for imports.
    memoryFd_.Reset(fd);
    // Importers refuse memory that could shrink under their mappings; drivers that hand out memfds may seal them
    // already (then this changes nothing), and a driver's own buffer takes no seals and cannot shrink.
    qv::ipc::SealAgainstShrinking(memoryFd_.Get());
    return true;
}

// Shared by export and import, which differ only in the structure chained through allocateNext. On
// failure no memory is left and the out-value is null; the image remains the caller's to destroy.
// Through allocated, a caller learns that the allocation succeeded even if the binding then
// failed, which decides who owns an imported descriptor.
bool VulkanSurfaceResource::BindNewMemory(VkDevice device, VkImage image, const void* allocateNext,
                                          VkDeviceMemory& memory, bool* allocated) {
    VkMemoryAllocateInfo allocateInfo{};
    allocateInfo.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocateInfo.pNext = allocateNext;
    allocateInfo.allocationSize = allocationSize_;
    allocateInfo.memoryTypeIndex = memoryTypeIndex_;
    VkResult result = vkAllocateMemory(device, &allocateInfo, nullptr, &memory);
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkAllocateMemory %x", Hex(result));
        memory = VK_NULL_HANDLE;
        return false;
    }
    if (allocated != nullptr) {
        *allocated = true;
    }
    result = vkBindImageMemory(device, image, memory, 0);
    if (result != VK_SUCCESS) {
        QV_LOG_ERROR("Failed to call vkBindImageMemory %x", Hex(result));
        vkFreeMemory(device, memory, nullptr);
        memory = VK_NULL_HANDLE;
        return false;
    }
    return true;
}

// Undoes a partly finished Init. Resetting the members to null makes the later Release skip them
// instead of destroying them twice.
void VulkanSurfaceResource::DestroyExport() {
    const VkDevice device = creatingContext_->GetVkDevice();
    if (image_ != VK_NULL_HANDLE) {
        vkDestroyImage(device, image_, nullptr);
        image_ = VK_NULL_HANDLE;
    }
    if (memory_ != VK_NULL_HANDLE) {
        vkFreeMemory(device, memory_, nullptr);
        memory_ = VK_NULL_HANDLE;
    }
}

// Images that share opaque memory must be created with the same parameters, so the exported image,
// the probe and the image of each context all come from here.
bool VulkanSurfaceResource::CreateExternalVkImage(const std::shared_ptr<VulkanRenderDeviceContext>& context,
                                                  VkImage& image) {
    // An attachment usage has to suit the format: a depth format cannot be a colour attachment,
    // nor a colour format a depth one.
    const VkImageUsageFlags attachment = format_ == TextureFormat::Depth32F
                                             ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT
                                             : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    image = VulkanUtils::CreateExternalImage(
        context->GetVkDevice(), vkFormat_, width_, height_, layers_,
        VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | attachment);
    return image != VK_NULL_HANDLE;
}

// Called when a context and this surface meet in the group. On failure the table keeps no entry
// and nobody would clean up later, so every failing path after the image is made destroys it here.
bool VulkanSurfaceResource::CreateVkHandles(const ContextPtr& context, VkImage& image, VkDeviceMemory& memory) {
    if (!context) {
        QV_LOG_FATAL("Context shoudn't be nullptr");
        return false;
    }
    if (!CreateExternalVkImage(context, image)) {
        return false;
    }
    const VkDevice device = context->GetVkDevice();
    // A successful import owns the descriptor it is given: every import gets a copy of its own.
    UniqueFd importFd(fcntl(memoryFd_.Get(), F_DUPFD_CLOEXEC, 0));
    if (!importFd.Valid()) {
        QV_LOG_ERROR("Failed to duplicate the memory descriptor: %s", std::strerror(errno));
        vkDestroyImage(device, image, nullptr);
        image = VK_NULL_HANDLE;
        return false;
    }
    VkImportMemoryFdInfoKHR importInfo{};
    importInfo.sType = VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR;
    importInfo.handleType = kMemoryHandleType;
    importInfo.fd = importFd.Get();
    bool imported = false;
    // If the allocation fails, imported stays false and importFd closes the copy. If only the
    // binding fails, the driver already owned the copy and freeing the memory disposed of it, so
    // importFd must let go or the same number would be closed twice.
    if (!BindNewMemory(device, image, &importInfo, memory, &imported)) {
        if (imported) {
            importFd.Release();
        }
        vkDestroyImage(device, image, nullptr);
        image = VK_NULL_HANDLE;
        return false;
    }
    // The import succeeded and the descriptor now belongs to the driver, so it is given up without
    // being closed.
    importFd.Release();
    return true;
}

bool VulkanSurfaceResource::ClearVkHandles(const ContextPtr& context, VkImage image, VkDeviceMemory memory) {
    if (!context) {
        QV_LOG_FATAL("Context shoudn't be nullptr");
        return false;
    }
    // Work the context submitted may still use the image.
    context->WaitForSubmittedWork();
    vkDestroyImage(context->GetVkDevice(), image, nullptr);
    vkFreeMemory(context->GetVkDevice(), memory, nullptr);
    // The layout table is keyed by the context's raw address. An entry left behind could be picked
    // up by a later context allocated at the same address, whose new image is not in that layout.
    std::lock_guard lock(layoutMutex_);
    layouts_.erase(context.get());
    return true;
}

// GetVkHandles leaves its out-values alone when the context has no entry, so the initial null is
// what callers then receive.
VkImage VulkanSurfaceResource::GetVkImage(const std::shared_ptr<VulkanRenderDeviceContext>& context) const {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    GetVkHandles(context, image, memory);
    return image;
}

// The answer depends on the calling thread: two threads with different current contexts get
// different images of the same surface. A thread without a current context gets the creating
// context's image.
uint64_t VulkanSurfaceResource::GetNativeHandle() const {
    std::shared_ptr<VulkanRenderDeviceContext> context = creatingContext_->GetSharedGroup()->GetCurrentContext();
    return reinterpret_cast<uint64_t>(GetVkImage(context ? context : creatingContext_));
}

// A context without an entry has not used its image yet, and undefined is the layout it starts in.
// A transition out of that layout allows the driver to discard the contents.
VkImageLayout VulkanSurfaceResource::GetVkImageLayout(const std::shared_ptr<VulkanRenderDeviceContext>& context) const {
    std::lock_guard lock(layoutMutex_);
    const auto entry = layouts_.find(context.get());
    return entry != layouts_.end() ? entry->second : VK_IMAGE_LAYOUT_UNDEFINED;
}

// Records the layout the image will have once the commands recorded so far have run, not its
// layout on the GPU at this moment. It therefore has to be called in recording order.
void VulkanSurfaceResource::SetVkImageLayout(const std::shared_ptr<VulkanRenderDeviceContext>& context,
                                             VkImageLayout layout) {
    std::lock_guard lock(layoutMutex_);
    layouts_[context.get()] = layout;
}

// Takes the old layout from the table, records the barrier, then stores the new one. Going from
// colour attachment to transfer source, for example, waits for colour attachment output before the
// stages given. The mutex covers each table access but not the whole sequence, so transitions of
// one surface in one context must not run concurrently.
void VulkanSurfaceResource::TransitionVkImage(const std::shared_ptr<VulkanRenderDeviceContext>& context,
                                              VkImageLayout newLayout, VkPipelineStageFlags destinationStages) {
    const VkImageLayout oldLayout = GetVkImageLayout(context);
    context->TransitionImageLayout(GetVkImage(context), aspectMask_, oldLayout, newLayout, StagesLastUsedIn(oldLayout),
                                   destinationStages, layers_);
    SetVkImageLayout(context, newLayout);
}

// The old layout comes from the caller and not from the table, because the external user may have
// changed it since this context last recorded one.
void VulkanSurfaceResource::AcquireVkImageFromExternal(const std::shared_ptr<VulkanRenderDeviceContext>& context,
                                                       VkImageLayout externalLayout, VkImageLayout newLayout,
                                                       VkPipelineStageFlags destinationStages) {
    context->AcquireFromExternal(GetVkImage(context), aspectMask_, externalLayout, newLayout, destinationStages,
                                 layers_);
    SetVkImageLayout(context, newLayout);
}

// The table keeps externalLayout afterwards, so it agrees with the state in which the image was
// handed over.
void VulkanSurfaceResource::ReleaseVkImageToExternal(const std::shared_ptr<VulkanRenderDeviceContext>& context,
                                                     VkImageLayout externalLayout) {
    const VkImageLayout oldLayout = GetVkImageLayout(context);
    context->ReleaseToExternal(GetVkImage(context), aspectMask_, oldLayout, externalLayout, StagesLastUsedIn(oldLayout),
                               layers_);
    SetVkImageLayout(context, externalLayout);
}

// Records a copy into the command buffer of the calling thread's current context. All checks come
// before the first barrier, so a refused copy records nothing and changes no tracked layout.
bool VulkanSurfaceResource::CopyFrom(std::shared_ptr<SurfaceResource> source, uint32_t sourceX, uint32_t sourceY,
                                     uint32_t sourceLayer, uint32_t destinationX, uint32_t destinationY,
                                     uint32_t destinationLayer, uint32_t width, uint32_t height, uint32_t layerCount) {
    auto vulkanSource = std::dynamic_pointer_cast<VulkanSurfaceResource>(source);
    // The cast gives null for a null source as well as for a surface of another kind. Sharing a
    // group matters because both images must belong to the one context that records the copy.
    if (!vulkanSource || vulkanSource->creatingContext_->GetSharedGroup() != creatingContext_->GetSharedGroup()) {
        QV_LOG_ERROR("Invalid source surface");
        return false;
    }
    const std::shared_ptr<VulkanRenderDeviceContext> context = creatingContext_->GetSharedGroup()->GetCurrentContext();
    if (!context) {
        QV_LOG_ERROR("Failed to get the current context");
        return false;
    }
    // Depth and colour cannot be copied into each other here, and Vulkan forbids empty extents and
    // overlapping source and destination regions. The overlap test applies only within one
    // surface; between two surfaces equal coordinates are fine.
    if (vulkanSource->aspectMask_ != aspectMask_ || width == 0 || height == 0 || layerCount == 0 ||
        !RegionFits(*vulkanSource, sourceX, sourceY, sourceLayer, width, height, layerCount) ||
        !RegionFits(*this, destinationX, destinationY, destinationLayer, width, height, layerCount) ||
        (vulkanSource.get() == this && RegionsOverlap(sourceX, sourceY, sourceLayer, destinationX, destinationY,
                                                      destinationLayer, width, height, layerCount))) {
        QV_LOG_ERROR("Invalid copy region %ux%u with %u layers from (%u, %u, %u) to (%u, %u, %u)", width, height,
                     layerCount, sourceX, sourceY, sourceLayer, destinationX, destinationY, destinationLayer);
        return false;
    }
    const VkImage sourceImage = vulkanSource->GetVkImage(context);
    const VkImage destinationImage = GetVkImage(context);
    // A surface may be without handles in this context, since the group ignores a failed
    // AddContext.
    if (sourceImage == VK_NULL_HANDLE || destinationImage == VK_NULL_HANDLE) {
        QV_LOG_ERROR("Surface has no image in the current context");
        return false;
    }
    // A copy within one image reads and writes it in the one layout that allows both.
    const bool sameImage = vulkanSource.get() == this;
    const VkImageLayout sourceLayout = sameImage ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    const VkImageLayout destinationLayout = sameImage ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    // Within one image this single transition serves both sides. With two images each gets its
    // own, from its own tracked layout.
    vulkanSource->TransitionVkImage(context, sourceLayout, VK_PIPELINE_STAGE_TRANSFER_BIT);
    if (!sameImage) {
        TransitionVkImage(context, destinationLayout, VK_PIPELINE_STAGE_TRANSFER_BIT);
    }
    VkImageCopy region{};
    // The subresource fields are aspect, mip level, first layer and layer count, so the 0 selects
    // the base level.
    region.srcSubresource = {aspectMask_, 0, sourceLayer, layerCount};
    region.srcOffset = {static_cast<int32_t>(sourceX), static_cast<int32_t>(sourceY), 0};
    region.dstSubresource = {aspectMask_, 0, destinationLayer, layerCount};
    region.dstOffset = {static_cast<int32_t>(destinationX), static_cast<int32_t>(destinationY), 0};
    region.extent = {width, height, 1};
    // The copy is recorded, not executed: true means it will run when the command buffer is
    // submitted.
    vkCmdCopyImage(context->GetCurrentCommandBuffer(), sourceImage, sourceLayout, destinationImage, destinationLayout,
                   1, &region);
    return true;
}

// Needs the surface to be owned by a shared_ptr, because shared_from_this throws otherwise; for
// the same reason it cannot be called from the destructor. released_ is set first, so a repeated
// call returns at once.
bool VulkanSurfaceResource::Release() {
    if (released_) {
        return true;
    }
    released_ = true;
    // Goes through ClearVkHandles for each context, which waits for submitted work before
    // destroying that context's image and memory.
    ClearAllVkHandles();
    // The creating context may have given up its device already, and then there is nothing left to
    // destroy the exported pair with.
    if (creatingContext_->GetVkDevice() != VK_NULL_HANDLE) {
        if (image_ != VK_NULL_HANDLE) {
            vkDestroyImage(creatingContext_->GetVkDevice(), image_, nullptr);
        }
        if (memory_ != VK_NULL_HANDLE) {
            // The image is destroyed at once, while its memory is handed to the context for
            // deletion later.
            creatingContext_->RegisterDeferredDeletion(memory_);
        }
    }
    image_ = VK_NULL_HANDLE;
    memory_ = VK_NULL_HANDLE;
    memoryFd_.Reset();
    // Comes after ClearAllVkHandles has let go of the table's mutex: the group's mutex must not be
    // requested while that one is held.
    creatingContext_->GetSharedGroup()->RemoveShareable(shared_from_this());
    return true;
}

}  // namespace qv::graphics::DriverInterface
