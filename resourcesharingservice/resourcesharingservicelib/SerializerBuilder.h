// Makes and initialises the serializer that a resource's configuration asks for: the default serializer (type 0),
// the codec serializer (1) or the GPU serializer (2), falling back to the default serializer for a sender whose codec
// or GPU serializer cannot start. The transport allows the fallback when sending and refuses it when receiving.
//
// Receiving video is not implemented, so a receiver (no fallback) asking for the codec kind gets the receive-only
// codec serializer, which answers 502 and makes no encoder from the peer's picture size (CodecReceivingSerializer.h).
// The sending codec serializer is a library of its own, made by a builder that overrides CreateSerializer; a builder
// without it treats the kind as one that cannot start: senders fall back to the default serializer. The GPU
// serializer is made here; when GPU sharing is off it cannot start either.
#pragma once

#include <memory>

#include "resourcesharingservice/resourcesharingservicelib/ResourceSerializer.h"

namespace qv::graphics::ResourceSharingService {

class SerializerBuilder {
public:
    // Every serializer built is initialised with this context.
    explicit SerializerBuilder(std::shared_ptr<di::RenderDeviceContext> context);
    virtual ~SerializerBuilder() = default;

    // The serializer of config's type, initialised; empty, after an error record, when it cannot be made.
    std::shared_ptr<ResourceSerializer> Build(std::shared_ptr<SharedResource> resource,
                                              const qv::rss::ResourceSerializer& config, bool allowFallback);
    std::shared_ptr<ResourceSerializer> BuildDefaultSerializer();
    std::shared_ptr<ResourceSerializer> BuildGPUSerializer();
    // The codec's picture size comes from config's codec_info, else from the resource's surface (its layers stacked).
    std::shared_ptr<ResourceSerializer> BuildCodecSerializer(std::shared_ptr<SharedResource> resource,
                                                             const qv::rss::ResourceSerializer& config);
    // The receive-only codec serializer with the config; never empty.
    std::shared_ptr<ResourceSerializer> BuildCodecReceiver(const qv::rss::ResourceSerializer& config);

protected:
    // A new serializer of the kind, not initialised; empty for a kind this build does not have.
    virtual std::shared_ptr<ResourceSerializer> CreateSerializer(qv::rss::ResourceSerializerType type);

private:
    // Creates the kind and initialises it with the config; empty, after the error text, when either fails.
    std::shared_ptr<ResourceSerializer> CreateInitialised(qv::rss::ResourceSerializerType type,
                                                          const qv::rss::ResourceSerializer& config,
                                                          const char* failureText);

    std::shared_ptr<di::RenderDeviceContext> context_;
};

}  // namespace qv::graphics::ResourceSharingService
