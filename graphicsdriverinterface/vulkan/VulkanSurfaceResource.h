// A two-dimensional image with one or more layers over memory that is allocated exportable and exported once as a
// file descriptor (opaque fd). Through it the same texels are reached by every context of the creating context's
// group: each context imports the memory and binds an image of its own to it (the handle table), and users always
// get the image of the calling thread's current context, never the exporting one. OpenGL and other processes
// import the same memory (the sharing layer hands out the descriptor).
//
// Exported memory, as an importer must match it: one allocation of the allocation size from a device-local memory
// type, no dedicated allocation, the image bound at offset 0; the image 2D, the format's VkFormat, one level, the
// layers, one sample, optimal tiling, exclusive sharing, usage transfer source and destination, sampled and colour
// attachment (depth-stencil attachment for Depth32F). The exporter frees its memory 500 ms after Release.
//
// Layouts: each context's image has its own known layout, tracked at recording time; every operation transitions
// an image from the layout it is known to be in, so contents are never discarded by a transition from
// "undefined" (which real drivers may do; the software driver ignores layouts).
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

#include "graphicsdriverinterface/include/DriverInterface.h"
#include "graphicsdriverinterface/vulkan/VulkanShareableTemplate.h"
#include "graphicshelpers/vkruntimeloader/VulkanRuntimeLoader.h"
#include "shared/utils/UniqueFd.h"

namespace qv::graphics::DriverInterface {

class VulkanSurfaceResource : public SurfaceResource,
                              public VulkanShareableTemplate<VulkanSurfaceResource, VkImage, VkDeviceMemory> {
public:
    explicit VulkanSurfaceResource(std::shared_ptr<VulkanRenderDeviceContext> creatingContext);

    // Called once by the creating context: the exporting image, its exportable memory and the exported descriptor.
    // Refuses the formats no surface is made in, empty or oversized extents; on failure nothing stays made.
    [[nodiscard]] bool Init(uint32_t width, uint32_t height, TextureFormat format, uint32_t layers);
    // Instead of Init, for memory that another context or process exported: no exporting image; every context of
    // the group imports a copy of the descriptor. Refuses an allocation smaller than the image needs and a
    // descriptor smaller than the allocation.
    bool InitImported(uint32_t width, uint32_t height, TextureFormat format, uint32_t layers, UniqueFd memoryFd,
                      uint64_t allocationSize);
    // An image of this surface's parameters in the context, created for memory imported from an opaque fd.
    bool CreateExternalVkImage(const std::shared_ptr<VulkanRenderDeviceContext>& context, VkImage& image);

    // SurfaceResource.
    // The image of the calling thread's current context (the creating context's imported image when none is
    // current); 0 when that context has none.
    uint64_t GetNativeHandle() const override;
    // Destroys every context's image and memory and the exporting image, hands the exported memory to the creating
    // context's deferred deletion and leaves the group. A second call does nothing.
    [[nodiscard]] bool Release() override;
    // Records a copy from a surface of the same group into the current context's command buffer; it runs with that
    // context's next Flush. The region must lie within both surfaces.
    bool CopyFrom(std::shared_ptr<SurfaceResource> source, uint32_t sourceX, uint32_t sourceY, uint32_t sourceLayer,
                  uint32_t destinationX, uint32_t destinationY, uint32_t destinationLayer, uint32_t width,
                  uint32_t height, uint32_t layerCount) override;
    uint32_t GetWidth() const override { return width_; }
    uint32_t GetHeight() const override { return height_; }
    uint32_t GetLayers() const override { return layers_; }
    uint64_t GetSize() const override { return size_; }
    TextureFormat GetFormat() const override { return format_; }
    uint32_t GetNativeFormat() const override { return static_cast<uint32_t>(vkFormat_); }
    std::shared_ptr<ExternalMemory> GetExternalMemory() const override { return externalMemory_; }

    // What the context, the tasks and the sharing layer read.
    VkFormat GetVkFormat() const { return vkFormat_; }
    VkImageAspectFlags GetAspectMask() const { return aspectMask_; }
    // The exported memory (owned by the surface until Release); -1 before Init.
    int GetMemoryFd() const { return memoryFd_.Get(); }
    VkDeviceSize GetAllocationSize() const { return allocationSize_; }
    uint32_t GetMemoryTypeIndex() const { return memoryTypeIndex_; }
    void SetExternalMemory(std::shared_ptr<ExternalMemory> externalMemory) {
        externalMemory_ = std::move(externalMemory);
    }
    std::shared_ptr<VulkanRenderDeviceContext> GetCreatingContext() const { return creatingContext_; }

    // The image in one context; VK_NULL_HANDLE when that context has none.
    VkImage GetVkImage(const std::shared_ptr<VulkanRenderDeviceContext>& context) const;
    // The layout the context's image is in after the commands recorded so far (UNDEFINED before any).
    VkImageLayout GetVkImageLayout(const std::shared_ptr<VulkanRenderDeviceContext>& context) const;
    // For code that changes the layout itself (a render pass): the layout the image is left in.
    void SetVkImageLayout(const std::shared_ptr<VulkanRenderDeviceContext>& context, VkImageLayout layout);
    // Records a barrier on the context's current command buffer from the image's known layout to the new one,
    // after the stages that the known layout was last used in, and remembers the new layout.
    void TransitionVkImage(const std::shared_ptr<VulkanRenderDeviceContext>& context, VkImageLayout newLayout,
                           VkPipelineStageFlags destinationStages);
    // For an image whose memory another API writes and reads: takes it over from the external queue family in the
    // layout that side left it in (its contents kept), and hands it back in the layout that side expects. Both
    // remember the layout they leave the image in.
    void AcquireVkImageFromExternal(const std::shared_ptr<VulkanRenderDeviceContext>& context,
                                    VkImageLayout externalLayout, VkImageLayout newLayout,
                                    VkPipelineStageFlags destinationStages);
    void ReleaseVkImageToExternal(const std::shared_ptr<VulkanRenderDeviceContext>& context,
                                  VkImageLayout externalLayout);

protected:
    // The import into one context: an image of its own bound to a copy of the exported descriptor.
    bool CreateVkHandles(const ContextPtr& context, VkImage& image, VkDeviceMemory& memory) override;
    bool ClearVkHandles(const ContextPtr& context, VkImage image, VkDeviceMemory memory) override;

private:
    // Allocates memory of the surface's size and type (with the chained export or import) and binds the image to it;
    // on failure nothing stays allocated. `allocated` is set once the allocation succeeded (an import then owns its
    // descriptor, whatever the binding does).
    bool BindNewMemory(VkDevice device, VkImage image, const void* allocateNext, VkDeviceMemory& memory,
                       bool* allocated = nullptr);
    // The description and the checks of format and extent shared by both Inits.
    bool Describe(uint32_t width, uint32_t height, TextureFormat format, uint32_t layers);
    // The image's memory requirements and the memory type chosen for them.
    bool ReadRequirements(VkImage image, VkMemoryRequirements& requirements);
    // Destroys what a failing Init made.
    void DestroyExport();

    std::shared_ptr<VulkanRenderDeviceContext> creatingContext_;
    std::shared_ptr<ExternalMemory> externalMemory_;
    VkImage image_ = VK_NULL_HANDLE;
    VkDeviceMemory memory_ = VK_NULL_HANDLE;
    uint32_t memoryTypeIndex_ = 0;
    VkDeviceSize allocationSize_ = 0;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint32_t layers_ = 0;
    uint64_t size_ = 0;
    TextureFormat format_ = TextureFormat::RGBA8;
    VkFormat vkFormat_ = VK_FORMAT_UNDEFINED;
    VkImageAspectFlags aspectMask_ = 0;
    qv::UniqueFd memoryFd_;
    bool released_ = false;
    mutable std::mutex layoutMutex_;
    std::unordered_map<const VulkanRenderDeviceContext*, VkImageLayout> layouts_;
};

}  // namespace qv::graphics::DriverInterface
