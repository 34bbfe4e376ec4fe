// The resource viewer of the graphics view device as the program builds it: the shared-memory link over the device's
// channels (packages up to eight 1280 x 960 RGBA frames) and the file link, a transport over both with a serializer
// builder on the device's render context.
#pragma once

#include <cstdint>
#include <memory>

#include "graphicsdriverinterface/include/DriverInterface.h"
#include "resourcesharingservice/resourcesharingservicelib/ResourceViewer.h"
#include "sparsedevices/graphicsviewsparsedevice/GraphicsViewSparseDevice.h"
#include "sparsedevices/sparsedevicehelpers/SparseDeviceMule.h"

namespace qv::graphics::ResourceSharingService {

// The capacity of a frame-buffer package: 39,321,600 bytes.
constexpr uint64_t kFrameBufferLinkCapacity = 0x2580000;

// Null when a link or the transport cannot be initialised. With link mode 0 (the program's) the viewer is used on
// the device's own thread.
std::shared_ptr<ResourceViewer> CreateResourceViewer(
    SparseDeviceMule<GraphicsViewSparseDevice>* host,
    std::shared_ptr<qv::graphics::DriverInterface::RenderDeviceContext> context, int32_t linkMode);

}  // namespace qv::graphics::ResourceSharingService
