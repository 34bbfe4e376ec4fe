/*
 * Keeps a shared resource's lifetime as a deadline on the monotonic clock, and moves ids between
 * Uuid and the two halves in a description.
 */
#include "resourcesharingservice/resourcesharingservicelib/SharedResource.h"

#include "resourcesharingservice/resourcesharingservicelib/ResourceClock.h"

namespace qv::graphics::ResourceSharingService {

SharedResource::SharedResource(std::shared_ptr<di::SurfaceResource> surface,
                               const qv::rss::ResourceSharingConfig* config, const qv::rss::ResourceContext* context,
                               const Uuid* id)
    : surface_(std::move(surface)),
      id_(id != nullptr ? *id : Uuid()),
      expiryNs_(MonotonicNowNs() + kResourceLifetimeNs) {
    if (config != nullptr) {
        config_ = *config;
    }
    if (context != nullptr) {
        context_ = *context;
    }
}

bool SharedResource::IsExpired() const {
    // The deadline itself already counts as expired.
    return MonotonicNowNs() >= expiryNs_;
}

void SharedResource::Touch(const qv::rss::ResourceContext& context) {
    Touch();
    // Replaces the whole context; nothing of the former one is merged in.
    context_ = context;
}

void SharedResource::Touch() {
    // Counts from now instead of adding to the time left: a resource touched 0.4 s after it was
    // made expires at 1.4 s, not at 2 s.
    expiryNs_ = MonotonicNowNs() + kResourceLifetimeNs;
}

Uuid IdOf(const qv::rss::SharedResource& description) {
    return Uuid(description.uuid_low(), description.uuid_high());
}

void SetId(const Uuid& id, qv::rss::SharedResource* description) {
    description->set_uuid_low(id.Low());
    description->set_uuid_high(id.High());
}

}  // namespace qv::graphics::ResourceSharingService
