/*
 * Answers questions about texture formats from one constant table of names, texel sizes and OpenGL
 * and Vulkan format numbers. The other lookups go through FindTextureFormat, so its range check
 * covers them all, and each turns its null result into a fallback value.
 */
#include "graphicsdriverinterface/include/TextureFormat.h"

#include <array>
#include <cstddef>

namespace qv::graphics::DriverInterface {

namespace {

// OpenGL numbers.
constexpr uint32_t kGlRed = 0x1903;
constexpr uint32_t kGlRg = 0x8227;
constexpr uint32_t kGlRgba = 0x1908;
constexpr uint32_t kGlBgra = 0x80E1;
constexpr uint32_t kGlDepthComponent = 0x1902;
constexpr uint32_t kGlUnsignedByte = 0x1401;
constexpr uint32_t kGlFloat = 0x1406;
constexpr uint32_t kGlR8 = 0x8229;
constexpr uint32_t kGlRg8 = 0x822B;
constexpr uint32_t kGlRgba8 = 0x8058;
constexpr uint32_t kGlSrgb8Alpha8 = 0x8C43;
constexpr uint32_t kGlDepthComponent32F = 0x8CAC;

// Vulkan numbers.
constexpr uint32_t kVkR8Unorm = 9;
constexpr uint32_t kVkR8G8Unorm = 16;
constexpr uint32_t kVkR8G8B8A8Unorm = 37;
constexpr uint32_t kVkR8G8B8A8Srgb = 43;
constexpr uint32_t kVkB8G8R8A8Unorm = 44;
constexpr uint32_t kVkD32Sfloat = 126;

// Rows must stand in the order of the enum's values, because FindTextureFormat indexes by value
// and does not compare the format field. A misplaced row would silently give one format the
// numbers of another.
constexpr std::array<TextureFormatInfo, 9> kFormats{{
    {TextureFormat::RGBA8, "RGBA8", 4, kGlRgba8, kGlRgba, kGlUnsignedByte, kVkR8G8B8A8Unorm},
    {TextureFormat::R8, "R8", 1, kGlR8, kGlRed, kGlUnsignedByte, kVkR8Unorm},
    {TextureFormat::RG8, "RG8", 2, kGlRg8, kGlRg, kGlUnsignedByte, kVkR8G8Unorm},
    {TextureFormat::Depth32F, "Depth32F", 4, kGlDepthComponent32F, kGlDepthComponent, kGlFloat, kVkD32Sfloat},
    // Stored as RGBA8 in OpenGL; the transfer format swaps red and blue on the way in and out.
    {TextureFormat::BGRA8, "BGRA8", 4, kGlRgba8, kGlBgra, kGlUnsignedByte, kVkB8G8R8A8Unorm},
    {TextureFormat::SRGBA8, "SRGBA8", 4, kGlSrgb8Alpha8, kGlRgba, kGlUnsignedByte, kVkR8G8B8A8Srgb},
    {TextureFormat::I420, "I420", 0, 0, 0, 0, 0},
    {TextureFormat::NV12, "NV12", 0, 0, 0, 0, 0},
    {TextureFormat::Device, "Device", 0, 0, 0, 0, 0},
}};

}  // namespace

const TextureFormatInfo* FindTextureFormat(TextureFormat format) {
    // The signed value lets negatives be caught before the conversion to size_t. With nine rows, 0
    // to 8 find an entry, while -1 and 9 give null.
    const auto index = static_cast<int32_t>(format);
    if (index < 0 || index >= static_cast<int32_t>(kFormats.size())) {
        return nullptr;
    }
    return &kFormats[static_cast<size_t>(index)];
}

bool IsSurfaceFormat(TextureFormat format) {
    // Zero covers two cases: I420, NV12 and Device, whose rows hold no texel size, and values
    // outside the table.
    return BytesPerTexel(format) != 0;
}

uint32_t BytesPerTexel(TextureFormat format) {
    const TextureFormatInfo* info = FindTextureFormat(format);
    return info != nullptr ? info->bytesPerTexel : 0;
}

const char* TextureFormatName(TextureFormat format) {
    const TextureFormatInfo* info = FindTextureFormat(format);
    return info != nullptr ? info->name : "unknown";
}

}  // namespace qv::graphics::DriverInterface
