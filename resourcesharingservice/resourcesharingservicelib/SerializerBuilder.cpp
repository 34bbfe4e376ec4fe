/*
 * Chooses a serializer by the configured type, creates it and initialises it with the shared
 * device context. Build is the entry point: it leads to one builder method per kind, and these,
 * except for the codec receiver, create their object through the virtual CreateSerializer, so a
 * derived builder can add a kind. A null result means that creation or Init failed, and Build
 * turns it into a default serializer when fallback is allowed. The caller finds out about a
 * fallback by comparing the serializer's type with the one it configured, as
 * Transport::FindSerializer does.
 */
#include "resourcesharingservice/resourcesharingservicelib/SerializerBuilder.h"

#include "logging/Logger.h"
#include "resourcesharingservice/resourcesharingservicelib/CodecReceivingSerializer.h"
#include "resourcesharingservice/resourcesharingservicelib/DefaultResourceSerializer.h"
#include "resourcesharingservice/resourcesharingservicelib/GPUResourceSerializer.h"

namespace qv::graphics::ResourceSharingService {

SerializerBuilder::SerializerBuilder(std::shared_ptr<di::RenderDeviceContext> context) : context_(std::move(context)) {}

std::shared_ptr<ResourceSerializer> SerializerBuilder::Build(std::shared_ptr<SharedResource> resource,
                                                             const qv::rss::ResourceSerializer& config,
                                                             bool allowFallback) {
    // The default kind has nothing to fall back to, so its failure reaches the caller as null
    // whatever allowFallback says.
    switch (config.type()) {
        case qv::rss::ResourceSerializerType_Default:
            return BuildDefaultSerializer();
        case qv::rss::ResourceSerializerType_Codec: {
            // No fallback means a receiver here. It branches off before BuildCodecSerializer, so
            // the configured picture size never reaches a sending codec.
            if (!allowFallback) {
                return BuildCodecReceiver(config);
            }
            auto serializer = BuildCodecSerializer(std::move(resource), config);
            if (!serializer && allowFallback) {
                QV_LOG_WARNING("Unable to initialize Codec serializer, fallback to Default serializer");
                return BuildDefaultSerializer();
            }
            return serializer;
        }
        case qv::rss::ResourceSerializerType_GPU: {
            auto serializer = BuildGPUSerializer();
            // A receiver gets the null itself: a default serializer could not be expected to read
            // a payload that the sender wrote for the GPU kind.
            if (!serializer && allowFallback) {
                QV_LOG_WARNING("Unable to initialize GPU serializer, fallback to Default serializer");
                return BuildDefaultSerializer();
            }
            return serializer;
        }
    }
    // Reached for a type value outside the three cases; fallback does not apply to it.
    QV_LOG_ERROR("Unknown serializer");
    return nullptr;
}

std::shared_ptr<ResourceSerializer> SerializerBuilder::BuildDefaultSerializer() {
    // Starts from a fresh config that holds the type alone, so after a fallback no codec settings
    // of the original config are passed to Init.
    qv::rss::ResourceSerializer config;
    config.set_type(qv::rss::ResourceSerializerType_Default);
    return CreateInitialised(qv::rss::ResourceSerializerType_Default, config,
                             "Unable to initialize default serializer");
}

std::shared_ptr<ResourceSerializer> SerializerBuilder::BuildGPUSerializer() {
    qv::rss::ResourceSerializer config;
    config.set_type(qv::rss::ResourceSerializerType_GPU);
    return CreateInitialised(qv::rss::ResourceSerializerType_GPU, config, "Unable to initialize GPU serializer");
}

std::shared_ptr<ResourceSerializer> SerializerBuilder::BuildCodecSerializer(std::shared_ptr<SharedResource> resource,
                                                                            const qv::rss::ResourceSerializer& config) {
    // A copy, because the size may be filled in below while the caller's config stays as it was.
    qv::rss::ResourceSerializer codecConfig = config;
    // One missing dimension is enough to replace both, so width and height always come from the
    // same source.
    if (!codecConfig.has_codec_info() || !codecConfig.codec_info().has_width() ||
        !codecConfig.codec_info().has_height()) {
        const auto surface = resource ? resource->GetSurface() : nullptr;
        if (!surface) {
            QV_LOG_ERROR("Failed to find width and height for codec serializer");
            return nullptr;
        }
        // The layers are encoded one above the other in one picture.
        qv::rss::CodecResourceSerializerInfo* info = codecConfig.mutable_codec_info();
        info->set_width(static_cast<int32_t>(surface->GetWidth()));
        // Two layers of 1920 x 1080 give a picture of 1920 x 2160.
        info->set_height(static_cast<int32_t>(surface->GetHeight() * surface->GetLayers()));
    }
    return CreateInitialised(qv::rss::ResourceSerializerType_Codec, codecConfig,
                             "Unable to initialize codec serializer");
}

std::shared_ptr<ResourceSerializer> SerializerBuilder::BuildCodecReceiver(const qv::rss::ResourceSerializer& config) {
    // Made directly rather than through CreateSerializer, so a builder that overrides it for the
    // sending codec does not change what receivers get.
    auto serializer = std::make_shared<CodecReceivingSerializer>();
    if (!serializer->Init(config, context_)) {
        QV_LOG_ERROR("Unable to initialize codec receiver");
        return nullptr;
    }
    return serializer;
}

std::shared_ptr<ResourceSerializer> SerializerBuilder::CreateSerializer(qv::rss::ResourceSerializerType type) {
    switch (type) {
        case qv::rss::ResourceSerializerType_Default:
            return std::make_shared<DefaultResourceSerializer>();
        case qv::rss::ResourceSerializerType_GPU:
            return std::make_shared<GPUResourceSerializer>();
        // The codec kind ends here too; the null makes CreateInitialised fail, and Build then
        // falls back for a sender.
        default:
            return nullptr;
    }
}

std::shared_ptr<ResourceSerializer> SerializerBuilder::CreateInitialised(qv::rss::ResourceSerializerType type,
                                                                         const qv::rss::ResourceSerializer& config,
                                                                         const char* failureText) {
    auto serializer = CreateSerializer(type);
    // A serializer whose Init fails is dropped here and never handed out.
    if (!serializer || !serializer->Init(config, context_)) {
        QV_LOG_ERROR("%s", failureText);
        return nullptr;
    }
    return serializer;
}

}  // namespace qv::graphics::ResourceSharingService
