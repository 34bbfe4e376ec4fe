// The codec serializer (type 1) as a receiver gets it. Receiving video is not implemented: every entry is answered
// with 502 ("Not implemented"), which makes the transport ignore that resource id from then on. It makes no encoder
// and no GPU object, so nothing a peer writes into a description (the picture size of its codec_info) decides what
// this process allocates.
#pragma once

#include "resourcesharingservice/resourcesharingservicelib/ResourceSerializer.h"

namespace qv::graphics::ResourceSharingService {

// The answer of every codec serializer to a deserialisation: an error record "Not implemented" and a ready 502 with
// the description's id.
std::future<qv::rss::SerializationResult> CodecDeserializeNotImplemented(const qv::rss::SharedResource& description);

class CodecReceivingSerializer : public ResourceSerializer {
public:
    // Keeps the config; true.
    [[nodiscard]] bool Init(const qv::rss::ResourceSerializer& config,
                            std::shared_ptr<di::RenderDeviceContext> context) override;
    [[nodiscard]] bool Release() override { return true; }
    qv::rss::ResourceSerializerType GetType() const override { return qv::rss::ResourceSerializerType_Codec; }
    const qv::rss::ResourceSerializer& GetConfig() const override { return config_; }

    // A receiver does not send: an error record and a ready 502.
    std::future<qv::rss::SerializationResult> AsyncSerialize(std::shared_ptr<SharedResource> resource,
                                                             qv::rss::SharedResource* description, const uint8_t** data,
                                                             uint64_t* size) override;
    std::future<qv::rss::SerializationResult> AsyncDeserialize(const qv::rss::SharedResource& description,
                                                               std::shared_ptr<SharedResource> resource,
                                                               const uint8_t* data, uint64_t size) override;

private:
    qv::rss::ResourceSerializer config_;
};

}  // namespace qv::graphics::ResourceSharingService
