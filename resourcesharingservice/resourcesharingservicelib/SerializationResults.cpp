/*
 * Fills the messages that describe a surface or report on it, and turns a peer's description back
 * into numbers that can be used. A description gets its size from the surface itself; on the way
 * back the claimed size and format are checked first, so a shape from ReadSurfaceShape lies within
 * the limits. Nothing here keeps state between calls.
 */
#include "resourcesharingservice/resourcesharingservicelib/SerializationResults.h"

#include "logging/LogRepeatLimiter.h"
#include "logging/Logger.h"
#include "resourcesharingservice/resourcesharingservicelib/SurfaceFormatMapping.h"

namespace qv::graphics::ResourceSharingService {

qv::rss::SerializationResult MakeResult(qv::rss::Result code, const Uuid& id) {
    qv::rss::SerializationResult result;
    result.set_result(code);
    result.set_uuid_low(id.Low());
    result.set_uuid_high(id.High());
    return result;
}

std::future<qv::rss::SerializationResult> ReadyResult(qv::rss::Result code, const Uuid& id) {
    // The promise ends with this function, but its value stays in the state shared with the
    // future, so a later get() returns at once.
    std::promise<qv::rss::SerializationResult> promise;
    promise.set_value(MakeResult(code, id));
    return promise.get_future();
}

Uuid IdOf(const qv::rss::SerializationResult& result) {
    return Uuid(result.uuid_low(), result.uuid_high());
}

// 499 may be tried again, 500 and 502 may not: Transport::Receive bars the id of a resource that
// failed this way.
bool IsLastingFailure(int32_t code) {
    return code >= 500;
}

void DescribeSurface(const Uuid& id, const di::SurfaceResource& surface, qv::rss::SurfaceResourceFormat format,
                     qv::rss::ResourceSerializerType type, qv::rss::SharedResource* description) {
    description->set_uuid_low(id.Low());
    description->set_uuid_high(id.High());
    qv::rss::SurfaceInformation* info = description->mutable_surface_info();
    info->set_format(format);
    info->set_width(static_cast<int32_t>(surface.GetWidth()));
    info->set_height(static_cast<int32_t>(surface.GetHeight()));
    info->set_layers(static_cast<int32_t>(surface.GetLayers()));
    description->mutable_serializer()->set_type(type);
}

SurfaceShape SurfaceShape::Of(const di::SurfaceResource& surface) {
    return SurfaceShape{surface.GetWidth(), surface.GetHeight(), surface.GetLayers(), surface.GetFormat()};
}

uint64_t SurfaceShape::ByteSize() const {
    // Widening the first factor makes the whole product 64-bit: 16384 x 16384 x 16 is already
    // 4294967296, one more than uint32_t holds, before the texel size counts.
    return uint64_t{width} * height * layers * di::BytesPerTexel(format);
}

bool SurfaceShape::Matches(const di::SurfaceResource& surface) const {
    return surface.GetWidth() == width && surface.GetHeight() == height && surface.GetLayers() == layers &&
           surface.GetFormat() == format;
}

std::optional<SurfaceShape> ReadSurfaceShape(const qv::rss::SharedResource& description) {
    if (!description.has_surface_info()) {
        QV_LOG_ERROR_LIMITED("Description without surface information");
        return std::nullopt;
    }
    const qv::rss::SurfaceInformation& info = description.surface_info();
    // Only an absent count becomes 1; an explicit 0 is refused below.
    const int32_t layers = info.has_layers() ? info.layers() : 1;
    // The signed test comes first, so the cast sees positive values only: 0 and -1 fail there,
    // 16384 passes as a width, 16385 does not.
    const auto within = [](int32_t value, uint32_t limit) {
        return value >= 1 && static_cast<uint32_t>(value) <= limit;
    };
    if (!within(info.width(), kMaxSurfaceExtent) || !within(info.height(), kMaxSurfaceExtent) ||
        !within(layers, kMaxSurfaceLayers)) {
        QV_LOG_ERROR_LIMITED("Unsupported surface size %d x %d with %d layers", info.width(), info.height(), layers);
        return std::nullopt;
    }
    const std::optional<di::TextureFormat> format = GetFormatFromPb(info.format());
    // GetFormatFromPb has already logged the error.
    if (!format) {
        return std::nullopt;
    }
    return SurfaceShape{static_cast<uint32_t>(info.width()), static_cast<uint32_t>(info.height()),
                        static_cast<uint32_t>(layers), *format};
}

}  // namespace qv::graphics::ResourceSharingService
