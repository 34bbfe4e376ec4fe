// A resource serializer turns one shared GPU image into a package entry (a description and a payload) and back.
// Three kinds exist, told apart by the qv::rss::ResourceSerializerType of a resource's configuration: the default
// serializer (0) copies the pixels through host memory, the codec serializer (1) encodes the image as H.264 video,
// the GPU serializer (2) shares the GPU memory itself. The serializer builder makes the one a configuration asks for;
// the transport keeps one per resource id.
//
// Every result a serializer yields carries the id of the resource concerned (when deserializing, the description's
// id halves, also on failure) and a code: 0 success, 1 failure of this one attempt, 501 the description comes from
// another GPU, 502 not implemented; codes of 500 and above are lasting (SerializationResults.h).
#pragma once

#include <cstdint>
#include <future>
#include <memory>

#include "graphicsdriverinterface/include/DriverInterface.h"
#include "resourcesharingservice.pb.h"
#include "resourcesharingservice/resourcesharingservicelib/SharedResource.h"

namespace qv::graphics::ResourceSharingService {

class ResourceSerializer {
public:
    virtual ~ResourceSerializer() = default;

    // Keeps a copy of the config (GetConfig) and prepares the serializer's GPU objects on the context's device;
    // false when the serializer cannot work.
    [[nodiscard]] virtual bool Init(const qv::rss::ResourceSerializer& config,
                                    std::shared_ptr<di::RenderDeviceContext> context) = 0;
    // Frees the serializer's GPU objects and threads; afterwards it is only destroyed. May be called again.
    [[nodiscard]] virtual bool Release() = 0;
    virtual qv::rss::ResourceSerializerType GetType() const = 0;
    virtual const qv::rss::ResourceSerializer& GetConfig() const = 0;

    // Serializes the resource's surface: writes the description, the payload pointer and its size before the future
    // becomes ready. The payload lies in the serializer's own storage until its next serialisation. The description
    // keeps the fields the caller set and the serializer does not write (the context).
    virtual std::future<qv::rss::SerializationResult> AsyncSerialize(std::shared_ptr<SharedResource> resource,
                                                                     qv::rss::SharedResource* description,
                                                                     const uint8_t** data, uint64_t* size) = 0;
    // Deserializes an entry into the resource: on success its surface (and for some kinds its fence) holds the image
    // when the future becomes ready. The payload stays valid until then.
    virtual std::future<qv::rss::SerializationResult> AsyncDeserialize(const qv::rss::SharedResource& description,
                                                                       std::shared_ptr<SharedResource> resource,
                                                                       const uint8_t* data, uint64_t size) = 0;
};

}  // namespace qv::graphics::ResourceSharingService
