// The texture-format table that both back ends and their callers read.
#include <cstdint>

#include <gtest/gtest.h>

#include "graphicsdriverinterface/include/TextureFormat.h"

namespace {

using namespace qv::graphics::DriverInterface;

// Pins each row by plain number instead of by enumerator, so renumbering an enumerator fails here
// even if the table is changed along with it.
TEST(TextureFormatTest, Table) {
    struct Row {
        int32_t value;
        const char* name;
        uint32_t bytes;
        uint32_t glInternal;
        uint32_t glFormat;
        uint32_t glType;
        uint32_t vkFormat;
    };
    // GL: RGBA8 0x8058, R8 0x8229, RG8 0x822B, DEPTH_COMPONENT32F 0x8CAC, SRGB8_ALPHA8 0x8C43; RGBA 0x1908,
    // RED 0x1903, RG 0x8227, DEPTH_COMPONENT 0x1902, BGRA 0x80E1; UNSIGNED_BYTE 0x1401, FLOAT 0x1406.
    // Vulkan: R8G8B8A8_UNORM 37, R8_UNORM 9, R8G8_UNORM 16, D32_SFLOAT 126, B8G8R8A8_UNORM 44, R8G8B8A8_SRGB 43.
    const Row rows[] = {
        {0, "RGBA8", 4, 0x8058, 0x1908, 0x1401, 37},
        {1, "R8", 1, 0x8229, 0x1903, 0x1401, 9},
        {2, "RG8", 2, 0x822B, 0x8227, 0x1401, 16},
        {3, "Depth32F", 4, 0x8CAC, 0x1902, 0x1406, 126},
        {4, "BGRA8", 4, 0x8058, 0x80E1, 0x1401, 44},
        {5, "SRGBA8", 4, 0x8C43, 0x1908, 0x1401, 43},
        {6, "I420", 0, 0, 0, 0, 0},
        {7, "NV12", 0, 0, 0, 0, 0},
        {8, "Device", 0, 0, 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto format = static_cast<TextureFormat>(row.value);
        const TextureFormatInfo* info = FindTextureFormat(format);
        // A missing row must end the test at this point, because the checks below read through the
        // pointer.
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->format, format);
        EXPECT_STREQ(info->name, row.name);
        EXPECT_STREQ(TextureFormatName(format), row.name);
        EXPECT_EQ(info->bytesPerTexel, row.bytes);
        EXPECT_EQ(BytesPerTexel(format), row.bytes);
        EXPECT_EQ(info->glInternalFormat, row.glInternal);
        // RGBA8 and BGRA8 share the internal format 0x8058, so in OpenGL only the transfer format
        // tells them apart (0x1908 against 0x80E1). Vulkan has a separate format for each, 37 and
        // 44.
        EXPECT_EQ(info->glTransferFormat, row.glFormat);
        EXPECT_EQ(info->glTransferType, row.glType);
        EXPECT_EQ(info->vkFormat, row.vkFormat);
        // The values 0 to 5 are surface formats; 6 to 8 have a row and a name but zero sizes.
        EXPECT_EQ(IsSurfaceFormat(format), row.value <= 5);
    }
}

// Tries -1 just below the range, 9 just above Device (8), and a value far outside. The casts are
// well defined because the enumeration has int32_t as its fixed underlying type. Lookups must
// answer null, 0, false or "unknown" instead of indexing past the table.
TEST(TextureFormatTest, ValuesOutsideTheEnumerationAreUnknown) {
    for (int32_t value : {-1, 9, 1000}) {
        const auto format = static_cast<TextureFormat>(value);
        EXPECT_EQ(FindTextureFormat(format), nullptr) << value;
        EXPECT_EQ(BytesPerTexel(format), 0u) << value;
        EXPECT_FALSE(IsSurfaceFormat(format)) << value;
        EXPECT_STREQ(TextureFormatName(format), "unknown");
    }
    // The numbers of the context kinds are pinned as well.
    EXPECT_EQ(static_cast<int32_t>(RenderContextType::GL), 0);
    EXPECT_EQ(static_cast<int32_t>(RenderContextType::Vulkan), 1);
}

}  // namespace
