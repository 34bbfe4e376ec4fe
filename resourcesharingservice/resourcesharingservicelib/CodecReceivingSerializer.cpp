/*
 * Answers both directions of the codec serializer on a receiver with a future that is already
 * complete, so that a caller waiting on it never blocks. Nothing is started or queued, and the
 * only state is the config stored by Init.
 */
#include "resourcesharingservice/resourcesharingservicelib/CodecReceivingSerializer.h"

#include "logging/Logger.h"
#include "resourcesharingservice/resourcesharingservicelib/SerializationResults.h"

namespace qv::graphics::ResourceSharingService {

std::future<qv::rss::SerializationResult> CodecDeserializeNotImplemented(const qv::rss::SharedResource& description) {
    QV_LOG_ERROR("Not implemented");
    return ReadyResult(qv::rss::Result_NotImplemented, IdOf(description));
}

bool CodecReceivingSerializer::Init(const qv::rss::ResourceSerializer& config,
                                    std::shared_ptr<di::RenderDeviceContext> /*context*/) {
    // Kept only for GetConfig; the context is ignored, so a null one is accepted too.
    config_ = config;
    return true;
}

std::future<qv::rss::SerializationResult> CodecReceivingSerializer::AsyncSerialize(
    std::shared_ptr<SharedResource> resource, qv::rss::SharedResource* /*description*/, const uint8_t** /*data*/,
    uint64_t* /*size*/) {
    QV_LOG_ERROR("The codec serializer of a receiver does not send");
    // A null resource is tolerated and answered with the null id. The description, data and size
    // outputs are left unwritten, so a caller must look at the result before it reads them.
    return ReadyResult(qv::rss::Result_NotImplemented, resource ? resource->GetId() : Uuid::Null());
}

std::future<qv::rss::SerializationResult> CodecReceivingSerializer::AsyncDeserialize(
    const qv::rss::SharedResource& description, std::shared_ptr<SharedResource> /*resource*/, const uint8_t* /*data*/,
    uint64_t /*size*/) {
    return CodecDeserializeNotImplemented(description);
}

}  // namespace qv::graphics::ResourceSharingService
