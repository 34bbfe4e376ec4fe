#include "resourcesharingservice/resourcesharingservicelib/Transport.h"

#include <malloc.h>
#include <unordered_set>

#include "logging/LogRepeatLimiter.h"
#include "logging/Logger.h"
#include "resourcesharingservice/resourcesharingservicelib/SerializationResults.h"

namespace qv::graphics::ResourceSharingService {

namespace {

// The surface and fence that a received resource's deserialisations made. Once the resource is purged nobody reaches
// them: the viewer drops an expired resource in the same pass and the display keeps copies of what it was given, so
// they are freed here rather than left on the GPU until the process ends.
void ReleaseImage(SharedResource& resource) {
    if (const auto surface = resource.GetSurface()) {
        (void)surface->Release();
        resource.SetSurface(nullptr);
    }
    if (const auto fence = resource.GetFence()) {
        (void)fence->Release();
        resource.SetFence(nullptr);
    }
}

}  // namespace

bool Transport::Init(std::vector<std::unique_ptr<Link>> links, std::unique_ptr<SerializerBuilder> builder) {
    for (auto& link : links) {
        if (link) {
            const std::string name = link->GetName();
            links_[name] = std::move(link);
        }
    }
    builder_ = std::move(builder);
    return true;
}

void Transport::ParseAddress(const std::string& address, std::string* linkName, std::string* target) {
    Address parts = ResourceSharingService::ParseAddress(address);
    *linkName = std::move(parts.linkName);
    *target = std::move(parts.target);
}

Link* Transport::FindLink() const {
    const auto found = links_.find(linkName_);
    if (found == links_.end() || !found->second) {
        QV_LOG_ERROR("Unable to find link '%s'", linkName_.c_str());
        return nullptr;
    }
    return found->second.get();
}

std::vector<qv::rss::SerializationResult> Transport::WaitForPendingResults() {
    std::vector<qv::rss::SerializationResult> results;
    results.reserve(pendingResults_.size());
    for (auto& pending : pendingResults_) {
        results.push_back(pending.get());
    }
    pendingResults_.clear();
    return results;
}

std::shared_ptr<ResourceSerializer> Transport::FindSerializer(std::shared_ptr<SharedResource> resource,
                                                              bool allowFallback) {
    if (!resource->GetConfig().has_serializer()) {
        QV_LOG_ERROR("Failed to find the serialzer config");
        return nullptr;
    }
    const qv::rss::ResourceSerializer configured = resource->GetConfig().serializer();
    const auto cached = serializers_.find(resource->GetId());
    if (cached != serializers_.end()) {
        if (cached->second->GetType() == configured.type()) {
            return cached->second;
        }
        (void)cached->second->Release();
    }
    if (!builder_) {
        QV_LOG_ERROR("Can't build the serialzer");
        return nullptr;
    }
    std::shared_ptr<ResourceSerializer> serializer = builder_->Build(resource, configured, allowFallback);
    if (!serializer) {
        QV_LOG_ERROR("Can't build the serialzer");
        return nullptr;
    }
    if (serializer->GetType() != configured.type()) {
        // The builder fell back: later calls ask for the kind that was built.
        qv::rss::ResourceSharingConfig config = resource->GetConfig();
        *config.mutable_serializer() = serializer->GetConfig();
        resource->SetConfig(config);
    }
    serializers_[resource->GetId()] = serializer;
    return serializer;
}

bool Transport::Send(const std::string& destination, const ResourceList& resources) {
    entries_.clear();
    pendingResults_.clear();
    entries_.resize(resources.size());
    bool allStarted = true;
    for (size_t i = 0; i < resources.size(); ++i) {
        std::shared_ptr<ResourceSerializer> serializer = FindSerializer(resources[i], true);
        if (!serializer) {
            QV_LOG_ERROR("Unable to find serializer");
            allStarted = false;
            break;
        }
        SerializedResource& entry = entries_[i];
        *entry.description.mutable_context() = resources[i]->GetContext();
        pendingResults_.push_back(
            serializer->AsyncSerialize(resources[i], &entry.description, &entry.data, &entry.size));
    }
    // Every started serialisation is waited for, also when the call fails, so that none writes into the entries
    // after it.
    const std::vector<qv::rss::SerializationResult> results = WaitForPendingResults();
    if (!allStarted) {
        return false;
    }
    for (const qv::rss::SerializationResult& result : results) {
        if (result.result() != qv::rss::Result_Success) {
            QV_LOG_ERROR("Failed to serialize data %d", static_cast<int>(result.result()));
            return false;
        }
    }
    ParseAddress(destination, &linkName_, &target_);
    Link* link = FindLink();
    if (link == nullptr) {
        return false;
    }
    return link->Send(target_, &entries_);
}

bool Transport::Receive(const std::string& source, ResourceList* out) {
    entries_.clear();
    received_.clear();
    pendingResults_.clear();
    pendingReceives_.clear();
    ParseAddress(source, &linkName_, &target_);
    Link* link = FindLink();
    if (link == nullptr) {
        return false;
    }
    bool ok = true;
    size_t newIds = 0;
    size_t refused = 0;
    if (link->Receive(target_, &entries_)) {
        for (const SerializedResource& entry : entries_) {
            const Uuid id = IdOf(entry.description);
            if (barredIds_.Contains(id)) {
                continue;
            }
            auto known = knownResources_.find(id);
            const bool isNew = known == knownResources_.end();
            if (isNew) {
                if (newIds >= kMaxNewIdsPerPackage ||
                    (knownResources_.size() >= kMaxReceivedResources && !ForgetLeastRecentlyUsed())) {
                    ++refused;
                    continue;
                }
                ++newIds;
                qv::rss::ResourceSharingConfig config;
                if (entry.description.has_serializer()) {
                    *config.mutable_serializer() = entry.description.serializer();
                }
                auto resource = std::make_shared<SharedResource>(nullptr, &config, nullptr, &id);
                known = knownResources_.emplace(id, std::move(resource)).first;
            }
            const std::shared_ptr<SharedResource> resource = known->second;
            resource->Touch();  // the package's context only once its deserialisation succeeded
            std::shared_ptr<ResourceSerializer> serializer = FindSerializer(resource, false);
            if (!serializer) {
                QV_LOG_ERROR("Unable to find serializer");
                if (isNew) {
                    knownResources_.erase(known);  // a refused id holds no place among the received resources
                }
                ok = false;
                break;
            }
            if (!received_.emplace(id, resource).second) {
                continue;  // a second entry for the same resource in one package
            }
            pendingResults_.push_back(
                serializer->AsyncDeserialize(entry.description, resource, entry.data, entry.size));
            pendingReceives_.push_back(PendingReceive{id, &entry.description.context()});
        }
    }
    if (refused > 0) {
        QV_LOG_ERROR_LIMITED(
            "Refused %zu resource ids of a package (at most %zu new per package, %zu received at a time)", refused,
            kMaxNewIdsPerPackage, kMaxReceivedResources);
    }
    const std::vector<qv::rss::SerializationResult> results = WaitForPendingResults();
    for (size_t i = 0; i < results.size(); ++i) {
        const qv::rss::SerializationResult& result = results[i];
        if (result.result() != qv::rss::Result_Success) {
            QV_LOG_ERROR_LIMITED("Failed to deserialize data %d", static_cast<int>(result.result()));
            const Uuid id = IdOf(result);
            if (IsLastingFailure(result.result())) {
                barredIds_.Add(id);
            }
            received_.erase(id);
            continue;
        }
        // A resource's second counts from when its image is usable: the first package of an id (a new worker, its
        // context, the surface) may take longer than a second to deserialise on a loaded machine, and the frame
        // would otherwise be purged here, and dropped by the viewer, before anyone looked at it.
        const auto done = received_.find(pendingReceives_[i].id);
        if (done != received_.end()) {
            done->second->Touch(*pendingReceives_[i].context);
        }
    }
    pendingReceives_.clear();
    if (!ok) {
        return false;
    }
    PurgeExpired();
    for (const auto& [id, resource] : received_) {
        out->push_back(resource);
    }
    return true;
}

Transport::Resources::iterator Transport::Forget(Resources::iterator known) {
    const auto serializer = serializers_.find(known->first);
    if (serializer != serializers_.end()) {
        (void)serializer->second->Release();
        serializers_.erase(serializer);
    }
    ReleaseImage(*known->second);
    return knownResources_.erase(known);
}

bool Transport::ForgetLeastRecentlyUsed() {
    // The ids this package names are its frame's, which the owner has not seen yet: they keep their places.
    std::unordered_set<Uuid> named;
    for (const SerializedResource& entry : entries_) {
        named.insert(IdOf(entry.description));
    }
    auto oldest = knownResources_.end();
    for (auto it = knownResources_.begin(); it != knownResources_.end(); ++it) {
        if (named.count(it->first) == 0 &&
            (oldest == knownResources_.end() || it->second->GetExpiryNs() < oldest->second->GetExpiryNs())) {
            oldest = it;
        }
    }
    if (oldest == knownResources_.end()) {
        return false;
    }
    Forget(oldest);
    return true;
}

void Transport::PurgeExpired() {
    bool purged = false;
    for (auto it = knownResources_.begin(); it != knownResources_.end();) {
        if (!it->second->IsExpired()) {
            ++it;
            continue;
        }
        it = Forget(it);
        purged = true;
    }
    if (purged) {
        // The serializers' workers allocated their frames' buffers in arenas of their own, which the allocator keeps
        // once freed: hand the free pages back, as a peer that stopped sharing leaves nothing behind. Rare (a
        // resource expires a second after its last package), so the walk over the arenas costs nothing per frame.
        malloc_trim(0);
    }
}

bool Transport::Deinit() {
    knownResources_.clear();
    for (auto& [id, serializer] : serializers_) {
        (void)serializer->Release();
    }
    serializers_.clear();
    for (auto& [name, link] : links_) {
        if (link) {
            link->Shutdown();
            link.reset();
        }
    }
    builder_.reset();
    return true;
}

}  // namespace qv::graphics::ResourceSharingService
