// The surface formats of the driver interface and the formats that shared descriptions carry
// (qv::rss::SurfaceResourceFormat) are numbered differently; this is the one table between the two.
//
//   description  driver     pixels
//   0 RGBA8      0 RGBA8    RGBA, 8 bits per channel
//   1 R8         1 R8       one 8-bit channel
//   2 D32Float   3 Depth32F depth, 32-bit float
//   3 BGRA8      4 BGRA8    BGRA, 8 bits per channel
//   4 RGBA8SRGB  5 SRGBA8   sRGB RGBA, 8 bits per channel
//
// The driver's RG8, I420, NV12 and device formats have no description value.
#pragma once

#include <optional>

#include "graphicsdriverinterface/include/TextureFormat.h"
#include "resourcesharingservice.pb.h"

namespace qv::graphics::ResourceSharingService {

// The description value of a driver format; empty, after the error "Unsupported format %d", for a format without
// one.
std::optional<qv::rss::SurfaceResourceFormat> GetFormatPb(qv::graphics::DriverInterface::TextureFormat format);

// The driver format of a description value; empty, after an error record, for a value outside the table.
std::optional<qv::graphics::DriverInterface::TextureFormat> GetFormatFromPb(qv::rss::SurfaceResourceFormat format);

}  // namespace qv::graphics::ResourceSharingService
