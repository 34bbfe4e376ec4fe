// The front end of the resource-sharing service for one consumer: it owns the transport with its links, and once per
// update of its owner (Sync) sends the resources queued for other processes and receives what other processes shared
// with it, waiting on their fences, so that the owner finds a list of ready resources. The graphics view device is
// the owner in this program, and only receives: client applications' frames from its frame-buffer channel.
//
// A received resource stays ready on every Sync until it expires (one second after a package last named it) or a
// newer resource of its id replaces it; the owner tells frames apart by their context.
//
// Single-threaded: every call comes from the owner's thread, which has the render context current.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "graphicsdriverinterface/include/DriverInterface.h"
#include "resourcesharingservice.pb.h"
#include "resourcesharingservice/resourcesharingservicelib/SharedResource.h"
#include "resourcesharingservice/resourcesharingservicelib/Transport.h"
#include "shared/utils/Uuid.h"

namespace qv::graphics::ResourceSharingService {

class ResourceViewer {
public:
    using RenderContext = qv::graphics::DriverInterface::RenderDeviceContext;
    using SharedResources = std::vector<std::shared_ptr<SharedResource>>;

    ResourceViewer() = default;
    ~ResourceViewer();
    ResourceViewer(const ResourceViewer&) = delete;
    ResourceViewer& operator=(const ResourceViewer&) = delete;

    // Takes the transport (destroying one held before) and the context; true.
    [[nodiscard]] bool Init(std::shared_ptr<RenderContext> context, std::unique_ptr<Transport> transport);
    // The addresses ("link:target") that Sync receives from, in order; true.
    bool SetReceiveSources(std::vector<std::string> sources);
    // A new resource with a fresh id, kept by the viewer.
    std::shared_ptr<SharedResource> CreateSharedResource(
        std::shared_ptr<qv::graphics::DriverInterface::SurfaceResource> surface,
        const qv::rss::ResourceSharingConfig* config, const qv::rss::ResourceContext* context);
    // Queues the resource for the destination's next send; true.
    bool QueueForSend(const std::string& destination, std::shared_ptr<SharedResource> resource);
    // Sends what is queued (behind one fence), then receives from every source and rebuilds the ready list. False
    // when a send failed: nothing is received then, and the ready list stays as it was.
    bool Sync();
    const SharedResources& GetReadyResources() const { return ready_; }
    // Empties the ready list and forgets every resource received so far: they come back only when a later package
    // names them again.
    void ForgetReceived();
    // Ends the transport's work and destroys it; what its Deinit returned (false without a transport).
    bool Shutdown();

private:
    void ReleaseSendFence();

    std::unique_ptr<Transport> transport_;
    std::unordered_map<std::string, SharedResources> pendingSends_{8};
    std::map<Uuid, std::shared_ptr<SharedResource>> received_;  // the newest of each id, in the ids' byte order
    SharedResources ready_;
    SharedResources created_;
    std::vector<std::string> receiveSources_;
    SharedResources scratch_;
    std::shared_ptr<RenderContext> renderContext_;
    std::shared_ptr<qv::graphics::DriverInterface::FenceResource> sendFence_;
};

}  // namespace qv::graphics::ResourceSharingService
