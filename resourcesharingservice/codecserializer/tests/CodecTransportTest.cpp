// The codec path of the serializer builder through the transport on llvmpipe with the real H.264 encoder: a sender
// configured for the codec gets it and sends a frame's two layers as one tall picture; a size the encoder refuses
// makes the sender fall back to the default serializer with one warning; the program's receiver answers the video
// "Not implemented" and ignores its id from then on.
#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "resourcesharingservice/codecserializer/CodecSerializerBuilder.h"
#include "resourcesharingservice/resourcesharingservicelib/Transport.h"
#include "resourcesharingservice/resourcesharingservicelib/testing/FakeSharing.h"
#include "resourcesharingservice/resourcesharingservicelib/testing/GLResourceTest.h"

namespace {

namespace rss = qv::graphics::ResourceSharingService;
using qv::graphics::DriverInterface::TextureFormat;
using qvtest::FakeLink;

class CodecTransportTest : public qvtest::GLResourceTest {
protected:
    void SetUp() override {
        GLResourceTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        sendLink_ = Start(sender_, std::make_unique<rss::CodecSerializerBuilder>(context_));
        receiveLink_ = Start(receiver_, std::make_unique<rss::SerializerBuilder>(context_));
    }
    void TearDown() override {
        sender_.Deinit();
        receiver_.Deinit();
        GLResourceTest::TearDown();
    }

    std::shared_ptr<FakeLink::State> Start(rss::Transport& transport, std::unique_ptr<rss::SerializerBuilder> builder) {
        std::vector<std::unique_ptr<rss::Link>> links;
        auto dov = std::make_unique<FakeLink>("dov");
        auto state = dov->state;
        links.push_back(std::move(dov));
        EXPECT_TRUE(transport.Init(std::move(links), std::move(builder)));
        return state;
    }

    // A two-layer colour resource configured for the codec, without a picture size: the builder takes it from the
    // surface.
    std::shared_ptr<rss::SharedResource> Frame(uint32_t width, uint32_t height, const std::vector<uint8_t>& texels) {
        auto surface = FilledSurface(width, height, TextureFormat::RGBA8, 2, texels);
        qv::rss::ResourceSharingConfig config;
        config.mutable_serializer()->set_type(qv::rss::ResourceSerializerType_Codec);
        qv::rss::ResourceContext context;
        context.mutable_contract_info()->set_contract_id(7);
        return std::make_shared<rss::SharedResource>(surface, &config, &context, nullptr);
    }

    // The last package the sender's link got.
    std::vector<FakeLink::OwnedEntry> LastSent() {
        std::lock_guard<std::mutex> lock(sendLink_->mutex);
        return sendLink_->sent.empty() ? std::vector<FakeLink::OwnedEntry>{} : sendLink_->sent.back().entries;
    }

    rss::Transport sender_;
    rss::Transport receiver_;
    std::shared_ptr<FakeLink::State> sendLink_;
    std::shared_ptr<FakeLink::State> receiveLink_;
};

TEST_F(CodecTransportTest, AnOddSizeFailsTheEncoderAndTheSenderFallsBackToTheDefaultSerializerWithOneWarning) {
    const uint32_t width = 33, height = 16;
    const auto texels = qvtest::TexelPattern(width, height, 2, TextureFormat::RGBA8);
    auto frame = Frame(width, height, texels);
    qvtest::LogCapture log;
    ASSERT_TRUE(sender_.Send("dov:FrameBuffer", {frame}));
    ASSERT_TRUE(sender_.Send("dov:FrameBuffer", {frame}));
    EXPECT_EQ(log.Count(kLogLevelError, "Failed to create encoder"), 1) << log.Dump();
    EXPECT_EQ(log.Count(kLogLevelError, "Unable to initialize codec serializer"), 1) << log.Dump();
    EXPECT_EQ(log.Count(kLogLevelWarning, "Unable to initialize Codec serializer, fallback to Default serializer"), 1)
        << log.Dump();
    EXPECT_EQ(frame->GetConfig().serializer().type(), qv::rss::ResourceSerializerType_Default);
    const auto sent = LastSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].description.serializer().type(), qv::rss::ResourceSerializerType_Default);
    EXPECT_EQ(sent[0].bytes, texels) << "the default serializer sends the pixels";
}

TEST_F(CodecTransportTest, ATwoLayerFrameTravelsAsOneTallH264PictureThatTheProgramsReceiverRefuses) {
    const uint32_t width = 1280, height = 960;
    auto frame = Frame(width, height, qvtest::TexelPattern(width, height, 2, TextureFormat::RGBA8));
    ASSERT_TRUE(sender_.Send("dov:FrameBuffer", {frame}));
    auto sent = LastSent();
    ASSERT_EQ(sent.size(), 1u);
    const qv::rss::SharedResource& description = sent[0].description;
    EXPECT_EQ(rss::IdOf(description), frame->GetId());
    EXPECT_EQ(description.context().contract_info().contract_id(), 7u);
    EXPECT_EQ(description.surface_info().format(), qv::rss::SurfaceResourceFormat_RGBA8);
    EXPECT_EQ(description.surface_info().width(), 1280);
    EXPECT_EQ(description.surface_info().height(), 960);
    EXPECT_EQ(description.surface_info().layers(), 2);
    ASSERT_EQ(description.serializer().type(), qv::rss::ResourceSerializerType_Codec);
    EXPECT_EQ(description.serializer().codec_info().codec().type(), qv::rss::Codec_CodecType_CodecType_H264);
    EXPECT_EQ(description.serializer().codec_info().width(), 1280);
    EXPECT_EQ(description.serializer().codec_info().height(), 1920);
    const std::vector<uint8_t> startCode = {0, 0, 0, 1};
    ASSERT_GT(sent[0].bytes.size(), startCode.size());
    EXPECT_TRUE(std::equal(startCode.begin(), startCode.end(), sent[0].bytes.begin())) << "an Annex B stream";

    // The program's receiver: not implemented, and the id is ignored from then on.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        {
            std::lock_guard<std::mutex> lock(receiveLink_->mutex);
            receiveLink_->queued.push_back(sent);
        }
        qvtest::LogCapture log;
        rss::Transport::ResourceList out;
        EXPECT_TRUE(receiver_.Receive("dov:FrameBuffer", &out));
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(log.Count(kLogLevelError, "Not implemented"), round == 0 ? 1 : 0) << log.Dump();
    }
}

}  // namespace
