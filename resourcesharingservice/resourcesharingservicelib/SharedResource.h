// The records of the resource-sharing service: a shared resource (one GPU image with its identity, the context that
// travels with it and the configuration of its serializer) and the package entry that links carry.
//
// To send, the transport turns a list of shared resources into a package of entries, one per resource, and hands it
// to a link (Link.h); to receive, it turns the entries a link read back into shared resources whose surfaces hold
// the images.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "graphicsdriverinterface/include/DriverInterface.h"
#include "resourcesharingservice.pb.h"
#include "shared/utils/Uuid.h"

namespace qv::graphics::ResourceSharingService {

namespace di = qv::graphics::DriverInterface;

// How long a resource lives after it was made or last touched.
constexpr int64_t kResourceLifetimeNs = 1'000'000'000;

// One GPU image shared between processes. Used on one thread at a time: the transport's, or a serializer's worker
// while the transport waits for it.
class SharedResource {
public:
    // Copies the context and the config when given (else both are empty); takes the id when given, else draws a
    // new random one. The resource expires one second from now.
    SharedResource(std::shared_ptr<di::SurfaceResource> surface, const qv::rss::ResourceSharingConfig* config,
                   const qv::rss::ResourceContext* context, const Uuid* id);

    std::shared_ptr<di::SurfaceResource> GetSurface() const { return surface_; }
    void SetSurface(std::shared_ptr<di::SurfaceResource> surface) { surface_ = std::move(surface); }
    // The fence that tells when the GPU work on the surface is complete; empty when there is none.
    std::shared_ptr<di::FenceResource> GetFence() const { return fence_; }
    void SetFence(std::shared_ptr<di::FenceResource> fence) { fence_ = std::move(fence); }

    const qv::rss::ResourceContext& GetContext() const { return context_; }
    const qv::rss::ResourceSharingConfig& GetConfig() const { return config_; }
    const Uuid& GetId() const { return id_; }
    void SetConfig(const qv::rss::ResourceSharingConfig& config) { config_ = config; }

    // True from one second after construction or the last Touch.
    bool IsExpired() const;
    // When it expires, in nanoseconds of the resource clock: the least recently touched resource expires first.
    int64_t GetExpiryNs() const { return expiryNs_; }
    // Lives one more second from now, with the given context.
    void Touch(const qv::rss::ResourceContext& context);
    // Lives one more second from now; the context stays.
    void Touch();

private:
    std::shared_ptr<di::SurfaceResource> surface_;
    std::shared_ptr<di::FenceResource> fence_;
    qv::rss::ResourceContext context_;
    qv::rss::ResourceSharingConfig config_;
    Uuid id_;
    int64_t expiryNs_;
};

// One entry of a package: the description of a resource and its payload. The bytes are not owned: a sender's bytes lie
// in its serializer's buffer until the serializer's next serialisation, a receiver's in the link's buffer until the
// link's next receive.
struct SerializedResource {
    qv::rss::SharedResource description;
    const uint8_t* data = nullptr;
    uint64_t size = 0;
};

// The entries of one package, in the order of the resources it was made from.
using Package = std::vector<SerializedResource>;

// The id of a description, and the id halves written into one.
Uuid IdOf(const qv::rss::SharedResource& description);
void SetId(const Uuid& id, qv::rss::SharedResource* description);

}  // namespace qv::graphics::ResourceSharingService
