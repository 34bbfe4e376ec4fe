// What every serializer writes and checks alike: result records, the description of a serialized surface, and the
// shape that a peer's description claims, checked before anything is made from it.
#pragma once

#include <cstdint>
#include <future>
#include <optional>

#include "graphicsdriverinterface/include/DriverInterface.h"
#include "resourcesharingservice.pb.h"
#include "shared/utils/Uuid.h"

namespace qv::graphics::ResourceSharingService {

namespace di = qv::graphics::DriverInterface;

// A result with the code and the id halves.
qv::rss::SerializationResult MakeResult(qv::rss::Result code, const Uuid& id);
// The same, already in a ready future.
std::future<qv::rss::SerializationResult> ReadyResult(qv::rss::Result code, const Uuid& id);
// The id a result names.
Uuid IdOf(const qv::rss::SerializationResult& result);
// Codes of 500 and above: trying again will not help (another GPU, not implemented).
bool IsLastingFailure(int32_t code);

// Fills what every serializer writes on success: the id halves, surface_info with the described format and the
// surface's width, height and layers, and the serializer's type. Other fields (context, settings) stay as they are.
void DescribeSurface(const Uuid& id, const di::SurfaceResource& surface, qv::rss::SurfaceResourceFormat format,
                     qv::rss::ResourceSerializerType type, qv::rss::SharedResource* description);

// Bounds of what a received description may ask for.
constexpr uint32_t kMaxSurfaceExtent = 16384;
constexpr uint32_t kMaxSurfaceLayers = 16;

// The shape of a surface that a description asks for.
struct SurfaceShape {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t layers = 0;
    di::TextureFormat format = di::TextureFormat::RGBA8;

    // The shape of the surface.
    static SurfaceShape Of(const di::SurfaceResource& surface);
    // Bytes of all texels of all layers in the format.
    uint64_t ByteSize() const;
    // Whether the surface has this shape.
    bool Matches(const di::SurfaceResource& surface) const;
};

// The shape that a description's surface_info gives (one layer when `layers` is absent). Empty, after an error
// record, when surface_info is absent, a width or height is not within 1..kMaxSurfaceExtent, the layer count not
// within 1..kMaxSurfaceLayers, or the format has no driver value.
std::optional<SurfaceShape> ReadSurfaceShape(const qv::rss::SharedResource& description);

}  // namespace qv::graphics::ResourceSharingService
