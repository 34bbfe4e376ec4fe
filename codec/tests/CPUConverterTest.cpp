// The CPU converters' BT.601 limited-range arithmetic on known colours, what they leave alone at odd sizes, and
// how they describe their target afterwards.
#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "codec/FormatConvertersCPU.h"

namespace {

using namespace qv::codec;

struct Rgb {
    uint8_t r, g, b;
};

struct Yuv {
    uint8_t y, u, v;
};

// Worked by hand from the integer formulas: luma 16 ... 235, chroma 16 ... 240 around 128.
struct ColourRow {
    const char* name;
    Rgb rgb;
    Yuv yuv;
};
const ColourRow kToYuv[] = {
    {"white", {255, 255, 255}, {235, 128, 128}},    {"black", {0, 0, 0}, {16, 128, 128}},
    {"mid-grey", {128, 128, 128}, {126, 128, 128}}, {"red", {255, 0, 0}, {82, 90, 240}},
    {"green", {0, 255, 0}, {144, 54, 34}},          {"blue", {0, 0, 255}, {41, 240, 110}},
};
const ColourRow kToRgb[] = {
    {"white", {255, 255, 255}, {235, 128, 128}},      {"black", {0, 0, 0}, {16, 128, 128}},
    {"mid-grey", {128, 128, 128}, {126, 128, 128}},   {"red", {255, 1, 1}, {82, 90, 240}},
    {"below black clamps", {0, 0, 0}, {0, 128, 128}}, {"above white clamps", {255, 255, 255}, {255, 128, 128}},
};

// A host picture of the format over a buffer of exactly its size, filled with a byte.
struct HostPicture {
    HostPicture(uint32_t width, uint32_t height, TextureFormat format, uint8_t fill = 0) {
        InitImageBufferWithHostMemory(image, width, height, format, nullptr);
        bytes.assign(image.size, fill);
        image.data = bytes.data();
    }
    std::vector<uint8_t> bytes;
    ImageBuffer image;
};

HostPicture SolidRgba(uint32_t width, uint32_t height, Rgb colour) {
    HostPicture picture(width, height, TextureFormat::RGBA8);
    for (size_t i = 0; i < picture.bytes.size(); i += 4) {
        picture.bytes[i] = colour.r;
        picture.bytes[i + 1] = colour.g;
        picture.bytes[i + 2] = colour.b;
        picture.bytes[i + 3] = 255;
    }
    return picture;
}

HostPicture SolidI420(uint32_t width, uint32_t height, Yuv colour) {
    HostPicture picture(width, height, TextureFormat::I420);
    const size_t lumaSize = size_t{width} * height;
    const size_t chromaSize = size_t{width / 2} * (height / 2);
    std::fill_n(picture.bytes.begin(), lumaSize, colour.y);
    std::fill_n(picture.bytes.begin() + lumaSize, chromaSize, colour.u);
    std::fill_n(picture.bytes.begin() + lumaSize + chromaSize, chromaSize, colour.v);
    return picture;
}

TEST(CPUConverterTest, RgbaToI420Colours) {
    for (const ColourRow& row : kToYuv) {
        SCOPED_TRACE(row.name);
        HostPicture source = SolidRgba(4, 2, row.rgb);
        HostPicture target(4, 2, TextureFormat::I420, 0xEE);
        ASSERT_TRUE(FormatConverterRGBAToI420CPU().Convert(source.image, target.image));
        const std::vector<uint8_t> expected = {row.yuv.y, row.yuv.y, row.yuv.y, row.yuv.y, row.yuv.y, row.yuv.y,
                                               row.yuv.y, row.yuv.y, row.yuv.u, row.yuv.u, row.yuv.v, row.yuv.v};
        EXPECT_EQ(target.bytes, expected);
    }
}

TEST(CPUConverterTest, I420ToRgbaColours) {
    for (const ColourRow& row : kToRgb) {
        SCOPED_TRACE(row.name);
        HostPicture source = SolidI420(2, 2, row.yuv);
        HostPicture target(2, 2, TextureFormat::RGBA8, 0xEE);
        ASSERT_TRUE(FormatConverterI420ToRGBACPU().Convert(source.image, target.image));
        for (size_t i = 0; i < target.bytes.size(); i += 4) {
            EXPECT_EQ(target.bytes[i], row.rgb.r) << i;
            EXPECT_EQ(target.bytes[i + 1], row.rgb.g) << i;
            EXPECT_EQ(target.bytes[i + 2], row.rgb.b) << i;
            EXPECT_EQ(target.bytes[i + 3], 255) << i;
        }
    }
}

TEST(CPUConverterTest, RgbaToI420AveragesEachBlockForChroma) {
    // Columns 0 and 1 of rows 0 and 1 are red, green, blue and white: R = (255 + 255) / 4 = 127, G = 127, B = 127.
    HostPicture source = SolidRgba(2, 2, {0, 0, 0});
    const std::array<Rgb, 4> block = {{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}}};
    for (size_t i = 0; i < block.size(); ++i) {
        source.bytes[4 * i] = block[i].r;
        source.bytes[4 * i + 1] = block[i].g;
        source.bytes[4 * i + 2] = block[i].b;
    }
    HostPicture target(2, 2, TextureFormat::I420);
    ASSERT_TRUE(FormatConverterRGBAToI420CPU().Convert(source.image, target.image));
    EXPECT_EQ(target.bytes, (std::vector<uint8_t>{82, 144, 41, 235, 128, 128}));
}

TEST(CPUConverterTest, RgbaToI420OddSizesLeaveTheTrailingRowAndColumnChromaAlone) {
    // 3 x 3: luma rows 0 and 1 are written, row 2 keeps its bytes; one U and one V sample from columns 0 and 1 of
    // rows 0 and 1 (column 2, white, does not reach it).
    HostPicture source = SolidRgba(3, 3, {255, 255, 255});
    for (uint32_t row = 0; row < 2; ++row) {
        for (uint32_t column = 0; column < 2; ++column) {
            uint8_t* pixel = source.bytes.data() + 4 * (row * 3 + column);
            pixel[0] = pixel[1] = pixel[2] = 0;
        }
    }
    HostPicture target(3, 3, TextureFormat::I420, 0xEE);
    ASSERT_EQ(target.bytes.size(), 13u);
    ASSERT_TRUE(FormatConverterRGBAToI420CPU().Convert(source.image, target.image));
    const std::vector<uint8_t> expected = {16,          16,          235,
                                           16,          16,          235,
                                           0xEE,        0xEE,        0xEE,
                                           /* U */ 128, /* V */ 128, /* slack */ 0xEE,
                                           0xEE};
    EXPECT_EQ(target.bytes, expected);

    // Below two rows or two columns nothing but luma of full row pairs is written.
    HostPicture oneRow = SolidRgba(4, 1, {255, 255, 255});
    HostPicture oneRowTarget(4, 1, TextureFormat::I420, 0xEE);
    ASSERT_TRUE(FormatConverterRGBAToI420CPU().Convert(oneRow.image, oneRowTarget.image));
    EXPECT_EQ(oneRowTarget.bytes, std::vector<uint8_t>(6, 0xEE));
    HostPicture oneColumn = SolidRgba(1, 2, {255, 255, 255});
    HostPicture oneColumnTarget(1, 2, TextureFormat::I420, 0xEE);
    ASSERT_TRUE(FormatConverterRGBAToI420CPU().Convert(oneColumn.image, oneColumnTarget.image));
    EXPECT_EQ(oneColumnTarget.bytes, (std::vector<uint8_t>{235, 235, 0xEE}));
}

// The I420 planes of a picture with an odd height hold height / 2 chroma rows: the last luma row has none of its
// own and takes the last one. The buffer holds exactly the three planes, so a read past the V plane is a read past
// the allocation (AddressSanitizer stops it), and a read of the row after the last U row would see V's values.
TEST(CPUConverterTest, I420ToRgbaOddHeightReadsNoChromaRowPastItsPlane) {
    const uint32_t width = 4;
    const uint32_t height = 3;
    std::vector<uint8_t> planes = {
        235, 235, 16, 16,  // Y row 0
        235, 235, 16, 16,  // Y row 1
        235, 235, 16, 16,  // Y row 2
        90,  90,           // U row 0: red
        240, 240,          // V row 0
    };
    ImageBuffer source;
    InitImageBufferWithHostMemory(source, width, height, TextureFormat::I420, planes.data());
    HostPicture target(width, height, TextureFormat::RGBA8, 0xEE);
    ASSERT_TRUE(FormatConverterI420ToRGBACPU().Convert(source, target.image));
    const uint8_t* row0 = target.bytes.data();
    const uint8_t* row2 = target.bytes.data() + 2 * 4 * width;
    EXPECT_EQ(std::vector<uint8_t>(row2, row2 + 4 * width), std::vector<uint8_t>(row0, row0 + 4 * width));
    EXPECT_GT(row0[0], 200) << "luma 235 with red chroma is red";
    EXPECT_LT(row0[1], 200);

    // One row high: no chroma rows at all, nothing written.
    std::vector<uint8_t> oneRow = {235, 235, 235, 235};
    InitImageBufferWithHostMemory(source, 4, 1, TextureFormat::I420, oneRow.data());
    HostPicture oneRowTarget(4, 1, TextureFormat::RGBA8, 0xEE);
    ASSERT_TRUE(FormatConverterI420ToRGBACPU().Convert(source, oneRowTarget.image));
    EXPECT_EQ(oneRowTarget.bytes, std::vector<uint8_t>(16, 0xEE));
}

TEST(CPUConverterTest, I420ToRgbaOddWidthLeavesTheLastPixel) {
    HostPicture source = SolidI420(3, 2, {235, 128, 128});
    HostPicture target(3, 2, TextureFormat::RGBA8, 0xEE);
    ASSERT_TRUE(FormatConverterI420ToRGBACPU().Convert(source.image, target.image));
    for (uint32_t row = 0; row < 2; ++row) {
        const uint8_t* pixels = target.bytes.data() + row * 12;
        EXPECT_EQ(std::vector<uint8_t>(pixels, pixels + 8), std::vector<uint8_t>(8, 255)) << row;
        EXPECT_EQ(std::vector<uint8_t>(pixels + 8, pixels + 12), std::vector<uint8_t>(4, 0xEE)) << row;
    }
    HostPicture narrow = SolidI420(1, 2, {235, 128, 128});
    HostPicture narrowTarget(1, 2, TextureFormat::RGBA8, 0xEE);
    ASSERT_TRUE(FormatConverterI420ToRGBACPU().Convert(narrow.image, narrowTarget.image));
    EXPECT_EQ(narrowTarget.bytes, std::vector<uint8_t>(8, 0xEE));
}

// The target is read for its data and pitches, then described anew as the output, whatever else it held.
TEST(CPUConverterTest, TargetIsDescribedAsTheOutput) {
    using Pitches = std::array<uint32_t, kMaxImagePlanes>;
    {
        HostPicture source = SolidRgba(6, 4, {1, 2, 3});
        HostPicture target(6, 4, TextureFormat::I420);
        target.image.format = TextureFormat::BGRA8;
        target.image.planeCount = 7;
        target.image.size = 1;
        target.image.pitches[3] = 77;
        target.image.width = target.image.height = 1;
        ASSERT_TRUE(FormatConverterRGBAToI420CPU().Convert(source.image, target.image));
        EXPECT_EQ(target.image.format, TextureFormat::I420);
        EXPECT_EQ(target.image.width, 6u);
        EXPECT_EQ(target.image.height, 4u);
        EXPECT_EQ(target.image.pitches, (Pitches{6, 3, 3, 77}));
        EXPECT_EQ(target.image.planeCount, 3);
        EXPECT_EQ(target.image.size, 36u);
        EXPECT_EQ(target.image.data, target.bytes.data());
    }
    {
        HostPicture source = SolidI420(6, 4, {16, 128, 128});
        HostPicture target(6, 4, TextureFormat::RGBA8);
        target.image.format = TextureFormat::NV12;
        target.image.planeCount = 2;
        target.image.size = 0;
        ASSERT_TRUE(FormatConverterI420ToRGBACPU().Convert(source.image, target.image));
        EXPECT_EQ(target.image.format, TextureFormat::RGBA8);
        EXPECT_EQ(target.image.pitches, (Pitches{6, 6, 6, 6}));
        EXPECT_EQ(target.image.planeCount, 4);
        EXPECT_EQ(target.image.size, 96u);
        EXPECT_EQ(target.image.data, target.bytes.data());
    }
}

}  // namespace
