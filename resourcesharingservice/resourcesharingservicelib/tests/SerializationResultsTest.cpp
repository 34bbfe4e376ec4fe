// Result records, the description every serializer writes, and the checks of a received description's shape.
#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "resourcesharingservice/resourcesharingservicelib/SerializationResults.h"
#include "resourcesharingservice/resourcesharingservicelib/SharedResource.h"
#include "resourcesharingservice/resourcesharingservicelib/testing/FakeSurface.h"

namespace {

namespace rss = qv::graphics::ResourceSharingService;
using qv::graphics::DriverInterface::TextureFormat;

// Checks the small helpers around serialisation without running a serializer: building results and
// finished futures, telling lasting failures from passing ones, and writing and reading the
// description of a surface. Descriptions are written from a fake surface, while received ones are
// filled in field by field so that they can hold bad values. A received description becomes a
// shape only if it passes the checks, and a shape can then give its size in bytes and be compared
// with a surface.
TEST(SerializationResultsTest, ResultsCarryTheCodeAndBothIdHalves) {
    // The two halves differ, so swapping or losing one would show.
    const Uuid id(5, 9);
    for (qv::rss::Result code : {qv::rss::Result_Success, qv::rss::Result_Failure, qv::rss::Result_GPUMismatch,
                                 qv::rss::Result_NotImplemented}) {
        SCOPED_TRACE(static_cast<int>(code));
        const qv::rss::SerializationResult made = rss::MakeResult(code, id);
        EXPECT_TRUE(made.IsInitialized());
        EXPECT_EQ(made.result(), code);
        EXPECT_EQ(rss::IdOf(made), id);
        auto ready = rss::ReadyResult(code, id);
        // A zero timeout only polls: the future must hold its value already, and one that was
        // merely deferred would fail here.
        ASSERT_EQ(ready.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        // The messages are compared by their serialised bytes. A std::future gives up its value
        // once, so get is called a single time.
        EXPECT_EQ(ready.get().SerializeAsString(), made.SerializeAsString());
    }
}

TEST(SerializationResultsTest, CodesOfFiveHundredAndAboveAreLasting) {
    struct Case {
        int32_t code;
        bool lasting;
    };
    // 499 and 500 stand on either side of the limit.
    for (const Case& c :
         {Case{0, false}, Case{1, false}, Case{499, false}, Case{500, true}, Case{501, true}, Case{502, true}}) {
        EXPECT_EQ(rss::IsLastingFailure(c.code), c.lasting) << c.code;
    }
}

TEST(SerializationResultsTest, DescribingASurfaceKeepsTheContextTheCallerSet) {
    qv::rss::SharedResource description;
    // Set before the surface is described, so the test would fail if DescribeSurface cleared the
    // message first.
    description.mutable_context()->mutable_contract_info()->set_contract_id(42);
    const auto surface = qvtest::FakeSurface::Make(1280, 960, TextureFormat::SRGBA8, 2);
    rss::DescribeSurface(Uuid(1, 2), *surface, qv::rss::SurfaceResourceFormat_RGBA8SRGB,
                         qv::rss::ResourceSerializerType_Default, &description);
    EXPECT_TRUE(description.IsInitialized());
    EXPECT_EQ(rss::IdOf(description), Uuid(1, 2));
    EXPECT_EQ(description.surface_info().format(), qv::rss::SurfaceResourceFormat_RGBA8SRGB);
    EXPECT_EQ(description.surface_info().width(), 1280);
    EXPECT_EQ(description.surface_info().height(), 960);
    EXPECT_EQ(description.surface_info().layers(), 2);
    EXPECT_EQ(description.serializer().type(), qv::rss::ResourceSerializerType_Default);
    EXPECT_EQ(description.context().contract_info().contract_id(), 42u);
}

TEST(SerializationResultsTest, ReceivedShapesAreCheckedBeforeUse) {
    // Marks a case in which the field is never set. It has to differ from the zero and negative
    // layer counts below, which are set and must be refused.
    constexpr int32_t kAbsent = INT32_MIN;
    struct Case {
        const char* name;
        bool hasInfo;
        int32_t width, height, layers;  // kAbsent: no layers field
        int format;
        bool accepted;
    };
    // The largest accepted values are 16384 a side and 16 layers; 16385 and 17 are one too many.
    const Case cases[] = {
        {"RGBA 2 layers", true, 1280, 960, 2, 0, true}, {"layers absent: one", true, 3, 5, kAbsent, 4, true},
        {"largest", true, 16384, 16384, 16, 2, true},   {"no surface info", false, 1, 1, 1, 0, false},
        {"zero width", true, 0, 5, 1, 0, false},        {"negative height", true, 5, -1, 1, 0, false},
        {"too wide", true, 16385, 1, 1, 0, false},      {"zero layers", true, 1, 1, 0, 0, false},
        {"negative layers", true, 1, 1, -3, 0, false},  {"too many layers", true, 1, 1, 17, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qv::rss::SharedResource description;
        if (c.hasInfo) {
            auto* info = description.mutable_surface_info();
            info->set_width(c.width);
            info->set_height(c.height);
            info->set_format(static_cast<qv::rss::SurfaceResourceFormat>(c.format));
            // An unset layers field is read as one layer, but a field explicitly set to zero is
            // refused, so the two must not be mixed up.
            if (c.layers != kAbsent) {
                info->set_layers(c.layers);
            }
        }
        qvtest::LogCapture log;
        const auto shape = rss::ReadSurfaceShape(description);
        EXPECT_EQ(shape.has_value(), c.accepted);
        // A refusal logs exactly one error, and an accepted shape logs none.
        EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelError), c.accepted ? 0 : 1) << log.Dump();
        if (shape) {
            EXPECT_EQ(shape->width, static_cast<uint32_t>(c.width));
            EXPECT_EQ(shape->layers, c.layers == kAbsent ? 1u : static_cast<uint32_t>(c.layers));
        }
    }
}

TEST(SerializationResultsTest, ShapesKnowTheirBytesAndMatchSurfacesOfTheSameShapeOnly) {
    const rss::SurfaceShape shape{1280, 960, 2, TextureFormat::Depth32F};
    EXPECT_EQ(shape.ByteSize(), 1280ull * 960 * 2 * 4);
    // The largest shape takes 2^34 bytes (2^14 * 2^14 * 2^4 * 2^2), which does not fit in 32 bits,
    // so the product must be computed in 64.
    EXPECT_EQ((rss::SurfaceShape{16384, 16384, 16, TextureFormat::RGBA8}.ByteSize()), 16384ull * 16384 * 16 * 4);
    EXPECT_TRUE(shape.Matches(*qvtest::FakeSurface::Make(1280, 960, TextureFormat::Depth32F, 2)));
    // From here on each surface differs from the shape in a single property: layers, format,
    // width, then height.
    EXPECT_FALSE(shape.Matches(*qvtest::FakeSurface::Make(1280, 960, TextureFormat::Depth32F, 1)));
    EXPECT_FALSE(shape.Matches(*qvtest::FakeSurface::Make(1280, 960, TextureFormat::RGBA8, 2)));
    EXPECT_FALSE(shape.Matches(*qvtest::FakeSurface::Make(1281, 960, TextureFormat::Depth32F, 2)));
    EXPECT_FALSE(shape.Matches(*qvtest::FakeSurface::Make(1280, 961, TextureFormat::Depth32F, 2)));
}

}  // namespace
