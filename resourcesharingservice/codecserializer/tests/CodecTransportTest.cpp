// The codec path of the serializer builder through the transport on llvmpipe with the real H.264 encoder: a sender
// configured for the codec gets it and sends a frame's two layers as one tall picture; a size the encoder refuses
// makes the sender fall back to the default serializer with one warning; the program's receiver answers the video
// "Not implemented" and ignores its id from then on.
#include <algorithm>
#include <numeric>

#include <gtest/gtest.h>

#include "codec/encoder/CodecFactoryLinux.h"
#include "codec/encoder/testing/H264Streams.h"
#include "logging/testing/LogCapture.h"
#include "logging/testing/TestEnvironment.h"
#include "logging/testing/TestFiles.h"
#include "resourcesharingservice/codecserializer/CodecSerializerBuilder.h"
#include "resourcesharingservice/resourcesharingservicelib/Transport.h"
#include "resourcesharingservice/resourcesharingservicelib/testing/FakeSharing.h"
#include "resourcesharingservice/resourcesharingservicelib/testing/GLResourceTest.h"

namespace {

namespace rss = qv::graphics::ResourceSharingService;
using qv::graphics::DriverInterface::TextureFormat;
using qvtest::FakeLink;

// Holds a sender that has the codec kind and a receiver with the plain builder, each on its own
// fake link. The links are not joined: a test takes what the sender's link recorded and queues it
// on the receiver's link by hand.
class CodecTransportTest : public qvtest::GLResourceTest {
protected:
    void SetUp() override {
        GLResourceTest::SetUp();
        // A fatal assertion in the base only leaves the base's SetUp, so it is checked here before
        // the builders take the context.
        if (HasFatalFailure()) {
            return;
        }
        sendLink_ = Start(sender_, std::make_unique<rss::CodecSerializerBuilder>(context_));
        receiveLink_ = Start(receiver_, std::make_unique<rss::SerializerBuilder>(context_));
    }
    // The transports go down before the base's teardown, as their builders were given its context.
    // GoogleTest calls this even when SetUp returned early, so Deinit can meet a transport that
    // was never started.
    void TearDown() override {
        sender_.Deinit();
        receiver_.Deinit();
        GLResourceTest::TearDown();
    }

    std::shared_ptr<FakeLink::State> Start(rss::Transport& transport, std::unique_ptr<rss::SerializerBuilder> builder) {
        std::vector<std::unique_ptr<rss::Link>> links;
        auto dov = std::make_unique<FakeLink>("dov");
        // The link itself moves into the transport; this shared state is what lets the test see
        // packages and queue them afterwards.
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
        // An arbitrary id that a later check looks for in the sent description, to show that the
        // resource's context travels along.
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

// The width of 33 is what the encoder refuses; the stacked height, 2 x 16 = 32, is even. Sending
// twice shows that the fallback lasts: the second frame neither tries the encoder again nor
// repeats a message.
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
    // The fallback is written into the resource's own configuration, which no longer asks for the
    // codec.
    EXPECT_EQ(frame->GetConfig().serializer().type(), qv::rss::ResourceSerializerType_Default);
    const auto sent = LastSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].description.serializer().type(), qv::rss::ResourceSerializerType_Default);
    // The payload is the untouched texels of both layers, 33 x 16 x 2 x 4 = 4224 bytes.
    EXPECT_EQ(sent[0].bytes, texels) << "the default serializer sends the pixels";
}

// Follows real frames from surface to decoded picture in three stages: the descriptions sent, the
// stream as ffprobe and ffmpeg see it, and the answer of a receiver without the codec kind. It is
// skipped where those tools are missing, since the stream could not be judged.
TEST_F(CodecTransportTest, TwoLayerFramesTravelAsOneTallH264StreamThatTheProgramsReceiverRefuses) {
    if (!qvtest::HaveFfmpeg()) {
        GTEST_SKIP() << "ffprobe and ffmpeg are not installed";
    }
    // Layer 0 white, layer 1 black.
    const uint32_t width = 1280, height = 960;
    // All bytes start at 255 and the second half, which is layer 1, is then cleared.
    std::vector<uint8_t> texels(uint64_t{width} * height * 2 * 4, 255);
    std::fill(texels.begin() + static_cast<std::ptrdiff_t>(texels.size() / 2), texels.end(), 0);
    auto frame = Frame(width, height, texels);
    constexpr int kFrames = 3;
    std::string stream;
    std::vector<FakeLink::OwnedEntry> sent;
    for (int f = 0; f < kFrames; ++f) {
        ASSERT_TRUE(sender_.Send("dov:FrameBuffer", {frame}));
        sent = LastSent();
        ASSERT_EQ(sent.size(), 1u);
        // The payloads are joined with nothing between them, so together they must form one raw
        // H.264 stream that a decoder can read. The last package is kept in sent for the checks
        // below and for the receiver.
        stream.append(sent[0].bytes.begin(), sent[0].bytes.end());
    }
    const qv::rss::SharedResource& description = sent[0].description;
    EXPECT_EQ(rss::IdOf(description), frame->GetId());
    EXPECT_EQ(description.context().contract_info().contract_id(), 7u);
    EXPECT_EQ(description.surface_info().format(), qv::rss::SurfaceResourceFormat_RGBA8);
    EXPECT_EQ(description.surface_info().width(), 1280);
    // The surface info has the height of one layer, 960, and the codec info the stacked 2 x 960 =
    // 1920, although the frame's configuration named no size.
    EXPECT_EQ(description.surface_info().height(), 960);
    EXPECT_EQ(description.surface_info().layers(), 2);
    ASSERT_EQ(description.serializer().type(), qv::rss::ResourceSerializerType_Codec);
    EXPECT_EQ(description.serializer().codec_info().codec().type(), qv::rss::Codec_CodecType_CodecType_H264);
    EXPECT_EQ(description.serializer().codec_info().width(), 1280);
    EXPECT_EQ(description.serializer().codec_info().height(), 1920);

    qvtest::TempDir directory;
    const std::string path = directory.Path() + "frames.h264";
    qvtest::WriteFile(path, stream);
    const qvtest::ProbedStream probed = qvtest::ProbeStream(path);
    EXPECT_EQ(probed.codecName, "h264");
    EXPECT_TRUE(probed.profile == "Baseline" || probed.profile == "Constrained Baseline") << probed.profile;
    EXPECT_EQ(probed.width, 1280);
    EXPECT_EQ(probed.height, 1920);
    EXPECT_EQ(probed.colorSpace, "bt709");
    ASSERT_EQ(probed.frames.size(), static_cast<size_t>(kFrames));
    // Every frame is a key frame, so each can be decoded without the ones before it.
    for (const qvtest::ProbedFrame& probedFrame : probed.frames) {
        EXPECT_TRUE(probedFrame.keyFrame);
        EXPECT_EQ(probedFrame.pictureType, "I");
    }
    // Layer 0 is the top half of the picture.
    const auto pictures = qvtest::DecodeStream(path, 1280, 1920);
    ASSERT_EQ(pictures.size(), static_cast<size_t>(kFrames));
    // 1280 x 960 = 1,228,800 luma bytes, one layer's share of the picture; the second half starts
    // right after them.
    const uint64_t half = uint64_t{1280} * 960;
    const auto mean = [](const uint8_t* bytes, uint64_t count) {
        return std::accumulate(bytes, bytes + count, 0.0) / static_cast<double>(count);
    };
    // H.264 is lossy, so the means are held to bounds near 255 and 0 and not to exact values.
    EXPECT_GT(mean(pictures[0].bytes.data(), half), 250.0);
    EXPECT_LT(mean(pictures[0].bytes.data() + half, half), 5.0);

    // The program's receiver: not implemented, and the id is ignored from then on.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        {
            std::lock_guard<std::mutex> lock(receiveLink_->mutex);
            // The same package is queued in both rounds, so its id is new in the first and already
            // refused in the second.
            receiveLink_->queued.push_back(sent);
        }
        qvtest::LogCapture log;
        rss::Transport::ResourceList out;
        // A refused resource does not make the call fail: Receive returns true and the list stays
        // empty.
        EXPECT_TRUE(receiver_.Receive("dov:FrameBuffer", &out));
        EXPECT_TRUE(out.empty());
        // One error for the first arrival and none for the second, which is dropped before any
        // serializer is asked to read it.
        EXPECT_EQ(log.Count(kLogLevelError, "Not implemented"), round == 0 ? 1 : 0) << log.Dump();
    }
}

// A picture size in a received description is the peer's word, so it must not lead to an encoder
// being made. The test uses its own receiver because the fixture's has only the plain builder.
TEST_F(CodecTransportTest, AReceiverThatHasTheCodecKindMakesNoEncoderFromThePeersPictureSize) {
    rss::Transport receiver;
    auto link = Start(receiver, std::make_unique<rss::CodecSerializerBuilder>(context_));
    // A peer's description asks for an odd picture far beyond any frame, and for one without a size at all.
    FakeLink::OwnedEntry sized{qvtest::FakeDescription(Uuid(1, 31), qv::rss::ResourceSerializerType_Codec, 1),
                               std::vector<uint8_t>{0, 0, 0, 1, 0x67}};
    // An odd width with a height of 1 << 30 = 1,073,741,824 rows, a size that must never reach an
    // encoder.
    sized.description.mutable_serializer()->mutable_codec_info()->set_width(16383);
    sized.description.mutable_serializer()->mutable_codec_info()->set_height(1 << 30);
    // This one has neither a size nor payload bytes, and must be answered in the same way.
    FakeLink::OwnedEntry unsized{qvtest::FakeDescription(Uuid(2, 31), qv::rss::ResourceSerializerType_Codec, 1), {}};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        {
            std::lock_guard<std::mutex> lock(link->mutex);
            link->queued.push_back({sized, unsized});
        }
        qvtest::LogCapture log;
        rss::Transport::ResourceList out;
        EXPECT_TRUE(receiver.Receive("dov:FrameBuffer", &out));
        EXPECT_TRUE(out.empty());
        // The fixture's sender sends nothing in this test, so a live factory could only come from
        // this receiver.
        EXPECT_EQ(qv::codec::CodecFactoryLinux::LiveCount(), 0) << "no codec factory, so no encoder";
        // Two errors in the first round, one for each description; in the second both ids are
        // already ignored.
        EXPECT_EQ(log.Count(kLogLevelError, "Failed to deserialize data 502"), round == 0 ? 2 : 0) << log.Dump();
    }
    // TearDown knows only the fixture's transports, so this one is shut down here, while the
    // context still exists.
    receiver.Deinit();
}

}  // namespace
