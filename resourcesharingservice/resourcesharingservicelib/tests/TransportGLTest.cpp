// The transport with the real builder and default serializers on llvmpipe: a frame from one process's surfaces to
// another's through a package, to a TGA file through the file link, and with GPU sharing switched off the fallback of
// a sender and the refusal of a receiver for the GPU kind.
#include <cstring>

#include "graphicsdriverinterface/include/BaseRenderDeviceContext.h"
#include "logging/testing/LogCapture.h"
#include "logging/testing/TestEnvironment.h"
#include "resourcesharingservice/resourcesharingservicelib/FileLink.h"
#include "resourcesharingservice/resourcesharingservicelib/Transport.h"
#include "resourcesharingservice/resourcesharingservicelib/testing/FakeSharing.h"
#include "resourcesharingservice/resourcesharingservicelib/testing/GLResourceTest.h"
#include "resourcesharingservice/resourcesharingservicelib/testing/ImageFiles.h"
#include "resourcesharingservice/resourcesharingservicelib/testing/ManualClock.h"

namespace {

namespace rss = qv::graphics::ResourceSharingService;
namespace di = qv::graphics::DriverInterface;
using di::TextureFormat;
using qvtest::FakeLink;

class TransportGLTest : public qvtest::GLResourceTest {
protected:
    void SetUp() override {
        GLResourceTest::SetUp();
        // A fatal assertion in the base SetUp only leaves that function, so the failure has to be
        // checked here before the transports are built.
        if (HasFatalFailure()) {
            return;
        }
        sendLink_ = Start(sender_, true);
        receiveLink_ = Start(receiver_, false);
    }
    // The transports go first, then the images still attached to the received resources, and the
    // base class last, in reverse of SetUp. Fence and surface are checked for null because a
    // resource may hold neither by now.
    void TearDown() override {
        sender_.Deinit();
        receiver_.Deinit();
        for (const auto& resource : received_) {
            if (resource->GetFence()) {
                (void)resource->GetFence()->Release();
            }
            if (resource->GetSurface()) {
                (void)resource->GetSurface()->Release();
            }
        }
        GLResourceTest::TearDown();
    }

    std::shared_ptr<FakeLink::State> Start(rss::Transport& transport, bool withFile) {
        std::vector<std::unique_ptr<rss::Link>> links;
        auto dov = std::make_unique<FakeLink>("dov");
        // Taken before the move below, after which dov is null.
        auto state = dov->state;
        links.push_back(std::move(dov));
        if (withFile) {
            links.push_back(std::make_unique<rss::FileLink>());
        }
        EXPECT_TRUE(transport.Init(std::move(links), std::make_unique<rss::SerializerBuilder>(context_)));
        return state;
    }

    // A colour resource of two layers tagged with the contract, its upload fenced as a client's frame is.
    std::shared_ptr<rss::SharedResource> Frame(const std::vector<uint8_t>& texels, uint32_t width, uint32_t height,
                                               qv::rss::ResourceSerializerType type, uint64_t contractId) {
        std::shared_ptr<di::FenceResource> fence;
        // The surface has two layers, so texels must cover width * height * 4 bytes twice. The
        // call also hands back the fence of the upload, which goes on the resource below.
        auto surface = FilledSurface(width, height, TextureFormat::RGBA8, 2, texels, &fence);
        qv::rss::ResourceSharingConfig config;
        config.mutable_serializer()->set_type(type);
        qv::rss::ResourceContext context;
        context.mutable_contract_info()->set_contract_id(contractId);
        auto resource = std::make_shared<rss::SharedResource>(surface, &config, &context, nullptr);
        resource->SetFence(fence);
        return resource;
    }

    // Hands what the sender's link got to the receiver's link.
    void Deliver() {
        std::lock_guard<std::mutex> lock(sendLink_->mutex);
        ASSERT_FALSE(sendLink_->sent.empty());
        std::lock_guard<std::mutex> receiving(receiveLink_->mutex);
        // Only the newest package is handed over, and as a copy: the sender's record stays, so a
        // test can edit it and deliver it again.
        receiveLink_->queued.push_back(sendLink_->sent.back().entries);
    }

    rss::Transport sender_;
    rss::Transport receiver_;
    std::shared_ptr<FakeLink::State> sendLink_;
    std::shared_ptr<FakeLink::State> receiveLink_;
    // Resources whose images TearDown releases; a test that receives something stores it here.
    rss::Transport::ResourceList received_;
};

TEST_F(TransportGLTest, AFrameArrivesPixelExactWithItsContract) {
    qvtest::ManualClock clock;  // a loaded machine may take longer than a resource lives between the rounds
    const uint32_t width = 64, height = 48;
    const auto colour = qvtest::TexelPattern(width, height, 2, TextureFormat::RGBA8, 3);
    auto frame = Frame(colour, width, height, qv::rss::ResourceSerializerType_Default, 41);
    // The same frame is sent twice. The second round must reach the resource made in the first
    // one, not make another.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(sender_.Send("dov:FrameBuffer", {frame}));
        Deliver();
        rss::Transport::ResourceList out;
        ASSERT_TRUE(receiver_.Receive("dov:FrameBuffer", &out));
        ASSERT_EQ(out.size(), 1u);
        if (round == 0) {
            received_ = out;
        }
        EXPECT_EQ(out[0], received_[0]) << "the same id is the same resource";
        EXPECT_EQ(out[0]->GetId(), frame->GetId());
        EXPECT_EQ(out[0]->GetContext().contract_info().contract_id(), 41u);
        ASSERT_NE(out[0]->GetFence(), nullptr);
        // The pixels are read back below only after the fence has been waited for.
        EXPECT_TRUE(out[0]->GetFence()->Wait());
        auto surface = out[0]->GetSurface();
        ASSERT_NE(surface, nullptr);
        EXPECT_EQ(surface->GetFormat(), TextureFormat::RGBA8);
        EXPECT_EQ(surface->GetLayers(), 2u);
        EXPECT_EQ(Read(surface, TextureFormat::RGBA8), colour);
    }
}

TEST_F(TransportGLTest, TheFileLinkWritesTheFirstLayerOfTheFrameAsTga) {
    const uint32_t width = 40, height = 30;
    const auto colour = qvtest::TexelPattern(width, height, 2, TextureFormat::RGBA8, 9);
    auto frame = Frame(colour, width, height, qv::rss::ResourceSerializerType_Default, 1);
    qvtest::TempDir directory;
    const std::string path = directory.Path() + "frame.tga";
    ASSERT_TRUE(sender_.Send("file:" + path, {frame}));
    // The first 40 * 30 * 4 = 4800 bytes of the pattern are the first layer; the second layer must
    // not show up in the file.
    const std::string firstLayer(reinterpret_cast<const char*>(colour.data()), width * height * 4);
    EXPECT_TRUE(qvtest::SameImage(qvtest::ReadImageRgba(path), firstLayer));
}

TEST_F(TransportGLTest, WithGpuSharingSwitchedOffASenderFallsBackAndAReceiverRefusesTheGpuKind) {
    // Set after SetUp has started both transports and before the first Send. That is early enough,
    // because a serializer is chosen when a resource is first sent or received.
    qvtest::ScopedEnv off(di::kDisableGPUSharingVariable, "1");
    const auto colour = qvtest::TexelPattern(8, 8, 2, TextureFormat::RGBA8);
    auto frame = Frame(colour, 8, 8, qv::rss::ResourceSerializerType_GPU, 2);
    {
        qvtest::LogCapture log;
        ASSERT_TRUE(sender_.Send("dov:FrameBuffer", {frame}));
        ASSERT_TRUE(sender_.Send("dov:FrameBuffer", {frame}));
        // Two sends give one warning: the second one no longer asks for the GPU kind.
        EXPECT_EQ(log.Count(kLogLevelWarning, "Unable to initialize GPU serializer, fallback to Default serializer"), 1)
            << log.Dump();
    }
    Deliver();
    rss::Transport::ResourceList out;
    ASSERT_TRUE(receiver_.Receive("dov:FrameBuffer", &out));
    ASSERT_EQ(out.size(), 1u);
    received_ = out;

    // An entry that names the GPU kind cannot be received here.
    {
        std::lock_guard<std::mutex> lock(sendLink_->mutex);
        // Edits the sender's recorded package, which the next Deliver copies. The id changes too,
        // so the entry does not name the resource received above.
        sendLink_->sent.back().entries[0].description.mutable_serializer()->set_type(
            qv::rss::ResourceSerializerType_GPU);
        sendLink_->sent.back().entries[0].description.set_uuid_low(12345);
    }
    Deliver();
    qvtest::LogCapture log;
    // Emptied so that the check below speaks of the second Receive alone.
    out.clear();
    EXPECT_FALSE(receiver_.Receive("dov:FrameBuffer", &out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(log.Has(kLogLevelError, "Unable to initialize GPU serializer")) << log.Dump();
    EXPECT_TRUE(log.Has(kLogLevelError, "Can't build the serialzer")) << log.Dump();
}

}  // namespace
