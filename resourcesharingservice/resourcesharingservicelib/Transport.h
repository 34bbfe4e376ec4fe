// The transport turns a list of shared resources into a package of serialized entries, one per resource, and hands
// it to the link that the destination address names; to receive, it asks the link that the source address names
// for a package and turns its entries back into shared resources whose surfaces hold the images. It keeps the
// serializer of each resource id across calls and builds missing ones with the serializer builder.
//
// A received resource lives for one second after the last package that named it was deserialised; then a later
// Receive purges it, releases its serializer and frees the surface and fence that its deserialisations made. Ids whose
// deserialisation failed for good (codes of 500 and above) are ignored from then on; the newest kMaxBarredIds of
// them are remembered.
//
// A received resource takes a serializer (the default one: a thread and a GPU context), so what a peer's package may
// make is capped: at most kMaxNewIdsPerPackage ids not seen before per package and kMaxReceivedResources received
// resources at a time. When every place is taken, a new id takes the place of the least recently used received
// resource that the package being received does not name (the frames of earlier packages were offered to the owner
// already), which is released as if it had expired; so a client that makes new ids faster than they expire (new
// surfaces on every resize) loses no frame. The entries beyond are refused with one error record per package. A
// received resource gets the context its package brings only once that package's deserialisation succeeded: a failed
// one leaves the resource as the last good package left it.
//
// One thread uses a transport: Init, then any sequence of Send and Receive, then Deinit, then destruction. Every
// call waits for every serialisation it started before it returns, whatever its result, so that no serializer
// writes into the entries or buffers after it.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "resourcesharingservice/resourcesharingservicelib/Link.h"
#include "resourcesharingservice/resourcesharingservicelib/ResourceSerializer.h"
#include "resourcesharingservice/resourcesharingservicelib/SerializerBuilder.h"
#include "shared/utils/RecentSet.h"

namespace qv::graphics::ResourceSharingService {

class Transport {
public:
    using ResourceList = std::vector<std::shared_ptr<SharedResource>>;

    static constexpr size_t kMaxNewIdsPerPackage = 16;
    static constexpr size_t kMaxReceivedResources = 32;
    static constexpr size_t kMaxBarredIds = 256;

    Transport() = default;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Takes the links (initialised by their creator) under their names, a later one of a name replacing an earlier
    // one, and the builder. True.
    [[nodiscard]] bool Init(std::vector<std::unique_ptr<Link>> links, std::unique_ptr<SerializerBuilder> builder);
    // Serializes every resource (all at once) and sends the package to the destination address. False, after an
    // error record, when a resource has no serializer, a serialisation fails or the address names no link;
    // otherwise the link's result.
    bool Send(const std::string& destination, const ResourceList& resources);
    // Appends the resources received from the source address to `out`. A link that yields nothing is no failure.
    // False, after an error record, when the address names no link or a received resource has no serializer.
    bool Receive(const std::string& source, ResourceList* out);
    // Forgets the received resources, releases every serializer, shuts every link down and destroys it and the
    // builder. True.
    bool Deinit();

    // The serializer for the resource's configured kind, kept per id; built when missing or of another kind. With
    // fallback a sender may get the default serializer instead, and the resource's config then asks for that.
    std::shared_ptr<ResourceSerializer> FindSerializer(std::shared_ptr<SharedResource> resource, bool allowFallback);

    static void ParseAddress(const std::string& address, std::string* linkName, std::string* target);

private:
    using Resources = std::unordered_map<Uuid, std::shared_ptr<SharedResource>>;

    // The link of the last address parsed; null, after an error record, when there is none.
    Link* FindLink() const;
    // Waits for every pending result, in order, and empties the list.
    std::vector<qv::rss::SerializationResult> WaitForPendingResults();
    // Releases the serializers, surfaces and fences of expired received resources and forgets them.
    void PurgeExpired();
    // Releases the received resource's serializer, surface and fence and forgets it; the one after it.
    Resources::iterator Forget(Resources::iterator known);
    // Forgets the least recently used received resource that the package being received does not name; false when
    // the package names every one.
    bool ForgetLeastRecentlyUsed();

    // A deserialisation started by the current Receive: its entry's id and the context that its success applies.
    struct PendingReceive {
        Uuid id;
        const qv::rss::ResourceContext* context;
    };

    std::vector<std::future<qv::rss::SerializationResult>> pendingResults_;
    Package entries_;
    std::unordered_map<std::string, std::unique_ptr<Link>> links_;
    std::unique_ptr<SerializerBuilder> builder_;
    Resources knownResources_;
    std::unordered_map<Uuid, std::shared_ptr<ResourceSerializer>> serializers_;
    RecentSet<Uuid> barredIds_{kMaxBarredIds};     // ids whose deserialisation failed for good
    std::vector<PendingReceive> pendingReceives_;  // beside the pending results of a Receive, in the same order
    Resources received_;
    std::string linkName_;
    std::string target_;
};

}  // namespace qv::graphics::ResourceSharingService
