// The texel formats and API kinds that both GPU back ends and their callers share. The format table carries the
// OpenGL and Vulkan numbers of each format as plain values, so that this header needs neither API's headers; each
// back end's tests check them against its own API.
#pragma once

#include <cstdint>

namespace qv::graphics::DriverInterface {

// The API of a render device context.
enum class RenderContextType : int32_t {
    GL = 0,
    Vulkan = 1,
};

// The texel format of a surface; the values travel to peers and between processes.
enum class TextureFormat : int32_t {
    RGBA8 = 0,     // red, green, blue, alpha, 8 bits each
    R8 = 1,        // one 8-bit channel
    RG8 = 2,       // two 8-bit channels
    Depth32F = 3,  // 32-bit float depth
    BGRA8 = 4,     // blue, green, red, alpha, 8 bits each
    SRGBA8 = 5,    // RGBA, 8 bits each, sRGB encoded
    I420 = 6,      // planar YUV 4:2:0, three planes: names video data, never a surface
    NV12 = 7,      // planar YUV 4:2:0, luma plane and interleaved chroma plane: never a surface
    Device = 8,    // a device format: never a surface
};

// One row of the format table. Formats that no surface is made in have zero bytes per texel and zero API numbers.
struct TextureFormatInfo {
    TextureFormat format;
    const char* name;
    uint32_t bytesPerTexel;
    uint32_t glInternalFormat;  // GLenum
    uint32_t glTransferFormat;  // GLenum of pixel transfers
    uint32_t glTransferType;    // GLenum of pixel transfers
    uint32_t vkFormat;          // VkFormat
};

// The row of a format; null for a value outside the enumeration.
const TextureFormatInfo* FindTextureFormat(TextureFormat format);

// Whether surfaces can be made in the format (RGBA8 to SRGBA8).
bool IsSurfaceFormat(TextureFormat format);

// Bytes of one texel; 0 for the formats that no surface is made in and for unknown values.
uint32_t BytesPerTexel(TextureFormat format);

// The name of the table ("RGBA8"), or "unknown".
const char* TextureFormatName(TextureFormat format);

}  // namespace qv::graphics::DriverInterface
