// The picture a format converter reads or writes: a packed or planar image in host memory, or the GPU surfaces that
// hold its planes, described by its format, size and the row length of each plane.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "graphicsdriverinterface/include/DriverInterface.h"

namespace qv::codec {

using graphics::DriverInterface::SurfaceResource;
using graphics::DriverInterface::TextureFormat;

inline constexpr int kMaxImagePlanes = 4;

using ImagePlanes = std::array<std::shared_ptr<SurfaceResource>, kMaxImagePlanes>;

enum class MemoryType : int32_t {
    HostMemory = 0,     // the pixels lie at data
    DeviceSurface = 1,  // the pixels lie in surfaces
};

// A plain value: copies share the surfaces, never the host memory (which the image does not own).
struct ImageBuffer {
    TextureFormat format = TextureFormat::RGBA8;
    MemoryType memoryType = MemoryType::HostMemory;
    uint32_t width = 0;
    uint32_t height = 0;
    // Bytes of host memory the picture needs; 0 for device surfaces.
    uint64_t size = 0;
    // 3 for I420, 2 for NV12, 0 for a device format; the packed formats count one entry per channel (4), so that
    // the four pitches add up to the byte length of one row.
    int32_t planeCount = 0;
    // Host pictures: the planes follow each other without gaps (Y, U, V or Y, UV).
    uint8_t* data = nullptr;
    // Plane 0 the packed picture or Y; plane 1 U or UV; plane 2 V; empty where there is no plane.
    ImagePlanes surfaces;
    // Row length of each plane in elements: pixels, or U,V pairs for the NV12 chroma plane.
    std::array<uint32_t, kMaxImagePlanes> pitches{};
};

// Describes a host picture of the format at data. An unsupported format logs an error and leaves the pitches, the
// plane count and the size as they were.
void InitImageBufferWithHostMemory(ImageBuffer& image, uint32_t width, uint32_t height, TextureFormat format,
                                   uint8_t* data);

// Describes a picture whose planes are the surfaces; its size is that of plane 0. An unsupported format logs an
// error and leaves the pitches and the plane count as they were.
void InitImageBufferWithDeviceSurface(ImageBuffer& image, TextureFormat format, const ImagePlanes& planes);

}  // namespace qv::codec
