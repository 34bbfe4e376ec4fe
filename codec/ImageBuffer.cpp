/*
 * Fills in the description of a picture without allocating memory or touching a pixel. Both
 * functions take the format, record where the pixels live, then switch on the format to derive row
 * lengths and plane count. The host variant computes row lengths and byte size from the given
 * width and height, while the device variant reads them from the surfaces.
 */
#include "codec/ImageBuffer.h"

#include "logging/Logger.h"

namespace qv::codec {

namespace {

void LogUnsupported(TextureFormat format) {
    QV_LOG_ERROR("Unsupported format for codec %d", static_cast<int>(format));
}

// An empty plane counts as 0 wide, so callers may leave unused planes empty, and an empty plane 0
// yields a 0 x 0 picture.
uint32_t WidthOf(const std::shared_ptr<SurfaceResource>& plane) {
    return plane ? plane->GetWidth() : 0;
}

uint32_t HeightOf(const std::shared_ptr<SurfaceResource>& plane) {
    return plane ? plane->GetHeight() : 0;
}

}  // namespace

// The data pointer is only stored, so it may be null: a caller can describe the picture first,
// read the size, allocate that much and set data afterwards.
void InitImageBufferWithHostMemory(ImageBuffer& image, uint32_t width, uint32_t height, TextureFormat format,
                                   uint8_t* data) {
    image.format = format;
    image.memoryType = MemoryType::HostMemory;
    image.data = data;
    image.width = width;
    image.height = height;
    // In 64 bits: a 32-bit product would wrap for pictures of 4 GiB and more and describe too small a buffer.
    const uint64_t pixels = uint64_t{width} * height;
    switch (format) {
        case TextureFormat::RGBA8:
        case TextureFormat::Depth32F:
        case TextureFormat::SRGBA8:
            // At width 1280 the four entries add up to 5120, the row step in bytes that the CPU
            // converters compute.
            image.pitches = {width, width, width, width};
            image.planeCount = 4;
            image.size = pixels * 4;
            break;
        case TextureFormat::I420:
            image.pitches[0] = width;
            image.pitches[1] = width / 2;
            image.pitches[2] = width / 2;
            image.planeCount = 3;
            image.size = pixels + pixels / 2;  // pixels x 1.5, rounded down
            break;
        case TextureFormat::NV12:
            image.pitches[0] = width;
            // Counted in pairs: 1280 pixels across give 640 here, which occupy 1280 bytes.
            image.pitches[1] = width / 2;
            image.planeCount = 2;
            image.size = pixels + pixels / 2;
            break;
        case TextureFormat::Device:
            image.pitches[0] = image.pitches[1] = image.pitches[2] = 0;
            image.planeCount = 0;
            image.size = 0;
            break;
        default:
            LogUnsupported(format);
            break;
    }
}

void InitImageBufferWithDeviceSurface(ImageBuffer& image, TextureFormat format, const ImagePlanes& planes) {
    image.format = format;
    image.memoryType = MemoryType::DeviceSurface;
    image.surfaces = planes;
    image.width = WidthOf(planes[0]);
    image.height = HeightOf(planes[0]);
    image.size = 0;
    switch (format) {
        case TextureFormat::RGBA8:
        case TextureFormat::Depth32F:
        case TextureFormat::SRGBA8:
            image.pitches.fill(image.width);
            // This counts channels, not surfaces: only planes[0] is read for the packed formats.
            image.planeCount = 4;
            break;
        case TextureFormat::I420:
            image.pitches[0] = WidthOf(planes[0]);
            image.pitches[1] = WidthOf(planes[1]);
            image.pitches[2] = WidthOf(planes[2]);
            image.planeCount = 3;
            break;
        case TextureFormat::NV12:
            image.pitches[0] = WidthOf(planes[0]);
            image.pitches[1] = WidthOf(planes[1]);
            image.planeCount = 2;
            break;
        case TextureFormat::Device:
            image.pitches[0] = image.pitches[1] = image.pitches[2] = 0;
            image.planeCount = 0;
            break;
        default:
            LogUnsupported(format);
            break;
    }
}

}  // namespace qv::codec
