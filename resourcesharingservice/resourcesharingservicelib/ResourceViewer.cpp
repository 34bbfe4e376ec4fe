/*
 * Moves shared resources through a transport in both directions, with Sync doing the work. Queued
 * resources gather per destination until Sync puts one fence behind them and sends them; it then
 * collects what the sources yield in a map keyed by id and rebuilds the ready list from that map.
 * The map outlives the call, so a resource stays ready without a new package. Init must come
 * first, since Sync and Shutdown return false without a transport.
 */
#include "resourcesharingservice/resourcesharingservicelib/ResourceViewer.h"

#include "logging/Logger.h"

namespace qv::graphics::ResourceSharingService {

ResourceViewer::~ResourceViewer() {
    ReleaseSendFence();
    renderContext_.reset();
    pendingSends_.clear();
    received_.clear();
    ready_.clear();
    created_.clear();
    scratch_.clear();
    transport_.reset();
}

bool ResourceViewer::Init(std::shared_ptr<RenderContext> context, std::unique_ptr<Transport> transport) {
    transport_ = std::move(transport);
    renderContext_ = std::move(context);
    return true;
}

bool ResourceViewer::SetReceiveSources(std::vector<std::string> sources) {
    receiveSources_ = std::move(sources);
    return true;
}

std::shared_ptr<SharedResource> ResourceViewer::CreateSharedResource(
    std::shared_ptr<qv::graphics::DriverInterface::SurfaceResource> surface,
    const qv::rss::ResourceSharingConfig* config, const qv::rss::ResourceContext* context) {
    auto resource = std::make_shared<SharedResource>(std::move(surface), config, context, nullptr);
    created_.push_back(resource);
    return resource;
}

bool ResourceViewer::QueueForSend(const std::string& destination, std::shared_ptr<SharedResource> resource) {
    pendingSends_[destination].push_back(std::move(resource));
    return true;
}

void ResourceViewer::ReleaseSendFence() {
    if (sendFence_) {
        (void)sendFence_->Release();
        sendFence_.reset();
    }
}

bool ResourceViewer::Sync() {
    if (!transport_) {
        return false;
    }
    // The previous send's fence is kept until here, so it outlives the Sync that handed it to the
    // resources.
    ReleaseSendFence();
    if (!pendingSends_.empty() && renderContext_) {
        // One fence behind all the GPU work recorded so far tells the receivers when the surfaces are complete.
        sendFence_ = renderContext_->CreateFenceResource({});
        if (!renderContext_->Flush(sendFence_, {})) {
            QV_LOG_ERROR("Unable to submit the work of the resources to send");
            pendingSends_.clear();
            return false;
        }
    }
    for (auto& [destination, resources] : pendingSends_) {
        for (const std::shared_ptr<SharedResource>& resource : resources) {
            resource->SetFence(sendFence_);
        }
        if (!transport_->Send(destination, resources)) {
            QV_LOG_ERROR("Unable to send resources");
            // Destinations not yet reached lose their queue too; nothing is retried on the next
            // Sync.
            pendingSends_.clear();
            return false;
        }
    }
    pendingSends_.clear();
    ready_.clear();

    for (const std::string& source : receiveSources_) {
        scratch_.clear();
        transport_->Receive(source, &scratch_);
        for (std::shared_ptr<SharedResource>& resource : scratch_) {
            // The cast moves nothing until the assignment runs, so GetId still sees the resource;
            // a later source with the same id replaces the earlier one.
            received_[resource->GetId()] = std::move(resource);
        }
    }
    scratch_.clear();

    for (auto it = received_.begin(); it != received_.end();) {
        const std::shared_ptr<SharedResource>& resource = it->second;
        if (resource->IsExpired()) {
            // Erasing destroys the map entry that resource refers to, so the loop goes on at once
            // from the returned iterator.
            it = received_.erase(it);
            continue;
        }
        const std::shared_ptr<qv::graphics::DriverInterface::FenceResource> fence = resource->GetFence();
        if (fence && !fence->Wait()) {
            QV_LOG_WARNING("Fence wait failed");
        }
        ready_.push_back(resource);
        ++it;
    }
    return true;
}

void ResourceViewer::ForgetReceived() {
    // Both must go: Sync would refill the ready list from the map.
    received_.clear();
    ready_.clear();
}

bool ResourceViewer::Shutdown() {
    if (!transport_) {
        return false;
    }
    const bool result = transport_->Deinit();
    // From here on Sync returns false until Init supplies another transport.
    transport_.reset();
    return result;
}

}  // namespace qv::graphics::ResourceSharingService
