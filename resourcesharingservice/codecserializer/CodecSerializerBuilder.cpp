/*
 * Answers the codec kind with a new codec serializer, which still needs its Init, and leaves every
 * other kind to the base builder.
 */
#include "resourcesharingservice/codecserializer/CodecSerializerBuilder.h"

#include "resourcesharingservice/codecserializer/CodecResourceSerializer.h"

namespace qv::graphics::ResourceSharingService {

std::shared_ptr<ResourceSerializer> CodecSerializerBuilder::CreateSerializer(qv::rss::ResourceSerializerType type) {
    if (type == qv::rss::ResourceSerializerType_Codec) {
        return std::make_shared<CodecResourceSerializer>();
    }
    return SerializerBuilder::CreateSerializer(type);
}

}  // namespace qv::graphics::ResourceSharingService
