/*
 * Builds contexts that share one group, makes surfaces on them and tears both down again. The
 * constructor sets its success flag last, so an early return at any failing step leaves the flag
 * false, with the contexts made so far still listed for Release. Surfaces are remembered as they
 * are made, so that Release can take them down while their contexts still exist. Release empties
 * both lists, which lets the destructor run after an explicit Release and find nothing to do.
 */
#include "graphicsdriverinterface/vulkan/testing/VulkanTestSupport.h"

namespace qvtest {

namespace di = qv::graphics::DriverInterface;

VulkanGroup::VulkanGroup(size_t contexts) {
    device_ = di::VulkanRenderDevice::GetDefault();
    if (!device_) {
        return;
    }
    auto first = std::dynamic_pointer_cast<VulkanRenderDeviceContext>(device_->CreateRenderDeviceContext());
    if (!first) {
        return;
    }
    contexts_.push_back(first);
    while (contexts_.size() < contexts) {
        auto shared = std::dynamic_pointer_cast<VulkanRenderDeviceContext>(first->CreateSharedContext());
        if (!shared) {
            return;
        }
        contexts_.push_back(shared);
    }
    ok_ = first->MakeCurrent();
}

VulkanGroup::~VulkanGroup() {
    Release();
}

std::shared_ptr<di::VulkanSurfaceResource> VulkanGroup::Surface(uint32_t width, uint32_t height,
                                                                di::TextureFormat format, uint32_t layers,
                                                                size_t context) {
    auto surface = contexts_[context]->CreateSurfaceResource(width, height, format, layers);
    if (surface) {
        surfaces_.push_back(surface);
    }
    return std::dynamic_pointer_cast<di::VulkanSurfaceResource>(surface);
}

void VulkanGroup::Release() {
    for (const auto& surface : surfaces_) {
        (void)surface->Release();
    }
    surfaces_.clear();
    for (const auto& context : contexts_) {
        (void)context->Release();
    }
    contexts_.clear();
}

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        // Multiplying by 7 alone would repeat every 256 bytes; the i / 251 term breaks that. With
        // seed 0, index 0 gives 0 and index 256 gives 1792 + 1, which is 1 as a byte.
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 251 + seed);
    }
    return bytes;
}

}  // namespace qvtest
