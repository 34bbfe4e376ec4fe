// How the two image-buffer functions describe a picture: pitches, plane counts and sizes per format, and what an
// unsupported format leaves alone.
#include <array>
#include <cstdint>

#include <gtest/gtest.h>

#include "codec/ImageBuffer.h"
#include "codec/testing/StubSurface.h"
#include "logging/testing/LogCapture.h"

namespace {

using namespace qv::codec;
using qvtest::StubSurface;

using Pitches = std::array<uint32_t, kMaxImagePlanes>;

// A picture whose fields all hold recognisable leftovers, so that a test sees which ones a call set.
ImageBuffer Leftovers() {
    // Only data and surfaces are not set here, so they keep the defaults of a new ImageBuffer.
    // Every other value is chosen to differ from what the tests expect a call to write.
    ImageBuffer image;
    image.format = TextureFormat::BGRA8;
    image.memoryType = MemoryType::DeviceSurface;
    image.width = 7;
    image.height = 9;
    image.size = 12345;
    image.planeCount = 99;
    image.pitches = {11, 22, 33, 44};
    return image;
}

// Each row starts from Leftovers(), so a 33 or 44 among the expected pitches means the call must
// not write that entry. NV12, for example, sets two pitches and leaves the third and fourth at 33
// and 44.
TEST(ImageBufferTest, HostMemoryDescribesEachFormat) {
    struct Row {
        TextureFormat format;
        uint32_t width;
        uint32_t height;
        Pitches pitches;  // the fourth stays a leftover (44) where the format lists three
        int32_t planeCount;
        uint64_t size;
    };
    // Pitches count elements, not bytes: RGBA8 at width 1280 has pitch 1280, and the factor 4
    // appears in the size alone. Halved chroma pitches round down, so width 1281 gives 640 and
    // width 1 gives 0. The size is width x height x 3 / 2 in whole numbers, so a 1 x 1 NV12
    // picture takes 1 byte.
    const Row rows[] = {
        {TextureFormat::RGBA8, 1280, 1920, {1280, 1280, 1280, 1280}, 4, 1280ull * 1920 * 4},
        {TextureFormat::Depth32F, 640, 480, {640, 640, 640, 640}, 4, 640ull * 480 * 4},
        {TextureFormat::SRGBA8, 3, 5, {3, 3, 3, 3}, 4, 60},
        {TextureFormat::I420, 1920, 1080, {1920, 960, 960, 44}, 3, 3110400},
        {TextureFormat::I420, 1281, 720, {1281, 640, 640, 44}, 3, 1281ull * 720 * 3 / 2},
        {TextureFormat::I420, 3, 3, {3, 1, 1, 44}, 3, 13},  // 9 x 1.5 = 13.5, rounded down
        {TextureFormat::NV12, 1920, 1080, {1920, 960, 33, 44}, 2, 3110400},
        {TextureFormat::NV12, 1, 1, {1, 0, 33, 44}, 2, 1},
        {TextureFormat::Device, 1280, 960, {0, 0, 0, 44}, 0, 0},
        // Products that do not fit 32 bits.
        {TextureFormat::RGBA8, 65536, 65536, {65536, 65536, 65536, 65536}, 4, 1ull << 34},
        {TextureFormat::I420, 65536, 65537, {65536, 32768, 32768, 44}, 3, 65536ull * 65537 * 3 / 2},
    };
    // Four bytes are enough because the test compares the address alone. The largest row describes
    // 16 GiB, so the call must not touch the pixels.
    uint8_t pixels[4] = {};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(row.format) << " " << row.width << "x" << row.height);
        // A new capture for each row, opened before the call, ties a logged warning to the format
        // that caused it.
        qvtest::LogCapture log;
        ImageBuffer image = Leftovers();
        InitImageBufferWithHostMemory(image, row.width, row.height, row.format, pixels);
        EXPECT_EQ(image.format, row.format);
        EXPECT_EQ(image.memoryType, MemoryType::HostMemory);
        EXPECT_EQ(image.data, pixels);
        EXPECT_EQ(image.width, row.width);
        EXPECT_EQ(image.height, row.height);
        EXPECT_EQ(image.pitches, row.pitches);
        EXPECT_EQ(image.planeCount, row.planeCount);
        EXPECT_EQ(image.size, row.size);
        EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelWarning), 0) << log.Dump();
    }
}

// With device surfaces the pitches come from the widths of the planes passed in, the picture size
// from plane 0, and the byte size is reset to 0. The leftover pitches again show which entries a
// format leaves alone.
TEST(ImageBufferTest, DeviceSurfaceTakesSizesFromThePlanes) {
    struct Row {
        TextureFormat format;
        ImagePlanes planes;
        Pitches pitches;
        int32_t planeCount;
    };
    // The same RGBA8 surface serves the RGBA8, SRGBA8, Depth32F and Device rows. The format
    // argument therefore decides the layout, not the format the surface was made with: Device
    // yields zero pitches and no planes from it.
    const auto rgba = StubSurface::Make(1280, 1920, TextureFormat::RGBA8);
    const auto y = StubSurface::Make(1280, 960);
    const auto u = StubSurface::Make(640, 480);
    const auto v = StubSurface::Make(640, 480);
    const auto uv = StubSurface::Make(640, 480, TextureFormat::RG8);
    const Row rows[] = {
        {TextureFormat::RGBA8, {rgba}, {1280, 1280, 1280, 1280}, 4},
        {TextureFormat::SRGBA8, {rgba}, {1280, 1280, 1280, 1280}, 4},
        {TextureFormat::Depth32F, {rgba}, {1280, 1280, 1280, 1280}, 4},
        {TextureFormat::I420, {y, u, v}, {1280, 640, 640, 44}, 3},
        {TextureFormat::NV12, {y, uv}, {1280, 640, 33, 44}, 2},
        {TextureFormat::Device, {rgba}, {0, 0, 0, 44}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.format));
        ImageBuffer image = Leftovers();
        // Leftovers() does not set data, so its value is taken before the call and compared
        // afterwards to show that the call leaves the host pointer alone.
        uint8_t* const data = image.data;
        InitImageBufferWithDeviceSurface(image, row.format, row.planes);
        EXPECT_EQ(image.format, row.format);
        EXPECT_EQ(image.memoryType, MemoryType::DeviceSurface);
        EXPECT_EQ(image.surfaces, row.planes);
        EXPECT_EQ(image.width, row.planes[0]->GetWidth());
        EXPECT_EQ(image.height, row.planes[0]->GetHeight());
        EXPECT_EQ(image.size, 0u);
        EXPECT_EQ(image.pitches, row.pitches);
        EXPECT_EQ(image.planeCount, row.planeCount);
        EXPECT_EQ(image.data, data);
    }
}

// A format may be given fewer planes than it lists, or none; the absent ones count as width 0
// instead of being dereferenced. The fourth 0 for I420 is not written by the call but is the
// default of a new ImageBuffer.
TEST(ImageBufferTest, MissingPlanesCountAsEmpty) {
    ImageBuffer image;
    InitImageBufferWithDeviceSurface(image, TextureFormat::I420, {StubSurface::Make(4, 2)});
    EXPECT_EQ(image.pitches, (Pitches{4, 0, 0, 0}));
    // The same image is used again, so the pitch of 4 from the call above has to be overwritten
    // with 0.
    InitImageBufferWithDeviceSurface(image, TextureFormat::RGBA8, {});
    EXPECT_EQ(image.width, 0u);
    EXPECT_EQ(image.height, 0u);
    EXPECT_EQ(image.pitches, (Pitches{0, 0, 0, 0}));
}

// An unsupported format is logged once as an error, yet the format, memory type, picture size and
// host pointer are still stored. Pitches and plane count keep their old values, so a caller cannot
// tell from them that the call failed.
TEST(ImageBufferTest, UnsupportedFormatsLogAndKeepTheLayout) {
    for (const int32_t value : {4, 1, 2, 9, -1}) {
        const auto format = static_cast<TextureFormat>(value);
        SCOPED_TRACE(value);
        const std::string message = "Unsupported format for codec " + std::to_string(value);
        uint8_t pixel = 0;
        {
            qvtest::LogCapture log;
            ImageBuffer image = Leftovers();
            InitImageBufferWithHostMemory(image, 16, 8, format, &pixel);
            EXPECT_EQ(log.Count(kLogLevelError, message), 1) << log.Dump();
            EXPECT_EQ(image.format, format);
            EXPECT_EQ(image.memoryType, MemoryType::HostMemory);
            EXPECT_EQ(image.data, &pixel);
            EXPECT_EQ(image.width, 16u);
            EXPECT_EQ(image.height, 8u);
            EXPECT_EQ(image.pitches, (Pitches{11, 22, 33, 44}));
            EXPECT_EQ(image.planeCount, 99);
            EXPECT_EQ(image.size, 12345u);
        }
        {
            qvtest::LogCapture log;
            ImageBuffer image = Leftovers();
            InitImageBufferWithDeviceSurface(image, format, {StubSurface::Make(16, 8, TextureFormat::BGRA8)});
            EXPECT_EQ(log.Count(kLogLevelError, message), 1) << log.Dump();
            EXPECT_EQ(image.format, format);
            EXPECT_EQ(image.memoryType, MemoryType::DeviceSurface);
            EXPECT_EQ(image.width, 16u);
            EXPECT_EQ(image.height, 8u);
            // The byte size becomes 0 here whatever the format, while the host memory call above
            // leaves the old 12345 in place.
            EXPECT_EQ(image.size, 0u);
            EXPECT_EQ(image.pitches, (Pitches{11, 22, 33, 44}));
            EXPECT_EQ(image.planeCount, 99);
        }
    }
}

}  // namespace
