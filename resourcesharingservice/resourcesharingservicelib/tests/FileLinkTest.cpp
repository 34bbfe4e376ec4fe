// The file link: TGA files that ImageMagick reads back equal to the source, BGRA reordered, the last image of a
// package kept, other formats and short payloads refused.
#include <filesystem>

#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "logging/testing/TestEnvironment.h"
#include "logging/testing/TestFiles.h"
#include "resourcesharingservice/resourcesharingservicelib/FileLink.h"
#include "resourcesharingservice/resourcesharingservicelib/testing/ImageFiles.h"

namespace {

namespace rss = qv::graphics::ResourceSharingService;

// Pixels that tell rows, columns and channels apart, rows top first.
std::vector<uint8_t> Picture(int width, int height, int layers = 1, uint8_t seed = 0) {
    // The cast makes the product size_t from its first step, so it is not computed in int. Layers
    // follow each other, each of them width * height * 4 bytes.
    std::vector<uint8_t> bytes(static_cast<size_t>(width) * height * layers * 4);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Neighbouring bytes differ by 13 or 14, and the i / 7 term keeps the sequence from
        // repeating after 256 bytes. With seed 0 the first pixel is 0, 13, 26, 39. In an 8 x 8
        // picture with seed 2 the second layer starts at i = 256 with 3328 + 36 + 2, which is 38
        // as a byte, where the first layer starts with 2.
        bytes[i] = static_cast<uint8_t>(i * 13 + i / 7 + seed);
    }
    return bytes;
}

// Works on its own copy, so the caller's picture stays usable as the expected result. The swap of
// bytes 0 and 2 is its own inverse.
std::vector<uint8_t> Bgra(std::vector<uint8_t> rgba) {
    for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
        std::swap(rgba[i], rgba[i + 2]);
    }
    return rgba;
}

// The entry borrows the pixels: bytes must outlive it. The size is passed apart from the vector so
// that a test can state fewer bytes than there are.
rss::SerializedResource EntryOf(const std::vector<uint8_t>& bytes, int width, int height,
                                qv::rss::SurfaceResourceFormat format, uint64_t size) {
    rss::SerializedResource entry;
    auto* info = entry.description.mutable_surface_info();
    info->set_format(format);
    info->set_width(width);
    info->set_height(height);
    entry.data = bytes.data();
    entry.size = size;
    return entry;
}

// States the whole vector as payload. No layer count goes into the description, so a layered
// picture shows up only as a payload longer than width * height * 4.
rss::SerializedResource EntryOf(const std::vector<uint8_t>& bytes, int width, int height,
                                qv::rss::SurfaceResourceFormat format = qv::rss::SurfaceResourceFormat_RGBA8) {
    return EntryOf(bytes, width, height, format, bytes.size());
}

std::string AsText(const std::vector<uint8_t>& bytes, size_t count) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), count);
}

class FileLinkTest : public ::testing::Test {
protected:
    // Plain concatenation: the name lands inside the directory only because the directory's path
    // ends with a separator.
    std::string Path(const char* name) const { return directory_.Path() + name; }

    qvtest::TempDir directory_;
    // Only the first test calls Init; the others use the link as constructed.
    rss::FileLink link_;
};

TEST_F(FileLinkTest, WritesTgaThatImageMagickReadsBackEqualToTheSource) {
    ASSERT_TRUE(link_.Init());
    EXPECT_EQ(link_.GetName(), "file");
    // The expected bytes are the same for both formats, so the sRGB payload has to be stored
    // without a colour conversion. The second round writes over the file of the first.
    for (auto format : {qv::rss::SurfaceResourceFormat_RGBA8, qv::rss::SurfaceResourceFormat_RGBA8SRGB}) {
        SCOPED_TRACE(static_cast<int>(format));
        const auto picture = Picture(37, 19);
        const rss::Package package = {EntryOf(picture, 37, 19, format)};
        const std::string path = Path("frame.tga");
        ASSERT_TRUE(link_.Send(path, &package));
        EXPECT_TRUE(qvtest::SameImage(qvtest::ReadImageRgba(path), AsText(picture, picture.size())));
    }
}

TEST_F(FileLinkTest, ABgraPayloadGivesTheSameFileAsTheRgbaPayloadOfThePicture) {
    const auto picture = Picture(16, 9);
    const auto bgra = Bgra(picture);
    const rss::Package rgbaPackage = {EntryOf(picture, 16, 9)};
    const rss::Package bgraPackage = {EntryOf(bgra, 16, 9, qv::rss::SurfaceResourceFormat_BGRA8)};
    ASSERT_TRUE(link_.Send(Path("rgba.tga"), &rgbaPackage));
    ASSERT_TRUE(link_.Send(Path("bgra.tga"), &bgraPackage));
    EXPECT_TRUE(qvtest::SameImage(qvtest::ReadFile(Path("bgra.tga")), qvtest::ReadFile(Path("rgba.tga"))));
    // Two equal files could still be wrong in the same way, so one of them is also compared with
    // the picture itself.
    EXPECT_TRUE(qvtest::SameImage(qvtest::ReadImageRgba(Path("bgra.tga")), AsText(picture, picture.size())));
}

TEST_F(FileLinkTest, APackageOfTwoImagesLeavesTheSecondAndALayeredImageItsFirstLayer) {
    const auto first = Picture(8, 8, 1, 1);
    const auto layered = Picture(8, 8, 2, 2);
    const rss::Package package = {EntryOf(first, 8, 8), EntryOf(layered, 8, 8)};
    ASSERT_TRUE(link_.Send(Path("last.tga"), &package));
    // The payload of the second entry is 512 bytes, of which the first 8 * 8 * 4 = 256 are the
    // expected image.
    EXPECT_TRUE(qvtest::SameImage(qvtest::ReadImageRgba(Path("last.tga")), AsText(layered, 8 * 8 * 4)));
}

TEST_F(FileLinkTest, AnEmptyPathWritesNothing) {
    const auto picture = Picture(4, 4);
    const rss::Package package = {EntryOf(picture, 4, 4)};
    EXPECT_TRUE(link_.Send("", &package));
    EXPECT_TRUE(std::filesystem::is_empty(directory_.Path()));
}

TEST_F(FileLinkTest, OtherFormatsAndPayloadsShorterThanTheirImageAreRefused) {
    const auto picture = Picture(4, 4);
    struct Case {
        const char* name;
        rss::SerializedResource entry;
        std::string error;
    };
    // Only the pointer is cleared. The size stays 64, which is why the expected message for this
    // case still speaks of 64 bytes.
    auto withoutData = EntryOf(picture, 4, 4);
    withoutData.data = nullptr;
    // A 4 x 4 image needs 64 bytes, so 63 is one short and 4 x 5 needs 80. The huge case needs
    // 2^62 bytes, a product that would wrap to 0 in 32 bits and let the payload pass. The entry
    // with nothing set is refused for its size, not for its format.
    const Case cases[] = {
        {"depth", EntryOf(picture, 4, 4, qv::rss::SurfaceResourceFormat_D32Float), "Unsupported format 2"},
        {"one channel", EntryOf(picture, 4, 4, qv::rss::SurfaceResourceFormat_R8), "Unsupported format 1"},
        {"one byte short", EntryOf(picture, 4, 4, qv::rss::SurfaceResourceFormat_RGBA8, picture.size() - 1),
         "Payload of 63 bytes does not hold a 4 x 4 image"},
        {"BGRA one byte short", EntryOf(picture, 4, 4, qv::rss::SurfaceResourceFormat_BGRA8, picture.size() - 1),
         "Payload of 63 bytes does not hold a 4 x 4 image"},
        {"taller than the payload", EntryOf(picture, 4, 5), "Payload of 64 bytes does not hold a 4 x 5 image"},
        {"huge", EntryOf(picture, 1 << 30, 1 << 30),
         "Payload of 64 bytes does not hold a 1073741824 x 1073741824 image"},
        {"zero width", EntryOf(picture, 0, 4), "Payload of 64 bytes does not hold a 0 x 4 image"},
        {"negative height", EntryOf(picture, 4, -4), "Payload of 64 bytes does not hold a 4 x -4 image"},
        {"no data", withoutData, "Payload of 64 bytes does not hold a 4 x 4 image"},
        {"no surface information", rss::SerializedResource{}, "Payload of 0 bytes does not hold a 0 x 0 image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const rss::Package package = {c.entry};
        qvtest::LogCapture log;
        EXPECT_FALSE(link_.Send(Path("refused.tga"), &package));
        EXPECT_TRUE(log.Has(kLogLevelError, c.error)) << log.Dump();
        EXPECT_FALSE(std::filesystem::exists(Path("refused.tga")));
    }
    // The entries before a refused one are written.
    const rss::Package mixed = {EntryOf(picture, 4, 4),
                                EntryOf(picture, 4, 4, qv::rss::SurfaceResourceFormat_D32Float)};
    // Send reports failure for the package as a whole but does not take back the file that the
    // first entry produced.
    EXPECT_FALSE(link_.Send(Path("mixed.tga"), &mixed));
    EXPECT_TRUE(qvtest::SameImage(qvtest::ReadImageRgba(Path("mixed.tga")), AsText(picture, picture.size())));
}

TEST_F(FileLinkTest, ReadingBackIsNotImplemented) {
    rss::Package entries;
    qvtest::LogCapture log;
    EXPECT_FALSE(link_.Receive(Path("any.tga"), &entries));
    EXPECT_TRUE(entries.empty());
    EXPECT_TRUE(log.Has(kLogLevelError, "No implementation")) << log.Dump();
    // Shutdown succeeds on a link that was not initialised and whose Receive has just failed.
    EXPECT_TRUE(link_.Shutdown());
}

}  // namespace
