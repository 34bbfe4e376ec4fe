// The resource viewer as the graphics view device's frame source: what the viewer received and made ready, offered
// to the device's frame intake as surfaces with the context their senders tagged them with.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "resourcesharingservice/resourcesharingservicelib/ResourceViewer.h"
#include "sparsedevices/graphicsviewsparsedevice/ContractFrameSource.h"

namespace qv::graphics::ResourceSharingService {

class ResourceViewerFrameSource : public ContractFrameSource {
public:
    explicit ResourceViewerFrameSource(std::shared_ptr<ResourceViewer> viewer) : viewer_(std::move(viewer)) {}

    void SetReceiveSources(const std::vector<std::string>& addresses) override {
        viewer_->SetReceiveSources(addresses);
    }
    void Sync() override { viewer_->Sync(); }
    // The ready resources that have a surface, in the viewer's order.
    std::vector<ReadySurface> GetReadySurfaces() override {
        std::vector<ReadySurface> surfaces;
        for (const std::shared_ptr<SharedResource>& resource : viewer_->GetReadyResources()) {
            std::shared_ptr<qv::graphics::DriverInterface::SurfaceResource> surface = resource->GetSurface();
            if (surface) {
                surfaces.push_back(ReadySurface{resource->GetContext(), std::move(surface)});
            }
        }
        return surfaces;
    }
    void ForgetReceived() override { viewer_->ForgetReceived(); }
    void Shutdown() override { viewer_->Shutdown(); }

    const std::shared_ptr<ResourceViewer>& GetViewer() const { return viewer_; }

private:
    std::shared_ptr<ResourceViewer> viewer_;
};

}  // namespace qv::graphics::ResourceSharingService
