// The one table between the driver's surface formats and the formats of shared descriptions, both ways.
#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "resourcesharingservice/resourcesharingservicelib/SurfaceFormatMapping.h"

namespace {

namespace rss = qv::graphics::ResourceSharingService;
using qv::graphics::DriverInterface::TextureFormat;

// Checks that the conversion between driver formats and described formats agrees in both
// directions, and that values without a counterpart are refused with an error. The two
// enumerations number the same formats differently, so a plain cast between them would pick wrong
// formats.
TEST(SurfaceFormatMappingTest, MapsEveryDescribedFormatBothWays) {
    struct Row {
        qv::rss::SurfaceResourceFormat described;
        TextureFormat driver;
    };
    const Row table[] = {
        {qv::rss::SurfaceResourceFormat_RGBA8, TextureFormat::RGBA8},
        {qv::rss::SurfaceResourceFormat_R8, TextureFormat::R8},
        {qv::rss::SurfaceResourceFormat_D32Float, TextureFormat::Depth32F},
        {qv::rss::SurfaceResourceFormat_BGRA8, TextureFormat::BGRA8},
        {qv::rss::SurfaceResourceFormat_RGBA8SRGB, TextureFormat::SRGBA8},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(static_cast<int>(row.described));
        EXPECT_EQ(rss::GetFormatPb(row.driver), row.described);
        EXPECT_EQ(rss::GetFormatFromPb(row.described), row.driver);
    }
    // The pairs that differ in number: sRGB 5 <-> 4, depth 3 <-> 2, BGRA 4 <-> 3.
    EXPECT_EQ(static_cast<int>(*rss::GetFormatPb(TextureFormat::SRGBA8)), 4);
    EXPECT_EQ(static_cast<int>(*rss::GetFormatFromPb(qv::rss::SurfaceResourceFormat(4))), 5);
    EXPECT_EQ(static_cast<int>(*rss::GetFormatPb(TextureFormat::Depth32F)), 2);
    EXPECT_EQ(static_cast<int>(*rss::GetFormatFromPb(qv::rss::SurfaceResourceFormat(2))), 3);
}

TEST(SurfaceFormatMappingTest, DriverFormatsWithoutADescribedValueAreRefusedWithTheirNumber) {
    for (TextureFormat format : {TextureFormat::RG8, TextureFormat::I420, TextureFormat::NV12, TextureFormat::Device}) {
        // A new capture for each format, so that an error logged for an earlier one cannot satisfy
        // the check.
        qvtest::LogCapture log;
        EXPECT_FALSE(rss::GetFormatPb(format).has_value());
        EXPECT_TRUE(log.Has(kLogLevelError, "Unsupported format " + std::to_string(static_cast<int>(format))))
            << log.Dump();
    }
}

TEST(SurfaceFormatMappingTest, DescribedValuesOutsideTheTableHaveNoDriverFormat) {
    qvtest::LogCapture log;
    // 5 is one past the highest described value in the table and -1 lies below the lowest. Each is
    // refused with one error of its own, hence the count of two.
    EXPECT_FALSE(rss::GetFormatFromPb(qv::rss::SurfaceResourceFormat(5)).has_value());
    EXPECT_FALSE(rss::GetFormatFromPb(qv::rss::SurfaceResourceFormat(-1)).has_value());
    EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelError), 2) << log.Dump();
}

}  // namespace
