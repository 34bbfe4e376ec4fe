// The frames of the client stand-in: the tag strip reads back from the frame and from what the device window makes
// of it (half size, either way up), each eye with its own marker; pictures load from PNG files and fill the frame.
#include <cstring>
#include <fstream>
#include <png.h>

#include <gtest/gtest.h>

#include "logging/testing/TestEnvironment.h"
#include "tools/clientlite/FramePattern.h"
#include "tools/clientlite/PngImage.h"

namespace clientlite {
namespace {

// The frame has to be sized before the draw call, which takes width, height and layer count from
// it. Four bytes per texel match the RGBA layout that the readers below index.
LayeredImage PatternFrame(uint64_t frameIndex, uint64_t tag) {
    LayeredImage frame;
    frame.Resize(kFrameWidth, kFrameHeight, kFrameLayers, 4);
    DrawTestPattern(frameIndex, tag, frame);
    return frame;
}

// One eye as the device window shows it: every second texel of every second row, optionally upside down.
std::vector<uint8_t> HalfSize(const LayeredImage& frame, uint32_t layer, bool flipped) {
    const uint32_t width = frame.width / 2;
    const uint32_t height = frame.height / 2;
    // Widening to size_t first keeps the product out of 32-bit arithmetic.
    std::vector<uint8_t> out(size_t{width} * height * 4);
    for (uint32_t y = 0; y < height; ++y) {
        // With 960 rows, the upright copy takes rows 0, 2, ... 958 and the flipped one 959, 957,
        // ... 1. The flipped case therefore samples the odd rows, and the strip has to survive
        // both choices.
        const uint32_t sourceY = flipped ? frame.height - 1 - 2 * y : 2 * y;
        for (uint32_t x = 0; x < width; ++x)
            std::memcpy(&out[(size_t{y} * width + x) * 4],
                        frame.Layer(layer) + (size_t{sourceY} * frame.width + 2 * x) * 4, 4);
    }
    return out;
}

TEST(FramePattern, EachEyeCarriesItsMarkerAndTheTagAtFullAndHalfSizeEitherWayUp) {
    // 300 needs more than one byte, 0xDEADBEEF uses the full 32 bits, and 0 checks that an
    // all-clear id still reads as a present tag and not as a missing one.
    for (const uint64_t tag : {uint64_t{1}, uint64_t{300}, uint64_t{0xDEADBEEF}, uint64_t{0}}) {
        // Tying the frame index to the tag moves the bands between the cases, so the strip is read
        // beside different band positions.
        const LayeredImage frame = PatternFrame(tag * 7, tag);
        for (uint32_t eye = 0; eye < kFrameLayers; ++eye) {
            // The last argument is the distance between rows in bytes, four times the width, as
            // rows are stored without padding.
            auto full = ReadEyeTag(frame.Layer(eye), frame.width, frame.height, size_t{frame.width} * 4);
            ASSERT_TRUE(full.has_value()) << tag << " eye " << eye;
            EXPECT_EQ(full->eye, eye);
            EXPECT_EQ(full->id, static_cast<uint32_t>(tag));
            for (const bool flipped : {false, true}) {
                const std::vector<uint8_t> half = HalfSize(frame, eye, flipped);
                auto shown = ReadEyeTag(half.data(), frame.width / 2, frame.height / 2, size_t{frame.width / 2} * 4);
                ASSERT_TRUE(shown.has_value()) << tag << " eye " << eye << " flipped " << flipped;
                EXPECT_EQ(shown->eye, eye);
                EXPECT_EQ(shown->id, static_cast<uint32_t>(tag));
            }
        }
    }
}

TEST(FramePattern, TheTagReadsBackFromFramesOfOtherSizes) {
    // 640 is the narrowest width read here, one column more than the refused case below. 1920 x
    // 1080 adds a shape that is not 4:3.
    for (const auto& [width, height] : {std::pair{1120u, 840u}, std::pair{640u, 480u}, std::pair{1920u, 1080u}}) {
        LayeredImage frame;
        frame.Resize(width, height, kFrameLayers, 4);
        DrawTestPattern(3, 0xA5A5F00D, frame);
        for (uint32_t eye = 0; eye < kFrameLayers; ++eye) {
            auto tag = ReadEyeTag(frame.Layer(eye), width, height, size_t{width} * 4);
            ASSERT_TRUE(tag.has_value()) << width << " eye " << eye;
            EXPECT_EQ(tag->eye, eye);
            EXPECT_EQ(tag->id, 0xA5A5F00Du);
        }
    }
    // Drawing into a frame that is too narrow must still be harmless; only the reader reports that
    // there is no tag.
    LayeredImage narrow;
    narrow.Resize(639, 480, 1, 4);
    DrawTestPattern(0, 7, narrow);
    EXPECT_FALSE(ReadEyeTag(narrow.bytes.data(), 639, 480, 639 * 4).has_value()) << "too narrow for a strip";
}

TEST(FramePattern, MovesFromFrameToFrameAndTheEyesDiffer) {
    // Both frames carry tag 5, so a difference between them can come only from the motion of the
    // bands.
    const LayeredImage first = PatternFrame(0, 5);
    const LayeredImage second = PatternFrame(1, 5);
    EXPECT_NE(first.bytes, second.bytes);
    const size_t layerBytes = size_t{kFrameWidth} * kFrameHeight * 4;
    EXPECT_NE(std::memcmp(first.Layer(0), first.Layer(1), layerBytes), 0);
}

// The pattern texel by texel, as its definition reads: the frame drawn row by row from period rows must match it at
// every size the client sends, including motion that wraps around the band period.
LayeredImage ReferencePattern(uint64_t frameIndex, uint64_t tag, uint32_t width, uint32_t height) {
    LayeredImage frame;
    frame.Resize(width, height, kFrameLayers, 4);
    // Only the low 8 bits of the shift matter below, so dropping the high ones is harmless. Frame
    // 37 gives 296, which acts as 40, and the picture of the bands repeats every 32 frames.
    const uint32_t shift = static_cast<uint32_t>(frameIndex * 8);
    for (uint32_t layer = 0; layer < frame.layers; ++layer) {
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                // The subtraction may go below zero: it wraps as unsigned and the cast keeps it
                // modulo 256. At x = 0, y = 0 with shift 8 the wave is 248, which selects the band
                // value 160. The halved coordinate differs between the eyes, so their bands slope
                // differently.
                const uint8_t wave = static_cast<uint8_t>(layer == 0 ? x + y / 2 - shift : y + x / 2 - shift);
                const uint8_t band = wave < 128 ? 48 : 160;
                uint8_t* texel = frame.Layer(layer) + (size_t{y} * width + x) * 4;
                // The band goes into blue for layer 0 and into red for layer 1, with 24 in the
                // opposite channel.
                texel[0] = layer == 0 ? 24 : band;
                // Green climbs down the frame from 0 to at most 95, since y stays below height, so
                // the cast loses nothing.
                texel[1] = static_cast<uint8_t>(y * 96 / height);
                texel[2] = layer == 0 ? band : 24;
                texel[3] = 255;
            }
        }
    }
    // The strip goes on last because it overwrites band texels. It comes from the same function
    // the client code offers, so this reference checks the bands independently but not the strip.
    DrawTagStrip(tag, frame);
    return frame;
}

TEST(FramePattern, EveryTexelFollowsTheBandsOfItsEyeAtEverySize) {
    // The sizes include an odd height and a frame far smaller than one 128-texel band; frame
    // 1000003 gives a shift of 8000024, which acts as 24.
    const struct {
        uint32_t width, height;
        uint64_t frameIndex;
    } cases[] = {{kFrameWidth, kFrameHeight, 0},
                 {kFrameWidth, kFrameHeight, 37},
                 {kFrameWidth / 8 * 7, kFrameHeight / 8 * 7, 1000003},
                 {640, 33, 31},
                 {3, 2, 5}};
    for (const auto& c : cases) {
        LayeredImage drawn;
        drawn.Resize(c.width, c.height, kFrameLayers, 4);
        DrawTestPattern(c.frameIndex, 0xC0FFEE, drawn);
        const LayeredImage expected = ReferencePattern(c.frameIndex, 0xC0FFEE, c.width, c.height);
        EXPECT_TRUE(drawn.bytes == expected.bytes) << c.width << " x " << c.height << ", frame " << c.frameIndex;
    }
}

TEST(FramePattern, AnImageWithoutTheStripHasNoTag) {
    LayeredImage plain;
    plain.Resize(640, 480, 1, 4);
    std::fill(plain.bytes.begin(), plain.bytes.end(), uint8_t{200});
    EXPECT_FALSE(ReadEyeTag(plain.bytes.data(), 640, 480, 640 * 4).has_value());
    // A null image and a zero width must give no tag instead of a read through the pointer.
    EXPECT_FALSE(ReadEyeTag(nullptr, 640, 480, 640 * 4).has_value());
    EXPECT_FALSE(ReadEyeTag(plain.bytes.data(), 0, 480, 0).has_value());
}

TEST(FramePattern, DepthRampsRunOppositeWaysInTheTwoEyes) {
    LayeredImage depth;
    depth.Resize(8, 4, 2, 4);
    DrawDepthRamp(depth);
    float top[2];
    float bottom[2];
    for (uint32_t eye = 0; eye < 2; ++eye) {
        std::memcpy(&top[eye], depth.Layer(eye), 4);
        // Row 3 of the 8-texel-wide layer starts 96 bytes in. Copying the bytes into a float
        // avoids reading the byte storage through a float pointer.
        std::memcpy(&bottom[eye], depth.Layer(eye) + size_t{3} * 8 * 4, 4);
    }
    EXPECT_LT(top[0], bottom[0]);
    EXPECT_GT(top[1], bottom[1]);
}

class Picture : public ::testing::Test {
protected:
    std::string WritePng(const std::string& name, uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba) {
        const std::string path = qvtest::PrivateHome() + "/" + name;
        png_image image;
        // libpng's simplified API expects a zeroed structure with its version set before use.
        std::memset(&image, 0, sizeof image);
        image.version = PNG_IMAGE_VERSION;
        image.width = width;
        image.height = height;
        image.format = PNG_FORMAT_RGBA;
        // A row stride of 0 tells libpng that the rows are tightly packed. The check is an EXPECT
        // because a fatal ASSERT cannot be used in a function that returns a value.
        EXPECT_NE(png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr), 0) << image.message;
        return path;
    }
};

TEST_F(Picture, LoadsAndFillsEveryLayerScaled) {
    // 2 x 2: red, green / blue, white.
    const std::string path =
        WritePng("four.png", 2, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255});
    LayeredImage picture;
    std::string error;
    ASSERT_TRUE(LoadPng(path, picture, error)) << error;
    EXPECT_EQ(picture.width, 2u);
    EXPECT_EQ(picture.height, 2u);
    LayeredImage frame;
    frame.Resize(4, 4, 2, 4);
    // Each source texel should cover a 2 x 2 block of the 4 x 4 layer, so the checks look inside
    // each quarter. Index (1 * 4 + 3) * 4 + 1 is row 1, column 3, green.
    FitPicture(picture, frame);
    for (uint32_t layer = 0; layer < 2; ++layer) {
        const uint8_t* texels = frame.Layer(layer);
        EXPECT_EQ(texels[0], 255) << "top left red";
        EXPECT_EQ(texels[(1 * 4 + 3) * 4 + 1], 255) << "top right green";
        EXPECT_EQ(texels[(3 * 4 + 0) * 4 + 2], 255) << "bottom left blue";
        EXPECT_EQ(texels[(3 * 4 + 3) * 4 + 0], 255) << "bottom right white";
        EXPECT_EQ(texels[(3 * 4 + 3) * 4 + 1], 255);
    }
}

TEST_F(Picture, MissingAndBrokenFilesAreRefusedWithTheirName) {
    LayeredImage picture;
    std::string error;
    EXPECT_FALSE(LoadPng(qvtest::PrivateHome() + "/absent.png", picture, error));
    EXPECT_NE(error.find("absent.png"), std::string::npos) << error;

    const std::string broken = qvtest::PrivateHome() + "/broken.png";
    // The PNG signature is intact, so the failure has to come from what follows it. The temporary
    // stream closes at the end of the statement, so the file is complete before it is loaded.
    std::ofstream(broken) << "\x89PNG\r\n\x1a\n not really";
    // Clearing the message keeps the text of the previous failure from satisfying the next check.
    error.clear();
    EXPECT_FALSE(LoadPng(broken, picture, error));
    EXPECT_NE(error.find("broken.png"), std::string::npos) << error;

    const std::string text = qvtest::PrivateHome() + "/text.png";
    std::ofstream(text) << "hello";
    error.clear();
    EXPECT_FALSE(LoadPng(text, picture, error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace clientlite
