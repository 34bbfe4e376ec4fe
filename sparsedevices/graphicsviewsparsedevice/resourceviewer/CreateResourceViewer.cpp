/*
 * Builds a resource viewer from the bottom up: two links, a transport that takes them over
 * together with a serializer builder, and the viewer that takes over the transport. Each part must
 * initialise before it is handed on. The first failure returns null, and the parts made so far are
 * freed by their owning pointers.
 */
#include "sparsedevices/graphicsviewsparsedevice/resourceviewer/CreateResourceViewer.h"

#include <utility>
#include <vector>

#include "resourcesharingservice/resourcesharingservicelib/FileLink.h"
#include "resourcesharingservice/resourcesharingservicelib/SerializerBuilder.h"
#include "resourcesharingservice/resourcesharingservicelib/Transport.h"
#include "sparsedevices/graphicsviewsparsedevice/resourceviewer/SharedMemoryLink.h"

namespace qv::graphics::ResourceSharingService {

std::shared_ptr<ResourceViewer> CreateResourceViewer(
    SparseDeviceMule<GraphicsViewSparseDevice>* host,
    std::shared_ptr<qv::graphics::DriverInterface::RenderDeviceContext> context, int32_t linkMode) {
    auto sharedMemoryLink =
        std::make_unique<SharedMemoryLink<GraphicsViewSparseDevice>>(host, linkMode, kFrameBufferLinkCapacity);
    if (!sharedMemoryLink->Init()) {
        return nullptr;
    }
    auto fileLink = std::make_unique<FileLink>();
    if (!fileLink->Init()) {
        return nullptr;
    }
    std::vector<std::unique_ptr<Link>> links;
    links.push_back(std::move(sharedMemoryLink));
    links.push_back(std::move(fileLink));
    auto transport = std::make_unique<Transport>();
    // The context is copied here because the viewer needs it too; only its last use, in the
    // viewer's Init, may move it.
    if (!transport->Init(std::move(links), std::make_unique<SerializerBuilder>(context))) {
        return nullptr;
    }
    auto viewer = std::make_shared<ResourceViewer>();
    if (!viewer->Init(std::move(context), std::move(transport))) {
        return nullptr;
    }
    return viewer;
}

}  // namespace qv::graphics::ResourceSharingService
