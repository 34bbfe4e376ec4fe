/*
 * Translates surface formats in both directions by searching one small table, so the two
 * directions cannot drift apart.
 */
#include "resourcesharingservice/resourcesharingservicelib/SurfaceFormatMapping.h"

#include <array>
#include <utility>

#include "logging/Logger.h"

namespace qv::graphics::ResourceSharingService {

namespace {

using qv::graphics::DriverInterface::TextureFormat;

// Both searches stop at the first match, so a value should stand only once in its column. The
// array size must grow with the rows, or the code does not compile.
constexpr std::array<std::pair<qv::rss::SurfaceResourceFormat, TextureFormat>, 5> kFormats{{
    {qv::rss::SurfaceResourceFormat_RGBA8, TextureFormat::RGBA8},
    {qv::rss::SurfaceResourceFormat_R8, TextureFormat::R8},
    {qv::rss::SurfaceResourceFormat_D32Float, TextureFormat::Depth32F},
    {qv::rss::SurfaceResourceFormat_BGRA8, TextureFormat::BGRA8},
    {qv::rss::SurfaceResourceFormat_RGBA8SRGB, TextureFormat::SRGBA8},
}};

}  // namespace

std::optional<qv::rss::SurfaceResourceFormat> GetFormatPb(TextureFormat format) {
    for (const auto& [described, driver] : kFormats) {
        if (driver == format) {
            return described;
        }
    }
    QV_LOG_ERROR("Unsupported format %d", static_cast<int>(format));
    return std::nullopt;
}

std::optional<TextureFormat> GetFormatFromPb(qv::rss::SurfaceResourceFormat format) {
    // A cast would not do: description value 2 is D32Float, which is 3 on the driver's side.
    for (const auto& [described, driver] : kFormats) {
        if (described == format) {
            return driver;
        }
    }
    QV_LOG_ERROR("Unsupported surface resource format %d", static_cast<int>(format));
    return std::nullopt;
}

}  // namespace qv::graphics::ResourceSharingService
