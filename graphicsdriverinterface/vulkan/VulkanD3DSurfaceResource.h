// Surfaces over another process's plane texture, and the Vulkan adapter that fills one.
//
// A plane texture (R8 for a luma plane, RG8 for an interleaved chroma plane) belongs to another process (the video
// encoder's side); its token names a record page (PlaneTextureRecord) with the tokens of the texture's memory (an
// opaque fd) and of its keyed mutex (qv::ipc::SharedKeyedMutex), and the texture's allocation size and extent. The
// surface's image is bound to that memory in one context only; it is not shared with the context's group. Its copies
// run with the context's next Flush, which takes the keyed mutex with key 0 before the work and gives it back with
// key 0 after (bounded: a dead owner cannot hang the flush).
#pragma once

#include <cstdint>
#include <memory>

#include "graphicsdriverinterface/include/DriverInterface.h"
#include "graphicshelpers/vkruntimeloader/VulkanRuntimeLoader.h"
#include "shared/utils/SharedKeyedMutex.h"

namespace qv::graphics::DriverInterface {

class VulkanRenderDeviceContext;

// The record a plane texture's token names; both sides of the sharing read and write it in this layout.
struct PlaneTextureRecord {
    static constexpr uint32_t kMagic = 0x54505651;  // "QVPT"
    static constexpr uint32_t kVersion = 1;
    uint32_t magic = kMagic;
    uint32_t version = kVersion;
    uint64_t memoryToken = 0;
    uint64_t keyedMutexToken = 0;
    uint64_t allocationSize = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t format = 0;
    uint32_t reserved = 0;
};

// The record behind a token; false, after an error record, when the token is refused or names no such record.
bool ReadPlaneTextureRecord(ExternalHandle token, PlaneTextureRecord& record);

class VulkanD3DSurfaceResource : public SurfaceResource {
public:
    explicit VulkanD3DSurfaceResource(std::shared_ptr<VulkanRenderDeviceContext> context);

    // Binds a new image to the plane texture's memory. Only R8 and RG8; the record must describe the same extent and
    // format, and its memory must hold what the image needs.
    [[nodiscard]] bool Init(ExternalHandle planeTexture, uint32_t width, uint32_t height, TextureFormat format);

    uint64_t GetNativeHandle() const override { return reinterpret_cast<uint64_t>(image_); }
    // Destroys the image and frees the imported memory.
    [[nodiscard]] bool Release() override;
    // Records a copy of the source (a Vulkan surface; its image in this surface's context, in transfer-source layout)
    // into the image (in transfer-destination layout) on the context's current command buffer, from (0, 0) of layer
    // 0 on both, and queues the keyed mutex for the next Flush.
    bool CopyFrom(std::shared_ptr<SurfaceResource> source, uint32_t sourceX, uint32_t sourceY, uint32_t sourceLayer,
                  uint32_t destinationX, uint32_t destinationY, uint32_t destinationLayer, uint32_t width,
                  uint32_t height, uint32_t layerCount) override;
    uint32_t GetWidth() const override { return width_; }
    uint32_t GetHeight() const override { return height_; }
    uint32_t GetLayers() const override { return 1; }
    uint64_t GetSize() const override { return size_; }
    TextureFormat GetFormat() const override { return format_; }
    uint32_t GetNativeFormat() const override { return static_cast<uint32_t>(vkFormat_); }
    std::shared_ptr<ExternalMemory> GetExternalMemory() const override { return {}; }

    VkImage GetImage() const { return image_; }
    VkDeviceMemory GetMemory() const { return memory_; }
    std::shared_ptr<qv::ipc::SharedKeyedMutex> GetKeyedMutex() const { return keyedMutex_; }

private:
    void DestroyVkObjects();

    std::shared_ptr<VulkanRenderDeviceContext> context_;
    VkImage image_ = VK_NULL_HANDLE;
    VkDeviceMemory memory_ = VK_NULL_HANDLE;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint64_t size_ = 0;
    TextureFormat format_ = TextureFormat::R8;
    VkFormat vkFormat_ = VK_FORMAT_UNDEFINED;
    std::shared_ptr<qv::ipc::SharedKeyedMutex> keyedMutex_;
};

// The Vulkan adapter: one such surface; EndAccess hands its keyed mutex to the context's next Flush.
class VulkanD3DAdapter : public Adapter {
public:
    // Makes and initialises the surface, then records the transition of its image to colour attachment.
    [[nodiscard]] bool Init(std::shared_ptr<VulkanRenderDeviceContext> context, ExternalHandle planeTexture,
                            uint32_t width, uint32_t height, TextureFormat format);
    [[nodiscard]] bool Release() override;
    std::shared_ptr<SurfaceResource> GetSurface() const override { return surface_; }
    void BeginAccess() override {}
    void EndAccess() override;

private:
    std::shared_ptr<VulkanD3DSurfaceResource> surface_;
    std::shared_ptr<VulkanRenderDeviceContext> context_;
};

}  // namespace qv::graphics::DriverInterface
