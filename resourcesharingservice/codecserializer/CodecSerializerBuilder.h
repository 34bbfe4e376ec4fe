// A serializer builder that has the sending codec serializer: a sender configured for the codec kind gets the H.264
// codec serializer (or, when it cannot start, the default serializer with the builder's warning); every other kind
// is made as the plain builder makes it.
#pragma once

#include "resourcesharingservice/resourcesharingservicelib/SerializerBuilder.h"

namespace qv::graphics::ResourceSharingService {

class CodecSerializerBuilder : public SerializerBuilder {
public:
    using SerializerBuilder::SerializerBuilder;

protected:
    std::shared_ptr<ResourceSerializer> CreateSerializer(qv::rss::ResourceSerializerType type) override;
};

}  // namespace qv::graphics::ResourceSharingService
