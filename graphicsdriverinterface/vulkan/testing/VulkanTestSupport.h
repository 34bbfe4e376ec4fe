// Contexts of one group on the default Vulkan device (lavapipe in tests), made current on the test's thread, and
// released in order at the end: resources first, then the contexts.
#pragma once

#include <memory>
#include <vector>

#include "graphicsdriverinterface/vulkan/VulkanRenderDevice.h"
#include "graphicsdriverinterface/vulkan/VulkanRenderDeviceContext.h"
#include "graphicsdriverinterface/vulkan/VulkanRenderDeviceContextGroup.h"
#include "graphicsdriverinterface/vulkan/VulkanSurfaceResource.h"

namespace qvtest {

using qv::graphics::DriverInterface::VulkanRenderDeviceContext;

class VulkanGroup {
public:
    // The first context from the default device, the others shared from it; the first is made current.
    explicit VulkanGroup(size_t contexts = 1);
    ~VulkanGroup();
    VulkanGroup(const VulkanGroup&) = delete;
    VulkanGroup& operator=(const VulkanGroup&) = delete;

    bool Ok() const { return ok_; }
    const std::shared_ptr<VulkanRenderDeviceContext>& Context(size_t index = 0) const { return contexts_[index]; }
    std::shared_ptr<qv::graphics::DriverInterface::VulkanRenderDeviceContextGroup> Group() const {
        return contexts_[0]->GetSharedGroup();
    }
    // A surface released at the end, before the contexts.
    std::shared_ptr<qv::graphics::DriverInterface::VulkanSurfaceResource> Surface(
        uint32_t width, uint32_t height, qv::graphics::DriverInterface::TextureFormat format, uint32_t layers = 1,
        size_t context = 0);
    // Releases every context (and the surfaces made through Surface first).
    void Release();

private:
    std::shared_ptr<qv::graphics::DriverInterface::VulkanRenderDevice> device_;
    std::vector<std::shared_ptr<VulkanRenderDeviceContext>> contexts_;
    std::vector<std::shared_ptr<qv::graphics::DriverInterface::SurfaceResource>> surfaces_;
    bool ok_ = false;
};

// Texels that differ from byte to byte and from run to run (by seed), for transfers checked byte for byte.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed);

}  // namespace qvtest
