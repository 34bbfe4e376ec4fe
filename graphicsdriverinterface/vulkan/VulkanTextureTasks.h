// The texture tasks of a Vulkan context: clear a colour surface, download a surface's texels to host memory, upload
// host memory into a surface. They record into the command buffer of the context that the calling thread has made
// current (a context of the task's group). Download and upload move the texels through a host-visible staging
// buffer made on first need and kept (made anew, larger, when a larger surface comes), and block until the GPU has
// run everything recorded on that context so far, through a fence of their own. They copy the surface's own
// texels: the transfer format is not used.
#pragma once

#include <memory>
#include <optional>

#include "graphicsdriverinterface/include/DriverInterface.h"
#include "graphicshelpers/vkruntimeloader/VulkanRuntimeLoader.h"

namespace qv::graphics::DriverInterface {

class VulkanRenderDeviceContext;
class VulkanSurfaceResource;

class VulkanTextureClearTask : public TextureClearTask {
public:
    explicit VulkanTextureClearTask(std::shared_ptr<VulkanRenderDeviceContext> context);
    [[nodiscard]] bool Release() override { return true; }
    // Records the clear of every layer; it runs with the context's next Flush. Colour surfaces only.
    bool Clear(std::shared_ptr<SurfaceResource> surface, float red, float green, float blue, float alpha) override;

private:
    std::shared_ptr<VulkanRenderDeviceContext> context_;
};

// The staging buffer and the run of a download or upload.
class VulkanTextureTransferTask {
public:
    bool ReleaseStaging();

protected:
    VulkanTextureTransferTask(std::shared_ptr<VulkanRenderDeviceContext> context, VkBufferUsageFlags usage);
    ~VulkanTextureTransferTask();

    // The current context and the surface of one run, with a staging buffer large enough for the surface.
    struct Run {
        std::shared_ptr<VulkanRenderDeviceContext> context;
        std::shared_ptr<VulkanSurfaceResource> surface;
        VkImage image = VK_NULL_HANDLE;
    };
    std::optional<Run> Prepare(const std::shared_ptr<SurfaceResource>& surface);
    // The copy region of the whole surface, tightly packed from offset 0.
    static VkBufferImageCopy WholeSurface(const VulkanSurfaceResource& surface);
    // Submits everything recorded on the context with a fence of its own and waits for it.
    static bool SubmitAndWait(const std::shared_ptr<VulkanRenderDeviceContext>& context);
    // Maps the first `size` bytes of the staging memory; null (logged) when it cannot.
    void* Map(VkDeviceSize size);
    void Unmap();

    VkBuffer stagingBuffer_ = VK_NULL_HANDLE;

private:
    bool PrepareStaging(const std::shared_ptr<VulkanRenderDeviceContext>& context, VkDeviceSize size);

    std::shared_ptr<VulkanRenderDeviceContext> context_;
    VkBufferUsageFlags usage_;
    VkDeviceSize stagingCapacity_ = 0;  // bytes the buffer holds
    VkDeviceSize stagingMemorySize_ = 0;
    VkDeviceMemory stagingMemory_ = VK_NULL_HANDLE;
    VkDevice device_ = VK_NULL_HANDLE;  // the device the staging objects belong to
};

class VulkanTextureDownloadTask : public TextureDownloadTask, private VulkanTextureTransferTask {
public:
    explicit VulkanTextureDownloadTask(std::shared_ptr<VulkanRenderDeviceContext> context);
    [[nodiscard]] bool Release() override { return ReleaseStaging(); }
    // Writes the surface's GetSize bytes to the destination; false, with nothing written, when the GPU work could
    // not be submitted or waited for.
    bool Download(std::shared_ptr<SurfaceResource> surface, void* destination, TextureFormat format) override;
};

class VulkanTextureUploadTask : public TextureUploadTask, private VulkanTextureTransferTask {
public:
    explicit VulkanTextureUploadTask(std::shared_ptr<VulkanRenderDeviceContext> context);
    [[nodiscard]] bool Release() override { return ReleaseStaging(); }
    // Reads the surface's GetSize bytes from the source into the surface.
    bool Upload(std::shared_ptr<SurfaceResource> surface, const void* source, TextureFormat format) override;
};

}  // namespace qv::graphics::DriverInterface
