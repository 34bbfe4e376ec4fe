// The graphics view device's frame intake with the real resource viewer, transport and default serializer on
// llvmpipe: a client's package (here queued on a stand-in "dov" link) becomes surfaces in the device's context, the
// surfaces of the active contract go to the display and end the frame, and anything else is left alone.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "resourcesharingservice/resourcesharingservicelib/SerializerBuilder.h"
#include "resourcesharingservice/resourcesharingservicelib/Transport.h"
#include "resourcesharingservice/resourcesharingservicelib/testing/FakeSharing.h"
#include "resourcesharingservice/resourcesharingservicelib/testing/GLResourceTest.h"
#include "resourcesharingservice/resourcesharingservicelib/testing/ManualClock.h"
#include "sparsedevices/graphicsviewsparsedevice/GraphicsViewSparseDevice.h"
#include "sparsedevices/graphicsviewsparsedevice/resourceviewer/ResourceViewerFrameSource.h"
#include "sparsedevices/graphicsviewsparsedevice/testing/FakeDisplay.h"

namespace {

namespace rss = qv::graphics::ResourceSharingService;
namespace gcp = qv::graphics_contract_provider;
using qvtest::FakeLink;
using qvtest::TexelPattern;
using TextureFormat = qv::graphics::DriverInterface::TextureFormat;

// All images in these tests share this size: 8 x 4 texels in 2 layers, 64 texels in all, which is
// 256 bytes in RGBA8.
constexpr uint32_t kWidth = 8;
constexpr uint32_t kHeight = 4;
constexpr uint32_t kLayers = 2;
// The device's clock counts nanoseconds, so test times are written as a number of milliseconds
// times this.
constexpr int64_t kMs = 1'000'000;

// Each test steps the device by hand: Contract opens a contract, QueuePackage puts images on the
// fake link, and one ConsumeFramebuffer call does the intake, after which the display and
// IsContractActive show the outcome. SetUp builds the whole chain again for every test, so
// contract ids start from 1 each time.
class FrameIntakeGLTest : public qvtest::GLResourceTest {
protected:
    void SetUp() override {
        GLResourceTest::SetUp();
        // A fatal assertion or a skip in the base SetUp only returns from that function, so it has
        // to be checked here before its context is used.
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        auto dov = std::make_unique<FakeLink>("dov");
        // The link is about to be moved into the transport; this shared state is the test's only
        // way to reach its queue afterwards.
        dovState = dov->state;
        std::vector<std::unique_ptr<rss::Link>> links;
        links.push_back(std::move(dov));
        auto transport = std::make_unique<rss::Transport>();
        ASSERT_TRUE(transport->Init(std::move(links), std::make_unique<rss::SerializerBuilder>(context_)));
        auto viewer = std::make_shared<rss::ResourceViewer>();
        ASSERT_TRUE(viewer->Init(context_, std::move(transport)));
        source = std::make_shared<rss::ResourceViewerFrameSource>(viewer);
        // The part before the colon is the name given to the fake link above.
        source->SetReceiveSources({"dov:FrameBuffer"});
        device = std::make_unique<GraphicsViewSparseDevice>(&display, nullptr, context_, source);
        // Time stands still unless a test adds to nowNs, so a slow machine cannot run a contract
        // into its deadline.
        device->SetClock([this] { return nowNs; });
        ASSERT_TRUE(device->InitializeGraphicsProduction());
    }

    void TearDown() override {
        device.reset();  // shuts the viewer down: the serializers' workers end before the contexts go
        source.reset();
        GLResourceTest::TearDown();
    }

    // StartNewContract with a frame interval of 100 ms (a 500 ms deadline): its return code and id.
    std::pair<int32_t, uint64_t> Contract() {
        gcp::GraphicsFrameParams params{};
        params.near_clip = 0.1f;
        params.far_clip = 100.0f;
        params.surface_scale = 1.0f;
        uint64_t id = 0;
        gcp::GraphicsFrameInfo frame{};
        gcp::GraphicsClipExtentsEx clip{};
        const uint64_t intervalMs = 100;
        int32_t result = 0;
        // Only the return code and the id are handed back; the frame, the clip extents and the
        // separate result value are dropped.
        const int32_t code = device->NewContract(&params, id, frame, clip, &intervalMs, result);
        return {code, id};
    }

    struct Image {
        Uuid id;
        qv::rss::SurfaceResourceFormat format;
        uint64_t contractId;
        std::vector<uint8_t> texels;
    };

    // An image of the description format, in the texels of the driver format it maps to.
    static Image MakeImage(qv::rss::SurfaceResourceFormat format, TextureFormat driverFormat, uint64_t contractId,
                           uint8_t seed) {
        // The first format goes into the description and the second decides the texel bytes.
        // Nothing here checks that they match, so callers must pass a corresponding pair.
        return Image{Uuid(), format, contractId, TexelPattern(kWidth, kHeight, kLayers, driverFormat, seed)};
    }

    // One package of the images, as a client writes it, on the "dov" link.
    void QueuePackage(const std::vector<Image>& images) {
        std::vector<FakeLink::OwnedEntry> package;
        for (const Image& image : images) {
            qv::rss::SharedResource description;
            rss::SetId(image.id, &description);
            description.mutable_surface_info()->set_format(image.format);
            description.mutable_surface_info()->set_width(kWidth);
            description.mutable_surface_info()->set_height(kHeight);
            description.mutable_surface_info()->set_layers(kLayers);
            description.mutable_serializer()->set_type(qv::rss::ResourceSerializerType_Default);
            // The contract id travels with each resource, not with the package; it decides whether
            // the image belongs to the contract now active.
            description.mutable_context()->mutable_contract_info()->set_contract_id(image.contractId);
            package.push_back({description, image.texels});
        }
        // The fake link holds the same state, so the queue is changed under its mutex; the package
        // is built before the lock is taken.
        std::lock_guard<std::mutex> lock(dovState->mutex);
        dovState->queued.push_back(std::move(package));
    }

    // Received resources do not expire while a slow machine makes the first serializer's context.
    qvtest::ManualClock resourceClock;
    // Declared before the device, which keeps its address, so it is destroyed after the device.
    qvtest::graphicsview::FakeDisplay display;
    std::shared_ptr<FakeLink::State> dovState;
    std::shared_ptr<rss::ResourceViewerFrameSource> source;
    std::unique_ptr<GraphicsViewSparseDevice> device;
    int64_t nowNs = 1'000 * kMs;
};

TEST_F(FrameIntakeGLTest, TheContractsFrameReachesTheDisplayPixelExactAndTheNextContractFollows) {
    // The images below carry contract id 1 as a literal, so the test stops here if the device
    // hands out another.
    ASSERT_EQ(Contract(), std::make_pair(int32_t{0}, uint64_t{1}));
    const Image colour = MakeImage(qv::rss::SurfaceResourceFormat_RGBA8, TextureFormat::RGBA8, 1, 10);
    const Image depth = MakeImage(qv::rss::SurfaceResourceFormat_D32Float, TextureFormat::Depth32F, 1, 20);
    QueuePackage({colour, depth});

    ASSERT_TRUE(device->ConsumeFramebuffer());
    // ConsumeFramebuffer also returns true when it submits nothing, so the ended contract is what
    // shows that the frame was taken.
    EXPECT_FALSE(device->IsContractActive());
    const gcp::FrameSurfaces submitted = display.Submitted();
    ASSERT_TRUE(submitted.first);
    ASSERT_TRUE(submitted.second);
    EXPECT_EQ(submitted.first->GetFormat(), TextureFormat::RGBA8);
    EXPECT_EQ(submitted.first->GetLayers(), kLayers);
    EXPECT_EQ(Read(submitted.first, TextureFormat::RGBA8), colour.texels);
    EXPECT_EQ(submitted.second->GetFormat(), TextureFormat::Depth32F);
    EXPECT_EQ(Read(submitted.second, TextureFormat::Depth32F), depth.texels);

    // Code 0 again, because contract 1 ended with its frame; after a time-out the code is
    // kNewAfterInterrupt.
    EXPECT_EQ(Contract(), std::make_pair(int32_t{0}, uint64_t{2}));
    // Contract 1's frame is still ready, but not contract 2's: the device waits.
    ASSERT_TRUE(device->ConsumeFramebuffer());
    EXPECT_TRUE(device->IsContractActive());
}

TEST_F(FrameIntakeGLTest, AFrameOfAnotherContractIsIgnoredAndTheContractTimesOut) {
    ASSERT_EQ(Contract().second, 1u);
    // The package names contract 7 while contract 1 is active.
    QueuePackage({MakeImage(qv::rss::SurfaceResourceFormat_RGBA8, TextureFormat::RGBA8, 7, 1)});
    ASSERT_TRUE(device->ConsumeFramebuffer());
    EXPECT_TRUE(device->IsContractActive());
    EXPECT_EQ(display.log.Count("SubmitFrame 1"), 0u);

    qvtest::LogCapture log;
    // Moves the clock from 1000 ms to 1501 ms, one past the 500 ms deadline; the next
    // ConsumeFramebuffer call notices it.
    nowNs += 501 * kMs;
    ASSERT_TRUE(device->ConsumeFramebuffer());
    EXPECT_TRUE(log.Has(kLogLevelWarning, "Frame timeout 1")) << log.Dump();
    // The interrupted contract still used up its id, so the new one is 2.
    EXPECT_EQ(Contract(), std::make_pair(int32_t{GraphicsViewSparseDevice::kNewAfterInterrupt}, uint64_t{2}));
}

TEST_F(FrameIntakeGLTest, ColourIsRgbaOrSrgbAndNothingElse) {
    struct Case {
        const char* what;
        qv::rss::SurfaceResourceFormat format;
        TextureFormat driverFormat;
        bool submitted;
    } cases[] = {
        {"sRGB RGBA", qv::rss::SurfaceResourceFormat_RGBA8SRGB, TextureFormat::SRGBA8, true},
        {"one channel", qv::rss::SurfaceResourceFormat_R8, TextureFormat::R8, false},
        {"depth alone", qv::rss::SurfaceResourceFormat_D32Float, TextureFormat::Depth32F, false},
    };
    uint64_t contract = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A refused image leaves its contract open for the next case: sRGB ends contract 1, then
        // the one-channel and depth cases both run under contract 2.
        if (!device->IsContractActive()) {
            contract = Contract().second;
        }
        const Image image = MakeImage(c.format, c.driverFormat, contract, 5);
        QueuePackage({image});
        ASSERT_TRUE(device->ConsumeFramebuffer());
        // The contract ends exactly when the image is accepted as colour.
        EXPECT_EQ(device->IsContractActive(), !c.submitted);
        if (c.submitted) {
            const gcp::FrameSurfaces submitted = display.Submitted();
            ASSERT_TRUE(submitted.first);
            EXPECT_EQ(submitted.first->GetFormat(), c.driverFormat);
            EXPECT_EQ(Read(submitted.first, c.driverFormat), image.texels);
        }
    }
}

}  // namespace
