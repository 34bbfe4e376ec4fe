// The owner's side of a plane texture, as the video encoder's process plays it in tests: an exportable R8 or RG8
// image made by a Vulkan context of its own, a keyed mutex (free with key 0), and the record page that names both
// (PlaneTextureRecord), published under one token.
#pragma once

#include <memory>
#include <vector>

#include "graphicsdriverinterface/vulkan/VulkanD3DSurfaceResource.h"
#include "graphicsdriverinterface/vulkan/VulkanRenderDeviceContext.h"
#include "shared/utils/HandleBroker.h"
#include "shared/utils/SharedKeyedMutex.h"

namespace qvtest {

class PlaneTextureOwner {
public:
    ~PlaneTextureOwner();
    // Makes the texture, its keyed mutex and the record; the context is made current on the calling thread.
    bool Create(qv::graphics::DriverInterface::TextureFormat format, uint32_t width, uint32_t height);
    qv::ipc::HandleToken Token() const { return recordToken_; }
    qv::ipc::SharedKeyedMutex& KeyedMutex() { return keyedMutex_; }
    // The texture's bytes, read by a copy of the owner's own (the caller holds the keyed mutex).
    std::vector<uint8_t> Read();

private:
    std::shared_ptr<qv::graphics::DriverInterface::VulkanRenderDeviceContext> context_;
    std::shared_ptr<qv::graphics::DriverInterface::SurfaceResource> texture_;
    qv::ipc::SharedKeyedMutex keyedMutex_;
    qv::ipc::HandleToken memoryToken_ = 0;
    qv::ipc::HandleToken keyedMutexToken_ = 0;
    qv::ipc::HandleToken recordToken_ = 0;
};

}  // namespace qvtest
